/*
 * Keeps the latest status of each reporting program, keyed by an id whose parts are joined by '/',
 * with the empty id for the main program. Apply stores or clears reports, and ProgramExited and
 * PromptStarted drop live statuses. Summary picks the record that Outranks all the others and
 * gives it the app of the nearest record on its id path. AttentionOf maps such a record to the
 * protocol's attention value, with its text cut by CutUTF8.
 */
#include "core/program_status/table.h"

#include <algorithm>

#include "core/program_status/text.h"

namespace vormel::program_status {
namespace {

constexpr std::size_t kMaxAttentionText = 1024;

bool IsLiveState(std::string_view state) { return state == "working" || state == "blocked"; }

void DropLive(std::map<std::string, Record>& records) {
  std::erase_if(records, [](const auto& item) { return IsLiveState(item.second.State); });
}

}  // namespace

int StateRank(std::string_view state) {
  if (state == "blocked") return 5;
  if (state == "error") return 4;
  if (state == "working") return 3;
  if (state == "done") return 2;
  if (state == "idle") return 1;
  return 0;
}

// Blocked beats working whatever the ids. Between two working records the empty id wins, and
// between two with ids the higher Seq wins. Equal Seq gives false both ways.
bool Outranks(const Record& a, const Record& b) {
  const int ra = StateRank(a.State), rb = StateRank(b.State);
  if (ra != rb) return ra > rb;
  if (a.ID.empty() != b.ID.empty()) return a.ID.empty();
  return a.Seq > b.Seq;
}

void Table::Apply(const Report& report, gotime::Time now) {
  if (report.IsQuery) return;
  if (report.State == "clear") {
    if (report.ID.empty()) {
      Records.clear();
      return;
    }
    // Removes the id and every id below it: clearing "a" removes "a" and "a/b" but not "ab" or
    // "a.b".
    std::erase_if(Records, [&](const auto& item) {
      const std::string& id = item.first;
      return id == report.ID ||
             (id.size() > report.ID.size() && id.starts_with(report.ID) && id[report.ID.size()] == '/');
    });
    return;
  }
  // Only stored reports advance Seq. Queries and clears leave it unchanged.
  ++Seq;
  // Replaces any earlier record whole, so fields the new report leaves empty are emptied.
  Records[report.ID] = Record{
      .ID = report.ID,
      .State = report.State,
      .Kind = report.Kind,
      .App = report.App,
      .Msg = report.Msg,
      .Title = report.Title,
      .Progress = report.Progress,
      .UpdatedAt = now,
      .Seq = Seq,
  };
  // Evicts records with the lowest Seq, the least recently stored, until kMaxRecords are left.
  while (Records.size() > kMaxRecords) {
    auto oldest = std::min_element(Records.begin(), Records.end(),
                                   [](const auto& x, const auto& y) { return x.second.Seq < y.second.Seq; });
    Records.erase(oldest);
  }
}

void Table::ProgramExited() { DropLive(Records); }

void Table::PromptStarted() { DropLive(Records); }

void Table::Reset() { Records.clear(); }

std::optional<Record> Table::Summary() const {
  if (Records.empty()) return std::nullopt;
  const Record* best = nullptr;
  for (const auto& [id, record] : Records)
    if (best == nullptr || Outranks(record, *best)) best = &record;
  Record summary = *best;
  // The effective app: the nearest record on the id's path that names one.
  summary.App.clear();
  std::string_view id = summary.ID;
  // Checks the id itself, then each parent in turn: "a/b/c", "a/b", "a", then "" and stop.
  while (true) {
    auto it = Records.find(std::string(id));
    if (it != Records.end() && !it->second.App.empty()) {
      summary.App = it->second.App;
      break;
    }
    if (id.empty()) break;
    const std::size_t slash = id.rfind('/');
    id = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
  }
  return summary;
}

bool Table::IsLive() const {
  const std::optional<Record> summary = Summary();
  return summary && IsLiveState(summary->State);
}

protocol::Attention AttentionOf(const Record& record) {
  protocol::Attention a;
  const std::string& s = record.State;
  if (s == "done" || s == "idle" || s == "error" || s == "working")
    a.kind = s;
  else if (s == "blocked")
    a.kind = record.Kind == "permission" ? "permission" : "question";
  else
    a.kind = "none";
  a.text = std::string(CutUTF8(record.Msg.empty() ? record.Title : record.Msg, kMaxAttentionText));
  a.since = record.UpdatedAt.sec;
  a.app = record.App;
  a.progress = record.Progress;
  return a;
}

}  // namespace vormel::program_status
