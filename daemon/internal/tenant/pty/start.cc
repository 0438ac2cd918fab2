/*
 * Starts holder processes: the program runs itself again with the verb holder, under the account's
 * credentials, in a new process session, and the starter waits for one byte on the child's
 * descriptor 3. The public starts build a holderCfg through Config or SpawnConfig and go through
 * HolderGenesis, which checks the account and session before startHolderChild turns the config
 * into process attributes. startDetachedHolder adds a readiness pipe and a sealed memory file for
 * early standard error, kills and reaps a child that does not get ready, and hands a ready one to
 * a background reaper. The start place is captured once at static initialisation, and the data
 * directory is shared under a mutex.
 */
#include "daemon/internal/tenant/pty/start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/limit.h"
#include "daemon/internal/tenant/pty/login.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::pty {

namespace {

// The path and working directory as they were when the process started,
// before anything could change directory.
struct StartPlace {
  std::string execfn;
  std::string cwd;
  StartPlace() {
    // AT_EXECFN is the path as it was given to execve, so it may be relative; PathAtStart joins it
    // to cwd.
    if (const char* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); p != nullptr) execfn = p;
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  }
};
const StartPlace kStartPlace;

errors::Result<std::string> PathAtStart() {
  if (kStartPlace.execfn.empty()) return errors::Fail(errors::New("cannot find executable path"));
  std::string p = kStartPlace.execfn;
  if (p[0] == '/') return p;
  if (kStartPlace.cwd.empty()) return errors::Fail(errors::New("getwd: cannot learn the working directory"));
  // Only a leading "./" is dropped: with cwd "/srv", "./bin/d" and "bin/d" both give "/srv/bin/d",
  // while "../d" gives "/srv/../d".
  if (p.starts_with("./")) p.erase(0, 2);
  return kStartPlace.cwd + "/" + p;
}

// Guards data_dir: SetProcessDataDir writes it and ProcessDataDir copies it out, both under this
// lock.
std::mutex data_dir_mu;
std::string data_dir;

// Reaps the holders this process started once they end; polled, so a
// holder that outlives the process is simply left to the system.
class Reaper {
 public:
  // The polling thread starts at the first Add; if it fails to start, the pid stays in the set and
  // the next Add tries again.
  void Add(pid_t pid) {
    std::lock_guard l(mu_);
    pids_.insert(pid);
    if (!thread_.Joinable()) {
      auto t = context::Thread::Start(context::Background(), [this](const context::Context& ctx) { Loop(ctx); });
      if (t) thread_ = std::move(*t);
    }
  }

 private:
  void Loop(const context::Context& ctx) {
    // Each 250 ms pass takes the lock and polls every pid once with WNOHANG, until the context
    // ends.
    while (!ctx.WaitFor(std::chrono::milliseconds(250))) {
      std::lock_guard l(mu_);
      for (auto it = pids_.begin(); it != pids_.end();) {
        pid_t r = ::waitpid(*it, nullptr, WNOHANG);
        // A pid is erased when it is reaped now, or when ECHILD says there is no such child to
        // wait for; any other result keeps it for the next pass.
        if (r == *it || (r < 0 && errno == ECHILD)) {
          it = pids_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::set<pid_t> pids_;
  context::Thread thread_;  // declared last: stopped and joined first
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

void KillAndReap(pid_t pid) {
  (void)osys::Kill(pid, SIGKILL);  // it may be gone already; the wait reaps it either way
  // This is a blocking wait, retried when a signal interrupts it; after SIGKILL it returns once
  // the child is gone, so no zombie is left behind.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads until one byte arrived, within the wait.
errors::Status ReadReady(int fd, std::chrono::nanoseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The remaining time is rounded down to whole milliseconds, so a deadline less than one
    // millisecond away already counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Fail(errors::New("read holder-ready: i/o timeout"));
    pollfd p{fd, POLLIN, 0};
    // One millisecond is added so the poll does not wake just before the deadline and spin: with
    // 2.7 ms left, left is 2 and poll waits 3.
    int rc = ::poll(&p, 1, int(std::min<std::int64_t>(left.count() + 1, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errors::Fail(errors::SyscallError("poll", errno));
    // A poll that timed out loops back, and the deadline check above decides whether to give up.
    if (rc == 0) continue;
    char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return errors::Ok();
    // End of file means every write end is closed, which happens when the child exits or closes
    // descriptor 3 without writing.
    if (n == 0) return errors::Fail(errors::ErrEOF);
    // EAGAIN goes back through poll instead of counting as a failure.
    if (errno == EINTR || errno == EAGAIN) continue;
    return errors::Fail(errors::PathError("read", "holder-ready", errno));
  }
}

// What a child writes on standard error before it is ready is kept in a
// memory file of fixed size (sealed against growth, so a chatty child costs
// at most this much), and a failure to get ready is told with it: nothing
// else sees that standard error.
constexpr off_t kEarlyWordsLimit = 4096;

int OpenEarlyWords() {
  // CLOEXEC keeps this descriptor out of other children; the holder gets its own copy as standard
  // error.
  int fd = ::memfd_create("holder-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The file is set to its full size first and then sealed, so it stays 4096 zero bytes that the
  // child overwrites. Writes past that end fail instead of growing the file, and F_SEAL_SEAL keeps
  // the seals from being lifted.
  if (::ftruncate(fd, kEarlyWordsLimit) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The words written so far: the child shares this descriptor's offset.
std::string EarlyWords(int fd) {
  // The file size is always the limit, so the amount written comes from the offset, which the
  // child's writes advance on the open file description it shares with this descriptor.
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end <= 0) return "";
  std::string text(static_cast<std::size_t>(std::min(end, kEarlyWordsLimit)), '\0');
  // pread at offset 0 leaves that shared offset where it is.
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

errors::Result<pid_t> HolderGenesis(std::string_view account, holderCfg cfg) {
  // The account and session checks run before the spawn's working directory is resolved; the child
  // is started only when both pass.
  auto user = CheckGenesis(account, cfg.sid);
  if (!user) return errors::Fail(user.error());
  if (auto st = resolveSpawnModeCwd(cfg); !st) return errors::Fail(st.error());
  return startHolderChild(*user, osys::Geteuid(), cfg);
}

holderCfg Config(std::string_view sid, tenant_types::WinSize size, std::string_view mode,
                 std::string_view holder_version, const tenant_types::TermEnv& env) {
  holderCfg c = startCfg(sid, size, mode, holder_version, env);
  // The data directory is read once here, so a later SetProcessDataDir does not change a config
  // that is already built.
  c.data_dir = ProcessDataDir();
  return c;
}

holderCfg SpawnConfig(std::string_view sid, tenant_types::WinSize size, std::string_view holder_version,
                      const tenant_types::TermEnv& env, const tenant_types::TermColors& colors, std::string_view shell,
                      std::string_view opened_kind, std::string_view cwd) {
  holderCfg c = Config(sid, size, kModeSpawn, holder_version, env);
  c.fg = colors.FG;
  c.bg = colors.BG;
  c.cursor = colors.Cursor;
  c.shell = std::string(shell);
  c.opened_kind = std::string(opened_kind);
  c.cwd = std::string(cwd);
  return c;
}

}  // namespace

std::function<errors::Result<std::string>()> selfPath = PathAtStart;

void SetProcessDataDir(std::string dir) {
  std::lock_guard l(data_dir_mu);
  data_dir = std::move(dir);
}

std::string ProcessDataDir() {
  std::lock_guard l(data_dir_mu);
  return data_dir;
}

errors::Result<account::ResolvedUser> CheckGenesis(std::string_view account, std::string_view sid) {
  // The caller's own uid is required first, so the sid and the live-session count are looked at
  // only for the caller's own account.
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  if (auto st = session::ValidateSid(sid); !st) return errors::Fail(st.error());
  if (auto st = refuseAtAccessCount(account, user->UID, sid, ErrLiveSessionCeiling); !st) {
    return errors::Fail(st.error());
  }
  return user;
}

errors::Result<pid_t> PersistSpawn(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                   std::string_view holder_version, const tenant_types::TermEnv& env,
                                   const tenant_types::TermColors& colors, std::string_view shell,
                                   std::string_view opened_kind, std::string_view cwd) {
  return HolderGenesis(account, SpawnConfig(sid, size, holder_version, env, colors, shell, opened_kind, cwd));
}

errors::Result<pid_t> PersistSpawnDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                             std::string_view holder_version, const tenant_types::TermEnv& env,
                                             const tenant_types::TermColors& colors, std::string_view shell,
                                             std::string_view opened_kind, std::string_view cwd) {
  holderCfg c = SpawnConfig(sid, size, holder_version, env, colors, shell, opened_kind, cwd);
  c.aqua_downgrade = true;
  return HolderGenesis(account, std::move(c));
}

errors::Result<pid_t> Reestablish(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                  std::string_view holder_version, const tenant_types::TermEnv& env) {
  // This aqua check runs before any of HolderGenesis's work.
  if (auto st = refuseAquaOnSystemPath(account, sid); !st) return errors::Fail(st.error());
  return HolderGenesis(account, Config(sid, size, kModeReestablish, holder_version, env));
}

errors::Result<pid_t> ReestablishDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                            std::string_view holder_version, const tenant_types::TermEnv& env) {
  holderCfg c = Config(sid, size, kModeReestablish, holder_version, env);
  // Unlike Reestablish, this start does not call refuseAquaOnSystemPath.
  c.aqua_downgrade = true;
  return HolderGenesis(account, std::move(c));
}

errors::Status refuseAquaOnSystemPath(std::string_view account, std::string_view sid) {
  auto dir = session::OwnSessionDir(account, sid);
  if (!dir) return errors::Fail(dir.error());
  auto meta = session_metadata::Load(*dir + "/meta.json");
  // A meta.json that fails to load does not refuse the start; only one that loads with Aqua set
  // does.
  if (!meta || !meta->Aqua) return errors::Ok();
  return errors::Fail(
      gofmt::Errorf("tenant/pty: re-establish: session %s is an aqua session; refusing to start it in System: %w", sid,
                    spawn::ErrNoAquaHost));
}

errors::Result<spawn::Conn> ConnectHolder(std::string_view account, std::string_view sid) {
  auto dir = session::OwnSessionDir(account, sid);
  if (!dir) return errors::Fail(dir.error());
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kDialWait);
  auto fd = osys::DialUnix(*dir + "/sock", ctx);
  // The timeout context is cancelled as soon as the dial returns, whatever its result.
  cancel();
  if (fd) return spawn::Conn(*fd);
  // Only an error that HolderIsGone classifies as proof of absence wraps ErrNoHolder; other dial
  // errors carry only their own cause.
  if (session::HolderIsGone(fd.error())) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: dial holder for session %s: %w: %w", sid, spawn::ErrNoHolder, fd.error()));
  }
  return errors::Fail(gofmt::Errorf("tenant/pty: dial holder for session %s: %w", sid, fd.error()));
}

errors::Result<selfCommand> selfCmd(std::string_view verb, const std::vector<std::string>& args) {
  auto path = selfPath();
  if (!path) return errors::Fail(gofmt::Errorf("tenant/pty: locate self: %w", path.error()));
  // argv is the path, the verb, then args: selfCmd("holder", {"--sid", "a"}) gives {path,
  // "holder", "--sid", "a"}.
  selfCommand c{*path, {*path, std::string(verb)}};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

errors::Result<pid_t> startHolderChild(const account::ResolvedUser& user, uid_t euid, const holderCfg& cfg) {
  auto cmd = selfCmd("holder", encodeHolderArgs(cfg));
  if (!cmd) return errors::Fail(cmd.error());
  // One /dev/null descriptor serves as both standard input and standard output; this copy is
  // closed after the start, whatever its result.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0)
    return errors::Fail(
        gofmt::Errorf("tenant/pty: start holder child: %w", errors::PathError("open", "/dev/null", errno)));
  // files has two entries, so startDetachedHolder supplies the memory file as standard error.
  osys::ProcAttr attr{.path = cmd->path,
                      .argv = cmd->argv,
                      .files = {null, null},  // standard error: the start keeps what it says before it is ready
                      .close_others = true,
                      .cred = credentialFor(euid, user),
                      .setsid = true};
  auto pid = startDetachedHolder(std::move(attr), kReadyWait);
  ::close(null);
  return pid;
}

errors::Result<pid_t> startDetachedHolder(osys::ProcAttr attr, std::chrono::nanoseconds wait) {
  int p[2];
  // Both ends are close-on-exec; the write end reaches the child only as its descriptor 3.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: readiness pipe: %w", errors::SyscallError("pipe2", errno)));
  }
  int words = -1;
  if (attr.files.size() == 2) {
    // Without the words the failure would say no more than "EOF"; a start
    // without them still goes ahead, its standard error closed.
    words = OpenEarlyWords();
    attr.files.push_back(words);
  }
  // resize pads a shorter list with -1 and cuts a longer one to three, so the pipe's write end is
  // always descriptor 3.
  attr.files.resize(3, -1);
  attr.files.push_back(p[1]);
  auto pid = osys::StartProcess(attr);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    if (words >= 0) ::close(words);
    return errors::Fail(gofmt::Errorf("tenant/pty: start holder child: %w", pid.error()));
  }
  auto st = ReadReady(p[0], wait);
  ::close(p[0]);
  if (!st) {
    // The child is killed and reaped before its words are read, so nothing more can be written and
    // the offset is final.
    KillAndReap(*pid);
    std::string said = words >= 0 ? EarlyWords(words) : "";
    if (words >= 0) ::close(words);
    if (said.empty()) return errors::Fail(gofmt::Errorf("tenant/pty: holder child not ready: %w", st.error()));
    return errors::Fail(
        gofmt::Errorf("tenant/pty: holder child not ready: %w; its standard error: %q", st.error(), said));
  }
  // A ready child keeps its own copy of the memory file, so the starter no longer needs its copy.
  if (words >= 0) ::close(words);
  // Only ready children go to the reaper, because a child that failed was already reaped above.
  reaper().Add(*pid);
  return *pid;
}

errors::Result<pid_t> StartHolderExec(std::string_view program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds ready) {
  // An empty or relative program is refused before anything is opened.
  if (program.empty() || program[0] != '/') {
    return errors::Fail(errors::New("tenant/pty: holder binary must be an absolute path"));
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: open /dev/null: %w", errors::SyscallError("open", errno)));
  }
  osys::ProcAttr attr;
  attr.path = std::string(program);
  attr.argv = {attr.path};
  attr.argv.insert(attr.argv.end(), args.begin(), args.end());
  attr.files = {null, null};  // standard error: the start keeps what it says before it is ready
  attr.setsid = true;
  // The host's listener and its other connections stay with the host.
  attr.close_others = true;
  auto pid = startDetachedHolder(std::move(attr), ready);
  ::close(null);
  return pid;
}

}  // namespace vormel::tenant::pty
