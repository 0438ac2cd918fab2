#include "daemon/internal/command_history/command_history.h"

#include <algorithm>
#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "daemon/internal/atomic_file/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace vormel::command_history {

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

errors::Result<std::vector<std::string>> Store::readLocked() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return errors::Fail(errors::PathError("open", path_, errno));
  }
  std::vector<std::string> lines;
  std::string cur;
  char buf[16384];
  bool oversized = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path_, code));
    }
    if (n == 0) break;
    std::string_view chunk(buf, std::size_t(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      cur.append(chunk.substr(0, nl));
      if (cur.size() + 1 > kMaxStoredLine) {
        oversized = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      if (!cur.empty()) lines.push_back(std::move(cur));
      cur.clear();
    }
    if (oversized) break;
  }
  ::close(fd);
  if (oversized) {
    log::Warn("command_history: oversized line dropped as corrupt; history after it is lost",
              {{"path", path_}, {"kept", lines.size()}});
    return lines;
  }
  if (!cur.empty() && cur.back() == '\r') cur.pop_back();
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

errors::Status Store::Append(std::string_view in) {
  while (!in.empty() && in.back() == '\n') in.remove_suffix(1);
  std::string line(in);
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (blank(line)) return errors::Ok();
  if (line.size() > MaxLineBytes) return errors::Fail(errors::New("command_history: line exceeds MaxLineBytes"));
  std::lock_guard lk(mu_);
  auto lines = readLocked();
  if (!lines) return errors::Fail(gofmt::Errorf("command_history: read: %w", lines.error()));
  lines->push_back(std::move(line));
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
  std::size_t cost = 2;
  std::size_t keep = 0;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    auto enc = json::Marshal(*it);
    std::size_t c = (enc ? enc->size() : it->size()) + 1;
    if (cost + c > kSnapshotBudget) break;
    cost += c;
    ++keep;
  }
  lines->erase(lines->begin(), lines->end() - std::ptrdiff_t(keep));
  return std::move(*lines);
}

}  // namespace vormel::command_history
