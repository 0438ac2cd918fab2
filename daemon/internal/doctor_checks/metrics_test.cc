/*
 * Checks the doctor's one-line host sample and its service row text against exact expected
 * strings. Sample sets thermal level 2, a 12.5% CPU, memory and disk in whole GiB, and four disks,
 * and one test varies disks_omitted and an empty sample. The service-row test moves data_dir
 * between a missing path and an existing temp directory, and goos between linux and darwin, to
 * show when the legacy domain carries the unverified suffix.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/doctor_checks/report.h"

namespace vormel::doctor_checks {
namespace {

protocol::HostStats Sample() {
  protocol::HostStats s;
  s.thermal = 2;
  s.cpu_percent = 12.5;
  s.mem_used = 3LL << 30;
  s.mem_total = 8LL << 30;
  s.disk_used = 50LL << 30;
  s.disk_total = 200LL << 30;
  // The entries cover a plain root mount, a named mount shown by its name "stick", a mount holding
  // an escape byte, and a zero-sized mount that the expected line leaves out.
  s.disks = {{"/", 50LL << 30, 200LL << 30, ""},
             {"/media/u/stick", 1LL << 30, 4LL << 30, "stick"},
             {"/mnt/\x1b[31m", 1, 2, ""},
             {"/not-read", 0, 0, ""}};
  return s;
}

TEST(MetricsLine, ReadFiguresAndMounts) {
  EXPECT_EQ(HostStatsLine(Sample()),
            "thermal moderate · cpu 12% · mem 3.0/8.0 GB · disk 50.0/200.0 GB · mounts / 25%, stick 25%, "
            "/mnt/?[31m 50%");
  auto s = Sample();
  s.disks_omitted = 2;
  EXPECT_TRUE(HostStatsLine(s).ends_with("/mnt/?[31m 50% +2 more")) << HostStatsLine(s);
  // Nothing read and no disk reported: no mounts part, even with some left
  // out.
  protocol::HostStats none;
  none.cpu_percent = -1;
  none.mem_used = none.mem_total = none.disk_used = none.disk_total = -1;
  none.disks_omitted = 3;
  EXPECT_EQ(HostStatsLine(none), "thermal unknown");
  EXPECT_EQ(MountsPart(none), "");
}

TEST(ServiceRow, TheLegacyDomainIsUnverifiedWithoutADataDir) {
  testsupport::TempDir tmp;
  Config c;
  c.goos = "linux";
  c.service_uid = 501;
  c.data_dir = tmp.Join("missing");
  // The linux legacy domain text the row should name for service_uid 501.
  const std::string legacy = "systemd user (uid 501)";
  EXPECT_EQ(c.ServiceDetail(true, legacy), "loaded " + legacy + " (uid unverified — no data dir)");
  EXPECT_EQ(c.ServiceDetail(true, "systemd system"), "loaded systemd system");
  EXPECT_EQ(c.ServiceDetail(false, ""),
            "not loaded (checked systemd system + " + legacy + " (uid unverified — no data dir))");
  // An existing directory removes the suffix from every form of the row.
  c.data_dir = tmp.path();
  EXPECT_EQ(c.ServiceDetail(true, legacy), "loaded " + legacy);
  c.goos = "darwin";
  // On darwin the legacy domain is gui/ followed by service_uid.
  EXPECT_EQ(c.ServiceDetail(false, ""), "not loaded (checked launchd system + gui/501)");
}

}  // namespace
}  // namespace vormel::doctor_checks
