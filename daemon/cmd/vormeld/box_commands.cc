// Box commands: the first words an installed extension declares become
// commands of this program for the accounts that may use it. The routing
// table is read from disk on every invocation and never stored.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/context/context.h"
#include "core/extension/registry.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/ext_cli.h"
#include "daemon/internal/cli_help/help.h"
#include "daemon/internal/ext_args/args.h"
#include "daemon/internal/ext_run/ext_run.h"
#include "daemon/internal/paths/paths.h"

// The process environment, which Exec copies whole into each extension run's spec.
extern char** environ;

namespace vormeld {

using vormel::errors::Error;
using vormel::errors::Status;
namespace errors = vormel::errors;
namespace extension = vormel::extension;
namespace ext_registry = vormel::ext_registry;
namespace cli_help = vormel::cli_help;
namespace gofmt = vormel::gofmt;

namespace {

// A box command that ended with a non-zero status: the program exits with it.
Error ExtensionExit(int code) {
  // The error carries the extension's own status, so Main's ExitStatusFor makes it this program's
  // exit status too: an extension that exits 3 makes vormeld exit 3.
  return cli_help::WithExitStatus(gofmt::Errorf("the extension command exited %d", code), code);
}

// Everything one dispatch needs, loaded together by LoadBoxCommands. The routes in table refer to
// commands of the uses, and RunRoute finds a route's Use again by the extension's name.
struct BoxCommands {
  ext_registry::Account account;
  ext_registry::Roots roots;
  std::vector<ext_registry::Use> uses;
  std::vector<ext_registry::Refusal> refusals;
  extension::Table table;
};

// Returns nullopt for the superuser and when no account resolves, so callers then claim no words.
// The table is built from the account's enabled uses and its box overrides, or from empty
// overrides when there are none. Only the table half of BoxTable's result is kept, and everything
// is read again on each call.
std::optional<BoxCommands> LoadBoxCommands() {
  if (vormel::osys::Geteuid() == 0) return std::nullopt;
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return std::nullopt;
  BoxCommands b;
  b.account = *account;
  b.roots = ext_registry::Production();
  // refusals keeps the extensions that were turned away; NotEnabled reads them for its hint.
  std::tie(b.uses, b.refusals) = b.roots.Enabled(b.account);
  auto overrides = b.roots.BoxOverrides(b.account);
  extension::Overrides o;
  if (overrides) o = std::move(*overrides);
  b.table = ext_registry::BoxTable(ReservedWords(), b.uses, o).first;
  return b;
}

// True when path is a leading run of args: {"notes","add"} holds against {"notes","add","-v"} but
// not against {"notes"}. An empty path holds for any args.
bool Prefixes(const std::vector<std::string>& path, const Args& args) {
  if (args.size() < path.size()) return false;
  for (std::size_t i = 0; i < path.size(); i++) {
    if (path[i] != args[i]) return false;
  }
  return true;
}

std::string JoinWords(const std::vector<std::string>& w) {
  std::string s;
  // {"notes","add"} gives "notes add", with no blank before the first word.
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

std::vector<cli_help::Row> BoxRows(const std::vector<extension::Route>& routes) {
  std::vector<cli_help::Row> rows;
  for (const auto& r : routes) {
    // The command's words indented by two blanks, then its summary followed by the extension's
    // name in parentheses.
    rows.push_back({"  " + JoinWords(r.command->path), r.command->summary + " (" + r.ext + ")", false});
  }
  return rows;
}

std::string BoxGroupHelp(std::string_view word, const std::vector<extension::Route>& group) {
  return "vormeld " + std::string(word) + "\n\nUsage:\n  vormeld " + std::string(word) + " <command>\n\nCommands:\n" +
         cli_help::RenderRows(BoxRows(group));
}

// Runs the route's command as the account. Its trust comes from the use's scope, its options from
// the install receipt, and its arguments are the JSON that RunRoute parsed. The host API is
// offered only to commands that declare permissions.
Status Exec(const BoxCommands& b, const std::string& json, const ext_registry::Use& use,
            const extension::Route& route) {
  auto trust = TrustFor(use.scope, b.account);
  if (!trust) return errors::Fail(trust.error());
  vormel::ext_run::Spec spec;
  spec.installed = use.installed;
  spec.trust = std::move(*trust);
  spec.names = b.roots.names;
  spec.run = route.command->run;
  spec.home = b.account.home;
  spec.uid = uid_t(b.account.uid);
  spec.options = use.installed.receipt.options;
  spec.args = json;
  spec.permissions = route.command->permissions;
  spec.host_api = !spec.permissions.empty();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  spec.environ = std::move(env);
  spec.vormeld_bin = ext_registry::VormeldBin();
  spec.vormel_bin = ext_registry::VormelBin();
  spec.team = std::string(vormel::ext_wiring::kCodeSignTeam);
  spec.codesign = [](const vormel::context::Context& ctx, const std::string& path, const std::string& team) {
    return vormel::ext_wiring::ExtensionCodesign(ctx, path, team);
  };
  // Writes out what this process has buffered, so it comes before anything the extension run
  // produces.
  std::fflush(stdout);
  std::fflush(stderr);
  auto out = vormel::ext_run::Run(vormel::context::Background(), spec);
  // A failure to run at all stays an error of its own; a completed run with a non-zero status
  // becomes ExtensionExit.
  if (out.err) return errors::Fail(out.err);
  if (out.code != 0) return errors::Fail(ExtensionExit(out.code));
  return errors::Ok();
}

// Parses the words after the command's path against its declared arguments. A help request prints
// the command's usage and succeeds; any other parse error becomes a usage error carrying the same
// usage.
Status RunRoute(const BoxCommands& b, const Args& rest, const extension::Route& route) {
  const std::string program(vormel::paths::CurrentNames().Daemon);
  auto parsed = vormel::ext_args::ParseArgs(rest, *route.command);
  if (!parsed) {
    const std::string usage = vormel::ext_args::Usage(program, *route.command);
    if (errors::Is(parsed.error(), vormel::ext_args::ErrHelpRequested)) {
      cli_help::WriteStdout(usage);
      return errors::Ok();
    }
    return errors::Fail(cli_help::UsageError(parsed.error(), usage));
  }
  // The first use whose installed name is the route's extension.
  const ext_registry::Use* use = nullptr;
  for (const auto& u : b.uses) {
    if (u.installed.name == route.ext) {
      use = &u;
      break;
    }
  }
  if (use == nullptr) return errors::Fail(gofmt::Errorf("vormeld: %s is routed but not in use", route.ext));
  auto json = parsed->JSON();
  if (!json) return errors::Fail(json.error());
  return Exec(b, *json, *use, route);
}

// When word is the first word of a box command of an installed extension that the account has not
// enabled, returns an error naming the enable command an admin must run. Otherwise it returns
// nullopt, which leaves the word to Run's unknown-command error. Only refusals matching
// ErrNotEnabled are looked at.
std::optional<Status> NotEnabled(const BoxCommands& b, const std::string& word) {
  for (const auto& r : b.refusals) {
    if (!errors::Is(r.err, ext_registry::ErrNotEnabled)) continue;
    auto copy = b.roots.Machine().Get(r.name);
    if (!copy || !copy->manifest.box) continue;
    for (const auto& c : copy->manifest.box->commands) {
      if (!c.path.empty() && c.path[0] == word) {
        return errors::Status(errors::Fail(
            gofmt::Errorf("vormeld %s: %s %s; ask an admin to run: vormeld extension enable %s --user %s", word, r.name,
                          "installed, not enabled for " + b.account.name, r.name, b.account.name)));
      }
    }
  }
  return std::nullopt;
}

// As root no box command runs. A word that any installed copy declares as a first word fails with
// ErrNeverAsRoot rather than being reported as an unknown command. Returns nullopt when the list
// cannot be read.
std::optional<Status> DispatchAtRoot(const Args& args) {
  auto copies = ext_registry::Production().Machine().List();
  if (!copies) return std::nullopt;
  for (const auto& copy : *copies) {
    if (!copy.manifest.box) continue;
    for (const auto& c : copy.manifest.box->commands) {
      if (!c.path.empty() && c.path[0] == args[0]) {
        return errors::Status(errors::Fail(
            gofmt::Errorf("%s %s: %w", vormel::paths::CurrentNames().Daemon, args[0], extension::ErrNeverAsRoot)));
      }
    }
  }
  return std::nullopt;
}

// Tries an exact command prefix first, in table order. Next comes the group of commands of two or
// more words that share args[0], for help or a usage error, and last the not-enabled hint. With
// routes "notes add" and "notes list", {"notes"} prints the group's help and {"notes","frob"}
// fails with unknown command "notes frob".
std::optional<Status> DispatchExtensionCommand(const Args& args) {
  if (args.empty()) return std::nullopt;
  if (vormel::osys::Geteuid() == 0) return DispatchAtRoot(args);
  auto b = LoadBoxCommands();
  if (!b) return std::nullopt;
  for (const auto& r : b->table.routes) {
    if (Prefixes(r.command->path, args)) {
      // The command receives only the words after its path.
      return RunRoute(*b, Args(args.begin() + std::ptrdiff_t(r.command->path.size()), args.end()), r);
    }
  }
  std::vector<extension::Route> group;
  for (const auto& r : b->table.routes) {
    if (r.command->path.size() >= 2 && r.command->path[0] == args[0]) group.push_back(r);
  }
  if (group.empty()) return NotEnabled(*b, args[0]);
  if (args.size() == 1 || cli_help::IsHelpWord(args[1])) {
    cli_help::WriteStdout(BoxGroupHelp(args[0], group));
    return errors::Status(errors::Ok());
  }
  return errors::Status(errors::Fail(
      cli_help::UsageError(gofmt::Errorf("unknown command %q", JoinArgs(args)), BoxGroupHelp(args[0], group))));
}

// The "Extension commands" section of the top-level help. It is empty when no table loads or when
// no route has any words.
std::string ExtensionCommandsBlock() {
  auto b = LoadBoxCommands();
  if (!b) return "";
  bool any = false;
  for (const auto& r : b->table.routes) any = any || !r.command->path.empty();
  if (!any) return "";
  return "\nExtension commands:\n" + cli_help::RenderRows(BoxRows(b->table.routes));
}

// Constructing this registers the dispatcher and the help block as the program's single command
// fallback, before main runs.
const CommandFallback kBoxCommands{DispatchExtensionCommand, ExtensionCommandsBlock};

}  // namespace

}  // namespace vormeld
