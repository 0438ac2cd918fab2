// Test support: an HTTPS server of the tests' own on 127.0.0.1, written with
// Go's standard library (testdata/https_server) and built offline with
// Debian's golang-go, with a throwaway CA and server certificate made by the
// openssl command. The client under test trusts that CA through its own
// CA-file setting; the machine's trust store is never touched. Tests skip
// when go or openssl is absent.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/testsupport/temp_dir.h"

extern char** environ;

namespace vormel::testsupport {

namespace https_detail {

inline bool Sh(const std::string& cmd) {
  int rc = std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The server's source, found from the test's working directory (a package
// folder) upwards.
inline std::string Source() {
  std::string up;
  for (int i = 0; i < 6; i++) {
    std::string p = up + "core/testsupport/testdata/https_server/main.go";
    if (::access(p.c_str(), R_OK) == 0) return p;
    up += "../";
  }
  return "";
}

struct Built {
  std::string binary;
  std::string why;
  std::string dir;  // removed when the test program ends
  Built() = default;
  Built(Built&& o) noexcept : binary(std::move(o.binary)), why(std::move(o.why)), dir(std::move(o.dir)) {
    o.dir.clear();
  }
  ~Built() {
    if (!dir.empty()) Sh("rm -rf '" + dir + "'");
  }
};

inline const Built& Build() {
  static const Built built = [] {
    Built b;
    const std::string src = Source();
    if (::access("/usr/bin/go", X_OK) != 0 || !Sh("command -v openssl") || src.empty()) {
      b.why = "needs golang-go and openssl (scripts/bootstrap)";
      return b;
    }
    char tmpl[] = "/tmp/vormel-https-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      b.why = "mkdtemp failed";
      return b;
    }
    b.dir = tmpl;
    const std::string out = std::string(tmpl) + "/https_server";
    // Standard library only, GOPATH mode: nothing is fetched.
    if (!Sh("env -i PATH=/usr/bin:/bin HOME=/tmp GO111MODULE=off GOFLAGS= GOPROXY=off CGO_ENABLED=0 "
            "GOCACHE=/tmp/vormel-gocache /usr/bin/go build -o " +
            out + " " + src)) {
      b.why = "go build of " + src + " failed";
      return b;
    }
    b.binary = out;
    return b;
  }();
  return built;
}

}  // namespace https_detail

class HttpsServer {
 public:
  HttpsServer() {
    const auto& b = https_detail::Build();
    if (b.binary.empty()) {
      why_ = b.why;
      return;
    }
    const std::string d = dir_.path();
    if (::mkdir(root().c_str(), 0755) != 0) {
      why_ = "no root folder";
      return;
    }
    WriteText(d + "/ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    if (!https_detail::Sh("cd " + d + " && openssl req -x509" + ec +
                          "-keyout ca.key -out ca.pem -days 2 -subj /CN=vormel-test-ca "
                          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
                          "openssl req" +
                          ec +
                          "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && "
                          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                          "-extfile ext -out srv.pem")) {
      why_ = "openssl could not make the test certificates";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {b.binary, d + "/srv.pem", d + "/srv.key", root()};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    if (::posix_spawn(&pid_, b.binary.c_str(), &fa, nullptr, a.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* from = ::fdopen(out[0], "r");
    char line[64] = {};
    int port = 0;
    if (from && std::fgets(line, sizeof line, from) && std::sscanf(line, "listening %d", &port) == 1) {
      base_ = "https://127.0.0.1:" + std::to_string(port);
    } else {
      why_ = "the server did not start";
    }
    if (from) std::fclose(from);
  }
  ~HttpsServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ok() const { return !base_.empty(); }
  const std::string& why() const { return why_; }
  // "https://127.0.0.1:PORT"; files are under base() + "/files/".
  const std::string& base() const { return base_; }
  std::string ca_file() const { return dir_.Join("ca.pem"); }
  // The folder served under /files/.
  std::string root() const { return dir_.Join("root"); }
  // Writes a file below root(), making its folders.
  void Put(const std::string& rel, std::string_view body) const {
    const std::string p = root() + "/" + rel;
    https_detail::Sh("mkdir -p \"$(dirname '" + p + "')\"");
    WriteText(p, body);
  }

 private:
  TempDir dir_;
  std::string why_;
  std::string base_;
  pid_t pid_ = 0;
  int stdin_ = -1;
};

}  // namespace vormel::testsupport
