#include "daemon/internal/login_shell/login_shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vormel::login_shell {

namespace {

std::string DefaultReadShell(const std::string& name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr || pw.pw_shell == nullptr) return "";
    return pw.pw_shell;
  }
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
  std::string shell(Trim(readAccountShell(name)));
  if (!shell.empty()) {
    std::unique_lock lock(c.mu);
    c.shells[name] = shell;
  }
  return shell;
}

}  // namespace vormel::login_shell
