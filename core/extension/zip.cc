#include "core/extension/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace vormel::extension {

const errors::Error ErrZip = errors::New("zip");

namespace {

errors::Error Bad(std::string_view what) { return errors::WrapAll(ErrZip.Text() + ": " + std::string(what), {ErrZip}); }

std::uint64_t Le(const std::uint8_t* b, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
  return v;
}

constexpr std::uint32_t kEOCD = 0x06054b50, kLocator = 0x07064b50, kEOCD64 = 0x06064b50;
constexpr std::uint32_t kCentral = 0x02014b50, kLocal = 0x04034b50;
// Pieces a cache holds, each checked while it is there.
constexpr std::size_t kPiece = std::size_t(256) << 10;

struct End {
  std::uint64_t entries = 0, cd_off = 0, cd_size = 0;
  bool operator==(const End&) const = default;
};

// The end records of a zip of n bytes, of which b holds those from the
// offset base on. need is set when a record looked for may lie before base.
errors::Result<End> ParseEnd(std::span<const std::uint8_t> b, std::uint64_t base, std::uint64_t n, bool& need) {
  need = false;
  const auto le = [&](std::uint64_t at, int len) { return Le(b.data() + (at - base), len); };
  if (n < 22) return errors::Fail(Bad("not a zip file"));
  // The end record sits behind the directory, followed only by its comment.
  std::uint64_t eocd = n;
  for (std::uint64_t at = n - 22 + 1; at-- > 0 && n - at <= 22 + 65535;) {
    if (at < base) {
      need = true;
      break;
    }
    if (le(at, 4) == kEOCD && at + 22 + le(at + 20, 2) == n) {
      eocd = at;
      break;
    }
  }
  if (eocd == n) return errors::Fail(Bad("not a zip file"));
  if (le(eocd + 4, 2) != 0 || le(eocd + 6, 2) != 0) return errors::Fail(Bad("multi-disk zip"));
  End e;
  e.entries = le(eocd + 10, 2);
  e.cd_size = le(eocd + 12, 4);
  e.cd_off = le(eocd + 16, 4);
  if (eocd >= 20 && eocd - 20 < base) {
    need = true;
    return errors::Fail(Bad("bad ZIP64 end record"));
  }
  if (eocd >= 20 && le(eocd - 20, 4) == kLocator) {
    const std::uint64_t at = le(eocd - 20 + 8, 8);
    if (at <= n && n - at >= 56 && at < base) {
      need = true;
      return errors::Fail(Bad("bad ZIP64 end record"));
    }
    if (at > n || n - at < 56 || le(at, 4) != kEOCD64) return errors::Fail(Bad("bad ZIP64 end record"));
    if (le(at + 16, 4) != 0 || le(at + 20, 4) != 0) return errors::Fail(Bad("multi-disk zip"));
    e.entries = le(at + 32, 8);
    e.cd_size = le(at + 40, 8);
    e.cd_off = le(at + 48, 8);
  }
  if (e.cd_off > n || e.cd_size > n - e.cd_off) return errors::Fail(Bad("central directory out of bounds"));
  // Each directory record takes 46 bytes at least.
  if (e.entries > e.cd_size / 46) return errors::Fail(Bad("truncated central directory"));
  return e;
}

errors::Error Changed() { return Bad("the file changed while it was read"); }

// Up to n bytes of fd at the offset at; fewer only at the file's end.
errors::Result<std::size_t> ReadAt(int fd, std::uint8_t* into, std::size_t n, std::uint64_t at) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, into + have, n - have, static_cast<off_t>(at + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errors::Fail(errors::Wrap("zip", errors::SyscallError("read", errno)));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

}  // namespace

// A zip in a file, read through one buffer that holds the bytes from buf_at
// to next. A forward reader never reads a byte twice: each goes to raw as it
// is read, and what has left the buffer cannot be read again.
struct ZipReader::File {
  int fd = -1;
  std::function<void(std::string_view)> raw;
  std::string tail;  // the bytes from the directory to the end
  std::string buf;
  std::uint64_t buf_at = 0, next = 0;
  // A forward reader reads nothing from the directory on (the tail has it);
  // a random one up to the end.
  std::uint64_t limit = 0;
  bool unordered = false, finished = false;

  bool Forward() const { return bool(raw); }

  // Reads on after next into the buffer, keeping the bytes from keep on;
  // false at the limit or the file's end.
  errors::Result<bool> Fill(std::uint64_t keep) {
    if (next >= limit) return false;
    if (keep > next) keep = next;
    const std::size_t kept = std::size_t(next - keep);
    if (kept > 0 && keep != buf_at) std::memmove(buf.data(), buf.data() + (keep - buf_at), kept);
    buf_at = keep;
    const std::size_t room = std::min<std::uint64_t>(buf.size() - kept, limit - next);
    auto got = ReadAt(fd, reinterpret_cast<std::uint8_t*>(buf.data()) + kept, room, next);
    if (!got) return errors::Fail(got.error());
    if (*got < room) return errors::Fail(Changed());  // shorter than its size
    if (raw) raw(std::string_view(buf.data() + kept, *got));
    next += *got;
    return true;
  }

  // The buffer placed so that it can hold the bytes from at on.
  errors::Status Reach(std::uint64_t at) {
    if (at < buf_at) {
      if (Forward()) {
        unordered = true;
        return errors::Fail(Bad("an entry before one already read"));
      }
      buf_at = next = at;
    }
    if (!Forward() && at > next) buf_at = next = at;
    while (at > next) {  // forward: what lies between is read and passed on
      auto more = Fill(next);
      if (!more) return errors::Fail(more.error());
      if (!*more) return errors::Fail(Changed());
    }
    return {};
  }

  // n bytes (at most the buffer's size) from at, contiguous in the buffer.
  errors::Result<const std::uint8_t*> Bytes(std::uint64_t at, std::size_t n) {
    if (auto s = Reach(at); !s) return errors::Fail(s.error());
    while (at + n > next) {
      auto more = Fill(at);
      if (!more) return errors::Fail(more.error());
      if (!*more) return errors::Fail(Changed());
    }
    return reinterpret_cast<const std::uint8_t*>(buf.data()) + (at - buf_at);
  }

  // The n bytes from at, handed to each in pieces of at most the buffer.
  errors::Status Pieces(std::uint64_t at, std::uint64_t n,
                        const std::function<errors::Status(std::span<const std::uint8_t>)>& each) {
    if (auto s = Reach(at); !s) return s;
    while (n > 0) {
      if (at == next) {
        auto more = Fill(next);
        if (!more) return errors::Fail(more.error());
        if (!*more) return errors::Fail(Changed());
      }
      const std::size_t take = std::size_t(std::min<std::uint64_t>(n, next - at));
      if (auto s = each({reinterpret_cast<const std::uint8_t*>(buf.data()) + (at - buf_at), take}); !s) return s;
      at += take;
      n -= take;
    }
    return {};
  }
};

ZipReader::ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

errors::Result<ZipReader> ZipReader::Open(std::span<const std::uint8_t> zip) {
  bool need = false;
  auto e = ParseEnd(zip, 0, zip.size(), need);
  if (!e) return errors::Fail(e.error());
  ZipReader r;
  r.zip_ = r.dir_ = zip;
  r.size_ = zip.size();
  r.entries_ = e->entries;
  r.cd_start_ = r.cd_pos_ = e->cd_off;
  r.cd_end_ = e->cd_off + e->cd_size;
  return r;
}

errors::Result<ZipReader> ZipReader::OpenFile(int fd, std::uint64_t size, std::function<void(std::string_view)> raw) {
  // The end records from the last bytes: a zip without a comment needs few,
  // read onto the stack; a long comment takes a second, larger read.
  std::uint8_t small[4096];
  std::string large;
  std::span<const std::uint8_t> window;
  bool need = true;
  errors::Result<End> e = errors::Fail(Bad("not a zip file"));
  for (const std::uint64_t span : {std::uint64_t(sizeof small), std::uint64_t(22 + 65535 + 20 + 56)}) {
    if (!need) break;
    const std::uint64_t n = std::min(size, span);
    std::uint8_t* into = small;
    if (n > sizeof small) {
      large.resize(std::size_t(n));
      into = reinterpret_cast<std::uint8_t*>(large.data());
    }
    auto got = ReadAt(fd, into, std::size_t(n), size - n);
    if (!got) return errors::Fail(got.error());
    if (*got != n) return errors::Fail(Changed());
    window = {into, std::size_t(n)};
    e = ParseEnd(window, size - n, size, need);
    if (n == size) need = false;
  }
  if (need) return errors::Fail(Bad("end records out of reach"));
  if (!e) return errors::Fail(e.error());
  ZipReader r;
  r.file_ = std::make_unique<File>();
  File& f = *r.file_;
  f.fd = fd;
  f.raw = std::move(raw);
  // The directory and what follows it, held; the end records read again
  // from these very bytes must say what they said.
  if (window.size() >= size - e->cd_off) {
    const auto from = window.subspan(window.size() - std::size_t(size - e->cd_off));
    f.tail.assign(reinterpret_cast<const char*>(from.data()), from.size());
  } else {
    f.tail.resize(std::size_t(size - e->cd_off));
    auto got = ReadAt(fd, reinterpret_cast<std::uint8_t*>(f.tail.data()), f.tail.size(), e->cd_off);
    if (!got) return errors::Fail(got.error());
    if (*got != f.tail.size()) return errors::Fail(Changed());
  }
  std::string().swap(large);
  const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(f.tail.data()), f.tail.size());
  auto again = ParseEnd(tail, e->cd_off, size, need);
  if (!again) return errors::Fail(need ? Bad("end records out of reach") : again.error());
  if (!(*again == *e)) return errors::Fail(Changed());
  r.dir_ = tail;
  r.dir_at_ = e->cd_off;
  r.size_ = size;
  f.limit = f.Forward() ? e->cd_off : size;
  // A buffer in proportion to the zip: a small one costs little, a large
  // one is read in few calls.
  const std::uint64_t scale = f.Forward() ? e->cd_off : size;
  f.buf.resize(std::clamp<std::size_t>(std::bit_ceil(std::size_t(scale / 16) | 1), std::size_t(8) << 10, kPiece));
  r.entries_ = e->entries;
  r.cd_start_ = r.cd_pos_ = e->cd_off;
  r.cd_end_ = e->cd_off + e->cd_size;
  return r;
}

bool ZipReader::Unordered() const { return file_ && file_->unordered; }

errors::Status ZipReader::Finish() {
  if (!file_ || !file_->Forward() || file_->finished) return {};
  File& f = *file_;
  while (true) {
    auto more = f.Fill(f.next);
    if (!more) return errors::Fail(more.error());
    if (!*more) break;
  }
  f.raw(f.tail);
  f.finished = true;
  return {};
}

errors::Result<bool> ZipReader::Next(ZipHeader& out) {
  have_ = false;
  if (seen_ == entries_) return false;
  const std::uint64_t at = cd_pos_;
  // Every record lies in the directory, which dir_ holds.
  const auto le = [&](std::uint64_t pos, int len) { return Le(dir_.data() + (pos - dir_at_), len); };
  if (cd_end_ - at < 46 || le(at, 4) != kCentral) return errors::Fail(Bad("bad central directory record"));
  const std::uint64_t made_by = le(at + 4, 2), name_len = le(at + 28, 2), extra_len = le(at + 30, 2),
                      comment_len = le(at + 32, 2);
  if (cd_end_ - at - 46 < name_len + extra_len + comment_len) return errors::Fail(Bad("bad central directory record"));
  Current c;
  c.flags = std::uint16_t(le(at + 8, 2));
  c.method = std::uint16_t(le(at + 10, 2));
  c.crc = std::uint32_t(le(at + 16, 4));
  c.csize = le(at + 20, 4);
  c.usize = le(at + 24, 4);
  c.offset = le(at + 42, 4);
  const std::uint64_t disk = le(at + 34, 2);
  const std::uint32_t external = std::uint32_t(le(at + 38, 4));
  // ZIP64: the fields whose 32-bit value is all ones, in this order.
  for (std::uint64_t e = at + 46 + name_len, end = e + extra_len; end - e >= 4;) {
    const std::uint64_t id = le(e, 2), len = le(e + 2, 2);
    if (end - e - 4 < len) return errors::Fail(Bad("bad extra field"));
    if (id == 1) {
      std::uint64_t f = e + 4, fend = f + len;
      for (std::uint64_t* v : {&c.usize, &c.csize, &c.offset}) {
        if (*v != 0xFFFFFFFF) continue;
        if (fend - f < 8) return errors::Fail(Bad("bad ZIP64 field"));
        *v = le(f, 8);
        f += 8;
      }
    }
    e += 4 + len;
  }
  if (disk != 0 && disk != 0xFFFF) return errors::Fail(Bad("multi-disk zip"));
  out.name.assign(reinterpret_cast<const char*>(dir_.data() + (at - dir_at_) + 46), name_len);
  out.size = std::int64_t(std::min<std::uint64_t>(c.usize, INT64_MAX));
  if ((made_by >> 8) == 3) {  // Unix: the high half is the file mode
    out.type = (external >> 16) & S_IFMT;
    out.perm = (external >> 16) & 07777;
    if (out.type == 0) out.type = S_IFREG;
  } else {
    out.type = (external & 0x10) ? S_IFDIR : S_IFREG;
    out.perm = 0644;
  }
  if (out.name.ends_with('/')) out.type = S_IFDIR;
  cd_pos_ = at + 46 + name_len + extra_len + comment_len;
  seen_++;
  cur_ = c;
  have_ = true;
  return true;
}

void ZipReader::InflateEnd::operator()(z_stream_s* s) const {
  inflateEnd(s);
  delete s;
}

errors::Result<ZipReader::Range> ZipReader::Locate() {
  if (!have_) return errors::Fail(Bad("no current entry"));
  have_ = false;
  const Current& c = cur_;
  const std::uint64_t n = size_;
  if (c.flags & 1) return errors::Fail(Bad("encrypted entry"));
  if (c.offset > n || n - c.offset < 30) return errors::Fail(Bad("bad local header"));
  const std::uint8_t* h = nullptr;
  File* f = file_.get();
  const auto out_of_order = [&] {
    f->unordered = true;
    return errors::Fail(Bad("an entry that reaches into the directory"));
  };
  if (f == nullptr) {
    h = zip_.data() + c.offset;
  } else {
    if (f->Forward() && (f->unordered || c.offset + 30 > f->limit)) return out_of_order();
    auto got = f->Bytes(c.offset, 30);
    if (!got) return errors::Fail(got.error());
    h = *got;
  }
  if (Le(h, 4) != kLocal) return errors::Fail(Bad("bad local header"));
  const std::uint64_t data = c.offset + 30 + Le(h + 26, 2) + Le(h + 28, 2);
  if (data > n || c.csize > n - data) return errors::Fail(Bad("entry data out of bounds"));
  if (f != nullptr && f->Forward() && data + c.csize > f->limit) return out_of_order();
  return Range{data, c.csize};
}

errors::Status ZipReader::Pieces(Range r, const std::function<errors::Status(std::span<const std::uint8_t>)>& each) {
  if (file_) return file_->Pieces(r.at, r.n, each);
  for (std::uint64_t at = 0; at < r.n; at += kPiece) {
    if (auto s = each(zip_.subspan(r.at + at, std::min<std::uint64_t>(kPiece, r.n - at))); !s) return s;
  }
  return {};
}

errors::Status ZipReader::StartInflate() {
  if (!inflater_) {
    auto s = std::make_unique<z_stream>();
    if (inflateInit2(s.get(), -MAX_WBITS) != Z_OK) return errors::Fail(Bad("inflate"));
    inflater_.reset(s.release());
  } else if (inflateReset(inflater_.get()) != Z_OK) {
    return errors::Fail(Bad("inflate"));
  }
  return {};
}

errors::Status ZipReader::Seek(ZipPosition at) {
  if (at.record < cd_start_ || at.record >= cd_end_ || at.index >= entries_) {
    return errors::Fail(Bad("no directory record there"));
  }
  cd_pos_ = at.record;
  seen_ = at.index;
  have_ = false;
  return {};
}

errors::Result<std::string> ZipReader::Body(std::size_t limit, const std::function<void(std::string_view)>& seen) {
  std::string body;
  // Grown from the announced size only up to the limit.
  if (have_) body.reserve(std::size_t(std::min<std::uint64_t>(cur_.usize, limit)));
  auto size = Stream(limit, [&](std::string_view part) -> errors::Status {
    body.append(part);
    if (seen) seen(part);
    return {};
  });
  if (!size) return errors::Fail(size.error());
  if (body.capacity() > body.size() + body.size() / 8 + 4096) body.shrink_to_fit();
  return body;
}

errors::Result<std::uint64_t> ZipReader::Stream(std::size_t limit,
                                                const std::function<errors::Status(std::string_view)>& sink) {
  auto range = Locate();
  if (!range) return errors::Fail(range.error());
  const Current& c = cur_;
  const auto too_large = [&] { return errors::Fail(errors::New("larger than " + std::to_string(limit) + " bytes")); };
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  // The sink's own failure, told as it gave it.
  errors::Status sunk;
  errors::Status st;
  if (c.method == 0) {
    if (c.csize != c.usize) return errors::Fail(Bad("stored entry sizes differ"));
    if (c.csize > limit) return too_large();
    st = Pieces(*range, [&](std::span<const std::uint8_t> in) -> errors::Status {
      crc = crc32_z(crc, in.data(), in.size());
      total += in.size();
      sunk = sink(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      return sunk;
    });
  } else if (c.method == 8) {
    if (auto s = StartInflate(); !s) return errors::Fail(s.error());
    z_stream& s = *inflater_;
    // The buffer grows with the announced size only up to a piece; a small
    // body costs a small buffer.
    const std::size_t room = std::size_t(std::clamp<std::uint64_t>(c.usize + 1, 4096, kPiece));
    if (out_.size() < room) out_.resize(room);
    bool ended = false;
    st = Pieces(*range, [&](std::span<const std::uint8_t> in) -> errors::Status {
      if (ended) return {};  // what follows the stream's end is not read
      s.next_in = const_cast<Bytef*>(in.data());
      s.avail_in = uInt(in.size());
      while (true) {
        s.next_out = reinterpret_cast<Bytef*>(out_.data());
        s.avail_out = uInt(room);
        const uInt fed = s.avail_in;
        // Z_FINISH: a body that fits the buffer ends in this call, and then
        // inflate allocates no window for it.
        const int rc = inflate(&s, Z_FINISH);
        const std::size_t made = room - s.avail_out;
        if (made > 0) {
          total += made;
          if (total > limit) return too_large();
          crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out_.data()), made);
          sunk = sink(std::string_view(out_.data(), made));
          if (!sunk) return sunk;
        }
        if (rc == Z_STREAM_END) {
          ended = true;
          return {};
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return errors::Fail(Bad("bad deflate data"));
        // A full buffer may have more behind it; an empty input wants the
        // next piece; input and room left with nothing moved is stuck.
        if (s.avail_out == 0) continue;
        if (s.avail_in == 0) return {};
        if (made == 0 && fed == s.avail_in) return errors::Fail(Bad("bad deflate data"));
      }
    });
    // The input ran out before the stream's end.
    if (st && !ended) st = errors::Fail(Bad("bad deflate data"));
  } else {
    return errors::Fail(Bad("unsupported compression method " + std::to_string(c.method)));
  }
  if (!sunk) return errors::Fail(sunk.error());
  if (!st) return errors::Fail(st.error());
  if (total != c.usize) return errors::Fail(Bad("entry size differs from the directory"));
  if (crc != c.crc) return errors::Fail(Bad("checksum error"));
  return total;
}

}  // namespace vormel::extension
