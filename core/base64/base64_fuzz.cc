// libFuzzer entry for the four encodings, plain and strict. Oracles: any
// bytes survive encode then decode; whatever decodes encodes to text that
// decodes to the same bytes; strict accepts no more than plain; the appending
// and string forms agree with Decode. Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64/base64.h"

namespace base64 = vormel::base64;

namespace {

void Check(const base64::Encoding& enc, std::string_view in) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  auto back = enc.Decode(enc.Encode(bytes));
  if (!back || std::vector<std::uint8_t>(bytes.begin(), bytes.end()) != *back) std::abort();

  auto got = enc.Decode(in);
  auto strict = enc.Strict().Decode(in);
  if (strict && (!got || *strict != *got)) std::abort();
  auto text = enc.DecodeToString(in);
  if (bool(text) != bool(got)) std::abort();
  std::vector<std::uint8_t> appended = {0xAA};
  auto st = enc.AppendDecode(appended, in);
  if (bool(st) != bool(got)) std::abort();
  if (!got) return;
  if (std::string(got->begin(), got->end()) != *text) std::abort();
  if (appended.size() != got->size() + 1 || appended[0] != 0xAA ||
      !std::equal(got->begin(), got->end(), appended.begin() + 1))
    std::abort();
  auto again = enc.Decode(enc.Encode(std::span<const std::uint8_t>(*got)));
  if (!again || *again != *got) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const base64::Encoding* enc :
       {&base64::StdEncoding, &base64::RawStdEncoding, &base64::URLEncoding, &base64::RawURLEncoding})
    Check(*enc, in);
  return 0;
}
