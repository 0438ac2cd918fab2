// libFuzzer entry for the key parsers. Oracles: a parsed line's rest is a
// strict suffix of the input; a parsed key's single-line form and its wire
// form parse back to the same key (the canonical form is a fixed point); a
// parsed signature marshals back to its input bytes. Built and run by
// `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ssh_key/ssh_key.h"

namespace ssh_key = vormel::ssh_key;

namespace {

void CheckKey(const ssh_key::PublicKey& key) {
  auto again = ssh_key::ParsePublicKey(key.Wire());
  if (!again || again->Wire() != key.Wire() || again->Type() != key.Type()) std::abort();
  auto line = ssh_key::ParseAuthorizedKey(key.AuthorizedForm() + " c");
  if (!line || line->key.Wire() != key.Wire() || line->comment != "c") std::abort();
  if (key.Fingerprint().size() != 7 + 43) std::abort();
  if (key.IsCertificate() != (key.Certified() != nullptr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto got = ssh_key::ParseAuthorizedKey(in)) {
    if (got->rest.size() >= in.size() || in.substr(in.size() - got->rest.size()) != got->rest) std::abort();
    CheckKey(got->key);
  }
  if (auto key = ssh_key::ParsePublicKey(in)) {
    CheckKey(*key);
    (void)key->Verify(ssh_key::AsBytes("data"), ssh_key::AsBytes(in));
  }
  if (auto sig = ssh_key::ParseSignature(ssh_key::AsBytes(in))) {
    if (ssh_key::MarshalSignature(*sig) != in) std::abort();
  }
  return 0;
}
