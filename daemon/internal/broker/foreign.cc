// Connections by key: every authenticated connection is registered under
// the fingerprint of the key it proved, so that revoking a key or making
// it a viewer reaches its live connections, and a sweep closes those whose
// key stopped admitting them even when nobody acted on them.
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

// A tick comes every 500 ms, but it sweeps only when the stamp changed or kSweepEvery has passed,
// so a change is seen within about half a second and an unchanged state is rechecked every tenth
// tick.
constexpr auto kSweepTick = std::chrono::milliseconds(500);
constexpr auto kSweepEvery = std::chrono::seconds(5);

// Next waits one kSweepTick on the context and returns the time after it; a true result from
// WaitFor gives nullopt, which ends the loop in RunForeignSweep.
class TimerTicks final : public SweepTicks {
 public:
  std::optional<std::chrono::steady_clock::time_point> Next(const context::Context& ctx) override {
    if (ctx.WaitFor(kSweepTick)) return std::nullopt;
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

// Track calls this once for each sweep it starts, so every sweep gets its own tick source.
std::function<std::unique_ptr<SweepTicks>()> NewSweepTicks = [] { return std::make_unique<TimerTicks>(); };

// A handle without a broker does nothing; a connection already taken by a close is not found, so
// nothing changes.
void ForeignConn::MarkHuman() const {
  if (b_ != nullptr) b_->MarkHuman(fp_, id_);
}

void ForeignConn::Untrack() const {
  if (b_ != nullptr) b_->Untrack(fp_, id_);
}

void Broker::SetForeignCheck(ForeignCheck check) {
  std::lock_guard lock(foreign_.mu);
  foreign_.check = std::move(check);
}

ForeignConn Broker::TrackForeignConn(std::string_view fp, CloseConn close, bool viewer) {
  return Track(fp, std::move(close), true, viewer);
}

ForeignConn Broker::TrackConn(std::string_view fp, CloseConn close, bool viewer) {
  return Track(fp, std::move(close), false, viewer);
}

// Ids come from a counter under foreign_.mu, so every connection of a broker gets a distinct id,
// the first being 1.
ForeignConn Broker::Track(std::string_view fp, CloseConn close, bool foreign, bool viewer) {
  std::lock_guard lock(foreign_.mu);
  std::uint64_t id = ++foreign_.next;
  foreign_.by_fp[std::string(fp)][id] = TrackedConn{std::move(close), foreign, false, viewer};
  // Only one sweep runs, and only when the check has a Lapse; it keeps a copy of the check, so a
  // later SetForeignCheck misses it. The cancel is stored only when Go succeeded, so the next
  // Track can try again.
  if (!foreign_.stop && foreign_.check.Lapse) {
    auto [ctx, cancel] = context::WithCancel(tasks_.ctx());
    auto st = tasks_.Go([this, ctx, check = foreign_.check, ticks = std::shared_ptr<SweepTicks>(NewSweepTicks())](
                            const context::Context&) { RunForeignSweep(ctx, check, *ticks); });
    if (st) foreign_.stop = cancel;
  }
  return ForeignConn(this, std::string(fp), id);
}

void Broker::MarkHuman(const std::string& fp, std::uint64_t id) {
  std::lock_guard lock(foreign_.mu);
  auto it = foreign_.by_fp.find(fp);
  if (it == foreign_.by_fp.end()) return;
  if (auto c = it->second.find(id); c != it->second.end()) c->second.human = true;
}

// The caller holds foreign_.mu; once no key is left the sweep is cancelled and stop cleared, so
// the next Track starts a fresh one.
void Broker::StopSweepIfIdleLocked() {
  if (!foreign_.by_fp.empty() || !foreign_.stop) return;
  (*foreign_.stop)();
  foreign_.stop.reset();
}

void Broker::Untrack(const std::string& fp, std::uint64_t id) {
  std::lock_guard lock(foreign_.mu);
  auto it = foreign_.by_fp.find(fp);
  if (it == foreign_.by_fp.end()) return;
  it->second.erase(id);
  if (it->second.empty()) foreign_.by_fp.erase(it);
  StopSweepIfIdleLocked();
}

// Picked entries leave under the lock and only their close functions are returned, so callers run
// them with foreign_.mu released.
std::vector<CloseConn> Broker::TakeConns(const std::string& fp, const std::function<bool(const TrackedConn&)>& pick) {
  std::vector<CloseConn> out;
  std::lock_guard lock(foreign_.mu);
  auto it = foreign_.by_fp.find(fp);
  if (it == foreign_.by_fp.end()) return out;
  for (auto c = it->second.begin(); c != it->second.end();) {
    if (pick(c->second)) {
      out.push_back(std::move(c->second.close));
      c = it->second.erase(c);
    } else {
      ++c;
    }
  }
  if (it->second.empty()) foreign_.by_fp.erase(it);
  StopSweepIfIdleLocked();
  return out;
}

int Broker::CloseForeignConns(std::string_view fp) {
  // The count includes entries whose close is empty; each close gets an empty reason.
  auto closes = TakeConns(std::string(fp), [](const TrackedConn&) { return true; });
  for (auto& close : closes) {
    if (close) close("");
  }
  return int(closes.size());
}

void Broker::RunForeignSweep(const context::Context& stop, const ForeignCheck& check, SweepTicks& ticks) {
  // Ticks at 0, 500 and 4999 ms with one stamp sweep only at 0; 5000 ms sweeps again, as would any
  // tick after a stamp change. Swept is called after every tick, swept or not.
  std::optional<std::chrono::steady_clock::time_point> last;
  std::string last_stamp;
  while (auto t = ticks.Next(stop)) {
    std::string stamp = check.Stamp ? check.Stamp() : std::string();
    if (!last || stamp != last_stamp || *t - *last >= kSweepEvery) {
      SweepForeign(check);
      last = *t;
      last_stamp = std::move(stamp);
    }
    if (check.Swept) check.Swept();
  }
}

void Broker::SweepForeign(const ForeignCheck& check) {
  std::vector<std::string> fps;
  {
    std::lock_guard lock(foreign_.mu);
    // Keys are copied so the check runs without the lock held.
    for (const auto& [fp, conns] : foreign_.by_fp) fps.push_back(fp);
  }
  for (const auto& fp : fps) {
    std::string lapse = check.Lapse(fp);
    bool revoked = check.Revoked && check.Revoked(fp);
    // A human from another account goes on any lapse; every other
    // connection of the key goes when the key is revoked, or made a viewer
    // after it was admitted (a viewer's own connections stay).
    std::string others;
    bool admitted_viewers_stay = false;
    if (revoked) {
      others = kLapseRevoked;
    } else if (lapse == kLapseViewer) {
      others = lapse;
      admitted_viewers_stay = true;
    }
    if (lapse.empty()) lapse = others;  // a revoked key that the check still admits
    if (lapse.empty()) continue;
    // Humans from other accounts are taken first, so the second pick never sees them; with others
    // empty only they go.
    auto humans = TakeConns(fp, [](const TrackedConn& c) { return c.foreign && c.human; });
    // For a viewer lapse, own, gateway and agent connections close while one tracked as a viewer
    // stays.
    auto rest = others.empty() ? std::vector<CloseConn>() : TakeConns(fp, [&](const TrackedConn& c) {
      return !(c.foreign && c.human) && !(admitted_viewers_stay && c.viewer);
    });
    for (auto& close : humans) {
      if (close) close(lapse);
    }
    for (auto& close : rest) {
      if (close) close(others);
    }
  }
}

}  // namespace vormel::broker
