// Shared pieces of the broker's tests: a broker over the in-memory backend
// with session folders in a scratch folder, event recording, identities
// and a connection-log sink that keeps its lines.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/conn_log/conn_log.h"
#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/testsupport/fake_backend.h"
#include "daemon/internal/testsupport/fake_holder.h"

namespace vormel::broker {

// The fake backend is built for this user, and it appears as the "alice@" part of stamp From
// strings.
inline const std::string kUser = "alice";

// A clock the test moves by hand.
struct TestClock {
  // The time sits behind a shared_ptr so the function from fn() and every copy of the clock read
  // and move the same value; it starts at 1,000,000.
  std::shared_ptr<std::atomic<std::int64_t>> t = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<std::int64_t()> fn() const {
    return [t = t] { return t->load(); };
  }
  // Moves every function handed out by fn() forward by s.
  void Advance(std::int64_t s) { *t += s; }
};

// Keeps every line written to a connection log.
class LinesSink final : public conn_log::Sink {
 public:
  // Each Write call is kept as one line, and reporting the whole block as written keeps the log
  // from retrying or failing.
  errors::Result<std::size_t> Write(std::string_view block) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(block);
    return block.size();
  }
  // Parses each kept line as a JSON Entry; a line that fails to parse fails the test but is still
  // appended.
  std::vector<conn_log::Entry> Entries() {
    std::lock_guard lock(mu_);
    std::vector<conn_log::Entry> out;
    for (const auto& l : lines_) {
      conn_log::Entry e;
      EXPECT_TRUE(json::Unmarshal(l, e)) << l;
      out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline AttachIdentity Who(std::string fp, std::string kind = "tui", std::string device = "") {
  AttachIdentity w;
  w.FP = std::move(fp);
  w.Kind = std::move(kind);
  w.Device = std::move(device);
  return w;
}

// Members are destroyed in reverse order, so the broker goes before the sink, backend and scratch
// folder it uses.
struct BrokerFixture {
  testsupport::TempDir dir;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  TestClock clock;
  std::unique_ptr<Broker> b;

  explicit BrokerFixture(bool with_dirs = true, std::vector<Option> extra = {}) {
    // Without a session root the fake backend keeps no session folders, so nothing touching files
    // can find a session folder.
    if (with_dirs) hb.SetSessionRoot(dir.path());
    // Caller options are appended after the defaults, so they are applied later.
    std::vector<Option> opts = {WithConnLog(conn_log::New(sink)), WithDaemonVersion("v0.4.22.test"),
                                WithClock(clock.fn())};
    for (auto& o : extra) opts.push_back(std::move(o));
    b = Broker::New(&hb, kUser, std::move(opts));
  }

  std::string NewSession(std::string_view kind = "tui") {
    // Passes false and the "/bin/sh" shell path that list rows later report. On failure the test
    // is marked failed and an empty sid is returned.
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", kind);
    EXPECT_TRUE(sid) << sid.error().Text();
    return sid ? *sid : std::string();
  }
};

// Everything queued on a subscription right now.
inline std::vector<protocol::SessionEvent> Drain(EventBus::Subscription& sub) {
  std::vector<protocol::SessionEvent> out;
  protocol::SessionEvent ev;
  while (sub.queue->Next(ev, std::chrono::milliseconds(0)) == EventQueue::Pop::kEvent) out.push_back(ev);
  return out;
}

inline std::vector<std::string> Kinds(const std::vector<protocol::SessionEvent>& evs) {
  std::vector<std::string> out;
  // A role is appended as "event:role", so role changes can be told apart in one string list.
  for (const auto& e : evs) out.push_back(e.role.empty() ? e.event : e.event + ":" + e.role);
  return out;
}

// A relay that records what the broker did to it.
struct FakeRelay {
  std::mutex mu;
  int cancels = 0;
  int demotes = 0;
  std::vector<bool> gates;
  // Gate is set only when asked for, so tests can cover relays that have no gate hook.
  Relay Make(bool gate = true, bool pane = false) {
    Relay r;
    r.PaneRole = pane;
    r.Cancel = [this] {
      std::lock_guard lock(mu);
      cancels++;
    };
    r.Demote = [this] {
      std::lock_guard lock(mu);
      demotes++;
    };
    if (gate) {
      r.Gate = [this](bool open) {
        std::lock_guard lock(mu);
        gates.push_back(open);
      };
    }
    return r;
  }
  int Cancels() {
    std::lock_guard lock(mu);
    return cancels;
  }
  std::vector<bool> Gates() {
    std::lock_guard lock(mu);
    return gates;
  }
};

// Take-log notices in the order they were published.
struct Notices {
  std::mutex mu;
  std::vector<std::string> seen;  // "<how> <by fp>"
  Neighbours Hook() {
    Neighbours n;
    // Records each published take-log entry as "<how> <by fp>", under the lock because publishing
    // may happen on other threads.
    n.publish_conn = [this](std::string_view, const protocol::SessionTakeLogEntry& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.how + " " + e.by.fp);
    };
    return n;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

}  // namespace vormel::broker
