#include "core/extension/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

namespace vormel::extension {

const errors::Error ErrZip = errors::New("zip");

namespace {

errors::Error Bad(std::string_view what) { return errors::WrapAll(ErrZip.Text() + ": " + std::string(what), {ErrZip}); }

std::uint64_t Le(std::span<const std::uint8_t> b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + std::uint64_t(i)];
  return v;
}

constexpr std::uint32_t kEOCD = 0x06054b50, kLocator = 0x07064b50, kEOCD64 = 0x06064b50;
constexpr std::uint32_t kCentral = 0x02014b50, kLocal = 0x04034b50;

}  // namespace

errors::Result<ZipReader> ZipReader::Open(std::span<const std::uint8_t> zip) {
  const std::uint64_t n = zip.size();
  if (n < 22) return errors::Fail(Bad("not a zip file"));
  // The end record sits behind the directory, followed only by its comment.
  std::uint64_t eocd = n;
  for (std::uint64_t at = n - 22 + 1; at-- > 0 && n - at <= 22 + 65535;) {
    if (Le(zip, at, 4) == kEOCD && at + 22 + Le(zip, at + 20, 2) == n) {
      eocd = at;
      break;
    }
  }
  if (eocd == n) return errors::Fail(Bad("not a zip file"));
  if (Le(zip, eocd + 4, 2) != 0 || Le(zip, eocd + 6, 2) != 0) return errors::Fail(Bad("multi-disk zip"));
  ZipReader r;
  r.zip_ = zip;
  r.entries_ = Le(zip, eocd + 10, 2);
  std::uint64_t cd_size = Le(zip, eocd + 12, 4), cd_off = Le(zip, eocd + 16, 4);
  if (eocd >= 20 && Le(zip, eocd - 20, 4) == kLocator) {
    const std::uint64_t at = Le(zip, eocd - 20 + 8, 8);
    if (at > n || n - at < 56 || Le(zip, at, 4) != kEOCD64) return errors::Fail(Bad("bad ZIP64 end record"));
    if (Le(zip, at + 16, 4) != 0 || Le(zip, at + 20, 4) != 0) return errors::Fail(Bad("multi-disk zip"));
    r.entries_ = Le(zip, at + 32, 8);
    cd_size = Le(zip, at + 40, 8);
    cd_off = Le(zip, at + 48, 8);
  }
  if (cd_off > n || cd_size > n - cd_off) return errors::Fail(Bad("central directory out of bounds"));
  // Each directory record takes 46 bytes at least.
  if (r.entries_ > cd_size / 46) return errors::Fail(Bad("truncated central directory"));
  r.cd_start_ = r.cd_pos_ = cd_off;
  r.cd_end_ = cd_off + cd_size;
  return r;
}

errors::Result<bool> ZipReader::Next(ZipHeader& out) {
  have_ = false;
  if (seen_ == entries_) return false;
  const auto& z = zip_;
  const std::uint64_t at = cd_pos_;
  if (cd_end_ - at < 46 || Le(z, at, 4) != kCentral) return errors::Fail(Bad("bad central directory record"));
  const std::uint64_t made_by = Le(z, at + 4, 2), name_len = Le(z, at + 28, 2), extra_len = Le(z, at + 30, 2),
                      comment_len = Le(z, at + 32, 2);
  if (cd_end_ - at - 46 < name_len + extra_len + comment_len) return errors::Fail(Bad("bad central directory record"));
  Current c;
  c.flags = std::uint16_t(Le(z, at + 8, 2));
  c.method = std::uint16_t(Le(z, at + 10, 2));
  c.crc = std::uint32_t(Le(z, at + 16, 4));
  c.csize = Le(z, at + 20, 4);
  c.usize = Le(z, at + 24, 4);
  c.offset = Le(z, at + 42, 4);
  const std::uint64_t disk = Le(z, at + 34, 2);
  const std::uint32_t external = std::uint32_t(Le(z, at + 38, 4));
  // ZIP64: the fields whose 32-bit value is all ones, in this order.
  for (std::uint64_t e = at + 46 + name_len, end = e + extra_len; end - e >= 4;) {
    const std::uint64_t id = Le(z, e, 2), len = Le(z, e + 2, 2);
    if (end - e - 4 < len) return errors::Fail(Bad("bad extra field"));
    if (id == 1) {
      std::uint64_t f = e + 4, fend = f + len;
      for (std::uint64_t* v : {&c.usize, &c.csize, &c.offset}) {
        if (*v != 0xFFFFFFFF) continue;
        if (fend - f < 8) return errors::Fail(Bad("bad ZIP64 field"));
        *v = Le(z, f, 8);
        f += 8;
      }
    }
    e += 4 + len;
  }
  if (disk != 0 && disk != 0xFFFF) return errors::Fail(Bad("multi-disk zip"));
  out.name.assign(reinterpret_cast<const char*>(z.data() + at + 46), name_len);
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

errors::Result<std::span<const std::uint8_t>> ZipReader::Data() {
  if (!have_) return errors::Fail(Bad("no current entry"));
  have_ = false;
  const auto& z = zip_;
  const Current& c = cur_;
  const std::uint64_t n = z.size();
  if (c.flags & 1) return errors::Fail(Bad("encrypted entry"));
  if (c.offset > n || n - c.offset < 30 || Le(z, c.offset, 4) != kLocal) return errors::Fail(Bad("bad local header"));
  const std::uint64_t data = c.offset + 30 + Le(z, c.offset + 26, 2) + Le(z, c.offset + 28, 2);
  if (data > n || c.csize > n - data) return errors::Fail(Bad("entry data out of bounds"));
  return z.subspan(data, c.csize);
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
  auto data = Data();
  if (!data) return errors::Fail(data.error());
  const Current& c = cur_;
  const auto* in = data->data();
  const auto too_large = [&] { return errors::Fail(errors::New("larger than " + std::to_string(limit) + " bytes")); };
  std::string body;
  uLong crc = crc32(0L, Z_NULL, 0);
  if (c.method == 0) {
    if (c.csize != c.usize) return errors::Fail(Bad("stored entry sizes differ"));
    if (c.csize > limit) return too_large();
    body.assign(reinterpret_cast<const char*>(in), c.csize);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(body.data()), body.size());
    if (seen) seen(body);
  } else if (c.method == 8) {
    if (auto st = StartInflate(); !st) return errors::Fail(st.error());
    z_stream& s = *inflater_;
    // Sized from the announced size only up to the limit; a body that turns
    // out smaller is trimmed below.
    body.resize(std::min<std::uint64_t>(c.usize, limit) + 1);
    // Produced in stretches a cache holds, each checked while it is there.
    const std::size_t stretch = seen ? std::size_t(256) << 10 : std::size_t(1) << 30;
    std::uint64_t left = c.csize;
    std::size_t have = 0;
    s.avail_in = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (s.avail_in == 0) {
        const uInt take = uInt(std::min<std::uint64_t>(left, 1u << 30));
        s.next_in = const_cast<Bytef*>(in + (c.csize - left));
        s.avail_in = take;
        left -= take;
      }
      if (have == body.size()) {
        if (body.size() > limit) break;
        body.resize(std::min<std::size_t>(body.size() * 2 + 4096, limit + 1));
      }
      s.next_out = reinterpret_cast<Bytef*>(body.data() + have);
      s.avail_out = uInt(std::min(body.size() - have, stretch));
      const uInt before = s.avail_out, fed = s.avail_in;
      // Z_FINISH: a body that fits the room given ends in this call, and
      // then inflate keeps no window for it.
      rc = inflate(&s, Z_FINISH);
      const std::size_t made = before - s.avail_out;
      if (made > 0) {
        const char* out = body.data() + have;
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out), made);
        if (seen && have + made <= limit) seen(std::string_view(out, made));
      }
      have += made;
      // Under Z_FINISH a call that did not end says Z_BUF_ERROR; one that
      // had room left and nothing more to read, or moved nothing, ends it.
      if (rc == Z_BUF_ERROR && s.avail_out != 0 &&
          ((s.avail_in == 0 && left == 0) || (made == 0 && fed == s.avail_in))) {
        rc = Z_DATA_ERROR;
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    }
    if (have > limit) return too_large();
    if (rc != Z_STREAM_END) return errors::Fail(Bad("bad deflate data"));
    body.resize(have);
    if (body.capacity() > body.size() + body.size() / 8 + 4096) body.shrink_to_fit();
  } else {
    return errors::Fail(Bad("unsupported compression method " + std::to_string(c.method)));
  }
  if (body.size() != c.usize) return errors::Fail(Bad("entry size differs from the directory"));
  if (crc != c.crc) return errors::Fail(Bad("checksum error"));
  return body;
}

errors::Result<std::uint64_t> ZipReader::Stream(std::size_t limit,
                                                const std::function<errors::Status(std::string_view)>& sink) {
  auto data = Data();
  if (!data) return errors::Fail(data.error());
  const Current& c = cur_;
  const auto too_large = [&] { return errors::Fail(errors::New("larger than " + std::to_string(limit) + " bytes")); };
  // Pieces a cache holds, each checked while it is there.
  constexpr std::size_t kPiece = std::size_t(256) << 10;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  if (c.method == 0) {
    if (c.csize != c.usize) return errors::Fail(Bad("stored entry sizes differ"));
    if (c.csize > limit) return too_large();
    for (std::size_t at = 0; at < data->size(); at += kPiece) {
      const std::string_view piece(reinterpret_cast<const char*>(data->data()) + at,
                                   std::min(kPiece, data->size() - at));
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
      if (auto st = sink(piece); !st) return errors::Fail(st.error());
    }
    total = data->size();
  } else if (c.method == 8) {
    if (auto st = StartInflate(); !st) return errors::Fail(st.error());
    z_stream& s = *inflater_;
    // The buffer grows with the announced size only up to a piece; a small
    // body costs a small buffer.
    const std::size_t room = std::size_t(std::clamp<std::uint64_t>(c.usize + 1, 4096, kPiece));
    if (out_.size() < room) out_.resize(room);
    std::uint64_t left = c.csize;
    s.avail_in = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (s.avail_in == 0 && left > 0) {
        const uInt take = uInt(std::min<std::uint64_t>(left, 1u << 30));
        s.next_in = const_cast<Bytef*>(data->data() + (c.csize - left));
        s.avail_in = take;
        left -= take;
      }
      s.next_out = reinterpret_cast<Bytef*>(out_.data());
      s.avail_out = uInt(room);
      const uInt fed = s.avail_in;
      // Z_FINISH: a body that fits the buffer ends in this call, and then
      // inflate allocates no window for it.
      rc = inflate(&s, Z_FINISH);
      const std::size_t made = room - s.avail_out;
      if (made > 0) {
        total += made;
        if (total > limit) return too_large();
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out_.data()), made);
        if (auto st = sink(std::string_view(out_.data(), made)); !st) return errors::Fail(st.error());
      }
      // No progress: the stream ended early (nothing left to read) or is
      // stuck; either way it is not a whole deflate stream.
      if (rc == Z_BUF_ERROR && made == 0 && fed == s.avail_in) break;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    }
    if (rc != Z_STREAM_END) return errors::Fail(Bad("bad deflate data"));
  } else {
    return errors::Fail(Bad("unsupported compression method " + std::to_string(c.method)));
  }
  if (total != c.usize) return errors::Fail(Bad("entry size differs from the directory"));
  if (crc != c.crc) return errors::Fail(Bad("checksum error"));
  return total;
}

}  // namespace vormel::extension
