// `socket`, `status` and `setup`: the verbs that run on the doctor's
// configuration.
#include <unistd.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/doctor_checks/report.h"
#include "daemon/internal/host_verbs/host_verbs.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/tenant_store/keys.h"

namespace vormel::host_verbs {

// These are the default values of the replaceable hooks the header declares. RunSetup and
// SetupTenantBootstrap call through them, so a test can swap any of them with osys::Override.
std::function<errors::Status(const offline_verbs::Env&, const Args&)> runDoctor =
    [](const offline_verbs::Env& env, const Args& args) { return doctor_checks::RunDoctor(env, args); };
std::function<errors::Result<std::string>()> invokingUser = [] { return offline_verbs::InvokingUser(); };
// With an empty name, ResolveDataDir picks the tree itself. The source it returns is checked in
// SetupTenantBootstrap.
std::function<errors::Result<offline_verbs::DataDir>()> resolveDataDir = [] {
  return offline_verbs::ResolveDataDir("");
};
// Only the number of listed keys is kept; a listing error is passed up unchanged.
std::function<errors::Result<std::size_t>(const std::string& data_dir, const std::string& user)> countKeys =
    [](const std::string& data_dir, const std::string& user) -> errors::Result<std::size_t> {
  auto keys = tenant_store::ListKeys(data_dir, user);
  if (!keys) return errors::Fail(keys.error());
  return keys->size();
};

namespace {

using offline_verbs::Env;
using offline_verbs::Write;

// Joins args from index from onward with single spaces for error messages, e.g. {"x","y"} from 0
// gives "x y". A start at or past the end gives the empty string.
std::string Joined(const Args& args, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < args.size(); i++) s += (i > from ? " " : "") + args[i];
  return s;
}

}  // namespace

// Only the first argument is checked for a help word, so "--help x" prints help while "x --help"
// is a usage error.
errors::Status RunSocket(const Env& env, const Args& args) {
  if (!args.empty() && offline_verbs::IsHelpWord(args[0])) {
    env.print_help("socket");
    return errors::Ok();
  }
  if (!args.empty()) {
    return errors::Fail(env.usage("socket", nullptr, "socket: unexpected argument(s): " + Joined(args, 0)));
  }
  // A configuration without a known register socket still names the local
  // link: that sentinel rides beside a usable configuration.
  auto d = doctor_checks::NewDiagnosticConfig("", "", "", false, false);
  if (!d) return errors::Fail(d.error());
  // The path is printed with a line end, and a failed write is returned as the verb's error.
  return Write(env.out, d->config.LocalLinkPath() + "\n");
}

void RegisterStatusFlags(cli_help::FlagSet& fs) {
  fs.String("data-dir", "",
            "service data `dir` (default: installed boot unit, then the tree of the user this run is for — under sudo "
            "the human who elevated, otherwise this account (root's own included))");
  fs.String("socket", "", "local-link unix socket `path` (default: installed boot unit)");
  fs.String("register-socket", "", "gateway register socket `path` (default: installed boot unit)");
}

// env.parse_flags returns true when it printed help, and the verb then succeeds. Any positional
// word left over is a usage error.
errors::Status RunStatus(const Env& env, const Args& args) {
  constexpr std::string_view kPath = "status";
  cli_help::FlagSet fs("vormeld status");
  RegisterStatusFlags(fs);
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  if (!fs.Args().empty()) {
    return errors::Fail(env.usage(kPath, &fs, "status: unexpected argument(s): " + Joined(fs.Args(), 0)));
  }
  // Unset flags arrive as empty strings, the same values RunSocket passes for all three.
  auto d = doctor_checks::NewDiagnosticConfig(fs.GetString("data-dir"), fs.GetString("socket"),
                                              fs.GetString("register-socket"), false, false);
  if (!d) return errors::Fail(d.error());
  // The doctor's run without repairs: rows it could not read still get the
  // offer to re-read them as root, or the note naming the command.
  return doctor_checks::ExecuteDoctor(d->config, env.out);
}

// Always returns success; each problem becomes a line on out instead. The checks run in this
// order: invoking user, data directory, a boot-unit tree seen as root, then the key count.
errors::Status SetupTenantBootstrap(std::FILE* out) {
  auto skipped = [out](const errors::Error& err) {
    (void)Write(out, "\nsetup: tenant bootstrap skipped: " + err.Text() + "\n");  // best effort, as every line here
    return errors::Ok();
  };
  auto user = invokingUser();
  if (!user) return skipped(user.error());
  auto dir = resolveDataDir();
  if (!dir) return skipped(dir.error());
  // As root, a tree named by the boot unit belongs to another account, so the bootstrap stops
  // here. A run that is not root, with the same source, goes on to count keys.
  if (dir->source == offline_verbs::kFromBootUnit && osys::Geteuid() == 0) {
    (void)Write(out, "\nsetup: tenant bootstrap skipped: the installed boot unit names " + dir->dir +
                         ", another account's tree — root's tenant tree is root's own, and this legacy unit does not "
                         "name it; re-run the installer to move to the root scheme, or run `vormeld setup` as that "
                         "user\n");
    return errors::Ok();
  }
  auto keys = countKeys(dir->dir, *user);
  // A listing error gets the same enrollment hints as zero keys. gofmt::Quote escapes the name, so
  // ann"x is printed as "ann\"x".
  if (!keys || *keys == 0) {
    (void)Write(out, "\ntenant " + gofmt::Quote(*user) +
                         " has no enrolled keys — knock from a vormel client and approve it here:\n  vormeld devices "
                         "approve\nor enroll one directly: vormeld tenant add --data-dir " +
                         dir->dir + " <pubkey|@file>\n");
    return errors::Ok();
  }
  (void)Write(out, "\ntenant " + gofmt::Quote(*user) + ": " + std::to_string(*keys) + " key(s) enrolled under " +
                       dir->dir + " — nothing to bootstrap\n");
  return errors::Ok();
}

errors::Status RunSetup(const Env& env, const Args& args) {
  if (!args.empty() && offline_verbs::IsHelpWord(args[0])) {
    env.print_help("setup");
    return errors::Ok();
  }
  // Any argument other than a leading help word is refused before the doctor runs.
  if (!args.empty()) {
    return errors::Fail(env.usage(
        "setup", nullptr,
        "setup: takes no arguments — it is doctor --fix plus the tenant bootstrap; pass flags to doctor itself"));
  }
  // A failed doctor run is only reported. The bootstrap still runs, and since it always succeeds,
  // setup fails only on bad arguments.
  if (auto st = runDoctor(env, {"--fix"}); !st) {
    (void)Write(env.out, "\nsetup: host checks did not fully complete: " + st.error().Text() +
                             "\n       continuing with the parts that need no privilege\n");
  }
  return SetupTenantBootstrap(env.out);
}

}  // namespace vormel::host_verbs
