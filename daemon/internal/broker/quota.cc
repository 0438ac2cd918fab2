// The broker's side of the account's quota updater: its source slot, the
// quota notices, the harness runs it schedules by, and live quota asks.
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/listed_harnesses.h"
#include "daemon/internal/broker/notice_sources.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::broker {

namespace {

constexpr std::int64_t kQuotaNoticeTTL = 604800;  // 7 days

gotime::Time NowOf(std::int64_t unix) { return gotime::Time::Unix(unix); }

}  // namespace

void Broker::SetHarnessQuotaSource(std::shared_ptr<HarnessQuotaSource> source) {
  std::lock_guard lock(quota_mu_);
  quota_src_ = std::move(source);
}

std::shared_ptr<HarnessQuotaSource> Broker::QuotaSource() {
  std::lock_guard lock(quota_mu_);
  return quota_src_;
}

bool Broker::PublishHarnessQuota(std::string_view kind, const protocol::NoticeFields& fields) {
  auto subject = OwnAddress(user_, host_fp_, "q", kind);
  // A q: address names a quota and is never a sender: the notice comes
  // from the box's own address, as its health notice does.
  auto sender = OwnAddress(user_, host_fp_, "s", "box");
  if (!subject || !sender) return false;
  auto& board = Notices();
  if (!notice_seeded_.load()) return false;
  protocol::Notice n = OwnNoticeRecord(now_(), *sender, "harness.quota", *subject, fields, kQuotaNoticeTTL);
  if (auto st = n.Validate(); !st) {
    // Offering the same row again would fail the same way.
    log::Warn("vormeld: harness quota notice invalid", {{"kind", kind}, {"err", st.error()}});
    return true;
  }
  if (auto r = board.Publish(n); !r) {
    log::Warn("vormeld: harness quota notice not recorded", {{"kind", kind}, {"err", r.error()}});
    return false;
  }
  return true;
}

std::map<std::string, gotime::Time> Broker::HarnessRuns() {
  const gotime::Time now = NowOf(now_());
  std::map<std::string, gotime::Time> out;
  auto note = [&](const std::string& name, const gotime::Time& at) {
    auto it = out.find(name);
    if (it == out.end() || it->second < at) out[name] = at;
  };
  if (auto hs = ListedHarnesses(*this, hb_)) {
    for (const auto& h : *hs) {
      if (h.kind.empty()) continue;
      if (IsLiveHarnessState(h.state)) {
        note(h.kind, now);
      } else if (h.ended_at > 0) {
        note(h.kind, NowOf(h.ended_at));
      }
    }
  }
  // The sessions the notify tail last listed.
  std::shared_ptr<const std::vector<session_metadata::SessionInfo>> listed;
  {
    std::lock_guard lock(notify_tail_mu_);
    listed = notify_infos_;
  }
  if (listed == nullptr) return out;
  for (const auto& s : *listed) {
    if (s.Meta.Status != "live" || s.Dir.empty()) continue;
    auto st = holder_state::Load(s.Dir + "/holder.json");
    if (st && !st->Harness.empty()) note(st->Harness, now);
  }
  return out;
}

errors::Result<LiveQuota> Broker::LiveHarnessQuota(const std::vector<std::string>& agents) {
  auto* asker = spawn::As<spawn::HarnessQuotaAsker>(hb_);
  if (asker == nullptr) return LiveQuota{};
  auto got = asker->HarnessQuota(user_, agents);
  if (!got) return errors::Fail(got.error());
  if (!*got) return LiveQuota{};
  return LiveQuota{**got, true};
}

}  // namespace vormel::broker
