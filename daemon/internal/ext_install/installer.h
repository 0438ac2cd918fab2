// The install service of the extension verbs: one Installer record per run,
// whose operations prepare a package (fetch, verify, the package rules, the
// Mach-O signature tests, option words and command-path conflicts) before
// anything is placed, install or update an account's own copy (hook, current
// link, conflict answers, launch agents, old versions pruned, undone when a
// step fails), list the copies an account can use, and re-verify installed
// copies offline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/catalog.h"
#include "core/extension/registry.h"
#include "core/extension/routing.h"
#include "core/extension/trust.h"
#include "core/extension/verify.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "daemon/internal/ext_agent/ext_agent.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/ext_run/ext_run.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::ext_install {

// Recognisable refusals of preparation (through the wrap chain).
extern const errors::Error ErrOptionRefused;  // "option refused"
extern const errors::Error ErrConflict;       // "a command path another extension already provides needs an answer"
extern const errors::Error ErrClientPart;     // "has a client part"
extern const errors::Error ErrMachineHooks;   // "a machine install runs no hooks"
extern const errors::Error ErrNeedsMacOS;     // "needs macOS"
extern const errors::Error ErrHookFailed;     // "hook failed"
// Refusals of the machine install and of removal.
extern const errors::Error ErrStagedRefused;     // "the staged package is refused"
extern const errors::Error ErrMachineNotSecure;  // "the machine copy is not root-secure"
extern const errors::Error ErrNothingRemoved;    // "nothing was removed"

// The most one staged file may hold.
inline constexpr std::size_t kStagedMax = 67108864;

// A hook's time limit; replaceable for tests.
extern std::chrono::nanoseconds hook_timeout;

// The install verb's own flag names, which an extension's options may not
// take, in order.
inline const std::vector<std::string> kVerbFlags = {"user-only", "enable", "override", "keep", "purge",
                                                    "staged",    "uid",    "user",     "h",    "help"};

// One install or update.
struct InstallRequest {
  std::string name;
  ext_registry::Account account;
  std::string scope = std::string(extension::kScopeMachine);  // "account" with --user-only
  std::vector<std::string> override_paths;                    // --override, words joined by single spaces
  std::vector<std::string> keep_paths;                        // --keep, the same
  std::vector<std::string> options;                           // the extension's option words
  bool enable = false;
  bool purge = false;
};

// A settled conflict: the winner provides the path.
struct Answer {
  extension::Conflict conflict;
  std::string winner;
};

// A package ready to be placed.
struct Prepared {
  extension::Input input;
  extension::Verified verified;
  std::map<std::string, json::Value> options;  // given options only: a bool or a string
  std::vector<Answer> answers;                 // in the order found
};

// One installed copy, and the outcome of its offline check.
struct Copy {
  std::string scope;
  extension::Installed installed;
};
struct VerifyResult {
  std::string name;
  std::string version;
  std::string scope;
  errors::Error err;  // none: the copy checks out
};

// One line of the listing of installed extensions.
struct Row {
  std::string name;     // "-" for a refusal that names no extension
  std::string version;  // "-" for a refusal without a usable copy
  std::string scope;
  std::string state;                // "own copy", "enabled", "installed, not enabled for <account>", "refused: ..."
  std::vector<std::string> agents;  // placed launch-agent property lists, in manifest order
  friend bool operator==(const Row&, const Row&) = default;
};

using CodeSignFn =
    std::function<errors::Status(const context::Context&, const std::string& path, std::string_view team)>;
using RunnerFn = std::function<ext_run::Outcome(const context::Context&, const ext_run::Spec&)>;
using AskFn = std::function<errors::Result<std::string>(const std::vector<std::string>& path, const std::string& owner,
                                                        const std::string& candidate)>;

struct Installer {
  ext_registry::Roots roots;
  // The source of trust sets; absent: the release key alone.
  std::function<errors::Result<extension::Trust>(std::string_view scope, const ext_registry::Account&)> trust_for;
  const extension::CatalogSource* catalog = nullptr;
  std::string channel = "production";
  CodeSignFn code_sign;  // tests one Mach-O file; absent: such files are refused
  ext_agent::Launchctl launchctl;
  std::function<errors::Result<std::vector<std::int64_t>>()> desktops;
  RunnerFn runner;                    // absent: hooks run through ext_run::Run
  std::string version;                // the running daemon's build stamp
  std::vector<std::string> reserved;  // words box commands may not take
  AskFn ask;                          // set only when someone can answer
  std::function<errors::Status(std::string_view name, std::int64_t uid)> allow_write;
  std::function<errors::Status(std::string_view name)> allow_drop;
  std::function<errors::Status()> allow_check;
  std::function<gotime::Time()> now_fn;  // absent: the system clock
  // The operating system the package must run on: the host's word.
  std::string platform = std::string(paths::OSWord());
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;  // warning lines beginning "! "
  std::string machine_agents_dir = "/Library/LaunchAgents";
  std::string vormeld_bin;
  std::string vormel_bin;
  std::vector<std::string> environment;  // NAME=value texts of the command line
  std::string team;                      // the Apple team id Mach-O payload files must be signed by

  // ---- Helpers every operation uses ----

  // The time in UTC.
  gotime::Time Now() const;
  [[nodiscard]] errors::Result<extension::Trust> TrustFor(std::string_view scope, const ext_registry::Account& a) const;
  // The launch-agent folder of a request: the machine's, or the account's
  // Library/LaunchAgents.
  std::string AgentsDir(const InstallRequest& q) const;

  // ---- Preparation ----

  [[nodiscard]] errors::Result<extension::Input> Fetch(const context::Context& ctx, std::string_view name) const;
  [[nodiscard]] errors::Result<Prepared> Prepare(const context::Context& ctx, const InstallRequest& q) const;
  [[nodiscard]] errors::Result<Prepared> PrepareInput(const context::Context& ctx, const InstallRequest& q,
                                                      const extension::Input& in) const;
  // The same, keeping the input without a copy.
  [[nodiscard]] errors::Result<Prepared> PrepareInput(const context::Context& ctx, const InstallRequest& q,
                                                      extension::Input&& in) const;
  // The same, with the input's bytes moved into the evidence: the prepared
  // input is left empty (for a caller that places the package and never
  // stages it).
  [[nodiscard]] errors::Result<Prepared> PrepareConsuming(const context::Context& ctx, const InstallRequest& q,
                                                          extension::Input&& in) const;

  // ---- Account install and update ----

  // Makes a prepared package the account's current copy, under the
  // registry's writer lock: placed, its install (or update) hook run, made
  // current, conflict answers recorded, launch agents placed and loaded, old
  // versions pruned. While the hook has not succeeded the previous version
  // stays current; a failure placing agents undoes the install.
  [[nodiscard]] errors::Result<extension::Installed> InstallAccount(const context::Context& ctx,
                                                                    const InstallRequest& q, const Prepared& p) const;

  // Steps shared with the machine install and removal, public for their
  // tests. `previous` is null on a first install.
  [[nodiscard]] errors::Status Finish(const extension::Registry& r, const InstallRequest& q,
                                      const extension::Installed& placed, const extension::Installed* previous,
                                      const Prepared& p) const;
  [[nodiscard]] errors::Status RunInstallHook(const context::Context& ctx, bool update,
                                              const std::map<std::string, json::Value>& options,
                                              const InstallRequest& q, const extension::Installed& placed) const;
  [[nodiscard]] errors::Status RunHook(const context::Context& ctx, std::string_view hook_name,
                                       const extension::Hook& hook, const std::map<std::string, json::Value>& options,
                                       const InstallRequest& q, const extension::Installed& copy) const;
  // The run of a hook; its streams are the caller's to fill in.
  ext_run::Spec HookSpec(std::string_view hook_name, const extension::Hook& hook,
                         const std::map<std::string, json::Value>& options, const InstallRequest& q,
                         const extension::Installed& copy) const;
  [[nodiscard]] errors::Status RecordAnswers(const extension::Registry& r, const std::vector<Answer>& answers) const;
  [[nodiscard]] errors::Result<std::vector<ext_agent::Agent>> RenderAgents(const InstallRequest& q,
                                                                           const extension::Verified& v) const;
  std::vector<std::string> PreviousAgentPaths(const InstallRequest& q, const extension::Installed* previous) const;
  struct AgentPlan {
    std::vector<ext_agent::Agent> agents;
    uid_t owner = 0;
    ext_agent::Foreign foreign;
  };
  [[nodiscard]] errors::Result<AgentPlan> PlanAgents(const InstallRequest& q, const extension::Verified& v,
                                                     const extension::Installed* previous) const;
  [[nodiscard]] errors::Status PreflightAgents(const InstallRequest& q, const extension::Verified& v,
                                               const extension::Installed* previous) const;
  [[nodiscard]] errors::Status PlaceAgents(const InstallRequest& q, const extension::Verified& v,
                                           const extension::Installed* previous) const;
  void RollBack(const extension::Registry& r, const extension::Installed& placed,
                const extension::Installed* previous) const;
  [[nodiscard]] errors::Status PruneVersions(const extension::Registry& r, std::string_view name,
                                             const std::vector<std::string>& keep) const;

  // ---- Machine-wide install ----

  // As root: reads the stage folder the invoking account wrote under strict
  // checks, verifies those bytes again under the machine registry's lock,
  // places the copy, makes it current, places its agents, enables it for
  // the invoker when asked and loads the agents into the other desktops.
  // Root runs no hook and no extension code.
  [[nodiscard]] errors::Result<extension::Installed> InstallMachine(const context::Context& ctx, InstallRequest q,
                                                                    const std::string& stage_dir) const;
  // As the account, after the elevated run reported success: the machine
  // copy is current at the expected version (empty: any) and checks out.
  [[nodiscard]] errors::Status ConfirmMachine(InstallRequest q, std::string_view expected) const;
  // As the account: the machine copy's agents loaded into its own desktop.
  [[nodiscard]] errors::Status LoadOwnDesktop(InstallRequest q) const;

  // Internal steps, public for their tests.
  // Places and checks the copy; on success p.verified keeps the package's
  // manifest, file list and launch-agent bodies, and the other bodies and
  // the zip are gone (the check reads them back from the placed copy).
  [[nodiscard]] errors::Result<extension::Installed> PlaceMachine(const extension::Registry& r, const InstallRequest& q,
                                                                  Prepared& p,
                                                                  const extension::Installed* current) const;
  [[nodiscard]] errors::Status EnableInvoker(const InstallRequest& q) const;
  // The uids logged in at the desktop: none off "darwin", and none (with a
  // warning) when they cannot be listed.
  std::vector<std::int64_t> Desktops() const;
  void LoadOtherDesktops(const InstallRequest& q, const extension::Verified& v) const;

  // ---- Removal ----

  // Takes one copy off the box (the account's own, or the machine's as
  // root), changing nothing until the copy, its agents and (for the
  // machine) the extensions-allow file have been checked.
  [[nodiscard]] errors::Status Remove(const context::Context& ctx, const InstallRequest& q) const;

  // Internal steps, public for their tests. Plist empty: no file was there.
  struct PlacedAgent {
    ext_agent::Agent agent;
    std::optional<std::string> plist;
  };
  [[nodiscard]] errors::Result<std::vector<PlacedAgent>> CheckBeforeRemove(const InstallRequest& q,
                                                                           const extension::Installed& copy) const;
  [[nodiscard]] errors::Status RemoveAgents(const std::vector<PlacedAgent>& agents, const InstallRequest& q) const;
  [[nodiscard]] errors::Status UnloadOwn(const std::vector<std::int64_t>& uids, const ext_agent::Agent& a) const;
  [[nodiscard]] errors::Status RunRemoveHook(const context::Context& ctx, const InstallRequest& q,
                                             const extension::Installed& copy) const;
  [[nodiscard]] errors::Status PutAgentsBack(const std::vector<PlacedAgent>& agents, const InstallRequest& q) const;
  void ReloadMachineAgents(const InstallRequest& q) const;
  [[nodiscard]] errors::Status PurgeState(std::string_view name, const InstallRequest& q) const;

  // ---- Listing ----

  // Every copy the account can use and every refusal, stably sorted by name.
  std::vector<Row> Rows(const ext_registry::Account& a) const;
  // Internal steps, public for their tests.
  Row CopyRow(const ext_registry::Account& a, std::string_view scope, std::string_view state,
              const extension::Installed& copy) const;
  Row RefusalRow(const ext_registry::Account& a, const ext_registry::Refusal& r) const;

  // ---- Offline verification ----

  // One result per copy asked for (account copies first), after one result
  // per registry that could not be listed; never stops early.
  std::vector<VerifyResult> Verify(const context::Context& ctx, const ext_registry::Account& a,
                                   const std::vector<std::string>& names = {}) const;

  // Internal steps, public for their tests.
  [[nodiscard]] errors::Status CheckMachO(const context::Context& ctx, const extension::Verified& v) const;
  [[nodiscard]] errors::Result<std::vector<Answer>> Answers(const InstallRequest& q,
                                                            const extension::Manifest& m) const;
  [[nodiscard]] errors::Result<std::string> Winner(const InstallRequest& q, const std::vector<std::string>& path,
                                                   const std::string& owner, const std::string& candidate) const;
  std::pair<std::vector<Copy>, std::vector<VerifyResult>> Copies(const ext_registry::Account& a) const;
  [[nodiscard]] errors::Status VerifyCopy(const context::Context& ctx, const ext_registry::Account& a,
                                          const Copy& c) const;

 private:
  errors::Result<Prepared> PrepareFrom(const context::Context& ctx, const InstallRequest& q, extension::Input&& in,
                                       bool keep_input) const;
};

// ---- Package rules ----

// The rules in order, first refusal wins: box only, platform, minimum
// daemon version (daemon is the channel's daemon name), option names,
// reserved verbs, and for a machine install the hook rule.
[[nodiscard]] errors::Status CheckPackage(std::string_view scope, std::string_view os, std::string_view daemon,
                                          std::string_view version, const std::vector<std::string>& reserved,
                                          const extension::Verified& v);
[[nodiscard]] errors::Status CheckBoxOnly(const extension::Manifest& m);
[[nodiscard]] errors::Status CheckPlatform(std::string_view os, const extension::Verified& v);
[[nodiscard]] errors::Status CheckMin(std::string_view daemon, std::string_view version, const extension::Manifest& m);
[[nodiscard]] errors::Status CheckOptionNames(const extension::Manifest& m);
[[nodiscard]] errors::Status CheckReservedVerbs(const std::vector<std::string>& reserved, const extension::Manifest& m);
[[nodiscard]] errors::Status CheckMachine(const extension::Manifest& m);

// The extension's option words against its declared options.
[[nodiscard]] errors::Result<std::map<std::string, json::Value>> ParseOptions(const std::vector<std::string>& words,
                                                                              const extension::Manifest& m);

// The table of rows: "NAME VERSION SCOPE STATE" aligned in columns two
// spaces apart, or "no box extensions installed".
void WriteRows(std::ostream& w, const std::vector<Row>& rows);
// The tab-separated lines of one scope's rows that have a version: name,
// version, scope and the agents.
void WritePlain(std::ostream& w, const std::vector<Row>& rows, std::string_view scope);
// The launch-agent templates of a placed copy as they lie on disk,
// unchecked: with its manifest, enough to find where its agents are.
ext_agent::Templates PlacedTemplates(const extension::Installed& copy);
// Text laid out in columns the way Go's text/tabwriter does with no minimum
// width, the given padding, spaces and no flags: each tab ends a cell, a
// line's last cell is not aligned, and a line with fewer cells ends the
// column blocks it does not reach.
std::string AlignColumns(std::string_view text, std::size_t padding);

// ---- The stage of a machine install ----

// As the account: a new private folder "vormeld-stage-<n>" in $TMPDIR (else
// /tmp) holding the input's four parts; its path.
[[nodiscard]] errors::Result<std::string> Stage(const extension::Input& in);
// As root: the four parts read once each from the stage folder of the
// invoking uid, every file through one no-follow handle on the checked
// folder, nothing ever reopened by path.
[[nodiscard]] errors::Result<extension::Input> ReadStaged(const std::string& dir, std::int64_t uid);
// Called with the resolved folder once its handle is open; for tests that
// swap the folder under the reader.
extern std::function<void(const std::string& resolved)> staged_dir_opened;
// Called with a staged file's name between the pass that counts its bytes
// and the pass that reads them; for tests that change the file meanwhile.
extern std::function<void(const char* name)> staged_file_counted;
// The bytes at an agent's path: absent when nothing is there, refused when
// it is not a regular file.
[[nodiscard]] errors::Result<std::optional<std::string>> ReadPlacedPlist(const std::string& path);

// Creates one folder (mode 0755, its parent must exist); one that is
// already there is fine.
[[nodiscard]] errors::Status EnsureFolder(const std::string& path);

// The folder for the Mach-O tests: $TMPDIR, else /tmp; always /tmp for
// root. Replaceable for tests.
extern std::function<std::string()> temp_dir;

}  // namespace vormel::ext_install
