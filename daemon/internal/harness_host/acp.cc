// ACP harness pieces without the server: the agent's handler, the harness's
// end state and turn count, the turn book, and the turn outcome helpers.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "core/gofmt/gofmt.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/server.h"

namespace vormel::harness_host {

namespace {

// Byte cap on a cleaned reason.
constexpr std::size_t kReasonMax = 512;

// Matches ASCII whitespace (tab through CR, and space) plus NEL, no-break space and the Unicode
// space separators, line and paragraph separators.
bool unicodeSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The reason a TurnEndedError carries, in a second, textless cause.
errors::Error reasonNode(const errors::Error& e) {
  // Matches only the shape TurnEndedError builds: exactly two causes, with ErrTurnEnded first.
  auto causes = e.Causes();
  if (causes.size() == 2 && causes[0].SameAs(ErrTurnEnded)) return causes[1];
  return {};
}

}  // namespace

const errors::Error ErrNoLoadSession = errors::New("upgrade-no-load-session");

// Written atomically with mode 0600, so a reader never sees a half-written acp.json.
errors::Status saveACPSidecar(const std::string& folder, const acpSidecar& s) {
  auto text = json::MarshalIndent(s);
  if (!text) return errors::Fail(gofmt::Errorf("harness_host: marshal acp.json: %w", text.error()));
  if (auto st = atomic_file::Write(folder + "/acp.json", *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: save acp.json: %w", st.error()));
  }
  return errors::Ok();
}

void acpHandler::Notification(std::string_view method, const json::Raw& params) {
  // Only session/update notifications reach the transcript sink; every other method is dropped.
  if (method == "session/update") sink_->update(params);
}

acp_client::Answer acpHandler::Request(const context::Context&, std::string_view method, const json::Raw& params) {
  if (method == "session/request_permission") {
    // Without a book nobody can answer for the account: cancelled, which
    // the agent takes as a refusal.
    if (!perms_) return acp_client::Answer{.result = {R"({"outcome":{"outcome":"cancelled"}})"}};
    return acp_client::Answer{.result = {perms_->request(params).result()}};
  }
  // -32601 is the JSON-RPC code for an unknown method.
  return acp_client::Answer{
      .error = acp_client::RPCError{.code = -32601, .message = "method not found: " + std::string(method)}};
}

bool acpHarness::setReason(const std::string& r, bool for_handoff) {
  std::lock_guard lk(mu);
  // The first non-empty reason wins; later calls leave reason and handoff unchanged and return
  // false.
  if (!reason.empty() || r.empty()) return false;
  reason = r;
  handoff = for_handoff;
  return true;
}

std::pair<std::string, bool> acpHarness::endState() {
  std::lock_guard lk(mu);
  return {reason, handoff};
}

// Returns 0 when parked or already ended, otherwise the next sequence number starting at 1. It
// counts the turn as in flight and adds one mark, which doneMarks releases. mu is taken before
// marks_mu.
std::int64_t acpHarness::beginTurn() {
  std::lock_guard lk(mu);
  if (parked || !reason.empty()) return 0;
  ++turns;
  ++turnSeq;
  {
    std::lock_guard mk(marks_mu);
    ++marks;
  }
  return turnSeq;
}

void acpHarness::endTurn() {
  std::lock_guard lk(mu);
  --turns;
  // When the last in-flight turn ends, the idle signal is closed once and cleared, waking park.
  if (turns == 0 && idle) std::exchange(idle, nullptr)->Close();
}

// Setting parked stops new turns first; the method returns true at once if none are running, else
// waits up to limit for the last one to end. The wait happens outside mu so that endTurn can take
// it.
bool acpHarness::park(std::chrono::nanoseconds limit) {
  std::shared_ptr<Signal> wait;
  {
    std::lock_guard lk(mu);
    parked = true;
    if (turns == 0) return true;
    if (!idle) idle = std::make_shared<Signal>();
    wait = idle;
  }
  return wait->WaitFor(limit);
}

void acpHarness::unpark() {
  std::lock_guard lk(mu);
  parked = false;
}

void acpHarness::doneMarks() {
  std::lock_guard mk(marks_mu);
  --marks;
  marks_cv.notify_all();
}

acpSidecar acpHarness::handoffSidecar() {
  std::lock_guard lk(mu);
  acpSidecar s = sidecar;
  // The handoff copy carries how many turns have begun.
  s.turns = turnSeq;
  return s;
}

// nullopt both when the process is not reaped in time and when it ended with no reason set.
std::optional<std::string> acpHarness::awaitEndReason(std::chrono::nanoseconds d) {
  if (!reaped->WaitFor(d)) return std::nullopt;
  auto [r, h] = endState();
  if (r.empty()) return std::nullopt;
  return r;
}

std::shared_ptr<acpHarness> newACPHarness(tenant::pty::ACPProcess p, const std::string& name,
                                          const std::string& mcp_command, const acpTranscript::Logf& logf,
                                          std::chrono::nanoseconds perm_second) {
  auto a = std::make_shared<acpHarness>();
  a->sink = acpTranscript::open(p.Folder, logf);
  // The descriptors are moved out of p, so only the connection holds them afterwards.
  const int out = std::exchange(p.Stdout, -1);
  const int in = std::exchange(p.Stdin, -1);
  a->p = std::move(p);
  a->name = name;
  a->reaped = std::make_shared<Signal>();
  a->sinkDone = std::make_shared<Signal>();
  a->sidecar.mcp_command = mcp_command;
  a->perms = std::make_shared<permBook>(
      a->p.Record.project + "/" + name, a->p.Record.started_by,
      [sink = a->sink](acp_transcript::Record r) { sink->append(std::move(r)); }, logf);
  // Set before the connection exists: its request handlers read them.
  a->perms->second = perm_second;
  // Requests the permission book's poll wait at 30 times perm_second.
  a->perms->pollWait = 30 * perm_second;
  a->conn = acp_client::Conn::New(out, in, std::make_shared<acpHandler>(a->sink, a->perms));
  return a;
}

// For CLD_KILLED or CLD_DUMPED, status is a signal number; 9 gives "agent-killed SIGKILL", and an
// unnamed signal falls back to "signal N". An exit code of 3 gives "agent-exited 3", and any other
// how gives -1.
std::string exitReason(int how, int status) {
  if (how == CLD_KILLED || how == CLD_DUMPED) {
    const char* abbrev = ::sigabbrev_np(status);
    return "agent-killed " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(status));
  }
  if (how == CLD_EXITED) return "agent-exited " + std::to_string(status);
  return "agent-exited -1";
}

errors::Error TurnEndedError(const std::string& reason) {
  // The bare reason is stored as its own second cause so that turnEndedReason can recover it
  // without parsing the message.
  return errors::WrapAll("harness_host: the turn ended: " + reason, {ErrTurnEnded, errors::New(reason)});
}

// Searches depth first through the causes and returns the first reason node found.
std::optional<std::string> turnEndedReason(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (auto n = reasonNode(err)) return n.Text();
  for (const auto& c : err.Causes()) {
    if (auto r = turnEndedReason(c)) return r;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> TurnEnding(const std::string& reason) {
  // A host end or an "ended-by" form counts as cancelled; any other reason is a failure carrying
  // the cleaned text.
  if (reason == "host-ended" || reason == "ended-by" || reason.starts_with("ended-by ")) {
    return {"cancelled", "harness-ended"};
  }
  return {"failed", cleanReason(reason)};
}

// Control characters (C0, DEL, C1) and invalid UTF-8 become spaces, the result is cut to
// kReasonMax bytes, and Unicode spaces are trimmed from both ends, so "\tboom\n" becomes "boom".
std::string cleanReason(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = unicode::DecodeRune(text);
    const char32_t r = d.rune;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == unicode::kRuneError) {
      out += ' ';
    } else {
      out.append(text.substr(0, std::size_t(d.size)));
    }
    text.remove_prefix(std::size_t(d.size));
  }
  if (out.size() > kReasonMax) {
    std::size_t cut = kReasonMax;
    // Back to the start of the character the cut falls in, unless it ends there.
    std::size_t start = cut;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    out.resize(start);
  }
  std::string_view v(out);
  while (!v.empty()) {
    auto d = unicode::DecodeRune(v);
    if (!unicodeSpace(d.rune)) break;
    v.remove_prefix(std::size_t(d.size));
  }
  while (!v.empty()) {
    auto d = unicode::DecodeLastRune(v);
    if (!unicodeSpace(d.rune)) break;
    v.remove_suffix(std::size_t(d.size));
  }
  return std::string(v);
}

// Precedence runs as follows: a turn-ended reason, then an agent RPC error, then no-turn,
// not-running or not-ACP errors (which become error replies), then any other error as failed. With
// no error, a cancelled stop reason gives cancelled and anything else gives done.
Reply turnReply(const std::string& stop_reason, const errors::Error& err) {
  if (auto r = turnEndedReason(err)) {
    auto [state, reason] = TurnEnding(*r);
    return Reply{.ok = true, .turn_state = state, .turn_reason = reason, .turn_ended = cleanReason(*r)};
  }
  if (auto rpc = acp_client::AsRPCError(err)) {
    return Reply{.ok = true, .turn_state = "failed", .turn_reason = cleanReason(rpc->message)};
  }
  if (err) {
    if (errors::Is(err, ErrNoTurn) || errors::Is(err, ErrNotRunning) || errors::Is(err, ErrNotACP)) {
      return errorReply(err);
    }
    return Reply{.ok = true, .turn_state = "failed", .turn_reason = cleanReason(err.Text())};
  }
  if (stop_reason == "cancelled") {
    return Reply{.ok = true, .turn_state = "cancelled", .turn_reason = "cancelled", .stop_reason = "cancelled"};
  }
  return Reply{.ok = true, .turn_state = "done", .stop_reason = cleanReason(stop_reason)};
}

TurnMark endMark(const std::string& ref, const std::string& message, const std::string& stop_reason,
                 const errors::Error& err) {
  Reply r = turnReply(stop_reason, err);
  TurnMark m{.Harness = ref,
             .Kind = "turn-end",
             .Message = message,
             .State = r.turn_state,
             .StopReason = r.stop_reason,
             .Reason = r.turn_reason};
  // An error reply has no turn state of its own, so the mark records it as failed with the cleaned
  // error text.
  if (!r.ok) {
    m.State = "failed";
    m.Reason = cleanReason(r.error);
  }
  return m;
}

// The same message already running, or the last successful one, returns that slot without
// ownership, so a repeated request waits for or reuses its reply. A different message while one
// runs is ErrTurnBusy. Only a fresh slot is returned as owned.
errors::Result<turnBook::claimed> turnBook::claim(const std::string& name, const std::string& message) {
  std::lock_guard lk(mu_);
  if (auto it = running_.find(name); it != running_.end()) {
    if (it->second->message == message) return claimed{it->second, false};
    return errors::Fail(ErrTurnBusy);
  }
  if (auto it = last_.find(name); it != last_.end() && it->second->message == message) {
    return claimed{it->second, false};
  }
  auto s = std::make_shared<turnSlot>();
  s->message = message;
  s->done = std::make_shared<Signal>();
  running_[name] = s;
  return claimed{s, true};
}

void turnBook::finish(const std::string& name, const std::shared_ptr<turnSlot>& slot, Reply reply) {
  {
    std::lock_guard lk(mu_);
    slot->reply = std::move(reply);
    // The name is removed only if it still maps to this slot.
    if (auto it = running_.find(name); it != running_.end() && it->second == slot) running_.erase(it);
    // Only successful replies are kept for replay.
    if (slot->reply.ok) last_[name] = slot;
  }
  // Closed after unlocking; waiters then read slot->reply.
  slot->done->Close();
}

}  // namespace vormel::harness_host
