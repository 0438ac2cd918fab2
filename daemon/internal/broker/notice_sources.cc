/*
 * Pure helpers that turn broker facts into notice fields and own addresses, and map the older
 * per-session notification codes to state notices. EnqueuedPublish is the entry for an enqueued
 * notification: it refuses a newer version, runs the notification's own checks, builds the subject
 * s:<origin sid>, and hands the code to LegacyPublish. The field builders share
 * PublishedAttention, so sessions and harnesses report attention kinds under the same names. The
 * only shared state is ShimGuard's set of recent ids, kept under its mutex.
 */
#include "daemon/internal/broker/notice_sources.h"

#include <algorithm>
#include <string>

#include "core/log/log.h"
#include "core/notify/notify.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/broker/identity.h"

namespace vormel::broker {

using json::Value;
using protocol::NoticeFields;

// Shared error values, so callers and tests can match them with errors::Is rather than by text.
const errors::Error ErrDaemonOnlyTopic = errors::New("notify.publish: this topic is published by vormeld only");
const errors::Error ErrNoticeFieldsOver = errors::New("notice fields over 2 KiB");
const errors::Error ErrNotificationNewer =
    errors::New("notify.enqueue: the notification's version is newer than this vormeld reads; nothing was published");
const errors::Error ErrCodeMapsToNothing = errors::New(
    "notify.enqueue: this code maps to no state notice (a project code needs a <date>-<slug> ref); nothing was "
    "published");

// An exact match on five topic names; any other topic may be published by a sender.
bool DaemonOnlyTopic(std::string_view topic) {
  return topic == "session.state" || topic == "session.conn" || topic == "harness.state" || topic == "harness.turn" ||
         topic == "box.health";
}

// Returns nullopt for an empty fingerprint, or when the rendered text does not parse back as a
// canonical address. For example, ("alice", "0123456789abcdef", "s", 32×'a') gives
// alice@0123456789abcdef/s:aaa…a.
std::optional<std::string> OwnAddress(std::string_view user, std::string_view host_fp, std::string_view tag,
                                      std::string_view name) {
  if (host_fp.empty()) return std::nullopt;
  protocol::Address a{
      .User = std::string(user), .Box = std::string(host_fp), .Tag = std::string(tag), .Name = std::string(name)};
  auto text = a.String();
  if (!protocol::ParseCanonicalAddress(text)) return std::nullopt;
  return text;
}

// Four kinds pass through unchanged and three collapse to "blocked". Any other kind, such as
// "dreaming", has no published attention.
std::string PublishedAttention(std::string_view kind) {
  if (kind == "done" || kind == "idle" || kind == "error" || kind == "working") return std::string(kind);
  if (kind == "waiting" || kind == "question" || kind == "permission") return "blocked";
  return "";
}

// Any status other than live or interrupted, such as "stopped", is reported as exited. Only a live
// session also carries attention and program.
NoticeFields SessionStateFields(std::string_view status, std::string_view attention_kind, std::string_view program) {
  NoticeFields f;
  if (status == "live") {
    f["state"] = Value::Str("running");
  } else if (status == "interrupted") {
    f["state"] = Value::Str("interrupted");
  } else {
    f["state"] = Value::Str("exited");
  }
  if (status != "live") return f;
  if (auto a = PublishedAttention(attention_kind); !a.empty()) f["attention"] = Value::Str(a);
  if (!program.empty()) f["program"] = Value::Str(std::string(program));
  return f;
}

NoticeFields HarnessFields(const protocol::HarnessInfo& h) {
  NoticeFields f;
  f["state"] = Value::Str(h.state);
  // The exit code goes in as number text, so it encodes as a JSON number, not a string.
  if (h.exit_code) f["exit_code"] = Value::NumberText(std::to_string(*h.exit_code));
  if (!h.kind.empty()) f["program"] = Value::Str(h.kind);
  // For an exited harness, only exit code 0 adds "done". An exit of 1 with an "error" attention
  // record gets no attention field.
  if (h.state == "exited") {
    // An exit speaks for itself: the attention record is not consulted.
    if (h.exit_code && *h.exit_code == 0) f["attention"] = Value::Str("done");
  } else if (h.attention) {
    if (auto a = PublishedAttention(h.attention->kind); !a.empty()) f["attention"] = Value::Str(a);
  }
  return f;
}

// Without a fingerprint, the device name is used. With one, the result is a d: address whose label
// is dropped when invalid: label "bad label!" gives "d:~<fp>".
std::string ConnBy(const protocol::SessionWriter& w) {
  if (w.fp.empty()) return w.device;
  protocol::Address a{.Tag = "d", .Name = protocol::ValidateLabel(w.label) ? w.label : "", .FP = w.fp};
  return a.String();
}

NoticeFields ConnFields(const protocol::SessionTakeLogEntry& e) {
  NoticeFields f;
  // "release" and "free" both publish as release. Every other how is a take and also carries role
  // writer.
  const bool release = e.how == "release" || e.how == "free";
  f["event"] = Value::Str(release ? "release" : "take");
  if (auto by = ConnBy(e.by); !by.empty()) f["by"] = Value::Str(by);
  if (!release) f["role"] = Value::Str("writer");
  if (!e.by.via.empty()) f["route"] = Value::Str(e.by.via);
  return f;
}

// Attention codes become session.state about the given subject. The codes review, gate and
// answered become project.state about the project: the ref up to its first slash. Any other code,
// or a ref whose project part fails validation (including an empty ref), maps to nothing.
std::optional<StateNotice> LegacyPublish(std::string_view code, std::string_view ref, std::string_view origin,
                                         std::string_view subject) {
  StateNotice n;
  std::string attention, state;
  if (code == "done" || code == "error") {
    attention = std::string(code);
  } else if (code == "blocked.question" || code == "blocked.permission" || code == "blocked.auth") {
    attention = "blocked";
  } else if (code == "review") {
    state = "review";
  } else if (code == "gate") {
    state = "blocked";
  } else if (code == "answered") {
    state = "answered";
  } else {
    return std::nullopt;
  }
  if (!attention.empty()) {
    n.topic = "session.state";
    n.subject = std::string(subject);
    n.fields["attention"] = Value::Str(attention);
    if (!ref.empty()) n.fields["ref"] = Value::Str(std::string(ref));
  } else {
    // With no slash, find gives npos and substr keeps the whole ref as the project.
    const auto slash = ref.find('/');
    const auto project = ref.substr(0, slash);
    if (!protocol::ValidateHarnessProject(project)) return std::nullopt;
    n.topic = "project.state";
    n.subject = std::string(project);
    n.fields["state"] = Value::Str(state);
    // A trailing slash, as in "<project>/", adds no feature field.
    if (slash != std::string_view::npos && slash + 1 < ref.size()) {
      n.fields["feature"] = Value::Str(std::string(ref.substr(slash + 1)));
    }
  }
  if (!origin.empty()) n.fields["origin"] = Value::Str(std::string(origin));
  return n;
}

// The order of checks decides which error is returned. A version above 0 is refused first, before
// the notification's own checks, and a code that maps to nothing is refused last. Both refusals
// are logged.
errors::Result<StateNotice> EnqueuedPublish(std::string_view origin_sid, const protocol::NotifyPush& n) {
  if (n.v > 0) {
    log::Warn("vormeld: notify.enqueue refused: a newer notification version",
              {{"id", n.id}, {"origin_sid", std::string(origin_sid)}, {"v", std::to_string(n.v)}});
    return errors::Fail(ErrNotificationNewer);
  }
  notify::Notification check{.ID = n.id, .Code = n.code, .From = n.from, .Ref = n.ref, .At = n.at};
  if (auto st = check.Validate(); !st) return errors::Fail(st.error());
  // Only Tag and Name are set, so the subject renders as s:<origin sid>.
  protocol::Address subject{.Tag = "s", .Name = std::string(origin_sid)};
  auto mapped = LegacyPublish(n.code, n.ref, SafeText(n.from), subject.String());
  if (!mapped) {
    log::Warn("vormeld: notify.enqueue refused: the code maps to no state notice",
              {{"id", n.id}, {"origin_sid", std::string(origin_sid)}, {"code", n.code}});
    return errors::Fail(ErrCodeMapsToNothing);
  }
  return *mapped;
}

// Returns false on a duplicate. order_ keeps claim order, and once more than kRemember ids are
// held, the oldest is dropped from both containers. With 1024 ids held, claiming a 1025th pushes
// out the first one claimed.
bool ShimGuard::Claim(const std::string& id) {
  std::lock_guard lk(mu_);
  if (!seen_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kRemember) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// Removes the id from both containers. Releasing an id that was never claimed changes nothing.
void ShimGuard::Release(const std::string& id) {
  std::lock_guard lk(mu_);
  seen_.erase(id);
  std::erase(order_, id);
}

}  // namespace vormel::broker
