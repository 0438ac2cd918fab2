/*
 * Exercises the os_metrics readers and views with fixed text, temporary directories and replaced
 * hooks. Pure parsers get table-driven cases, and file readers get trees built under a
 * testsupport::TempDir. Disk selection runs through a FakeFs that stands in for readFs, then
 * through Dedupe and FillDisks. The tenant view tests pass accounts directly or through a replaced
 * readAccounts. Only the Collect test reads the running machine, and the Sampler test moves time
 * through its now hook so caching can be checked without waiting.
 */
#include "daemon/internal/os_metrics/os_metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::os_metrics {
namespace {

// Each line that names a pressure level overrides the one before it. Heavy (3) then Nominal gives
// 1, and an unrecognised word such as Spicy leaves the earlier Moderate (2) in place. Matching
// ignores case and trims around the colon, so the padded SLEEPING line still gives 5.
TEST(Thermal, PressureLevelLastWins) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"last wins", "Current pressure level: Heavy\n...\nCurrent pressure level: Nominal\n", 1},
      {"unknown word ignored", "pressure level: Moderate\npressure level: Spicy\n", 2},
      {"none", "**** Thermal pressure ****\n", 0},
      {"sleeping", "  Pressure Level :  SLEEPING  ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseThermalPressure(c.text), c.want);
  }
}

// A zone that reads scores 1. Crossing a passive, hot or critical trip point raises it to 2, 3 or
// 4, and the directory reports its worst zone.
TEST(Thermal, LinuxZonesAgainstTheirTripPoints) {
  testsupport::TempDir dir;
  // Builds one zone directory with a temp file and numbered trip point type and temp files. Each
  // is written with a trailing newline that the reader trims.
  auto zone = [&](const std::string& name, const std::string& temp,
                  std::vector<std::pair<std::string, std::string>> trips) {
    std::string z = dir.Join(name);
    ::mkdir(z.c_str(), 0755);
    testsupport::WriteText(z + "/temp", temp + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
      testsupport::WriteText(z + "/trip_point_" + std::to_string(i) + "_type", trips[i].first + "\n");
      testsupport::WriteText(z + "/trip_point_" + std::to_string(i) + "_temp", trips[i].second + "\n");
    }
  };
  // A missing directory and a directory with no zones both give 0.
  EXPECT_EQ(ReadThermalZones(dir.Join("none")), 0);
  EXPECT_EQ(ReadThermalZones(dir.path()), 0);
  zone("thermal_zone0", "45000", {{"passive", "80000"}, {"critical", "100000"}});
  EXPECT_EQ(ReadThermalZones(dir.path()), 1);
  // 85000 is past the 80000 passive trip but below hot at 95000, so this zone scores 2 and
  // outranks zone0's 1.
  zone("thermal_zone1", "85000", {{"passive", "80000"}, {"hot", "95000"}, {"critical", "100000"}});
  EXPECT_EQ(ReadThermalZones(dir.path()), 2);  // the worst zone counts
  // 101000 reaches the 100000 critical trip, which lifts the worst to 4.
  zone("thermal_zone2", "101000", {{"critical", "100000"}});
  EXPECT_EQ(ReadThermalZones(dir.path()), 4);
}

TEST(CPU, TopIdleFigure) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"plain", "Processes: 1\nCPU usage: 3.2% user, 5.1% sys, 91.70% idle \n", 100 - 91.7},
      {"over 100 idle", "CPU usage: 0% user, 0% sys, 100.5% idle\n", 0.0},
      {"negative idle", "CPU usage: 0% user, 0% sys, -3% idle\n", 100.0},
      {"later line used", "CPU usage: x% user, bad% idle\n  CPU usage: 1% user, 1% sys, 90% idle,\n", 10.0},
      {"no cpu line", "Load Avg: 1.0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTopCPU(c.text);
    // Presence is asserted first, so the values are only compared when both sides have one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

// The fields after cpu, up to steal, are summed into total, and idle plus iowait go into idle. For
// a that is 100+0+100+700+100=1000 and 700+100=800. The last two columns of b are guest times and
// are left out, giving 1400 and 1100, so the interval has 400 ticks, 300 of them idle.
TEST(CPU, ProcStatBusyShare) {
  auto a = ParseProcStat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = ParseProcStat("cpu  150 0 150 1000 100 0 0 0 5 5\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->idle, 800u);
  auto busy = BusyPercent(*a, *b);
  ASSERT_TRUE(busy);
  EXPECT_DOUBLE_EQ(*busy, 25.0);  // 100 busy of 400
  // An unchanged total gives no percentage rather than a division by zero.
  EXPECT_FALSE(BusyPercent(*a, *a));
  // A text with no aggregate cpu line, or with a non-numeric field on that line, gives nothing.
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n"));
  EXPECT_FALSE(ParseProcStat("cpu 1 x 3 4\n"));
}

TEST(Memory, Readers) {
  // kB figures become bytes, and used is total minus MemAvailable, so 16000 and 4000 kB give 12000
  // kB used. MemFree plays no part.
  auto m = ParseMeminfo("MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:    4000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000 * 1024);
  EXPECT_EQ(m->used, 12000 * 1024);
  // Without MemAvailable there is no reading.
  EXPECT_FALSE(ParseMeminfo("MemTotal: 16000 kB\n"));
  // Free, purgeable and external pages count as free. 300 pages of 16 bytes are 4800 bytes free,
  // which leaves 3392 of 8192 used.
  auto mac = MemoryFromCounters(8192, 16, 100, 100, 100);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->used, 8192 - 4800);
  EXPECT_EQ(MemoryFromCounters(1000, 16, 100, 0, 0)->used, 0);  // free past the size counts as all free
  // A zero memory size is rejected.
  EXPECT_FALSE(MemoryFromCounters(0, 16, 1, 1, 1));
}

// The filler pushes MemTotal past 12288 bytes, so the reader must keep reading beyond three
// 4096-byte chunks to find both lines.
TEST(Memory, ReadsAMeminfoFileWholePastItsFirstPages) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3 * 4096; ++i) text += "Filler" + std::to_string(i) + ":   1 kB\n";
  text += "MemTotal:       16000 kB\nMemAvailable:    4000 kB\n";
  testsupport::WriteText(dir.Join("meminfo"), text);
  // Only meminfo is set, so readMemory reads the temporary file.
  osys::Override<Sources> src(sources, Sources{.meminfo = dir.Join("meminfo")});
  auto m = readMemory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000 * 1024);
  EXPECT_EQ(m->used, 12000 * 1024);
}

// Zero blocks or a zero block size give no reading. So does a size whose bytes would not fit a
// signed 64-bit count.
TEST(FsReading, UsableSizesOnly) {
  EXPECT_FALSE(FsReadingOf(0, 0, 4096));
  EXPECT_FALSE(FsReadingOf(10, 5, 0));
  EXPECT_FALSE(FsReadingOf(UINT64_MAX / 2, 0, 4096));
  auto r = FsReadingOf(100, 500, 10);  // more available than blocks: at most all free
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 1000);
  EXPECT_EQ(r->free, 1000);
  EXPECT_EQ(r->used, 0);
}

// Tabs, C1 controls, the right-to-left override and invalid UTF-8 bytes are each expected to
// become a question mark. Ordinary text and an existing U+FFFD are kept.
TEST(CleanMountText, ReplacesUnsafeCharacters) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "/Volumes/Backup", "/Volumes/Backup"},
      {"tab", "/mnt/a\tb", "/mnt/a?b"},
      {"right-to-left override", "/mnt/\u202Egnp.exe", "/mnt/?gnp.exe"},
      {"invalid byte", std::string("/mnt/\xff"), "/mnt/?"},
      {"replacement char kept", "/mnt/\uFFFD", "/mnt/\uFFFD"},
      {"c1 control", "/mnt/\u0085", "/mnt/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanMountText(c.in), c.want);
  }
}

// Sizes by mount path for the file-system reading.
struct FakeFs {
  // Readings are keyed by exact mount path. A path that was never added makes the replaced readFs
  // report no reading.
  std::map<std::string, FsReading> sizes;
  // Replaces readFs with a lookup in sizes. The lambda captures this, so it reads whatever sizes
  // holds at call time.
  osys::Override<decltype(readFs)> hook{readFs, [this](const std::string& p) -> std::optional<FsReading> {
                                          auto it = sizes.find(p);
                                          if (it == sizes.end()) return std::nullopt;
                                          return it->second;
                                        }};
  // Stores a reading built from total, its two halves and a block count, where blocks defaults to
  // total when left at zero. Equal block counts matter in the Darwin test, because the container
  // key is built from them.
  void Add(const std::string& p, std::int64_t total, std::uint64_t blocks = 0) {
    sizes[p] = FsReading{total, total / 2, total - total / 2, blocks ? blocks : static_cast<std::uint64_t>(total)};
  }
};

// Checks which Darwin mounts survive the skip rules. It also checks that the data volume is
// reported as / under the root volume's name, and that a volume sharing its APFS container is
// folded into another disk.
TEST(DarwinMounts, SkipRulesNamesAndFolding) {
  FakeFs fs;
  // mk takes its flags in the order nobrowse, snapshot, local, but DarwinMount holds them as
  // snapshot, local, nobrowse, so the braces reorder them.
  auto mk = [](std::string mount, std::string from, std::string type, std::string fsid, bool nobrowse = false,
               bool snapshot = false, bool local = true) {
    return DarwinMount{std::move(mount), std::move(from), std::move(type), snapshot, local, nobrowse, std::move(fsid)};
  };
  std::vector<DarwinMount> entries = {
      mk("/", "/dev/disk3s1s1", "apfs", "1/1", false, true),            // snapshot
      mk("/System/Volumes/Data", "/dev/disk3s5", "apfs", "2/2", true),  // kept as /
      mk("/System/Volumes/VM", "/dev/disk3s6", "apfs", "3/3", true),
      mk("/System/Volumes/Preboot", "/dev/disk3s2", "apfs", "4/4"),
      mk("/Volumes/Backup", "/dev/disk5s1", "exfat", "5/5"),
      mk("/Volumes/a/b", "/dev/disk6s1", "hfs", "6/6"),
      mk("/Volumes/Image", "/dev/disk7s1", "apfs", "7/7", true),
      mk("/Library/Developer/CoreSimulator/Volumes/iOS", "/dev/disk8s1", "apfs", "8/8"),
      mk("/Volumes/net", "host:/x", "nfs", "9/9", false, false, false),
      mk("/Volumes/Data2", "/dev/disk3s7", "apfs", "10/10"),  // same container as Data
  };
  // Every volume gets 1000 bytes over 77 blocks, so volumes on the same disk number share a
  // container key. Backup is then given its own size and block count.
  for (const auto& e : entries) fs.Add(e.mount, 1000, 77);
  fs.Add("/Volumes/Backup", 5000);
  std::vector<std::string> kept;
  for (const auto& e : entries) {
    if (!DarwinMountSkipped(e)) kept.push_back(e.mount);
  }
  // Kept are the nobrowse Data volume, the two external volumes and Data2. Dropped are the root
  // snapshot, VM, Preboot, the nobrowse image, the simulator volume and the non-local NFS share.
  EXPECT_EQ(kept,
            (std::vector<std::string>{"/System/Volumes/Data", "/Volumes/Backup", "/Volumes/a/b", "/Volumes/Data2"}));
  auto mounts = Dedupe(ReadDarwinMounts(entries, "Macintosh HD"));
  FeedSample s = UnknownSample();
  FillDisks(s, mounts, 0);
  // Data2 shares disk3 and 77 blocks with Data, so it is folded into the root entry, which leaves
  // three disks.
  ASSERT_EQ(s.host.disks.size(), 3u);
  EXPECT_EQ(s.host.disks[0].mount, "/");
  EXPECT_EQ(s.host.disks[0].name, "Macintosh HD");
  EXPECT_EQ(s.host.disks[1].mount, "/Volumes/Backup");
  EXPECT_EQ(s.host.disks[1].name, "Backup");
  EXPECT_EQ(s.host.disks[2].mount, "/Volumes/a/b");
  // A volume nested below /Volumes/a gets no name.
  EXPECT_EQ(s.host.disks[2].name, "");
  ASSERT_EQ(s.disk_members.size(), 3u);
  // Folded mounts are listed per disk, in the same order as host.disks.
  EXPECT_EQ(s.disk_members[0], std::vector<std::string>{"/Volumes/Data2"});
  EXPECT_TRUE(s.disk_members[1].empty());
  // The key joins the disk number of a slice device with the block count. A whole-disk device or a
  // non-device source gives an empty key.
  EXPECT_EQ(APFSContainerKey("/dev/disk3s5", 77), "3/77");
  EXPECT_EQ(APFSContainerKey("/dev/disk3", 77), "");
  EXPECT_EQ(APFSContainerKey("map auto_home", 77), "");
}

// The name comes from a link that points at /. Macintosh HD is expected over Zed, which also
// points at /. Alpha points elsewhere, and a missing directory gives an empty name.
TEST(RootVolumeName, FirstLinkToSlash) {
  testsupport::TempDir dir;
  ::symlink("/", dir.Join("Macintosh HD").c_str());
  ::symlink("/", dir.Join("Zed").c_str());
  ::symlink("/tmp", dir.Join("Alpha").c_str());
  EXPECT_EQ(RootVolumeName(dir.path()), "Macintosh HD");
  EXPECT_EQ(RootVolumeName(dir.Join("missing")), "");
}

// Builds n disks mounted at /mnt/d0 onward, with totals base, base+1 and so on. Each lists only
// its own mount as a member, so nothing counts as folded.
std::vector<ReadMount> Disks(int n, std::int64_t base = 1000) {
  std::vector<ReadMount> out;
  for (int i = 0; i < n; ++i) {
    ReadMount m;
    m.disk.mount = "/mnt/d" + std::to_string(i);
    m.disk.total = base + i;
    m.disk.used = 1;
    m.members = {m.disk.mount};
    out.push_back(m);
  }
  return out;
}

// With ten disks of totals 1000 to 1009, the eight largest (d2 to d9) are kept in mount order and
// two are counted as omitted. No disk has extra members, so disk_members stays empty and is left
// out of the JSON.
TEST(FillDisks, LargestEightByMountAndNoMembersWhenNothingFolded) {
  FeedSample s = UnknownSample();
  FillDisks(s, Disks(10), 0);
  ASSERT_EQ(s.host.disks.size(), 8u);
  EXPECT_EQ(s.host.disks_omitted, 2);
  EXPECT_EQ(s.host.disks.front().mount, "/mnt/d2");
  EXPECT_EQ(s.host.disks.back().mount, "/mnt/d9");
  EXPECT_TRUE(s.disk_members.empty());
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("disk_members"), std::string::npos);
}

// Disk 0's forty folded paths of over 100 characters each push the JSON past kSampleBudget. That
// disk is the one dropped, which leaves three.
TEST(FillDisks, BudgetDropsFoldedDisksFirstThenTheSmallest) {
  auto list = Disks(4);
  // Disk 0 carries long folded mounts.
  for (int i = 0; i < 40; ++i) list[0].members.push_back("/folded/" + std::string(100, 'a' + i % 26));
  FeedSample s = UnknownSample();
  FillDisks(s, list, 0);
  ASSERT_EQ(s.host.disks.size(), 3u);
  EXPECT_EQ(s.host.disks_omitted, 1);
  for (const auto& d : s.host.disks) EXPECT_NE(d.mount, "/mnt/d0");
  EXPECT_LE(json::Marshal(s)->size(), kSampleBudget);

  // Nothing folded but every name long: the smallest go, the last of equal
  // ones first.
  auto big = Disks(8, 5000);
  // Each disk gets a 120-character name and a mount of 240 m characters plus its dI suffix, all at
  // a total of 5000.
  for (auto& d : big) {
    d.disk.total = 5000;
    d.disk.name = std::string(120, 'n');
    d.disk.mount = "/mnt/" + std::string(240, 'm') + d.disk.mount.substr(5);
    d.members = {d.disk.mount};
  }
  // The one larger disk must survive every drop.
  big[7].disk.total = 9000;
  FeedSample t = UnknownSample();
  FillDisks(t, big, 0);
  EXPECT_LE(json::Marshal(t)->size(), kSampleBudget);
  // Every disk is either shown or counted as omitted.
  EXPECT_EQ(t.host.disks_omitted + static_cast<std::int64_t>(t.host.disks.size()), 8);
  bool has_largest = false;
  for (const auto& d : t.host.disks) has_largest = has_largest || d.total == 9000;
  EXPECT_TRUE(has_largest);
  // The first of the equal ones stays longest.
  EXPECT_EQ(t.host.disks.front().mount, big[0].disk.mount);
}

// Parses mountinfo lines, then picks the mounts worth showing as disks.
TEST(LinuxMounts, MountinfoSelection) {
  const std::string text =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "27 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
      "28 27 259:3 / /home rw - ext4 /dev/nvme0n1p3 rw\n"
      "29 27 259:3 /srv /srv rw - ext4 /dev/nvme0n1p3 rw\n"
      "30 27 8:17 / /media/bob/USB\\040Stick rw shared:5 - vfat /dev/sdb1 rw\n"
      "31 27 8:33 / /run/media/alice/Photos rw - exfat /dev/sdc1 rw\n"
      "32 27 0:50 / /mnt/share rw - nfs4 server:/x rw\n"
      "33 27 0:51 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "34 27 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
      "garbage line\n";
  auto entries = ParseMountinfo(text);
  // The garbage line is discarded, which leaves nine entries.
  ASSERT_EQ(entries.size(), 9u);
  // The octal escape \040 in a mount path decodes to a space.
  EXPECT_EQ(entries[4].mount, "/media/bob/USB Stick");
  FakeFs fs;
  // Each mount gets a readable size that grows with the length of its path.
  for (const auto& e : entries) fs.Add(e.mount, 1000 + static_cast<std::int64_t>(e.mount.size()));
  auto mounts = Dedupe(ReadLinuxMounts(entries));
  std::vector<std::string> got;
  for (const auto& m : mounts) got.push_back(m.disk.mount + "|" + m.disk.name);
  // Kept are /, /home and the two removable media mounts, the latter named after their last path
  // element. /srv is dropped because it is a subdirectory of the device already mounted at /home.
  // proc, the NFS share, the tmpfs and /boot/efi are dropped too.
  EXPECT_EQ(got, (std::vector<std::string>{"/|", "/home|", "/media/bob/USB Stick|USB Stick",
                                           "/run/media/alice/Photos|Photos"}));
  // A name is given only to a mount directly under /media or in a user folder there.
  // /media/bob/a/b is too deep.
  EXPECT_EQ(LinuxDiskName("/media/Backup"), "Backup");
  EXPECT_EQ(LinuxDiskName("/media/bob/a/b"), "");
}

// Reads the real machine, so it checks ranges only. CPU share must be 0..100, memory and main-disk
// totals positive, disks at most MaxReportedDisks and the JSON within kSampleBudget.
TEST(Collect, ThisMachineReadsCPUMemoryAndTheMainDisk) {
  auto s = CollectFeed();
  EXPECT_GE(s.host.cpu_percent, 0);
  EXPECT_LE(s.host.cpu_percent, 100);
  EXPECT_GT(s.host.mem_total, 0);
  EXPECT_GE(s.host.mem_used, 0);
  EXPECT_GT(s.host.disk_total, 0);
  EXPECT_LE(s.host.disks.size(), protocol::MaxReportedDisks);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kSampleBudget);
  EXPECT_TRUE(s.ReadsSomething());
}

// With a 20-second interval, a call 19 seconds after a collection returns the cached value without
// collecting. At 20 seconds it collects again, throws away the empty reading and returns the good
// one. The good one's time is not advanced, so the next call collects once more. The fourth
// collection succeeds and replaces the cache.
TEST(Sampler, CachesAndKeepsAGoodReading) {
  int calls = 0;
  bool nothing = false;
  Sampler s(std::chrono::seconds(20), [&] {
    ++calls;
    FeedSample f = UnknownSample();
    if (!nothing) f.host.cpu_percent = calls;
    return f;
  });
  // A fixed clock that starts an hour after the steady_clock epoch. Advancing t moves the
  // sampler's time.
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  s.now = [&] { return t; };
  EXPECT_EQ(s.SampleFeed().first.host.cpu_percent, 1);
  t += std::chrono::seconds(19);
  EXPECT_EQ(s.SampleFeed().first.host.cpu_percent, 1);
  EXPECT_EQ(calls, 1);
  t += std::chrono::seconds(1);
  nothing = true;
  EXPECT_EQ(s.SampleFeed().first.host.cpu_percent, 1);  // the good one stays
  EXPECT_EQ(s.SampleFeed().first.host.cpu_percent, 1);
  EXPECT_EQ(calls, 3);  // and the next call collects again
  nothing = false;
  EXPECT_EQ(s.Sample().first.cpu_percent, 4);
}

// ---- Account view ----

FeedSample WithDisks(std::vector<std::string> mounts, std::vector<std::vector<std::string>> members = {}) {
  // Builds a sample whose disks carry the given mounts. disk_members is set as given and may be
  // shorter than the disk list.
  FeedSample s = UnknownSample();
  for (const auto& m : mounts) s.host.disks.push_back(protocol::DiskUsage{m, 1, 10, ""});
  s.disk_members = std::move(members);
  return s;
}

std::vector<std::string> Shown(const protocol::HostStats& h) {
  std::vector<std::string> out;
  for (const auto& d : h.disks) out.push_back(d.mount);
  return out;
}

// The viewer does not see disks mounted in another account's home or under another user's
// /run/media folder. Disks with a folded member inside such a home are hidden too. Hidden disks
// are counted in disks_omitted. A member list whose length differs from the disk list, or a uid
// with no account, hides every disk.
TEST(ForTenant, HidesOtherAccountsDisks) {
  const std::vector<Account> accounts = {
      {0, "root", "/"}, {501, "alice", "/Users/alice"}, {502, "bob", "/Users/bob"}, {600, "shared", "/Users"}};
  struct Case {
    const char* name;
    std::int64_t uid;
    FeedSample sample;
    std::vector<std::string> shown;
    std::int64_t omitted;
  };
  const Case cases[] = {
      {"bob's mount for alice", 501, WithDisks({"/Users/bob/mnt", "/Volumes/Data"}), {"/Volumes/Data"}, 1},
      {"bob's mount for bob",
       502,
       WithDisks({"/Users/bob/mnt", "/Volumes/Data"}),
       {"/Users/bob/mnt", "/Volumes/Data"},
       0},
      {"member inside bob's home", 501, WithDisks({"/x", "/y"}, {{"/Users/bob/v"}, {}}), {"/y"}, 1},
      {"removable media",
       501,
       WithDisks({"/run/media/bob/usb", "/media/alice", "/media/alice/cam"}),
       {"/media/alice", "/media/alice/cam"},
       1},
      {"removable media of bob", 502, WithDisks({"/run/media/bob/usb"}), {"/run/media/bob/usb"}, 0},
      {"member lists out of step", 501, WithDisks({"/a", "/b"}, {{}}), {}, 2},
      {"unknown viewer", 777, WithDisks({"/a"}), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ForTenant(c.uid, accounts, c.sample);
    EXPECT_EQ(Shown(h), c.shown);
    EXPECT_EQ(h.disks_omitted, c.omitted);
  }
}

// Lines that are too short, have a non-numeric uid or a relative home are dropped. Extra fields
// are ignored and the home is cleaned, so /home/alice/../alice/ becomes /home/alice.
TEST(Passwd, ParsesUsableLines) {
  auto a = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "bad:x:abc:0::/home/bad:/bin/sh\n"
      "rel:x:5:5::home/rel:/bin/sh\n"
      "short:x:6:6\n"
      "alice:x:1000:1000:A:/home/alice/../alice/:/bin/bash:extra\n");
  EXPECT_EQ(a, (std::vector<Account>{{0, "root", "/root"}, {1000, "alice", "/home/alice"}}));
  testsupport::TempDir dir;
  testsupport::WriteText(dir.Join("big"), std::string(kMaxPasswdBytes + 1, 'x'));
  auto big = PasswdAccounts(dir.Join("big"));
  ASSERT_FALSE(big);
  // A file one byte over kMaxPasswdBytes fails with a message that gives the path and the limit.
  EXPECT_EQ(big.error().Text(), dir.Join("big") + " exceeds 1048576 bytes");
  // A missing file is an error rather than an empty list.
  EXPECT_FALSE(PasswdAccounts(dir.Join("missing")));
}

// Builds a folder tree with a directory, a link to it, a Shared folder, a hidden folder and a
// plain file. It expects three accounts, with the link's home listed first. A link whose target is
// gone makes the whole listing fail.
TEST(HomeFolderAccounts, OwnersOfHomeFoldersAndLinks) {
  testsupport::TempDir dir;
  ::mkdir(dir.Join("alice").c_str(), 0755);
  ::mkdir(dir.Join("Shared").c_str(), 0755);
  ::mkdir(dir.Join(".hidden").c_str(), 0755);
  testsupport::WriteText(dir.Join("file"), "x");
  ::symlink(dir.Join("alice").c_str(), dir.Join("al").c_str());
  auto a = HomeFolderAccounts(dir.path());
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].Home, dir.Join("al"));
  EXPECT_EQ((*a)[1].Home, dir.Join("alice"));
  EXPECT_EQ((*a)[2].Name, "alice");
  ::symlink(dir.Join("gone").c_str(), dir.Join("broken").c_str());
  EXPECT_FALSE(HomeFolderAccounts(dir.path()));
}

// While readAccounts fails, every disk is hidden, and the failure is logged once however many
// views are computed. The first success logs one recovery line and later successes log nothing,
// for two lines in all.
TEST(TenantHostView, FailedListingHidesAllAndIsLoggedOnce) {
  bool fail = true;
  osys::Override hook(readAccounts, [&]() -> errors::Result<std::vector<Account>> {
    if (fail) return errors::Fail(errors::New("listing broke"));
    // The listed account has the running uid, so the viewer is found in the listing.
    return std::vector<Account>{{static_cast<std::int64_t>(::getuid()), "me", "/home/me"}};
  });
  log::Capture logs;
  auto s = WithDisks({"/a"});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TenantHostView(s).disks.empty());
  fail = false;
  EXPECT_EQ(Shown(TenantHostView(s)), std::vector<std::string>{"/a"});
  (void)TenantHostView(s);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cannot compute the tenant's mount view"), std::string::npos);
  EXPECT_NE(lines[1].find("tenant mount view restored"), std::string::npos);
}

}  // namespace
}  // namespace vormel::os_metrics
