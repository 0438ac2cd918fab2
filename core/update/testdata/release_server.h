// Test support: the product's three release endpoints on one loopback HTTPS
// server (core/testsupport/https_server.h), with minisign keys of the tool's
// own making to sign install scripts. Manifests are served under
// /page/dl, the listing under /page/gh, scripts under /files/rel.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/testsupport/https_server.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::update::testing {

inline bool Shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

class ReleaseServer {
 public:
  ReleaseServer() {
    if (!srv_.ok()) {
      why_ = srv_.why();
      return;
    }
    if (!Shell("command -v minisign") || !Shell("command -v curl")) {
      why_ = "needs minisign and curl (scripts/bootstrap)";
      return;
    }
    for (const char* k : {"release", "other"}) {
      if (!Shell("minisign -G -W -p " + keys_.Join(std::string(k) + ".pub") + " -s " +
                 keys_.Join(std::string(k) + ".sec"))) {
        why_ = "minisign could not make a key";
        return;
      }
    }
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const testsupport::HttpsServer& https() const { return srv_; }
  std::string ca_file() const { return srv_.ca_file(); }
  std::string downloads_base() const { return srv_.base() + "/page/dl"; }
  std::string listing_base() const { return srv_.base() + "/page/gh"; }
  std::string release_base() const { return srv_.base() + "/files/rel"; }
  // "127.0.0.1:PORT", as error texts name the release endpoint's host.
  std::string host() const { return srv_.base().substr(std::string("https://").size()); }

  // A key's one base64 line ("release" or "other").
  std::string KeyLine(const std::string& k) const {
    std::string t = testsupport::ReadText(keys_.Join(k + ".pub"));
    t = t.substr(t.find('\n') + 1);
    return t.substr(0, t.find('\n'));
  }
  // The manifest of a channel ("" production, "beta/"); an empty body
  // removes it (404).
  void Manifest(const std::string& component, const std::string& beta, const std::string& body) const {
    const std::string p = "dl/" + component + "/" + beta + "latest.json";
    if (body.empty()) {
      ::unlink((srv_.root() + "/" + p).c_str());
    } else {
      srv_.Put(p, body);
    }
  }
  // A script under rel/<component>/<name>, signed with key and the trusted
  // comment (default "vormel <component> <name>"), unsigned for key "".
  bool Publish(const std::string& component, const std::string& name, const std::string& body,
               const std::string& key = "release", const std::string& comment = "") const {
    const std::string rel = srv_.root() + "/rel/" + component + "/" + name;
    srv_.Put("rel/" + component + "/" + name, body);
    ::unlink((rel + ".minisig").c_str());
    if (key.empty()) return true;
    const std::string c = comment.empty() ? "vormel " + component + " " + name : comment;
    return Shell("minisign -S -s " + keys_.Join(key + ".sec") + " -m " + rel + " -x " + rel + ".minisig -t '" + c +
                 "'");
  }

 private:
  testsupport::HttpsServer srv_;
  testsupport::TempDir keys_;
  std::string why_;
};

}  // namespace vormel::update::testing
