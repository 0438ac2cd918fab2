/*
 * Reads host metrics from procfs- and sysfs-style text files and turns them into a FeedSample. The
 * parsers work on plain text so they can be fed fixed input. readFs and readMemory are replaceable
 * function objects, and the global sources holds every path that is read. CollectFeedWithin starts
 * from a sample marked unknown, fills in each metric that reads cleanly and leaves the rest at
 * their markers. Sampler wraps a collect function in a mutex-guarded cache that serves the last
 * good sample for one interval.
 */
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::os_metrics {

namespace {

// Strips leading and trailing whitespace as isspace classifies it. The unsigned char cast keeps
// bytes above 127 from reaching isspace as negative values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace and never yields an empty field, so "  a  b " gives a and b.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Splits on newline only, so a text ending in a newline yields a final empty line: a, newline, b,
// newline gives a, b and an empty view. The views point into s, which must outlive them.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses the whole view or nothing. Trailing text, leading whitespace or a plus sign all fail, so
// callers trim first, and "12x" gives nothing.
template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A small file read whole, at most cap bytes (sysfs and procfs files are
// small). The text grows as bytes arrive: a sample every few seconds that
// took the cap each time would leave that much in an arena of the sampling
// thread.
std::optional<std::string> ReadSmall(const std::string& path, std::size_t cap = 1 << 20) {
  // Only a failed open gives nothing. An empty file gives an empty string, and a longer file is
  // cut at cap without notice.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, cap - out.size())));
    const auto got = static_cast<std::size_t>(in.gcount());
    out.append(buf, got);
    // A short read at end of file sets failbit, so the loop stops after appending the last partial
    // chunk.
    if (got == 0 || !in) break;
  }
  return out;
}

}  // namespace

// Every numeric field starts at -1 to mean not read. thermal starts at 0, which is also what the
// thermal readers return when they find nothing.
FeedSample UnknownSample() {
  FeedSample s;
  s.host.thermal = 0;
  s.host.cpu_percent = -1;
  s.host.mem_used = -1;
  s.host.mem_total = -1;
  s.host.disk_used = -1;
  s.host.disk_total = -1;
  return s;
}

// Rejects zero blocks, a zero block size, or a byte total above int64 max. The division checks the
// product before it is computed. Available blocks are capped at the total, so free never exceeds
// total and used is never negative.
std::optional<FsReading> FsReadingOf(std::uint64_t blocks, std::uint64_t avail, std::uint64_t bsize) {
  if (blocks == 0 || bsize == 0) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (blocks > kMax / bsize) return std::nullopt;
  FsReading r;
  r.blocks = blocks;
  r.total = static_cast<std::int64_t>(blocks * bsize);
  r.free = static_cast<std::int64_t>(bsize * std::min(blocks, avail));
  r.used = r.total - r.free;
  return r;
}

std::function<std::optional<FsReading>(const std::string&)> readFs = [](const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::optional<FsReading>();
  // f_frsize is the unit of the block counts; f_bsize stands in only when it is zero.
  return FsReadingOf(st.f_blocks, st.f_bavail, st.f_frsize ? st.f_frsize : st.f_bsize);
};

// Takes the last MemTotal and MemAvailable lines whose number is in range and converts kB to
// bytes. used is total minus available, floored at 0, and a missing line or a zero total gives
// nothing.
std::optional<MemReading> ParseMeminfo(std::string_view text) {
  std::optional<std::int64_t> total, avail;
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    auto kb = Number<std::int64_t>(f[1]);
    // Values above int64 max divided by 1024 would overflow when scaled, so they are skipped like
    // unparsable ones.
    if (!kb || *kb < 0 || *kb > std::numeric_limits<std::int64_t>::max() / 1024) continue;
    if (f[0] == "MemTotal:") total = *kb * 1024;
    if (f[0] == "MemAvailable:") avail = *kb * 1024;
  }
  if (!total || !avail || *total <= 0) return std::nullopt;
  return MemReading{*total - std::min(*total, *avail), *total};
}

// Counts free, purgeable and external pages as free and subtracts their bytes from memsize, never
// going below 0. A non-positive size or any negative count gives nothing.
std::optional<MemReading> MemoryFromCounters(std::int64_t memsize, std::int64_t pagesize, std::int64_t free_pages,
                                             std::int64_t purgeable_pages, std::int64_t external_pages) {
  if (memsize <= 0 || pagesize <= 0 || free_pages < 0 || purgeable_pages < 0 || external_pages < 0) {
    return std::nullopt;
  }
  // The page counts are 32-bit on that platform: no overflow in 64 bits.
  std::int64_t free = (free_pages + purgeable_pages + external_pages) * pagesize;
  return MemReading{memsize - std::min(memsize, free), memsize};
}

std::function<std::optional<MemReading>()> readMemory = [] {
  // Uses the default 1 MiB cap; an unreadable file gives no reading.
  auto text = ReadSmall(sources.meminfo);
  if (!text) return std::optional<MemReading>();
  return ParseMeminfo(*text);
};

// Each line containing "pressure level", in any case, is read from after its first colon. A
// recognised word sets the level, replacing any earlier one, and an unrecognised word leaves it
// alone. 0 means no line matched.
std::int64_t ParseThermalPressure(std::string_view text) {
  std::int64_t level = 0;
  for (auto line : Lines(text)) {
    std::string l = Lower(line);
    if (l.find("pressure level") == std::string::npos) continue;
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string word = Lower(Trim(std::string_view(l).substr(colon + 1)));
    static const std::pair<const char*, int> kWords[] = {
        {"nominal", 1}, {"moderate", 2}, {"heavy", 3}, {"trapping", 4}, {"sleeping", 5}};
    for (auto [w, v] : kWords) {
      if (word == w) level = v;
    }
  }
  return level;
}

// Scans lines that start with "CPU usage" once trimmed. Returns 100 minus the figure just before
// idle, with a trailing percent sign dropped and the result clamped to 0..100, so 91.7 idle gives
// 8.3.
std::optional<double> ParseTopCPU(std::string_view text) {
  for (auto line : Lines(text)) {
    if (Trim(line).substr(0, 9) != "CPU usage") continue;
    auto f = Fields(line);
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (f[i] != "idle" && f[i] != "idle,") continue;
      std::string_view fig = Trim(f[i - 1]);
      if (!fig.empty() && fig.back() == '%') fig.remove_suffix(1);
      auto idle = Number<double>(fig);
      // Leaves only the inner loop, so a later "CPU usage" line can still supply the figure.
      if (!idle) break;  // this line only
      return std::clamp(100 - *idle, 0.0, 100.0);
    }
  }
  return std::nullopt;
}

// Reads the first line whose first field is exactly cpu, so per-core lines such as cpu0 are
// ignored.
std::optional<CPUTimes> ParseProcStat(std::string_view text) {
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already
    // counted in user and nice).
    CPUTimes t;
    // Counts fields 1 to 8 at most, so steal is the last one counted and the guest columns are
    // excluded. Fewer than four numbers means no reading.
    std::size_t n = std::min<std::size_t>(f.size(), 9);
    if (n < 5) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
      auto v = Number<std::uint64_t>(f[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      // Fields 4 and 5 are idle and iowait, and both count as idle time.
      if (i == 4 || i == 5) t.idle += *v;
    }
    return t;
  }
  return std::nullopt;
}

// Needs a later sample whose total grew and whose idle did not fall; otherwise there is no
// interval to measure. Busy is the non-idle share of the total delta, so 400 ticks with 300 idle
// give 25.
std::optional<double> BusyPercent(const CPUTimes& a, const CPUTimes& b) {
  if (b.total <= a.total || b.idle < a.idle) return std::nullopt;
  double total = static_cast<double>(b.total - a.total);
  double idle = static_cast<double>(b.idle - a.idle);
  return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
}

// Each thermal_zone entry whose temp reads scores 1. It is raised to 2, 3 or 4 by each passive,
// hot or critical trip point at or below that temperature. The result is the highest score, or 0
// when no zone reads. Zones are capped at 256 and trip points at 32 per zone.
std::int64_t ReadThermalZones(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> zones;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("thermal_zone", 0) == 0) zones.push_back(n);
    if (zones.size() >= 256) break;
  }
  ::closedir(d);
  std::int64_t worst = 0;
  for (const auto& z : zones) {
    std::string base = dir + "/" + z + "/";
    auto temp_text = ReadSmall(base + "temp", 64);
    if (!temp_text) continue;
    auto temp = Number<std::int64_t>(Trim(*temp_text));
    if (!temp) continue;
    std::int64_t level = 1;
    for (int i = 0; i < 32; ++i) {
      auto type = ReadSmall(base + "trip_point_" + std::to_string(i) + "_type", 64);
      // A missing type file ends the zone's trip list. A missing, unparsable or non-positive trip
      // temperature skips only that trip.
      if (!type) break;
      auto trip_text = ReadSmall(base + "trip_point_" + std::to_string(i) + "_temp", 64);
      if (!trip_text) continue;
      auto trip = Number<std::int64_t>(Trim(*trip_text));
      if (!trip || *trip <= 0 || *temp < *trip) continue;
      std::string t(Trim(*type));
      if (t == "critical") level = std::max<std::int64_t>(level, 4);
      if (t == "hot") level = std::max<std::int64_t>(level, 3);
      if (t == "passive") level = std::max<std::int64_t>(level, 2);
    }
    worst = std::max(worst, level);
  }
  return worst;
}

Sources sources;

FeedSample CollectFeed() { return CollectFeedWithin(sources.cpu_window); }

// Blocks the caller for cpu_window between two reads of proc_stat, because the busy share needs
// two counter samples. The main disk is the first path in sources.main_disk that readFs can read,
// and mountinfo is read with a 4 MiB cap. Any step that fails leaves its fields at the
// UnknownSample markers.
FeedSample CollectFeedWithin(std::chrono::milliseconds cpu_window) {
  FeedSample s = UnknownSample();
  s.host.thermal = ReadThermalZones(sources.thermal);
  if (auto a = ReadSmall(sources.proc_stat)) {
    if (auto ta = ParseProcStat(*a)) {
      std::this_thread::sleep_for(cpu_window);
      if (auto b = ReadSmall(sources.proc_stat)) {
        if (auto tb = ParseProcStat(*b)) {
          if (auto busy = BusyPercent(*ta, *tb)) s.host.cpu_percent = *busy;
        }
      }
    }
  }
  if (auto m = readMemory()) {
    s.host.mem_used = m->used;
    s.host.mem_total = m->total;
  }
  for (const auto& p : sources.main_disk) {
    if (auto r = readFs(p)) {
      s.host.disk_used = r->used;
      s.host.disk_total = r->total;
      break;
    }
  }
  std::vector<ReadMount> mounts;
  if (auto text = ReadSmall(sources.mountinfo, 4 << 20)) mounts = ReadLinuxMounts(ParseMountinfo(*text));
  FillDisks(s, Dedupe(std::move(mounts)), 0);
  return s;
}

protocol::HostStats Collect() { return CollectFeed().host; }
protocol::HostStats CollectWithin(std::chrono::milliseconds cpu_window) { return CollectFeedWithin(cpu_window).host; }

Sampler::Sampler(std::chrono::nanoseconds interval, std::function<FeedSample()> collect)
    : interval_(interval), collect_(std::move(collect)) {}

// mu_ serialises callers, and within interval_ of the last stored reading the cache is returned.
// The very first reading is stored even if it reads nothing, because ok_ is still false. Every
// return path gives true.
std::pair<FeedSample, bool> Sampler::SampleFeed() {
  std::lock_guard<std::mutex> l(mu_);
  if (ok_ && now() - last_at_ < interval_) return {last_, true};
  FeedSample fresh = collect_();
  // A reading of nothing never replaces a good one; the next call tries again.
  if (!fresh.ReadsSomething() && ok_) return {last_, true};
  last_ = std::move(fresh);
  last_at_ = now();
  ok_ = true;
  return {last_, true};
}

std::pair<protocol::HostStats, bool> Sampler::Sample() {
  // Goes through the same cache as SampleFeed and keeps only the host stats.
  auto [s, ok] = SampleFeed();
  return {std::move(s.host), ok};
}

}  // namespace vormel::os_metrics
