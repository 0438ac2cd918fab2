/*
 * Reads and writes small records in a service's configuration directory. Writers go through
 * WriteRunningRecord, which makes missing directories 0755, writes "<name>.tmp" and renames it
 * over the record. Readers go through ReadRecordFile, which opens without blocking and answers for
 * regular files only. The pid, version and guard-digest readers trim the text and turn a missing,
 * unreadable or malformed record into no value. The file also hashes a file's content, reads the
 * transport key and checks the no-local marker.
 */
#include "daemon/internal/root_serve/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/log/log.h"
#include "daemon/internal/kv_config/kv_config.h"
#include "daemon/internal/paths/filepath.h"

namespace vormel::root_serve {

namespace {

// " 42\n" becomes "42".
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Both a read error and a missing file collapse into nullopt, so callers cannot tell them apart.
std::optional<std::string> ReadRecord(const std::string& path) {
  auto r = ReadRecordFile(path);
  if (!r) return std::nullopt;
  return *r;
}

// Walks up from dir, collecting components until one stat succeeds, then makes them outermost
// first. For "/a/b/c" with only "/a" present, missing is ["/a/b/c", "/a/b"], and "/a/b" is made
// first. A stat error other than ENOENT stops the walk.
errors::Status MakeRecordRoot(const std::string& dir) {
  std::string p = paths::Clean(dir);
  std::vector<std::string> missing;
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errors::Fail(errors::PathError("stat", p, errno));
    missing.push_back(p);
    std::string parent = paths::Dir(p);
    // The parent of "/" is itself, which ends the walk when nothing exists.
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // appeared meanwhile
      return errors::Fail(errors::PathError("mkdir", *it, errno));
    }
    // The umask may have narrowed it.
    if (::chmod(it->c_str(), 0755) != 0) return errors::Fail(errors::PathError("chmod", *it, errno));
  }
  return errors::Ok();
}

}  // namespace

namespace {
// ENOENT is ignored, so removing twice succeeds.
errors::Status RemoveRecord(const std::string& dir, std::string_view name) {
  const std::string path = paths::Join({dir, name});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::Fail(errors::PathError("remove", path, errno));
  return errors::Ok();
}
}  // namespace

errors::Status RemoveRunningGuardDigest(const std::string& dir) { return RemoveRecord(dir, "guard-version"); }
errors::Status RemoveRunningVersion(const std::string& dir) { return RemoveRecord(dir, "version"); }

// A file longer than max is cut to its first max bytes without error.
errors::Result<std::optional<std::string>> ReadRecordFile(const std::string& path, std::size_t max) {
  // Non-blocking and regular files only: a FIFO planted as a record cannot
  // stall a reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errors::Fail(errors::PathError("open", path, errno));
  }
  struct stat st{};
  // A non-regular file, or a failed fstat, is answered like a missing file, not as an error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();
  }
  // Sized to max and shrunk to the bytes actually read; the loop continues because one read may
  // return fewer bytes than asked.
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

errors::Status WriteRunningRecord(const std::string& dir, std::string_view name, std::string_view value) {
  if (auto r = MakeRecordRoot(dir); !r) return r;
  const std::string path = paths::Join({dir, name});
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes open fail on a symlink at the .tmp name. O_TRUNC discards a leftover from an
  // earlier failed write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errors::Fail(errors::PathError("open", tmp, errno));
  std::size_t done = 0;
  while (done < value.size()) {
    ssize_t n = ::write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::Fail(errors::PathError("write", tmp, e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the 0644 given to open.
  if (::fchmod(fd, 0644) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(errors::PathError("chmod", tmp, e));
  }
  ::close(fd);
  // Within one directory, rename replaces the record in one step. On failure the temp file is
  // removed and the old record stays.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(
        errors::WrapAll("rename " + tmp + " " + path + ": " + errors::FromErrno(e).Text(), {errors::FromErrno(e)}));
  }
  return errors::Ok();
}

// Decimal text without a newline.
errors::Status WriteRunningPid(const std::string& dir, long pid) {
  return WriteRunningRecord(dir, "pid", std::to_string(pid));
}

// Accepts a whole positive decimal only after trimming: " 42\n" gives 42, while "42x", "+42", "0",
// "-1" and "" give none.
std::optional<long> ReadRunningPid(const std::string& dir) {
  auto text = ReadRecord(paths::Join({dir, "pid"}));
  if (!text) return std::nullopt;
  std::string t = Trim(*text);
  long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

std::optional<std::string> ReadRunningVersion(const std::string& dir) {
  auto text = ReadRecord(paths::Join({dir, "version"}));
  if (!text) return std::nullopt;
  std::string t = Trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Exactly 64 characters of 0-9 and a-f after trimming; upper-case hex is rejected.
std::optional<std::string> ReadRunningGuardDigest(const std::string& dir) {
  auto text = ReadRecord(paths::Join({dir, "guard-version"}));
  if (!text) return std::nullopt;
  std::string t = Trim(*text);
  if (t.size() != 64) return std::nullopt;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return t;
}

// Streams the file in 64 KiB chunks into the hasher, so memory does not grow with file size.
errors::Result<std::string> FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  crypto::Hasher h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    h.Write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return crypto::Hex(h.Sum());
}

// Value is "production" both when the key is absent and when it holds an unknown value; Set and
// Recognised tell these cases apart. The match is case-sensitive, so " Beta " gives Raw "Beta",
// Recognised false and Value "production".
TransportSetting ReadTransport(const std::string& dir) {
  TransportSetting t;
  t.Path = paths::Join({dir, "config"});
  auto raw = kv_config::Lookup(t.Path, "transport");
  t.Value = "production";
  if (!raw) return t;
  t.Set = true;
  t.Raw = Trim(*raw);
  t.Recognised = t.Raw == "production" || t.Raw == "auto" || t.Raw == "beta";
  if (t.Recognised) t.Value = t.Raw;
  return t;
}

// Only ENOENT means absent; other errors, such as EACCES on a parent, are returned.
errors::Result<bool> ReadNoLocalMarker(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return errors::Fail(errors::PathError("lstat", path, errno));
}

// A marker that cannot be checked counts as absent, which keeps the local link on.
bool NoLocalMarkerPresent(const std::string& path) {
  auto r = ReadNoLocalMarker(path);
  if (!r) {
    log::Warn("serve: cannot read the local-link setting; serving the local link",
              {{"path", path}, {"err", r.error()}});
    return false;
  }
  return *r;
}

}  // namespace vormel::root_serve
