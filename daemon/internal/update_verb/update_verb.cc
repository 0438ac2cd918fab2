/*
 * Runs the update verb: it parses the flags, asks the release client how far this build is behind
 * its channel, and prints that report. Unless the build is up to date without --force, it exports
 * the mode, runs the channel's installer, prints path advice, verifies the service and hands over
 * to status on the new binary. Each outside step goes through one of the namespace-scope
 * std::function hooks, so tests can swap any of them. An up-to-date report still gets verified
 * unless the mode is dry.
 */
#include "daemon/internal/update_verb/update_verb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/buildinfo/buildinfo.h"
#include "daemon/internal/path_advice/path_advice.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/running_build/running_build.h"

// Lets execve hand the new binary this process's environment, including the VORMEL_UPDATE_MODE
// that RunUpdate set with setenv.
extern char** environ;

namespace vormel::update_verb {

namespace {

// Passed to AwaitServiceBuild as the limit and poll interval of the default verification.
constexpr auto kVerifyLimit = std::chrono::seconds(2);
constexpr auto kVerifyInterval = std::chrono::milliseconds(200);

// The daemon's name, used in every message and as the component the release client and the
// installer are asked about; tests see "vormeld".
std::string Component() { return paths::CurrentNames().Daemon; }

// Default body of the afterUpdateVerify hook: it checks against the system etc directory.
errors::Status DefaultAfterUpdateVerify(std::FILE* out) {
  return VerifyAfterUpdate(out, paths::SystemEtc(), kVerifyLimit, kVerifyInterval);
}

// Goes through the hook rather than VerifyAfterUpdate so tests can replace it. A failure gets the
// "<comp> update" prefix, e.g. "vormeld update: the service is not running the installed build:
// x".
errors::Status VerifyUpdatedService(std::FILE* out) {
  if (auto st = afterUpdateVerify(out); !st) return errors::Fail(errors::Wrap(Component() + " update", st.error()));
  return errors::Ok();
}

}  // namespace

std::function<errors::Result<update::Report>(const context::Context&, std::string_view, std::string_view)>
    dryRunUpdate = update::DryRun;
std::function<errors::Status(std::string_view, const update::Channel&, int)> runUpdateInstaller = update::RunOn;
std::function<errors::Status(std::FILE*)> reexecAfterUpdate = ReexecStatus;
std::function<errors::Status(std::FILE*)> afterUpdateVerify = DefaultAfterUpdateVerify;
std::function<errors::Result<std::string>()> selfPath = running_build::SelfPath;

// Precedence among the three flags is decided by ModeOf, not here, so any combination parses.
void RegisterUpdateFlags(cli_help::FlagSet& fs) {
  fs.Bool("dry", false, "print the update plan only, then exit");
  fs.Bool("auto", false, "apply unattended; restart only if changed");
  fs.Bool("force", false, "reinstall everything (binary + spawn policy + boot-unit) + restart");
}

// The first set flag in this order wins: --auto --force gives "force", --force --dry gives "dry",
// and no flag gives "apply".
std::string ModeOf(bool dry, bool force, bool auto_) {
  if (dry) return "dry";
  if (force) return "force";
  if (auto_) return "auto";
  return "apply";
}

errors::Status VerifyAfterUpdate(std::FILE* out, const std::string& etc_dir, std::chrono::nanoseconds limit,
                                 std::chrono::nanoseconds interval) {
  const running_build::ServiceBuild sb = running_build::AwaitServiceBuild(etc_dir, limit, interval);
  // A failure while waiting ends the check. A build that was not measured is not an error: it only
  // means no boot unit exists.
  if (sb.err) return errors::Fail(sb.err);
  const std::string comp = Component();
  if (!sb.measured) {
    return offline_verbs::Write(out, comp + ": no boot unit is installed, so no running service to verify\n");
  }
  // With a guard installed, the message vouches for the guard as well as the payload.
  if (running_build::InstalledGuardPath()) {
    return offline_verbs::Write(
        out, comp + " " + sb.build.detail + "; payload and " + comp + "-guard are the installed build\n");
  }
  return offline_verbs::Write(out, comp + " " + sb.build.detail + "; the service runs the installed build\n");
}

errors::Status ReexecStatus(std::FILE* out) {
  const std::string comp = Component();
  if (auto self = selfPath()) {
    if (auto st = offline_verbs::Write(out, "-> running " + comp + " status on the new build…\n"); !st) return st;
    // execve replaces the process image, so anything still buffered in stdio would be lost without
    // this flush.
    std::fflush(nullptr);
    std::string path = *self, verb = "status";
    // execve needs mutable char pointers, so the path and verb are copied into local strings.
    // argv[0] is the path itself.
    char* argv[] = {path.data(), verb.data(), nullptr};
    ::execve(path.c_str(), argv, environ);
    // Still here: the new binary could not be started.
  }
  // Reached when the self path is unknown or execve returned. The hint is printed and the result
  // is Ok, so a failed hand-over does not fail the update.
  return offline_verbs::Write(out, comp + " update done — run `" + comp + " status` to verify.\n");
}

errors::Status RunUpdate(const offline_verbs::Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld update");
  RegisterUpdateFlags(fs);
  auto help = env.parse_flags("update", fs, args);
  if (!help) return errors::Fail(help.error());
  // A true parse result ends the verb with Ok before any release lookup.
  if (*help) return errors::Ok();
  if (!fs.Args().empty()) {
    std::string rest;
    // Joins the stray words with single spaces, e.g. "now" becomes "update: unexpected
    // argument(s): now".
    for (const auto& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
    return errors::Fail(env.usage("update", nullptr, "update: unexpected argument(s): " + rest));
  }
  const std::string comp = Component();
  // The dry run comes first even under --force, because its report supplies the Channel whose
  // installer runs.
  auto report = dryRunUpdate(context::Context(), comp, buildinfo::Version());
  if (!report) {
    // errors::Is sees through wrapping, so a wrapped "no published release" still becomes a note
    // with Ok.
    if (errors::Is(report.error(), update::ErrNoPublishedRelease)) {
      return offline_verbs::Write(env.out,
                                  comp + " update: no published " + comp + " release yet — channel not active.\n");
    }
    return errors::Fail(report.error());
  }
  // Printed before the mode is looked at, so dry and up-to-date runs show the plan too.
  if (auto st = offline_verbs::Write(env.out, report->String() + "\n"); !st) return st;
  const std::string mode = ModeOf(fs.GetBool("dry"), fs.GetBool("force"), fs.GetBool("auto"));
  // Up to date and not forced: dry stops here, and auto or apply only verify, with no installer
  // and no re-exec.
  if (report->UpToDate && mode != "force") {
    if (mode == "dry") return errors::Ok();
    return VerifyUpdatedService(env.out);
  }
  // The installer learns the mode only through this variable. Overwrite is 1, so an inherited
  // value is replaced.
  if (::setenv("VORMEL_UPDATE_MODE", mode.c_str(), 1) != 0) return errors::Fail(errors::SyscallError("setenv", errno));
  // The installer writes to env.out's descriptor directly, so buffered text must reach it first to
  // keep the output in order.
  std::fflush(nullptr);
  if (auto st = runUpdateInstaller(comp, report->Channel, ::fileno(env.out)); !st) return st;
  if (mode == "dry") return errors::Ok();
  // Advice needs the self path; if it cannot be learned, the advice is skipped without error.
  if (auto self = selfPath()) {
    if (std::string advice = path_advice::ForSelf(*self); !advice.empty()) {
      if (auto st = offline_verbs::Write(env.out, "\n==> Next steps\n" + advice + "\n"); !st) return st;
    }
  }
  // A stale service ends the verb here, so status is never re-executed on a failed update.
  if (auto st = VerifyUpdatedService(env.out); !st) return st;
  return reexecAfterUpdate(env.out);
}

}  // namespace vormel::update_verb
