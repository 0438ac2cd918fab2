/*
 * Runs the real ssh-keygen, ssh-add and ssh-agent programs for tests. RunProgram forks a program
 * and collects its stdout through a pipe, MakeSshKey drives ssh-keygen with it, and SshAgent runs
 * its own ssh-agent on a socket in a given folder. The constructor polls that socket until it
 * accepts. Add, Keys and Sign then reach the agent through ssh-add or the core/ssh_agent client,
 * and the destructor terminates and reaps it.
 */
#include "daemon/internal/testsupport/ssh_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/ssh_agent/ssh_agent.h"

extern char** environ;

namespace vormel::testsupport {

namespace {

// The child gets the parent's environment followed by extra_env, /dev/null on stdin, and out_fd on
// stdout when out_fd is not negative. Returns -1 when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  execvpe(args[0], args.data(), envp.data());
  // _exit keeps a failed exec from running the parent's exit handlers in the child.
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

errors::Result<std::string> RunProgram(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra_env) {
  int fds[2];
  // The child's dup2 onto stdout drops close-on-exec for fd 1 only. The parent closes its write
  // end at once, so the read loop ends when the child closes stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::LastErrno());
  pid_t pid = Spawn(argv, extra_env, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return errors::Fail(errors::New("testsupport: fork failed"));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int rc = Wait(pid);
  // A signal death (-1) or a failed exec (127) fails here too.
  if (rc != 0) return errors::Fail(errors::New(fmt::format("testsupport: {} exited with {}", argv[0], rc)));
  return out;
}

errors::Result<KeyFiles> MakeSshKey(const std::string& dir, const std::string& name, const std::string& type, int bits,
                                    const std::string& comment) {
  std::string path = dir + "/" + name;
  // -N with an empty string sets no passphrase. -b is passed only for a positive bits.
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-t", type, "-C", comment, "-f", path};
  if (bits > 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  }
  if (auto run = RunProgram(argv); !run) return errors::Fail(run.error());
  std::ifstream in(path + ".pub");
  std::string line;
  if (!std::getline(in, line)) return errors::Fail(errors::New("testsupport: no public key written"));
  return KeyFiles{path, line};
}

SshAgent::SshAgent(const std::string& dir) : socket_(dir + "/agent.sock") {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // -D keeps the agent in the foreground, so pid_ is the agent itself.
  pid_ = Spawn({"ssh-agent", "-D", "-a", socket_}, {}, devnull);
  if (devnull >= 0) ::close(devnull);
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // Bounded by tries, not time: the agent binds its socket right away.
  for (int i = 0; i < 2000; ++i) {
    // 2000 tries 5 ms apart comes to about ten seconds of waiting.
    int fd = Dial(socket_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    // An agent that already exited is reaped here, and pid_ is cleared so the destructor signals
    // nothing.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "ssh-agent exited";
      return;
    }
    ::usleep(5000);
  }
  // pid_ stays set, so the destructor still stops an agent that never listened.
  error_ = "ssh-agent did not listen";
}

SshAgent::~SshAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)Wait(pid_);
  }
}

errors::Status SshAgent::Add(const std::string& private_path) {
  auto run = RunProgram({"ssh-add", "-q", private_path}, {"SSH_AUTH_SOCK=" + socket_});
  if (!run) return errors::Fail(run.error());
  return errors::Ok();
}

errors::Result<std::vector<std::string>> SshAgent::Keys() {
  auto ids = ssh_agent::Client(socket_).List();
  if (!ids) return errors::Fail(ids.error());
  std::vector<std::string> keys;
  for (auto& id : *ids) keys.push_back(std::move(id.blob));
  return keys;
}

errors::Result<std::string> SshAgent::Sign(const std::string& key_blob, const std::string& data, std::uint32_t flags) {
  return ssh_agent::Client(socket_).Sign(key_blob, data, flags);
}

}  // namespace vormel::testsupport
