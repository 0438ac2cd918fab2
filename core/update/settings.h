// Where releases come from and whose signature makes an install script
// runnable: build settings, fixed while a call runs. Tests replace them for
// one scope with osys::Override.
#pragma once

#include <string>

namespace vormel::update {

// The downloads endpoint, serving "<component>/latest.json" and
// "<component>/beta/latest.json".
extern std::string downloads_base;
// The release-listing API and its repository ("owner/name"), asked only
// when the downloads endpoint cannot be reached.
extern std::string release_listing_base;
extern std::string release_repo;
// The release endpoint, serving "<component>/install.sh" and
// "<component>/install.beta.sh", each with a ".minisig" beside it.
extern std::string release_base;
// The minisign public key (one base64 line) install scripts must be signed
// with; empty: no script is ever run.
extern std::string release_public_key;
// Extra trust for the endpoints' certificates (a PEM file) for the client of
// this package; empty: the system's trust store alone. The installer's curl
// takes its own (CURL_CA_BUNDLE).
extern std::string ca_file;

}  // namespace vormel::update
