// The rows about the accounts: where the service account's tree is, the
// shared upload root, the enrolled tenants and their folders' owners, the
// service account's sessions, and whether the root daemon would start a
// per-account child for the reported account (the system-account floor and
// the spawn allow list), with the repairs of those two files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/chain.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant_store/pending.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::doctor_checks {

namespace policy = tenant::policy;

namespace {

using gofmt::Sprintf;

// Masks to the permission bits only, so the file type and the setuid, setgid and sticky bits drop
// out, and prints four octal digits: a directory of mode 040755 gives "0755".
std::string Mode4(mode_t m) { return fmt::format("{:04o}", unsigned(m & 0777)); }

// 022 is group-write (020) plus other-write (002): 0775 and 0757 give true, 0755 gives false.
bool GroupOrOtherWritable(mode_t m) { return (m & 022) != 0; }

// One folder entry as ListDir reports it; dir comes from a stat that follows symlinks, so a
// symlink to a directory counts as a directory.
struct Entry {
  std::string name;
  bool dir = false;
};

// The folder's entries in name order ("." and ".." left out).
errors::Result<std::vector<Entry>> ListDir(const std::string& dir) {
  // An open failure is returned as a PathError that carries errno, so callers can tell ENOENT
  // apart with errors::IsErrno.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(errors::PathError("open", dir, errno));
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // fstatat runs relative to the open directory's fd with flags 0, so it follows symlinks; a
    // failed stat keeps the entry with is_dir false rather than dropping it.
    bool is_dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  // readdir returns entries in no fixed order; sorting by byte order keeps the rows and the
  // problem lists the same from run to run.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// lstat does not follow the last link, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// One word for a shell, always in single quotes.
std::string SingleQuote(std::string_view s) {
  // Each ' inside becomes '\'' (close the quote, an escaped quote, reopen). So it's becomes
  // 'it'\''s', and an empty string becomes ''.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The opening of every repair block that AppendUIDBlock and TenantOwnershipBlock build.
constexpr std::string_view kRepairHead =
    "  privileged repair — vormeld can request it, or run this yourself as an administrator:\n\n";

}  // namespace

// Stops at the first entry other than "." and "..". A folder that cannot be opened, because it is
// absent, denied or not a directory, gives false, the same as an empty one.
bool DirHasEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// Builds shell lines that create the file's parent folder, append uid as a line of its own with
// tee -a, then make the file root-owned and 0644. Every path is single-quoted, and each comment
// becomes a "# " line above the commands. For uid 998 the middle line reads: echo 998 | sudo tee
// -a followed by the quoted path.
std::string AppendUIDBlock(const std::string& path, std::int64_t uid, const std::vector<std::string>& comments) {
  std::string b(kRepairHead);
  for (const auto& c : comments) b += "    # " + c + "\n";
  b += "    sudo mkdir -p " + SingleQuote(paths::Dir(path)) + "\n";
  b += fmt::format("    echo {} | sudo tee -a {}\n", uid, SingleQuote(path));
  b += "    sudo chown root " + SingleQuote(path) + " && sudo chmod 0644 " + SingleQuote(path) + "\n\n";
  return b;
}

// The chmod 0711 line appears only when some tenant is shut out. Each mismatch yields one chown -R
// of that tenant's folder under tenants/.
std::string TenantOwnershipBlock(const std::string& data_dir, const std::vector<std::string>& shut_out,
                                 const std::vector<std::string>& mismatches) {
  const std::string tenants = paths::Join({data_dir, "tenants"});
  std::string b(kRepairHead);
  if (!shut_out.empty()) {
    b += "    # lets every tenant traverse INTO their own already-0700 subtree.\n";
    b += "    sudo chmod 0711 " + SingleQuote(tenants) + "\n\n";
  }
  for (const auto& m : mismatches) {
    // Mismatch texts take the form "name (uid X, want Y)", as TenantOwnershipProblems writes them,
    // so the name is everything before the first space. A text with no space is taken whole,
    // because find returns npos.
    std::string name = m.substr(0, m.find(' '));
    b += "    # hands " + name + "'s own tree back to them.\n";
    b += "    sudo chown -R " + SingleQuote(name) + " " + SingleQuote(paths::Join({tenants, name})) + "\n";
  }
  b += "\n";
  return b;
}

// ---- user root ----

Coded Config::CheckUserRoot() const {
  // Without the service user's home no user root can be resolved, so the row is unmeasured rather
  // than failed.
  if (service_home.empty()) return {doctor::kOutcomeUnmeasured, "no home resolved for the service user"};
  // A name that starts with "uid " is passed to UserRoot as empty. That is the shape CallerUID and
  // TenantSubject give when no name is known.
  std::string user = service_user.starts_with("uid ") ? std::string() : service_user;
  auto root = paths::UserRoot(user, service_home);
  if (!root) {
    return {doctor::kOutcomeFail,
            root.error().Text() + " — every per-user path is refused until " + paths::UserDirsPath() + " is fixed"};
  }
  std::string detail = root->root + " (" + root->source + ")";
  std::string def = paths::Join({service_home, paths::UserRel()});
  // Both paths are cleaned before the compare, so a trailing slash or a "." makes no difference.
  // The note appears only when the default location differs from the resolved root and still holds
  // entries.
  if (paths::Clean(def) != paths::Clean(root->root) && DirHasEntries(def)) {
    return {doctor::kOutcomeNote,
            detail + "; old data is left in " + def + " — move what you keep under " + root->root};
  }
  return {doctor::kOutcomeOK, detail};
}

// ---- shared uploads ----

Coded Config::CheckSharedUploads() const {
  const std::string marker = paths::Join({identity_dir, "shared-uploads"});
  // The result has three outcomes. An error means the marker is unreadable and the row fails. An
  // empty optional means shared uploads are off. Otherwise it holds the shared root's path.
  auto on = paths::ReadSharedUploadsMarker(marker);
  if (!on) {
    return {doctor::kOutcomeFail, marker + ": " + on.error().Text() +
                                      " — the daemon refuses uploads over a marker it cannot read; `sudo " +
                                      names.Daemon + " shared-uploads on` rewrites it"};
  }
  if (!*on) return {doctor::kOutcomeOK, "off — no " + marker + " (each tenant's uploads stay under their own home)"};
  const std::string& root = **on;
  std::string marker_text;
  struct stat mst{};
  // A marker that cannot be lstat'ed only changes the detail text. A marker writable by group or
  // others fails at once, before the root is looked at.
  if (::lstat(marker.c_str(), &mst) != 0) {
    marker_text = "marker mode unreadable";
  } else if (GroupOrOtherWritable(mst.st_mode)) {
    return {doctor::kOutcomeFail,
            Sprintf("on — %s, but %s is mode %s (writable by group or others; want 0644, root-owned)", root, marker,
                    Mode4(mst.st_mode))};
  } else {
    marker_text = "marker " + Mode4(mst.st_mode);
  }
  struct stat rst{};
  // A missing root fails with the command that recreates it. Any other lstat error leaves the row
  // unmeasured.
  if (::lstat(root.c_str(), &rst) != 0) {
    int e = errno;
    if (e == ENOENT) {
      return {doctor::kOutcomeFail,
              "on — " + root + " does not exist; re-run `sudo " + names.Daemon + " shared-uploads on` to create it"};
    }
    return {doctor::kOutcomeUnmeasured, "on — " + root + ": cannot read (" + errors::FromErrno(e).Text() + ")"};
  }
  // lstat does not follow links, so a symlink to a directory fails here too.
  if (!S_ISDIR(rst.st_mode)) {
    return {doctor::kOutcomeFail, "on — " + root + " is not a directory (a symlink or a file); the daemon refuses it"};
  }
  if (rst.st_uid != 0) {
    return {doctor::kOutcomeFail,
            Sprintf("on — %s is owned by uid %d, want root; the root parent will not create sub-trees under it", root,
                    std::int64_t(rst.st_uid))};
  }
  if (GroupOrOtherWritable(rst.st_mode)) {
    return {doctor::kOutcomeFail,
            Sprintf("on — %s is mode %s, writable by group or others; want 0755", root, Mode4(rst.st_mode))};
  }
  auto entries = ListDir(root);
  if (!entries) {
    return {doctor::kOutcomeUnmeasured,
            "on — " + root + ": cannot list its sub-trees (" + entries.error().Text() + ")"};
  }
  std::vector<std::string> problems;
  int counted = 0;
  for (const auto& e : *entries) {
    // Dot-named entries are skipped. They are neither counted nor checked.
    if (e.name.starts_with(".")) continue;
    std::string path = paths::Join({root, e.name});
    struct stat st{};
    // Each sub-tree's problem is collected rather than returned, so one run reports them all. Each
    // sub-tree adds at most one problem, because every failing check continues the loop.
    if (::lstat(path.c_str(), &st) != 0) {
      problems.push_back(e.name + " (cannot stat)");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      problems.push_back(e.name + " (not a directory)");
      continue;
    }
    // counted takes in every real directory, including those that later fail the mode or owner
    // check. Non-directories and entries that cannot be stat'ed are not counted.
    ++counted;
    if (GroupOrOtherWritable(st.st_mode)) {
      problems.push_back(Sprintf("%s (mode %s, writable by others)", e.name, Mode4(st.st_mode)));
      continue;
    }
    // With no lookup_tenant_uid wired, every sub-tree is reported as "(no such account)".
    auto uid =
        lookup_tenant_uid ? lookup_tenant_uid(e.name) : errors::Result<std::int64_t>(errors::Fail(errors::New("")));
    if (!uid) {
      problems.push_back(e.name + " (no such account)");
      continue;
    }
    if (std::int64_t(st.st_uid) != *uid) {
      problems.push_back(Sprintf("%s (uid %d, want %d)", e.name, std::int64_t(st.st_uid), *uid));
    }
  }
  // The problem texts begin with the sub-tree's name, so sorting keeps them in name order.
  std::sort(problems.begin(), problems.end());
  std::string detail =
      Sprintf("on — %s (root-owned, %s), %d user sub-tree(s), %s", root, Mode4(rst.st_mode), counted, marker_text);
  if (problems.empty()) return {doctor::kOutcomeOK, detail};
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
  // With two problems the detail ends like "; 2 with the wrong owner or mode — the daemon refuses
  // their uploads: a (not a directory), b (uid 1001, want 1002)".
  return {doctor::kOutcomeFail,
          detail + Sprintf("; %d with the wrong owner or mode — the daemon refuses their uploads: %s",
                           int(problems.size()), joined)};
}

// ---- tenants ----

std::pair<std::vector<std::string>, std::vector<std::string>> Config::TenantOwnershipProblems() const {
  // Returns (shut_out, mismatches). If tenants/ cannot be listed, both lists are empty, so
  // CheckTenants then reports no ownership problem.
  std::vector<std::string> shut_out, mismatches;
  const std::string tenants = paths::Join({data_dir, "tenants"});
  auto entries = ListDir(tenants);
  if (!entries) return {shut_out, mismatches};
  std::vector<std::string> names_found;
  for (const auto& e : *entries) {
    // A tenant is a sub-folder that holds authorized_keys. Other folders are ignored.
    if (e.dir && Exists(paths::Join({tenants, e.name, "authorized_keys"}))) names_found.push_back(e.name);
  }
  struct stat tst{};
  // Closed means group-execute and other-execute are not both set: 0711 is open, while 0700 and
  // 0710 are closed. A failed stat counts as open.
  bool closed = ::stat(tenants.c_str(), &tst) == 0 && (tst.st_mode & 011) != 011;
  // The uid that owns tenants/ itself. It is compared with each tenant's uid below.
  auto root_owner = owner_uid ? owner_uid(tenants) : errors::Result<int>(errors::Fail(errors::New("")));
  for (const auto& n : names_found) {
    auto uid = lookup_tenant_uid ? lookup_tenant_uid(n) : errors::Result<std::int64_t>(errors::Fail(errors::New("")));
    // A name with no account is left out of both lists.
    if (!uid) continue;
    // A folder owner that cannot be read is skipped silently. Only a known owner that differs from
    // the account's uid is a mismatch.
    if (auto owner =
            owner_uid ? owner_uid(paths::Join({tenants, n})) : errors::Result<int>(errors::Fail(errors::New("")));
        owner && *owner != *uid) {
      mismatches.push_back(Sprintf("%s (uid %d, want %d)", n, *owner, *uid));
    }
    // A tenant is shut out only when tenants/ is closed, its owner is known, and the tenant is
    // neither root nor that owner.
    if (closed && root_owner && *uid != 0 && *uid != *root_owner) shut_out.push_back(n);
  }
  return {shut_out, mismatches};
}

Coded Config::CheckTenants() const {
  if (data_dir.empty()) {
    // The data dir row explains the empty data dir; this row only marks itself unmeasured.
    return {doctor::kOutcomeUnmeasured, "no data root resolved (see the data dir row) — enrollment was not measured"};
  }
  const std::string hint = "no tenants enrolled yet — each user runs: " + names.Daemon + " tenant add --data-dir " +
                           data_dir + " <pubkey|@file>";
  const std::string tenants = paths::Join({data_dir, "tenants"});
  auto entries = ListDir(tenants);
  if (!entries) {
    // A missing tenants/ folder gives the same enrolment hint as a folder with no tenants.
    if (errors::IsErrno(entries.error(), ENOENT)) return {doctor::kOutcomeNote, hint};
    return {doctor::kOutcomeUnmeasured, entries.error().Text() + " — enrollment was not measured"};
  }
  int count = 0, pending = 0;
  // Pending knocks are counted only for enrolled tenants, at this moment. A ListPending failure
  // adds nothing to the count.
  gotime::Time now = gotime::Time::FromSystem(std::chrono::system_clock::now());
  for (const auto& e : *entries) {
    if (!e.dir || !Exists(paths::Join({tenants, e.name, "authorized_keys"}))) continue;
    ++count;
    if (auto p = tenant_store::ListPending(data_dir, e.name, now)) pending += int(p->size());
  }
  if (count == 0) return {doctor::kOutcomeNote, hint};
  std::string summary = Sprintf("%d tenant(s), %d pending knock(s)", count, pending);
  // The ownership check lists tenants/ a second time. It runs only when at least one tenant is
  // enrolled.
  auto [shut_out, mismatches] = TenantOwnershipProblems();
  if (shut_out.empty() && mismatches.empty()) return {doctor::kOutcomeOK, summary};
  std::vector<std::string> parts;
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  if (!shut_out.empty()) {
    parts.push_back(Sprintf("%s not traversable — %s cannot reach their own tree through it", tenants, join(shut_out)));
  }
  if (!mismatches.empty()) parts.push_back("wrong owner: " + join(mismatches));
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "; ") + p;
  // For example: "2 tenant(s), 0 pending knock(s) — wrong owner: a (uid 1001, want 1002) (see
  // repair block below)".
  return {doctor::kOutcomeFail, summary + " — " + joined + " (see repair block below)"};
}

// ---- sessions ----

SessionTally Config::TallySessions(const std::vector<std::pair<std::string, bool>>& entries) const {
  // Takes (name, is_dir) pairs. Plain files are ignored. Only the service user's own folder is
  // listed; every other folder is recorded as an other tenant, whose sessions this process cannot
  // read. With no list_sessions wired, the service user's entry ends in err.
  SessionTally t;
  for (const auto& [name, is_dir] : entries) {
    if (!is_dir) continue;
    if (name != service_user) {
      t.others.push_back(name);
      continue;
    }
    t.found = true;
    auto list = list_sessions ? list_sessions(name)
                              : errors::Result<std::vector<session_metadata::SessionInfo>>(
                                    errors::Fail(errors::New("no session lister wired")));
    if (!list) {
      t.err = list.error().Text();
      continue;
    }
    t.listed = true;
    for (const auto& s : *list) {
      ++t.total;
      // The metadata status (live, interrupted) and holder liveness (alive) are counted
      // independently. So live and alive can disagree, and total can exceed live plus interrupted.
      if (s.Meta.Status == session_metadata::kStatusLive) ++t.live;
      if (s.Meta.Status == session_metadata::kStatusInterrupted) ++t.interrupted;
      if (s.Alive) ++t.alive;
    }
  }
  return t;
}

Coded Config::SessionsVerdict(const SessionTally& t) const {
  // The ", N interrupted" suffix appears only when N > 0.
  std::string extra = t.interrupted > 0 ? fmt::format(", {} interrupted", t.interrupted) : std::string();
  std::string others;
  if (!t.others.empty()) {
    std::string names_joined;
    for (const auto& n : t.others) names_joined += (names_joined.empty() ? "" : ", ") + n;
    others = Sprintf(
        "%d other tenant(s) not verifiable from an operator process — a tenant's sessions are readable only as that "
        "tenant: %s",
        int(t.others.size()), names_joined);
  }
  auto with_others = [&](std::string s) { return others.empty() ? s : s + "; " + others; };
  // The checks run in this order: a listing error fails; a live/alive mismatch is a note; other
  // tenants without a listing of the service user give a note with only their names; other tenants
  // with a listing give a note with the counts; anything else is OK.
  if (!t.err.empty()) {
    return {doctor::kOutcomeFail, with_others(Sprintf("introspection failed for %s (%s)", service_user, t.err))};
  }
  // For example, live=3 and alive=2 give a note, not a failure, because the next list or attach
  // reconciles them.
  if (t.listed && t.live != t.alive) {
    return {doctor::kOutcomeNote,
            with_others(Sprintf("meta live=%d but holders alive=%d%s (reported only — reconciled on next client "
                                "contact (list/attach))",
                                t.live, t.alive, extra))};
  }
  // Reached when the service user had no folder, so nothing was listed. The row then states only
  // the tenants it could not check.
  if (!others.empty() && !t.listed) return {doctor::kOutcomeNote, others};
  if (!others.empty()) {
    return {doctor::kOutcomeNote, Sprintf("%s: %d session(s), meta live=%d, holders alive=%d%s; %s", service_user,
                                          t.total, t.live, t.alive, extra, others)};
  }
  // When no folder matched and there are no others, this gives OK with "0 session(s)".
  return {doctor::kOutcomeOK,
          Sprintf("%d session(s): meta live=%d, holders alive=%d%s", t.total, t.live, t.alive, extra)};
}

Coded Config::CheckSessions() const {
  if (data_dir.empty()) {
    return {doctor::kOutcomeUnmeasured, "no data root resolved (see the data dir row) — no session record was read"};
  }
  auto entries = ListDir(paths::Join({data_dir, "tenants"}));
  if (!entries) {
    // A missing tenants/ folder is OK here, while CheckTenants gives a note for the same case.
    if (errors::IsErrno(entries.error(), ENOENT)) return {doctor::kOutcomeOK, "no tenants — nothing to check"};
    return {doctor::kOutcomeUnmeasured, entries.error().Text() + " — no session record was read"};
  }
  std::vector<std::pair<std::string, bool>> list;
  for (const auto& e : *entries) list.emplace_back(e.name, e.dir);
  return SessionsVerdict(TallySessions(list));
}

// ---- tenant account ----

namespace {

// Splits "denied" from other failures, so callers can ask for a root re-run instead of failing.
enum class FileState { kAbsent, kReadable, kDenied, kStatFailed, kOpenFailed };

struct FileLook {
  std::optional<struct stat> st;
  FileState state = FileState::kAbsent;
  errors::Error err;
};

// stat follows symlinks. ENOENT gives kAbsent, EACCES or EPERM gives kDenied, and any other errno
// gives kStatFailed; each of these leaves st empty. An open refused with EACCES or EPERM is also
// kDenied but keeps st. That split lets callers tell "cannot tell whether it exists" from "exists,
// contents unreadable".
FileLook ConfigFileStateAt(const std::string& path) {
  FileLook l;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    l.err = errors::PathError("stat", path, e);
    l.state = e == ENOENT                   ? FileState::kAbsent
              : (e == EACCES || e == EPERM) ? FileState::kDenied
                                            : FileState::kStatFailed;
    return l;
  }
  l.st = st;
  // The file is opened only to test that it can be read, and is closed at once. O_NONBLOCK keeps a
  // FIFO at the path from blocking the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    l.err = errors::PathError("open", path, e);
    l.state = (e == EACCES || e == EPERM) ? FileState::kDenied : FileState::kOpenFailed;
    return l;
  }
  ::close(fd);
  l.state = FileState::kReadable;
  return l;
}

}  // namespace

std::pair<std::int64_t, std::string> Config::CallerUID() const {
  auto name = user_name ? user_name(uid) : errors::Result<std::string>(errors::Fail(errors::New("")));
  // The result falls back to "uid N" when no user_name is wired, the lookup fails, or it returns
  // an empty name.
  return {uid, name && !name->empty() ? *name : fmt::format("uid {}", uid)};
}

std::pair<std::int64_t, std::string> Config::TenantSubject() const {
  // The service identity is reported when one is known and differs from the caller. Otherwise the
  // caller is the subject.
  if (service_identity && service_identity->uid != uid) {
    const auto& s = *service_identity;
    return {s.uid, s.user.empty() ? fmt::format("uid {}", s.uid) : s.user};
  }
  return CallerUID();
}

AccountVerdict Config::AllowlistPermsVerdict(const std::string& path, bool have_status, mode_t mode) const {
  // Every result carries an empty repair block. Callers that want one add it themselves.
  if (!have_status) {
    return {doctor::kOutcomeUnmeasured,
            path + " cannot be examined from here — not even whether it exists; re-run as root to get a verdict", ""};
  }
  auto owner = owner_uid ? owner_uid(path) : errors::Result<int>(errors::Fail(errors::New("no owner seam")));
  if (!owner) {
    // Only a permission error on the owner lookup is unmeasured. Any other owner error fails the
    // row.
    if (errors::Is(owner.error(), errors::ErrPermission)) {
      return {doctor::kOutcomeUnmeasured,
              Sprintf("the owner of %s is not readable from here (%v); re-run as root to get a verdict", path,
                      owner.error()),
              ""};
    }
    return {doctor::kOutcomeFail, Sprintf("%s owner: %v", path, owner.error()), ""};
  }
  // With the owner known, the daemon's own rule decides whether that owner and mode are
  // acceptable.
  if (auto st = policy::ValidateAllowlistPerms(*owner, mode); !st) {
    return {doctor::kOutcomeFail, Sprintf("%s: %v — the daemon fails closed on it", path, st.error()), ""};
  }
  return {doctor::kOutcomeOK, "", ""};
}

errors::Status Config::WriteSystemUIDOptIn(std::int64_t subject) const {
  const std::string& path = system_uid_allowlist;
  // The path is validated before anything is opened or created.
  if (auto st = root_policy::ValidateConfigRootPath("--system-uid-allowlist", path); !st) return st;
  std::string old;
  std::optional<std::pair<uid_t, gid_t>> keep_owner;
  // O_NOFOLLOW makes a symlink at the path fail to open, and since that errno is not ENOENT the
  // write is refused. Only ENOENT lets the file be created afresh.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::New(path + " is not a regular file" + (e ? ": " + errors::FromErrno(e).Text() : "")));
    }
    // The old file's owner and group are kept so they can be carried onto the replacement.
    keep_owner = std::make_pair(st.st_uid, st.st_gid);
    // At most 1 MiB of the old file is read. The whole text is kept and appended to.
    auto text = safe_file::ReadAll(fd, path, std::size_t(1) << 20);
    ::close(fd);
    if (!text) return errors::Fail(text.error());
    old = std::move(*text);
  } else if (errno != ENOENT) {
    return errors::Fail(errors::PathError("open", path, errno));
  }
  std::string content = old;
  // A newline is added when the old text lacks one, so the new uid sits on its own line. Old text
  // "12" with subject 34 becomes "12\n34\n".
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += std::to_string(subject) + "\n";
  // The parent folder is created with mode 0755 if it is missing.
  if (auto st = tenant_types::MkdirAll(paths::Dir(path), 0755); !st) return st;
  // A new file in one rename, never a cut one in place: a uid half written
  // could opt another system account in.
  return atomic_file::WriteWith(path, content, 0644, [&](int tmp) -> errors::Status {
    // fchmod sets 0644 on the temporary file exactly, and umask does not narrow it. fchown
    // restores the old owner only when a file existed; a new file keeps the writer's ownership.
    if (::fchmod(tmp, 0644) != 0) return errors::Fail(errors::PathError("fchmod", path, errno));
    if (keep_owner && ::fchown(tmp, keep_owner->first, keep_owner->second) != 0)
      return errors::Fail(errors::PathError("fchown", path, errno));
    return errors::Ok();
  });
}

AccountVerdict Config::FixSystemUIDOptIn(std::int64_t subject, const std::string& name, const std::string& d,
                                         const std::string& block) {
  const std::string& path = system_uid_allowlist;
  // An unattended --fix --yes must never make root a tenant.
  if (subject == 0)
    return {doctor::kOutcomeFail, d + " — --fix never opts root in; list uid 0 by hand if that is meant", block};
  // Only root can write a file the daemon accepts, so a non-root run stops here and hands over the
  // block.
  if (uid != 0) {
    return {
        doctor::kOutcomeFail,
        d + " — writing it needs root (the daemon accepts only a root-owned opt-in); re-run doctor --fix as root or "
            "use the block below",
        block};
  }
  bool yes =
      AskConsent(Sprintf("permit system account %q (uid %d) to host PTY sessions by writing %s — a vormeld "
                         "compromise on this host would then reach that account",
                         name, subject, path));
  if (!yes) return {doctor::kOutcomeFail, "consent declined for " + path, block};
  // SetFixErr records the failure. A permission error gets the same "needs root" advice as a
  // non-root run.
  if (auto st = WriteSystemUIDOptIn(subject); !st) {
    SetFixErr(gofmt::Errorf("system tenant opt-in: %w", st.error()));
    if (errors::Is(st.error(), errors::ErrPermission)) {
      return {doctor::kOutcomeFail, d + " — writing it needs root; re-run doctor --fix as root or use the block below",
              block};
    }
    return {doctor::kOutcomeFail, "opt-in write failed: " + st.error().Text(), block};
  }
  // The daemon's own verdict is read again after the write. A written file can still be refused
  // for its owner, mode or contents, which is reported as a failure along with the block.
  if (policy::SystemUIDVerdictAt(path, subject).allowed) {
    return {doctor::kOutcomeOK, "system account permitted by " + path + " (written by --fix)", ""};
  }
  std::string text =
      "opt-in written to " + path + ", but the daemon still refuses it (owner/mode/contents) — see the block below";
  SetFixErr(errors::New("system tenant opt-in: " + text));
  return {doctor::kOutcomeFail, text, block};
}

AccountVerdict Config::TenantFloorVerdict(std::int64_t subject, const std::string& name) {
  const std::string& path = system_uid_allowlist;
  // A uid at or above the floor passes without the opt-in file being read.
  if (subject >= policy::kSystemUIDFloor) {
    return {doctor::kOutcomeOK, Sprintf("clears the uid %d tenant floor", policy::kSystemUIDFloor), ""};
  }
  std::string block = AppendUIDBlock(path, subject,
                                     {Sprintf("permits %s (uid %d) to host PTY sessions on THIS host.", name, subject),
                                      "a vormeld compromise here would then reach that account."});
  // A denied file is resolved in three ways. With no stat, the row is unmeasured. When the stat
  // works, the file's owner and mode decide: a failure fails the row with the block; an unknown
  // stays unmeasured. When owner and mode pass, the row is still unmeasured, because the contents
  // that list the uid cannot be read.
  FileLook look = ConfigFileStateAt(path);
  if (look.state == FileState::kDenied) {
    NoteRefused(path);
    if (!look.st) {
      return {doctor::kOutcomeUnmeasured,
              Sprintf("uid %d (%s) is a system account (uid < %d), and %s cannot be examined from here (%v) — not "
                      "even whether it exists; re-run as root to get a verdict",
                      subject, name, policy::kSystemUIDFloor, path, look.err),
              ""};
    }
    AccountVerdict p = AllowlistPermsVerdict(path, true, look.st->st_mode);
    if (p.code == doctor::kOutcomeFail) {
      return {doctor::kOutcomeFail,
              Sprintf("uid %d (%s) may not have a child: it is a system account (uid < %d), and %s", subject, name,
                      policy::kSystemUIDFloor, p.detail),
              block};
    }
    if (p.code == doctor::kOutcomeUnmeasured) {
      return {doctor::kOutcomeUnmeasured,
              Sprintf("uid %d (%s) is a system account (uid < %d), and %s", subject, name, policy::kSystemUIDFloor,
                      p.detail),
              ""};
    }
    return {doctor::kOutcomeUnmeasured,
            Sprintf("uid %d (%s) is a system account (uid < %d), and %s is root-owned and not group/world-writable, "
                    "so the daemon accepts the file — but its CONTENTS are not readable from here (%v), so whether it "
                    "opts this uid in is unknown; re-run as root to get a verdict",
                    subject, name, policy::kSystemUIDFloor, path, look.err),
            ""};
  }
  // Absent, readable, and stat- or open-failed files all reach the daemon's own verdict here.
  if (policy::SystemUIDVerdictAt(path, subject).allowed) {
    return {doctor::kOutcomeOK, "system account permitted by " + path, ""};
  }
  std::string d = Sprintf(
      "uid %d (%s) may not have a child: it is a system account (uid < %d), so every session it opens is refused "
      "until that uid is listed in %s",
      subject, name, policy::kSystemUIDFloor, path);
  // With --fix the refusal goes to FixSystemUIDOptIn, which returns its own verdict. Otherwise it
  // fails with the block.
  if (fix) return FixSystemUIDOptIn(subject, name, d, block);
  return {doctor::kOutcomeFail, d, block};
}

std::pair<bool, std::string> Config::AppendSpawnAllowAsRoot(std::int64_t subject) {
  // An invalid allowlist path refuses the repair before consent is asked.
  if (auto st = root_policy::ValidateConfigRootPath("--allowlist", allowlist); !st) return {false, st.error().Text()};
  if (!AskConsent(Sprintf("permit uid %d to host PTY sessions by adding it to %s", subject, allowlist))) {
    return {false, "consent declined for the write to " + allowlist};
  }
  if (auto added = root_policy::AppendAllowUID(allowlist, subject); !added) {
    SetFixErr(gofmt::Errorf("spawn-allow allow-uid: %w", added.error()));
    return {false, Sprintf("the write to %s failed (%v)", allowlist, added.error())};
  }
  // The verdict is read again after the append. A successful write that the daemon still refuses
  // for its owner or mode counts as not done.
  if (policy::SpawnAllowVerdict(allowlist, subject).allowed) return {true, ""};
  return {false, Sprintf("uid %d was appended to %s, but the daemon still does not permit it (owner/mode)", subject,
                         allowlist)};
}

std::pair<bool, std::string> Config::ElevateSpawnAllow(std::int64_t subject) {
  const std::string host = paths::Join({paths::SystemEtc(), "spawn-allow"});
  // The elevated child writes only the host's own spawn-allow, so a run reporting on another path
  // cannot be repaired this way.
  if (allowlist != host) {
    return {false, Sprintf("the elevated repair writes only the host's own %s, and this run reports on %s — add the "
                           "uid there by hand",
                           host, allowlist)};
  }
  auto self =
      executable ? executable() : errors::Result<std::string>(errors::Fail(errors::New("no executable seam wired")));
  if (!self) return {false, Sprintf("no elevated repair could be built (%v)", self.error())};
  // The repair runs this same executable as "policy allow-uid <uid>" under elevation.
  Args argv = {*self, "policy", "allow-uid", std::to_string(subject)};
  if (!may_elevate || !may_elevate() || !elevate_run) {
    return {false, "adding it needs root, and this run cannot ask for it (no terminal, or already root)"};
  }
  // --yes never answers an elevation: the operator must see this one.
  std::string q = Sprintf(
      "fix: permit uid %d to host PTY sessions by adding it to %s, as root through an elevation "
      "prompt",
      subject, allowlist);
  if (!consent || !consent(q)) return {false, "consent declined for the elevated write to " + allowlist};
  std::string captured;
  elevate::ReportingWriter w([&](std::string_view b) {
    captured.append(b);
    return errors::Ok();
  });
  if (auto st = elevate_run(w.AsWriter(), argv); !st) {
    // If the child wrote no output and the error is not ErrElevatedChildRan, no elevation took
    // effect, and no fix error is recorded. Otherwise the child ran and failed, and SetFixErr
    // records it.
    if (!w.wrote() && !errors::Is(st.error(), elevate::ErrElevatedChildRan)) {
      return {false, Sprintf("no elevation rung authorized the write to %s (%v)", allowlist, st.error())};
    }
    SetFixErr(gofmt::Errorf("spawn-allow allow-uid: %w", st.error()));
    return {false, Sprintf("the elevated write to %s failed (%v)", allowlist, st.error())};
  }
  // As with the direct append, success counts only when the daemon's verdict now permits the uid.
  if (policy::SpawnAllowVerdict(allowlist, subject).allowed) return {true, ""};
  return {false,
          Sprintf("the elevated write to %s reported success, but uid %d is still not permitted", allowlist, subject)};
}

AccountVerdict Config::SpawnAllowVerdict(std::int64_t subject) {
  const std::string& path = allowlist;
  FileLook look = ConfigFileStateAt(path);
  // A denied allowlist is handled the same way as in TenantFloorVerdict: no stat leaves the row
  // unmeasured; a failed or unknown owner/mode check is returned as it is; accepted owner and mode
  // with unreadable contents stays unmeasured.
  if (look.state == FileState::kDenied) {
    NoteRefused(path);
    if (!look.st) {
      return {doctor::kOutcomeUnmeasured,
              Sprintf("%s cannot be examined from here (%v) — not even whether it exists; re-run as root to get a "
                      "verdict",
                      path, look.err),
              ""};
    }
    AccountVerdict p = AllowlistPermsVerdict(path, true, look.st->st_mode);
    if (p.code != doctor::kOutcomeOK) return p;
    return {doctor::kOutcomeUnmeasured,
            Sprintf("%s is root-owned and not group/world-writable, so the daemon accepts the file — but its "
                    "CONTENTS are not readable from here (%v), so whether it lists this uid is unknown; re-run as "
                    "root to get a verdict",
                    path, look.err),
            ""};
  }
  // An absent file that the daemon permits means no uid restriction is in force. That gets its own
  // wording.
  if (policy::SpawnAllowVerdict(path, subject).allowed) {
    if (look.state == FileState::kAbsent) {
      return {doctor::kOutcomeOK, "spawn-allow absent, so no uid restriction is in force", ""};
    }
    return {doctor::kOutcomeOK, "listed in " + path, ""};
  }
  switch (look.state) {
    case FileState::kAbsent:
      // An absent file is not permission when its folder fails the daemon's checks. If the folder
      // passes, the flow falls through to the load below.
      if (auto st = policy::ValidateAllowlistDir(path); !st) {
        return {doctor::kOutcomeFail,
                Sprintf("%s is absent, and the daemon does not read absence as permission there (%v) — as root, "
                        "make that directory root-owned and not group/world-writable",
                        path, st.error()),
                ""};
      }
      break;
    case FileState::kStatFailed:
      return {doctor::kOutcomeFail,
              Sprintf("%s cannot be stat'ed (%v) — the daemon fails closed on it", path, look.err), ""};
    case FileState::kOpenFailed:
      return {doctor::kOutcomeFail, Sprintf("%s cannot be opened (%v) — the daemon fails closed on it", path, look.err),
              ""};
    default: break;
  }
  // The file is loaded again to tell a parse or content error (fail) from a file that became
  // unreadable meanwhile (unmeasured).
  if (auto l = policy::LoadAllowlist(path); !l) {
    if (errors::Is(l.error(), errors::ErrPermission)) {
      return {doctor::kOutcomeUnmeasured,
              Sprintf("%s became unreadable while being checked (%v); re-run to get a verdict", path, l.error()), ""};
    }
    return {doctor::kOutcomeFail, "spawn-allow: " + l.error().Text(), ""};
  }
  std::string s = Sprintf("%s is present and does not list uid %d", path, subject);
  // Without --fix, or for root (uid 0), the row fails plainly. As root this run appends directly;
  // any other caller must go through elevation.
  if (!fix || subject == 0) return {doctor::kOutcomeFail, s, ""};
  auto [done, reason] = uid != 0 ? ElevateSpawnAllow(subject) : AppendSpawnAllowAsRoot(subject);
  if (done) return {doctor::kOutcomeOK, Sprintf("uid %d added to %s (written by --fix, as root)", subject, path), ""};
  return {doctor::kOutcomeFail, s + " — " + reason, ""};
}

AccountVerdict Config::CheckTenantAccount() {
  // The floor comes first. An unmeasured or failed floor is returned as it is, with its own block,
  // and spawn-allow is not checked.
  auto [subject, name] = TenantSubject();
  AccountVerdict floor = TenantFloorVerdict(subject, name);
  if (floor.code == doctor::kOutcomeUnmeasured || floor.code == doctor::kOutcomeFail) return floor;
  AccountVerdict s = SpawnAllowVerdict(subject);
  // The two verdicts' details are joined. For example: "uid 1001 (x) clears the uid N tenant
  // floor, but …" followed by the spawn-allow reason.
  if (s.code == doctor::kOutcomeUnmeasured) {
    return {doctor::kOutcomeUnmeasured, Sprintf("uid %d (%s) %s, but %s", subject, name, floor.detail, s.detail), ""};
  }
  if (s.code == doctor::kOutcomeFail) {
    // A spawn-allow failure gets a repair block that appends the uid to the spawn allowlist, not
    // to the system-uid opt-in.
    return {doctor::kOutcomeFail, Sprintf("uid %d (%s) may not have a child: %s", subject, name, s.detail),
            AppendUIDBlock(allowlist, subject,
                           {Sprintf("permits %s (uid %d) to host PTY sessions on THIS host.", name, subject)})};
  }
  return {doctor::kOutcomeOK, Sprintf("uid %d (%s) may have a child: %s; %s", subject, name, floor.detail, s.detail),
          ""};
}

}  // namespace vormel::doctor_checks
