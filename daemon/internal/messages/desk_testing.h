// Test helpers of the desk: a fake clock and history, parties from their
// addresses, and reach into the fields later desk parts fill (loop claims
// and watches).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/gotime/gotime.h"
#include "core/protocol/address.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {

class DeskPeer {
 public:
  static void Claim(Desk& d, const std::string& loop, const std::string& who) {
    std::lock_guard lock(d.mu_);
    d.claims_[loop] = who;
  }
  static std::shared_ptr<Watcher> Watch(Desk& d, const std::string& endpoint, bool receiver) {
    auto w = std::make_shared<Watcher>(endpoint, receiver, false);
    std::lock_guard lock(d.mu_);
    d.watchers_.push_back(w);
    for (auto* rp : d.order_) {
      auto& r = *rp;
      if ((r.state == kQueued || r.state == kDelivered) && d.ForWatcherLocked(*w, r)) d.PushLocked(w, r);
    }
    return w;
  }
  static std::size_t Records(Desk& d) {
    std::lock_guard lock(d.mu_);
    return d.msgs_.size();
  }
};

namespace testing_support {

// The account's endpoints the tests send between.
inline const std::string kSess = "ann@box/s:build";
inline const std::string kOther = "ann@box/s:test";
inline const std::string kHarness = "ann@box/h:2026-03-01-demo/coder";
inline const std::string kLoop = "ann@box/l:2026-03-01-demo";
inline const std::string kFP = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
inline const std::string kDevice = "ann@box/d:laptop~" + kFP;

inline TimePoint At(std::string_view text) {
  auto t = gotime::ParseRFC3339(text);
  return t ? t->ToSystem() : TimePoint{};
}

class FakeClock {
 public:
  explicit FakeClock(std::string_view start = "2026-03-05T10:00:00Z") : ns_(At(start).time_since_epoch().count()) {}
  TimePoint Now() const { return TimePoint(TimePoint::duration(ns_.load())); }
  void Set(std::string_view t) { ns_ = At(t).time_since_epoch().count(); }
  void Advance(std::chrono::seconds s) { ns_ += std::chrono::duration_cast<TimePoint::duration>(s).count(); }
  std::function<TimePoint()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<TimePoint::duration::rep> ns_;
};

// A history in memory that can be made to fail.
class FakeHistory : public History {
 public:
  errors::Status Append(const protocol::HistoryEntry& e) override {
    std::lock_guard lock(mu_);
    if (fail_append) return errors::Fail(errors::New("disk full"));
    entries.push_back(e);
    return errors::Ok();
  }
  errors::Result<std::vector<protocol::HistoryEntry>> Entries(TimePoint) override {
    std::lock_guard lock(mu_);
    if (fail_entries > 0) {
      --fail_entries;
      return errors::Fail(errors::New("history unreadable"));
    }
    return entries;
  }
  message_history::SweepResult Sweep(TimePoint, int days, const message_history::Archive&) override {
    std::lock_guard lock(mu_);
    sweeps.push_back(days);
    return {};
  }
  std::vector<protocol::HistoryEntry> Of(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<protocol::HistoryEntry> out;
    for (const auto& e : entries)
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::size_t Sweeps() {
    std::lock_guard lock(mu_);
    return sweeps.size();
  }

  std::mutex mu_;
  std::vector<protocol::HistoryEntry> entries;
  std::vector<int> sweeps;
  bool fail_append = false;
  int fail_entries = 0;
};

// A party of this account ("ann@box") from its address and class.
inline Party P(std::string address, std::string klass = "agent") {
  Party p;
  p.Address = address;
  p.Class = std::move(klass);
  if (auto a = protocol::ParseAddress(address)) {
    p.addr = *a;
    protocol::Address local = *a;
    local.User.clear();
    local.Box.clear();
    p.Local = local.String();
  }
  return p;
}

// Limits no test reaches.
inline Limits Roomy() { return Limits{.PerMinute = 100000, .PerHour = 100000}; }

// Liveness that fails the addresses in gone with their errors; gone is
// read at every ask.
inline std::function<errors::Status(const Party&)> GoneIn(const std::map<std::string, errors::Error>& gone) {
  return [&gone](const Party& p) -> errors::Status {
    if (auto it = gone.find(p.Address); it != gone.end()) return errors::Fail(it->second);
    return errors::Ok();
  };
}

// The desk's config over a fake history and clock; the rest is the test's.
inline Config FakeConfig(const std::shared_ptr<FakeHistory>& history, FakeClock& clock) {
  Config cfg;
  cfg.History = history;
  cfg.Now = clock.Fn();
  return cfg;
}

inline Sender From(const Party& p) {
  Sender s;
  s.Party = p;
  s.Client = "cli";
  return s;
}

}  // namespace testing_support
}  // namespace vormel::messages
