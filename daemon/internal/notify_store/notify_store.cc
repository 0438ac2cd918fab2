#include "daemon/internal/notify_store/notify_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::notify_store {

namespace {

std::string InFolder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The scanner's limit: a longer line makes the whole file unreadable.
constexpr std::size_t kLineMax = 64 * 1024 - 1;

// A line as read: what it decodes to and its bytes.
template <class Line>
struct Read {
  Line line;
  std::string text;
};

// The file at path, or nothing when it is missing.
errors::Result<std::optional<safe_file::Fd>> OpenLines(const std::string& path, std::string_view base) {
  // The folder is the account's: refuse a link, FIFO, device, hard link or
  // oversized file at the name rather than follow, block on or load it.
  auto fd = safe_file::OpenFile(path, {safe_file::Owners::Any(), safe_file::kRecordMax});
  if (!fd) {
    if (errors::Is(fd.error(), errors::ErrNotExist)) return std::optional<safe_file::Fd>();
    return errors::Fail(gofmt::Errorf("notify_store: open %s: %w", base, fd.error()));
  }
  return std::optional<safe_file::Fd>(std::move(*fd));
}

template <class Line, bool kText = false>
errors::Result<std::vector<std::conditional_t<kText, Read<Line>, Line>>> ScanLines(int fd, const std::string& path,
                                                                                   std::string_view base) {
  std::vector<std::conditional_t<kText, Read<Line>, Line>> out;
  paths::LineScanner scanner(fd, path);
  std::string text;
  while (scanner.Next(text)) {
    Line line;
    if (!json::Unmarshal(text, line)) continue;
    if constexpr (kText) {
      out.push_back({std::move(line), std::move(text)});  // Next refills it
    } else {
      out.push_back(std::move(line));
    }
  }
  if (scanner.Err()) return errors::Fail(gofmt::Errorf("notify_store: read %s: %w", base, scanner.Err()));
  return out;
}

template <class Line>
errors::Result<std::vector<Line>> ReadLines(const std::string& path, std::string_view base) {
  auto fd = OpenLines(path, base);
  if (!fd) return errors::Fail(fd.error());
  if (!fd->has_value()) return std::vector<Line>();
  return ScanLines<Line>((*fd)->get(), path, base);
}

std::optional<gotime::Time> AtOf(std::string_view at) {
  auto t = gotime::ParseRFC3339(at);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// The kept lines as written: their bytes, one after another with a "\n"
// each, and each line's time.
struct DeliveryCache::File {
  struct Line {
    std::size_t off = 0;
    std::size_t len = 0;
    std::optional<gotime::Time> at;  // nothing when it does not parse
  };
  std::string bytes;
  std::vector<Line> lines;
};

struct CacheAccess {
  static std::shared_ptr<const DeliveryCache::File> Find(DeliveryCache& c, std::string_view path) {
    std::lock_guard lock(c.mu_);
    auto it = c.files_.find(path);
    return it == c.files_.end() ? nullptr : it->second;
  }
  static void Put(DeliveryCache& c, std::string_view path, std::shared_ptr<const DeliveryCache::File> f) {
    std::lock_guard lock(c.mu_);
    if (!f) {
      if (auto it = c.files_.find(path); it != c.files_.end()) c.files_.erase(it);
      return;
    }
    c.files_.insert_or_assign(std::string(path), std::move(f));
  }
};

DeliveryCache::DeliveryCache() = default;
DeliveryCache::~DeliveryCache() = default;

void DeliveryCache::Retain(const std::vector<std::string>& folders) {
  std::set<std::string, std::less<>> keep;
  for (const auto& f : folders) keep.insert(InFolder(f, kDeliveredFile));
  std::lock_guard lock(mu_);
  std::erase_if(files_, [&](const auto& e) { return !keep.contains(e.first); });
}

std::size_t DeliveryCache::Size() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

namespace {

// Whether the open file holds exactly the bytes of the copy; reads through
// a small buffer and stops at the first difference.
bool Holds(int fd, std::string_view bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) != bytes.size()) return false;
  char buf[16 << 10];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == bytes.size();
    if (std::size_t(n) > bytes.size() - at || std::memcmp(buf, bytes.data() + at, std::size_t(n)) != 0) return false;
    at += std::size_t(n);
  }
}

template <class Line>
errors::Status AppendBounded(std::string_view folder, std::string_view base, std::chrono::system_clock::time_point now,
                             const Line& line, DeliveryCache* cache) {
  std::string path = InFolder(folder, base);
  std::string added;
  if (auto st = json::AppendMarshal(added, line); !st) {
    return errors::Fail(gofmt::Errorf("notify_store: marshal: %w", st.error()));
  }
  // Written, it would make every later read of the file fail.
  if (added.size() > kLineMax) {
    return errors::Fail(gofmt::Errorf("notify_store: append %s: line of %d bytes is over the %d-byte limit", base,
                                      added.size(), kLineMax));
  }
  // Two writers rewriting the file at once would each drop the other's new
  // line: the read-modify-write holds an exclusive lock on the session
  // folder itself (not on the file, which the rewrite replaces).
  auto dir = safe_file::OpenTrustedDir(folder.empty() ? std::string_view(".") : folder);
  if (!dir) return errors::Fail(gofmt::Errorf("notify_store: lock %s: %w", base, dir.error()));
  int rc;
  do {
    rc = ::flock(dir->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(gofmt::Errorf("notify_store: lock %s: %w", base, errors::FromErrno(errno)));

  // The lines kept are written back as they were read: only the new one
  // is encoded (a rewrite stays a copy, whatever a line holds).
  struct Kept {
    std::string_view text;
    std::optional<gotime::Time> at;
  };
  std::vector<Kept> lines;
  std::vector<Read<Line>> read;
  auto fd = OpenLines(path, base);
  if (!fd) {
    if (cache != nullptr) CacheAccess::Put(*cache, path, nullptr);
    return errors::Fail(fd.error());
  }
  auto copy = cache != nullptr && fd->has_value() ? CacheAccess::Find(*cache, path) : nullptr;
  if (copy && !Holds((*fd)->get(), copy->bytes)) {
    copy = nullptr;
    if (::lseek((*fd)->get(), 0, SEEK_SET) != 0) {
      CacheAccess::Put(*cache, path, nullptr);
      return errors::Fail(gofmt::Errorf("notify_store: read %s: %w", base, errors::PathError("seek", path, errno)));
    }
  }
  if (copy) {
    lines.reserve(copy->lines.size() + 1);
    for (const auto& l : copy->lines) lines.push_back({std::string_view(copy->bytes).substr(l.off, l.len), l.at});
  } else if (fd->has_value()) {
    auto scanned = ScanLines<Line, true>((*fd)->get(), path, base);
    if (!scanned) {
      if (cache != nullptr) CacheAccess::Put(*cache, path, nullptr);
      return errors::Fail(scanned.error());
    }
    read = std::move(*scanned);
    lines.reserve(read.size() + 1);
    for (const auto& l : read) lines.push_back({l.text, AtOf(l.line.At)});
  }
  fd->reset();
  lines.push_back({added, AtOf(line.At)});

  const gotime::Time cutoff = gotime::Time::FromSystem(now - kMaxAge);
  std::vector<const Kept*> kept;
  kept.reserve(lines.size());
  for (const auto& l : lines) {
    // A time that does not parse is kept: only a known age ends a line.
    if (l.at && *l.at < cutoff) continue;
    kept.push_back(&l);
  }
  std::size_t first = kept.size() > kMaxLines ? kept.size() - kMaxLines : 0;
  std::size_t bytes = 0;
  for (std::size_t i = first; i < kept.size(); i++) bytes += kept[i]->text.size() + 1;
  auto next = cache != nullptr ? std::make_shared<DeliveryCache::File>() : nullptr;
  std::string local;
  std::string& text = next ? next->bytes : local;
  text.reserve(bytes);
  if (next) next->lines.reserve(kept.size() - first);
  for (std::size_t i = first; i < kept.size(); i++) {
    if (next) next->lines.push_back({text.size(), kept[i]->text.size(), kept[i]->at});
    text.append(kept[i]->text);
    text.push_back('\n');
  }
  // The copy must be what a read of the file gives: with a new line that
  // would not decode, or a line whose last "\r" a read would drop, there is
  // none and the next append reads the file.
  bool keep = next != nullptr;
  if (keep) {
    Line probe;
    keep = bool(json::Unmarshal(added, probe));
    for (std::size_t i = first; keep && i < kept.size(); i++) keep = !kept[i]->text.ends_with('\r');
  }
  if (auto st = atomic_file::Write(path, text, 0600); !st) {
    if (cache != nullptr) CacheAccess::Put(*cache, path, nullptr);
    return errors::Fail(gofmt::Errorf("notify_store: write %s: %w", base, st.error()));
  }
  if (cache != nullptr) CacheAccess::Put(*cache, path, keep ? std::move(next) : nullptr);
  return errors::Ok();
}

}  // namespace

errors::Status AppendSent(std::string_view folder, std::chrono::system_clock::time_point now, const SentLine& line) {
  return AppendBounded(folder, kSentFile, now, line, nullptr);
}

errors::Result<std::vector<SentLine>> ReadSent(std::string_view folder) {
  return ReadLines<SentLine>(InFolder(folder, kSentFile), kSentFile);
}

errors::Status AppendDelivery(std::string_view folder, std::chrono::system_clock::time_point now,
                              const DeliveryLine& line, DeliveryCache* cache) {
  return AppendBounded(folder, kDeliveredFile, now, line, cache);
}

errors::Result<std::vector<DeliveryLine>> ReadDeliveries(std::string_view folder) {
  return ReadLines<DeliveryLine>(InFolder(folder, kDeliveredFile), kDeliveredFile);
}

errors::Status WriteCreator(std::string_view folder, std::string_view gateway, std::string_view gateway_fp,
                            std::string_view user, std::string_view sid, std::string_view kind) {
  protocol::SessionCreator rec;
  rec.gateway = std::string(gateway);
  rec.gateway_fp = std::string(gateway_fp);
  rec.user = std::string(user);
  rec.sid = std::string(sid);
  rec.kind = std::string(kind);
  auto text = json::Marshal(rec);
  if (!text) return errors::Fail(gofmt::Errorf("notify_store: marshal creator: %w", text.error()));
  std::string path = InFolder(folder, kCreatorFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return errors::Ok();
    return errors::Fail(gofmt::Errorf("notify_store: create creator: %w", errors::PathError("open", path, errno)));
  }
  errors::Error write_err;
  std::size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errors::PathError("write", path, errno);
      break;
    }
    done += std::size_t(n);
  }
  int close_rc = ::close(fd);
  int close_errno = errno;
  if (write_err) return errors::Fail(gofmt::Errorf("notify_store: write creator: %w", write_err));
  if (close_rc != 0) {
    return errors::Fail(
        gofmt::Errorf("notify_store: close creator: %w", errors::PathError("close", path, close_errno)));
  }
  return errors::Ok();
}

errors::Result<std::optional<protocol::SessionCreator>> ReadCreator(std::string_view folder) {
  auto data = tenant_types::ReadFile(InFolder(folder, kCreatorFile));
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::optional<protocol::SessionCreator>();
    return errors::Fail(gofmt::Errorf("notify_store: read creator: %w", data.error()));
  }
  protocol::SessionCreator rec;
  if (auto st = json::Unmarshal(*data, rec); !st) {
    return errors::Fail(gofmt::Errorf("notify_store: parse creator: %w", st.error()));
  }
  return std::optional<protocol::SessionCreator>(std::move(rec));
}

}  // namespace vormel::notify_store
