// Re-running doctor as root: the offers made after a report that met paths
// only root may read, the root re-run's command line (which carries this
// deployment's paths, its service identity and the sessions verdict only
// the service account could measure), and the note that names the command
// when no offer can be made.
#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/chain.h"

namespace vormel::doctor_checks {

// Collapses each run of control bytes (below 32, or 127) into one space and trims spaces at both
// ends, so the detail stays on one line. A run before the first printable byte adds nothing, and
// ordinary spaces are kept as they are. Example: "\tdisk\n\nfull " gives "disk full": the tab is
// dropped because out is still empty, the two newlines become one space, and the trailing space is
// trimmed.
std::string SanitizeVerdictDetail(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += ch;
  }
  // Text made only of spaces and control bytes ends here as "", which callers treat as carrying no
  // detail.
  std::size_t a = out.find_first_not_of(" ");
  if (a == std::string::npos) return "";
  std::size_t z = out.find_last_not_of(" ");
  return out.substr(a, z - a + 1);
}

// Only OK and Note verdicts with a non-empty detail are carried, as "ok:<detail>" or
// "warn:<detail>". Any other code, or no verdict, gives nullopt, and ElevatedArgv then leaves
// --sessions-verdict off the root run's command line.
std::optional<std::string> EncodeSessionsVerdict(const std::optional<Coded>& v) {
  if (!v || v->detail.empty()) return std::nullopt;
  std::string word;
  if (v->code == doctor::kOutcomeOK) {
    word = "ok";
  } else if (v->code == doctor::kOutcomeNote) {
    word = "warn";
  } else {
    return std::nullopt;
  }
  return word + ":" + SanitizeVerdictDetail(v->detail);
}

// Reverses EncodeSessionsVerdict. Empty text succeeds with no verdict. The split is at the first
// colon, so the detail may hold more colons: "warn:disk: full" gives a Note with "disk: full". A
// missing colon, an outcome word other than ok or warn, or a detail that sanitizes to "" each fail
// with the flag's text quoted.
errors::Result<std::optional<Coded>> DecodeSessionsVerdict(std::string_view text) {
  if (text.empty()) return std::optional<Coded>();
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(
        errors::New(gofmt::Sprintf("doctor: --sessions-verdict %q: want <%s|%s>%s<detail>", text, "ok", "warn", ":")));
  }
  std::string_view word = text.substr(0, colon);
  if (word != "ok" && word != "warn") {
    return errors::Fail(
        errors::New(gofmt::Sprintf("doctor: --sessions-verdict outcome %q: want %s or %s", word, "ok", "warn")));
  }
  std::string detail = SanitizeVerdictDetail(text.substr(colon + 1));
  if (detail.empty()) {
    return errors::Fail(errors::New(gofmt::Sprintf("doctor: --sessions-verdict %q carries no detail", text)));
  }
  return std::optional<Coded>(Coded{word == "ok" ? doctor::kOutcomeOK : doctor::kOutcomeNote, detail});
}

// Builds the root run's command line: this binary, "doctor", then the deployment's paths and the
// service identity. Without them, root would diagnose its own home and identity instead of this
// deployment. --socket wins over --register-socket, and neither is passed when both are empty.
// --fix and --yes are forwarded unchanged.
errors::Result<Args> Config::ElevatedArgv() const {
  if (data_dir.empty()) {
    return errors::Fail(
        errors::New("no --data-dir resolved: a root re-read would diagnose root's own tree, not this deployment"));
  }
  if (!executable) return errors::Fail(errors::New("no executable seam wired"));
  // Resolving the running binary makes root run this same build rather than whatever a PATH lookup
  // would find.
  auto self = executable();
  if (!self) return errors::Fail(self.error());
  Args argv = {*self,
               "doctor",
               "--data-dir",
               data_dir,
               "--allowlist",
               allowlist,
               "--system-uid-allowlist",
               system_uid_allowlist,
               "--service-uid",
               std::to_string(service_uid),
               "--service-user",
               service_user,
               "--service-home",
               service_home};
  if (!socket_path.empty()) {
    argv.insert(argv.end(), {"--socket", socket_path});
  } else if (!register_socket.empty()) {
    argv.insert(argv.end(), {"--register-socket", register_socket});
  }
  if (auto v = EncodeSessionsVerdict(measured_sessions)) argv.insert(argv.end(), {"--sessions-verdict", *v});
  if (fix) argv.push_back("--fix");
  if (yes) argv.push_back("--yes");
  return argv;
}

// An offer can be made only when some path was refused, the may_elevate seam is wired and agrees,
// and elevate_run is wired. An argv that cannot be built also yields nullopt here without a
// message, while WriteElevationNote prints that reason instead.
std::optional<Args> Config::ElevationReady() const {
  if (refused.empty() || !may_elevate || !may_elevate() || !elevate_run) return std::nullopt;
  auto argv = ElevatedArgv();
  if (!argv) return std::nullopt;
  return *argv;
}

// Writes a count-and-reason header, then each path on its own line indented two spaces; the
// writer's result is ignored.
void WriteRefusedPaths(const elevate::Writer& w, std::string_view explanation, const std::vector<std::string>& paths) {
  std::string text = fmt::format("{} path(s) {}:\n", paths.size(), explanation);
  for (const auto& p : paths) text += "  " + p + "\n";
  (void)w(text);  // the report's own stream; nothing else to tell
}

// The ReportingWriter records whether the root run wrote anything. Once the root report has
// started, it stands as the report even if the run then fails. Only a run that failed before any
// output prints the label and error and returns false, so the caller goes on reporting as this
// user.
bool Config::RunElevated(const elevate::Writer& out, const Args& argv, std::string_view label) const {
  elevate::ReportingWriter w(out);
  auto st = elevate_run(w.AsWriter(), argv);
  if (st || w.wrote()) return true;
  (void)out(gofmt::Sprintf("%s (%v) — reporting what this user can see\n", label, st.error()));
  return false;
}

// This offer is for read-only runs and OfferRootFixReRun is for --fix runs, so the fix flag
// selects at most one of them. The refused paths are listed before the question so the operator
// sees what root would read.
bool Config::OfferRootReRead(const elevate::Writer& out) const {
  if (fix) return false;
  auto argv = ElevationReady();
  if (!argv) return false;
  WriteRefusedPaths(out, "could not be read as this user, so the rows that report on them cannot state a result",
                    refused);
  // --yes never answers an elevation: the operator types the password anyway.
  if (!consent || !consent("re-read them as root")) return false;
  return RunElevated(out, *argv, "could not re-read as root");
}

bool Config::OfferRootFixReRun(const elevate::Writer& out) const {
  if (!fix) return false;
  auto argv = ElevationReady();
  if (!argv) return false;
  WriteRefusedPaths(out, "could not be read as this user, so the fixes that depend on them were not attempted",
                    refused);
  // Example question: "...re-run with fixes for svc (uid 501) on the 3 path(s) this user could not
  // read".
  std::string q = gofmt::Sprintf(
      "fix: finish as root — re-run with fixes for %s (uid %d) on the %d path(s) this user could not read",
      service_user, service_uid, int(refused.size()));
  // Consent is asked through the seam directly rather than ConsentTo, so --yes does not stand in
  // for this answer.
  if (!consent || !consent(q)) return false;
  (void)out("re-running as root — the report below is that run:\n");
  return RunElevated(out, *argv, "could not finish as root");
}

// Needs no terminal or elevation seam, only refused paths. It prints the sudo command, quoted as
// one shell line, or, when no argv can be built, the reason why, in place of the command.
void Config::WriteElevationNote(const elevate::Writer& out) const {
  if (refused.empty()) return;
  (void)out("\n");
  WriteRefusedPaths(out, "could not be read as this user, so the rows above are marked ? rather than stating a state",
                    refused);
  auto argv = ElevatedArgv();
  if (!argv) {
    (void)out(gofmt::Sprintf(
        "re-read them as root by re-running this command as root against this deployment's --data-dir (%v).\n",
        argv.error()));
    return;
  }
  (void)out("re-read them as root with:\n    sudo " + cli_help::ShellCommandLine(*argv) + "\n");
}

}  // namespace vormel::doctor_checks
