#include "core/extension/trust.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vormel::extension {

const errors::Error ErrNoTrustedKey = errors::New("extension: signed by no trusted key");

std::string release_public_key = internal::kReleasePublicKey;

namespace {

// An empty setting trusts no release key: such a build verifies only what
// its callers' own trust sets allow, and never takes a package for a
// release. A key that does not parse stops the program: it is a fault of the
// build, never of input, and must show before anything is trusted.
std::optional<minisign::PublicKey> Parse(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = minisign::ParsePublicKey(text);
  if (!parsed) {
    std::fprintf(stderr, "extension: the compiled-in release key does not parse: %s\n", parsed.error().Text().c_str());
    std::exit(2);
  }
  return *parsed;
}

// Parsed once per text: every admission and install asks for it. The text is
// compared on each call, so a test that replaces it for a scope still gets
// its own key.
struct ParsedRelease {
  std::string text;
  std::optional<minisign::PublicKey> key;
};

std::optional<minisign::PublicKey> Release() {
  static std::mutex mu;
  static std::shared_ptr<const ParsedRelease> cached;
  std::shared_ptr<const ParsedRelease> now;
  {
    std::lock_guard lock(mu);
    now = cached;
  }
  if (now && now->text == release_public_key) return now->key;
  auto fresh = std::make_shared<const ParsedRelease>(ParsedRelease{release_public_key, Parse(release_public_key)});
  std::lock_guard lock(mu);
  cached = fresh;
  return fresh->key;
}

}  // namespace

void CheckReleaseKey() { (void)Release(); }

Trust ReleaseTrust() {
  auto key = Release();
  if (!key) return Trust();
  return Trust({*key});
}

bool Trust::IsRelease(const minisign::KeyID& id) {
  auto key = Release();
  return key && key->KeyIDBytes() == id;
}

errors::Result<minisign::Result> Trust::Verify(std::string_view data, std::string_view signature_file) const {
  return Verify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                signature_file);
}

namespace {

template <class VerifyOne>
errors::Result<minisign::Result> FirstMatching(const std::vector<minisign::PublicKey>& keys, VerifyOne verify) {
  errors::Error last = ErrNoTrustedKey;
  for (const auto& key : keys) {
    auto r = verify(key);
    if (r || !errors::Is(r.error(), minisign::ErrOtherKey)) return r;
    last = r.error();
  }
  return errors::Fail(last);
}

}  // namespace

errors::Result<minisign::Result> Trust::Verify(std::span<const std::uint8_t> data,
                                               std::string_view signature_file) const {
  return FirstMatching(keys_, [&](const minisign::PublicKey& k) { return k.Verify(data, signature_file); });
}

errors::Result<minisign::Result> Trust::VerifyFile(int fd, std::string_view signature_file) const {
  return FirstMatching(keys_, [&](const minisign::PublicKey& k) { return k.VerifyFile(fd, signature_file); });
}

}  // namespace vormel::extension
