/*
 * Decides whether an account may have a child, builds and starts that child, waits for its ready
 * byte, and then looks after it. Authorize checks, in order, the name, the user lookup, the tenant
 * uid policy, the spawn-allow verdict and the group lookup; refusals that no retry can help are
 * marked with ErrNotSpawnable. StartChild opens the control socketpair, the standard error pipe,
 * an optional non-blocking feed pipe and /dev/null, and passes the child's ends to it. Child::Make
 * keeps the root's ends and starts a thread that copies standard error through a rate-limited
 * ChildLogWriter to logOut. Wait reaps the process once and closes that writer only after the copy
 * thread ends; DrainControlChannel turns control bytes into receipts that AwaitHandoffReceipt
 * consumes.
 */
#include "daemon/internal/childproc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant_store/username.h"

extern char** environ;

namespace vormel::childproc {

using gofmt::Quote;

const errors::Error ErrNotSpawnable = errors::New("childproc: not a spawnable account");

// The original error stays in the chain, so callers can match its own cause as well as the
// sentinel.
errors::Error Unspawnable(const errors::Error& err) { return errors::WrapAll(err.Text(), {err, ErrNotSpawnable}); }

namespace {

// Carries no ErrNotSpawnable, so callers may treat the failure as worth retrying.
errors::Error Transient(std::string text, const errors::Error& cause) {
  return errors::WrapAll(std::move(text), {cause});
}

}  // namespace

// ---- Who may have a child ----

errors::Result<Authorized> Authorize(std::string_view account) {
  // A bad name is refused before any lookup is made.
  if (auto v = tenant_store::ValidateUsername(account); !v) {
    return errors::Fail(Unspawnable(errors::Wrap("childproc", v.error())));
  }
  auto u = osys::LookupUser(account);
  if (!u) {
    errors::Error e =
        Transient(fmt::format("childproc: {} does not resolve to a real account: {}", Quote(account), u.error().Text()),
                  u.error());
    // Only ErrUnknownUser makes a lookup failure unspawnable; any other lookup error stays
    // transient.
    return errors::Fail(errors::Is(u.error(), osys::ErrUnknownUser) ? Unspawnable(e) : e);
  }
  // The user database hands out numeric ids here, so the non-numeric id
  // refusals of other platforms cannot arise.
  const std::int64_t uid = u->uid;
  if (auto a = tenant::policy::AuthorizeTenantUID(uid, account); !a) {
    // An undecided policy is passed through without the unspawnable mark, so a later attempt may
    // succeed.
    if (errors::Is(a.error(), tenant::policy::ErrPolicyUndecided)) return errors::Fail(a.error());
    return errors::Fail(Unspawnable(a.error()));
  }
  const std::string& allow = tenant::policy::CurrentFiles().spawn_allow;
  auto verdict = tenant::policy::SpawnAllowVerdict(allow, uid);
  // A verdict with no error is a plain refusal by the allow file and is final; a verdict carrying
  // an error is reported as transient.
  if (!verdict.allowed) {
    if (!verdict.err) {
      return errors::Fail(
          Unspawnable(errors::New(fmt::format("childproc: uid {} is not permitted by the root-owned {}", uid, allow))));
    }
    return errors::Fail(
        Transient(fmt::format("childproc: uid {} is not permitted: {}", uid, verdict.err.Text()), verdict.err));
  }
  auto gids = osys::GroupIds(*u);
  if (!gids) {
    return errors::Fail(
        Transient(fmt::format("childproc: group ids for {}: {}", Quote(account), gids.error().Text()), gids.error()));
  }
  Authorized out;
  out.uid = u->uid;
  out.gid = u->gid;
  out.user = u->name;
  out.home = u->home;
  // Extra groups are dropped without notice: an account in 20 groups keeps only the first 16 in
  // the order the lookup returned them.
  for (std::size_t i = 0; i < gids->size() && i < kMaxSupplementaryGroups; ++i) out.groups.push_back((*gids)[i]);
  return out;
}

// ---- The start ----

namespace {

// Identity and per-login variables of the root that mean nothing, or the
// wrong thing, to an account's process.
constexpr std::string_view kRemovedEnv[] = {
    "VORMEL_CHILD_INSTANCE_ID",
    "HOME",
    "USER",
    "LOGNAME",
    "TMPDIR",
    "SHELL",
    "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "PWD",
    "OLDPWD",
    "MAIL",
    "SUDO_UID",
    "SUDO_GID",
    "SUDO_USER",
    "SUDO_COMMAND",
    "DOAS_USER",
};

// Matches only an exact "NAME=" prefix: "HOMEDIR=x" is kept because the byte after "HOME" is not
// '=', and a bare "HOME" with no '=' is kept too.
bool Removed(std::string_view entry) {
  for (auto name : kRemovedEnv) {
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& base, std::string_view instance_id,
                                  std::string_view user, std::string_view home) {
  std::vector<std::string> out;
  // The extra four slots are for the four variables appended below.
  out.reserve(base.size() + 4);
  for (const auto& e : base) {
    if (!Removed(e)) out.push_back(e);
  }
  auto add = [&](std::string_view k, std::string_view v) {
    // Empty values are skipped, so an account with an empty home gets no HOME at all, since the
    // root's HOME was already removed.
    if (!v.empty()) out.push_back(std::string(k) + "=" + std::string(v));
  };
  // The root's own VORMEL_CHILD_INSTANCE_ID is always removed from the base and only this
  // request's id is added, so an empty id leaves the variable unset.
  add("VORMEL_CHILD_INSTANCE_ID", instance_id);
  add("HOME", home);
  add("USER", user);
  add("LOGNAME", user);
  return out;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> out;
  // Copies the process environment as it stands at the moment of the call.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

osys::Credential SpawnCredential(const Authorized& a) {
  osys::Credential c;
  c.uid = a.uid;
  c.gid = a.gid;
  // Setting supplementary groups needs root, so a non-root start asks the process start not to set
  // them at all.
  if (osys::Geteuid() == 0) {
    c.groups = a.groups;
  } else {
    c.set_groups = false;
  }
  return c;
}

errors::Result<std::string> ChildExecutable(std::string_view payload) {
  if (!payload.empty()) return std::string(payload);
  char buf[4096];
  // readlink does not add a terminator, so the returned length alone bounds the string; a result
  // of 0 or -1 is a failure.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errors::Fail(errors::New("cannot find executable path"));
  return std::string(buf, static_cast<std::size_t>(n));
}

errors::Status RefuseUntrustedProgram(std::string_view program, std::string_view account) {
  // A root-secure program passes through unchanged; a refusal is logged with the account and
  // returned as transient.
  auto s = root_secure::RequireRootSecureExec("vormeld payload", program);
  if (s) return s;
  log::Error("childproc: refusing to spawn an untrusted payload",
             {{"user", account}, {"payload", program}, {"err", s.error()}});
  return errors::Fail(
      Transient(fmt::format("childproc: payload {} is not root-secure: {}", program, s.error().Text()), s.error()));
}

std::string PayloadBeside(std::string_view path) {
  std::string dir = paths::Dir(std::string(path));
  // For example, "/opt/x/bin/tool" gives the daemon's current name joined to "/opt/x/bin".
  return paths::Join({dir, paths::CurrentNames().Daemon});
}

// ---- Relayed standard error ----

std::function<void(std::string_view)> logOut = [](std::string_view line) { (void)fdpass::WriteAll(2, line); };

log::RateLimiter::Options ChildLogLimits() {
  log::RateLimiter::Options o;
  o.burst = 10;
  o.window = std::chrono::minutes(1);
  o.max_keys = 16;
  return o;
}

// Example: "2026/12/15 03:31:07 WARN upload failed user=bob\n" loses its newline and its 20-byte
// stamp, the words are taken up to "user=bob", and the kind is "WARN upload failed". A line whose
// first word holds '=' yields an empty kind, so all such lines share one key.
std::string LineKind(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "2026/12/15 03:31:07 " as the logger stamps its lines.
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  if (line.size() >= 20 && digits(0, 4) && line[4] == '/' && digits(5, 2) && line[7] == '/' && digits(8, 2) &&
      line[10] == ' ' && digits(11, 2) && line[13] == ':' && digits(14, 2) && line[16] == ':' && digits(17, 2) &&
      line[19] == ' ') {
    line.remove_prefix(20);
  }
  std::size_t end = 0;
  while (end < line.size()) {
    std::size_t next = line.find(' ', end);
    std::string_view word = line.substr(end, next == std::string_view::npos ? std::string_view::npos : next - end);
    if (word.find('=') != std::string_view::npos) break;
    end = next == std::string_view::npos ? line.size() : next + 1;
  }
  // A line with no '=' word is cut to its first 160 bytes, and then trailing spaces are trimmed.
  std::string_view kind = line.substr(0, std::min<std::size_t>(end, 160));
  while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
  return std::string(kind);
}

namespace {

// Counts go to the same place as the lines, with the same prefix.
log::RateLimiter::Options RelayCounts(log::RateLimiter::Options o, const std::string& prefix) {
  // A report callback the caller set is kept; otherwise counts are written through logOut with the
  // same prefix as the relayed lines.
  if (!o.report) {
    o.report = [prefix](const log::RateLimiter::Summary& s) {
      logOut(fmt::format("{}{} more lines like {} held back in {}\n", prefix, s.suppressed, Quote(s.msg),
                         gotime::DurationString(s.window)));
    };
  }
  return o;
}

}  // namespace

ChildLogWriter::ChildLogWriter(std::string prefix, log::RateLimiter::Options limits)
    : prefix_(std::move(prefix)), limits_(RelayCounts(std::move(limits), prefix_)) {}

// Splits input at newlines and holds a partial line across calls; a line with no newline is
// emitted once the buffer reaches kLogLineCap, so very long lines reach logOut in pieces. Always
// reports every byte as taken.
std::size_t ChildLogWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    buf_.append(bytes.substr(pos, end - pos));
    pos = end;
    // buf_ is never empty here, because each pass appends at least one byte (pos < end).
    if (buf_.back() == '\n' || buf_.size() >= kLogLineCap) EmitLocked();
  }
  return bytes.size();
}

void ChildLogWriter::EmitLocked() {
  if (buf_.empty()) return;
  std::string kind = LineKind(buf_);
  // The kind serves as both the limiter key and its message; lines over the limit are only
  // counted, to be reported at the window's end or at Close.
  if (limits_.Allow(kind, log::Level::kWarn, kind)) {
    std::string line = prefix_ + buf_;
    // Pieces cut at the cap get a newline, so each logOut call carries one whole line.
    if (line.back() != '\n') line.push_back('\n');
    logOut(line);
  }
  buf_.clear();
}

void ChildLogWriter::Close() {
  std::lock_guard<std::mutex> l(mu_);
  EmitLocked();
  limits_.Flush();
}

// ---- Child ----

std::shared_ptr<Child> Child::Make(Parts p) {
  // The constructor is private, so Make is the only way to build a Child.
  std::shared_ptr<Child> c(new Child());
  c->pid_ = p.pid;
  c->ctl_ = std::move(p.ctl);
  c->feed_ = std::move(p.feed);
  c->username_ = std::move(p.username);
  c->uid_ = p.uid;
  c->gid_ = p.gid;
  c->log_ = std::make_unique<ChildLogWriter>(fmt::format("vormeld[child {}]: ", c->username_));
  // pidfd_open returns -1 on failure, and WaitExit then falls back to polling with waitid.
  if (c->pid_ > 0) c->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, c->pid_, 0));
  if (p.stderr_read.valid()) {
    c->stderr_ = std::move(p.stderr_read);
    // The eventfd lets the destructor wake the copier's poll. If it cannot be made, the copier
    // watches only the pipe and stops only at end of stream.
    c->stderr_stop_ = ::eventfd(0, EFD_CLOEXEC);
    // The default is true, so Wait never blocks for a child that has no standard error pipe; here
    // it is false until the copier finishes.
    c->stderr_done_ = false;
    // A raw pointer is enough, because the destructor joins the thread before any member is
    // destroyed.
    Child* raw = c.get();
    c->stderr_copy_ = std::thread([raw] { raw->CopyStderr(); });
  }
  return c;
}

Child::~Child() {
  if (stderr_copy_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(stderr_stop_, &one, sizeof one);
    stderr_copy_.join();
  }
  if (stderr_stop_ >= 0) ::close(stderr_stop_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::CopyStderr() {
  char buf[4096];
  for (;;) {
    struct pollfd p[2] = {{stderr_.fd(), POLLIN, 0}, {stderr_stop_, POLLIN, 0}};
    int rc = ::poll(p, stderr_stop_ >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A stop request or a poll error ends the copy without reading what is still queued.
    if (rc < 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = ::read(stderr_.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream comes once every write end is closed: the child's, after it exits, and the
    // root's, which closes when StartChild returns.
    if (n <= 0) break;
    log_->Write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  std::lock_guard<std::mutex> l(stderr_mu_);
  stderr_done_ = true;
  stderr_cv_.notify_all();
}

void Child::CloseFeed() {
  std::lock_guard<std::mutex> l(feedMu_);
  feed_.Close();
}

void Child::DrainControlChannel(const context::Context& ctx) {
  if (ctl_.valid()) {
    char buf[512];
    for (;;) {
      auto r = context::Poll(ctx, ctl_.fd(), POLLIN);
      // Cancellation, a poll error or a non-ready result all end the drain and still mark it
      // drained, so waiters never hang.
      if (!r || *r != context::PollResult::kReady) break;
      ssize_t n = ::read(ctl_.fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // One receipt per byte, whatever its value; a receipt arriving while
      // one is pending is dropped.
      std::lock_guard<std::mutex> l(rmu_);
      receipt_ = true;
      rcv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> l(rmu_);
  drained_ = true;
  rcv_.notify_all();
}

// Drops a receipt left over from an earlier send, for example one that arrived after its wait had
// timed out, so it cannot satisfy the next send's wait.
void Child::ClearStaleReceipts() {
  std::lock_guard<std::mutex> l(rmu_);
  receipt_ = false;
}

bool Child::Drained() {
  std::lock_guard<std::mutex> l(rmu_);
  return drained_;
}

void Child::AwaitHandoffReceipt() {
  std::unique_lock<std::mutex> l(rmu_);
  // got is false only when neither a receipt nor the end of the channel came within
  // receiptTimeout. A pending receipt is consumed, but drained_ stays set, so every later wait
  // returns at once.
  bool got = rcv_.wait_for(l, receiptTimeout, [&] { return receipt_ || drained_; });
  if (receipt_) receipt_ = false;
  l.unlock();
  if (!got) {
    log::Warn("childproc: no handoff receipt from the child; releasing the descriptor anyway",
              {{"user", username_}, {"pid", pid_}, {"waited", receiptTimeout}});
  }
}

errors::Status Child::Wait() {
  // Concurrent callers block inside call_once until the first one finishes, then every caller
  // returns the same stored result.
  std::call_once(wait_once_, [&] {
    // With no process, nothing is reaped and wait_result_ stays as it was constructed.
    if (pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // After waitpid the pid may belong to another process, so this flag stops KillAndReap from
    // signalling it.
    exited_ = true;
    if (r < 0) {
      wait_result_ = errors::Fail(errors::Wrap("wait", errors::FromErrno(errno)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      wait_result_ = errors::Fail(errors::New(fmt::format("exit status {}", WEXITSTATUS(status))));
    } else if (WIFSIGNALED(status)) {
      // With glibc's description, SIGKILL reads as "signal: killed" after its first letter is
      // lowercased.
      const char* name = ::sigdescr_np(WTERMSIG(status));
      std::string text = name ? name : fmt::format("signal {}", WTERMSIG(status));
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      wait_result_ = errors::Fail(errors::New("signal: " + text));
    }
    // The log writer closes once the process's standard error has been
    // copied to its end.
    std::unique_lock<std::mutex> l(stderr_mu_);
    // The copier ends at end of stream on the standard error pipe, so every line is relayed before
    // the writer closes.
    stderr_cv_.wait(l, [&] { return stderr_done_; });
    l.unlock();
    log_->Close();
  });
  return wait_result_;
}

bool Child::WaitExit(const context::Context& ctx) {
  if (pid_ <= 0) return true;
  if (pidfd_ >= 0) {
    auto r = context::Poll(ctx, pidfd_, POLLIN);
    // Cancellation returns false without reaping the process.
    if (!r || *r != context::PollResult::kReady) return false;
  } else {
    // Without a process descriptor, look without reaping until it is gone.
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the exited process unreaped, so Wait still collects its status; with
      // WNOHANG, si_pid stays 0 while it runs.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
      // Checks every 50 ms. If another caller reaps the process first, waitid can no longer see
      // it, so exited_ is what ends the loop.
      if (exited_ || ctx.WaitFor(std::chrono::milliseconds(50))) {
        if (!exited_) return false;
        break;
      }
    }
  }
  (void)Wait();
  return true;
}

void Child::KillAndReap() {
  if (pid_ <= 0) return;
  if (!exited_) (void)osys::Kill(pid_, SIGKILL);
  (void)Wait();
}

void Child::ShutdownConn() {
  // shutdown, unlike close, wakes pending reads with end of stream while the descriptor number
  // stays owned by ctl_.
  if (ctl_.valid()) ::shutdown(ctl_.fd(), SHUT_RDWR);
}

// ---- Spawn ----

namespace {

// A deadline gives a plain error; any other read failure, such as end of stream because the child
// exited, is wrapped as transient; a wrong byte is reported in hex.
errors::Status AwaitReady(Child& c, std::string_view account) {
  char b = 0;
  auto r = fdpass::ReadFull(c.Conn(), std::span<char>(&b, 1), fdpass::After(readyTimeout));
  if (!r) {
    if (errors::Is(r.error(), fdpass::ErrDeadline)) {
      return errors::Fail(errors::New(fmt::format("childproc: child for {} not ready within {}", Quote(account),
                                                  gotime::DurationString(readyTimeout))));
    }
    return errors::Fail(Transient(
        fmt::format("childproc: child for {} exited before it was ready: {}", Quote(account), r.error().Text()),
        r.error()));
  }
  if (b != ReadyByte) {
    return errors::Fail(errors::New(fmt::format("childproc: child for {} wrote 0x{:02x} instead of the ready byte",
                                                Quote(account), static_cast<unsigned char>(b))));
  }
  return errors::Ok();
}

errors::Result<std::shared_ptr<Child>> StartChild(const Authorized& a, const SpawnRequest& req) {
  auto pair = fdpass::SocketpairCloexec();
  if (!pair) return errors::Fail(errors::Wrap("childproc: control socketpair", pair.error()));
  fdpass::File parent_end(pair->first, "childproc-parent-ctl");
  fdpass::File child_end(pair->second, "childproc-child-ctl");

  auto program = ChildExecutable(req.payload);
  if (!program) return errors::Fail(errors::Wrap("childproc: locate self", program.error()));
  // As root the program is checked whether it is a payload or this
  // executable: children run it as every account.
  if (!req.payload.empty() || osys::Geteuid() == 0) {
    if (auto s = RefuseUntrustedProgram(*program, req.account); !s) return errors::Fail(s.error());
  }

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return errors::Fail(errors::Wrap("childproc: start child", errors::Wrap("pipe", errors::FromErrno(errno))));
  }
  fdpass::File err_read(err_pipe[0], "childproc-stderr");
  fdpass::File err_write(err_pipe[1], "childproc-stderr");

  fdpass::File feed_write, feed_read;
  int feed_pipe[2];
  // A missing feed pipe does not stop the start; the child just gets no fifth descriptor.
  if (::pipe2(feed_pipe, O_CLOEXEC) == 0) {
    feed_read = fdpass::File(feed_pipe[0], "childproc-feed");
    feed_write = fdpass::File(feed_pipe[1], "childproc-feed");
    // The root's end never blocks: a child that stops reading costs one
    // bounded wait, not a stuck feeding loop.
    ::fcntl(feed_pipe[1], F_SETFL, ::fcntl(feed_pipe[1], F_GETFL) | O_NONBLOCK);
  } else {
    log::Warn("childproc: host feed unavailable for this child",
              {{"user", a.user}, {"err", errors::Wrap("childproc: host feed: pipe", errors::FromErrno(errno))}});
  }

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    return errors::Fail(errors::Wrap("childproc: start child", errors::PathError("open", "/dev/null", errno)));
  }
  fdpass::File null_file(devnull, "/dev/null");

  osys::ProcAttr attr;
  attr.path = *program;
  attr.argv = {*program, "child"};
  attr.env = ChildEnv(CurrentEnv(), req.instance_id, a.user, a.home);
  attr.dir = "/";
  // The child gets /dev/null for standard input and output, then the stderr pipe, the control
  // socket, and the feed read end when present.
  attr.files = {devnull, devnull, err_write.fd(), child_end.fd()};
  if (feed_read.valid()) attr.files.push_back(feed_read.fd());
  attr.cred = SpawnCredential(a);
  attr.close_others = true;
  auto pid = osys::StartProcess(attr);
  if (!pid) return errors::Fail(errors::Wrap("childproc: start child", pid.error()));

  Child::Parts parts;
  parts.pid = *pid;
  parts.ctl = std::move(parent_end);
  parts.feed = std::move(feed_write);
  parts.stderr_read = std::move(err_read);
  parts.username = req.account;
  parts.uid = a.uid;
  parts.gid = a.gid;
  return Child::Make(std::move(parts));
  // The child's ends (control, feed read end, stderr write end, null
  // device) close here as their owners go out of scope.
}

}  // namespace

errors::Result<std::shared_ptr<Child>> Spawn(const context::Context& ctx, const SpawnRequest& req) {
  auto a = Authorize(req.account);
  if (!a) return errors::Fail(a.error());
  if (req.prepare) {
    // A preparation failure is only logged, and the start continues.
    if (auto p = req.prepare(a->user, a->uid, a->gid); !p) {
      log::Error(
          "childproc: preparing the tenant's tree before the fork failed; uploads for this tenant will be refused "
          "until it is repaired",
          {{"user", a->user}, {"uid", a->uid}, {"err", p.error()}});
    }
  }
  // Cancellation is checked once, just before the start; the ready wait is bounded by readyTimeout
  // alone.
  if (ctx.Done()) return errors::Fail(ctx.Err());
  auto c = StartChild(*a, req);
  if (!c) return errors::Fail(c.error());
  // After a failed ready wait the feed is closed, the process is killed and reaped, and the
  // control socket is shut down, in that order, before the error is returned.
  if (auto r = AwaitReady(**c, req.account); !r) {
    (*c)->CloseFeed();
    (*c)->KillAndReap();
    (*c)->ShutdownConn();
    return errors::Fail(r.error());
  }
  return *c;
}

void LogSpawnAllowPosture(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symlink at the path counts as present.
  if (::lstat(path.c_str(), &st) == 0) {
    log::Info("childproc: spawn-allow present; only the uids it lists may have a child", {{"path", path}});
    return;
  }
  if (errno != ENOENT) {
    log::Warn("childproc: spawn-allow cannot be stat'ed; every child will be refused",
              {{"path", path}, {"err", errors::PathError("lstat", path, errno)}});
    return;
  }
  // An absent file counts as no restriction only when its directory passes validation; otherwise
  // the warning says every child is refused.
  if (auto d = tenant::policy::ValidateAllowlistDir(path); !d) {
    log::Warn(
        "childproc: spawn-allow absent and its directory is not root-owned and private; every child will be "
        "refused",
        {{"path", path}, {"err", d.error()}});
    return;
  }
  log::Warn("childproc: spawn-allow absent; no uid restriction is in force, every account may host sessions",
            {{"path", path}});
}

}  // namespace vormel::childproc
