// libFuzzer entry for the key and signature readers. The input is a key text
// and a signature file (each a two-byte length, then the bytes), then the
// signed data. Oracles: strict base64 that decodes encodes back to the same
// text; a refusal carries a text; a good signature names the key's own id;
// the two forms of Verify agree. Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/base64/base64.h"
#include "core/extension/minisign/minisign.h"
#include "core/testsupport/fuzz_input.h"

namespace minisign = vormel::extension::minisign;

namespace {

void CheckStrict(std::string_view text) {
  auto got = minisign::DecodeStrict(text);
  if (!got) {
    if (got.error().Text().empty()) std::abort();
    return;
  }
  if (vormel::base64::StdEncoding.Encode(std::span<const std::uint8_t>(*got)) != text) {
    std::fprintf(stderr, "strict base64 does not re-encode to its input\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vormel::testsupport::FuzzInput in(data, size);
  const std::string_view key_text = in.Part();
  const std::string_view sig_file = in.Part();
  const std::string_view signed_data = in.Rest();
  CheckStrict(key_text);
  CheckStrict(sig_file);

  auto key = minisign::ParsePublicKey(key_text);
  if (!key) {
    if (key.error().Text().empty()) std::abort();
    return 0;
  }
  auto a = key->Verify(signed_data, sig_file);
  auto b = key->Verify(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signed_data.data()), signed_data.size()),
      sig_file);
  if (bool(a) != bool(b)) std::abort();
  if (!a) {
    if (a.error().Text().empty() || a.error().Text() != b.error().Text()) std::abort();
    return 0;
  }
  if (a->key_id != key->KeyIDBytes() || a->comment != b->comment) std::abort();
  return 0;
}
