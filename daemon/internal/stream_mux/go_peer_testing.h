// Test support: the Go gateway peer (testdata/gateway_peer), built at run
// time with Debian's golang-go and its packaged smux sources, offline, and
// driven one line at a time. Tests skip when Go or the sources are absent.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vormel::stream_mux::testing {

inline constexpr const char* kGoPath = "/usr/share/gocode";
inline constexpr const char* kSmuxSource = "/usr/share/gocode/src/github.com/xtaci/smux/session.go";

struct GoBuild {
  std::string binary;  // empty when not built
  std::string why;     // why not: a skip reason when go is absent, else the failure
  bool absent = false;
  std::string dir;  // the build's scratch folder, removed with the build at exit

  GoBuild() = default;
  GoBuild(const GoBuild&) = delete;
  GoBuild& operator=(const GoBuild&) = delete;
  GoBuild(GoBuild&& o) noexcept : binary(o.binary), why(o.why), absent(o.absent), dir(std::move(o.dir)) {
    o.dir.clear();
  }
  ~GoBuild() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

inline std::optional<std::string> FindGo() {
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

inline int RunWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the peer from src (relative to the test's working directory) once
// per process.
inline const GoBuild& BuildGoPeer(const std::string& src) {
  static const GoBuild built = [&] {
    GoBuild b;
    auto go = FindGo();
    if (!go || ::access(kSmuxSource, R_OK) != 0) {
      b.absent = true;
      b.why = "needs golang-go and golang-github-xtaci-smux-dev (scripts/bootstrap)";
      return b;
    }
    char tmpl[] = "/tmp/vormel-gopeer-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      b.why = "mkdtemp failed";
      return b;
    }
    const std::string dir = tmpl;
    b.dir = dir;
    const char* home = std::getenv("HOME");
    // Debian's packaged sources in GOPATH mode: nothing is fetched.
    std::vector<std::string> env = {"GO111MODULE=off",    std::string("GOPATH=") + kGoPath,
                                    "GOFLAGS=",           "GOPROXY=off",
                                    "CGO_ENABLED=0",      "GOCACHE=/tmp/vormel-gocache",
                                    "PATH=/usr/bin:/bin", std::string("HOME=") + (home ? home : "/tmp")};
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      b.why = "getcwd failed";
      return b;
    }
    const std::string out = dir + "/gateway_peer";
    int rc = RunWait({*go, "build", "-o", out, std::string(cwd) + "/" + src + "/main.go"}, env);
    if (rc != 0) {
      b.why = "go build of " + src + " failed";
      return b;
    }
    b.binary = out;
    return b;
  }();
  return built;
}

// A connected unix stream socket to path, or -1.
inline int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One running peer: it listens on sock and answers commands line by line.
class GoPeer {
 public:
  GoPeer(const std::string& binary, const std::string& sock, const std::string& mode) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {binary, sock, mode};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, a.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ready_ = Line() == "listening";
  }
  ~GoPeer() {
    if (to_) std::fclose(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (from_) std::fclose(from_);
  }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  bool ready() const { return ready_; }

  // Sends one command; fields are joined with tabs.
  void Send(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); i++) {
      if (i) line += '\t';
      line += fields[i];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
  }
  // The next line the peer printed, without its newline ("" at its end).
  std::string Line() {
    if (!from_) return "";
    std::string s;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') s.push_back(static_cast<char>(c));
    return s;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

}  // namespace vormel::stream_mux::testing
