#include "core/update/semver.h"

#include <charconv>
#include <vector>

namespace vormel::update {

namespace {

// Go's strconv.Atoi on a field: an optional sign, then decimal digits that
// fit in 64 bits.
bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ParseSemver(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 3) {
    size_t dot = text.find('.', start);
    fields.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() < 3) return "";
  for (auto f : fields) {
    if (!IsDecimal(f)) return "";
  }
  return std::string(fields[0]) + "." + std::string(fields[1]) + "." + std::string(fields[2]);
}

}  // namespace vormel::update
