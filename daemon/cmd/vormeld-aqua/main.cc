// vormeld-aqua: the per-account host in the graphical login session. The
// login session's agent starts it as the account with `serve`; it starts
// holders and harness hosts there when the account's daemon child asks,
// and ends after a quiet spell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/aqua_host/server.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

namespace {

using namespace vormel;

// A log strictly larger than 1048576 bytes is turned at start; a log of exactly that size is kept
// and appended to.
constexpr std::uintmax_t kRotateAbove = 1 << 20;

std::string Usage() {
  // The program name comes from the channel's names, so the usage is right only after main has set
  // the channel.
  return "usage: " + paths::CurrentNames().AquaDaemon + " serve   (started by launchd; not for interactive use)\n";
}

// Whether to run, else the exit status.
struct ArgsOutcome {
  bool run = false;
  int status = 0;
};

// Exactly one argument is accepted. "serve" runs the host, "-h" or "--help" prints the usage to
// out with status 0, and anything else, including no argument or "--help serve", prints the usage
// to err with status 64.
ArgsOutcome ParseArgs(const std::vector<std::string_view>& args, FILE* out, FILE* err) {
  if (args.size() == 1 && args[0] == "serve") return {true, 0};
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(Usage().c_str(), out);
    return {false, 0};
  }
  std::fputs(Usage().c_str(), err);
  return {false, 64};
}

// "2026/12/16 11:10:48 message": Go's standard logger line, in UTC.
std::string Stamped(std::string_view msg) {
  // The time is in UTC, so log lines do not depend on the account's zone.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char head[32];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  line.append(msg);
  // A newline is added only when missing, so a message that already ends in one is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// One line per call, whole, to the log file or standard error.
class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}
  ~Log() { Close(); }
  // The line is formatted before the lock is taken, then written whole under the mutex, so lines
  // from several threads never interleave.
  void Line(std::string_view msg) {
    std::string line = Stamped(msg);
    std::lock_guard<std::mutex> l(mu_);
    // With no file, or after Close, lines go to standard error.
    int fd = fd_ >= 0 ? fd_ : 2;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // On an error or a zero-byte write the rest of the line is dropped; only EINTR is retried.
      if (n <= 0) return;
      rest.remove_prefix(std::size_t(n));
    }
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    // Close can be called more than once, because it sets the descriptor to -1 after closing it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// The folder and its missing parents, each made 0700.
bool MakeDirs(const std::string& dir) {
  struct stat st{};
  // An existing path succeeds only when it is a folder; existing folders keep their mode, and only
  // folders made here are set to 0700.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  const std::string parent = paths::Dir(dir);
  // Parents are made first. The recursion ends when Dir returns the path itself, as at the top of
  // the tree.
  if (parent != dir && !MakeDirs(parent)) return false;
  // EEXIST is accepted for the case where another process makes the folder between the stat and
  // the mkdir.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Any failure to find or make the folder, or to open the file, gives a Log with -1, which writes
// to standard error instead.
std::unique_ptr<Log> OpenLog(const std::string& name, const std::string& home) {
  auto dir = paths::UserPathFor(name, home, {"logs", "aqua"});
  if (!dir) return std::make_unique<Log>(-1);
  if (!MakeDirs(*dir)) return std::make_unique<Log>(-1);
  const std::string file = paths::Join({*dir, "host.log"});
  struct stat st{};
  // Only a regular file is turned, and renaming it replaces any earlier ".1".
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) > kRotateAbove) {
    (void)::rename(file.c_str(), (file + ".1").c_str());  // a failed turn keeps appending to the old file
  }
  // O_NOFOLLOW refuses a symbolic link placed at the log path, and O_APPEND keeps every write at
  // the end of the file.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return std::make_unique<Log>(fd);
}

// SIGINT and SIGTERM end the context while the scope lives.
std::atomic<int> stop_fd{-1};
// The handler only adds 1 to the eventfd, because write is allowed inside a signal handler; the
// watcher thread does the actual cancelling.
void OnStop(int) {
  std::uint64_t one = 1;
  ssize_t n = ::write(stop_fd.load(), &one, sizeof one);
  (void)n;
}

class StopScope {
 public:
  // A signal writes to the eventfd, the watcher thread's poll wakes, and the context is cancelled.
  // If the eventfd cannot be made, no handlers are installed and only the destructor cancels.
  StopScope() {
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx_ = c;
    cancel_ = cancel;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    stop_fd.store(fd_);
    struct sigaction sa{};
    sa.sa_handler = OnStop;
    ::sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts system calls that a signal interrupts, so the signal is noticed only
    // through the eventfd.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    int fd = fd_;
    auto t = context::Thread::Start(context::Background(), [fd, cancel](const context::Context& own) {
      auto r = context::Poll(own, fd, POLLIN);
      if (r && *r == context::PollResult::kReady) cancel();
    });
    if (t) watch_ = std::move(*t);
  }
  // The earlier handlers are restored first, and stop_fd is cleared before the eventfd is closed.
  ~StopScope() {
    if (fd_ >= 0) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    watch_ = context::Thread();
    cancel_();
    if (fd_ >= 0) {
      stop_fd.store(-1);
      ::close(fd_);
    }
  }
  const context::Context& ctx() const { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  int fd_ = -1;
  struct sigaction old_int_{}, old_term_{};
  context::Thread watch_;
};

errors::Status RunServe() {
  const std::int64_t uid = std::int64_t(::getuid());
  auto user = osys::LookupUserId(std::uint32_t(uid));
  if (!user) return errors::Fail(gofmt::Errorf("resolve uid %d: %w", uid, user.error()));
  auto root = paths::UserRoot(user->name, user->home);
  if (!root) return errors::Fail(root.error());
  // An empty Root tells the server that the account uses the default user root.
  std::string configured = root->source == "default" ? "" : root->root;
  auto socket = paths::UserPathFor(user->name, user->home, {"aqua.sock"});
  if (!socket) return errors::Fail(socket.error());
  // The log is opened before serving, so even the start line and a failed serve are recorded.
  auto log = OpenLog(user->name, user->home);
  const auto& names = paths::CurrentNames();
  log->Line(gofmt::Sprintf("%s %s starting (channel %s, uid %d)", names.AquaDaemon, buildinfo::Version(),
                           paths::CurrentChannel(), uid));
  errors::Status result = errors::Ok();
  {
    StopScope stop;
    aqua_host::Config cfg;
    cfg.Home = user->home;
    cfg.Root = configured;
    cfg.SocketPath = *socket;
    cfg.HolderBin = paths::Join({names.SystemBin(), names.Daemon});
    cfg.Version = buildinfo::Version();
    cfg.UID = uid;
    // Logf keeps a raw pointer to the Log, which outlives the block in which the server runs.
    cfg.Logf = [l = log.get()](const std::string& line) { l->Line(line); };
#ifdef VORMEL_AQUA_TEST_SEAMS
    // Only the test build takes these: a stand-in daemon program and a
    // shorter quiet spell and ready wait.
    if (const char* bin = std::getenv("VORMEL_TEST_AQUA_HOLDER_BIN")) cfg.HolderBin = bin;
    // atoi turns a value that is not a number into 0.
    if (const char* ms = std::getenv("VORMEL_TEST_AQUA_IDLE_MS"))
      cfg.IdleGrace = std::chrono::milliseconds(std::atoi(ms));
    if (const char* ms = std::getenv("VORMEL_TEST_AQUA_READY_MS")) {
      cfg.ReadyTimeout = std::chrono::milliseconds(std::atoi(ms));
    }
#endif
    result = aqua_host::Serve(stop.ctx(), std::move(cfg));
    // Only a failed serve adds an exit line, so after a clean return the server's own last line
    // stays last in the log.
    if (!result) log->Line(gofmt::Sprintf("exiting: %v", result.error()));
  }
  log->Close();
  return result;
}

}  // namespace

// The channel must be set before anything else, because program names and user paths depend on it.
// A build without a channel stops with status 1.
int main(int argc, char** argv) {
  auto ch = channel::Parse(buildinfo::ChannelWord());
  if (!ch) {
    std::fprintf(stderr,
                 "vormeld-aqua: this build carries no release channel: rebuild with -DVORMEL_CHANNEL=production (or "
                 "=beta): %s\n",
                 ch.error().Text().c_str());
    return 1;
  }
  paths::SetChannel(*ch);
  // argv[0] is skipped, and with argc of 0 the list is empty, which leads to the usage and status
  // 64.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseArgs(args, stdout, stderr);
  if (!parsed.run) return parsed.status;
  if (auto st = RunServe(); !st) {
    std::fprintf(stderr, "%s: %s\n", paths::CurrentNames().AquaDaemon.c_str(), st.error().Text().c_str());
    return 1;
  }
  return 0;
}
