/*
 * Asks a host process listening on a unix socket to spawn a session holder or a harness host, and
 * starts that host through launchctl when the socket does not answer. Client::Spawn validates a
 * SpawnRequest by kind and encodes it as JSON. It checks the socket's peer uid before sending,
 * then reads the reply to end of stream and turns it into a pid or a host error. Starter::Ensure
 * probes the socket and runs `launchctl kickstart` for the uid's gui domain through RunCollecting.
 * It then polls until the socket answers or the wait runs out. Errors wrap the exported sentinels,
 * and an optional Failure receives the structured host or launchctl error.
 */
#include "daemon/internal/aqua_host/aqua_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <regex>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant/pty/harness_args.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::aqua_host {

// Sentinel errors that callers can match through the wrapped errors built below.
const errors::Error ErrNoHostAnswering = errors::New("aqua_host: no aqua host answering");
const errors::Error ErrNoValidReply = errors::New("aqua_host: no valid reply from the aqua host");
const errors::Error ErrHostOtherUID = errors::New("aqua_host: the host socket is served by another uid");
const errors::Error ErrNoHostAvailable = errors::New("aqua_host: no aqua host available");
const errors::Error ErrHarnessHostFields =
    errors::New("aqua_host: a harness host request carries only project, mode and data_dir");
const errors::Error ErrHostRefused = errors::New("aqua_host: host refused the spawn");

namespace {

using Clock = std::chrono::steady_clock;

// The connect and probe limits bound dialing only. The exchange limit applies when Client has no
// Timeout; otherwise the slack is added to Timeout.
constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr auto kExchangeLimit = std::chrono::seconds(20);
constexpr auto kExchangeSlack = std::chrono::seconds(10);
constexpr auto kProbeLimit = std::chrono::milliseconds(500);
constexpr auto kDefaultWait = std::chrono::seconds(5);
constexpr auto kOutputDrain = std::chrono::seconds(1);
constexpr auto kHostPoll = std::chrono::milliseconds(50);

// A label must start with a letter or digit and may then contain only letters, digits, dots,
// underscores and hyphens. This rejects empty labels and any slash that would change the
// gui/uid/label target. The regex is compiled once.
const std::regex& LabelPattern() {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

using safe_file::Fd;

// Input that is all whitespace gives an empty string.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Go's duration text for whole seconds and milliseconds (5s, 500ms, 1.5s).
std::string Duration(std::chrono::nanoseconds d) {
  // Truncates to milliseconds. 1500ms gives frac "500", trimmed to "1.5s". 1050ms pads "50" to
  // "050" and gives "1.05s". 50ms stays "50ms", and 0 gives "0s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// Returns false when getsockopt fails as well as for a non-unix domain.
bool IsUnixSocket(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// Sets both socket timeouts to the time left, but at least 1ms, because a zero timeval would mean
// no timeout at all. setsockopt failures are ignored.
void SetDeadline(int fd, Clock::time_point deadline) {
  auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  struct timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN here comes from the send timeout, so it is reported as ETIMEDOUT.
    if (n < 0) return errors::Fail(errors::SyscallError("write", errno == EAGAIN ? ETIMEDOUT : errno));
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

struct Ran {
  int exit_code = -1;  // -1: ended by a signal, killed at the limit or never run
  std::string output;
  bool timed_out = false;
};

// Runs argv with standard output and error collected together, killed at
// the limit; output is drained for a moment after that.
Ran RunCollecting(const context::Context& ctx, const std::vector<std::string>& argv, std::chrono::nanoseconds limit) {
  Ran ran;
  // The child's standard input reads /dev/null.
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int p[2];
  // If /dev/null or the pipe cannot be opened, the result has exit code -1, no output and
  // timed_out false.
  if (devnull.get() < 0 || ::pipe2(p, O_CLOEXEC) != 0) return ran;
  Fd rd(p[0]), wr(p[1]);
  osys::ProcAttr attr;
  attr.path = argv[0];
  attr.argv = argv;
  attr.files = {devnull.get(), wr.get(), wr.get()};
  attr.setsid = true;  // its own group, killed whole at the limit
  auto started = osys::StartProcess(attr);
  // The parent's write end is closed, so a read sees end of file once the child side is closed.
  wr.Reset();
  devnull.Reset();
  if (!started) return ran;  // never ran: no exit status, no output
  const pid_t pid = *started;
  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
  auto [lctx, cancel] = context::WithTimeout(ctx, limit);
  bool open = true;
  int status = 0;
  bool exited = false;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n > 0) {
        // Only the first 64 KiB or so are kept. Later reads are discarded but still consumed, so
        // the child is not blocked on a full pipe.
        if (ran.output.size() < 65536) ran.output.append(buf, std::size_t(n));
        continue;
      }
      // End of file or a hard error stops reading for good. EAGAIN or EINTR only ends this pass.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
      return;
    }
  };
  while (!exited) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (lctx.Done()) {
      // timed_out is set only when this call's own limit ran out, not when the caller's context
      // ended.
      ran.timed_out = !ctx.Done();
      (void)osys::Kill(-pid, SIGKILL);  // the group may be gone already; reaping follows
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Once the pipe is closed, its entry gets fd -1, which poll ignores; only the context
    // descriptor or the 10ms timeout wakes the loop.
    pollfd fds[2] = {{open ? rd.get() : -1, POLLIN, 0}, {lctx.Fd(), POLLIN, 0}};
    ::poll(fds, 2, 10);  // the exit is noticed by asking often
    if (open) drain();
  }
  // After the exit or the kill, output still in the pipe is read for up to kOutputDrain.
  const auto grace = Clock::now() + kOutputDrain;
  while (open && Clock::now() < grace) {
    pollfd fd{rd.get(), POLLIN, 0};
    ::poll(&fd, 1, 20);
    drain();
  }
  // Only a normal exit sets exit_code. A signal or the kill leaves -1.
  if (exited && WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  cancel();
  return ran;
}

}  // namespace

// The host's text goes into the message, and ErrHostRefused is wrapped so callers can match it.
errors::Error HostError::AsError() const {
  return errors::WrapAll("aqua_host: host refused the spawn: " + Text, {ErrHostRefused});
}

// launchctl's output is appended only when there is any.
errors::Error NotAvailableError::AsError() const {
  std::string text = Output.empty() ? gofmt::Sprintf("aqua_host: %s (launchctl exit %d)", Reason, ExitCode)
                                    : gofmt::Sprintf("aqua_host: %s (launchctl exit %d: %s)", Reason, ExitCode, Output);
  return errors::WrapAll(std::move(text), {ErrNoHostAvailable});
}

// An empty Kind is a holder request, which must not carry a project or a mode.
errors::Status SpawnRequest::Validate() const {
  if (Kind.empty()) {
    if (!Project.empty() || !Mode.empty()) {
      return errors::Fail(errors::New("aqua_host: a holder request carries no project or mode"));
    }
    if (auto st = tenant::session::ValidateSid(Sid); !st) return st;
    return spawn::ValidateCwdShape(Cwd);
  }
  if (Kind == kKindHarnessHost) {
    SpawnRequest bare;
    bare.Kind = Kind;
    bare.Project = Project;
    bare.Mode = Mode;
    bare.DataDir = DataDir;
    // The request is compared with a copy that keeps only kind, project, mode and data dir, so any
    // other field that is set fails.
    if (!(*this == bare)) return errors::Fail(ErrHarnessHostFields);
    // The data dir must be absolute and equal to its cleaned form; for example, "/a/../b" is
    // rejected.
    if (!DataDir.empty() && (DataDir[0] != '/' || paths::Clean(DataDir) != DataDir)) {
      return errors::Fail(gofmt::Errorf("aqua_host: data dir %q is not a clean absolute path", DataDir));
    }
    // The argv is built and parsed back with the harness host parser, skipping its first word, so
    // a project or mode that parser rejects fails here.
    auto argv = HarnessHostArgv();
    auto parsed = tenant::pty::ParseHarnessHostArgs({argv.begin() + 1, argv.end()});
    if (!parsed) return errors::Fail(parsed.error());
    return errors::Ok();
  }
  return errors::Fail(gofmt::Errorf("aqua_host: unknown request kind %q", Kind));
}

std::vector<std::string> SpawnRequest::HolderArgv() const {
  auto argv = tenant::pty::HolderArgs(Sid, {Cols, Rows}, Reestablish, HolderVersion, Shell, {Term, ColorTerm, Lang},
                                      {FG, BG, Cursor}, OpenedKind, Cwd);
  if (!DataDir.empty()) {
    argv.push_back("--data-dir");
    argv.push_back(DataDir);
  }
  return argv;
}

// The order is fixed: project, then the optional data dir and mode, then the aqua domain last.
std::vector<std::string> SpawnRequest::HarnessHostArgv() const {
  std::vector<std::string> argv = {"harness-host", "--project", Project};
  if (!DataDir.empty()) argv.insert(argv.end(), {"--data-dir", DataDir});
  if (!Mode.empty()) argv.insert(argv.end(), {"--mode", Mode});
  argv.insert(argv.end(), {"--domain", "aqua"});
  return argv;
}

errors::Result<std::string> EncodeSpawnRequest(const SpawnRequest& req) { return json::Marshal(req); }

// True only when a dial succeeds within kProbeLimit. The connection is closed at once.
bool answering(const std::string& path) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kProbeLimit);
  auto fd = osys::DialUnix(path, ctx);
  cancel();
  if (!fd) return false;
  ::close(*fd);
  return true;
}

errors::Result<int> Client::Spawn(const context::Context& ctx, const SpawnRequest& req, Failure* why) const {
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto bytes = EncodeSpawnRequest(req);
  if (!bytes) return errors::Fail(bytes.error());
  auto [cctx, cancel] = context::WithTimeout(ctx, kConnectLimit);
  auto dialed = osys::DialUnix(SocketPath, cctx);
  cancel();
  if (!dialed) return errors::Fail(gofmt::Errorf("%w at %s: %w", ErrNoHostAnswering, SocketPath, dialed.error()));
  Fd conn(*dialed);
  if (!IsUnixSocket(conn.get())) {
    return errors::Fail(gofmt::Errorf("aqua_host: %s is not a unix socket", SocketPath));
  }
  // A peerUID hook replaces the socket credential lookup when it is set. An unknown uid, or one
  // different from UID, stops the request before any byte is sent.
  auto uid = peerUID ? peerUID(conn.get()) : peer_cred::FromConn(conn.get());
  if (!uid || std::int64_t(*uid) != UID) {
    return errors::Fail(
        gofmt::Errorf("%w: the host at %s runs as uid %d (reported=%v), not %d: not sending the request",
                      ErrHostOtherUID, SocketPath, std::int64_t(uid.value_or(0)), uid.has_value(), UID));
  }
  // With Timeout zero or negative the exchange gets 20s; otherwise it gets Timeout plus 10s. For
  // example, a 30s Timeout gives 40s.
  const auto deadline =
      Clock::now() + (Timeout <= std::chrono::nanoseconds::zero() ? kExchangeLimit : Timeout + kExchangeSlack);
  // The context ends the exchange too: its descriptor is polled beside the
  // connection.
  auto wait = [&](short events) -> errors::Status {
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return errors::Fail(errors::New("i/o timeout"));
      auto r = context::Poll(ctx, conn.get(), events, left);
      if (!r) return errors::Fail(r.error());
      if (*r == context::PollResult::kCancelled) return errors::Fail(ctx.Err());
      if (*r == context::PollResult::kReady) return errors::Ok();
    }
  };
  // The socket timeouts are set to the same deadline, so a blocking send or read cannot outlast
  // it.
  SetDeadline(conn.get(), deadline);
  auto sent = wait(POLLOUT);
  if (sent) sent = WriteAll(conn.get(), *bytes);
  // Shutting down the write side gives the host end of file after the request.
  if (sent && ::shutdown(conn.get(), SHUT_WR) != 0) sent = errors::Fail(errors::SyscallError("shutdown", errno));
  if (!sent) return errors::Fail(gofmt::Errorf("%w: send request: %w", ErrNoValidReply, sent.error()));

  std::string reply;
  for (;;) {
    // Reading stops at kMaxReply bytes, even if the host sends more.
    if (reply.size() >= kMaxReply) break;
    if (auto st = wait(POLLIN); !st) {
      return errors::Fail(gofmt::Errorf("%w: read reply: %w", ErrNoValidReply, st.error()));
    }
    char buf[kMaxReply];
    ssize_t n = ::read(conn.get(), buf, kMaxReply - reply.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errors::Fail(gofmt::Errorf("%w: read reply: %w", ErrNoValidReply, errors::SyscallError("read", errno)));
    }
    // The reply is complete when the host closes its side.
    if (n == 0) break;
    reply.append(buf, std::size_t(n));
  }
  if (reply.empty()) {
    return errors::Fail(gofmt::Errorf("%w: the host closed the connection without a reply", ErrNoValidReply));
  }
  SpawnReply r;
  if (auto st = json::Unmarshal(reply, r); !st) {
    return errors::Fail(gofmt::Errorf("%w: malformed reply: %w", ErrNoValidReply, st.error()));
  }
  // A non-empty Error wins over OK and is also stored in why when given.
  if (!r.Error.empty()) {
    HostError he{r.Error, r.Build};
    if (why) why->host = he;
    return errors::Fail(he.AsError());
  }
  // A pid past what a pid can hold would come back cut to another number.
  if (r.OK && r.Pid > 1 && r.Pid <= std::numeric_limits<pid_t>::max()) return int(r.Pid);
  // The raw reply is quoted in the error.
  return errors::Fail(gofmt::Errorf("%w: malformed reply %q", ErrNoValidReply, reply));
}

errors::Status Starter::Ensure(const context::Context& ctx, Failure* why) const {
  // launchctl, the uid, the label and the socket path are checked before anything runs.
  if (Launchctl.empty() || Launchctl[0] != '/') {
    return errors::Fail(gofmt::Errorf("aqua_host: launchctl %q is not an absolute path", Launchctl));
  }
  if (UID <= 0) return errors::Fail(gofmt::Errorf("aqua_host: refusing gui domain for uid %d", UID));
  if (!std::regex_match(Label, LabelPattern())) {
    return errors::Fail(gofmt::Errorf("aqua_host: refusing launchd label %q", Label));
  }
  if (SocketPath.empty()) return errors::Fail(errors::New("aqua_host: no host socket path"));
  // A host already answering is used as is, and launchctl is not run.
  if (answering(SocketPath)) return errors::Ok();

  // The wait bounds the launchctl run and then, separately, the polling that follows, so the total
  // can reach twice the wait.
  const auto wait = Wait <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultWait) : Wait;
  // For uid 501 and label x the target is "gui/501/x".
  const std::string target = gofmt::Sprintf("gui/%d/%s", UID, Label);
  Ran ran = RunCollecting(ctx, {Launchctl, "kickstart", target}, wait);
  auto fail = [&](NotAvailableError e) {
    if (why) why->not_available = e;
    return errors::Fail(e.AsError());
  };
  // A kill at the limit or a process that never ran leaves exit code -1, which also counts as a
  // failure.
  if (ran.exit_code != 0) {
    std::string reason = ran.timed_out
                             ? gofmt::Sprintf("launchctl kickstart %s did not finish within %s", target, Duration(wait))
                             : "launchctl kickstart " + target + " failed";
    return fail({ran.exit_code, Trim(ran.output), reason});
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (answering(SocketPath)) return errors::Ok();
    if (Clock::now() >= deadline) {
      return fail(
          {0, "",
           gofmt::Sprintf("kickstart accepted but no host answered on %s within %s", SocketPath, Duration(wait))});
    }
    // A context that ends during the poll interval ends Ensure with the context's error.
    if (ctx.WaitFor(kHostPoll)) return errors::Fail(ctx.Err());
  }
}

}  // namespace vormel::aqua_host
