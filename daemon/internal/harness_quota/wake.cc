/*
 * Works out, for each account's quota record, when that account's child must be started, and keeps
 * doing so in a loop. Pass reads each record's due time and pushes it back to at least
 * kShortInterval after the last start it made for that account. When that time has come it starts
 * the child, and it returns the earliest due time it saw. Run repeats Pass and sleeps until that
 * time, clamping each wait to between 1 and 60 seconds.
 */
#include "daemon/internal/harness_quota/wake.h"

#include <algorithm>

#include "core/log/log.h"
#include "daemon/internal/harness_quota/record.h"

namespace vormel::harness_quota {

gotime::Time Wake::Pass(const context::Context& ctx) {
  const gotime::Time now = Now ? Now() : gotime::Time::FromSystem(std::chrono::system_clock::now());
  // If no account is due sooner, the next pass comes kRecordCap from now.
  gotime::Time next = Add(now, kRecordCap);
  if (!Accounts) return next;
  for (const auto& a : Accounts()) {
    if (ctx.Done()) break;
    // A UID of zero or more reads the record through the rule that the file must belong to that
    // uid; -1 reads it as the caller's own file.
    gotime::Time due = a.UID >= 0 ? OwnedRecordDueAt(a.RecordPath, a.UID, now) : RecordDueAt(a.RecordPath, now);
    // A record that stays due (unreadable, or a child that leaves it as it
    // was) brings at most one start every five minutes.
    if (auto it = started_.find(a.Name); it != started_.end()) {
      const gotime::Time spaced = Add(it->second, kShortInterval);
      if (due < spaced) due = spaced;
    }
    if (!(now < due)) {
      // The start time is recorded before Ensure runs, so a failed start is spaced the same way as
      // a successful one.
      started_[a.Name] = now;
      if (Ensure) {
        if (auto st = Ensure(ctx, a.Name); !st) {
          log::Warn("serve: harness quota: start the account's child", {{"user", a.Name}, {"err", st.error()}});
        }
      }
      // After a start, this account is looked at again no sooner than kShortInterval.
      due = Add(now, kShortInterval);
    }
    if (due < next) next = due;
  }
  return next;
}

void Wake::Run(const context::Context& ctx) {
  while (!ctx.Done()) {
    const gotime::Time next = Pass(ctx);
    const gotime::Time now = Now ? Now() : gotime::Time::FromSystem(std::chrono::system_clock::now());
    std::chrono::nanoseconds wait =
        std::chrono::seconds(next.sec - now.sec) + std::chrono::nanoseconds(next.nsec - now.nsec);
    // For example, a record due in 200 ms gives a 1 s wait, and one due in 45 minutes gives a 60 s
    // wait.
    wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::seconds(1), std::chrono::seconds(60));
    const bool ended = Sleep ? Sleep(ctx, wait) : ctx.WaitFor(wait);
    if (ended) return;
  }
}

}  // namespace vormel::harness_quota
