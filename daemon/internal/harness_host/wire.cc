/*
 * Decodes and checks the requests a harness host reads from its socket, maps errors to short wire
 * codes and back, and runs the client side of one exchange. DecodeRequest refuses oversized or
 * trailing input, then validateRequest applies the rules shared by all ops before handing each op
 * to its own checks. On the host side errorReply turns an error into a Reply carrying the code of
 * the first sentinel it wraps, and on the client side Reply::Err turns that code back into the
 * same sentinel. call dials, writes one JSON line, half-closes and reads to EOF, either within a
 * deadline (Call) or with no read limit (CallHeld).
 */
#include "daemon/internal/harness_host/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"

namespace vormel::harness_host {

// Sentinels are matched with errors::Is, so hosts and clients compare these objects, not their
// texts; the first twelve have a wire code in the tables below.
const errors::Error ErrHarnessExists =
    errors::New("harness_host: a harness of that name is already starting or running");
const errors::Error ErrNotRunning = errors::New("harness_host: no starting or running harness of that name");
const errors::Error ErrHostClosing = errors::New("harness_host: the host is ending and starts nothing new");
const errors::Error ErrTurnBusy = errors::New("harness_host: turn busy");
const errors::Error ErrNoTurn = errors::New("harness_host: the harness takes no turn now");
const errors::Error ErrNotACP = errors::New("harness_host: the harness is not an acp harness");
const errors::Error ErrQuotaSilent = errors::New("harness_host: the harness did not answer the quota in time");
const errors::Error ErrQuotaRefused = errors::New("harness_host: the harness refused the quota");
const errors::Error ErrNoSuchPermission = errors::New("harness_host: no such permission request");
const errors::Error ErrPermissionClosed = errors::New("harness_host: permission request closed");
const errors::Error ErrPermissionAnswered = errors::New("harness_host: permission request already answered");
const errors::Error ErrOptionNotOffered = errors::New("harness_host: option not offered");
const errors::Error ErrTurnEnded = errors::New("harness_host: the turn ended with its harness");
const errors::Error ErrHandoffRefused = errors::New("harness_host: handoff refused");
const errors::Error ErrNoReply = errors::New("harness_host: the host sent no reply");

namespace {

// Pairs a wire code with its sentinel; codeOf and Reply::Err both scan these tables, so a row
// added here works in both directions.
struct Coded {
  std::string_view code;
  const errors::Error* sentinel;
};

// In the order a reply takes the first match.
const Coded kFirstCodes[] = {
    {"exists", &ErrHarnessExists},     {"not_running", &ErrNotRunning},     {"closing", &ErrHostClosing},
    {"turn_busy", &ErrTurnBusy},       {"turn_refused", &ErrNoTurn},        {"not_acp", &ErrNotACP},
    {"quota_silent", &ErrQuotaSilent}, {"quota_refused", &ErrQuotaRefused},
};
// Searched after kFirstCodes, so an error wrapping both a first-table sentinel and a permission
// one gets the first-table code.
const Coded kPermissionCodes[] = {
    {"perm_unknown", &ErrNoSuchPermission},
    {"perm_closed", &ErrPermissionClosed},
    {"perm_answered", &ErrPermissionAnswered},
    {"perm_no_option", &ErrOptionNotOffered},
};

// Only JSON's own white space counts as allowed trailing bytes after the request object.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks quota, cancel and prompt: each names exactly one harness with no all and no argv, and
// prompt also needs a valid message id and non-empty text.
errors::Status ValidateTurn(const Request& r) {
  if (r.name.empty() || r.all || !r.argv.empty())
    return errors::Fail(errors::New("harness_host: " + r.op + " takes a name only"));
  if (r.op == "prompt") {
    if (!protocol::IsValidID(r.message)) return errors::Fail(errors::New("harness_host: prompt needs the message id"));
    if (r.text.empty()) return errors::Fail(errors::New("harness_host: prompt needs its text"));
  }
  return errors::Ok();
}

errors::Status ValidatePermission(const Request& r) {
  if (r.name.empty() || r.all || !r.argv.empty() || !r.message.empty() || !r.text.empty())
    return errors::Fail(errors::New("harness_host: " + r.op + " takes a name only"));
  if (r.op == "permissions") {
    if (!r.permission.empty() || !r.option.empty() || r.refused || !r.reason.empty() || r.answered_by)
      return errors::Fail(errors::New("harness_host: permissions takes no answer"));
    // The cast turns negatives into huge values, so one comparison refuses both ends: -1 becomes
    // 2^64-1 and fails, as does 3601, while 0 through 3600 pass.
    if (std::uint64_t(r.deadline_s) > 3600)
      return errors::Fail(errors::New("harness_host: permissions deadline out of range"));
    return errors::Ok();
  }
  if (r.after != 0 || r.deadline_s != 0) return errors::Fail(errors::New("harness_host: answer takes no poll fields"));
  if (!protocol::IsValidID(r.permission))
    return errors::Fail(errors::New("harness_host: answer names the permission request"));
  // An empty option with refused false gives true == true, and a set option with refused true
  // gives false == false; both fail, leaving exactly one of the two.
  if (r.option.empty() == !r.refused)
    return errors::Fail(errors::New("harness_host: an answer holds exactly one of option and refused"));
  // Same pattern as above: exactly one of reason and answered_by must be present.
  if (r.reason.empty() == !r.answered_by)
    return errors::Fail(errors::New("harness_host: an answer names who answered, or why nobody did"));
  // Past the check above, a missing answered_by means a reason was given, and such an answer must
  // be a refusal, as in the refused-with-reason test case.
  if (!r.answered_by && !r.refused)
    return errors::Fail(errors::New("harness_host: an answer nobody gave is a refusal"));
  return errors::Ok();
}

// Refuses the ACP start fields for any op that is not start; callers run it last, after their own
// checks.
errors::Status AgentCheck(const Request& r) {
  if (!r.transport.empty() || !r.agent.empty() || !r.agent_argv.empty() || !r.mcp_command.empty() ||
      r.context_tokens != 0)
    return errors::Fail(gofmt::Errorf("harness_host: %s takes no agent", r.op));
  return errors::Ok();
}

}  // namespace

// The size check runs before decoding, so a request of exactly kMaxRequest bytes is read and one
// byte more is refused without parsing.
errors::Result<Request> DecodeRequest(std::string_view data) {
  if (data.size() > kMaxRequest) return errors::Fail(gofmt::Errorf("harness_host: request over %d bytes", kMaxRequest));
  Request r;
  // strict refuses unknown keys; DecodeFirst returns the offset just past the first JSON value, so
  // the trailing bytes can be checked.
  auto end = json::DecodeFirst(data, r, {.strict = true});
  if (!end) return errors::Fail(gofmt::Errorf("harness_host: decode request: %w", end.error()));
  // Anything but white space after the object, such as a second object, is refused: one connection
  // carries one request.
  for (std::size_t i = *end; i < data.size(); ++i) {
    if (!IsSpace(data[i])) return errors::Fail(errors::New("harness_host: one request per connection"));
  }
  if (auto st = validateRequest(r); !st) return errors::Fail(st.error());
  return r;
}

// Each endpoint reference belongs to one op: started_by to start, ended_by to end, answered_by to
// answer; one present on another op is refused before its contents are validated.
errors::Status validateEndpoints(const Request& r) {
  struct Pair {
    const std::optional<protocol::EndpointRef>& ref;
    std::string_view key;
    std::string_view op;
  };
  for (const Pair& p : {Pair{r.started_by, "started_by", "start"}, Pair{r.ended_by, "ended_by", "end"},
                        Pair{r.answered_by, "answered_by", "answer"}}) {
    if (!p.ref) continue;
    if (r.op != p.op) return errors::Fail(gofmt::Errorf("harness_host: %s takes no %s", r.op, p.key));
    if (auto st = p.ref->Validate(); !st) return errors::Fail(gofmt::Errorf("harness_host: %s: %w", p.key, st.error()));
  }
  return errors::Ok();
}

// An id is only for start and must pass the harness record's own id check; reuse needs a start
// that names that id.
errors::Status validateGivenID(const Request& r) {
  if (!r.id.empty()) {
    if (r.op != "start") return errors::Fail(gofmt::Errorf("harness_host: %s takes no id", r.op));
    if (auto st = tenant::pty::validateHarnessID(r.id); !st)
      return errors::Fail(gofmt::Errorf("harness_host: id: %w", st.error()));
  }
  if (r.reuse && (r.op != "start" || r.id.empty()))
    return errors::Fail(errors::New("harness_host: reuse is a start naming the record's id"));
  return errors::Ok();
}

// An ACP start runs an agent instead of a terminal program, so argv and terminal settings are
// refused and the agent's argv must begin with an absolute path.
errors::Status validateACPStart(const Request& r) {
  if (!r.argv.empty() || r.cols != 0 || r.rows != 0 || !r.term.empty() || !r.color_term.empty())
    return errors::Fail(errors::New("harness_host: an acp start takes no argv and no terminal"));
  if (r.agent.empty()) return errors::Fail(errors::New("harness_host: an acp start names its agent"));
  if (r.agent_argv.empty() || !r.agent_argv[0].starts_with("/"))
    return errors::Fail(errors::New("harness_host: an acp start needs the agent's absolute argv"));
  // An empty mcp_command fails here too, since it does not start with a slash.
  if (!r.mcp_command.starts_with("/"))
    return errors::Fail(errors::New("harness_host: an acp start needs the absolute vormel path for its mcp server"));
  constexpr std::int64_t kLow = 100000, kHigh = 1000000;
  // Zero means unset and passes; otherwise the bounds are inclusive: 99999 fails, while 100000 and
  // 1000000 pass.
  if (r.context_tokens != 0 && (r.context_tokens < kLow || r.context_tokens > kHigh))
    return errors::Fail(gofmt::Errorf("harness_host: context_tokens %d outside %d..%d", r.context_tokens, kLow, kHigh));
  return errors::Ok();
}

errors::Status validateStartTransport(const Request& r) {
  // An empty transport counts as pty; such a start needs argv and refuses every ACP field.
  if (r.transport.empty() || r.transport == "pty") {
    if (r.argv.empty())
      return errors::Fail(errors::New("harness_host: start needs a name and a program, and takes no all"));
    if (!r.agent.empty() || !r.agent_argv.empty() || !r.mcp_command.empty() || r.context_tokens != 0)
      return errors::Fail(errors::New("harness_host: a pty start takes no agent and no context window"));
    return errors::Ok();
  }
  if (r.transport == "acp") return validateACPStart(r);
  return errors::Fail(gofmt::Errorf("harness_host: unknown transport %q", r.transport));
}

// The checks run in this order and the first failure wins, so a request breaking several rules
// reports the earliest; an end with started_by and argv reports started_by.
errors::Status validateRequest(const Request& r) {
  if (auto st = validateEndpoints(r); !st) return st;
  // message and text belong only to prompt.
  if (r.op != "prompt" && (!r.message.empty() || !r.text.empty()))
    return errors::Fail(gofmt::Errorf("harness_host: %s takes no message", r.op));
  // Poll and answer fields belong only to permissions and answer; answered_by is already limited
  // to answer by validateEndpoints.
  if (r.op != "permissions" && r.op != "answer" &&
      (r.after != 0 || r.deadline_s != 0 || !r.permission.empty() || !r.option.empty() || r.refused ||
       !r.reason.empty()))
    return errors::Fail(errors::New("harness_host: " + r.op + " takes no permission fields"));
  if (auto st = validateGivenID(r); !st) return st;
  if (r.op == "end") {
    // all == !name.empty() is true when both or neither are given, so end takes exactly one.
    if (r.all == !r.name.empty())
      return errors::Fail(errors::New("harness_host: end takes a name or all, exactly one"));
    return AgentCheck(r);
  }
  if (r.op == "list" || r.op == "handoff" || r.op == "version") {
    if (!r.name.empty() || r.all || !r.argv.empty())
      return errors::Fail(gofmt::Errorf("harness_host: %s takes no arguments", r.op));
    return AgentCheck(r);
  }
  if (r.op == "quota" || r.op == "cancel" || r.op == "prompt") {
    if (auto st = ValidateTurn(r); !st) return st;
    return AgentCheck(r);
  }
  if (r.op == "answer" || r.op == "permissions") {
    if (auto st = ValidatePermission(r); !st) return st;
    return AgentCheck(r);
  }
  if (r.op == "start") {
    if (r.name.empty() || r.all) return errors::Fail(errors::New("harness_host: start needs a name, and takes no all"));
    return validateStartTransport(r);
  }
  // An empty op lands here too and is reported as an unknown op with empty quotes.
  return errors::Fail(gofmt::Errorf("harness_host: unknown op %q", r.op));
}

// Scans both tables in order and returns the first code whose sentinel err is or wraps; an error
// with none gets an empty code, which OmitEmpty leaves out of the encoded reply.
std::string codeOf(const errors::Error& err) {
  for (const Coded& c : kFirstCodes) {
    if (errors::Is(err, *c.sentinel)) return std::string(c.code);
  }
  for (const Coded& c : kPermissionCodes) {
    if (errors::Is(err, *c.sentinel)) return std::string(c.code);
  }
  return {};
}

// ok stays false; error keeps the whole text, so the client sees the host's wording after the
// sentinel is restored.
Reply errorReply(const errors::Error& err) {
  Reply r;
  r.error = err.Text();
  r.code = codeOf(err);
  return r;
}

// A known code rebuilds the error as its sentinel wrapping the host's text, so errors::Is works
// across the socket; ErrTurnBusy with host text "x" reads "harness_host: turn busy: x". An unknown
// code falls through to the plain text.
errors::Status Reply::Err() const {
  if (ok) return errors::Ok();
  if (!code.empty()) {
    for (const auto& table : {std::span<const Coded>(kFirstCodes), std::span<const Coded>(kPermissionCodes)}) {
      for (const Coded& c : table) {
        if (c.code == code) return errors::Fail(gofmt::Errorf("%w: %s", *c.sentinel, error));
      }
    }
  }
  // A failure always says something, even when a peer sent no text.
  return errors::Fail(errors::New(error.empty() ? "harness_host: the host refused without saying why" : error));
}

namespace {

// Owns one descriptor and closes it on scope exit; copying is deleted so only one owner closes it,
// and a negative value is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits for fd to show events before the deadline (none: no limit).
errors::Status WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The remaining time is recomputed each pass, so retries after EINTR or a poll timeout never
  // stretch the deadline.
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounding up keeps a remainder under a millisecond from becoming 0, which would make poll
      // return at once; 0.4 ms left polls for 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return errors::Fail(errors::New("i/o timeout"));
      // poll takes an int, so the wait is capped at 2^30 ms; with no deadline ms stays -1 and poll
      // waits indefinitely.
      ms = int(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::SyscallError("poll", errno));
    // n == 0 is a poll timeout and loops back to find the deadline passed; error or hang-up events
    // also count as ready, leaving the following send or recv to report them.
    if (n > 0) return errors::Ok();
  }
}

}  // namespace

errors::Result<Reply> call(std::string_view path, std::chrono::nanoseconds limit, bool bounded, const Request& req) {
  // The dial gets its own context bounded by limit, cancelled as soon as the dial returns.
  auto [dial_ctx, cancel] = context::WithTimeout(context::Background(), limit);
  auto fd = osys::DialUnix(path, dial_ctx);
  cancel();
  if (!fd) return errors::Fail(gofmt::Errorf("harness_host: dial %s: %w", path, fd.error()));
  Fd conn(*fd);
  // This deadline starts after the dial, so dialling and the rest of the exchange each get up to
  // limit.
  const Clock::time_point deadline = Clock::now() + limit;
  auto text = json::Marshal(req);
  if (!text) return errors::Fail(gofmt::Errorf("%w: send: %v", ErrNoReply, text.error()));
  *text += '\n';
  // Writes the request and its newline in a non-blocking loop; MSG_NOSIGNAL turns a closed peer
  // into an EPIPE error instead of SIGPIPE, and EAGAIN waits for writability again.
  for (std::size_t off = 0; off < text->size();) {
    if (auto st = WaitFd(conn.get(), POLLOUT, deadline); !st)
      return errors::Fail(gofmt::Errorf("%w: send: %v", ErrNoReply, st.error()));
    ssize_t n = ::send(conn.get(), text->data() + off, text->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errors::Fail(gofmt::Errorf("%w: send: %v", ErrNoReply, errors::SyscallError("write", errno)));
    off += std::size_t(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
  // After the write half-close the host sees the end of the request; a held call then reads with
  // no deadline, a bounded one keeps the shared deadline.
  std::optional<Clock::time_point> read_deadline;
  if (bounded) read_deadline = deadline;
  std::string got;
  char buf[8192];
  for (;;) {
    if (auto st = WaitFd(conn.get(), POLLIN, read_deadline); !st)
      return errors::Fail(gofmt::Errorf("%w: %v", ErrNoReply, st.error()));
    // Reading stops at kMaxReply bytes or at EOF; a reply cut at the limit is left for Unmarshal
    // to judge.
    std::size_t room = kMaxReply - got.size();
    if (room == 0) break;
    ssize_t n = ::recv(conn.get(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errors::Fail(gofmt::Errorf("%w: %v", ErrNoReply, errors::SyscallError("read", errno)));
    if (n == 0) break;
    got.append(buf, std::size_t(n));
  }
  // No bytes before EOF means the host closed without answering; the error is ErrNoReply with
  // exactly its text.
  if (got.empty()) return errors::Fail(errors::WrapAll(ErrNoReply.Text(), {ErrNoReply}));
  Reply reply;
  // Malformed JSON is also reported as ErrNoReply, so callers treat an unreadable reply like a
  // missing one.
  if (auto st = json::Unmarshal(got, reply); !st) return errors::Fail(gofmt::Errorf("%w: %v", ErrNoReply, st.error()));
  // A well-formed refusal becomes its error here, carrying the sentinel when its code is known, so
  // a returned Reply always has ok true.
  if (auto st = reply.Err(); !st) return errors::Fail(st.error());
  return reply;
}

// Bounds the whole exchange; CallHeld below differs only in reading the reply without a deadline.
errors::Result<Reply> Call(std::string_view path, std::chrono::nanoseconds limit, const Request& req) {
  return call(path, limit, true, req);
}

errors::Result<Reply> CallHeld(std::string_view path, std::chrono::nanoseconds limit, const Request& req) {
  return call(path, limit, false, req);
}

}  // namespace vormel::harness_host
