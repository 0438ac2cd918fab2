// Readings of the machine for the host-stats frames: thermal pressure, CPU,
// memory, the main disk and up to eight further disks, cached for an
// interval; the disk selection that keeps every reading inside the host
// feed's frame; and the view of a reading that one account may see.
//
// Readings are taken from the running system: on Linux from /proc, /sys and
// statvfs; the macOS readers' text parsers are kept for that platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/pty_frame.h"

namespace vormel::os_metrics {

// One reading: the host sample with, parallel to its disks, the other mount
// paths folded into each disk.
struct FeedSample {
  protocol::HostStats host;
  std::vector<std::vector<std::string>> disk_members;

  bool ReadsSomething() const { return host.ReadsSomething(); }
  bool operator==(const FeedSample&) const = default;

  VORMEL_JSON(FeedSample, "os_metrics.FeedSample", json::Embed(&S::host),
              json::F(&S::disk_members, "disk_members", json::OmitEmpty));
};

// A sample with every field unknown.
FeedSample UnknownSample();

// ---- Point readings ----

struct FsReading {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  std::uint64_t blocks = 0;
};
// statvfs of the path; none when it fails or the sizes are unusable.
extern std::function<std::optional<FsReading>(const std::string& path)> readFs;
// From counts as statfs/statvfs give them (blocks, blocks free to
// unprivileged users, block size).
std::optional<FsReading> FsReadingOf(std::uint64_t blocks, std::uint64_t avail, std::uint64_t bsize);

struct MemReading {
  std::int64_t used = 0;
  std::int64_t total = 0;
};
// Linux: MemTotal and MemAvailable of /proc/meminfo.
std::optional<MemReading> ParseMeminfo(std::string_view text);
// macOS: hw.memsize and the free, purgeable and external page counts.
std::optional<MemReading> MemoryFromCounters(std::int64_t memsize, std::int64_t pagesize, std::int64_t free_pages,
                                             std::int64_t purgeable_pages, std::int64_t external_pages);
extern std::function<std::optional<MemReading>()> readMemory;

// ---- What the calling process may use ----
// Each reading reflects the caller's view (in an account's child, the
// account's). They log nothing; their callers decide.

extern const errors::Error ErrNoReading;  // "os_metrics: no reading"

// The counts a file-system reading rests on.
struct FsCounts {
  std::uint64_t blocks = 0;
  std::uint64_t avail = 0;  // free to unprivileged users
  std::uint64_t bsize = 0;
};
extern std::function<errors::Result<FsCounts>(const std::string& path)> statFs;
// Free bytes under path for an unprivileged writer (at most the whole size).
errors::Result<std::uint64_t> AvailableDisk(const std::string& path);

struct ProcLimit {
  std::uint64_t limit = 0;  // 0 when unlimited
  bool unlimited = false;
};
// The soft RLIMIT_NPROC of this process; the raw limit replaceable.
extern std::function<errors::Result<std::uint64_t>()> nprocLimit;
errors::Result<ProcLimit> ProcessLimit();
// How many processes run with this effective uid (from /proc).
errors::Result<std::uint64_t> AccountTasks(int uid);
// Bytes of memory available to programs.
errors::Result<std::uint64_t> AvailableMemory();

// ---- Thermal and CPU ----

// macOS powermetrics output: the last "pressure level: <word>" line wins.
std::int64_t ParseThermalPressure(std::string_view text);
// macOS top output: 100 minus the idle figure of the first usable CPU line.
std::optional<double> ParseTopCPU(std::string_view text);

// Linux: the aggregate "cpu" line of /proc/stat as busy and total jiffies.
struct CPUTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::optional<CPUTimes> ParseProcStat(std::string_view text);
// The busy share between two readings, 0 to 100; none when no time passed.
std::optional<double> BusyPercent(const CPUTimes& a, const CPUTimes& b);

// Linux: the thermal state from the zones under a sysfs thermal folder
// (/sys/class/thermal): the worst zone against its own trip points
// (critical trapping, hot heavy, passive moderate, below them nominal);
// 0 when no zone can be read.
std::int64_t ReadThermalZones(const std::string& dir);

// ---- Disks ----

// Every invalid byte and every control, bidirectional or invisible
// formatting character becomes "?".
std::string CleanMountText(std::string_view text);

// One disk candidate before folding.
struct ReadMount {
  protocol::DiskUsage disk;
  std::string device;     // one file system: folded together
  std::string container;  // one container of volumes: folded together
  std::vector<std::string> members;
};

// Folds by device, then by container; the survivor of a key has the
// shortest mount and lists every folded mount.
std::vector<ReadMount> Dedupe(std::vector<ReadMount> mounts);
// Keeps the largest 8 in mount order and drops more until the JSON of the
// whole sample fits the budget.
inline constexpr std::size_t kSampleBudget = 3072;
void FillDisks(FeedSample& sample, std::vector<ReadMount> mounts, std::int64_t omitted);

// A Linux mount-table entry (/proc/self/mountinfo).
struct LinuxMount {
  std::string device;  // major:minor
  std::string root;
  std::string mount;
  std::string fstype;
  std::string source;
};
std::vector<LinuxMount> ParseMountinfo(std::string_view text);
bool LinuxMountSkipped(const LinuxMount& m);
// The volume name for a removable-media mount (/media/<user>/<name>,
// /run/media/<user>/<name>, /media/<name>); empty otherwise.
std::string LinuxDiskName(std::string_view mount);
std::vector<ReadMount> ReadLinuxMounts(const std::vector<LinuxMount>& entries);

// A macOS mount-table entry, for the same selection on that platform.
struct DarwinMount {
  std::string mount;
  std::string from;
  std::string fstype;
  bool snapshot = false;
  bool local = false;
  bool nobrowse = false;
  std::string fsid;
};
bool DarwinMountSkipped(const DarwinMount& m);
std::string DarwinDiskName(std::string_view mount, std::string_view root_volume_name);
std::string APFSContainerKey(std::string_view from, std::uint64_t blocks);
// The name of the first link in the folder (by name) whose target is "/".
std::string RootVolumeName(const std::string& volumes_dir);
std::vector<ReadMount> ReadDarwinMounts(const std::vector<DarwinMount>& entries, std::string_view root_volume_name);

// ---- Whole readings ----

// Where the readers look; replaceable for tests.
struct Sources {
  std::string proc_stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string proc = "/proc";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string thermal = "/sys/class/thermal";
  std::vector<std::string> main_disk = {"/home", "/"};
  std::chrono::milliseconds cpu_window{250};
};
extern Sources sources;

// One full reading, without caching.
FeedSample CollectFeed();
// The same with another CPU window, for a one-off reading that should not
// wait out the full one.
FeedSample CollectFeedWithin(std::chrono::milliseconds cpu_window);
// CollectFeed without the member lists.
protocol::HostStats Collect();
protocol::HostStats CollectWithin(std::chrono::milliseconds cpu_window);

// The latest reading, served for `interval`; a reading that reads nothing
// never replaces a good one.
class Sampler {
 public:
  explicit Sampler(std::chrono::nanoseconds interval, std::function<FeedSample()> collect = CollectFeed);
  // The flag is true on every path; callers test ReadsSomething.
  std::pair<FeedSample, bool> SampleFeed();
  std::pair<protocol::HostStats, bool> Sample();

  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  std::chrono::nanoseconds interval_;
  std::function<FeedSample()> collect_;
  std::mutex mu_;
  FeedSample last_;
  std::chrono::steady_clock::time_point last_at_{};
  bool ok_ = false;
};

// ---- What one account may see ----

struct Account {
  std::int64_t UID = 0;
  std::string Name;
  std::string Home;
  bool operator==(const Account&) const = default;
};

inline constexpr std::size_t kMaxAccounts = 4096;
inline constexpr std::size_t kMaxPasswdBytes = 1048576;

std::vector<Account> ParsePasswd(std::string_view text);
errors::Result<std::vector<Account>> PasswdAccounts(const std::string& path = "/etc/passwd");
// macOS: the folders of /Users and their owners.
errors::Result<std::vector<Account>> HomeFolderAccounts(const std::string& folder);
// The platform's list.
extern std::function<errors::Result<std::vector<Account>>()> readAccounts;

// The host sample with every disk the account may not see removed and
// counted as omitted; the member lists are not passed on.
protocol::HostStats ForTenant(std::int64_t uid, const std::vector<Account>& accounts, const FeedSample& s);
// The host sample with all disks hidden.
protocol::HostStats HideDisks(const FeedSample& s);
// ForTenant for this process's real uid with the platform's accounts; a
// failed listing hides all disks (logged once per change of outcome).
protocol::HostStats TenantHostView(const FeedSample& s);

}  // namespace vormel::os_metrics
