// What the broker publishes as notices of its own and how the older
// per-session notification codes become state notices: the pure parts,
// apart from the broker's state, so that each mapping is one function.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/errors/errors.h"
#include "core/protocol/harness.h"
#include "core/protocol/notice.h"
#include "core/protocol/session_records.h"

namespace vormel::broker {

extern const errors::Error ErrDaemonOnlyTopic;    // "notify.publish: this topic is published by vormeld only"
extern const errors::Error ErrNoticeFieldsOver;   // "notice fields over 2 KiB"
extern const errors::Error ErrNotificationNewer;  // "notify.enqueue: the notification's version is newer ..."
extern const errors::Error ErrCodeMapsToNothing;  // "notify.enqueue: this code maps to no state notice ..."

// A notice the daemon sends of its own at now (seconds since the epoch),
// from one of the account's addresses; the sender's box comes from it.
protocol::Notice OwnNoticeRecord(std::int64_t now, const std::string& from, std::string_view topic,
                                 const std::string& subject, const protocol::NoticeFields& fields, std::int64_t ttl);

// Topics only the daemon publishes: session.state, session.conn,
// harness.state, harness.turn, box.health.
bool DaemonOnlyTopic(std::string_view topic);

// Lifetime of session, harness and writer-change notices (seven days), and
// of box.health.
inline constexpr std::int64_t kOwnNoticeTTL = 604800;
inline constexpr std::int64_t kBoxHealthTTL = 900;

// The own address of an endpoint: user@<box fingerprint>/<tag>:<name>, when
// the fingerprint is set and the text is a canonical address.
std::optional<std::string> OwnAddress(std::string_view user, std::string_view host_fp, std::string_view tag,
                                      std::string_view name);

// The published attention of an attention kind ("" when it has none).
std::string PublishedAttention(std::string_view kind);

// "session.state" fields of a session: its record status, and for a live
// session the attention kind and the program its holder runs (each may be
// empty).
protocol::NoticeFields SessionStateFields(std::string_view status, std::string_view attention_kind,
                                          std::string_view program);

// "harness.state" fields of a listed harness.
protocol::NoticeFields HarnessFields(const protocol::HarnessInfo& h);

// The "by" text of a writer change.
std::string ConnBy(const protocol::SessionWriter& w);
// "session.conn" fields of one take-log entry.
protocol::NoticeFields ConnFields(const protocol::SessionTakeLogEntry& e);

// A legacy notification code as a state notice about subject.
struct StateNotice {
  std::string topic;
  std::string subject;
  protocol::NoticeFields fields;
  std::int64_t ttl = 0;  // the board's default
};
std::optional<StateNotice> LegacyPublish(std::string_view code, std::string_view ref, std::string_view origin,
                                         std::string_view subject);

// The checks of an enqueued notification and its state notice about the
// origin session (subject s:<origin sid>); refusals are logged as they go.
errors::Result<StateNotice> EnqueuedPublish(std::string_view origin_sid, const protocol::NotifyPush& n);

// The duplicate guard of enqueued notifications: the last 1024 ids claimed.
class ShimGuard {
 public:
  static constexpr std::size_t kRemember = 1024;
  // True when the id was not claimed yet (and is now).
  bool Claim(const std::string& id);
  // Frees the id again (its publish failed).
  void Release(const std::string& id);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace vormel::broker
