/*
 * Finds one key in a "key = value" file by opening it fresh on each call and scanning lines
 * through paths::LineScanner until the first matching trimmed key.
 */
#include "daemon/internal/kv_config/kv_config.h"

#include <fcntl.h>
#include <unistd.h>

#include "daemon/internal/paths/text.h"

namespace vormel::kv_config {

std::optional<std::string> Lookup(const std::string& path, std::string_view key) {
  // Non-blocking so a FIFO at the name cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing or unreadable file gives nullopt, the same as an absent key.
  if (fd < 0) return std::nullopt;
  paths::LineScanner scan(fd, path);
  std::string raw;
  std::optional<std::string> found;
  while (scan.Next(raw)) {
    std::string_view line = paths::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (paths::TrimSpace(line.substr(0, eq)) == key) {
      found = std::string(paths::TrimSpace(line.substr(eq + 1)));
      // Stopping at the first match means later duplicates of the key are ignored.
      break;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace vormel::kv_config
