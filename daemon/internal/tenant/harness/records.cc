// Harness records as the daemon reads them between host conversations: the
// walk over the account's harness root, one order for every listing, the
// protocol and backend forms, and reads of ended harnesses.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/osys/memory.h"
#include "core/protocol/ids.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::harness {

namespace {

errors::Error NotFound(std::string_view ref) { return errors::WrapSuffix(spawn::ErrHarnessNotFound, ref); }

bool IsRecordName(std::string_view name) {
  return name.size() == 16 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// harness.json of a record folder under an open project folder, with the
// checks of the record reader (no link as the file, a regular file of one
// link and bounded size) in half its system calls: a listing reads
// thousands of these. text is the walk's one buffer for the file's bytes.
bool ReadRecordAt(int project_fd, std::string_view name, std::string& text, pty::HarnessRecord& rec) {
  static constexpr std::string_view kFile = "/harness.json";
  char rel[16 + kFile.size() + 1];
  if (name.size() != 16) return false;
  name.copy(rel, 16);
  kFile.copy(rel + 16, kFile.size());
  rel[sizeof rel - 1] = '\0';
  int fd;
  do {
    fd = ::openat(project_fd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 0 &&
            std::uint64_t(st.st_size) <= safe_file::kRecordMax;
  std::size_t got = 0;
  if (ok) {
    // One byte past the size shows the end in a single read.
    if (text.size() < std::size_t(st.st_size) + 1) text.resize(std::size_t(st.st_size) + 1);
    for (;;) {
      const std::size_t want = text.size() - got;
      ssize_t n = ::read(fd, text.data() + got, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += std::size_t(n);
      if (got > safe_file::kRecordMax) {
        ok = false;
        break;
      }
      if (std::size_t(n) < want) break;  // a regular file reads short only at its end
      text.resize(text.size() * 2);
    }
  }
  ::close(fd);
  return ok && json::Unmarshal(std::string_view(text.data(), got), rec);
}

std::string_view Base(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string RefOf(const pty::HarnessRecord& rec) { return rec.project + "/" + rec.name; }

tenant_types::HistoryPage PageOf(session::TranscriptPage&& p) {
  tenant_types::HistoryPage page;
  page.Lines = std::move(p.lines);
  page.TotalLines = p.total;
  page.FirstLine = p.first;
  return page;
}

}  // namespace

// ---- Forms and order ----

namespace {

// The newest-first order as pointers into v: a listing sorts tens of
// thousands of records, each far larger than a pointer.
std::vector<Found*> newestFirstOrder(std::vector<Found>& v) {
  std::vector<Found*> order;
  order.reserve(v.size());
  for (auto& f : v) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Found* fa, const Found* fb) {
    const auto& a = fa->rec;
    const auto& b = fb->rec;
    if (a.project != b.project) return a.project < b.project;
    if (a.name != b.name) return a.name < b.name;
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    if ((a.ended_at == 0) != (b.ended_at == 0)) return a.ended_at == 0;
    if (a.ended_at != b.ended_at) return a.ended_at > b.ended_at;
    return a.id < b.id;
  });
  return order;
}

}  // namespace

void sortNewestFirst(std::vector<Found>& v) {
  auto order = newestFirstOrder(v);
  std::vector<Found> sorted;
  sorted.reserve(v.size());
  for (Found* f : order) sorted.push_back(std::move(*f));
  v.swap(sorted);
}

namespace {

// From a record that is kept (copied fields) or given up (moved fields),
// into an info in place: a listing makes one info of every record it read,
// in its answer, and keeps no record.
template <class Rec>
void FillInfo(Rec&& rec, protocol::HarnessInfo& info) {
  const bool acp = rec.transport == "acp";
  info.harness = RefOf(rec);
  info.project = std::forward<Rec>(rec).project;
  info.name = std::forward<Rec>(rec).name;
  info.state = std::forward<Rec>(rec).state;
  info.argv = std::forward<Rec>(rec).argv;
  info.cwd = std::forward<Rec>(rec).cwd;
  info.exit_code = rec.exit_code;
  info.started_at = rec.started_at;
  info.ended_at = rec.ended_at;
  info.host_pid = rec.host_pid;
  info.aqua = rec.aqua;
  info.started_by = std::forward<Rec>(rec).started_by;
  if (!info.argv.empty()) {
    auto [kind, ok] = protocol::HarnessName(Base(info.argv[0]));
    if (ok) info.kind = std::move(kind);
  }
  if (acp) {
    info.transport = std::forward<Rec>(rec).transport;
    info.agent = std::forward<Rec>(rec).agent;
    info.context_tokens = rec.context_tokens;
  }
}

template <class Rec>
protocol::HarnessInfo InfoFrom(Rec&& rec) {
  protocol::HarnessInfo info;
  FillInfo(std::forward<Rec>(rec), info);
  return info;
}

}  // namespace

protocol::HarnessInfo infoOf(const pty::HarnessRecord& rec) { return InfoFrom(rec); }
protocol::HarnessInfo infoOf(pty::HarnessRecord&& rec) { return InfoFrom(std::move(rec)); }

spawn::HarnessRecord recordOf(const Found& f) {
  spawn::HarnessRecord out{.Info = infoOf(f.rec), .ID = f.rec.id, .Dir = f.dir};
  struct stat st{};
  if (::stat((f.dir + "/scrollback").c_str(), &st) == 0) out.Info.last_output_at = st.st_mtim.tv_sec;
  return out;
}

// ---- Walks ----

errors::Result<std::map<std::string, std::string>> Hosts::projectDirs() const {
  auto root = paths::UserPathFor(user_.Username, home_, {"harness"});
  if (!root) return errors::Fail(root.error());
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(root->c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return errors::Fail(gofmt::Errorf("tenant/harness: list %s: %w", *root, errors::PathError("open", *root, errno)));
  }
  // A folder counts when the project id it holds is valid and names it:
  // the folder harnessProjectDir resolves for that id under this root.
  const std::string prefix = root->empty() || root->back() != '/' ? *root + "/" : *root;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string dir = *root + "/" + std::string(name);
    if (e->d_type != DT_DIR) {
      struct stat st{};
      if (e->d_type != DT_UNKNOWN || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    auto project = pty::ReadHarnessProject(dir);
    if (!project || !protocol::ValidateHarnessProject(*project)) continue;
    if (prefix + pty::harnessProjectKey(*project) == dir) out[*project] = dir;
  }
  ::closedir(d);
  return out;
}

bool folderEntries(int dir_fd, std::vector<FolderEntry>& out) {
  // Read straight from the descriptor: opendir would stat the folder again
  // for a buffer size, and admission lists every project on every start.
  alignas(dirent64) char buf[16384];
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
    }
  }
}

std::vector<std::string> recordNames(int project_fd, const std::vector<FolderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (!IsRecordName(e.name)) continue;
    if (e.type != DT_DIR) {
      struct stat st{};
      if (e.type != DT_UNKNOWN || ::fstatat(project_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Found> readRecordsAt(int project_fd, const std::string& project_dir, const std::vector<std::string>& names,
                                 std::string_view project, bool with_dirs) {
  std::vector<Found> out;
  const std::string prefix = project_dir.empty() || project_dir.back() != '/' ? project_dir + "/" : project_dir;
  out.reserve(names.size());
  std::string text;
  for (const auto& name : names) {
    // Decoded in its place in the answer, and taken back when it does not
    // hold: a record is larger than half a KiB.
    Found& f = out.emplace_back();
    if (!ReadRecordAt(project_fd, name, text, f.rec) || f.rec.project != project ||
        name != std::string_view(f.rec.id).substr(0, 16)) {
      out.pop_back();
      continue;
    }
    if (with_dirs) f.dir = prefix + name;
  }
  return out;
}

namespace {

int OpenFolder(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::vector<Found> readRecords(const std::string& project_dir, std::string_view project) {
  int fd = OpenFolder(project_dir);
  if (fd < 0) return {};
  // A folder that cannot be read to its end gives the records read so far.
  std::vector<FolderEntry> entries;
  (void)folderEntries(fd, entries);
  auto out = readRecordsAt(fd, project_dir, recordNames(fd, entries), project);
  ::close(fd);
  return out;
}

namespace {

// The most records a listing sizes its answer for before it reads them;
// past it the answer grows as records arrive. Sizing is by record folders
// seen, which an account makes at will, and what is sized but never
// filled is address space only: it is never touched.
constexpr std::size_t kAnswerSizedMax = std::size_t(1) << 17;

// The most project folders a listing keeps open from naming their records
// to reading them; the rest are opened again to be read, so an account's
// many folders cannot use up the daemon's descriptors.
constexpr std::size_t kFoldersHeldMax = 64;

int OpenProjectAt(int root_fd, const std::string& key) {
  int fd;
  do {
    fd = ::openat(root_fd, key.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct ProjectFolder {
  std::string id;
  std::string key;
  std::string dir;
  safe_file::Fd fd;  // empty past kFoldersHeldMax
  std::vector<std::string> names;
};

struct ProjectWalk {
  safe_file::Fd root;
  std::vector<ProjectFolder> folders;  // ordered by project id
};

// The account's project folders (only the one of project when it is
// given), each opened once without following a link: a folder counts when
// the project id it holds is valid and names it. Its record folders are
// named while it is open.
errors::Result<ProjectWalk> WalkProjects(const Hosts& h, std::string_view project) {
  auto root = paths::UserPathFor(h.user().Username, h.home(), {"harness"});
  if (!root) return errors::Fail(root.error());
  ProjectWalk walk;
  const int root_fd = OpenFolder(*root);
  if (root_fd < 0) {
    const int code = errno;
    if (code == ENOENT) return walk;
    return errors::Fail(gofmt::Errorf("tenant/harness: list %s: %w", *root, errors::PathError("open", *root, code)));
  }
  walk.root = safe_file::Fd(root_fd);
  const std::string only = project.empty() ? std::string() : pty::harnessProjectKey(project);
  // A root that cannot be read to its end gives the projects read so far.
  std::vector<FolderEntry> entries;
  (void)folderEntries(walk.root.get(), entries);
  std::size_t held = 0;
  for (auto& e : entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    if (!only.empty() && e.name != only) continue;
    safe_file::Fd fd(OpenProjectAt(walk.root.get(), e.name));
    if (!fd.valid()) continue;  // gone, or no folder
    std::string dir = *root + "/" + e.name;
    auto id = pty::ReadHarnessProjectAt(fd.get(), dir);
    if (!id || !protocol::ValidateHarnessProject(*id) || pty::harnessProjectKey(*id) != e.name) continue;
    if (!project.empty() && *id != project) continue;
    // A folder that cannot be read to its end gives the names read so far.
    std::vector<FolderEntry> records;
    (void)folderEntries(fd.get(), records);
    auto names = recordNames(fd.get(), records);
    if (held < kFoldersHeldMax) {
      ++held;
    } else {
      fd.Reset();
    }
    walk.folders.push_back(
        ProjectFolder{std::move(*id), std::move(e.name), std::move(dir), std::move(fd), std::move(names)});
  }
  std::sort(walk.folders.begin(), walk.folders.end(),
            [](const ProjectFolder& a, const ProjectFolder& b) { return a.id < b.id; });
  return walk;
}

// Every record of the listing, settled, in the one order, each converted
// into the answer as it is taken: the projects are ordered by id, the
// order's first key, so sorting each project's records alone orders them
// all, and a listing holds one project's records besides its answer and
// the folders' names. Holding every record of tens of thousands until the
// end made each record cost more than the last. The record folders are
// named first, so the answer is taken once, in huge pages where it is
// large: it is written into fresh memory, and its page faults were the
// listing's largest cost.
template <class Out, class Convert>
errors::Result<std::vector<Out>> Collect(const Hosts& h, std::string_view project, bool with_dirs, Convert convert) {
  if (!project.empty()) {
    if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  }
  auto walk = WalkProjects(h, project);
  if (!walk) return errors::Fail(walk.error());
  std::size_t folders = 0;
  for (const auto& f : walk->folders) folders += f.names.size();
  std::vector<Out> out;
  out.reserve(std::min(folders, kAnswerSizedMax));
  osys::PreferHugePages(out.data(), out.capacity() * sizeof(Out));
  for (auto& f : walk->folders) {
    std::vector<Found> recs;
    if (!f.names.empty()) {
      if (!f.fd.valid()) f.fd = safe_file::Fd(OpenProjectAt(walk->root.get(), f.key));
      if (f.fd.valid()) recs = readRecordsAt(f.fd.get(), f.dir, f.names, f.id, with_dirs);
    }
    f.fd.Reset();
    std::vector<std::string>().swap(f.names);
    recs = h.settled(f.dir, f.id, std::move(recs));
    for (Found* r : newestFirstOrder(recs)) convert(std::move(*r), out.emplace_back());
  }
  return out;
}

struct Named {
  std::string project;
  std::string name;
  std::string dir;
};

// The reference split and its project folder; a missing folder is not found.
errors::Result<Named> Resolve(const Hosts& h, std::string_view ref) {
  auto parsed = protocol::ParseHarnessRef(ref);
  if (!parsed) return errors::Fail(parsed.error());
  auto dir = pty::harnessProjectDir(h.user().Username, h.home(), parsed->project);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return errors::Fail(NotFound(ref));
    return errors::Fail(dir.error());
  }
  return Named{parsed->project, parsed->name, *dir};
}

errors::Result<Found> Newest(std::vector<Found> recs, const Named& n, std::string_view ref) {
  std::vector<Found> named;
  for (auto& f : recs) {
    if (f.rec.name == n.name) named.push_back(std::move(f));
  }
  if (named.empty()) return errors::Fail(NotFound(ref));
  sortNewestFirst(named);
  return std::move(named.front());
}

}  // namespace

errors::Result<std::vector<protocol::HarnessInfo>> Hosts::List(std::string_view project) const {
  return Collect<protocol::HarnessInfo>(
      *this, project, false, [](Found&& f, protocol::HarnessInfo& info) { FillInfo(std::move(f.rec), info); });
}

errors::Result<std::vector<spawn::HarnessRecord>> Hosts::Records(std::string_view project) const {
  return Collect<spawn::HarnessRecord>(*this, project, true,
                                       [](Found&& f, spawn::HarnessRecord& rec) { rec = recordOf(f); });
}

errors::Result<Found> Hosts::newestNamed(std::string_view ref) const {
  auto n = Resolve(*this, ref);
  if (!n) return errors::Fail(n.error());
  return Newest(readSettled(n->dir, n->project), *n, ref);
}

errors::Result<spawn::HarnessRecord> Hosts::Record(std::string_view ref) const {
  auto f = newestNamed(ref);
  if (!f) return errors::Fail(f.error());
  return recordOf(*f);
}

std::optional<std::string> Hosts::RefOfID(std::string_view id) const {
  if (!session::ValidateSid(id)) return std::nullopt;
  auto dirs = projectDirs();
  if (!dirs) return std::nullopt;
  for (const auto& [project, dir] : *dirs) {
    auto rec = pty::loadHarnessRecord(dir + "/" + std::string(id.substr(0, 16)));
    if (rec && rec->id == id && rec->project == project) return RefOf(*rec);
  }
  return std::nullopt;
}

std::optional<spawn::HarnessRecord> Hosts::RecordOfID(std::string_view id) const {
  auto ref = RefOfID(id);
  if (!ref) return std::nullopt;
  auto parsed = protocol::ParseHarnessRef(*ref);
  if (!parsed) return std::nullopt;
  auto dir = pty::harnessProjectDir(user_.Username, home_, parsed->project);
  if (!dir) return std::nullopt;
  reconcileIfHostGone(*dir, parsed->project);
  std::string record_dir = *dir + "/" + std::string(id.substr(0, 16));
  auto rec = pty::loadHarnessRecord(record_dir);
  if (!rec || rec->id != id) return std::nullopt;
  return recordOf(Found{record_dir, std::move(*rec)});
}

errors::Result<std::string> Hosts::notLive(std::string_view ref) const {
  auto n = Resolve(*this, ref);
  if (!n) return errors::Fail(n.error());
  auto f = Newest(readRecords(n->dir, n->project), *n, ref);
  if (!f) return errors::Fail(f.error());
  if (isLive(f->rec)) return errors::Fail(gofmt::Errorf("%w: %s is %s", ErrLiveHarness, ref, f->rec.state));
  return f->dir;
}

errors::Result<tenant_types::OutputSnapshot> Hosts::Output(std::string_view ref, std::int64_t offset) const {
  auto dir = notLive(ref);
  if (!dir) return errors::Fail(dir.error());
  return session::ReadRingSince(*dir, offset);
}

errors::Result<tenant_types::HistoryPage> Hosts::History(std::string_view ref, std::int64_t first_line,
                                                         std::optional<std::int64_t> count) const {
  auto dir = notLive(ref);
  if (!dir) return errors::Fail(dir.error());
  if (!count) {
    auto tail = session::ReadRingTail(*dir);
    if (!tail) return errors::Fail(tail.error());
    return tenant_types::HistoryPage{.Raw = std::move(*tail)};
  }
  auto page = session::ReadTranscriptPage(*dir, first_line, *count);
  if (!page) return errors::Fail(page.error());
  return PageOf(std::move(*page));
}

errors::Result<tenant_types::OutputSnapshot> Hosts::Read(std::string_view ref) const {
  auto f = newestNamed(ref);
  if (!f) return errors::Fail(f.error());
  return session::ReadRingSince(f->dir, 0);
}

errors::Result<tenant_types::HistoryPage> Hosts::Transcript(std::string_view ref, std::int64_t first_line,
                                                            std::int64_t count) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  return TranscriptPage(f->dir, first_line, count);
}

errors::Result<std::string> Hosts::TranscriptDir(std::string_view ref) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  return f->dir;
}

errors::Result<tenant_types::HistoryPage> TranscriptPage(std::string_view record_dir, std::int64_t first_line,
                                                         std::int64_t count) {
  auto page = session::ReadTranscriptPage(record_dir, first_line, count);
  if (!page) return errors::Fail(page.error());
  return PageOf(std::move(*page));
}

bool RecordLive(std::string_view record_dir) {
  auto rec = pty::loadHarnessRecord(std::string(record_dir));
  return rec && isLive(*rec);
}

namespace {

bool HostListsLeader(const std::string& project_dir, const pty::HarnessRecord& rec) {
  for (const auto& sock : sockets(project_dir, Domain{rec.aqua})) {
    auto entries = listHostEntries(sock);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.id == rec.id && e.program_pid == rec.program_pid &&
          (e.state == pty::kHarnessStarting || e.state == pty::kHarnessRunning))
        return true;
    }
  }
  return false;
}

}  // namespace

bool hostListsLeader(const std::string& project_dir, const pty::HarnessRecord& rec) {
  return HostListsLeader(project_dir, rec);
}

std::optional<std::string> Hosts::LeaderOf(int pid) const {
  if (pid < 2) return std::nullopt;
  auto dirs = projectDirs();
  if (!dirs) return std::nullopt;
  for (const auto& [project, dir] : *dirs) {
    for (const auto& f : readRecords(dir, project)) {
      if (isLive(f.rec) && f.rec.program_pid == pid && HostListsLeader(dir, f.rec)) return RefOf(f.rec);
    }
  }
  return std::nullopt;
}

}  // namespace vormel::tenant::harness
