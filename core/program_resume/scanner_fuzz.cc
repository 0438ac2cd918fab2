// Program output of any shape through the resume scanner. Oracles: feeding
// the stream in two pieces (at a point the input picks) gives the same
// output and bodies as feeding it whole; no body exceeds the limit or is
// the bare query; every body can be checked. (The output may still hold an
// introducer: bytes on both sides of a removed sequence can meet, as they
// would on the program's own terminal.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/program_resume/program_resume.h"

using vormel::program_resume::Check;
using vormel::program_resume::kMaxBody;
using vormel::program_resume::Scanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t cut = data[0] % size;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  cut = std::min(cut, in.size());

  Scanner whole;
  auto w = whole.Feed(in);
  Scanner split;
  auto a = split.Feed(in.substr(0, cut));
  auto b = split.Feed(in.substr(cut));
  if (a.out + b.out != w.out) std::abort();
  auto bodies = a.bodies;
  bodies.insert(bodies.end(), b.bodies.begin(), b.bodies.end());
  if (bodies != w.bodies) std::abort();
  for (const auto& body : w.bodies) {
    if (body.size() > kMaxBody || body == "?") std::abort();
    (void)Check(body, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", 1700000000, 0);
  }
  return 0;
}
