// Each account's catalog of the ACP agent programs it can run as harnesses:
// three built-in programs looked up on the login PATH plus the account's
// own list in ~/.config/vormel/acp-agents, each probed once per program
// file and remembered until the file changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/harness.h"
#include "daemon/internal/acp_discovery/account_child.h"

namespace vormel::acp_discovery {

extern const errors::Error ErrAgentNotFound;  // "acp agent not found"
extern const errors::Error ErrAgentUnusable;  // "acp agent unusable"
extern const errors::Error ErrFileRefused;    // "acp_discovery: acp-agents file refused"
extern const errors::Error ErrNotOnPath;      // "not on the account's PATH"

inline constexpr std::size_t kMaxConfig = 16384;
inline constexpr std::chrono::seconds kProbeTimeout{10};
// Probes a scan runs at once.
inline constexpr std::size_t kProbeWorkers = 4;

struct Candidate {
  std::string Kind;
  std::vector<std::string> Argv;  // never empty
  std::string Source;             // "scan" or "config"
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

namespace internal {
struct statKey {
  std::string path;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtimeNano = 0;
  bool empty() const { return path.empty(); }
  friend bool operator==(const statKey&, const statKey&) = default;
};
}  // namespace internal

struct Entry {
  protocol::ACPAgent Agent;
  std::string Err;  // behind an unusable agent; logged, never reported
  internal::statKey key;
};

struct AgentList {
  std::vector<protocol::ACPAgent> agents;
  std::string scanned_at;
  std::string pick;
};

class Catalog {
 public:
  using Option = std::function<void(Catalog&)>;
  explicit Catalog(Env env, std::vector<Option> options = {});

  errors::Result<std::vector<Entry>> Scan(const context::Context& ctx, bool refresh);
  errors::Result<AgentList> List(const context::Context& ctx, bool refresh);
  errors::Result<protocol::ACPAgent> Resolve(const context::Context& ctx, std::string_view kind);
  errors::Result<protocol::ACPAgent> Named(const context::Context& ctx, std::string_view name);
  // The program's absolute path on the account's login PATH; no lock.
  errors::Result<std::string> LookPath(const context::Context& ctx, std::string_view program);

  // Settable by options.
  std::vector<Candidate> table;
  std::chrono::nanoseconds timeout = kProbeTimeout;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  // The entry of a candidate; *probe when it is still to be probed (it then
  // carries everything but the probe's outcome).
  Entry EntryFor(const Account& account, const Candidate& c, const std::string& name, bool refresh, bool* omit,
                 bool* probe);
  std::vector<Candidate> ReadConfig(const Account& account);

  Env env_;
  std::mutex mu_;  // held for a whole scan, probes included
  std::map<std::string, Entry> entries_;
  std::string loggedErr_;
};

// The canonical kind of an agent name, when it is one.
std::optional<std::string> KindOf(std::string_view name);
// The acp-agents file's candidates.
errors::Result<std::vector<Candidate>> ParseConfig(std::string_view data);
// New with the account's login facts.
std::shared_ptr<Catalog> ForAccount(const std::string& account);

// One catalog per account name, kept for the life of the process.
class Registry {
 public:
  explicit Registry(std::function<std::shared_ptr<Catalog>(const std::string&)> factory)
      : factory_(std::move(factory)) {}
  std::shared_ptr<Catalog> For(const std::string& account);

 private:
  std::function<std::shared_ptr<Catalog>(const std::string&)> factory_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Catalog>> catalogs_;
};
Registry& DefaultRegistry();

namespace internal {
errors::Result<std::string> lookPath(std::string_view program, std::string_view path);
std::vector<std::pair<Candidate, std::string>> namedCandidates(const std::vector<Candidate>& table,
                                                               const std::vector<Candidate>& config);
}  // namespace internal

}  // namespace vormel::acp_discovery
