// `osmetrics`, the doctor's metrics line, and the channel report.
#include <fmt/core.h>

#include "core/json/json.h"
#include "daemon/internal/doctor_checks/report.h"
#include "daemon/internal/host_verbs/host_verbs.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::host_verbs {

// The sample RunOSMetrics prints comes from this global function object, so whatever is assigned
// to it replaces the live os_metrics reading.
std::function<protocol::HostStats()> collect = [] { return os_metrics::Collect(); };

namespace {

using offline_verbs::Env;

// Binary gigabyte (2^30 bytes), so 1610612736 bytes prints as 1.5.
constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
// Width of the left-aligned label column; the literal "unavailable" lines pad by hand to the same
// 10 characters ("cpu" plus seven spaces), so they must change together with this value.
constexpr int kLabel = 10;

double GB(std::int64_t bytes) { return double(bytes) / kGB; }
// Example: used 3, total 4 gives 75.0, which the callers round to "75%" with {:.0f}.
double Percent(std::int64_t used, std::int64_t total) { return 100.0 * double(used) / double(total); }

std::string UsedOfTotal(std::string_view label, std::int64_t used, std::int64_t total) {
  // Example: label "memory", 8 GiB used of 16 GiB gives "memory    8.0 / 16.0 GB (50%)" followed
  // by a newline.
  return fmt::format("{:<{}}{:.1f} / {:.1f} GB ({:.0f}%)\n", label, kLabel, GB(used), GB(total), Percent(used, total));
}

}  // namespace

// The architecture half is fixed when the file is compiled, not detected while it runs. An aarch64
// build whose OSWord is "darwin" gives "darwin/arm64".
std::string PlatformWords() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__)
  constexpr std::string_view arch = "386";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return std::string(paths::OSWord()) + "/" + std::string(arch);
}

// JSON mode prints the whole HostStats indented and returns the write's status. Text mode builds
// one labelled line per reading and ignores a failed write.
errors::Status WriteOSMetrics(std::FILE* out, bool as_json, const protocol::HostStats& s) {
  if (as_json) {
    auto text = json::MarshalIndent(s);
    if (!text) return errors::Fail(text.error());
    return offline_verbs::Write(out, *text + "\n");
  }
  // The platform line comes from the build, not from the sample `s`, so it is printed in both
  // success and failure cases of the readings below.
  std::string t = fmt::format("{:<{}}{}\n", "platform", kLabel, PlatformWords());
  t += fmt::format("{:<{}}{}", "thermal", kLabel, protocol::ThermalLevelString(s.thermal));
  // Only macOS reads thermal pressure through a sudoers rule; elsewhere an
  // unknown level just means the machine has no zones to read.
  if (s.thermal == 0 && paths::OSWord() == "darwin") {
    t += "  (needs the powermetrics sudoers rule — run `" + paths::CurrentNames().Daemon + " doctor --fix`)";
  }
  t += "\n";
  // A negative cpu_percent marks a missing reading.
  t += s.cpu_percent < 0 ? "cpu       unavailable\n" : fmt::format("{:<{}}{:.1f}%\n", "cpu", kLabel, s.cpu_percent);
  // A non-positive total counts as unavailable too, which also keeps Percent from dividing by
  // zero.
  t += s.mem_used < 0 || s.mem_total <= 0 ? "memory    unavailable\n" : UsedOfTotal("memory", s.mem_used, s.mem_total);
  t +=
      s.disk_total <= 0 || s.disk_used < 0 ? "disk      unavailable\n" : UsedOfTotal("disk", s.disk_used, s.disk_total);
  // With no disks to list, a single "none reported" line keeps the mount section from vanishing.
  auto disks = s.ReportedDisks();
  if (disks.empty()) t += "mount     none reported\n";
  for (const auto& d : disks) {
    t += fmt::format("{:<{}}{}  {:.1f} / {:.1f} GB ({:.0f}%)\n", "mount", kLabel,
                     doctor_checks::DiskLabel(d.mount, d.name), GB(d.used), GB(d.total), Percent(d.used, d.total));
  }
  // Reports how many mounts were left out beyond protocol::MaxReportedDisks. For example, 3
  // omitted prints "mount     3 more not listed (at most N, largest kept)".
  if (s.disks_omitted >= 1) {
    t += fmt::format("{:<{}}{} more not listed (at most {}, largest kept)\n", "mount", kLabel, s.disks_omitted,
                     protocol::MaxReportedDisks);
  }
  // A reader that went away cut the text short; the sample itself was fine.
  (void)offline_verbs::Write(out, t);
  // Success is reported even when the write above failed.
  return errors::Ok();
}

void RegisterOSMetricsFlags(cli_help::FlagSet& fs) { fs.Bool("json", false, "print the sample as JSON"); }

// Help output ends the verb with success and no sample. Leftover positional arguments fail with
// the usage text instead of being ignored.
errors::Status RunOSMetrics(const Env& env, const Args& args) {
  constexpr std::string_view kPath = "osmetrics";
  cli_help::FlagSet fs("vormeld osmetrics");
  RegisterOSMetricsFlags(fs);
  auto help = env.parse_flags(kPath, fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  if (!fs.Args().empty()) {
    std::string rest;
    // Joins the leftovers with single spaces, so arguments "a" and "b" appear as "a b".
    for (const auto& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
    return errors::Fail(env.usage(kPath, &fs, "osmetrics: unexpected argument(s): " + rest));
  }
  // The machine is sampled only after the flags were accepted.
  return WriteOSMetrics(env.out, fs.GetBool("json"), collect());
}

// The version counts as running only when the service is also loaded. Example with daemon D and
// stamp S: running S gives "D S (installed; running)". Running T gives "D S (installed)", then "D
// T (running)", then the restart hint. Beta adds "; beta" inside the parentheses.
std::string VersionText(std::string_view daemon, std::string_view stamp, bool beta,
                        const std::optional<std::string>& running, bool loaded) {
  const std::string head = std::string(daemon) + " " + std::string(stamp) + " (installed" + (beta ? "; beta" : "");
  if (!running || !loaded) return head + ")\ndaemon not running\n";
  if (*running == stamp) return head + "; running)\n";
  return head + ")\n" + std::string(daemon) + " " + *running +
         " (running)\nrestart the service to run the installed version\n";
}

// Returns the rows in a fixed order for RunChannelReport. It fails only when the user root or data
// directory cannot be resolved for `name` and `home`. update_component repeats the daemon name.
errors::Result<std::vector<std::pair<std::string, std::string>>> ChannelReportRows(std::string_view name,
                                                                                   std::string_view home) {
  const auto& n = paths::CurrentNames();
  auto root = paths::UserRoot(name, home);
  if (!root) return errors::Fail(root.error());
  auto data = paths::UserDataDirFor(name, home);
  if (!data) return errors::Fail(data.error());
  const std::string bin = paths::Join({n.SystemRoot, "bin"});
  const auto& files = tenant::policy::CurrentFiles();
  return std::vector<std::pair<std::string, std::string>>{
      {"channel", n.ChannelWord()},
      {"daemon", n.Daemon},
      {"service", n.Service},
      {"launchd_label", n.LaunchdLabel},
      {"systemd_unit", n.SystemdUnit},
      {"update_component", n.Daemon},
      {"system_etc", paths::SystemEtc()},
      {"system_bin", bin},
      {"run_dir", paths::SystemRunDir()},
      {"canonical_bin", paths::Join({bin, n.Daemon})},
      {"canonical_guard_bin", paths::Join({bin, n.DaemonGuard()})},
      {"user_root", root->root},
      {"user_root_source", root->source},
      {"user_data_dir", *data},
      {"user_sessions", paths::UserPathUnder(root->root, {"sessions"})},
      {"user_uploads", paths::UserPathUnder(root->root, {"uploads"})},
      {"user_parts", paths::UserPathUnder(root->root, {".parts"})},
      {"user_tmp", paths::UserPathUnder(root->root, {".tmp"})},
      {"user_logs", paths::UserPathUnder(root->root, {"logs"})},
      {"caller_allowlist", files.spawn_allow},
      {"system_uid_allowlist", files.spawn_allow_system_uids},
  };
}

errors::Status RunChannelReport(std::FILE* out) {
  // The user_* rows are computed for this fixed account name and home, not for the account running
  // the command.
  auto rows = ChannelReportRows("example", "/home/example");
  if (!rows) return errors::Fail(rows.error());
  std::string text;
  // One "key=value" line per row, in the order ChannelReportRows gives.
  for (const auto& [k, v] : *rows) text += k + "=" + v + "\n";
  return offline_verbs::Write(out, text);
}

}  // namespace vormel::host_verbs
