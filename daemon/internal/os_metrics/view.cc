/*
 * Works out which host disks the daemon's own user may see in the host feed. readAccounts loads
 * the account list: home folders under /Users on Apple, /etc/passwd elsewhere. TenantOf then turns
 * that list into two sets for the viewer's uid: the viewer's own names, and the homes of every
 * other account. ForTenant drops each disk whose mount, or any member path, lies in a foreign home
 * or in another user's /media or /run/media folder, and counts it in disks_omitted. When accounts
 * cannot be read, TenantHostView hides every disk, and NoteTenantView logs each change between
 * failure and success once.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/core.h>

#include "core/log/log.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/paths/filepath.h"

namespace vormel::os_metrics {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for dir itself or a path below it, but not for a sibling that merely shares the prefix:
// "/home/ab" is not at or below "/home/a", because the byte after the prefix is 'b', not '/'.
bool AtOrBelow(std::string_view path, std::string_view dir) {
  return path == dir || (HasPrefix(path, dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

struct TenantMounts {
  std::vector<std::string> own_names;
  std::vector<std::string> foreign_homes;

  // A mount is foreign when it sits in another account's home, or in a removable-media folder
  // whose first segment names no account of the viewer. For example, "/media/bob/usb" gives owner
  // "bob".
  bool IsForeign(std::string_view mount) const {
    for (const auto& h : foreign_homes) {
      if (AtOrBelow(mount, h)) return true;
    }
    for (std::string_view p : {"/media/", "/run/media/"}) {
      if (!HasPrefix(mount, p)) continue;
      std::string_view rest = mount.substr(p.size());
      // With no further slash, find returns npos and the whole rest becomes the owner, so
      // "/media/bob" also gives "bob".
      std::string_view owner = rest.substr(0, rest.find('/'));
      // Returns at the first matching prefix. "/run/media/..." never starts with "/media/", so it
      // reaches the second prefix.
      return std::find(own_names.begin(), own_names.end(), owner) == own_names.end();
    }
    return false;
  }
};

// Several entries may share one uid, so every name and home of the viewer is collected before the
// foreign homes are chosen in the second pass.
TenantMounts TenantOf(std::int64_t uid, const std::vector<Account>& accounts) {
  TenantMounts t;
  std::vector<std::string> own_homes;
  for (const auto& a : accounts) {
    if (a.UID != uid) continue;
    t.own_names.push_back(a.Name);
    own_homes.push_back(a.Home);
  }
  for (const auto& a : accounts) {
    // Homes of "/" are skipped outright, and so are other entries of the viewer's own uid.
    if (a.UID == uid || a.Home == "/") continue;
    // A home that holds the viewer's own home (such as /Users) hides nothing.
    bool holds_own =
        std::any_of(own_homes.begin(), own_homes.end(), [&](const std::string& own) { return AtOrBelow(own, a.Home); });
    if (holds_own) continue;
    t.foreign_homes.push_back(a.Home);
  }
  return t;
}

}  // namespace

// Splits text into lines and each line into colon fields. A line is kept only with at least 7
// fields, a field 2 that is wholly an integer, and a field 5 that begins with '/'; the home is
// cleaned before storing. Parsing stops once kMaxAccounts accounts are collected.
std::vector<Account> ParsePasswd(std::string_view text) {
  std::vector<Account> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < kMaxAccounts) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moving start past the end ends the loop after the last line, which is parsed even without a
    // closing newline. Text ending in "\n" yields one trailing empty line, and that line is
    // skipped for having one field.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> f;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = line.find(':', i);
      f.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (f.size() < 7) continue;
    std::int64_t uid = 0;
    auto r = std::from_chars(f[2].data(), f[2].data() + f[2].size(), uid);
    // The ptr check rejects a uid with trailing bytes, such as "12x", which from_chars alone would
    // accept as 12.
    if (f[2].empty() || r.ec != std::errc() || r.ptr != f[2].data() + f[2].size()) continue;
    if (!HasPrefix(f[5], "/")) continue;
    out.push_back(Account{uid, std::string(f[0]), paths::Clean(f[5])});
  }
  return out;
}

errors::Result<std::vector<Account>> PasswdAccounts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::PathError("open", path, errno ? errno : ENOENT));
  // Reading one byte more than the limit is how an oversized file is detected. A short read only
  // sets failbit, so only bad() counts as a read error.
  std::string text(kMaxPasswdBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return errors::Fail(errors::PathError("read", path, EIO));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxPasswdBytes) {
    return errors::Fail(errors::New(fmt::format("{} exceeds {} bytes", path, kMaxPasswdBytes)));
  }
  auto accounts = ParsePasswd(text);
  // ParsePasswd stops at kMaxAccounts, so reaching that count may mean the list was cut short; it
  // is refused rather than used.
  if (accounts.size() >= kMaxAccounts) {
    return errors::Fail(errors::New(fmt::format("{} holds {} or more accounts", path, kMaxAccounts)));
  }
  return accounts;
}

// Treats each entry of folder as an account named by the entry, owned by the uid of the directory
// it names. Entries are sorted so the result order does not depend on readdir. A symlinked home is
// recorded both at its link path and at its resolved path, so mounts under either match.
errors::Result<std::vector<Account>> HomeFolderAccounts(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return errors::Fail(errors::PathError("open", folder, errno));
  std::vector<std::string> names;
  bool too_many = false;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (names.size() >= kMaxAccounts) {
      too_many = true;
      break;
    }
    names.push_back(n);
  }
  ::closedir(d);
  // Hitting the cap, either by breaking early or by holding exactly kMaxAccounts names, fails the
  // whole read.
  if (too_many || names.size() >= kMaxAccounts) {
    return errors::Fail(errors::New(fmt::format("{} holds {} or more entries", folder, kMaxAccounts)));
  }
  std::sort(names.begin(), names.end());
  std::vector<Account> out;
  for (const auto& n : names) {
    if (n == "Shared" || n[0] == '.') continue;
    std::string path = paths::Join({folder, n});
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
    std::vector<std::string> homes;
    std::string examined = path;
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr) {
        return errors::Fail(errors::PathError("realpath", path, errno));
      }
      examined = resolved;
      homes = {path, examined};
      if (::lstat(examined.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", examined, errno));
    } else if (S_ISDIR(st.st_mode)) {
      homes = {path};
    } else {
      continue;
    }
    // A link whose target is not a directory is skipped here, after its target has been examined.
    if (!S_ISDIR(st.st_mode)) continue;
    for (const auto& h : homes) out.push_back(Account{static_cast<std::int64_t>(st.st_uid), n, h});
  }
  return out;
}

// Held in a std::function, so the account source can be reassigned at run time.
std::function<errors::Result<std::vector<Account>>()> readAccounts = [] {
#ifdef __APPLE__
  return HomeFolderAccounts("/Users");
#else
  return PasswdAccounts("/etc/passwd");
#endif
};

// Keeps every other host figure and moves the whole disk list into the omitted count.
protocol::HostStats HideDisks(const FeedSample& s) {
  protocol::HostStats h = s.host;
  h.disks_omitted += static_cast<json::Int>(h.disks.size());
  h.disks.clear();
  return h;
}

protocol::HostStats ForTenant(std::int64_t uid, const std::vector<Account>& accounts, const FeedSample& s) {
  // disk_members, when present, must pair one member list with each disk by index; any other size
  // cannot be matched, so all disks are hidden.
  if (!s.disk_members.empty() && s.disk_members.size() != s.host.disks.size()) return HideDisks(s);
  // A uid with no account, or with only empty homes, has no known tenant view, so all disks are
  // hidden.
  bool known =
      std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.UID == uid && !a.Home.empty(); });
  if (!known) return HideDisks(s);
  TenantMounts t = TenantOf(uid, accounts);
  protocol::HostStats h = s.host;
  h.disks.clear();
  for (std::size_t i = 0; i < s.host.disks.size(); ++i) {
    bool hidden = t.IsForeign(s.host.disks[i].mount);
    // A disk is hidden if any of its member paths is foreign, even when its own mount is not.
    if (!hidden && !s.disk_members.empty()) {
      for (const auto& p : s.disk_members[i]) hidden = hidden || t.IsForeign(p);
    }
    if (hidden) {
      ++h.disks_omitted;
    } else {
      h.disks.push_back(s.host.disks[i]);
    }
  }
  return h;
}

namespace {

// Shared by all callers of NoteTenantView; note_failed remembers whether the last outcome was a
// failure.
std::mutex note_mu;
bool note_failed = false;

// Logs only a change of outcome, so a lasting failure is logged once.
void NoteTenantView(const errors::Error& err) {
  std::lock_guard<std::mutex> l(note_mu);
  bool failed = static_cast<bool>(err);
  if (failed == note_failed) return;
  note_failed = failed;
  if (failed) {
    log::Warn("vormeld: host feed: cannot compute the tenant's mount view; sending no mount list", {{"err", err}});
  } else {
    log::Warn("vormeld: host feed: tenant mount view restored");
  }
}

}  // namespace

protocol::HostStats TenantHostView(const FeedSample& s) {
  auto accounts = readAccounts();
  // An empty Error on success lets a recovery after failures be logged once.
  NoteTenantView(accounts ? errors::Error() : accounts.error());
  if (!accounts) return HideDisks(s);
  // The viewer is the real uid of the daemon process, and the account list is read again on every
  // call.
  return ForTenant(static_cast<std::int64_t>(::getuid()), *accounts, s);
}

}  // namespace vormel::os_metrics
