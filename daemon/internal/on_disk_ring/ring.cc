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

std::function<std::int64_t(int fd, char* p, std::size_t n, std::int64_t off)> readAt =
    [](int fd, char* p, std::size_t n, std::int64_t off) -> std::int64_t {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + std::int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  return std::int64_t(got);
};

namespace {

constexpr std::uint32_t kHeldFlag = 0x80000000u;
// Rereads of the header a read-only snapshot makes before it gives up on
// a writer that keeps overwriting what it reads.
constexpr int kViewTries = 8;

// Bytes a header claims short of the capacity, so that appends up to this
// size find nothing claimed where they land and need no header write first.
std::int64_t slackOf(std::int64_t cap) { return std::min<std::int64_t>(cap / 16, 64 << 10); }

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
  bool booked = true;     // the bookkeeping is absent or its checksum matches
  std::int64_t cap = 0;
  std::int64_t total = 0;
  std::int64_t held = 0;
  std::int64_t holeEnd = 0;
  std::int64_t holeLen = 0;
  std::int64_t reserve = 0;
  std::uint32_t epoch = 0;
  std::int64_t file_size = -1;  // the file's size when the header was read
  bool Valid() const {
    return readable && booked && cap > 0 && cap <= kMaxCapacity && total >= 0 && total <= kMaxTotal && held >= 0 &&
           held <= std::min(cap, total) && holeLen >= 0 && holeLen <= holeEnd && holeEnd <= total && reserve >= total &&
           reserve <= kMaxTotal;
  }
  // The file holds exactly the data area the header describes, so nothing
  // read or allocated for it can exceed what the file holds.
  bool Fits() const { return Valid() && file_size == kHeaderSize + cap; }
};

struct HeaderFields {
  std::int64_t cap, total, held, holeEnd, holeLen, reserve;
  std::uint32_t epoch;
};

void encodeHeader(unsigned char* b, const HeaderFields& f) {
  std::memset(b, 0, kHeaderSize);
  std::memcpy(b, kMagic.data(), 4);
  putBE32(b + 4, kVersion);
  putBE64(b + 8, static_cast<std::uint64_t>(f.cap));
  putBE64(b + 16, static_cast<std::uint64_t>(f.total));
  putBE32(b + 24, crcOf(b, 24));
  putBE32(b + 28, kHeldFlag | static_cast<std::uint32_t>(f.held));
  putBE64(b + 32, static_cast<std::uint64_t>(f.holeEnd));
  putBE64(b + 40, static_cast<std::uint64_t>(f.holeLen));
  putBE64(b + 48, static_cast<std::uint64_t>(f.reserve));
  putBE32(b + 56, f.epoch);
  putBE32(b + 60, crcOf(b, 60));
}

errors::Status pwriteAll(int fd, const std::string& path, const char* p, std::size_t n, std::int64_t off) {
  if (int code = writeAt(fd, std::string_view(p, n), off); code != 0) {
    return errors::Fail(errors::PathError("write", path, code));
  }
  return errors::Ok();
}

// Reads up to n bytes at off; returns how many arrived before an error or
// the end of the file.
std::size_t preadFull(int fd, char* p, std::size_t n, std::int64_t off, int* err) {
  std::int64_t r = readAt(fd, p, n, off);
  *err = r < 0 ? int(-r) : 0;
  return r < 0 ? 0 : std::size_t(r);
}

Header readHeader(int fd) {
  unsigned char b[kHeaderSize];
  int err = 0;
  Header h;
  if (preadFull(fd, reinterpret_cast<char*>(b), sizeof b, 0, &err) != sizeof b) return h;
  if (std::memcmp(b, kMagic.data(), 4) != 0) return h;
  if (getBE32(b + 4) != kVersion) return h;
  if (getBE32(b + 24) != crcOf(b, 24)) return h;
  struct stat st{};
  if (::fstat(fd, &st) == 0) h.file_size = st.st_size;
  h.readable = true;
  h.cap = static_cast<std::int64_t>(getBE64(b + 8));
  h.total = static_cast<std::int64_t>(getBE64(b + 16));
  const std::uint32_t held = getBE32(b + 28);
  if ((held & kHeldFlag) == 0) {
    // Written before the bookkeeping existed: every byte held counts.
    h.booked = std::all_of(b + 28, b + kHeaderSize, [](unsigned char c) { return c == 0; });
    h.held = std::clamp<std::int64_t>(h.total, 0, std::max<std::int64_t>(h.cap, 0));
    h.reserve = h.total;
    return h;
  }
  h.booked = getBE32(b + 60) == crcOf(b, 60);
  h.held = held & ~kHeldFlag;
  h.holeEnd = static_cast<std::int64_t>(getBE64(b + 32));
  h.holeLen = static_cast<std::int64_t>(getBE64(b + 40));
  h.reserve = static_cast<std::int64_t>(getBE64(b + 48));
  h.epoch = getBE32(b + 56);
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
  return std::min(n, kMaxCapacity);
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
  errors::Status st = errors::Ok();
  if (h.Fits() && (h.cap == want || capacity <= 0)) {
    r->cap_ = h.cap;
    r->total_ = h.total;
    r->held_ = h.held;
    r->holeEnd_ = h.holeEnd;
    r->holeLen_ = h.holeLen;
    r->epoch_ = h.epoch;
    r->heldOnDisk_ = h.held;
    r->reserveOnDisk_ = h.reserve;
    r->reserved_ = h.reserve;
    // A ring closed cleanly is taken as it is and nothing is written; one
    // whose writer stopped with offsets handed out is put right first.
    if (h.reserve > h.total) st = r->recoverLocked();
  } else {
    // Nothing of the file is kept (a file cut short or grown is not the
    // ring its header describes), but a valid header's offsets are: they
    // may be in clients' hands, so the offset space goes on past them.
    if (h.Valid()) {
      r->total_ = h.reserve;
      r->reserved_ = h.reserve;
      r->epoch_ = h.epoch + 1;
    }
    st = r->initLocked(h.Valid());
  }
  if (!st) {
    ::close(r->fd_);
    r->fd_ = -1;
    return errors::Fail(st.error());
  }
  return r;
}

errors::Status Ring::recoverLocked() {
  if (holeLen_ > 0 && holeEnd_ > total_ - held_) held_ = total_ - holeEnd_;  // one hole at a time
  holeEnd_ = holeLen_ = 0;
  {
    // Offsets up to the reserve may be in clients' hands with bytes the
    // file never got. The offset space goes on past them by whole
    // capacities, so each held byte keeps its place in the data area.
    const std::int64_t gap = (reserved_ - total_ + cap_ - 1) / cap_ * cap_;
    if (gap > kMaxTotal - total_) {
      held_ = 0;
      total_ = reserved_;
    } else {
      total_ += gap;
      if (held_ > 0) {
        holeEnd_ = total_;
        holeLen_ = gap;
      }
    }
    reserved_ = total_;
  }
  ++gen_;
  if (auto st = writeHeaderLocked(true); !st) return st;
  return syncFile(fd_);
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
  if (!h.Fits()) {
    ::close(fd);
    return errors::Fail(
        gofmt::Errorf("on_disk_ring: open-readonly %s: the header's capacity %d does not match the "
                      "file's %d bytes",
                      path, h.cap, h.file_size));
  }
  r->fd_ = fd;
  r->cap_ = h.cap;
  r->total_ = h.total;
  r->held_ = h.held;
  r->holeEnd_ = h.holeEnd;
  r->holeLen_ = h.holeLen;
  r->epoch_ = h.epoch;
  r->readOnly_ = true;
  return r;
}

errors::Status Ring::writeHeaderFieldsLocked(std::int64_t held, std::int64_t reserve) {
  unsigned char b[kHeaderSize];
  const bool hole = holeLen_ > 0 && holeEnd_ > total_ - held;
  encodeHeader(b, HeaderFields{cap_, total_, held, hole ? holeEnd_ : 0, hole ? holeLen_ : 0, reserve, epoch_});
  if (auto st = pwriteAll(fd_, path_, reinterpret_cast<const char*>(b), sizeof b, 0); !st) {
    return errors::Fail(gofmt::Errorf("on_disk_ring: write header: %w", st.error()));
  }
  heldOnDisk_ = held;
  reserveOnDisk_ = reserve;
  return errors::Ok();
}

errors::Status Ring::writeHeaderLocked(bool clean) {
  // At rest every held byte may be claimed; while appends go on the claim
  // stays a slack short of the capacity, so most appends land on bytes the
  // disk no longer claims.
  const std::int64_t free = clean ? 0 : slackOf(cap_);
  return writeHeaderFieldsLocked(std::min(held_, cap_ - free), std::max(total_, reserved_));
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
  held_ = holeEnd_ = holeLen_ = 0;
  ++gen_;
  dirty_ = true;
  headerStale_ = true;
  // When the file holds a ring, an empty header reaches the disk before its
  // bytes go: a process stopped part way leaves an empty ring or the old
  // one, never the old header over zeroed data.
  if (held) {
    if (auto st = writeHeaderLocked(true); !st) return st;
    if (auto st = syncFile(fd_); !st) return st;
  }
  if (auto st = wipeDataLocked(); !st) return st;
  if (auto st = writeHeaderLocked(true); !st) return st;
  if (auto st = syncFile(fd_); !st) return st;
  dirty_ = false;
  headerStale_ = false;
  return errors::Ok();
}

errors::Status Ring::Reserve(std::int64_t n) {
  std::lock_guard lk(mu_);
  if (readOnly_) return errors::Fail(errors::New("on_disk_ring: reserve on read-only ring"));
  if (fd_ < 0) return errors::Fail(errors::ErrClosed);
  if (n <= 0) return errors::Ok();
  if (n > kMaxTotal - total_) return errors::Fail(errors::New("on_disk_ring: reserve: the offset space is used up"));
  reserved_ = std::max(reserved_, total_ + n);
  if (reserveOnDisk_ >= reserved_) return errors::Ok();
  dirty_ = true;
  ++gen_;
  if (auto st = writeHeaderLocked(); !st) {
    headerStale_ = true;
    return st;
  }
  return errors::Ok();
}

errors::Result<std::size_t> Ring::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (readOnly_) return errors::Fail(errors::New("on_disk_ring: write on read-only ring"));
  if (fd_ < 0) return errors::Fail(errors::ErrClosed);
  if (p.empty()) return std::size_t{0};
  if (p.size() > std::size_t(kMaxTotal - total_)) {
    return errors::Fail(errors::New("on_disk_ring: write data: the offset space is used up"));
  }
  const std::int64_t len = std::int64_t(p.size());
  std::string_view stored = p;
  std::int64_t skip = 0;
  if (len > cap_) {
    skip = len - cap_;
    stored = p.substr(std::size_t(skip));
  }
  const std::int64_t n = std::int64_t(stored.size());
  dirty_ = true;
  ++gen_;
  // Before a byte of the data area changes, the disk claims none of the
  // bytes about to be overwritten: a stop at any point below leaves every
  // claimed byte at its offset.
  errors::Status st = errors::Ok();
  if (headerStale_ || heldOnDisk_ > cap_ - n) {
    st = writeHeaderFieldsLocked(std::min(held_, cap_ - std::max(n, slackOf(cap_))), reserveOnDisk_);
  }
  const std::int64_t pos = (total_ + skip) % cap_;
  const std::int64_t first = std::min(n, cap_ - pos);
  if (st) st = pwriteAll(fd_, path_, stored.data(), std::size_t(first), kHeaderSize + pos);
  if (st && first < n) st = pwriteAll(fd_, path_, stored.data() + first, std::size_t(n - first), kHeaderSize);
  // The offsets count either way: the bytes may already be in a client's
  // hands. What failed leaves nothing older held, so nothing is served
  // across it.
  total_ += len;
  held_ = st ? std::min(cap_, held_ + len) : 0;
  if (holeEnd_ <= total_ - held_) holeEnd_ = holeLen_ = 0;
  if (auto hs = writeHeaderLocked(); !hs) {
    // The data is in the file and the total stands in memory; Sync
    // republishes the header.
    headerStale_ = true;
    if (st) {
      log::Warn("on_disk_ring: header rewrite failed; the next sync republishes it",
                {{"path", path_}, {"err", hs.error()}});
    }
  }
  if (!st) return errors::Fail(gofmt::Errorf("on_disk_ring: write data: %w", st.error()));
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

std::int64_t Ring::OldestLocked() const { return std::max(total_ - held_, holeEnd_); }

Snapshot Ring::ReadLocked(std::int64_t start, std::int64_t end, bool quiet) const {
  Snapshot s;
  s.start = start;
  if (start >= end || fd_ < 0) return s;
  // start and end lie within one capacity, which the open checked against
  // the file's size.
  const std::int64_t want = end - start;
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
    // A part of the bytes would end short of the total, and a replay that
    // ends short puts every later byte at the wrong offset: none are given.
    if (!quiet) {
      log::Warn("on_disk_ring: SnapshotSince: partial read; nothing replayed",
                {{"path", path_}, {"read", got}, {"want", want}, {"err", errors::PathError("read", path_, err)}});
    }
    s.data.clear();
    s.start = end;
  }
  return s;
}

Snapshot Ring::SnapshotSince(std::int64_t since) const {
  if (readOnly_) return ReadOnlySnapshot(since);
  std::lock_guard lk(mu_);
  return ReadLocked(std::clamp(since, OldestLocked(), total_), total_);
}

Snapshot Ring::ReadOnlySnapshot(std::int64_t since) const {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Snapshot{.start = std::clamp(since, OldestLocked(), total_)};
  for (int attempt = 0; attempt < kViewTries; ++attempt) {
    // A writer in another process may append while this reads: the header
    // before says what to read, the header after which of it is still the
    // bytes of those offsets.
    Header before = readHeader(fd_);
    if (!before.Fits() || before.cap != cap_) continue;
    const std::int64_t oldest = std::max(before.total - before.held, before.holeEnd);
    // A writer resetting the file makes a read fall short; the header after
    // tells, and the read is made again.
    const std::int64_t from = std::clamp(since, oldest, before.total);
    Snapshot s = ReadLocked(from, before.total, attempt + 1 < kViewTries);
    if (from < before.total && s.data.empty() && attempt + 1 < kViewTries) continue;  // fell short: again
    Header after = readHeader(fd_);
    if (!after.Fits() || after.cap != cap_ || after.epoch != before.epoch || after.total < before.total ||
        after.holeEnd != before.holeEnd) {
      continue;
    }
    const std::int64_t intact = after.total - after.held;
    if (intact > s.start && !s.data.empty() && attempt + 1 < kViewTries) continue;  // overwritten: read again
    if (intact > s.start) {
      const std::int64_t cut = std::min<std::int64_t>(intact - s.start, std::int64_t(s.data.size()));
      s.data.erase(0, std::size_t(cut));
      s.start += cut;
    }
    total_ = before.total;
    return s;
  }
  log::Warn("on_disk_ring: SnapshotSince: the ring kept changing under the read; nothing replayed",
            {{"path", path_}, {"tries", kViewTries}});
  return Snapshot{.start = total_};
}

Snapshot Ring::Held() const {
  std::lock_guard lk(mu_);
  return ReadLocked(total_ - held_, total_);
}

Hole Ring::LastHole() const {
  std::lock_guard lk(mu_);
  if (holeLen_ > 0 && holeEnd_ > total_ - held_) return Hole{holeEnd_, holeLen_};
  return Hole{};
}

errors::Status Ring::Reset() {
  std::lock_guard lk(mu_);
  if (readOnly_) return errors::Fail(errors::New("on_disk_ring: reset on read-only ring"));
  if (fd_ < 0) return errors::Fail(errors::ErrClosed);
  dirty_ = true;
  headerStale_ = true;
  ++gen_;
  ++epoch_;
  total_ = reserved_ = 0;
  if (wantCap_ <= 0 || wantCap_ == cap_) {
    held_ = holeEnd_ = holeLen_ = 0;
    if (auto st = writeHeaderLocked(true); !st) return st;
    if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync header: %w", st.error()));
    if (auto st = wipeDataLocked(); !st) return st;
    if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync wipe: %w", st.error()));
    dirty_ = false;
    headerStale_ = false;
    return errors::Ok();
  }
  // The empty header goes out at the old capacity, which still matches the
  // file; the new one once the file has its new size.
  held_ = holeEnd_ = holeLen_ = 0;
  if (auto st = writeHeaderLocked(true); !st) return st;
  if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync header: %w", st.error()));
  cap_ = wantCap_;
  return initLocked(false);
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
  if (fd_ < 0) return errors::Ok();
  // At rest the header claims every held byte and reserves nothing ahead.
  const bool header_differs = heldOnDisk_ != held_ || reserveOnDisk_ != std::max(total_, reserved_);
  if (!dirty_ && !headerStale_ && !header_differs) return errors::Ok();
  if (auto st = syncFile(fd_); !st) return errors::Fail(gofmt::Errorf("on_disk_ring: sync: %w", st.error()));
  if (headerStale_ || header_differs) {
    if (auto st = writeHeaderLocked(true); !st) return st;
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
  if (!h.readable || h.total < 0 || h.total > kMaxTotal) return std::int64_t{0};
  return h.total;
}

}  // namespace vormel::on_disk_ring
