/*
 * Keeps a capped, newest-last list of command lines in one text file, one line each, serialized by
 * the store's mutex. Append cleans the line and reads the whole file under the lock. It adds the
 * line, trims to the newest kMaxLines and writes the result back atomically with mode 0600.
 * Snapshot reads the same way and trims from the oldest end until the lines fit the JSON byte
 * budget. Both depend on readLocked, which must only be called with the mutex held.
 */
#include "daemon/internal/command_history/command_history.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::command_history {

namespace {

// True for the empty string too, because all_of over no characters is true. Newline is not listed
// since Append has already turned every newline into a space.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

// A missing file reads as an empty history, so the first Append creates it. Any other read failure
// is returned to the caller.
errors::Result<std::vector<std::string>> Store::readLocked() {
  auto data = tenant_types::ReadFile(path_);
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::vector<std::string>{};
    return errors::Fail(data.error());
  }
  std::vector<std::string> lines;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The +1 counts the newline, and any trailing '\r' is still part of the line here. A line with
    // no final newline is measured the same way.
    if (line.size() + 1 > kMaxStoredLine) {
      log::Warn("command_history: oversized line dropped as corrupt; history after it is lost",
                {{"path", path_}, {"kept", lines.size()}});
      // Everything from the oversized line onward is discarded, not just that line. The next
      // Append rewrites the file without it.
      break;
    }
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // A CRLF ending reads like LF. Empty lines are skipped, so "a\n\nb\n" gives two lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

errors::Status Store::Append(std::string_view in) {
  while (!in.empty() && in.back() == '\n') in.remove_suffix(1);
  std::string line(in);
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (blank(line)) return errors::Ok();
  // The size is checked after trailing newlines are stripped. A 65536-byte line plus "\n" is
  // accepted.
  if (line.size() > MaxLineBytes) return errors::Fail(errors::New("command_history: line exceeds MaxLineBytes"));
  std::lock_guard lk(mu_);
  auto lines = readLocked();
  if (!lines) return errors::Fail(gofmt::Errorf("command_history: read: %w", lines.error()));
  lines->push_back(std::move(line));
  // With 101 lines after the push, from is 1 and only the oldest is dropped.
  std::size_t from = lines->size() > kMaxLines ? lines->size() - kMaxLines : 0;
  std::string out;
  for (std::size_t i = from; i < lines->size(); ++i) {
    out += (*lines)[i];
    out.push_back('\n');
  }
  if (auto st = atomic_file::Write(path_, out, 0600); !st) {
    return errors::Fail(gofmt::Errorf("command_history: write: %w", st.error()));
  }
  return errors::Ok();
}

errors::Result<std::vector<std::string>> Store::Snapshot() {
  std::lock_guard lk(mu_);
  auto lines = readLocked();
  if (!lines) return errors::Fail(lines.error());
  // Starts at 2 for the array's brackets. Each line then adds its encoded size plus one for a
  // separator, which counts one comma more than the array needs.
  std::size_t cost = 2;
  std::size_t keep = 0;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    auto enc = json::Marshal(*it);
    // If a line cannot be encoded as JSON, its raw size stands in for the encoded size.
    std::size_t c = (enc ? enc->size() : it->size()) + 1;
    if (cost + c > kSnapshotBudget) break;
    cost += c;
    ++keep;
  }
  // Keeps the last keep lines, which are the newest, in their stored oldest-first order.
  lines->erase(lines->begin(), lines->end() - std::ptrdiff_t(keep));
  return std::move(*lines);
}

}  // namespace vormel::command_history
