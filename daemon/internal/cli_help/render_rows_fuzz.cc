// libFuzzer entry for the row layout: the input is a list of rows (lines of
// "prefix<TAB>summary", a leading "+" marks an argument row). Oracles: every
// summary's words come out in order, nothing else does; continuation lines
// start at the summary column; a line is no wider than the column plus the
// wrap width, unless one word alone is wider.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/internal/cli_help/help.h"

using namespace vormel::cli_help;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (Space(c)) {
      if (!w.empty()) out.push_back(w), w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<Row> rows;
  std::size_t i = 0;
  while (i < in.size() && rows.size() < 64) {
    std::size_t nl = in.find('\n', i);
    std::string line = in.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    i = nl == std::string::npos ? in.size() : nl + 1;
    Row r;
    if (!line.empty() && line[0] == '+') r.arg_row = true, line.erase(0, 1);
    std::size_t tab = line.find('\t');
    r.prefix = line.substr(0, tab);
    if (tab != std::string::npos) r.summary = line.substr(tab + 1);
    // A prefix is one line of no blanks at its end the layout could confuse
    // with padding; the layout pads after it.
    while (!r.prefix.empty() && Space(r.prefix.back())) r.prefix.pop_back();
    if (r.prefix.empty()) r.prefix = "x";
    rows.push_back(std::move(r));
  }
  std::string out = RenderRows(rows);
  std::size_t w = 0, d = 0;
  for (const auto& r : rows) {
    if (!r.arg_row) w = std::max(w, TextWidth(r.prefix));
  }
  for (const auto& r : rows) d = std::max(d, TextWidth(r.prefix) + (r.arg_row ? w + 3 : 0));
  const std::size_t limit = std::max<std::ptrdiff_t>(97 - std::ptrdiff_t(d), 30);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) Fail("output does not end in a line feed");
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  std::size_t li = 0;
  for (const auto& r : rows) {
    if (li >= lines.size()) Fail("a row is missing");
    std::string shown = (r.arg_row ? std::string(w + 3, ' ') : "") + r.prefix;
    if (lines[li].compare(0, shown.size(), shown) != 0) Fail("a row does not begin with its prefix");
    std::vector<std::string> want = Words(r.summary);
    if (r.summary.empty()) {
      if (lines[li] != shown) Fail("a row without summary has more");
      li++;
      continue;
    }
    if (want.empty()) {
      li++;  // white space only: one line, kept as it is
      continue;
    }
    std::vector<std::string> got;
    std::string first = lines[li].substr(shown.size());
    std::size_t body = TextWidth(shown) + TextWidth(first);
    if (body != d + 3 + TextWidth(first.substr(first.find_first_not_of(' ')))) Fail("summary not at its column");
    for (auto& x : Words(first)) got.push_back(x);
    if (Words(first).size() > 1 && TextWidth(first) - (d + 3 - TextWidth(shown)) > limit) {
      Fail("a first line is wider than the wrap width");
    }
    li++;
    while (got.size() < want.size()) {
      if (li >= lines.size()) Fail("summary words lost");
      const std::string& l = lines[li];
      if (l.compare(0, d + 3, std::string(d + 3, ' ')) != 0 || l.size() == d + 3 || l[d + 3] == ' ')
        Fail("continuation not at the summary column");
      auto ws = Words(l);
      if (ws.size() > 1 && TextWidth(l) - d - 3 > limit) Fail("a line is wider than the wrap width");
      for (auto& x : ws) got.push_back(x);
      li++;
    }
    if (got != want) Fail("summary words changed");
  }
  if (li != lines.size()) Fail("extra lines");
  return 0;
}
