/*
 * Prepares agent-reported activity records in three separate passes. Clean strips unwanted runes
 * from the shown texts and cuts them to byte limits. Fold drops records nested deeper than
 * kMaxDepth and notes their count on the surviving ancestor. Cap trims a long list to kMaxRecords
 * by status rank and keeps list order.
 */
#include "core/activity/activity.h"

#include <algorithm>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "core/program_status/program_status.h"
#include "core/program_status/table.h"
#include "core/program_status/text.h"

namespace vormel::activity {
namespace {

namespace ps = program_status;

// These limits count bytes, not runes; CutUTF8 never leaves half a rune behind.
constexpr std::size_t kMaxTitle = 192;
constexpr std::size_t kMaxMsg = 2048;
constexpr std::size_t kMaxApp = 32;

// Besides control runes, this drops the Arabic letter mark, the directional marks, and the
// embedding, override and isolate controls.
bool Dropped(char32_t r) {
  return ps::IsControlRune(r) || r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Invalid UTF-8, controls and bidirectional controls removed.
std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unicode::Decoded d = unicode::DecodeRune(s);
    // Invalid sequences are skipped by the decoder's size; valid runes are copied as their
    // original bytes.
    if (!ps::IsInvalid(d) && !Dropped(d.rune)) out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

std::size_t Depth(std::string_view path) {
  return path.empty() ? 0 : std::size_t(std::count(path.begin(), path.end(), '/')) + 1;
}

// The first n segments of a path deeper than n.
std::string_view Ancestor(std::string_view path, std::size_t n) {
  std::size_t pos = 0;
  // Each step moves past the next slash. For n = 7 on "1/2/3/4/5/6/7/8", pos ends at 14, which
  // gives "1/2/3/4/5/6/7". The path needs at least n slashes.
  for (std::size_t i = 0; i < n; ++i) pos = path.find('/', pos) + 1;
  return path.substr(0, pos - 1);
}

}  // namespace

std::pair<ActivityRecord, bool> Clean(ActivityRecord record) {
  if (ps::ParseID(record.path)) return {std::move(record), false};
  // Stripping comes before cutting, so removed bytes do not use up the limit.
  record.title = std::string(ps::CutUTF8(Strip(record.title), kMaxTitle));
  record.msg = std::string(ps::CutUTF8(Strip(record.msg), kMaxMsg));
  record.session.name = Strip(record.session.name);
  const std::string& app = record.app;
  // An app must be 1 to kMaxApp name bytes; anything else is cleared, not refused.
  if (app.empty() || app.size() > kMaxApp ||
      !std::all_of(app.begin(), app.end(), [](char c) { return ps::IsNameByte(static_cast<unsigned char>(c)); }))
    record.app.clear();
  return {std::move(record), true};
}

std::vector<ActivityRecord> Fold(const std::vector<ActivityRecord>& records) {
  std::vector<ActivityRecord> kept;
  kept.reserve(records.size());
  std::map<std::string, std::size_t, std::less<>> removed;
  for (const ActivityRecord& r : records) {
    if (Depth(r.path) > kMaxDepth)
      ++removed[std::string(Ancestor(r.path, kMaxDepth))];
    else
      kept.push_back(r);
  }
  if (removed.empty()) return kept;
  for (ActivityRecord& r : kept) {
    // Only a record at exactly kMaxDepth can be a key. Counts whose ancestor is absent from the
    // list are lost without a note.
    if (Depth(r.path) != kMaxDepth) continue;
    auto it = removed.find(r.path);
    if (it == removed.end()) continue;
    const std::string suffix = fmt::format(" +{} deeper", it->second);
    // With " +2 deeper" (10 bytes), the title is first cut to 182 bytes, so the result stays
    // within kMaxTitle.
    const std::size_t room = kMaxTitle > suffix.size() ? kMaxTitle - suffix.size() : 0;
    r.title = std::string(ps::CutUTF8(r.title, room)) + suffix;
  }
  return kept;
}

std::vector<ActivityRecord> Cap(const std::vector<ActivityRecord>& records) {
  if (records.size() <= kMaxRecords) return records;
  std::vector<ps::Record> ranked(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    ranked[i].ID = records[i].path;
    ranked[i].State = records[i].state;
    ranked[i].Seq = static_cast<std::uint64_t>(std::max<std::int64_t>(records[i].since, 0));
  }
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so the earlier of two records that outrank neither way stays ahead.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ps::Outranks(ranked[a], ranked[b]); });
  order.resize(kMaxRecords);
  // Puts the top kMaxRecords back into their list order.
  std::sort(order.begin(), order.end());
  std::vector<ActivityRecord> out;
  out.reserve(kMaxRecords);
  for (std::size_t i : order) out.push_back(records[i]);
  return out;
}

}  // namespace vormel::activity
