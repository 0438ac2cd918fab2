/*
 * Builds an account's list of runnable ACP agent programs and probes each one. Scan gets the
 * account from env_ and merges the built-in table with the acp-agents file's candidates.
 * namedCandidates gives each candidate a unique name, and EntryFor reuses a remembered entry while
 * the program file's stat key still matches. Only new or changed programs are probed, several in
 * parallel, before entries_ is replaced. List, Resolve and Named each run a scan under mu_ and
 * choose from its entries. A Registry keeps one Catalog per account name, made on first use.
 */
#include "daemon/internal/acp_discovery/catalog.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"
#include "daemon/internal/access_policy/owned_file.h"
#include "daemon/internal/acp_discovery/probe.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/text.h"

namespace vormel::acp_discovery {

const errors::Error ErrAgentNotFound = errors::New("acp agent not found");
const errors::Error ErrAgentUnusable = errors::New("acp agent unusable");
const errors::Error ErrFileRefused = errors::New("acp_discovery: acp-agents file refused");
const errors::Error ErrNotOnPath = errors::New("not on the account's PATH");

namespace {

// Returned by Resolve when no scanned entry is usable.
const errors::Error kNoUsable = errors::WrapSuffix(ErrAgentNotFound, "no usable ACP agent");

// Allocated once and never destroyed, so lookups stay valid for the whole process. Keys are the
// accepted spellings and values the canonical kind, e.g. "codex-acp" maps to "codex".
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"claude", "claude"},   {"claude-code-acp", "claude"}, {"codex", "codex"},
      {"codex-acp", "codex"}, {"gemini", "gemini"},          {"grok", "grok"},
  };
  return *m;
}

// Each argv[0] here is a bare name that EntryFor looks up on the account's PATH, unlike config
// entries, which carry absolute paths.
std::vector<Candidate> builtInTable() {
  return {
      {"claude", {"claude-code-acp"}, "scan"},
      {"codex", {"codex-acp"}, "scan"},
      {"gemini", {"gemini", "--acp"}, "scan"},
  };
}

// UTC at whole-second precision: any sub-second part is dropped and a literal Z is appended.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Accepts a regular file with any of the three execute bits set. stat follows symlinks, so a link
// to an executable passes.
bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Splits on runs of whitespace and drops empty pieces, so "  a\tb  " gives {"a","b"} and a blank
// line gives nothing.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// For the line "codex-acp /opt/x --y", the kind is mapped through aliases to "codex", giving
// Candidate{"codex", {"/opt/x","--y"}, "config"}. A valid kind with no alias, such as "mine", is
// kept as HarnessName returns it.
errors::Result<Candidate> parseConfigLine(std::string_view line) {
  auto w = words(line);
  if (w.size() < 2) return errors::Fail(errors::New("want <kind> <absolute-argv0> [args…]"));
  auto [lowered, ok] = protocol::HarnessName(w[0]);
  if (!ok) {
    return errors::Fail(gofmt::Errorf("kind %q does not match %s", w[0], "^[a-z0-9][a-z0-9._-]{0,31}$"));
  }
  std::string kind = lowered;
  if (auto it = aliases().find(lowered); it != aliases().end()) kind = it->second;
  // Rejects any path that Clean would rewrite, so argv0 is compared later exactly as written.
  if (!w[1].starts_with("/") || paths::Clean(w[1]) != w[1]) {
    return errors::Fail(gofmt::Errorf("argv0 %q is not a clean absolute path", w[1]));
  }
  // Whitespace is already consumed by words, so this catches the other bytes below 32 and DEL
  // (127) in every word, including the kind.
  for (const auto& word : w) {
    for (unsigned char c : word) {
      if (c < 32 || c == 127) return errors::Fail(gofmt::Errorf("word %q holds a control byte", word));
    }
  }
  return Candidate{kind, std::vector<std::string>(w.begin() + 1, w.end()), "config"};
}

// Changing the device, inode, size or nanosecond mtime alters the key, which forces a new probe.
// For example, an mtime of 5 s plus 3 ns gives mtimeNano 5000000003.
errors::Result<internal::statKey> statOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  return internal::statKey{path, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                           std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Only alias spellings have a canonical kind. A well-formed but unknown name such as "mine" yields
// nullopt.
std::optional<std::string> KindOf(std::string_view name) {
  auto [lowered, ok] = protocol::HarnessName(name);
  if (!ok) return std::nullopt;
  auto it = aliases().find(lowered);
  if (it == aliases().end()) return std::nullopt;
  return it->second;
}

// Lines are numbered from 1, and blank and '#' lines still count toward the number. The number==0
// test lets empty input pass through once and return an empty list. The first bad line rejects the
// whole file. For "a\n\nb", the lines are 1, 2 and 3, and a trailing newline adds no line.
errors::Result<std::vector<Candidate>> ParseConfig(std::string_view data) {
  std::vector<Candidate> out;
  int number = 0;
  while (!data.empty() || number == 0) {
    auto lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    number++;
    line = paths::TrimSpace(line);
    if (!line.empty() && line[0] != '#') {
      auto c = parseConfigLine(line);
      if (!c) return errors::Fail(gofmt::Errorf("line %d: %w", number, c.error()));
      out.push_back(std::move(*c));
    }
    // With no newline left, this line was the last one. Stopping here keeps the loop from running
    // again on the leftover empty view.
    if (lf == std::string_view::npos) break;
  }
  return out;
}

namespace internal {

// PATH elements are tried in order, and the first executable match wins. Empty and relative
// elements are skipped, so for "/a::bin:/b" only /a and /b are searched.
errors::Result<std::string> lookPath(std::string_view program, std::string_view path) {
  if (program.find('/') != std::string_view::npos) {
    return errors::Fail(gofmt::Errorf("%q is not a bare name", program));
  }
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string full = paths::Join({std::string(dir), std::string(program)});
      if (executableFile(full)) return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return errors::Fail(ErrNotOnPath);
}

// Table entries are named first, so built-ins keep their bare names. A name comes from argv0's
// basename when that is a valid harness name, and from the kind otherwise. For a bare name like
// "codex-acp", rfind gives npos, and npos+1 wraps to 0, so the whole word is used.
std::vector<std::pair<Candidate, std::string>> namedCandidates(const std::vector<Candidate>& table,
                                                               const std::vector<Candidate>& config) {
  std::vector<std::pair<Candidate, std::string>> out;
  auto taken = [&](const std::string& n) {
    for (const auto& [c, name] : out)
      if (name == n) return true;
    return false;
  };
  auto add = [&](const Candidate& c) {
    std::string base = c.Argv[0].substr(c.Argv[0].rfind('/') + 1);
    auto [lowered, ok] = protocol::HarnessName(base);
    base = ok ? lowered : c.Kind;
    std::string name = base;
    // Clashes get "-2", "-3" and so on, and base is cut so the name stays within 32 characters. A
    // 32-character base becomes its first 30 characters plus "-2".
    for (int n = 2; taken(name); n++) {
      std::string suffix = "-" + std::to_string(n);
      name = base.substr(0, 32 - suffix.size()) + suffix;
    }
    out.emplace_back(c, name);
  };
  for (const auto& c : table) add(c);
  for (const auto& c : config) add(c);
  return out;
}

}  // namespace internal

// Options run after table and env_ are set, so an option can replace table, timeout or now.
Catalog::Catalog(Env env, std::vector<Option> options) : table(builtInTable()), env_(std::move(env)) {
  for (auto& o : options) o(*this);
}

// A missing file is silent and yields no candidates. A refused or malformed file is ignored as a
// whole. Its warning is logged only when the text differs from the last one, so repeated scans
// stay quiet. A clean read empties loggedErr_, so the same error coming back later is logged
// again.
std::vector<Candidate> Catalog::ReadConfig(const Account& account) {
  std::string path = account.Home + "/.config/vormel/acp-agents";
  errors::Error err;
  std::vector<Candidate> out;
  auto content = access_policy::ReadOwned(path, account.UID, kMaxConfig);
  if (!content) {
    if (!errors::Is(content.error(), errors::ErrNotExist)) {
      err = gofmt::Errorf("%w: %s: %w", ErrFileRefused, path, content.error());
    }
  } else if (auto parsed = ParseConfig(content->data); !parsed) {
    err = gofmt::Errorf("%w: %s: %w", ErrFileRefused, path, parsed.error());
  } else {
    out = std::move(*parsed);
  }
  std::string text = err ? err.Text() : "";
  if (!text.empty() && text != loggedErr_) {
    log::Warn("acp_discovery: acp-agents file ignored; table entries still scanned", {{"err", text}});
  }
  loggedErr_ = text;
  return out;
}

// There are four outcomes: omitted (a table program not on PATH), an unprobed failure entry, the
// remembered entry, or a fresh entry flagged for probing. A remembered entry keeps its earlier
// seen_at.
Entry Catalog::EntryFor(const Account& account, const Candidate& c, const std::string& name, bool refresh, bool* omit,
                        bool* probe) {
  *omit = false;
  *probe = false;
  const std::string seen = rfc3339(now());
  auto unprobed = [&](std::vector<std::string> argv, std::string err) {
    Entry e;
    e.Agent.name = name;
    e.Agent.kind = c.Kind;
    e.Agent.path = argv[0];
    e.Agent.argv = std::move(argv);
    e.Agent.source = c.Source;
    e.Agent.seen_at = seen;
    e.Agent.reason = "probe-failed";
    e.Err = std::move(err);
    return e;
  };
  std::string path;
  // Config argv0 is already absolute and is checked directly. A table name must first be found on
  // the login PATH.
  if (c.Source == "config") {
    if (!executableFile(c.Argv[0])) return unprobed(c.Argv, gofmt::Sprintf("%s is not an executable file", c.Argv[0]));
    path = c.Argv[0];
  } else {
    auto found = internal::lookPath(c.Argv[0], account.Path);
    if (!found) {
      *omit = true;
      return {};
    }
    path = *found;
  }
  // The resolved path replaces the bare name, so the probe runs exactly the file that statOf keys.
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), c.Argv.begin() + 1, c.Argv.end());
  auto key = statOf(path);
  if (!key) return unprobed(argv, key.error().Text());
  // Reuse requires the same stat key (which includes the path), kind and source, and the same
  // arguments after argv0. refresh skips the cache entirely.
  if (!refresh) {
    if (auto it = entries_.find(name); it != entries_.end()) {
      const Entry& old = it->second;
      if (old.key == *key && old.Agent.kind == c.Kind && old.Agent.source == c.Source &&
          std::equal(old.Agent.argv.begin() + (old.Agent.argv.empty() ? 0 : 1), old.Agent.argv.end(),
                     c.Argv.begin() + 1, c.Argv.end())) {
        return old;
      }
    }
  }
  // The probe outcome fields stay at their defaults until ProbeInto fills them.
  Entry e;
  e.Agent.name = name;
  e.Agent.kind = c.Kind;
  e.Agent.path = path;
  e.Agent.argv = std::move(argv);
  e.Agent.source = c.Source;
  e.Agent.seen_at = seen;
  e.key = *key;
  *probe = true;
  return e;
}

namespace {

// The outcome of a probe into an entry EntryFor left to be probed.
void ProbeInto(const context::Context& ctx, const Account& account, std::chrono::nanoseconds timeout, Entry& e) {
  // The version flag is tried only when the probe gave no version and did not fail outright.
  Probed p = Probe(ctx, account, e.Agent.argv, timeout);
  if (p.Version.empty() && p.Reason != "probe-failed") p.Version = versionFlag(ctx, account, e.Agent.path);
  e.Agent.version = p.Version;
  e.Agent.protocol_version = p.ProtocolVersion;
  e.Agent.supports_mcp_servers = p.SupportsMCPServers;
  e.Agent.supports_load_session = p.LoadSession;
  e.Agent.usable = p.Usable;
  e.Agent.reason = p.Reason;
  e.Agent.quota = p.Quota;
  e.Err = p.Err;
}

}  // namespace

// mu_ is held for the whole scan, so concurrent calls run one after another and entries_ always
// reflects one complete scan.
errors::Result<std::vector<Entry>> Catalog::Scan(const context::Context& ctx, bool refresh) {
  std::lock_guard lock(mu_);
  auto account = env_(ctx);
  if (!account) return errors::Fail(account.error());
  auto config = ReadConfig(*account);
  std::vector<Entry> out;
  std::vector<std::size_t> to_probe;
  for (const auto& [c, name] : internal::namedCandidates(table, config)) {
    bool omit = false, probe = false;
    Entry e = EntryFor(*account, c, name, refresh, &omit, &probe);
    if (omit) continue;
    // All push_backs finish before any probe starts, so out never reallocates under the workers
    // and these indexes stay valid.
    if (probe) to_probe.push_back(out.size());
    out.push_back(std::move(e));
  }
  // Probes run side by side, a few at a time: each waits mostly on its
  // program's start, and a cold scan would otherwise take the sum of them.
  // Every worker is joined before the entries are read.
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // fetch_add hands each index to exactly one thread. The caller also works, so n workers
      // means n-1 extra threads: 6 entries to probe gives 3 threads plus the caller, and 1 entry
      // gives none.
      for (std::size_t i; (i = next.fetch_add(1)) < to_probe.size();)
        ProbeInto(ctx, *account, timeout, out[to_probe[i]]);
    };
    std::vector<std::thread> workers;
    const std::size_t n = std::min(to_probe.size(), kProbeWorkers);
    for (std::size_t w = 1; w < n; w++) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
  }
  // Logged in candidate order, as one probe after another would have.
  for (std::size_t i : to_probe) {
    const Entry& e = out[i];
    if (e.Err.empty()) continue;
    log::Warn("acp_discovery: agent not usable",
              {{"agent", e.Agent.name}, {"path", e.Agent.path}, {"reason", e.Agent.reason}, {"err", e.Err}});
  }
  // A cancelled scan leaves entries_ untouched, so half-probed results are never remembered.
  if (ctx.Done()) return errors::Fail(ctx.Err());
  // Replacing the whole map drops agents that are no longer candidates or no longer on PATH.
  entries_.clear();
  for (const auto& e : out) entries_[e.Agent.name] = e;
  return out;
}

// pick is the first usable entry in candidate order, so built-ins come ahead of configured agents.
// It stays empty when nothing is usable.
errors::Result<AgentList> Catalog::List(const context::Context& ctx, bool refresh) {
  auto entries = Scan(ctx, refresh);
  if (!entries) return errors::Fail(entries.error());
  AgentList out;
  for (const auto& e : *entries) {
    if (out.pick.empty() && e.Agent.usable) out.pick = e.Agent.name;
    out.agents.push_back(e.Agent);
  }
  out.scanned_at = rfc3339(now());
  protocol::HarnessAgentsResponse resp{out.agents, out.scanned_at, out.pick};
  if (auto st = resp.Validate(); !st) return errors::Fail(errors::Wrap("acp_discovery", st.error()));
  return out;
}

// A kind that KindOf recognises, such as "codex-acp", selects the first usable "codex" entry. An
// unknown kind, or no usable entry of that kind, falls back to the first usable entry of any kind.
errors::Result<protocol::ACPAgent> Catalog::Resolve(const context::Context& ctx, std::string_view kind) {
  auto entries = Scan(ctx, false);
  if (!entries) return errors::Fail(entries.error());
  if (auto k = KindOf(kind)) {
    for (const auto& e : *entries)
      if (e.Agent.usable && e.Agent.kind == *k) return e.Agent;
  }
  for (const auto& e : *entries)
    if (e.Agent.usable) return e.Agent;
  return errors::Fail(kNoUsable);
}

// Matches the unique name exactly. A match that is not usable fails with its probe reason instead
// of falling back to another agent.
errors::Result<protocol::ACPAgent> Catalog::Named(const context::Context& ctx, std::string_view name) {
  auto entries = Scan(ctx, false);
  if (!entries) return errors::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.Agent.name != name) continue;
    if (e.Agent.usable) return e.Agent;
    return errors::Fail(gofmt::Errorf("%w: %s: %s", ErrAgentUnusable, name, e.Agent.reason));
  }
  return errors::Fail(gofmt::Errorf("%w: %s", ErrAgentNotFound, name));
}

// Neither takes mu_ nor scans, so it does not wait behind a running scan.
errors::Result<std::string> Catalog::LookPath(const context::Context& ctx, std::string_view program) {
  auto account = env_(ctx);
  if (!account) return errors::Fail(account.error());
  return internal::lookPath(program, account->Path);
}

std::shared_ptr<Catalog> ForAccount(const std::string& account) {
  return std::make_shared<Catalog>(LoginAccount(account));
}

// The first request for an account builds its catalog with factory_. Later requests return the
// same shared instance.
std::shared_ptr<Catalog> Registry::For(const std::string& account) {
  std::lock_guard lock(mu_);
  auto& c = catalogs_[account];
  if (!c) c = factory_(account);
  return c;
}

// Never destroyed, so catalogs stay reachable during process exit.
Registry& DefaultRegistry() {
  static auto* r = new Registry(ForAccount);
  return *r;
}

}  // namespace vormel::acp_discovery
