// The broker's notice board and the notices the daemon publishes itself.
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/listed_harnesses.h"
#include "daemon/internal/broker/notice_sources.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::broker {

// Each option only stores its value on the broker when it is applied. The host fingerprint set
// here is used to build the broker's own addresses, and an empty one stops SessionStatePass from
// publishing anything.
Option WithHostFP(std::string host_fp) {
  return [fp = std::move(host_fp)](Broker& b) { b.host_fp_ = fp; };
}

Option WithBoxHealth(std::function<std::map<std::string, std::int64_t>()> health) {
  return [h = std::move(health)](Broker& b) { b.health_ = h; };
}

Option WithAttention(AttentionOf attention) {
  return [a = std::move(attention)](Broker& b) { b.attention_ = a; };
}

// Time between NoticeTick calls made by the tick task. It is a mutable global, so a caller can
// shorten it (to 5 ms, for instance) before starting the task and restore it afterwards.
std::chrono::nanoseconds NoticeTickEvery = std::chrono::seconds(1);

// The board is built only once, on first use. It records through the message store and reads the
// broker's clock in whole seconds.
notice_board::Board& Broker::Notices() {
  std::call_once(notice_once_, [this] {
    notice_board::Config cfg;
    cfg.Record = [this](const protocol::Notice& n) { return Messages().RecordNotice(n); };
    cfg.Now = [this] { return notice_board::Clock::time_point(std::chrono::seconds(now_())); };
    cfg.PerSecond = notice_board::DefaultPerSecond;
    cfg.KeepBuffer = notice_board::DefaultKeepBuffer;
    cfg.MaxLatest = notice_board::DefaultMaxLatest;
    board_ = std::make_unique<notice_board::Board>(notice_board::Board::New(std::move(cfg)));
  });
  // Seeding is separate from building and is tried again on every call until the store reports its
  // latest notices as loaded. The compare-exchange lets exactly one caller seed, even when several
  // pass the load check together.
  if (!notice_seeded_.load()) {
    auto [latest, loaded] = Messages().LatestNotices();
    bool expected = false;
    if (loaded && notice_seeded_.compare_exchange_strong(expected, true)) board_->Seed(latest);
  }
  return *board_;
}

// Builds a notice for the daemon's own publishing. Its class is "agent", the sender is the given
// own address, and the box fingerprint is taken from that address when it parses. The id and "at"
// come from the same second.
protocol::Notice OwnNoticeRecord(std::int64_t now, const std::string& from, std::string_view topic,
                                 const std::string& subject, const protocol::NoticeFields& fields, std::int64_t ttl) {
  const auto at = notice_board::Clock::time_point(std::chrono::seconds(now));
  protocol::Notice n;
  n.v = 1;
  n.id = protocol::NewID(at);
  n.from.address = from;
  if (auto a = protocol::ParseAddress(from)) n.from.box_fp = a->Box;
  n.class_ = "agent";
  n.topic = std::string(topic);
  n.subject = subject;
  n.fields = fields;
  n.at = gotime::UTCStamp(at);
  n.ttl_s = ttl;
  return n;
}

// Nothing is published without an own address or before the board is seeded, so notices made early
// are dropped rather than queued. Invalid or unrecorded notices are only logged.
void Broker::PublishOwn(std::string_view topic, std::string_view tag, std::string_view name,
                        const protocol::NoticeFields& fields, std::int64_t ttl, bool skip_unchanged) {
  auto subject = OwnAddress(user_, host_fp_, tag, name);
  if (!subject) return;
  auto& board = Notices();
  if (!notice_seeded_.load()) return;
  const std::int64_t secs = now_();
  const auto now = notice_board::Clock::time_point(std::chrono::seconds(secs));
  // A notice whose fields equal the board's current one for this topic and subject is skipped
  // until RefreshDue. With a 604800 s lifetime, an unchanged state is skipped at 302399 s and goes
  // out again at 302400 s.
  if (skip_unchanged) {
    if (auto cur = board.Current(topic, *subject);
        cur && notice_board::SameFields(cur->fields, fields) && !notice_board::RefreshDue(now, *cur)) {
      return;
    }
  }
  protocol::Notice n = OwnNoticeRecord(secs, *subject, topic, *subject, fields, ttl);
  if (auto st = n.Validate(); !st) {
    log::Warn("vormeld: own notice invalid", {{"topic", n.topic}, {"subject", n.subject}, {"err", st.error()}});
    return;
  }
  if (auto r = board.Publish(n); !r) {
    log::Warn("vormeld: own notice not recorded", {{"topic", n.topic}, {"subject", n.subject}, {"err", r.error()}});
  }
}

// skip_unchanged is false here, so two identical connection events both go out.
void Broker::PublishConn(std::string_view sid, const protocol::SessionTakeLogEntry& entry) {
  PublishOwn("session.conn", "s", sid, ConnFields(entry), kOwnNoticeTTL, false);
}

// Prefers the broker's own harness backend. Otherwise it asks the holder backend, if that backend
// lists harnesses, for the user's harnesses. Any failure gives nullopt, and callers then skip
// their harness work.
std::optional<std::vector<protocol::HarnessInfo>> ListedHarnesses(Broker& b, spawn::HolderBackend* hb) {
  if (b.HarnessBackend() != nullptr) {
    auto got = b.HostedHarnesses("");
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  auto* lister = spawn::As<spawn::HarnessLister>(hb);
  if (lister == nullptr) return std::nullopt;
  auto got = lister->HarnessList(b.User(), "");
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Flushing first releases notices that were coalesced in an earlier second. The counter starts at
// 1, so harness state runs on ticks 1, 6, 11, … and box health on ticks 1, 301, 601, …; session
// state runs on every tick.
void Broker::NoticeTick() {
  Notices().Flush();
  const auto tick = ++notice_ticks_;
  SessionStatePass(tick);
  if (tick % 5 == 1) {
    if (auto hs = ListedHarnesses(*this, hb_)) {
      EndHarnessLinks(*hs);
      std::set<std::string> seen;
      for (const auto& h : *hs) {
        // Only the first entry for each harness reference is published; later duplicates are
        // skipped.
        if (!seen.insert(h.harness).second) continue;
        PublishOwn("harness.state", "h", h.harness, HarnessFields(h), kOwnNoticeTTL, true);
      }
    }
  }
  if (tick % 300 == 1 && health_) BoxHealthPass();
  LinkTick();
}

// Nothing is published when the health callback returns no fields. Each value is sent as a JSON
// number. "harnesses" counts running or starting entries, duplicates included, so two listings of
// one running harness give 2. It is left out when the listing fails.
void Broker::BoxHealthPass() {
  auto fields = health_();
  if (fields.empty()) return;
  protocol::NoticeFields f;
  for (const auto& [k, v] : fields) f[k] = json::Value::NumberText(std::to_string(v));
  if (auto hs = ListedHarnesses(*this, hb_)) {
    std::int64_t n = 0;
    for (const auto& h : *hs) n += (h.state == "running" || h.state == "starting") ? 1 : 0;
    f["harnesses"] = json::Value::NumberText(std::to_string(n));
  }
  PublishOwn("box.health", "s", "box", f, kBoxHealthTTL, false);
}

void Broker::SessionStatePass(std::int64_t tick) {
  // The tail's list (refreshed every fifth tick): no listing of its own.
  std::shared_ptr<const std::vector<session_metadata::SessionInfo>> infos;
  std::shared_ptr<const SessionDirMap> tail_dirs;
  {
    // The shared pointers are copied under the tail mutex, so the loop below runs without holding
    // it.
    std::lock_guard lock(notify_tail_mu_);
    if (!notify_listed_once_ || !notify_infos_) return;
    infos = notify_infos_;
    tail_dirs = notify_dirs_;
  }
  // The stored view serves the later session lookups of notice viewers. The view and the ended
  // links are updated even when nothing is published below.
  StoreNoticeView(std::make_shared<const SessionView>(SessionView{*infos, true}));
  EndSessionLinks(*infos);
  // Nothing is published without a box fingerprint.
  if (host_fp_.empty()) return;
  auto* dirs = DirResolver();
  for (const auto& s : *infos) {
    const auto& status = s.Meta.Status;
    std::string attention, program;
    std::string dir = s.Dir;
    // Only live sessions get attention and program. The directory comes from the session's own
    // record first, then the tail's map, then the resolver; without any of these, both fields stay
    // empty.
    if (status == "live") {
      if (dir.empty() && tail_dirs) {
        if (auto it = tail_dirs->find(s.Meta.Sid); it != tail_dirs->end()) dir = it->second;
      }
      if (dir.empty() && dirs != nullptr) {
        if (auto d = dirs->SessionDir(user_, s.Meta.Sid)) dir = *d;
      }
      if (!dir.empty()) {
        if (attention_) attention = attention_(s.Meta.Sid, dir, s.LastOutputAt);
        if (auto hs = LoadHolder(dir)) program = hs->Harness;
      }
    }
    PublishOwn("session.state", "s", s.Meta.Sid, SessionStateFields(status, attention, program), kOwnNoticeTTL, true);
  }
}

}  // namespace vormel::broker
