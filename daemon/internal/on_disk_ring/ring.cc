#include "daemon/internal/on_disk_ring/ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"

namespace vormel::on_disk_ring {

std::function<errors::Status(int fd)> syncFile = [](int fd) -> errors::Status {
  if (::fsync(fd) != 0) return errors::Fail(errors::LastErrno());
  return errors::Ok();
};

std::function<int(int fd, std::int64_t size)> truncateTo = [](int fd, std::int64_t size) -> int {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
};

std::function<int(int fd, std::string_view data, std::int64_t off)> writeAt = [](int fd, std::string_view data,
                                                                                 std::int64_t off) -> int {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= std::size_t(w);
    off += w;
  }
  return 0;
};

namespace {

void putBE64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}
void putBE32(unsigned char* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}
std::uint64_t getBE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t getBE32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t crcOf(const unsigned char* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

struct Header {
  bool readable = false;  // 64 bytes, magic, version and checksum match
  std::int64_t cap = 0;
  std::int64_t total = 0;
  bool Valid() const { return readable && cap > 0 && total >= 0; }
};

errors::Status pwriteAll(int fd, const std::string& path, const char* p, std::size_t n, std::int64_t off) {
  if (int code = writeAt(fd, std::string_view(p, n), off); code != 0) {
    return errors::Fail(errors::PathError("write", path, code));
  }
  return errors::Ok();
}

// Reads up to n bytes at off; returns how many arrived before an error or
// the end of the file.
std::size_t preadFull(int fd, char* p, std::size_t n, std::int64_t off, int* err) {
  std::size_t got = 0;
  *err = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + std::int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  return got;
}

Header readHeader(int fd) {
  unsigned char b[kHeaderSize];
  int err = 0;
  Header h;
  if (preadFull(fd, reinterpret_cast<char*>(b), sizeof b, 0, &err) != sizeof b) return h;
  if (std::memcmp(b, kMagic.data(), 4) != 0) return h;
  if (getBE32(b + 4) != kVersion) return h;
  if (getBE32(b + 24) != crcOf(b, 24)) return h;
  h.readable = true;
  h.cap = static_cast<std::int64_t>(getBE64(b + 8));
  h.total = static_cast<std::int64_t>(getBE64(b + 16));
  return h;
}

errors::Status ftruncateTo(int fd, const std::string& path, std::int64_t size) {
  if (int e = truncateTo(fd, size); e != 0) return errors::Fail(errors::PathError("truncate", path, e));
  return errors::Ok();
}

}  // namespace

std::int64_t capFromEnv() {
  const char* v = std::getenv("VORMEL_SCROLLBACK_BYTES");
  if (v == nullptr || *v == 0) return kDefaultCapacity;
  std::string_view s(v);
  std::int64_t n = 0;
  const char* first = s.data();
  if (!s.empty() && s[0] == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n <= 0) return kDefaultCapacity;
  return n;
}

Ring::~Ring() {
  if (fd_ >= 0) (void)Close();
}

errors::Result<std::unique_ptr<Ring>> Ring::Open(std::string_view path, std::int64_t capacity) {
  std::unique_ptr<Ring> r(new Ring());
  r->path_ = std::string(path);
  int fd = ::open(r->path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: open %s: %w", path, errors::PathError("open", r->path_, errno)));
  }
  r->fd_ = fd;
  std::int64_t want = capacity > 0 ? capacity : capFromEnv();
  r->cap_ = want;
  r->wantCap_ = want;
  Header h = readHeader(fd);
  std::lock_guard lk(r->mu_);
  if (h.Valid() && h.cap == r->cap_) {
    r->total_ = h.total;
  } else if (capacity <= 0 && h.Valid()) {
    r->cap_ = h.cap;
    r->total_ = h.total;
  } else if (auto st = r->initLocked(h.Valid()); !st) {
    ::close(r->fd_);
    r->fd_ = -1;
    return errors::Fail(st.error());
  }
  return r;
}

errors::Result<std::unique_ptr<Ring>> Ring::OpenReadOnly(std::string_view path) {
  std::unique_ptr<Ring> r(new Ring());
  r->path_ = std::string(path);
  int fd = ::open(r->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errors::Fail(
        gofmt::Errorf("on_disk_ring: open-readonly %s: %w", path, errors::PathError("open", r->path_, errno)));
  }
  Header h = readHeader(fd);
  if (!h.Valid()) {
    ::close(fd);
    return errors::Fail(gofmt::Errorf("on_disk_ring: open-readonly %s: missing or corrupt header", path));
  }
  r->fd_ = fd;
  r->cap_ = h.cap;
  r->total_ = h.total;
  r->readOnly_ = true;
  return r;
}

errors::Status Ring::writeHeaderLocked() {
  unsigned char b[kHeaderSize] = {};
  std::memcpy(b, kMagic.data(), 4);
  putBE32(b + 4, kVersion);
  putBE64(b + 8, static_cast<std::uint64_t>(cap_));
  putBE64(b + 16, static_cast<std::uint64_t>(total_));
  putBE32(b + 24, crcOf(b, 24));
  if (auto st = pwriteAll(fd_, path_, reinterpret_cast<const char*>(b), sizeof b, 0); !st) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: write header: %w", st.error()));
  }
  return errors::Ok();
}

errors::Status Ring::wipeDataLocked() {
  if (auto st = ftruncateTo(fd_, path_, kHeaderSize); !st) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: truncate to header: %w", st.error()));
  }
  if (auto st = ftruncateTo(fd_, path_, kHeaderSize + cap_); !st) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: truncate: %w", st.error()));
  }
  return errors::Ok();
}

errors::Status Ring::initLocked(bool held) {
  total_ = 0;
  ++gen_;
  dirty_ = true;
  headerStale_ = true;
  // When the file holds a ring, an empty header reaches the disk before its
  // bytes go: a process stopped part way leaves an empty ring or the old
  // one, never the old header over zeroed data.
  if (held) {
    if (auto st = writeHeaderLocked(); !st) return st;
    if (auto st = syncFile(fd_); !st) return st;
  }
  if (auto st = wipeDataLocked(); !st) return st;
  if (auto st = writeHeaderLocked(); !st) return st;
  if (auto st = syncFile(fd_); !st) return st;
  dirty_ = false;
  headerStale_ = false;
  return errors::Ok();
}

errors::Result<std::size_t> Ring::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (readOnly_) return errors::Fail(errors::New("on_disk_ring: write on read-only ring"));
  if (fd_ < 0) return errors::Fail(errors::ErrClosed);
  if (p.empty()) return std::size_t{0};
  std::int64_t len = std::int64_t(p.size());
  std::string_view stored = p;
  std::int64_t skip = 0;
  if (len > cap_) {
    skip = len - cap_;
    stored = p.substr(std::size_t(skip));
  }
  std::int64_t pos = (total_ + skip) % cap_;
  std::int64_t first = std::min<std::int64_t>(std::int64_t(stored.size()), cap_ - pos);
  if (auto st = pwriteAll(fd_, path_, stored.data(), std::size_t(first), kHeaderSize + pos); !st) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: write data: %w", st.error()));
  }
  if (std::size_t(first) < stored.size()) {
    if (auto st = pwriteAll(fd_, path_, stored.data() + first, stored.size() - std::size_t(first), kHeaderSize); !st) {
      return errors::Fail(gofmt::Errorf("on_disk_ring: write data: %w", st.error()));
    }
  }
  total_ += len;
  dirty_ = true;
  ++gen_;
  if (auto st = writeHeaderLocked(); !st) {
    // The data is in the file and the total stands in memory; Sync
    // republishes the header. Reporting failure here would make the caller
    // skip bytes that a replay still carries.
    headerStale_ = true;
    log::Warn("on_disk_ring: header rewrite failed; the next sync republishes it",
              {{"path", path_}, {"err", st.error()}});
  }
  return p.size();
}

std::int64_t Ring::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::int64_t Ring::Cap() const {
  std::lock_guard lk(mu_);
  return cap_;
}

Snapshot Ring::SnapshotSince(std::int64_t since) const {
  std::lock_guard lk(mu_);
  Snapshot s;
  std::int64_t held = std::min(total_, cap_);
  std::int64_t oldest = total_ - held;
  std::int64_t start = std::clamp(since, oldest, total_);
  s.start = start;
  if (start == total_ || fd_ < 0) return s;
  std::int64_t want = total_ - start;
  s.data.resize(std::size_t(want));
  std::int64_t got = 0;
  int err = 0;
  while (got < want) {
    std::int64_t pos = (start + got) % cap_;
    std::int64_t chunk = std::min(want - got, cap_ - pos);
    std::size_t n = preadFull(fd_, s.data.data() + got, std::size_t(chunk), kHeaderSize + pos, &err);
    got += std::int64_t(n);
    if (std::int64_t(n) < chunk) {
      if (err == 0) err = EIO;  // the file is shorter than its header says
      break;
    }
  }
  if (got < want) {
    log::Warn("on_disk_ring: SnapshotSince: partial read; replay may be truncated",
              {{"path", path_}, {"read", got}, {"want", want}, {"err", errors::PathError("read", path_, err)}});
    s.data.resize(std::size_t(got));
  }
  return s;
}

errors::Status Ring::Reset() {
  std::lock_guard lk(mu_);
  if (readOnly_) return errors::Fail(errors::New("on_disk_ring: reset on read-only ring"));
  if (fd_ < 0) return errors::Fail(errors::ErrClosed);
  dirty_ = true;
  headerStale_ = true;
  ++gen_;
  if (wantCap_ <= 0 || wantCap_ == cap_) {
    total_ = 0;
    if (auto st = writeHeaderLocked(); !st) return st;
    if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync header: %w", st.error()));
    if (auto st = wipeDataLocked(); !st) return st;
    if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync wipe: %w", st.error()));
    dirty_ = false;
    headerStale_ = false;
    return errors::Ok();
  }
  cap_ = wantCap_;
  return initLocked(true);
}

errors::Status Ring::Sync() {
  std::lock_guard flk(flushMu_);
  int fd;
  std::uint64_t gen;
  bool stale;
  {
    std::lock_guard lk(mu_);
    if (readOnly_) return errors::Fail(errors::New("on_disk_ring: sync on read-only ring"));
    if (fd_ < 0 || !dirty_) return errors::Ok();
    fd = fd_;
    gen = gen_;
    stale = headerStale_;
  }
  // Close waits for flushMu_, so fd stays open while appends go on.
  if (auto st = syncFile(fd); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync: %w", st.error()));
  if (stale) {
    {
      std::lock_guard lk(mu_);
      if (auto st = writeHeaderLocked(); !st) return st;
    }
    if (auto st = syncFile(fd); !st) {
      return errors::Fail(gofmt::Errorf("on_disk_ring: sync header: %w", st.error()));
    }
  }
  std::lock_guard lk(mu_);
  if (gen_ == gen) {
    dirty_ = false;
    headerStale_ = false;
  }
  return errors::Ok();
}

errors::Status Ring::flushLocked() {
  if (fd_ < 0 || !dirty_) return errors::Ok();
  if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync: %w", st.error()));
  if (headerStale_) {
    if (auto st = writeHeaderLocked(); !st) return st;
    if (auto st = syncFile(fd_); !st) {
      return errors::Fail(gofmt::Errorf("on_disk_ring: sync header: %w", st.error()));
    }
    headerStale_ = false;
  }
  dirty_ = false;
  return errors::Ok();
}

errors::Status Ring::Close() {
  std::lock_guard flk(flushMu_);
  std::lock_guard lk(mu_);
  if (fd_ < 0) return errors::Ok();
  errors::Status flushed = errors::Ok();
  if (!readOnly_) flushed = flushLocked();
  int rc = ::close(fd_);
  int code = errno;
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return errors::Fail(errors::PathError("close", path_, code));
  return errors::Ok();
}

errors::Result<std::int64_t> ReadTotal(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::int64_t{0};
    return errors::Fail(errors::PathError("open", p, errno));
  }
  Header h = readHeader(fd);
  ::close(fd);
  if (!h.readable || h.total < 0) return std::int64_t{0};
  return h.total;
}

}  // namespace vormel::on_disk_ring
