// A per-account serving process for the host's tests, started as a
// throwaway account: it listens on a unix socket and serves every
// connection through the real handshake and protocol server with an
// extension host. Run as "kickstart gui/<uid>/<label>" it is the test's
// launchctl: it starts the program of the account's placed launch agent in
// a session of its own and notes its pid.
//
//   server --listen=S --data=D --home=H --machine=M --allow=A --key=K
//          [--launchd] [--kickstart-fails] [--codesign=ok|<failure text>] [--machine-agents=DIR]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/extension/minisign/minisign.h"
#include "core/log/log.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/ext_agent/plist.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/testsupport/fake_backend.h"

using namespace vormel;

namespace {

// Takes the label from after the last slash, so "gui/501/com.example.agent" yields
// "com.example.agent". Exit codes: 3 when the environment set up by main is missing, 113 with a
// not-found message when the test asks kickstart to fail, 4 when the plist is absent or does not
// parse, 5 when no pipe can be made.
int Kickstart(const std::string& target) {
  const char* agents = std::getenv("EXT_TEST_AGENTS");
  const char* starts = std::getenv("EXT_TEST_STARTS");
  const std::string label = target.substr(target.rfind('/') + 1);
  if (agents == nullptr || starts == nullptr) return 3;
  if (std::getenv("EXT_TEST_KICKSTART_FAILS") != nullptr) {
    std::fprintf(stderr, "Could not find service \"%s\"\n", label.c_str());
    return 113;
  }
  std::stringstream text;
  // The account's agents folder is searched first, then the machine agents folder if one was set;
  // the first readable plist wins, and with none the text stays empty and the parse below fails.
  for (const char* dir : {agents, static_cast<const char*>(std::getenv("EXT_TEST_MACHINE_AGENTS"))}) {
    if (dir == nullptr) continue;
    std::ifstream f(std::string(dir) + "/" + label + ".plist");
    if (f) {
      text << f.rdbuf();
      break;
    }
  }
  auto agent = ext_agent::ParsePlist(text.str());
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().Text().c_str());
    return 4;
  }
  int p[2];
  if (::pipe(p) != 0) return 5;
  // Double fork: the first child starts a new session and exits at once, so the waitpid below
  // returns quickly while the grandchild, no longer our child, goes on to exec the agent's
  // program.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) _exit(0);
    ::setpgid(0, 0);  // a group of its own, ended whole by the test
    // The grandchild reports its own pid through the pipe before its standard streams go to
    // /dev/null; if that write or the read below comes up short, -1 is recorded instead.
    const pid_t me = ::getpid();
    (void)!::write(p[1], &me, sizeof(me));
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    // The strings stay owned by agent, which lives until execv replaces the image; argv[0] must be
    // a full path because execv does no PATH search.
    for (auto& a : agent->program_arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(p[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid_t svc = -1;
  (void)!::read(p[0], &svc, sizeof(svc));
  // Each start appends one line to the starts file, which the test reads to learn the service
  // pids.
  std::ofstream(starts, std::ios::app) << svc << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The starter's launchctl is pointed at this same binary (see cfg.ensure), and such calls land
  // here instead of starting a server.
  if (argc == 3 && std::string(argv[1]) == "kickstart") return Kickstart(argv[2]);
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Only "--name=value" and bare "--name" arguments count; "--launchd" maps to an empty value,
    // and a repeated flag keeps its last value.
    if (!a.starts_with("--")) continue;
    auto eq = a.find('=');
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : a.substr(eq + 1);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Looking up an absent flag with operator[] inserts and yields an empty string.
  const std::string home = flags["home"];
  const std::string data = flags["data"];
  // Path of this executable, read from procfs, and empty if readlink fails.
  const std::string self = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  ::setenv("EXT_TEST_AGENTS", (home + "/Library/LaunchAgents").c_str(), 1);
  ::setenv("EXT_TEST_STARTS", flags["starts"].c_str(), 1);
  // Set before any launchctl call, so every kickstart child inherits these variables.
  if (flags.contains("kickstart-fails")) ::setenv("EXT_TEST_KICKSTART_FAILS", "1", 1);

  auto user = tenant::account::RequireOwnUID(flags["account"]);
  if (!user) {
    std::fprintf(stderr, "%s\n", user.error().Text().c_str());
    return 2;
  }

  ext_host::Config cfg;
  cfg.roots.names = channel::For("production");
  cfg.roots.machine_root = flags["machine"];
  cfg.roots.secure = ext_registry::RequireRootSecureFile;
  cfg.roots.allow_path = flags["allow"];
  cfg.roots.machine_owner = 0;
  const std::string key = flags["key"];
  cfg.trust = [key](std::string_view, const ext_registry::Account&) -> errors::Result<extension::Trust> {
    auto k = extension::minisign::ParsePublicKey(key);
    if (!k) return errors::Fail(errors::New("bad test key"));
    return extension::Trust({*k});
  };
  // Resolves the named account as usual but replaces its home with the test's --home folder.
  cfg.account = [home](std::string_view name) -> errors::Result<tenant::account::ResolvedUser> {
    auto u = tenant::account::RequireOwnUID(name);
    if (u) u->Home = home;
    return u;
  };
  cfg.key_standing = ext_host::KeyStandingIn(data);
  // Without --codesign, cfg.code_sign stays unset; "ok" passes, and any other text becomes the
  // failure, as in "path (team): text".
  if (flags.contains("codesign")) {
    const std::string verdict = flags["codesign"];
    cfg.code_sign = [verdict](const context::Context&, const std::string& path, const std::string& team) {
      if (verdict == "ok") return errors::Ok();
      return errors::Status(errors::Fail(errors::New(path + " (" + team + "): " + verdict)));
    };
  }
  cfg.launchd = flags.contains("launchd");
  if (flags.contains("machine-agents")) {
    cfg.machine_agents_dir = flags["machine-agents"];
    ::setenv("EXT_TEST_MACHINE_AGENTS", cfg.machine_agents_dir.c_str(), 1);
  }
  // Copies the starter and swaps its launchctl for this binary before ensuring.
  cfg.ensure = [self](const context::Context& ctx, const aqua_host::Starter& s) {
    aqua_host::Starter t = s;
    t.Launchctl = self;
    return t.Ensure(ctx);
  };
  cfg.vormeld_bin = "/usr/local/vormel/bin/vormeld";
  cfg.team = "ABCDE12345";
  ext_host::Host host(cfg);

  testsupport::FakeHolderBackend backend(user->Username);
  daemon::Manager manager(data, daemon::Backends{&backend, nullptr, nullptr, nullptr}, "inst-ext", "v0.4.9",
                          {daemon::WithExtHost(&host)});
  daemon::Daemon d(&manager, user->Username);

  const std::string path = flags["listen"];
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address keeps the terminator even when a long path is cut short; the stale socket
  // file is unlinked first so bind does not fail with EADDRINUSE.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path.c_str());
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(ln, 64) != 0) {
    std::perror("listen");
    return 2;
  }
  // The test waits for this line before connecting.
  std::printf("ready\n");
  std::fflush(stdout);
  context::Group group;
  for (;;) {
    // EINTR retries; any other accept error ends the loop, after which running connections are
    // stopped and waited for.
    int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      break;
    }
    (void)group.Go([&d, c](const context::Context& ctx) {
      serve::SocketStream s(fdpass::File(c, "conn"));
      (void)d.Handle(ctx, s);  // the connection's own end
    });
  }
  group.Stop();
  group.Wait();
  return 0;
}
