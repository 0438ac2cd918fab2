/*
 * Runs the offline `tenant add` and `auth` verbs, which both enroll one key argument for the
 * invoking account through EnrollKey. RunTenant only dispatches its `add` word, and prints help
 * for no words or a help word. `tenant add` needs an explicit --data-dir, while `auth` lets
 * ResolveDataDir choose one and reports the dir and its source first. Each verb parses flags,
 * checks the argument count, looks up the invoking user and then enrolls, stopping at the first
 * failure.
 */
#include "core/gofmt/gofmt.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/offline_verbs/verbs.h"

namespace vormel::offline_verbs {

namespace {

// Shared by RegisterAuthFlags and AddTenantFlags so both flag sets describe the same lookup order.
constexpr std::string_view kResolvedDataDirUsage =
    "vormeld data `dir` (default: installed boot unit, then the tree of the user this run is for — under sudo the "
    "human who elevated, otherwise this account (root's own included))";

}  // namespace

void RegisterAuthFlags(cli_help::FlagSet& fs) { fs.String("data-dir", "", std::string(kResolvedDataDirUsage)); }

void RegisterAddKeyFlags(cli_help::FlagSet& fs) {
  fs.String("data-dir", "", "vormeld data `dir` (required; `vormeld auth` resolves a default)");
}

void AddTenantFlags(cli_help::FlagSet& fs) { fs.String("data-dir", "", std::string(kResolvedDataDirUsage)); }

errors::Status RunTenant(const Env& env, const Args& args) {
  if (args.empty() || IsHelpWord(args[0])) {
    env.print_help("tenant");
    return errors::Ok();
  }
  // Only the words after `add` go on, so `tenant add --data-dir x key` parses as `--data-dir x
  // key`.
  if (args[0] == "add") return RunTenantAddKey(env, Args(args.begin() + 1, args.end()));
  return errors::Fail(env.usage("tenant", nullptr, gofmt::Sprintf("tenant: unknown subcommand %q", args[0])));
}

errors::Status RunTenantAddKey(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld tenant add");
  RegisterAddKeyFlags(fs);
  auto handled = env.parse_flags("tenant add", fs, args);
  if (!handled) return errors::Fail(handled.error());
  // A true result means flag parsing already answered the call, so the verb succeeds and enrolls
  // nothing.
  if (*handled) return errors::Ok();
  std::string dir = fs.GetString("data-dir");
  // Unlike `auth`, no default is resolved here, so an empty flag is a usage error.
  if (dir.empty()) return errors::Fail(env.usage("tenant add", &fs, "tenant add: --data-dir is required"));
  if (fs.Args().size() != 1) {
    return errors::Fail(
        env.usage("tenant add", nullptr,
                  gofmt::Sprintf("tenant add: expected <pubkey|@file>, got %d argument(s)", fs.Args().size())));
  }
  auto account = InvokingUser();
  if (!account) return errors::Fail(errors::Wrap("tenant add", account.error()));
  return EnrollKey(dir, *account, fs.Args()[0], env.Now(), env.out, env.err);
}

errors::Status RunAuth(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld auth");
  RegisterAuthFlags(fs);
  auto handled = env.parse_flags("auth", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  if (fs.Args().size() != 1) {
    return errors::Fail(env.usage(
        "auth", nullptr, gofmt::Sprintf("auth: expected <pubkey|@file>, got %d argument(s)", fs.Args().size())));
  }
  auto account = InvokingUser();
  if (!account) return errors::Fail(errors::Wrap("auth", account.error()));
  // The flag value, empty when not given, goes to ResolveDataDir, whose result carries both the
  // dir and its source.
  auto dir = ResolveDataDir(fs.GetString("data-dir"));
  if (!dir) return errors::Fail(errors::Wrap("auth", dir.error()));
  // A failed write stops the verb before any key is enrolled.
  if (auto st = Write(env.out, gofmt::Sprintf("auth: using data dir %s (from %s)\n", dir->dir, dir->source)); !st) {
    return st;
  }
  return EnrollKey(dir->dir, *account, fs.Args()[0], env.Now(), env.out, env.err);
}

}  // namespace vormel::offline_verbs
