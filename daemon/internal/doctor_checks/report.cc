/*
 * Builds and prints the doctor report. RunDoctor parses the flags, checks the service-identity
 * triple and the relayed sessions verdict, and gets a Config from NewDiagnosticConfig. That config
 * takes sockets and data dir from the flags first and the installed boot unit second.
 * ExecuteDoctor then runs RenderDiagnostic, which prints host, socket, boot, version, tenant and
 * registration rows in that order. Meanwhile one thread samples the host and another asks the
 * service manager. When a root re-run is possible, the report is held in a buffer so the root
 * run's output can replace it.
 */
#include "daemon/internal/doctor_checks/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/buildinfo/buildinfo.h"
#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/path_advice/path_advice.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/running_build/running_build.h"
#include "daemon/internal/service_unit/boot_unit.h"

namespace vormel::doctor_checks {

// A twentieth of a second of CPU (five clock ticks a processor) is enough
// for a health line, and keeps the doctor near the speed of its checks.
std::function<protocol::HostStats()> collectHostStats = [] {
  return os_metrics::CollectWithin(std::chrono::milliseconds(50));
};

namespace {

constexpr std::string_view kPath = "doctor";

errors::Result<std::string> HomeForThisAccount() {
  // A non-empty $HOME wins. Otherwise the home comes from the passwd entry of the effective uid,
  // and an entry with an empty home is an error.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  uid_t euid = osys::Geteuid();
  auto u = osys::LookupUserId(euid);
  if (!u) return errors::Fail(errors::Wrap(fmt::format("no $HOME and no passwd entry for uid {}", euid), u.error()));
  if (u->home.empty())
    return errors::Fail(errors::New(fmt::format("no $HOME and uid {} has no home directory in passwd", euid)));
  return u->home;
}

// Only the service account may read its sessions; a root re-run shows what
// the invoking doctor measured.
void RenderSessionsRow(Config& c, doctor::Rows& rows) {
  // Sessions are measured only when this process runs as the service uid, and the result is kept
  // in measured_sessions. A relayed Note stays a Note, and any other relayed code prints as a
  // passing row.
  if (c.uid == c.service_uid) {
    Coded s = c.CheckSessions();
    c.measured_sessions = s;
    rows.ByOutcome(s.code, "sessions", s.detail);
  } else if (c.relayed_sessions) {
    std::string detail = c.relayed_sessions->detail + " [measured as " + c.service_user + " by the invoking doctor]";
    if (c.relayed_sessions->code == doctor::kOutcomeNote) {
      rows.Note("sessions", detail);
    } else {
      rows.Row(true, "sessions", detail);
    }
  } else {
    rows.Unmeasured("sessions",
                    "run `" + c.names.Daemon + " doctor` as " + c.service_user + " for session introspection");
  }
}

}  // namespace

void RegisterDoctorFlags(cli_help::FlagSet& fs) {
  const std::string etc = paths::SystemEtc();
  fs.String("data-dir", "", "data `dir` (default: installed boot unit)");
  fs.String("socket", "", "local-link unix socket `path` (default: installed boot unit)");
  fs.String("register-socket", "", "gateway register socket `path` (default: installed boot unit)");
  // These defaults repeat the allowlist paths PlaceInstall derives, computed from SystemEtc when
  // the flags are registered.
  fs.String("allowlist", paths::Join({etc, "spawn-allow"}), "spawn-allow uid list `path`");
  fs.String("system-uid-allowlist", paths::Join({etc, "spawn-allow-system-uids"}), "system-uid opt-in `path`");
  fs.Bool("fix", false, "repair failed checks (asks consent)");
  fs.Bool("yes", false, "skip consent prompts (unattended --fix)");
  // -1 is the "not given" value that ParseServiceIdentity counts.
  fs.Int64("service-uid", -1, "service `uid` (default: the --data-dir owner; set by a root re-read)");
  fs.String("service-user", "", "service `user` (see --service-uid)");
  fs.String("service-home", "", "service home `dir` (see --service-uid)");
  fs.String("sessions-verdict", "", "relayed sessions `verdict` (root re-read; display only)");
}

errors::Result<std::optional<ServiceIdentity>> ParseServiceIdentity(std::int64_t uid, const std::string& user,
                                                                    const std::string& home) {
  // Counts the parts given. uid 501 with a user but no home gives 2, which is an error. None gives
  // an empty identity.
  int given = (uid != -1) + !user.empty() + !home.empty();
  if (given == 0) return std::optional<ServiceIdentity>();
  if (given != 3) {
    return errors::Fail(errors::New(
        "doctor: --service-uid, --service-user and --service-home must be given together: a partial set describes no "
        "deployment"));
  }
  return std::optional<ServiceIdentity>(ServiceIdentity{uid, user, home});
}

errors::Result<DiagnosticConfig> NewDiagnosticConfig(const std::string& data_dir, const std::string& socket,
                                                     const std::string& register_socket, bool fix, bool yes) {
  DiagnosticConfig d;
  Config& c = d.config;
  c = SystemConfig();
  std::string unit_data = service_unit::BootUnitFlag("data-dir");
  std::string unit_register = service_unit::BootUnitFlag("register-socket");
  std::string unit_socket = service_unit::BootUnitFlag("socket");
  bool unit_no_local = !service_unit::BootUnitWithFlag("no-local").empty();
  c.no_local_marker = root_serve::NoLocalMarkerPresent(paths::Join({c.identity_dir, "no-local"}));
  bool sockets_given = !socket.empty() || !register_socket.empty();
  // An explicit --socket or --register-socket sets aside the unit's --no-local; the marker file
  // still counts.
  c.no_local_unit = !sockets_given && unit_no_local;
  c.data_dir = !data_dir.empty() ? data_dir : unit_data;
  // Neither a flag nor the unit names a data dir, so a default is resolved. A failure is kept as
  // text instead of stopping the report.
  if (c.data_dir.empty()) {
    c.data_dir_fabricated = true;
    auto def = offline_verbs::ResolveDataDir("");
    if (def) {
      c.data_dir = def->dir;
    } else {
      c.data_dir_unresolved = def.error().Text();
    }
  }
  // One socket flag is enough to take both sockets from the flags, leaving the other empty rather
  // than filling it from the unit. With neither flags nor unit sockets, the config is marked not
  // installed and d.err is set, yet the config is still returned so the report runs.
  if (sockets_given) {
    c.socket_path = socket;
    c.register_socket = register_socket;
  } else if (!unit_socket.empty() || !unit_register.empty()) {
    c.socket_path = unit_socket;
    c.register_socket = unit_register;
  } else {
    d.err = ErrRegisterSocketUnknown;
    c.not_installed = true;
  }
  auto home = HomeForThisAccount();
  // A missing home is the only failure that stops the config from being built.
  if (!home) return errors::Fail(errors::Wrap("resolve home dir", home.error()));
  c.home = *home;
  c.fix = fix;
  c.yes = yes;
  c.consent = doctor::PromptOn(stdin, stderr);
  // A root run with no known data dir takes the service identity from whoever elevated. RunDoctor
  // replaces it when the identity flags are given.
  if (!c.service_identity && osys::Geteuid() == 0 && c.data_dir_fabricated) {
    if (auto by = paths::ElevatedBy()) {
      c.service_identity = ServiceIdentity{by->UID, by->Name, by->Home};
      c.elevated_how = by->Reason;
    }
  }
  return d;
}

errors::Status RenderDiagnostic(Config& c, doctor::Rows& rows) {
  // The host sample waits out a CPU window; take it while the other checks
  // run instead of after them. The thread is joined before the sample is
  // read, and on every early return by its owner's destructor.
  protocol::HostStats sample;
  auto sampler =
      context::Thread::Start(context::Context(), [&sample](const context::Context&) { sample = collectHostStats(); });
  // If the thread cannot start, the sample is taken here, before any row.
  if (!sampler) sample = collectHostStats();
  c.ResolveServiceUser();
  c.refused.clear();
  c.measured_sessions.reset();
  // The service manager's answer costs process starts too: ask it beside the
  // host and socket rows, from a copy of the settings so the rows may change
  // theirs. Only a run that repairs nothing can keep it: a repair may load or
  // restart the service before the boot rows read it.
  std::optional<std::pair<bool, std::string>> early_loaded;
  std::optional<context::Thread> asker;
  // Skipped when fixing or when an answer is already memoised.
  if (!c.fix && !c.loaded_memo) {
    auto started = context::Thread::Start(
        context::Context(), [ask = c, &early_loaded](const context::Context&) { early_loaded = ask.AskLoaded(); });
    if (started) asker.emplace(std::move(*started));
  }
  const std::string& daemon = c.names.Daemon;
  rows.Block(fmt::format("{:<24} {}\n\n", daemon, buildinfo::Version()));

  // Host rows.
  auto self = c.executable ? c.executable() : errors::Result<std::string>(errors::Fail(errors::New("")));
  std::string self_path = self ? *self : daemon;
  struct stat st{};
  if (::stat(self_path.c_str(), &st) == 0) {
    rows.Row(true, daemon, self_path);
  } else {
    rows.Row(false, daemon, "not found at " + self_path);
  }
  if (std::string advice = path_advice::ForSelf(self_path); !advice.empty()) {
    rows.Note("PATH", paths::Dir(self_path) + " is not on your PATH — a new shell cannot run `" + daemon + "`");
    rows.Block(path_advice::IndentBlock(advice));
  }
  Coded data = c.CheckDataDir();
  // Only Fail and Unmeasured keep their code; any other code, Note included, is passed as 0.
  rows.ByOutcome(data.code == doctor::kOutcomeFail || data.code == doctor::kOutcomeUnmeasured ? data.code : 0,
                 "data dir", data.detail);
  Coded user_root = c.CheckUserRoot();
  rows.ByOutcome(user_root.code, "user root", user_root.detail);
  Verdict helper = c.CheckSpawnHelper();
  rows.Row(helper.ok, "spawn helper", helper.detail);
  // A failed helper row is followed by the block for removing the retired helper.
  if (!helper.ok) rows.Block(RemoveRetiredHelperBlock(c.spawn_helper));
  AccountVerdict account = c.CheckTenantAccount();
  if (account.code == doctor::kOutcomeUnmeasured) {
    rows.Unmeasured("tenant account", account.detail);
  } else if (account.code == doctor::kOutcomeFail) {
    rows.Row(false, "tenant account", account.detail);
    rows.Block(account.block);
  } else {
    rows.Row(true, "tenant account", account.detail);
  }

  // Socket rows.
  Coded reg = c.CheckRegisterSocket();
  bool reachable = false;
  // Code 1 gives an Unmeasured row and code 2 a failing row with the gateway block. Any other
  // code, Note included, counts as reachable, so a refused-but-present socket feeds the
  // registration inference as reachable.
  if (reg.code == 1) {
    rows.Unmeasured("register socket", reg.detail);
  } else if (reg.code == 2) {
    rows.Row(false, "register socket", reg.detail);
    rows.Block(c.register_socket_block);
  } else {
    rows.Row(true, "register socket", reg.detail);
    reachable = true;
  }
  Coded transport = c.CheckTransport();
  rows.ByOutcome(transport.code, "transport", transport.detail);
  Coded aqua_first = c.CheckAquaFirst();
  rows.ByOutcome(aqua_first.code, "aqua first", aqua_first.detail);
  Coded local = c.CheckLocalLink();
  rows.ByOutcome(local.code == doctor::kOutcomeFail || local.code == doctor::kOutcomeUnmeasured ? local.code : 0,
                 "local link", local.detail);
  Coded shared = c.CheckSharedUploads();
  rows.ByOutcome(shared.code, "shared uploads", shared.detail);

  // Boot rows.
  if (asker) {
    asker->Join();
    // Joined before the boot rows. The early answer is used only if no row has set the memo in the
    // meantime.
    if (!c.loaded_memo) c.loaded_memo = early_loaded;
  }
  Verdict boot = c.CheckBootUnit();
  rows.Row(boot.ok, "boot unit", boot.detail);
  for (const auto& p : c.BootUnitExecStartProblems()) rows.Note("boot unit argv", p);
  Verdict scheme = c.CheckDaemonScheme();
  rows.Row(scheme.ok, "daemon scheme", scheme.detail);
  c.RenderAquaRow(rows);

  // Version rows.
  auto [loaded, domain] = c.BootUnitLoaded();
  std::vector<std::pair<std::string, std::string>> operational, versions;
  operational.emplace_back("service", c.ServiceDetail(loaded, domain));
  // Joined only here, so the CPU window overlaps the host, socket and boot rows.
  if (sampler) sampler->Join();
  std::string metrics = HostStatsLine(sample);
  if (sample.thermal == 0 && c.goos == "darwin") {
    metrics += "  (thermal needs the powermetrics sudoers rule — see `" + daemon + " osmetrics`)";
  }
  operational.emplace_back("metrics", metrics);
  // The installed build version, or this binary's own version when none is found.
  std::string installed = running_build::InstalledBuildVersion().value_or(buildinfo::Version());
  running_build::RunningBuild build = running_build::CheckRunningBuild(c.identity_dir, installed, loaded);
  Verdict version{build.Current(), build.detail};
  // Only a stale running version is offered a restart, and only under --fix.
  if (!version.ok && c.fix) version = c.FixStaleRunningVersion(build.detail, installed);
  rows.Row(version.ok, "version", version.detail);
  versions.emplace_back(daemon, buildinfo::Version() + " installed");
  versions.emplace_back("running", root_serve::ReadRunningVersion(c.identity_dir).value_or("not recorded"));

  // Tenant rows.
  Coded tenants = c.CheckTenants();
  rows.ByOutcome(tenants.code, "tenants", tenants.detail);
  if (tenants.code == doctor::kOutcomeFail) {
    auto [shut_out, mismatches] = c.TenantOwnershipProblems();
    // The ownership block appears only on a Fail that names shut-out tenants or mismatches.
    if (!shut_out.empty() || !mismatches.empty()) rows.Block(TenantOwnershipBlock(c.data_dir, shut_out, mismatches));
  }
  RenderSessionsRow(c, rows);
  c.RenderExtensionRows(rows);

  // Registration.
  RegisterView view = c.RegisteredView();
  // A refused register record is Unmeasured. Otherwise the check runs when the socket row's code
  // was not 1 or a live record exists; if neither holds, the row points back to the socket row.
  if (!view.refused_path.empty()) {
    c.NoteRefused(view.refused_path);
    rows.Unmeasured("registered", "needs root to read — the register state record " + view.refused_path);
  } else if (reg.code != 1 || view.live) {
    Verdict r = c.CheckRegistered(boot.ok, reachable, view);
    rows.Row(r.ok, "registered", r.detail);
  } else {
    rows.Unmeasured("registered", "needs root to read — see the register socket row above");
  }

  rows.Legend();
  rows.Section("operational", operational);
  rows.Section("versions", versions);
  // The report is complete before this, so a failed repair shows in the exit status without
  // cutting rows.
  if (c.fix_err) return errors::Fail(c.fix_err);
  return errors::Ok();
}

errors::Status RunDoctor(const offline_verbs::Env& env, const std::vector<std::string>& args) {
  cli_help::FlagSet fs("vormeld doctor");
  RegisterDoctorFlags(fs);
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  // A help request ends here with no report.
  if (*help) return errors::Ok();
  if (!fs.Args().empty()) {
    return errors::Fail(
        env.usage(kPath, &fs, "doctor: unexpected argument " + gofmt::Quote(fs.Args()[0]) + " (doctor takes none)"));
  }
  auto identity =
      ParseServiceIdentity(fs.GetInt64("service-uid"), fs.GetString("service-user"), fs.GetString("service-home"));
  if (!identity) return errors::Fail(env.usage(kPath, &fs, identity.error().Text()));
  auto relayed = DecodeSessionsVerdict(fs.GetString("sessions-verdict"));
  if (!relayed) return errors::Fail(env.usage(kPath, &fs, relayed.error().Text()));
  auto d = NewDiagnosticConfig(fs.GetString("data-dir"), fs.GetString("socket"), fs.GetString("register-socket"),
                               fs.GetBool("fix"), fs.GetBool("yes"));
  if (!d) return errors::Fail(d.error());
  Config& c = d->config;
  c.allowlist = fs.GetString("allowlist");
  c.system_uid_allowlist = fs.GetString("system-uid-allowlist");
  if (*identity) {
    c.service_identity = *identity;
    // Explicit identity flags replace an identity guessed from elevation and clear its reason.
    c.elevated_how.clear();
  }
  c.relayed_sessions = *relayed;
  return ExecuteDoctor(c, env.out);
}

errors::Status ExecuteDoctor(Config& c, std::FILE* out) {
  elevate::Writer to_out = [out](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
    return errors::Ok();
  };
  // With a root re-run possible the report is held back: the root run's
  // report may stand in for it.
  bool buffered = c.may_elevate && c.may_elevate();
  std::string buf;
  // Buffered rows collect in buf. Otherwise each chunk is written and flushed as it comes.
  doctor::Rows rows = buffered ? doctor::Rows::Into(buf) : doctor::Rows([&](std::string_view s) { (void)to_out(s); });
  auto st = RenderDiagnostic(c, rows);
  if (buffered) {
    // A root re-read that succeeds replaces this report entirely and returns Ok whatever st was. A
    // root fix re-run returns this run's status without printing the buffer. Only when neither is
    // taken is the buffered report printed.
    if (c.OfferRootReRead(to_out)) return errors::Ok();
    if (c.OfferRootFixReRun(to_out)) return st;
    (void)to_out(buf);
  }
  c.WriteElevationNote(to_out);
  std::fflush(out);
  return st;
}

}  // namespace vormel::doctor_checks
