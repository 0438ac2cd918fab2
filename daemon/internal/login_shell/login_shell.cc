/*
 * Finds an account's login shell by calling the replaceable readAccountShell, trimming surrounding
 * whitespace from its answer and caching a non-empty result per name in a process-wide map.
 * Lookups take a shared lock and inserts a unique one, so cached reads run side by side while the
 * database read itself runs unlocked.
 */
#include "daemon/internal/login_shell/login_shell.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/osys/osys.h"

namespace vormel::login_shell {

namespace {

// Any failure, an unknown account included, gives no shell.
std::string DefaultReadShell(const std::string& name) {
  errors::Result<osys::User> u = osys::native::LookupUser(name);
  return u ? u->shell : "";
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> shells;
};

Cache& TheCache() {
  // The pointer is never deleted, so the cache stays usable even while static objects are being
  // destroyed.
  static Cache* c = new Cache();  // process-wide, never emptied
  return *c;
}

}  // namespace

std::function<std::string(const std::string&)> readAccountShell = DefaultReadShell;

std::string Of(const std::string& name) {
  Cache& c = TheCache();
  {
    std::shared_lock lock(c.mu);
    auto it = c.shells.find(name);
    if (it != c.shells.end()) return it->second;
  }
  // Two callers that both miss may each read the database; the later insert writes its own answer
  // for the name.
  std::string shell(Trim(readAccountShell(name)));
  if (!shell.empty()) {
    std::unique_lock lock(c.mu);
    c.shells[name] = shell;
  }
  return shell;
}

}  // namespace vormel::login_shell
