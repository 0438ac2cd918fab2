#include "core/update/stamp.h"

#include <charconv>

#include "core/update/semver.h"

namespace vormel::update {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// Go's strconv.Atoi: an optional sign, then decimal digits that fit in 64
// bits.
bool Atoi(std::string_view s, std::int64_t& v) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsInt(std::string_view s) {
  std::int64_t v = 0;
  return Atoi(s, v);
}

std::int64_t IntOr0(std::string_view s) {
  std::int64_t v = 0;
  return Atoi(s, v) ? v : 0;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view StampBody(std::string_view s) {
  s = Trim(s);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  return s;
}

std::vector<std::string_view> SplitStampFields(std::string_view s) { return Split(StampBody(s), '.'); }

Channel ChannelOf(std::string_view stamp) {
  const auto f = SplitStampFields(stamp);
  if (f.size() > 3 && IsInt(f[0]) && IsInt(f[1]) && IsInt(f[2]) && f[3] == "beta") return Channel(kBeta);
  return Channel(kProduction);
}

std::string TagSemver(std::string_view tag, std::string_view component) {
  if (tag.size() <= component.size() || !tag.starts_with(component) || tag[component.size()] != '/') return "";
  return ParseSemver(tag.substr(component.size() + 1));
}

StampDate TagStamp(std::string_view s) {
  auto f = SplitStampFields(s);
  if (f.size() > 3 && f[3] == "beta") f.erase(f.begin() + 3);
  StampDate out;
  std::int64_t y = 0, m = 0, d = 0;
  if (f.size() >= 6 && Atoi(f[3], y) && Atoi(f[4], m) && Atoi(f[5], d)) {
    // Wrapping as Go's int arithmetic does, so an absurd year is a strange
    // date, never undefined behaviour.
    out.date = std::int64_t(std::uint64_t(y) * 10000u + std::uint64_t(m) * 100u + std::uint64_t(d));
    if (f.size() > 6) out.commit = std::string(f[6]);
  }
  return out;
}

int CmpSemver(std::string_view a, std::string_view b) {
  const auto x = Split(a, '.'), y = Split(b, '.');
  if (x.size() < 3 || y.size() < 3) return 0;
  for (int i = 0; i < 3; i++) {
    const std::int64_t p = IntOr0(x[i]), q = IntOr0(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

int CmpStamp(std::string_view a, std::string_view b) {
  if (int c = CmpSemver(ParseSemver(StampBody(a)), ParseSemver(StampBody(b))); c != 0) return c;
  const std::int64_t x = TagStamp(a).date, y = TagStamp(b).date;
  if (x == 0 || y == 0 || x == y) return 0;
  return x < y ? -1 : 1;
}

bool NewerBuildAvailable(std::string_view current, std::string_view tag) {
  if (int c = CmpStamp(current, tag); c != 0) return c == -1;
  const StampDate x = TagStamp(current), y = TagStamp(tag);
  return x.date != 0 && y.date != 0 && x.commit != y.commit;
}

}  // namespace vormel::update
