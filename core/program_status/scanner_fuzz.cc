// libFuzzer entry for the output scanner in both modes. The input is fed
// whole and again cut into chunks at places drawn from it; sequences may be
// split at any byte, so both feeds must find the same events and, when
// stripping, give the same output. Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/program_status/program_status.h"

namespace ps = vormel::program_status;

namespace {

struct Seen {
  std::vector<ps::Event> events;
  std::string output;
};

void Feed(ps::Scanner& s, std::string_view chunk, Seen& seen) {
  ps::FeedResult r = s.Feed(chunk);
  for (auto& e : r.events) seen.events.push_back(std::move(e));
  seen.output += r.Output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the cut lengths (1 to 16 bytes).
  std::uint32_t cuts = data[0] * 2654435761u + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (ps::Mode mode : {ps::ModeObserve, ps::ModeStrip}) {
    ps::Scanner whole(mode), pieces(mode);
    Seen a, b;
    Feed(whole, in, a);
    for (std::size_t at = 0; at < in.size();) {
      cuts = cuts * 1103515245u + 12345u;
      const std::size_t n = 1 + (cuts >> 16) % 16;
      Feed(pieces, in.substr(at, n), b);
      at += n;
    }
    if (a.events != b.events || a.output != b.output) std::abort();
    if (mode == ps::ModeObserve && a.output != in) std::abort();
    if (mode == ps::ModeStrip && a.output.size() > in.size()) std::abort();
  }
  return 0;
}
