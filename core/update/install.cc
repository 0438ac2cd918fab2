// The default installer: the channel's script and its signature fetched by
// curl into memory, the signature checked against the build's release key,
// and exactly the checked bytes handed to sh on its standard input. Nothing
// downloaded runs unchecked: any failure before the check leaves sh unstarted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/extension/minisign/minisign.h"
#include "core/gofmt/gofmt.h"
#include "core/update/http.h"
#include "core/update/release.h"
#include "core/update/settings.h"

extern char** environ;

namespace vormel::update {

std::vector<std::string> curl_candidates = {"/usr/bin/curl", "/bin/curl"};
std::string sh_program = "/bin/sh";

namespace {

constexpr std::size_t kMaxSignatureBytes = 65536;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Go's text for how a child ended: "exit status N" or "signal: killed".
std::string ExitText(int ws) {
  if (WIFEXITED(ws)) return "exit status " + std::to_string(WEXITSTATUS(ws));
  std::string name = WIFSIGNALED(ws) ? ::strsignal(WTERMSIG(ws)) : "unknown";
  if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

int Wait(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

struct Fetched {
  std::string body;
  bool too_large = false;
};

// curl's output, at most limit bytes: a longer one stops the transfer.
errors::Result<Fetched> Curl(const std::string& url, std::size_t limit, int err_fd) {
  // curl comes from the system's own folders, never from PATH: the updater
  // and a sudo'd update run as root.
  std::string curl_program;
  for (const auto& c : curl_candidates) {
    if (::access(c.c_str(), X_OK) == 0) {
      curl_program = c;
      break;
    }
  }
  if (curl_program.empty()) {
    std::string where;
    for (const auto& c : curl_candidates) where += (where.empty() ? "" : ", ") + c;
    return errors::Fail(errors::New("exec: \"curl\": no executable at " + where));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(errors::LastErrno());
  Fd rd{p[0]}, wr{p[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<std::string> words = {curl_program, "-fsSL", "--proto", "=https", "--tlsv1.2", url};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, curl_program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(wr.fd);
  wr.fd = -1;
  if (rc != 0) return errors::Fail(errors::SyscallError("fork/exec " + curl_program, rc));
  Fetched f;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (f.body.size() + std::size_t(n) > limit) {
      f.too_large = true;
      ::kill(pid, SIGKILL);
      break;
    }
    f.body.append(buf, std::size_t(n));
  }
  const int ws = Wait(pid);
  if (f.too_large) return f;
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return errors::Fail(errors::New(ExitText(ws)));
  return f;
}

// The script in a sealed memory file, so sh reads exactly the checked bytes.
errors::Result<int> SealedCopy(const std::string& script) {
  const int fd = ::memfd_create("vormel-install", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return errors::Fail(errors::SyscallError("memfd_create", errno));
  std::size_t off = 0;
  while (off < script.size()) {
    const ssize_t n = ::write(fd, script.data() + off, script.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return errors::Fail(errors::SyscallError("write", e));
    }
    off += std::size_t(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(errors::SyscallError("seal", e));
  }
  return fd;
}

errors::Error Refused(std::string_view why) {
  return errors::New("update: refusing to run the install script: " + std::string(why));
}

}  // namespace

std::string ScriptName(const Channel& channel) { return channel == kBeta ? "install.beta.sh" : "install.sh"; }

std::string ScriptComment(std::string_view component, std::string_view script) {
  return "vormel " + std::string(component) + " " + std::string(script);
}

errors::Status DefaultInstall(std::string_view component, const Channel& channel, int out_fd) {
  const std::string script = ScriptName(channel);
  std::string base = release_base;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/" + std::string(component) + "/" + script;
  const std::string sig_url = url + ".minisig";
  auto parts = http::Split(release_base);
  const std::string host = parts ? parts->host : release_base;
  auto unreachable = [&](const errors::Error& cause) {
    return errors::WrapAll("channel unreachable (" + host + "): " + cause.Text(), {cause});
  };

  // The key first: a build that names none never runs a script.
  if (release_public_key.empty()) return errors::Fail(Refused("this build names no release key to check it with"));
  auto key = extension::minisign::ParsePublicKey(release_public_key);
  if (!key) return errors::Fail(Refused("the build's release key does not parse: " + key.error().Text()));

  auto body = Curl(url, kMaxScriptBytes, out_fd);
  if (!body) return errors::Fail(unreachable(body.error()));
  if (body->too_large)
    return errors::Fail(Refused(url + " is larger than " + std::to_string(kMaxScriptBytes) + " bytes"));
  auto sig = Curl(sig_url, kMaxSignatureBytes, out_fd);
  if (!sig) return errors::Fail(Refused("no signature at " + sig_url + ": " + unreachable(sig.error()).Text()));
  if (sig->too_large) return errors::Fail(Refused(sig_url + " is no signature file (too large)"));

  auto good = key->Verify(body->body, sig->body);
  if (!good) return errors::Fail(Refused(url + ": " + good.error().Text()));
  const std::string want = ScriptComment(component, script);
  if (good->comment != want) {
    return errors::Fail(Refused(url + " is signed as " + gofmt::Quote(good->comment) + ", not " + gofmt::Quote(want)));
  }

  auto sealed = SealedCopy(body->body);
  if (!sealed) return errors::Fail(sealed.error());
  Fd in{*sealed};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  std::vector<std::string> words = {sh_program};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, sh_program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Fail(errors::SyscallError("fork/exec " + sh_program, rc));
  const int ws = Wait(pid);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return errors::Fail(errors::New(ExitText(ws)));
  return errors::Ok();
}

}  // namespace vormel::update
