// `vormeld extension`: install, update, uninstall, list, verify, enable and
// disable box extensions. Every sub-verb acts for the invoking account;
// root runs only the forms an elevated re-run passes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "core/context/context.h"
#include "core/extension/registry.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/ext_cli.h"
#include "daemon/cmd/vormeld/ext_verbs.h"
#include "daemon/internal/cli_help/help.h"
#include "daemon/internal/paths/paths.h"

namespace vormeld {

namespace errors = vormel::errors;
namespace extension = vormel::extension;
namespace ext_registry = vormel::ext_registry;
namespace ext_install = vormel::ext_install;
namespace cli_help = vormel::cli_help;
namespace gofmt = vormel::gofmt;
using errors::Status;

// A terminal, not any character device: /dev/null would take every question
// as asked and answered no.
std::function<bool()> stdinIsTerminal = [] { return ::isatty(0) == 1; };

// Runs the lookup on the uid cast to 32 bits before checking the range, so an out-of-range uid
// fails even when the cast value names an account. For example, -1 casts to 4294967295, and if
// that resolves, the error cause is "unknown user id". An account without a home directory is
// refused too.
errors::Result<ext_registry::Account> AccountForUID(std::int64_t uid) {
  auto u = vormel::osys::LookupUserId(std::uint32_t(uid));
  if (uid < 0 || uid > 0xffffffffLL || !u) {
    errors::Error cause = u ? errors::New("unknown user id") : u.error();
    return errors::Fail(gofmt::Errorf("uid %d names no account: %w", uid, cause));
  }
  if (u->home.empty()) return errors::Fail(gofmt::Errorf("uid %d has no home directory", uid));
  return ext_registry::Account{uid, u->name, u->home};
}

errors::Result<ext_registry::Account> AccountForName(std::string_view name) {
  auto u = vormel::osys::LookupUser(name);
  // Goes back through AccountForUID so that a name-resolved account gets the same range and
  // home-directory checks.
  if (!u) return errors::Fail(gofmt::Errorf("%q names no account: %w", name, u.error()));
  return AccountForUID(std::int64_t(u->uid));
}

// Picks the account in this order: --user alone goes by name, --user with --uid is a usage error,
// and --uid alone goes by uid. Without either, a root process acts for the account ElevatedBy
// reports, ignoring an elevator uid of 0. Anything else acts for the real uid. Callers pass -1 and
// "" to mean "no explicit subject".
errors::Result<ext_registry::Account> ResolveExtensionSubject(std::int64_t uid, std::string_view user) {
  if (!user.empty() && uid < 0) return AccountForName(user);
  if (!user.empty()) return errors::Fail(errors::New("give --user or --uid, not both"));
  if (uid >= 0) return AccountForUID(uid);
  if (vormel::osys::Geteuid() == 0) {
    if (auto by = vormel::paths::ElevatedBy(); by && by->UID > 0) return AccountForUID(by->UID);
  }
  return AccountForUID(std::int64_t(::getuid()));
}

// Six fixed words plus the name of each top-level verb in BuildHelpTree, so this list follows the
// help tree as it changes. Duplicates such as "extension" are not removed.
std::vector<std::string> ReservedWords() {
  std::vector<std::string> words = {"extension", "holder", "harness-host", "harness-sweep", "child", "help"};
  for (const auto& n : HelpTree().Root().children) words.push_back(n.name);
  return words;
}

errors::Result<extension::Trust> TrustFor(std::string_view scope, const ext_registry::Account& a) {
  // A non-empty EffectiveTrust callable replaces the production registry's trust lookup.
  if (auto t = vormel::ext_wiring::EffectiveTrust()) return t(scope, a);
  return ext_registry::Production().Trust(scope, a);
}

std::unique_ptr<vormel::ext_wiring::InstallerHolder> NewExtensionInstaller() {
  return vormel::ext_wiring::NewInstaller(ReservedWords());
}

namespace {

// Flags whose value may come as the next word, so SplitOptionArgs moves that word along with its
// flag instead of treating it as a name.
const std::vector<std::string_view> kValueFlags = {"override", "keep", "staged", "uid", "user"};

bool IsValueFlag(std::string_view name) {
  for (auto v : kValueFlags) {
    if (v == name) return true;
  }
  return false;
}

// Verify matches no branch and gets no flags. Only install also gets --staged and --uid, which the
// elevated re-run sets.
void RegisterFlagsFor(std::string_view verb, cli_help::FlagSet& fs) {
  if (verb == "list") {
    fs.Bool("plain", false, "tab-separated rows for scripts: name, version, scope, launch agent plists");
    fs.Bool("machine", false, "machine copies only");
  } else if (verb == "enable" || verb == "disable") {
    fs.String("user", "", "the `account` to change (default: the one running this)");
    fs.Int64("uid", -1, "the account's `uid`, instead of --user");
  } else if (verb == "uninstall") {
    fs.Bool("user-only", false, "remove this account's own copy");
    fs.Bool("machine", false, "remove the machine copy (asks for elevation)");
    fs.Bool("purge", false, "also delete this account's state for it (its retired files stay)");
    fs.Int64("uid", -1, "the invoking account's `uid` (set by the elevated re-run)");
  } else if (verb == "install" || verb == "update") {
    fs.Bool("user-only", false, "install this account's own copy (no elevation; it is this account's enable)");
    fs.Bool("enable", false, "also enable the installing account in the machine install's elevated run");
    fs.String("override", "", "a command `path` another extension provides: the new one runs it (repeatable)");
    fs.String("keep", "", "a command `path` another extension provides: it keeps running it (repeatable)");
    if (verb == "install") {
      fs.String("staged", "", "the staged package `dir` (set by the elevated re-run)");
      fs.Int64("uid", -1, "the invoking account's `uid` (set by the elevated re-run)");
    }
  }
}

void RegisterInstall(cli_help::FlagSet& fs) { RegisterFlagsFor("install", fs); }
void RegisterUpdate(cli_help::FlagSet& fs) { RegisterFlagsFor("update", fs); }
void RegisterUninstall(cli_help::FlagSet& fs) { RegisterFlagsFor("uninstall", fs); }
void RegisterList(cli_help::FlagSet& fs) { RegisterFlagsFor("list", fs); }
void RegisterEnable(cli_help::FlagSet& fs) { RegisterFlagsFor("enable", fs); }
void RegisterDisable(cli_help::FlagSet& fs) { RegisterFlagsFor("disable", fs); }

// Each pairs a help-tree path with the registrar that fills the verb's flag set.
const VerbFlags kInstallFlags{"extension install", RegisterInstall};
const VerbFlags kUpdateFlags{"extension update", RegisterUpdate};
const VerbFlags kUninstallFlags{"extension uninstall", RegisterUninstall};
const VerbFlags kListFlags{"extension list", RegisterList};
const VerbFlags kEnableFlags{"extension enable", RegisterEnable};
const VerbFlags kDisableFlags{"extension disable", RegisterDisable};

// The name of a flag argument: leading dashes gone, cut at "=".
std::string FlagName(std::string_view a) {
  while (a.starts_with('-')) a.remove_prefix(1);
  // For example, "--override=/a/b" gives "override" and "-h" gives "h".
  return std::string(a.substr(0, a.find('=')));
}

// Sorts the words of install and update into flag arguments and install
// options. The flag parser keeps only the last value of a flag, so every
// --override and --keep is collected here, in order.
Args SplitOptionArgs(const cli_help::FlagSet& fs, const Args& r, ExtensionArgs& out) {
  Args flags;
  for (std::size_t i = 0; i < r.size(); i++) {
    const std::string& a = r[i];
    // Bare words, "-" and "--" go to the flag parser unchanged.
    if (a == "--" || a == "-" || !a.starts_with('-')) {
      flags.push_back(a);
      continue;
    }
    const std::string name = FlagName(a);
    // Dash words the verb did not register, other than help, become install options passed through
    // to the extension, in their original order.
    if (fs.Lookup(name) == nullptr && name != "h" && name != "help") {
      out.options.push_back(a);
      continue;
    }
    const bool inline_value = a.find('=') != std::string::npos;
    if (name == "override" || name == "keep") {
      std::vector<std::string>& into = name == "override" ? out.override_paths : out.keep_paths;
      if (inline_value) {
        into.push_back(a.substr(a.find('=') + 1));
      } else if (i + 1 < r.size()) {
        // The value can be given as "--override=p" or as "--override p". Both forms add p to the
        // list.
        into.push_back(r[++i]);
      } else {
        flags.push_back(a);  // the parser reports the missing value
      }
      continue;
    }
    flags.push_back(a);
    // For example, "--uid 501" keeps 501 next to --uid. Without this, the next round in
    // ParseExtensionArgs would take 501 as a name.
    if (IsValueFlag(name) && !inline_value && i + 1 < r.size()) flags.push_back(r[++i]);
  }
  return flags;
}

// Parses rounds of flags and names until none is left: a name and the
// flags may come in any order.
errors::Result<bool> ParseExtensionArgs(const std::string& verb, const Args& args, ExtensionArgs& out) {
  // If the help node yields no flag set, a blank set with the verb's name is used, and every flag
  // is then unknown to the parser.
  const cli_help::Node& node = HelpNode({"extension", verb});
  auto fs = NewVerbFlagSet(node);
  if (!fs) fs.emplace("vormeld extension " + verb);
  Args r = args;
  if (verb == "install" || verb == "update") r = SplitOptionArgs(*fs, args, out);
  // Each round parses flags until the first non-flag word, takes that word as a name, and
  // re-parses the remainder. For example, "foo --uid 501 bar" gives names [foo, bar] with uid 501.
  // The loop ends when nothing is left. It returns true as soon as help was printed.
  for (;;) {
    auto help = ParseVerbFlags(node, *fs, r);
    if (!help) return errors::Fail(help.error());
    if (*help) return true;
    const Args& rest = fs->Args();
    if (rest.empty()) break;
    out.names.push_back(rest[0]);
    r = Args(rest.begin() + 1, rest.end());
  }
  // Only flags the verb registered are read. Every other field keeps its ExtensionArgs default.
  auto flag = [&](std::string_view n) { return fs->Lookup(n) != nullptr; };
  if (flag("user-only")) out.user_only = fs->GetBool("user-only");
  if (flag("enable")) out.enable = fs->GetBool("enable");
  if (flag("purge")) out.purge = fs->GetBool("purge");
  if (flag("machine")) out.machine = fs->GetBool("machine");
  if (flag("plain")) out.plain = fs->GetBool("plain");
  if (flag("staged")) out.staged = fs->GetString("staged");
  if (flag("user")) out.user = fs->GetString("user");
  if (flag("uid")) out.uid = fs->GetInt64("uid");
  return false;
}

Status ExtensionGuard(const std::string& verb, const ExtensionArgs& a) {
  // A machine uninstall with an explicit uid is the form the elevated re-run produces.
  const bool machine_uninstall = verb == "uninstall" && a.machine && a.uid >= 0;
  if (vormel::osys::Geteuid() == 0) {
    // Under root, only enable, disable, a staged install and that machine uninstall are let
    // through. A non-empty VORMEL_SYSTEM_ETC still refuses them, since root would then write to a
    // moved config root.
    const bool allowed =
        verb == "enable" || verb == "disable" || (verb == "install" && !a.staged.empty()) || machine_uninstall;
    if (!allowed) return errors::Fail(gofmt::Errorf("extension %s: %w", verb, extension::ErrNeverAsRoot));
    const char* moved = std::getenv("VORMEL_SYSTEM_ETC");
    if (moved != nullptr && *moved != '\0')
      return errors::Fail(
          gofmt::Errorf("extension %s: %s is set in a root environment; refusing to write a moved config root", verb,
                        "VORMEL_SYSTEM_ETC"));
    return errors::Ok();
  }
  // An ordinary user may not pass the forms only the elevated re-run sets.
  if (!a.staged.empty() || machine_uninstall)
    return errors::Fail(gofmt::Errorf("extension %s: %w", verb, ErrElevatedOnly));
  return errors::Ok();
}

Status CheckExtensionArity(const std::string& verb, const ExtensionArgs& a) {
  const cli_help::Node& node = HelpNode({"extension", verb});
  if (verb == "list" && !a.names.empty())
    return errors::Fail(UsageErrorf(node, "extension list: unexpected argument(s): %s", JoinArgs(a.names)));
  // Update and verify take any number of names, including none. List takes none, and the remaining
  // verbs take exactly one.
  if ((verb == "enable" || verb == "disable" || verb == "install" || verb == "uninstall") && a.names.size() != 1)
    return errors::Fail(UsageErrorf(node, "extension %s: expected one <name>, got %d", verb, a.names.size()));
  if (verb == "uninstall" && a.user_only && a.machine)
    return errors::Fail(
        UsageErrorf(node, "extension uninstall: --user-only and --machine name different copies; give one"));
  // Options pass only on a non-staged run and, for update, only with exactly one name. For
  // example, "update a b --color" is refused, while "install a --color" is accepted.
  if (!a.options.empty() && (!a.staged.empty() || (verb == "update" && a.names.size() != 1)))
    return errors::Fail(UsageErrorf(node, "extension %s: unexpected option(s): %s", verb, JoinArgs(a.options)));
  return errors::Ok();
}

errors::Result<std::string> AskConflict(const std::vector<std::string>& path, const std::string& owner,
                                        const std::string& candidate) {
  std::string words;
  // Joins the command path with spaces, so ["git", "log"] becomes "git log".
  for (const auto& w : path) words += (words.empty() ? "" : " ") + w;
  // Returns the extension that should run the path: the candidate if the user consents, otherwise
  // the current owner.
  if (vormel::ext_wiring::Consent(
          gofmt::Sprintf("%q is provided by %s; run it with %s instead", words, owner, candidate)))
    return candidate;
  return owner;
}

Status WriteOut(const std::string& text) {
  cli_help::WriteStdout(text);
  return errors::Ok();
}

Status RunInstall(const ExtensionArgs& a) {
  // A non-empty --staged marks the elevated re-run, which takes its own path.
  if (!a.staged.empty()) return RunStagedMachineInstall(a);
  // Under root this resolves to the elevating account, not root.
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return errors::Fail(account.error());
  return InstallOne(a.names[0], *account, a);
}

errors::Result<bool> UpdateScope(const ext_registry::Account& acct, const std::string& name, const ExtensionArgs& a) {
  auto roots = ext_registry::Production();
  // Returns true for the account's own copy, which wins when both copies exist. The machine copy
  // is considered only without --user-only. If neither copy is found, it fails with a hint to
  // install.
  if (roots.AccountRegistry(acct.home, acct.uid).Get(name)) return true;
  if (!a.user_only && roots.Machine().Get(name)) return false;
  return errors::Fail(
      gofmt::Errorf("extension update %s: not installed (no copy to update): use %s extension install %s", name,
                    vormel::paths::CurrentNames().Daemon, name));
}

Status RunUpdate(const ExtensionArgs& a) {
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return errors::Fail(account.error());
  std::vector<ExtensionArgs> targets;
  // Every named extension is resolved before anything is installed, so an unknown name fails with
  // no change made.
  if (!a.names.empty()) {
    for (const auto& n : a.names) {
      auto own = UpdateScope(*account, n, a);
      if (!own) return errors::Fail(own.error());
      ExtensionArgs t = a;
      t.names = {n};
      t.user_only = *own;
      targets.push_back(std::move(t));
    }
  } else {
    auto holder = NewExtensionInstaller();
    for (const auto& row : holder->installer.Rows(*account)) {
      // Rows with version "-" are skipped. The remaining rows are kept only when their scope
      // matches --user-only: account rows with it, machine rows without.
      if (row.version == "-") continue;
      if ((row.scope == "account") != a.user_only) continue;
      ExtensionArgs t = a;
      t.names = {row.name};
      targets.push_back(std::move(t));
    }
  }
  // Stops at the first failed install. Updates that already succeeded stay in place.
  for (const auto& t : targets) {
    if (auto st = InstallOne(t.names[0], *account, t); !st) return st;
  }
  return errors::Ok();
}

Status RunList(const ExtensionArgs& a) {
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return errors::Fail(account.error());
  auto holder = NewExtensionInstaller();
  auto rows = holder->installer.Rows(*account);
  std::ostringstream out;
  // Plain output writes the machine rows first, then the account rows unless --machine was given.
  if (a.plain) {
    ext_install::WritePlain(out, rows, "machine");
    if (!a.machine) ext_install::WritePlain(out, rows, "account");
  } else {
    ext_install::WriteRows(out, rows);
  }
  return WriteOut(out.str());
}

Status RunVerify(const ExtensionArgs& a) {
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return errors::Fail(account.error());
  auto holder = NewExtensionInstaller();
  std::string out;
  int refused = 0;
  // Every result is printed, then the run fails if any copy was refused. For example, one bad copy
  // out of three prints three lines and returns "1 copy(ies) refused".
  for (const auto& r : holder->installer.Verify(vormel::context::Background(), *account, a.names)) {
    if (r.err) {
      out += gofmt::Sprintf("✗ %s %s (%s): %v\n", r.name, r.version, r.scope, r.err.Text());
      refused++;
    } else {
      out += gofmt::Sprintf("✓ %s %s (%s): signed evidence and every file check out\n", r.name, r.version, r.scope);
    }
  }
  cli_help::WriteStdout(out);
  if (refused > 0) return errors::Fail(gofmt::Errorf("extension verify: %d copy(ies) refused", refused));
  return errors::Ok();
}

Status RunEnable(const ExtensionArgs& a) { return RunExtensionAllow(a, true); }
Status RunDisable(const ExtensionArgs& a) { return RunExtensionAllow(a, false); }

// Built once on first call. The keys are the only sub-verbs RunExtension accepts.
const std::map<std::string, Status (*)(const ExtensionArgs&), std::less<>>& ExtensionVerbs() {
  static const std::map<std::string, Status (*)(const ExtensionArgs&), std::less<>> verbs = {
      {"install", RunInstall}, {"update", RunUpdate}, {"uninstall", RunExtensionRemove},
      {"list", RunList},       {"verify", RunVerify}, {"enable", RunEnable},
      {"disable", RunDisable}};
  return verbs;
}

Status RunExtension(const Args& args) {
  const cli_help::Node& node = HelpNode({"extension"});
  // A missing sub-verb or a help word prints the extension group's help and succeeds.
  if (args.empty() || cli_help::IsHelpWord(args[0])) {
    HelpTree().PrintVerbHelp(node, nullptr);
    return errors::Ok();
  }
  auto it = ExtensionVerbs().find(args[0]);
  if (it == ExtensionVerbs().end()) return errors::Fail(UsageErrorf(node, "extension: unknown subcommand %q", args[0]));
  ExtensionArgs a;
  // Parsing can end the run after printing help. The root guard runs before the arity check, so a
  // refused root run reports that refusal instead of a usage error.
  auto stop = ParseExtensionArgs(args[0], Args(args.begin() + 1, args.end()), a);
  if (!stop) return errors::Fail(stop.error());
  if (*stop) return errors::Ok();
  if (auto st = ExtensionGuard(args[0], a); !st) return st;
  if (auto st = CheckExtensionArity(args[0], a); !st) return st;
  return it->second(a);
}

const Verb kExtension{"extension", RunExtension};

}  // namespace

const errors::Error ErrElevatedOnly =
    errors::New("--staged, --machine with --uid, and the allow-list write are set only by the elevated re-run");

Status InstallOne(const std::string& name, const ext_registry::Account& account, const ExtensionArgs& a) {
  auto holder = NewExtensionInstaller();
  ext_install::Installer& in = holder->installer;
  // Conflicts are asked about only on a terminal. Otherwise the installer keeps whatever ask it
  // was built with.
  if (stdinIsTerminal()) in.ask = AskConflict;
  ext_install::InstallRequest q;
  q.name = name;
  q.account = account;
  // --user-only selects the account scope. Every other install goes to the machine.
  q.scope = a.user_only ? "account" : "machine";
  q.override_paths = a.override_paths;
  q.keep_paths = a.keep_paths;
  q.options = a.options;
  q.enable = a.enable;
  q.purge = a.purge;
  // Prepare runs for both scopes. An account install is placed directly without elevation, while a
  // machine install is handed to ElevateMachineInstall with the prepared result.
  auto prepared = in.Prepare(vormel::context::Background(), q);
  if (!prepared) return errors::Fail(gofmt::Errorf("extension install %s: %w", name, prepared.error()));
  if (q.scope == "account") {
    auto placed = in.InstallAccount(vormel::context::Background(), q, *prepared);
    if (!placed) return errors::Fail(gofmt::Errorf("extension install %s: %w", name, placed.error()));
    return WriteOut(
        gofmt::Sprintf("✓ %s %s installed for %s (own copy)\n", placed->name, placed->version, account.name));
  }
  return ElevateMachineInstall(in, q, *prepared);
}

}  // namespace vormeld
