// The history query: the account's history read back over a span the
// history limit bounds, narrowed by endpoint, project, time and count, and
// shown only as far as the reader may read it.
#include <algorithm>
#include <unordered_map>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {

namespace {

// The two addresses an entry is filed under, used both for the endpoint filter and for reading
// rights.
struct Ends {
  std::string source, target;
};

// The first field present decides the ends. A receipt counts only its reader as source, and only
// if by is set, and an entry with none of these fields has two empty ends.
Ends EndsOf(const protocol::HistoryEntry& e) {
  if (e.message) return {e.message->from.address, e.message->to.address};
  if (e.notice) return {e.notice->from.address, e.notice->subject};
  if (e.refusal) return {e.refusal->from.address, e.refusal->to};
  if (e.receipt && e.receipt->by) return {e.receipt->by->address, ""};
  if (e.grant) return {e.grant->agent, e.grant->target};
  return {};
}

// Accepts the project itself or a path under it: "demo/src" is in "demo", but "demox" is not.
bool InTree(std::string_view text, std::string_view project) {
  return text == project || (text.starts_with(project) && text.size() > project.size() && text[project.size()] == '/');
}

// An entry belongs to a project through a message ref or notice subject in its tree, a target of
// "project:<name>", or either end being an agent whose AgentProject is the project.
bool InProject(const protocol::HistoryEntry& e, const Ends& ends, std::string_view project) {
  if (e.message && InTree(e.message->ref, project)) return true;
  if (e.notice && InTree(e.notice->subject, project)) return true;
  if (ends.target == "project:" + std::string(project)) return true;
  if (access_policy::AgentProject(ends.source) == project) return true;
  return access_policy::AgentProject(ends.target) == project;
}

// One query's walk over the entries: what it learnt of each message so
// that the message's receipts follow it.
class View {
 public:
  // reader and q are held by reference, so a View must not outlive them; QueryHistory keeps both
  // alive for the whole walk.
  View(const Party& reader, std::vector<std::string> endpoints, const HistoryQuery& q)
      : reader_(reader), endpoints_(std::move(endpoints)), q_(q) {}

  // Entries are walked in history order, and each message stores its verdicts before any check so
  // its later receipts inherit them. A receipt of an unseen message, for example one older than
  // the span, is judged on its own ends. A receipt is shown when its message was allowed, when the
  // reader is a local person, or when the reader wrote it.
  bool Shows(const protocol::HistoryEntry& e) {
    const Ends ends = EndsOf(e);
    if (e.type == "message" && e.message) {
      seen_[e.message->id] = {Allowed(e, ends), Matches(e, ends)};
    }
    const bool receipt = e.type == "receipt" && e.receipt;
    const Seen* of = nullptr;
    if (receipt) {
      if (auto it = seen_.find(e.receipt->id); it != seen_.end()) of = &it->second;
    }
    // With the endpoint filter set to kSess, m2's receipt inherits m2's failed match and is
    // hidden.
    if (!(of != nullptr ? of->matches : Matches(e, ends))) return false;
    if (!receipt) return Allowed(e, ends);
    if (of != nullptr && of->allowed) return true;
    if (reader_.Class == "human" && !reader_.Foreign) return true;
    return e.receipt->by && e.receipt->by->address == reader_.Address;
  }

 private:
  struct Seen {
    bool allowed = false;
    bool matches = false;
  };

  // An empty address or a missing CanRead callback never grants reading.
  bool CanRead(std::string_view address) const { return !address.empty() && q_.CanRead && q_.CanRead(address); }

  bool Matches(const protocol::HistoryEntry& e, const Ends& ends) const {
    if (!q_.Endpoint.empty() && ends.source != q_.Endpoint && ends.target != q_.Endpoint) return false;
    if (!q_.Project.empty()) return InProject(e, ends, q_.Project);
    return true;
  }

  // Local persons read everything. Notices follow their subject, and messages either end that is
  // one of the reader's endpoints or readable. Grants need the agent's project to equal the
  // reader's non-empty project, and any other entry needs the reader to be its source.
  bool Allowed(const protocol::HistoryEntry& e, const Ends& ends) const {
    if (reader_.Class == "human" && !reader_.Foreign) return true;
    if (e.type == "notice") return CanRead(ends.target);
    if (e.type == "message") {
      const auto mine = [&](const std::string& a) {
        return std::find(endpoints_.begin(), endpoints_.end(), a) != endpoints_.end();
      };
      return mine(ends.source) || mine(ends.target) || CanRead(ends.source) || CanRead(ends.target);
    }
    if (e.type == "grant") {
      return e.grant && !reader_.Project.empty() && access_policy::AgentProject(e.grant->agent) == reader_.Project;
    }
    return ends.source == reader_.Address;
  }

  const Party& reader_;
  const std::vector<std::string> endpoints_;
  const HistoryQuery& q_;
  std::unordered_map<std::string, Seen> seen_;
};

// A time the clock cannot hold (RFC 3339 reaches the year 9999, the clock
// about 2262) is held at the end of its range instead of overflowing: a
// start after it finds nothing, one before it is raised to the limit.
TimePoint Clamped(const gotime::Time& t) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // These limits sit one second inside the clock's range; any time at or beyond them is returned
  // as the clock's end.
  constexpr std::int64_t kLast = duration_cast<seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  constexpr std::int64_t kFirst = duration_cast<seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  if (t.sec >= kLast) return TimePoint::max();
  if (t.sec <= kFirst) return TimePoint::min();
  return t.ToSystem();
}

// Computes now minus d with an overflow check. A positive d that runs past the start gives min,
// and a negative one, meaning a time ahead, gives max: "-2562047h" yields max.
TimePoint Before(TimePoint now, gotime::Duration d) {
  TimePoint::rep out = 0;
  const auto ticks = std::chrono::duration_cast<TimePoint::duration>(d).count();
  if (__builtin_sub_overflow(now.time_since_epoch().count(), ticks, &out)) {
    return ticks > 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(TimePoint::duration(out));
}

}  // namespace

// An empty text gives the epoch, which QueryHistory raises to the history bound. A duration is
// tried before RFC 3339, so "-1h" means one hour ahead.
errors::Result<TimePoint> ParseSince(std::string_view since, TimePoint now) {
  if (since.empty()) return TimePoint{};
  if (auto d = gotime::ParseDuration(since)) return Before(now, *d);
  if (auto t = gotime::ParseRFC3339(since)) return Clamped(*t);
  return errors::Fail(gofmt::Errorf("message.history: since %q is neither a duration nor RFC3339", since));
}

// A desk without a store answers with an empty success. The start is the later of Since and the
// cutoff HistoryDays sets.
errors::Result<protocol::MessageHistoryResponse> Desk::QueryHistory(const Party& reader, const HistoryQuery& q) {
  protocol::MessageHistoryResponse out;
  if (!cfg_.History) return out;
  const TimePoint bound = message_history::Cutoff(NowUTC(), static_cast<int>(CurrentLimits().HistoryDays));
  const TimePoint start = q.Since > bound ? q.Since : bound;
  auto entries = cfg_.History->Entries(start);
  if (!entries) return errors::Fail(entries.error());
  std::vector<std::string> endpoints;
  {
    // The reader's endpoints are copied under mu_, so the lock is not held while entries are
    // walked.
    std::lock_guard lock(mu_);
    endpoints = EndpointsLocked(reader);
  }
  View view(reader, std::move(endpoints), q);
  for (auto& e : *entries) {
    auto at = gotime::ParseRFC3339(e.at);
    // Entries are filtered again by their own time, since the store may return earlier ones. Times
    // that fail to parse are skipped, and clamping lets far-future times compare.
    if (!at || Clamped(*at) < start) continue;
    if (view.Shows(e)) out.entries.push_back(std::move(e));
  }
  // Keeps the last Limit entries: with 9 shown and Limit 2, the first 7 are erased.
  if (q.Limit > 0 && static_cast<std::size_t>(q.Limit) < out.entries.size()) {
    out.entries.erase(out.entries.begin(), out.entries.end() - q.Limit);
  }
  return out;
}

}  // namespace vormel::messages
