/*
 * Builds the first quota row for each harness kind an account can use. Kinds feeds every ACP agent
 * into a kindSet, then the claude and grok programs that LookPath finds, then a kimi row when the
 * home holds a .kimi-code directory. The set keeps rows in first-added order. A last pass marks
 * each row by whether hasReader accepts its kind: no reader gives no_reader, a missing program
 * gives failed, and anything else is left for a reader.
 */
#include "daemon/internal/harness_quota/kinds.h"

#include <sys/stat.h>

#include <map>
#include <optional>

#include "daemon/internal/paths/filepath.h"

namespace vormel::harness_quota {

namespace {

// Kinds are 1 to 32 bytes of lowercase ASCII letters, digits and hyphens, so "Claude" or a 33-byte
// name is dropped.
bool validKind(std::string_view k) {
  if (k.empty() || k.size() > 32) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Rows by kind in the order kinds were first added, and which kinds have a
// signed-in ACP agent.
class kindSet {
 public:
  // Returns the row for a kind, appending an empty one when there is none; the reference points
  // into rows_, so a later append may invalidate it and callers use it before adding another kind.
  protocol::HarnessQuota& Row(const std::string& kind) {
    for (auto& r : rows_)
      if (r.kind == kind) return r;
    rows_.push_back({});
    rows_.back().kind = kind;
    return rows_.back();
  }
  bool Has(const std::string& kind) const {
    for (const auto& r : rows_)
      if (r.kind == kind) return true;
    return false;
  }

  void addAgent(const protocol::ACPAgent& a) {
    std::string kind = a.kind == "claude" ? "claude-code" : a.kind;
    if (!validKind(kind)) return;
    auto& row = Row(kind);
    // An earlier agent stays when it was signed in or the new one is not usable: an unusable agent
    // is replaced by the next usable one, and the first usable agent is kept against later usable
    // ones.
    if (!row.agent.empty() && (signedIn_[kind] || !a.usable)) return;
    row.transport = "acp";
    row.agent = a.name;
    row.version = a.version;
    row.auth = a.usable ? "signed_in" : a.reason == "auth-required" ? "auth_required" : "unknown";
    signedIn_[kind] = a.usable;
  }

  void addProgram(const std::string& kind, const std::string& found) {
    if (found.empty()) {
      // A missing program marks not_installed only for a kind that no agent has already added.
      if (!Has(kind)) Row(kind).auth = "not_installed";
      return;
    }
    auto& row = Row(kind);
    row.program = found;
    // A signed-in agent keeps transport acp; otherwise a found program makes it pty, even over an
    // agent whose login is required.
    if (!signedIn_[kind]) row.transport = "pty";
  }

  std::vector<protocol::HarnessQuota> rows_;

 private:
  std::map<std::string, bool> signedIn_;
};

}  // namespace

std::string LookPath(std::string_view program, std::string_view path) {
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative PATH elements are skipped, so the working directory never decides what is
    // found.
    if (!dir.empty() && dir[0] == '/') {
      std::string full = paths::Join({dir, program});
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "";
}

std::vector<protocol::HarnessQuota> Kinds(std::string_view /*name*/, std::int64_t /*uid*/, std::string_view home,
                                          std::string_view path,
                                          const std::function<bool(std::string_view kind)>& hasReader,
                                          const std::vector<protocol::ACPAgent>& agents) {
  kindSet set;
  for (const auto& a : agents) set.addAgent(a);
  const std::pair<const char*, const char*> programs[] = {{"claude", "claude-code"}, {"grok", "grok"}};
  for (const auto& [program, kind] : programs) set.addProgram(kind, LookPath(program, path));
  struct stat st;
  std::string kimi = paths::Join({home, ".kimi-code"});
  // A regular file named .kimi-code adds nothing, only a directory does, and a kimi row added by
  // an agent is left as it is.
  if (!home.empty() && ::stat(kimi.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !set.Has("kimi")) set.Row("kimi");
  for (auto& row : set.rows_) {
    // A null hasReader counts as no reader for every kind.
    if (!hasReader || !hasReader(row.kind)) {
      row.state = "no_reader";
      row.source.clear();
      if (row.auth.empty()) row.auth = "unknown";
    } else if (row.auth == "not_installed") {
      row.state = "failed";
      row.reason = "not installed for this account";
    } else {
      row.source = "reader";
    }
  }
  return set.rows_;
}

}  // namespace vormel::harness_quota
