// libFuzzer entry for what an account controls in its own proof: the trust
// file `authorized_keys` it writes, and the keys and signatures its client
// offers. The first byte picks. Oracles: every key loaded from the file
// parses again from its wire and its authorized form to the same key, is in
// the trust list built from the file, and comes in the order the text walk
// gives; keys and signatures made up by the input never authenticate, since
// the challenge holds a fresh nonce no input can have signed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void TrustFile(std::string_view text) {
  const std::string dir = Scratch().Fresh();
  const std::string path = dir + "/authorized_keys";
  testsupport::PutFile(path, text);
  auto keys = tenant_auth::LoadAuthorizedKeys(path, {::geteuid()});
  if (!keys) return;
  std::vector<std::string> walked;
  auto st = tenant_auth::ForEachAuthorizedKey(text, [&](const ssh_key::PublicKey& k, std::string_view) {
    walked.push_back(k.Wire());
    return errors::Ok();
  });
  if (!st || walked.size() != keys->size()) std::abort();
  const tenant_auth::TrustList trust(*keys);
  for (std::size_t i = 0; i < keys->size(); i++) {
    const ssh_key::PublicKey& k = (*keys)[i];
    if (k.Wire() != walked[i] || !trust.Contains(k)) std::abort();
    auto again = ssh_key::ParsePublicKey(std::string_view(k.Wire()));
    if (!again || again->Fingerprint() != k.Fingerprint()) std::abort();
    auto line = ssh_key::ParseAuthorizedKey(k.AuthorizedForm());
    if (!line || line->key.Wire() != k.Wire()) std::abort();
  }
}

// A client that offers the input's keys and answers every challenge with
// the input's signature.
class Forger : public tenant_auth::SignOracle {
 public:
  Forger(std::vector<ssh_key::PublicKey> keys, std::string sig) : keys_(std::move(keys)), sig_(std::move(sig)) {}
  errors::Result<std::vector<ssh_key::PublicKey>> PublicKeys(const context::Context&) override { return keys_; }
  errors::Result<std::string> Sign(const context::Context&, const ssh_key::PublicKey&, std::string_view) override {
    return sig_;
  }

 private:
  std::vector<ssh_key::PublicKey> keys_;
  std::string sig_;
};

void Forge(testsupport::FuzzInput& in) {
  std::vector<ssh_key::PublicKey> keys;
  for (int i = 0; i < 3; i++) {
    auto k = ssh_key::ParsePublicKey(in.Part());
    if (k) keys.push_back(*k);
  }
  const tenant_auth::TrustList trust(keys);
  Forger client(keys, std::string(in.Rest()));
  if (tenant_auth::Authenticate(context::Background(), "alice", "instance", trust, client)) std::abort();
  if (tenant_auth::ProvePossession(context::Background(), "alice", "instance", client)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    TrustFile(in.Rest());
  } else {
    Forge(in);
  }
  return 0;
}
