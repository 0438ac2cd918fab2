/*
 * Runs the `devices` verb group (list, approve, revoke, role) for the invoking account's keys by
 * calling serve::Devices on its data directory, with no daemon involved. RunDevices dispatches on
 * the first word. Each sub-verb builds its own flag set, parses it through env.parse_flags, and
 * checks its argument count. Only then does it call Open, which resolves the account and data dir
 * and reports them on err. FormatDevices prints pending knocks numbered from 1, then a divider,
 * then approved keys with their admission. ResolveApproveArg maps those same numbers back to
 * fingerprints for approve.
 */
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/offline_verbs/verbs.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/serve/devices.h"

namespace vormel::offline_verbs {

namespace {

// One account's device store plus the account name that every store call is given.
struct Opened {
  serve::Devices devices;
  std::string account;
};

// The account and its data directory, resolved only once the verb's flags
// and arguments have passed.
errors::Result<Opened> Open(const Env& env, const cli_help::FlagSet& fs) {
  auto account = InvokingUser();
  if (!account) return errors::Fail(errors::Wrap("devices", account.error()));
  auto dir = ResolveDataDir(fs.GetString("data-dir"));
  if (!dir) return errors::Fail(errors::Wrap("devices", dir.error()));
  // A notice: a failure to show it does not stop the verb.
  (void)Write(env.err, gofmt::Sprintf("devices: tenant %s, data dir %s (from %s)\n", *account, dir->dir, dir->source));
  // The clock lambda holds a reference to env, so the returned Devices may only be used while env
  // is alive.
  std::function<gotime::Time()> now = [&env] { return env.Now(); };
  return Opened{serve::Devices(dir->dir, now), std::move(*account)};
}

// Joins with single spaces for the error text, e.g. {"a","b"} gives "a b".
std::string Join(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Parses the sub-verb's flags; nothing more to do when help was shown.
errors::Result<bool> Parse(const Env& env, std::string_view path, cli_help::FlagSet& fs, const Args& args) {
  return env.parse_flags(path, fs, args);
}

}  // namespace

// Approve's own flags plus the tenant flags shared by every sub-verb; the help texts are what
// users see.
void RegisterApproveFlags(cli_help::FlagSet& fs) {
  fs.String("label", "",
            "`label` for the enrolled key ([A-Za-z0-9._-]{0,32}): the account a pushed notification names as its "
            "sender (from=<label>@<box>/<sid8>); relabel an approved key the same way");
  fs.String("role", "",
            "device `role`: owner (default) may take a session's writer role; viewer may only watch, follow, "
            "snapshot and chat");
  AddTenantFlags(fs);
}

// A missing record or an empty approver means the key was admitted on first use. A record without
// a time is stamped with a default-constructed Time.
std::string AdmissionColumn(const tenant_store::Approval* approval) {
  if (!approval || approval->By.empty()) return "first-use";
  return "approved by " + approval->By + " " + gotime::UTCStamp(approval->At.value_or(gotime::Time{}));
}

// Program names come from paths::CurrentNames, so the pairing hint follows the installed names.
std::string FormatNoDevices(std::string_view auth_synopsis) {
  const std::string& daemon = paths::CurrentNames().Daemon;
  return "no devices approved or pending\n" +
         gofmt::Sprintf(
             "pair one: %s auth %s   (a device that tries to connect shows here as PENDING; approve it "
             "with `%s devices approve`)\n",
             daemon, auth_synopsis, daemon);
}

std::string FormatDevices(const std::vector<protocol::EnrolledKey>& enrolled,
                          const std::vector<protocol::PendingKey>& pending,
                          const std::map<std::string, tenant_store::Approval>& admissions,
                          std::string_view auth_synopsis) {
  // An empty store shows the pairing hint instead of empty sections.
  if (enrolled.empty() && pending.empty()) return FormatNoDevices(auth_synopsis);
  std::string out;
  if (!pending.empty()) {
    out += "PENDING\n";
    // Numbering starts at 1 and matches ResolveApproveArg: "#1" here is pending[0].
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const protocol::PendingKey& p = pending[i];
      std::string device = p.device.empty() ? "" : "  " + p.device;
      out += gofmt::Sprintf("#%d: %s%s  knocks=%d  first=%s  last=%s\n", i + 1, p.fp, device, p.count, p.first_seen,
                            p.last_seen);
    }
  }
  // The divider appears only when both sections are printed.
  if (!pending.empty() && !enrolled.empty()) out += std::string(32, '-') + "\n";
  if (!enrolled.empty()) {
    out += "APPROVED\n";
    for (const protocol::EnrolledKey& k : enrolled) {
      // Admissions are keyed by fingerprint; a key with no entry shows "first-use".
      auto it = admissions.find(k.fp);
      // An empty label prints as an em dash so the columns stay in place.
      std::string label = k.label.empty() ? "—" : k.label;
      std::string device = k.device.empty() ? "" : "  " + k.device;
      out += gofmt::Sprintf("%s  %s%s  %s  %s\n", k.fp, label, device, k.added_at,
                            AdmissionColumn(it == admissions.end() ? nullptr : &it->second));
    }
  }
  return out;
}

errors::Result<std::string> ResolveApproveArg(const std::vector<protocol::PendingKey>& pending, std::string_view arg) {
  // No argument selects the first pending entry, and fails when nothing is pending.
  if (arg.empty()) {
    if (pending.empty()) return errors::Fail(errors::New("devices approve: no pending devices"));
    return pending.front().fp;
  }
  // With 3 pending, "2" gives pending[1].fp, while "0", "4" or a non-number fail. A non-number is
  // reported as index 0 because of value_or(0).
  std::optional<std::int64_t> n = paths::ParseInt(arg);
  if (n && *n >= 1 && std::uint64_t(*n) <= pending.size()) return pending[std::size_t(*n - 1)].fp;
  return errors::Fail(errors::New(
      gofmt::Sprintf("devices approve: index %d out of range (%d pending)", n.value_or(0), pending.size())));
}

errors::Status RunDevices(const Env& env, const Args& args) {
  // No words, or a help word, prints the group's help and counts as success.
  if (args.empty() || IsHelpWord(args[0])) {
    env.print_help("devices");
    return errors::Ok();
  }
  // The sub-verb name is dropped, so each runner sees only its own flags and arguments.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "list") return RunDevicesList(env, rest);
  if (args[0] == "approve") return RunDevicesApprove(env, rest);
  if (args[0] == "revoke") return RunDevicesRevoke(env, rest);
  if (args[0] == "role") return RunDevicesRole(env, rest);
  return errors::Fail(env.usage(
      "devices", nullptr, gofmt::Sprintf("devices: unknown subcommand %q (want list|approve|revoke|role)", args[0])));
}

errors::Status RunDevicesList(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld devices list");
  AddTenantFlags(fs);
  auto handled = Parse(env, "devices list", fs, args);
  if (!handled) return errors::Fail(handled.error());
  // A help request has been answered, so the verb stops without opening the store.
  if (*handled) return errors::Ok();
  // Stray arguments are refused before Open, so nothing is resolved and no notice is printed.
  if (!fs.Args().empty()) {
    return errors::Fail(env.usage("devices list", nullptr, "devices list: unexpected argument(s): " + Join(fs.Args())));
  }
  auto opened = Open(env, fs);
  if (!opened) return errors::Fail(opened.error());
  // The list reports failure through its ok and error fields, not through a status.
  protocol::DevicesListResponse list = opened->devices.List(opened->account);
  if (!list.ok) return errors::Fail(errors::New("devices list: " + list.error));
  auto admissions = opened->devices.Admissions(opened->account);
  if (!admissions) return errors::Fail(errors::Wrap("devices list", admissions.error()));
  return Write(env.out, FormatDevices(list.enrolled, list.pending, *admissions, env.args_synopsis("auth")));
}

errors::Status RunDevicesApprove(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld devices approve");
  RegisterApproveFlags(fs);
  auto handled = Parse(env, "devices approve", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  // Approve takes zero or one argument; more is a usage error.
  if (fs.Args().size() > 1) {
    return errors::Fail(env.usage(
        "devices approve", nullptr,
        gofmt::Sprintf("devices approve: expected [<#>|<fingerprint>], got %d argument(s)", fs.Args().size())));
  }
  auto opened = Open(env, fs);
  if (!opened) return errors::Fail(opened.error());
  std::string arg = fs.Args().empty() ? "" : fs.Args()[0];
  std::string fp = arg;
  // An empty or integer argument is an index into the pending list, so a fingerprint that parses
  // as an integer is read as an index. Any other text is used as a fingerprint as it stands.
  if (arg.empty() || paths::ParseInt(arg)) {
    protocol::DevicesListResponse list = opened->devices.List(opened->account);
    if (!list.ok) return errors::Fail(errors::New("devices approve: " + list.error));
    auto resolved = ResolveApproveArg(list.pending, arg);
    if (!resolved) return errors::Fail(resolved.error());
    fp = *resolved;
  }
  std::string label = fs.GetString("label");
  std::string role = fs.GetString("role");
  // Label and role go through as given, empty when the flag was not set.
  if (auto st = opened->devices.Approve(opened->account, fp, label, role); !st) return st;
  std::string suffix;
  if (!label.empty()) suffix += "  " + label;
  // Only the viewer role is mentioned in the output; owner is the default and goes unmentioned.
  if (role == protocol::RoleViewer) suffix += "  role=viewer";
  // If the result cannot be written, the error is returned and the note after it is skipped.
  if (auto st = Write(env.out, gofmt::Sprintf("approved %s%s\n", fp, suffix)); !st) return st;
  // A note after the result: failing to show it changes nothing.
  (void)Write(env.err, gofmt::Sprintf("devices approve: %s is enrolled, not approved by a person: run `%s devices "
                                      "approve %s` from a Vormel terminal\n",
                                      fp, paths::CurrentNames().Client, fp));
  return errors::Ok();
}

errors::Status RunDevicesRole(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld devices role");
  AddTenantFlags(fs);
  auto handled = Parse(env, "devices role", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  if (fs.Args().size() != 2) {
    return errors::Fail(env.usage(
        "devices role", nullptr,
        gofmt::Sprintf("devices role: expected <fingerprint> <owner|viewer>, got %d argument(s)", fs.Args().size())));
  }
  const std::string& fp = fs.Args()[0];
  const std::string& role = fs.Args()[1];
  // The role is checked before Open, so a bad role is a usage error and the store is never opened.
  if (auto st = protocol::ValidateDeviceRole(role); !st) {
    return errors::Fail(env.usage("devices role", nullptr, "devices role: " + st.error().Text()));
  }
  auto opened = Open(env, fs);
  if (!opened) return errors::Fail(opened.error());
  if (auto st = opened->devices.Role(opened->account, fp, role); !st) return st;
  return Write(env.out, gofmt::Sprintf("role %s %s\n", fp, role));
}

errors::Status RunDevicesRevoke(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld devices revoke");
  AddTenantFlags(fs);
  auto handled = Parse(env, "devices revoke", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  // Revoke takes exactly one fingerprint, passed to Devices as written.
  if (fs.Args().size() != 1) {
    return errors::Fail(
        env.usage("devices revoke", nullptr,
                  gofmt::Sprintf("devices revoke: expected <fingerprint>, got %d argument(s)", fs.Args().size())));
  }
  auto opened = Open(env, fs);
  if (!opened) return errors::Fail(opened.error());
  if (auto st = opened->devices.Revoke(opened->account, fs.Args()[0]); !st) return st;
  return Write(env.out, gofmt::Sprintf("revoked %s\n", fs.Args()[0]));
}

}  // namespace vormel::offline_verbs
