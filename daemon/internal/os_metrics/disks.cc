/*
 * Turns mount tables into the disk list of a host sample. Linux mountinfo text is parsed by
 * ParseMountinfo; Linux entries, and macOS entries built elsewhere, pass a skip filter, get a
 * reading from readFs and become ReadMount records through RecordOf, with a display name and
 * device and container keys. Dedupe folds records that share a key, and FillDisks sorts them,
 * keeps at most protocol::MaxReportedDisks and drops further disks until the sample's JSON fits
 * kSampleBudget, counting every dropped disk as omitted. Every mount path and name shown passes
 * through CleanMountText.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/unicode/utf8.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::os_metrics {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Tests one code point against the control and bidirectional formatting ranges that CleanMountText
// turns into '?'; any code point outside these ranges is kept.
bool Unsafe(char32_t r) {
  return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

// Cuts to at most max bytes at the start of a UTF-8 character.
std::string CutUTF8(std::string s, std::size_t max) {
  // When s[max] is a continuation byte (10xxxxxx), the cut steps back to that character's lead
  // byte. For "aé" (61 C3 A9) with max 2, s[2] is A9, so n falls to 1 and the result is "a".
  // s[max] is in range because s is longer than max.
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A name that only repeats the cleaned mount path is dropped, so a disk carries a name only when
// it adds something to the path.
std::string CleanDiskName(std::string_view name, const std::string& cleaned_mount) {
  if (name.empty()) return "";
  std::string n = CutUTF8(CleanMountText(name), protocol::MaxDiskNameBytes);
  if (n == cleaned_mount) return "";
  return n;
}

// The disk record of a mount, when its reading can be shown.
std::optional<ReadMount> RecordOf(std::string_view display, const std::optional<FsReading>& r) {
  // No reading, an empty or overlong cleaned path, a total of zero or less, or a negative used
  // value all give none, so the mount is never listed. members starts with the record's own mount
  // so that later folds keep it in the list.
  if (!r) return std::nullopt;
  ReadMount m;
  m.disk.mount = CleanMountText(display);
  m.disk.total = r->total;
  m.disk.used = r->used;
  if (m.disk.mount.empty() || m.disk.mount.size() > protocol::MaxDiskMountBytes || m.disk.total <= 0 ||
      m.disk.used < 0) {
    return std::nullopt;
  }
  m.members = {m.disk.mount};
  return m;
}

// Orders by byte length first and by text only for equal lengths, so "/" wins over "/home" and
// "/a" over "/b".
bool ShorterMount(const ReadMount& a, const ReadMount& b) {
  if (a.disk.mount.size() != b.disk.mount.size()) return a.disk.mount.size() < b.disk.mount.size();
  return a.disk.mount < b.disk.mount;
}

// Records with an empty key pass through unfolded. A repeated key folds into the record first seen
// for it, at that first position: the record itself becomes whichever has the shorter mount, while
// the members of both are joined, earlier ones first. For "/home" then "/" on one device, the slot
// of "/home" ends up holding the "/" record with members {"/home", "/"}.
template <class Key>
std::vector<ReadMount> MergeBy(std::vector<ReadMount> in, Key key) {
  std::vector<ReadMount> out;
  std::map<std::string, std::size_t> at;
  for (auto& m : in) {
    const std::string k = key(m);
    if (k.empty()) {
      out.push_back(std::move(m));
      continue;
    }
    auto it = at.find(k);
    if (it == at.end()) {
      at[k] = out.size();
      out.push_back(std::move(m));
      continue;
    }
    ReadMount& kept = out[it->second];
    // The member list is copied before the move below, because assigning m to kept replaces
    // kept.members.
    std::vector<std::string> members = kept.members;
    members.insert(members.end(), m.members.begin(), m.members.end());
    if (ShorterMount(m, kept)) kept = std::move(m);
    kept.members = std::move(members);
  }
  return out;
}

// The folded mounts other than the disk's own, in order and without repeats.
std::vector<std::string> OtherMembers(const ReadMount& m) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : m.members) {
    if (p == m.disk.mount || !seen.insert(p).second) continue;
    out.push_back(p);
  }
  return out;
}

std::size_t MemberBytes(const ReadMount& m) {
  std::size_t n = 0;
  for (const auto& p : OtherMembers(m)) n += p.size();
  return n;
}

// disk_members stays empty unless some disk has another mount, so the OmitEmpty field is absent
// from the JSON; when present it is parallel to host.disks, with empty lists for disks that have
// no other mounts.
void SetGroups(FeedSample& s, const std::vector<ReadMount>& list) {
  s.host.disks.clear();
  s.disk_members.clear();
  bool any = false;
  std::vector<std::vector<std::string>> members;
  for (const auto& m : list) {
    s.host.disks.push_back(m.disk);
    members.push_back(OtherMembers(m));
    any = any || !members.back().empty();
  }
  if (any) s.disk_members = std::move(members);
}

std::size_t SampleBytes(const FeedSample& s) {
  auto text = json::Marshal(s);
  // A sample that fails to marshal counts as npos bytes, above any budget, so FillDisks then keeps
  // dropping disks until the list is empty.
  return text ? text->size() : std::string::npos;
}

// The caller passes a non-empty list. The first disk with the most bytes of other mount paths goes
// first, because those paths cost JSON space. With no member lists at all, the disk with the
// smallest total goes, and among equal totals the last one in list order, because of <=.
void DropForBudget(std::vector<ReadMount>& list) {
  std::size_t best = 0, best_bytes = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t b = MemberBytes(list[i]);
    if (b > best_bytes) {
      best_bytes = b;
      best = i;
    }
  }
  if (best_bytes > 0) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
    return;
  }
  std::size_t smallest = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].disk.total <= list[smallest].disk.total) smallest = i;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(smallest));
}

}  // namespace

std::string CleanMountText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = unicode::DecodeRune(text);
    // DecodeRune reports an undecodable byte as the error rune with size 1; a U+FFFD actually
    // written in the text has size 3 and is kept. Each bad byte thus becomes one '?'.
    bool invalid = d.rune == unicode::kRuneError && d.size == 1;
    if (invalid || Unsafe(d.rune)) {
      out.push_back('?');
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(d.size)));
    }
    text.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}

std::vector<ReadMount> Dedupe(std::vector<ReadMount> mounts) {
  // Device first: mounts of one file system fold together, then the survivors that share a
  // container.
  auto by_device = MergeBy(std::move(mounts), [](const ReadMount& m) { return m.device; });
  return MergeBy(std::move(by_device), [](const ReadMount& m) { return m.container; });
}

void FillDisks(FeedSample& s, std::vector<ReadMount> list, std::int64_t omitted) {
  // Largest totals first, and mount order for equal totals, so the cut below keeps the biggest
  // disks; the list is sorted again by mount for display.
  std::sort(list.begin(), list.end(), [](const ReadMount& a, const ReadMount& b) {
    if (a.disk.total != b.disk.total) return a.disk.total > b.disk.total;
    return a.disk.mount < b.disk.mount;
  });
  if (list.size() > protocol::MaxReportedDisks) {
    omitted += static_cast<std::int64_t>(list.size() - protocol::MaxReportedDisks);
    list.resize(protocol::MaxReportedDisks);
  }
  std::sort(list.begin(), list.end(),
            [](const ReadMount& a, const ReadMount& b) { return a.disk.mount < b.disk.mount; });
  s.host.disks_omitted = omitted;
  SetGroups(s, list);
  // Each pass drops one disk, counts it in disks_omitted and rebuilds the sample before it is
  // measured again.
  while (!list.empty() && SampleBytes(s) > kSampleBudget) {
    DropForBudget(list);
    ++s.host.disks_omitted;
    SetGroups(s, list);
  }
}

// ---- Linux ----

namespace {

// The escapes the kernel writes in mount paths (\040 for a space, ...).
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<LinuxMount> ParseMountinfo(std::string_view text) {
  std::vector<LinuxMount> out;
  std::size_t start = 0;
  // At most 4096 entries are parsed; lines after that are ignored.
  while (start < text.size() && out.size() < 4096) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string_view> f;
    std::size_t i = 0;
    // Splits on single spaces and drops empty fields, so repeated spaces do not shift the field
    // numbers.
    while (i < line.size()) {
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    // id parent major:minor root mount options [optional...] - fstype source super
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The first "-" field must come after the six fixed fields and be followed by fstype and
    // source; any other line is skipped.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    LinuxMount m;
    m.device = std::string(f[2]);
    m.root = Unescape(f[3]);
    m.mount = Unescape(f[4]);
    m.fstype = std::string(*(dash + 1));
    m.source = Unescape(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

bool LinuxMountSkipped(const LinuxMount& m) {
  // File systems that hold a user's data on a local block device; network,
  // memory and kernel file systems are no disks.
  static const std::set<std::string> kDiskTypes = {"ext2",  "ext3",     "ext4",    "xfs",     "btrfs", "vfat",
                                                   "exfat", "ntfs",     "ntfs3",   "f2fs",    "zfs",   "hfsplus",
                                                   "jfs",   "reiserfs", "fuseblk", "bcachefs"};
  // A type outside kDiskTypes is skipped, so every network, memory and kernel file system is left
  // out.
  if (!kDiskTypes.count(m.fstype)) return true;
  // A bind of a folder inside a file system shows the same disk again.
  if (m.root != "/") return true;
  for (std::string_view p : {"/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/docker", "/var/snap"}) {
    // The "/" appended to the prefix keeps "/devices" from matching "/dev". Removable media under
    // "/run/media/" match "/run" but are kept.
    if (m.mount == p || HasPrefix(m.mount, std::string(p) + "/")) {
      if (HasPrefix(m.mount, "/run/media/")) return false;
      return true;
    }
  }
  if (m.mount == "/boot/efi" || m.mount == "/efi") return true;
  return false;
}

// "/media/u/Stick" and "/run/media/u/Stick" give "Stick"; "/media/Stick" gives "Stick" only under
// "/media/"; "/run/media/u", a trailing slash or a deeper path give "".
std::string LinuxDiskName(std::string_view mount) {
  for (std::string_view p : {"/run/media/", "/media/"}) {
    if (!HasPrefix(mount, p)) continue;
    std::string_view rest = mount.substr(p.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return p == "/media/" ? std::string(rest) : "";
    std::string_view name = rest.substr(slash + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return "";
    return std::string(name);
  }
  return "";
}

std::vector<ReadMount> ReadLinuxMounts(const std::vector<LinuxMount>& entries) {
  std::vector<ReadMount> out;
  for (const auto& e : entries) {
    if (LinuxMountSkipped(e)) continue;
    // r is used below only after RecordOf has returned a record, which it does only when r holds a
    // reading.
    auto r = readFs(e.mount);
    auto m = RecordOf(e.mount, r);
    if (!m) continue;
    m->disk.name = CleanDiskName(LinuxDiskName(e.mount), m->disk.mount);
    m->device = e.device;
    // One block device of one size is one file system, whatever its mounts.
    if (HasPrefix(e.source, "/dev/")) m->container = e.source + "/" + std::to_string(r->blocks);
    out.push_back(std::move(*m));
  }
  return out;
}

// ---- macOS ----

bool DarwinMountSkipped(const DarwinMount& m) {
  static const std::set<std::string> kTypes = {"apfs", "hfs", "exfat", "msdos", "ntfs"};
  // Order matters: the Data volume is kept once it is local, of a listed type and not a snapshot,
  // before the nobrowse and "/System/Volumes/" rules would skip it.
  if (!m.local) return true;
  if (!kTypes.count(m.fstype)) return true;
  if (m.snapshot) return true;
  if (m.mount == "/System/Volumes/Data") return false;
  if (m.nobrowse) return true;
  if (m.mount == "/Library/Developer/CoreSimulator" || HasPrefix(m.mount, "/Library/Developer/CoreSimulator/")) {
    return true;
  }
  if (HasPrefix(m.mount, "/System/Volumes/")) return true;
  return false;
}

std::string DarwinDiskName(std::string_view mount, std::string_view root_volume_name) {
  // The Data volume takes the root volume's name; "/Volumes/X" gives "X"; a nested path or
  // anything else gives "".
  if (mount == "/System/Volumes/Data") return std::string(root_volume_name);
  if (HasPrefix(mount, "/Volumes/")) {
    std::string_view rest = mount.substr(9);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return std::string(rest);
  }
  return "";
}

std::string APFSContainerKey(std::string_view from, std::uint64_t blocks) {
  // "/dev/disk3s1" gives "3/" plus the block count: the digits after "disk" must be followed by
  // 's' and a digit, so a whole disk such as "/dev/disk3" gives "" and is not folded by container.
  if (!HasPrefix(from, "/dev/disk")) return "";
  std::string_view rest = from.substr(9);
  std::size_t i = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  if (i == 0 || i + 1 >= rest.size() || rest[i] != 's' || !std::isdigit(static_cast<unsigned char>(rest[i + 1]))) {
    return "";
  }
  return std::string(rest.substr(0, i)) + "/" + std::to_string(blocks);
}

std::string RootVolumeName(const std::string& volumes_dir) {
  DIR* d = ::opendir(volumes_dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
    // Reading stops at the 65th entry, and a folder with more than 64 entries gives "".
    if (names.size() > 64) break;
  }
  ::closedir(d);
  if (names.size() > 64) return "";
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    char buf[8];
    // An 8-byte buffer is enough to tell a target of exactly "/" (length 1); entries that are not
    // links fail readlink and are passed over. The sort makes the first match by name win.
    ssize_t len = ::readlink((volumes_dir + "/" + n).c_str(), buf, sizeof buf);
    if (len == 1 && buf[0] == '/') return n;
  }
  return "";
}

std::vector<ReadMount> ReadDarwinMounts(const std::vector<DarwinMount>& entries, std::string_view root_volume_name) {
  std::vector<ReadMount> out;
  for (const auto& e : entries) {
    if (DarwinMountSkipped(e)) continue;
    auto r = readFs(e.mount);
    // The Data volume is shown as "/", so RecordOf cleans and checks that path, and CleanDiskName
    // compares against it.
    std::string display = e.mount == "/System/Volumes/Data" ? "/" : e.mount;
    auto m = RecordOf(display, r);
    if (!m) continue;
    m->disk.name = CleanDiskName(DarwinDiskName(e.mount, root_volume_name), m->disk.mount);
    m->device = e.fsid;
    m->container = APFSContainerKey(e.from, r->blocks);
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace vormel::os_metrics
