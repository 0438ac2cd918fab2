// The report's one-line host sample and the service row's text.
#include <fmt/format.h>

#include "daemon/internal/doctor_checks/report.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::doctor_checks {
namespace {

constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

// Divides by 2^30, so the test's 3LL << 30 bytes prints as 3.0 with {:.1f}.
double GB(std::int64_t bytes) { return double(bytes) / kGB; }

}  // namespace

// A disk's name wins over its mount, and either passes through CleanMountText; the test's mount
// holding an escape byte prints with '?' in its place.
std::string DiskLabel(std::string_view mount, std::string_view name) {
  return os_metrics::CleanMountText(name.empty() ? mount : name);
}

std::string MountsPart(const protocol::HostStats& sample) {
  auto disks = sample.ReportedDisks();
  // No reported disk gives an empty string even when disks_omitted is positive, so " +N more" only
  // ever follows a list.
  if (disks.empty()) return {};
  std::string out = " · mounts ";
  for (std::size_t i = 0; i < disks.size(); i++) {
    if (i > 0) out += ", ";
    // Used over total as a whole percent: 50 GiB of 200 GiB on "/" prints "/ 25%".
    out += fmt::format("{} {:.0f}%", DiskLabel(disks[i].mount, disks[i].name),
                       100.0 * double(disks[i].used) / double(disks[i].total));
  }
  if (sample.disks_omitted > 0) out += fmt::format(" +{} more", sample.disks_omitted);
  return out;
}

std::string HostStatsLine(const protocol::HostStats& s) {
  std::string out = "thermal " + std::string(protocol::ThermalLevelString(s.thermal));
  // Each figure shows only when it was read. A negative cpu or used value, or a total that is not
  // positive, drops that part. Thermal is always printed, so a sample with nothing read is just
  // "thermal unknown".
  if (s.cpu_percent >= 0) out += fmt::format(" · cpu {:.0f}%", s.cpu_percent);
  if (s.mem_used >= 0 && s.mem_total > 0)
    out += fmt::format(" · mem {:.1f}/{:.1f} GB", GB(s.mem_used), GB(s.mem_total));
  if (s.disk_total > 0 && s.disk_used >= 0) {
    out += fmt::format(" · disk {:.1f}/{:.1f} GB", GB(s.disk_used), GB(s.disk_total));
  }
  return out + MountsPart(s);
}

std::string Config::ServiceDetail(bool loaded, const std::string& domain) const {
  // The legacy domain's uid is the data directory's owner: unverified
  // without one.
  const std::string suffix = DataDirExists() ? "" : " (uid unverified — no data dir)";
  const std::string legacy = LegacyDomain();
  // When loaded, the suffix attaches only if the loaded domain is the legacy one. When not loaded,
  // it always attaches, because the legacy domain was one of the two checked.
  if (loaded) return "loaded " + domain + (domain == legacy ? suffix : "");
  return "not loaded (checked " + std::string(goos == "darwin" ? "launchd system" : "systemd system") + " + " + legacy +
         suffix + ")";
}

}  // namespace vormel::doctor_checks
