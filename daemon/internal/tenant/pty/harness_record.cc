/*
 * Lays out and guards an account's harness tree on disk: a root folder, one folder per project
 * named by a short hash of the project id, and inside it record folders named by the first half of
 * a harness id, each holding harness.json. A project folder is claimed by a file called project,
 * which is written under a random temporary name and hard-linked into place. Concurrent preparers
 * therefore end with one claim, and each then checks that the claim names its own project.
 * Creating steps run with the umask at 0, so the modes given are the modes on disk, and every
 * later resolve rereads the claim before trusting the folder.
 */
#include "daemon/internal/tenant/pty/harness_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/privilege/privilege.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::tenant::pty {

// Sentinel errors; callers wrap them with %w and a detail, so errors::Is still finds them through
// the added text.
const errors::Error ErrSocketPathTooLong = errors::New("tenant/pty: unix socket path too long");
const errors::Error ErrHarnessProjectMismatch = errors::New("tenant/pty: harness project folder names another project");
const errors::Error ErrHarnessRecordOtherID = errors::New("tenant/pty: harness record holds another id");
const errors::Error ErrHarnessRecordDirExists = errors::New("tenant/pty: harness record folder already exists");

namespace {

// File names inside a project or record folder. kProjectReadMax bounds the single read of a claim,
// so a longer file is cut to its first 256 bytes.
constexpr std::string_view kRecordFile = "harness.json";
constexpr std::string_view kProjectFile = "project";
constexpr std::size_t kProjectReadMax = 256;

#if defined(__APPLE__)
// Used only in the text of the too-long socket path error.
constexpr std::string_view kSystemName = "darwin";
#elif defined(__linux__)
constexpr std::string_view kSystemName = "linux";
#else
constexpr std::string_view kSystemName = "unix";
#endif

std::string In(std::string_view folder, std::string_view name) { return std::string(folder) + "/" + std::string(name); }

bool IsHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Creates dir with the exact mode; an existing folder is fine.
errors::Status MkdirExisting(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return errors::Ok();
  int code = errno;
  struct stat st{};
  // An existing entry counts only if lstat, which does not follow links, sees a real directory; a
  // link to a directory or a plain file fails with EEXIST. mkdir applies the process umask, so the
  // exact mode depends on callers running under WithUmask(0).
  if (code == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Ok();
  return errors::Fail(errors::PathError("mkdir", dir, code));
}

// Claims project_dir for project, or checks an earlier claim. Returns Ok only when the project
// file ends up holding exactly project.
errors::Status ClaimHarnessProject(const std::string& project_dir, std::string_view project) {
  std::string file = In(project_dir, kProjectFile);
  if (auto st = session::RefuseSymlink(file); !st) return st;
  struct stat st{};
  // An existing project file is never rewritten, only compared.
  if (::lstat(file.c_str(), &st) == 0) return checkHarnessProject(project_dir, project);

  std::string tmp;
  int fd = -1;
  // Makes up to 8 tries with fresh random names. Only EEXIST retries, because O_EXCL fails that
  // way when the name is taken; any other open error ends the claim. For example, 8 random bytes
  // give a name of .project- followed by 16 hex digits.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return errors::Fail(gofmt::Errorf("tenant/pty: claim %s: %w", file, suffix.error()));
    tmp = In(project_dir, ".project-" + crypto::Hex(*suffix));
    // O_EXCL makes the file this call's own, O_NOFOLLOW refuses a link planted at the name, and
    // 0600 is the final mode under the zero umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return errors::Fail(gofmt::Errorf("tenant/pty: claim %s: %w", file, errors::PathError("open", tmp, errno)));
    }
  }
  // All 8 names were taken, so the last one is reported with EEXIST.
  if (fd < 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: claim %s: %w", file, errors::PathError("open", tmp, EEXIST)));
  }
  // Unlinks the temporary name on every return from here on. After a successful link the content
  // stays reachable as project and only the extra name goes, which is why a prepared folder lists
  // just project.
  struct RemoveTmp {
    std::string path;
    ~RemoveTmp() { ::unlink(path.c_str()); }
  } remove_tmp{tmp};

  std::size_t off = 0;
  while (off < project.size()) {
    ssize_t n = ::write(fd, project.data() + off, project.size() - off);
    // Interrupted before anything was written, so the same range is retried.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as EIO so the loop cannot spin forever.
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return errors::Fail(gofmt::Errorf("tenant/pty: write %s: %w", tmp, errors::PathError("write", tmp, code)));
    }
    off += std::size_t(n);
  }
  if (::close(fd) != 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: write %s: %w", tmp, errors::PathError("close", tmp, errno)));
  }
  int rc;
  // link never replaces an existing name, so of several racing claimers exactly one creates
  // project and the rest get EEXIST.
  do {
    rc = ::link(tmp.c_str(), file.c_str());
  } while (rc != 0 && errno == EINTR);
  // EEXIST means another claimer won. That is not an error here, because the check below decides.
  if (rc != 0 && errno != EEXIST) {
    int code = errno;
    return errors::Fail(gofmt::Errorf("tenant/pty: claim %s: %w", file,
                                      gofmt::Errorf("link %s %s: %w", tmp, file, errors::FromErrno(code))));
  }
  // Winner and losers alike reread the file, so a loser that lost the race to another project
  // fails with ErrHarnessProjectMismatch.
  return checkHarnessProject(project_dir, project);
}

// The order matters: root first, then the project folder (refused if a link stands in its place),
// then the claim. Each step assumes the one before succeeded.
errors::Status MakeRootAndProject(std::string_view project, const harnessPaths& p) {
  if (auto st = tenant_types::MkdirAll(p.root, 0700); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: mkdir harness root: %w", st.error()));
  }
  if (auto st = session::RefuseSymlink(p.project_dir); !st) return st;
  if (auto st = MkdirExisting(p.project_dir, 0700); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: mkdir harness project: %w", st.error()));
  }
  return ClaimHarnessProject(p.project_dir, project);
}

}  // namespace

errors::Status validateHarnessID(std::string_view id) {
  // ok starts false for any length but 32 and stays false through the loop. So a 31- or 33-digit
  // id, an upper-case digit, or a path piece such as ../ fails, and the whole id is quoted in the
  // error.
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && IsHexLower(c);
  if (!ok) return errors::Fail(gofmt::Errorf("tenant/pty: invalid harness id %q", id));
  return errors::Ok();
}

errors::Result<std::string> newHarnessID() {
  // 16 random bytes hex-encode to 32 digits, the length validateHarnessID demands.
  auto b = crypto::RandomBytes(16);
  if (!b) return errors::Fail(gofmt::Errorf("tenant/pty: harness id: %w", b.error()));
  return crypto::Hex(*b);
}

// Always 12 hex digits whatever the project's length, which keeps the project folder and its
// socket paths short.
std::string harnessProjectKey(std::string_view project) { return crypto::Hex(crypto::SHA256(project)).substr(0, 12); }

errors::Result<harnessPaths> harnessPathsFor(std::string_view account, std::string_view home, std::string_view project,
                                             std::string_view id) {
  auto root = paths::UserPathFor(account, home, {"harness"});
  if (!root) return errors::Fail(root.error());
  harnessPaths p;
  p.root = *root;
  p.project_dir = In(p.root, harnessProjectKey(project));
  p.host_sock = In(p.project_dir, "host.sock");
  // Without an id the record paths stay empty. The id is not validated here, and an id shorter
  // than 16 characters is used whole.
  if (!id.empty()) {
    p.record_dir = In(p.project_dir, id.substr(0, std::min<std::size_t>(16, id.size())));
    p.record_sock = In(p.record_dir, "sock");
  }
  return p;
}

errors::Status refuseLongSocketPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // A path of exactly kMaxSocketPath bytes passes and one byte more fails. Only the first
    // offending path is reported.
    if (path.size() > kMaxSocketPath) {
      return errors::Fail(gofmt::Errorf("%w: %s is %d bytes, over the %d a socket path can hold on %s",
                                        ErrSocketPathTooLong, path, path.size(), kMaxSocketPath, kSystemName));
    }
  }
  return errors::Ok();
}

errors::Result<std::string> PrepareHarnessProject(std::string_view account, std::string_view home,
                                                  std::string_view project) {
  // Validation and the socket length check both come before makeHarnessProject, so bad input or a
  // home too deep for host.sock leaves nothing created.
  if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  auto p = harnessPathsFor(account, home, project, "");
  if (!p) return errors::Fail(p.error());
  if (auto st = refuseLongSocketPaths({p->host_sock}); !st) return errors::Fail(st.error());
  if (auto st = makeHarnessProject(project, *p); !st) return errors::Fail(st.error());
  return p->project_dir;
}

errors::Status makeHarnessProject(std::string_view project, const harnessPaths& p) {
  // WithUmask(0) keeps the 0700 and 0600 modes exact instead of masked by the caller's umask.
  return privilege::WithUmask(0, [&] { return MakeRootAndProject(project, p); });
}

errors::Status makeHarnessFolders(std::string_view project, const harnessPaths& p) {
  return privilege::WithUmask(0, [&]() -> errors::Status {
    if (auto st = MakeRootAndProject(project, p); !st) return st;
    // Uses plain mkdir, not MkdirExisting, because a record folder must be new: an existing one
    // fails with ErrHarnessRecordDirExists instead of being reused. This runs after the claim
    // check, so a folder claimed by another project gets no record folder.
    if (::mkdir(p.record_dir.c_str(), 0700) == 0) return errors::Ok();
    int code = errno;
    if (code == EEXIST) return errors::Fail(gofmt::Errorf("%w: %s", ErrHarnessRecordDirExists, p.record_dir));
    return errors::Fail(
        gofmt::Errorf("tenant/pty: create harness record: %w", errors::PathError("mkdir", p.record_dir, code)));
  });
}

errors::Result<std::string> harnessProjectDir(std::string_view account, std::string_view home,
                                              std::string_view project) {
  if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  auto p = harnessPathsFor(account, home, project, "");
  if (!p) return errors::Fail(p.error());
  // Only reads and compares. A folder that was never prepared fails with the open error of its
  // project file.
  if (auto st = checkHarnessProject(p->project_dir, project); !st) return errors::Fail(st.error());
  return p->project_dir;
}

namespace {

// The project file behind an open descriptor, or why it is none.
errors::Result<std::string> ReadProjectFd(int fd, int open_errno, const std::string& file) {
  // open_errno arrives as a parameter because errno has to be read right after the open, before
  // other calls can overwrite it.
  if (fd < 0)
    return errors::Fail(gofmt::Errorf("tenant/pty: read %s: %w", file, errors::PathError("open", file, open_errno)));
  struct stat st{};
  // fstat on the descriptor checks the very file that was opened; a directory, or a FIFO opened
  // non-blocking, is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(gofmt::Errorf("tenant/pty: read %s: %w", file, errors::New("not a regular file")));
  }
  char buf[kProjectReadMax];
  ssize_t n;
  // One read of at most kProjectReadMax bytes, retried on EINTR; content past that is never read.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return std::string(buf, n > 0 ? std::size_t(n) : 0);
}

// Not following a link, and not waiting on a FIFO planted in its place.
constexpr int kProjectOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

errors::Result<std::string> ReadHarnessProject(std::string_view project_dir) {
  std::string file = In(project_dir, kProjectFile);
  int fd = ::open(file.c_str(), kProjectOpen);
  return ReadProjectFd(fd, errno, file);
}

errors::Result<std::string> ReadHarnessProjectAt(int project_fd, std::string_view shown) {
  const std::string name(kProjectFile);
  int fd;
  do {
    // Resolved against the open folder descriptor instead of a path, and retried on EINTR.
    fd = ::openat(project_fd, name.c_str(), kProjectOpen);
  } while (fd < 0 && errno == EINTR);
  // Saved before In builds the shown name, since that allocation may change errno.
  const int open_errno = errno;
  return ReadProjectFd(fd, open_errno, In(shown, kProjectFile));
}

errors::Status checkHarnessProject(std::string_view project_dir, std::string_view project) {
  auto text = ReadHarnessProject(project_dir);
  if (!text) return errors::Fail(text.error());
  // The compare is byte-exact, so a trailing newline or any other extra byte is a mismatch.
  if (*text != project) {
    return errors::Fail(gofmt::Errorf("%w: %s holds %q, not %q", ErrHarnessProjectMismatch,
                                      In(project_dir, kProjectFile), *text, project));
  }
  return errors::Ok();
}

errors::Result<std::string> harnessRecordDir(std::string_view account, std::string_view home, std::string_view project,
                                             std::string_view id) {
  // Validated before use, so substr(0, 16) takes 16 hex digits and cannot form a path piece like
  // ../.
  if (auto st = validateHarnessID(id); !st) return errors::Fail(st.error());
  auto dir = harnessProjectDir(account, home, project);
  if (!dir) return errors::Fail(dir.error());
  std::string folder = In(*dir, id.substr(0, 16));
  auto rec = loadHarnessRecord(folder);
  if (!rec) return errors::Fail(rec.error());
  // The folder name holds only the first 16 digits, so two ids sharing that prefix would share a
  // folder; the full id in the record decides.
  if (rec->id != id) {
    return errors::Fail(gofmt::Errorf("%w: %s holds %q, not %q", ErrHarnessRecordOtherID, folder, rec->id, id));
  }
  return folder;
}

errors::Status saveHarnessRecordFile(const std::string& record_dir, const HarnessRecord& rec) {
  auto text = json::MarshalIndent(rec);
  if (!text) return errors::Fail(gofmt::Errorf("tenant/pty: marshal %s: %w", kRecordFile, text.error()));
  // Written with mode 0600; errors name only harness.json, not its folder.
  if (auto st = atomic_file::Write(In(record_dir, kRecordFile), *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: save %s: %w", kRecordFile, st.error()));
  }
  return errors::Ok();
}

// A replaceable function value that starts as saveHarnessRecordFile. Assigning another function
// changes every save that calls through it, while direct calls to saveHarnessRecordFile are
// untouched.
std::function<errors::Status(const std::string&, const HarnessRecord&)> saveHarnessRecord = saveHarnessRecordFile;

errors::Result<HarnessRecord> loadHarnessRecord(const std::string& record_dir) {
  auto data = safe_file::ReadFile(In(record_dir, kRecordFile));
  if (!data) return errors::Fail(gofmt::Errorf("tenant/pty: read %s: %w", kRecordFile, data.error()));
  HarnessRecord rec;
  // Both failures are wrapped with %w, so a missing file still matches errors::ErrNotExist.
  if (auto st = json::Unmarshal(*data, rec); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: parse %s: %w", kRecordFile, st.error()));
  }
  return rec;
}

}  // namespace vormel::tenant::pty
