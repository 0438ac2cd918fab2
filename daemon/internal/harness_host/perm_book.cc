/*
 * Holds an agent's permission requests in a mutex-guarded book that the blocked agent thread and
 * pollers both read. request decodes and cleans the agent's params. admit then either answers at
 * once (no turn, no starter, too many open, invalid body) or opens an entry. The agent thread
 * sleeps on the shared condition variable until answer, the deadline or a turn-wide close marks
 * the entry done. Every change goes through changedLocked, which bumps the version that wait
 * compares against and wakes all sleepers; each opening and answer is appended to the transcript,
 * and pruneLocked trims finished entries on each admit and poll.
 */
#include "daemon/internal/harness_host/perm_book.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/ids.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/wire.h"

namespace vormel::harness_host {

namespace {

constexpr std::size_t kTextMax = 512;

// The runes trimmed from both ends of cleaned text: ASCII whitespace, NEL, no-break space, and the
// Unicode space, line and paragraph separators.
bool isSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// What the book reads of the agent's request; other keys are ignored.
struct agentToolCall {
  std::string toolCallId;
  std::string title;
  std::string kind;
  VORMEL_JSON(agentToolCall, "harness_host.agentToolCall", json::F(&S::toolCallId, "toolCallId"),
              json::F(&S::title, "title"), json::F(&S::kind, "kind"));
};
struct agentOption {
  std::string optionId;
  std::string name;
  std::string kind;
  VORMEL_JSON(agentOption, "harness_host.agentOption", json::F(&S::optionId, "optionId"), json::F(&S::name, "name"),
              json::F(&S::kind, "kind"));
};
struct agentPermissionParams {
  std::string sessionId;
  agentToolCall toolCall;
  std::vector<agentOption> options;
  VORMEL_JSON(agentPermissionParams, "harness_host.agentPermissionParams", json::F(&S::sessionId, "sessionId"),
              json::F(&S::toolCall, "toolCall"), json::F(&S::options, "options"));
};

struct outcomeJSON {
  std::string outcome;
  std::string optionId;
  VORMEL_JSON(outcomeJSON, "harness_host.outcomeJSON", json::F(&S::outcome, "outcome"),
              json::F(&S::optionId, "optionId", json::OmitEmpty));
};
struct resultJSON {
  outcomeJSON outcome;
  VORMEL_JSON(resultJSON, "harness_host.resultJSON", json::F(&S::outcome, "outcome"));
};

}  // namespace

// Falls back to a fixed cancelled result if marshalling fails; an empty option drops optionId
// through OmitEmpty, so {"cancelled",""} yields {"outcome":{"outcome":"cancelled"}}.
std::string permOutcome::result() const {
  auto text = json::Marshal(resultJSON{.outcome = {.outcome = outcome, .optionId = option}});
  return text ? *text : R"({"outcome":{"outcome":"cancelled"}})";
}

// Only the kind reject_once counts and the first such option wins; options of any other kind are
// passed over.
permOutcome refusalOutcome(const std::vector<protocol::PermissionOption>& options) {
  for (const auto& o : options) {
    if (o.kind == "reject_once") return {"selected", o.id};
  }
  return {"cancelled", ""};
}

std::string cleanPermissionText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = unicode::DecodeRune(text);
    const char32_t r = d.rune;
    // C0 controls, DEL, C1 controls and the error rune each become one space per decoded rune, so
    // an encoded U+FFFD is blanked too.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == unicode::kRuneError) {
      out += ' ';
    } else {
      out.append(text.substr(0, std::size_t(d.size)));
    }
    text.remove_prefix(std::size_t(d.size));
  }
  // Trimming runs on the replaced text, so controls at either end vanish as well: "a\x01" ends as
  // "a".
  std::string_view v(out);
  while (!v.empty()) {
    auto d = unicode::DecodeRune(v);
    if (!isSpace(d.rune)) break;
    v.remove_prefix(std::size_t(d.size));
  }
  while (!v.empty()) {
    auto d = unicode::DecodeLastRune(v);
    if (!isSpace(d.rune)) break;
    v.remove_suffix(std::size_t(d.size));
  }
  // The cap is in bytes. Example: 511 'a' plus a two-byte é is 513 bytes; byte 512 is a
  // continuation byte, so the cut steps back to 511 and the é is dropped whole. v[cut] is in range
  // because v is longer than kTextMax.
  if (v.size() > kTextMax) {
    // Back to the start of the character the cut falls in, unless it ends there.
    std::size_t cut = kTextMax;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    v = v.substr(0, cut);
  }
  return std::string(v);
}

std::string permissionTitle(std::string_view tool_call, std::string_view title, std::string_view) {
  std::string t = cleanPermissionText(title);
  if (!t.empty()) return t;
  return cleanPermissionText(tool_call);
}

permBook::permBook(std::string ref, std::optional<protocol::EndpointRef> started_by, Append append, Logf logf)
    : ref_(std::move(ref)), startedBy_(std::move(started_by)), append_(std::move(append)), logf_(std::move(logf)) {}

// One condition variable serves pollers and blocked requests alike: every change wakes all of
// them, and each rechecks its own condition.
void permBook::changedLocked() {
  ++version_;
  cv_.notify_all();
}

void permBook::turnStarted(std::int64_t turn, const std::string& message) {
  std::lock_guard lk(mu_);
  turn_ = turn;
  message_ = message;
}

// Clearing message_ makes admit answer later requests no-turn until the next turnStarted;
// cancelled, by contrast, closes open entries but keeps the turn, so new requests can still open.
void permBook::turnEnded() {
  std::lock_guard lk(mu_);
  turn_ = 0;
  message_.clear();
  closeAllLocked("turn-ended");
}

void permBook::cancelled() {
  std::lock_guard lk(mu_);
  closeAllLocked("turn-ended");
}

// stopped_ is set once and never cleared, so turnStarted after stop still leaves admit answering
// no-turn; this bump makes pollers return with ended set even when nothing was open.
void permBook::stop() {
  std::lock_guard lk(mu_);
  closeAllLocked("turn-ended");
  if (!stopped_) {
    stopped_ = true;
    changedLocked();
  }
}

permOutcome permBook::request(const json::Raw& params) {
  agentPermissionParams p;
  // A request that fails to decode gets a fresh permission ID that no entry carries, and its
  // record has no turn or message.
  if (auto st = json::Unmarshal(params.text, p); !st) {
    logf_(gofmt::Sprintf("harness host: %s: a permission request that does not decode is answered cancelled: %v", ref_,
                         st.error()));
    append_(acp_transcript::Record{.kind = "permission-answer",
                                   .reason = "invalid-request",
                                   .permission = protocol::NewID(now()),
                                   .outcome = "cancelled"});
    return {"cancelled", ""};
  }
  protocol::PermissionRequest req;
  req.tool = cleanPermissionText(p.toolCall.kind);
  req.title = permissionTitle(p.toolCall.toolCallId, p.toolCall.title, p.toolCall.kind);
  for (const auto& o : p.options) req.options.push_back({.id = o.optionId, .name = o.name, .kind = o.kind});
  permOutcome out;
  // admit takes the lock itself and fills out when it answers at once; a null entry means out is
  // final.
  auto e = admit(std::move(req), p.toolCall.toolCallId, &out);
  if (!e) return out;
  std::unique_lock lk(mu_);
  // Any change anywhere wakes this thread, so the loop rechecks done. Only a real timeout past
  // expires, with the entry still open, closes it with the refusal outcome and reason deadline;
  // closeLocked sets done, which ends the loop.
  while (!e->done) {
    if (cv_.wait_until(lk, e->expires) == std::cv_status::timeout && !e->done &&
        std::chrono::steady_clock::now() >= e->expires) {
      closeLocked(*e, "closed", refusalOutcome(e->req.options), "", "deadline");
    }
  }
  // Read under the lock from whatever closeLocked stored, whether answer, a turn-wide close or the
  // deadline closed the entry.
  return {e->pub.outcome, e->pub.option};
}

std::shared_ptr<permBook::entry> permBook::admit(protocol::PermissionRequest req, const std::string& tool_call,
                                                 permOutcome* now_out) {
  std::lock_guard lk(mu_);
  // Pruning here keeps entries_ bounded even when nobody polls.
  pruneLocked();
  const auto t = now();
  req.id = protocol::NewID(t);
  std::string reason;
  permOutcome out;
  // The checks run in this order, so a missing turn answers cancelled even when a reject option
  // exists, and the open limit is checked before the body. With kMaxOpen at 3, a fourth open
  // request is refused.
  if (message_.empty() || stopped_) {
    out = {"cancelled", ""};
    reason = "no-turn";
  } else if (!startedBy_) {
    out = refusalOutcome(req.options);
    reason = "no-starter";
  } else if (std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->pub.state == "open"; }) >=
             kMaxOpen) {
    out = refusalOutcome(req.options);
    reason = "too-many-open";
  } else {
    req.harness = ref_;
    req.turn = message_;
    // deadline_at is stamped from the replaceable clock, while the actual wait in openLocked runs
    // on the steady clock.
    req.deadline_at = gotime::UTCStamp(t + std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline_));
    // The tests show that an empty title or no options fails here; such requests are answered with
    // the refusal outcome.
    if (auto body = req.Body(); !body) {
      out = refusalOutcome(req.options);
      reason = "invalid-request: " + cleanReason(body.error().Text());
    }
  }
  if (!reason.empty()) {
    logf_(gofmt::Sprintf("harness host: %s: permission request answered %s: %s", ref_, out.outcome, reason));
    append_(acp_transcript::Record{.kind = "permission-answer",
                                   .message = message_,
                                   .reason = reason,
                                   .turn = turn_,
                                   .permission = req.id,
                                   .outcome = out.outcome,
                                   .option = out.option});
    *now_out = out;
    return nullptr;
  }
  auto e = std::make_shared<entry>();
  e->req = std::move(req);
  e->toolCall = tool_call;
  openLocked(e);
  return e;
}

void permBook::openLocked(const std::shared_ptr<entry>& e) {
  e->pub.id = e->req.id;
  e->pub.state = "open";
  e->turn = turn_;
  // The wait scales deadline_ by second. With deadline_ at 600 s and second at 1 s the wait is 600
  // s; with second at 1 ms it is 600 ms.
  const std::chrono::duration<double, std::nano> wait =
      std::chrono::duration<double, std::nano>(second) * std::chrono::duration<double>(deadline_).count();
  e->expires = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  entries_.push_back(e);
  append_(acp_transcript::Record{.kind = "permission-request",
                                 .message = e->req.turn,
                                 .turn = e->turn,
                                 .permission = e->req.id,
                                 .tool = e->req.tool,
                                 .tool_call = e->toolCall,
                                 .title = e->req.title,
                                 .options = e->req.options,
                                 .deadline_at = e->req.deadline_at});
  changedLocked();
}

void permBook::closeLocked(entry& e, const std::string& state, const permOutcome& out, const std::string& by,
                           const std::string& reason) {
  // state is closed when nobody answered (deadline, turn end, empty by) and answered when a named
  // answerer did. closedAt uses now(), so pruning age follows the replaceable clock.
  e.pub.state = state;
  e.pub.by = by;
  e.pub.reason = reason;
  e.pub.outcome = out.outcome;
  e.pub.option = out.option;
  e.closedAt = now();
  // done is the flag request's wait loop watches.
  e.done = true;
  append_(acp_transcript::Record{.kind = "permission-answer",
                                 .message = e.req.turn,
                                 .reason = reason,
                                 .turn = e.turn,
                                 .permission = e.req.id,
                                 .outcome = out.outcome,
                                 .option = out.option,
                                 .by = by});
  changedLocked();
}

void permBook::closeAllLocked(const std::string& reason) {
  for (const auto& e : entries_) {
    // Each entry closed here appends its own record and bumps the version.
    if (e->pub.state == "open") closeLocked(*e, "closed", {"cancelled", ""}, "", reason);
  }
}

void permBook::pruneLocked() {
  const auto t = now();
  std::size_t kept = 0;
  std::vector<std::shared_ptr<entry>> out;
  out.reserve(entries_.size());
  // Walking newest first makes kept count from the newest end: with 33 finished entries and kKeep
  // at 32, only the oldest is dropped. Open entries are always kept and do not count toward kKeep.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const auto& e = *it;
    if (e->pub.state == "open") {
      out.push_back(e);
    } else if (kept < kKeep && t - e->closedAt <= kKeepFor) {
      ++kept;
      out.push_back(e);
    }
  }
  // Restores oldest-first order, which snapshots and answer lookups then see.
  std::reverse(out.begin(), out.end());
  entries_ = std::move(out);
}

PermissionSnapshot permBook::snapshotLocked() const {
  PermissionSnapshot s{.version = version_, .ended = stopped_};
  for (const auto& e : entries_) {
    PermissionEntry p = e->pub;
    // The full request is published only while the entry is open; finished entries show just the
    // outcome fields.
    if (p.state == "open") p.request = e->req;
    s.entries.push_back(std::move(p));
  }
  return s;
}

PermissionSnapshot permBook::wait(std::uint64_t after, std::chrono::nanoseconds deadline) {
  // until is fixed before taking the lock, so repeated wake-ups do not extend the poll.
  const auto until = std::chrono::steady_clock::now() + pollWait;
  std::unique_lock lk(mu_);
  // A zero or negative deadline leaves deadline_ as it is. A change only affects entries opened
  // afterwards, since expires is computed in openLocked.
  if (deadline > std::chrono::nanoseconds(0)) deadline_ = deadline;
  for (;;) {
    pruneLocked();
    // version_ starts at 1, so a first poll with after set to 0 returns at once.
    if (version_ != after || stopped_) return snapshotLocked();
    // On a real timeout the snapshot carries the unchanged version, which callers use to tell that
    // nothing happened.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
      pruneLocked();
      return snapshotLocked();
    }
  }
}

errors::Status permBook::answer(const std::string& id, const std::string& option, bool refused, const std::string& by,
                                const std::string& reason) {
  std::lock_guard lk(mu_);
  // Only entries still in entries_ can be found, so a pruned entry reports ErrNoSuchPermission
  // rather than answered or closed.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->pub.id == id; });
  if (it == entries_.end()) return errors::Fail(ErrNoSuchPermission);
  entry& e = **it;
  if (e.pub.state == "answered") return errors::Fail(ErrPermissionAnswered);
  if (e.pub.state == "closed") return errors::Fail(ErrPermissionClosed);
  // An empty by closes the entry without an answerer, using the refusal outcome and the caller's
  // reason cleaned; the tests show "relay\tgone " becoming "relay gone".
  if (by.empty()) {
    closeLocked(e, "closed", refusalOutcome(e.req.options), "", cleanReason(reason));
  } else if (refused) {
    closeLocked(e, "answered", refusalOutcome(e.req.options), by, "refused");
  } else {
    const bool offered =
        std::any_of(e.req.options.begin(), e.req.options.end(), [&](const auto& o) { return o.id == option; });
    // An option that was not offered returns an error and leaves the entry open for another
    // answer.
    if (!offered) return errors::Fail(ErrOptionNotOffered);
    closeLocked(e, "answered", {"selected", option}, by, "reply");
  }
  return errors::Ok();
}

}  // namespace vormel::harness_host
