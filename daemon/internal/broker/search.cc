// History search through the backend's searcher, at most one per session:
// a client typing a query leaves no trail of abandoned scans.
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

const errors::Error ErrNoHistorySearch = errors::New("broker: this backend cannot search history");

namespace {
constexpr std::string_view kReplaced = "broker: a newer search on this session replaced this one";
}  // namespace

std::shared_ptr<SearchRegistry::Run> SearchRegistry::Start(std::string_view sid, const context::Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  auto run = std::make_shared<Run>(Run{ctx, cancel, {}});
  std::shared_ptr<Run> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = runs_[std::string(sid)];
    old = std::exchange(slot, run);
    if (old) old->cause = std::string(kReplaced);
  }
  if (old) old->cancel();
  return run;
}

void SearchRegistry::Finish(std::string_view sid, const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(sid); it != runs_.end() && it->second == run) runs_.erase(it);
  }
  run->cancel();
}

bool SearchRegistry::Running(std::string_view sid) {
  std::lock_guard lock(mu_);
  return runs_.contains(sid);
}

errors::Result<protocol::SessionSearchResponse> Broker::Search(const spawn::RequestContext& ctx, std::string_view sid,
                                                               const protocol::SessionSearchRequest& req) {
  auto* searcher = spawn::As<spawn::HistorySearcher>(hb_);
  if (searcher == nullptr) return errors::Fail(ErrNoHistorySearch);
  auto run = searches_.Start(sid, ctx);
  auto res = searcher->SearchHistory(spawn::RequestContext(run->ctx), user_, sid, req);
  // Replaced, or the caller went away: whatever the searcher found is stale.
  bool ended = run->ctx.Done();
  searches_.Finish(sid, run);
  if (ended) return errors::Fail(spawn::ErrSearchCancelled);
  return res;
}

}  // namespace vormel::broker
