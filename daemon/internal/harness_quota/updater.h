// The account's quota updater, in the account's child: it lists the kinds,
// reads each when its schedule says so (one reader run per kind at a time,
// bounded by a time-out), keeps the rows, writes harness-quota.json and
// announces changed rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/protocol/harness.h"
#include "core/protocol/notice.h"
#include "core/protocol/quota.h"
#include "daemon/internal/harness_quota/readers.h"

namespace vormel::harness_quota {

// (row, found, error) of a live ACP harness's host.
struct LiveAnswer {
  protocol::HarnessQuota row;
  bool found = false;
  errors::Error err;
};
using LiveQuota = std::function<LiveAnswer(const context::Context& ctx, const std::vector<std::string>& agent_names)>;
using AskQuota = std::function<errors::Result<protocol::HarnessQuota>(
    const context::Context& ctx, const Account& account, const std::vector<std::string>& argv)>;

struct Config {
  std::function<errors::Result<Account>(const context::Context&)> Env;
  std::function<errors::Result<std::vector<protocol::ACPAgent>>(const context::Context&)> Agents;
  std::function<std::map<std::string, gotime::Time>()> Runs;
  std::function<bool(const std::string& kind, const protocol::NoticeFields& fields)> Publish;
  std::function<errors::Result<std::string>()> Path;
  std::function<gotime::Time()> Now;
  std::map<std::string, Reader> Readers;
  std::function<std::optional<Reader>(const std::string& kind)> Source;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds TickEvery{0};
  std::function<std::function<void()>()> Hold;
  LiveQuota Live;
  AskQuota Ask;
  std::chrono::nanoseconds LiveTimeout{0};
};

// The built-in readers by kind.
std::map<std::string, Reader> DefaultReaders();

class Updater {
 public:
  explicit Updater(Config cfg);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One held tick at once, then one every TickEvery until ctx ends.
  void Run(const context::Context& ctx);
  void Tick(const context::Context& ctx);
  // Reads the given kinds now (every listed kind when empty).
  errors::Status Update(const context::Context& ctx, const std::vector<std::string>& kinds);
  std::vector<protocol::HarnessQuota> Rows() const;
  gotime::Time UpdatedAt() const;
  // The earliest next time over the listed kinds; a kind without a stored
  // row counts only when every listed kind is without one (then the zero
  // time), so a reply's next_at names a real time whenever one is known.
  gotime::Time NextAt() const;

 private:
  struct Flight {
    bool done = false;
  };
  gotime::Time Now() const;
  errors::Status List(const context::Context& ctx);
  void NoteRuns();
  std::vector<std::string> DueKinds(const gotime::Time& now);
  gotime::Time NextAtLocked(const std::string& kind, const gotime::Time& now) const;
  gotime::Time EarliestLocked(const gotime::Time& now) const;
  std::optional<Reader> ReaderFor(const std::string& kind) const;
  void ReadAll(const context::Context& ctx, const std::vector<std::string>& kinds);
  void ReadKind(const context::Context& ctx, const std::string& kind);
  protocol::HarnessQuota Measure(const context::Context& ctx, const Account& acct, const protocol::HarnessQuota& row);
  protocol::HarnessQuota RunReader(const context::Context& ctx, const Reader& r, const Account& acct,
                                   const protocol::HarnessQuota& row);
  protocol::HarnessQuota Previous(const protocol::HarnessQuota& listed) const;
  void Store(protocol::HarnessQuota row);
  void PublishPending();
  void LoadRecord();
  void SaveRecordLocked();
  Reader ACPReader(std::vector<protocol::ACPAgent> agents);

  Config cfg_;
  mutable std::mutex mu_;
  std::condition_variable flight_cv_;
  Account acct_;
  std::map<std::string, protocol::HarnessQuota> listed_;
  std::optional<gotime::Time> listed_at_;
  std::map<std::string, protocol::HarnessQuota> rows_;
  std::map<std::string, gotime::Time> last_run_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::set<std::string> unpublished_;
  std::map<std::string, std::vector<protocol::ACPAgent>> quota_;
  gotime::Time saved_at_;
  // Readers that overran their time-out finish here; joined at the end.
  context::Group late_;
};

// Whether two rows differ in what a notice tells: auth, state, or a window
// percent (a NaN always counts as a change).
bool NoticeWorthy(const protocol::HarnessQuota& a, const protocol::HarnessQuota& b);

}  // namespace vormel::harness_quota
