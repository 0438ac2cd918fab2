/*
 * Reads tar streams the way Go's archive/tar does. Next parses each header block (V7, ustar, PAX,
 * GNU, star), folds PAX "x" records and GNU "L"/"K" long names into the header that follows, and
 * returns a global "g" header as a member of its own. It also sets curr_ to a FileReader over that
 * member's data, and Read hands out those bytes. All input passes through PairReader, which, like
 * Go's io.Reader, can return bytes and an error together. Before parsing the next header, Next
 * skips whatever data and padding the previous member left unread. Non-EOF failures are stored in
 * err_ and returned by every later call.
 */
#include "core/archive/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace vormel::archive {

// The texts carry Go's "archive/tar:" prefix, so failures read as the Go reader reports them.
const errors::Error ErrTarHeader = errors::New("archive/tar: invalid tar header");
const errors::Error ErrTarFieldTooLong = errors::New("archive/tar: header field too long");
const errors::Error ErrTarMissData = errors::New("archive/tar: sparse file references non-existent data");
const errors::Error ErrTarUnrefData = errors::New("archive/tar: sparse file contains unreferenced data");

namespace {

// Tar works in 512-byte blocks: each header is one block, and member data is padded to a whole
// block.
constexpr std::size_t kBlock = 512;
// Largest PAX or GNU long-name record read, as Go bounds it.
constexpr std::int64_t kMaxSpecialFile = 1 << 20;

using Block = std::array<char, kBlock>;

// Header formats, as bit sets (a header can still be several).
enum Format : unsigned {
  kUnknown = 0,
  kV7 = 1,
  kUSTAR = 2,
  kPAX = 4,
  kGNU = 8,
  kSTAR = 16,
};

// A view into the block with no copy; callers pass fixed offsets that stay within 512 bytes.
std::string_view Field(const Block& b, std::size_t off, std::size_t len) { return {b.data() + off, len}; }

// Text up to the first NUL.
std::string ParseString(std::string_view b) {
  // A field with no NUL is taken whole, so a name filling all 100 bytes survives.
  auto nul = b.find('\0');
  return std::string(nul == std::string_view::npos ? b : b.substr(0, nul));
}

// strconv.ParseInt(s, 10, 64).
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // Accepts an optional sign and at least one decimal digit, with no blanks. "+" alone or "" gives
  // nullopt.
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(s[i] - '0');
    // Refuses before multiplying, so v * 10 + d always fits in 64 bits.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    // The magnitude may reach 2^63 for a negative value. Negating in unsigned arithmetic and
    // converting gives INT64_MIN for "-9223372036854775808".
    return std::int64_t(0 - v);
  }
  if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return std::int64_t(v);
}

// One Parser collects failures across several fields, so a header is judged once after all its
// numbers are read. A field that fails yields 0.
class Parser {
 public:
  bool failed = false;

  // For example, "0000644\0" is trimmed to "0000644" and gives 420. A field of only blanks and
  // NULs gives 0 without failing. An inner NUL cuts the text, so "12\0 34" reads as "12".
  std::int64_t Octal(std::string_view b) {
    // Go trims blanks and NULs from both ends, then reads up to a NUL.
    while (!b.empty() && (b.front() == ' ' || b.front() == '\0')) b.remove_prefix(1);
    while (!b.empty() && (b.back() == ' ' || b.back() == '\0')) b.remove_suffix(1);
    if (b.empty()) return 0;
    auto nul = b.find('\0');
    if (nul != std::string_view::npos) b = b.substr(0, nul);
    std::uint64_t x = 0;
    bool ok = !b.empty();
    for (char c : b) {
      // Stops before another octal digit would shift bits out of the 64-bit value.
      if (c < '0' || c > '7' || x >> 61 != 0) {
        ok = false;
        break;
      }
      x = x << 3 | std::uint64_t(c - '0');
    }
    if (!ok) {
      failed = true;
      // strconv hands back the largest value on overflow, 0 on bad syntax;
      // either way the header is refused.
      return 0;
    }
    return std::int64_t(x);
  }

  // Octal text, or base-256 when the top bit of the first byte is set.
  std::int64_t Numeric(std::string_view b) {
    // An empty field or a clear top bit means octal text. In the base-256 form, bit 0x40 of the
    // first byte marks a negative two's-complement value: inv flips every byte, and the result is
    // complemented at the end. For example, twelve 0xff bytes give x = 0 and so -1.
    if (b.empty() || (static_cast<unsigned char>(b[0]) & 0x80) == 0) return Octal(b);
    unsigned char inv = (static_cast<unsigned char>(b[0]) & 0x40) ? 0xff : 0x00;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < b.size(); i++) {
      unsigned char c = static_cast<unsigned char>(b[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // Refuses before a shift by 8 would push bits out of 64.
      if (x >> 56 != 0) {
        failed = true;
        return 0;
      }
      x = x << 8 | c;
    }
    // A magnitude with bit 63 set does not fit an int64 and is refused.
    if (x >> 63 != 0) {
      failed = true;
      return 0;
    }
    return inv == 0xff ? ~std::int64_t(x) : std::int64_t(x);
  }
};

// An all-zero block is the end-of-archive marker.
bool IsZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// The checksum field is summed as eight spaces, and the stored value may match either the unsigned
// or the signed byte sum. A checksum that does not parse, or matches neither sum, gives kUnknown.
// star is tested before plain ustar because both use the same magic, with star adding "tar\0" at
// offset 508. TarBuilder's headers come out as kUSTAR | kPAX.
unsigned GetFormat(const Block& b) {
  Parser p;
  std::int64_t value = p.Octal(Field(b, 148, 8));
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; i++) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (p.failed || (value != unsigned_sum && value != signed_sum)) return kUnknown;
  std::string_view magic = Field(b, 257, 6), version = Field(b, 263, 2), trailer = Field(b, 508, 4);
  using namespace std::string_view_literals;
  if (magic == "ustar\0"sv && trailer == "tar\0"sv) return kSTAR;
  if (magic == "ustar\0"sv) return kUSTAR | kPAX;
  if (magic == "ustar "sv && version == " \0"sv) return kGNU;
  return kV7;
}

// Links, devices, folders and FIFOs carry no data, so NextInner treats their size field as 0.
// Other flags, including '0' and '7', have data.
bool HeaderOnly(char flag) {
  switch (flag) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6': return true;
    default: return false;
  }
}

struct SparseEntry {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t end() const { return offset + length; }
};

// Entries must lie within size, be non-negative and not overlap, in ascending order. The overflow
// test comes before end() is used, so offset + length is never computed when it would overflow.
bool ValidSparse(const std::vector<SparseEntry>& sp, std::int64_t size) {
  if (size < 0) return false;
  SparseEntry pre;
  for (const auto& cur : sp) {
    if (cur.offset < 0 || cur.length < 0) return false;
    if (cur.offset > std::numeric_limits<std::int64_t>::max() - cur.length) return false;
    if (cur.end() > size) return false;
    if (pre.end() > cur.offset) return false;
    pre = cur;
  }
  return true;
}

// The holes between the data fragments; the last one always remains, maybe
// empty, so the file's end is known.
std::vector<SparseEntry> InvertSparse(const std::vector<SparseEntry>& src, std::int64_t size) {
  std::vector<SparseEntry> dst;
  SparseEntry pre;
  for (const auto& cur : src) {
    if (cur.length == 0) continue;
    pre.length = cur.offset - pre.offset;
    if (pre.length > 0) dst.push_back(pre);
    pre.offset = cur.end();
  }
  pre.length = size - pre.offset;
  dst.push_back(pre);
  return dst;
}

using Got = PairReader::Got;

// Only ErrEOF itself counts, not a wrapped error. An empty error is not EOF.
bool IsEOF(const errors::Error& e) { return e && e.SameAs(errors::ErrEOF); }

// A plain reader: errors never come with bytes.
class PlainPairs final : public PairReader {
 public:
  explicit PlainPairs(protocol::Reader& r) : r_(r) {}
  Got ReadPair(std::span<char> buf) override {
    if (buf.empty()) return {};
    auto n = r_.Read(buf);
    if (!n) return {0, n.error()};
    return {*n, {}};
  }

 private:
  protocol::Reader& r_;
};

// Go's io.ReadFull: any error is dropped once buf is full; an end before it
// is unexpected after some bytes.
Got ReadFull(PairReader& r, std::span<char> b) {
  Got g;
  while (g.n < b.size() && !g.err) {
    Got part = r.ReadPair(b.subspan(g.n));
    g.n += part.n;
    g.err = part.err;
  }
  if (g.n == b.size()) {
    g.err = {};
  } else if (g.n > 0 && IsEOF(g.err)) {
    g.err = errors::ErrUnexpectedEOF;
  }
  return g;
}

// The tar reader's tryReadFull: only an end that comes with the last bytes
// is dropped; an end before buf is full stays EOF.
Got TryReadFull(PairReader& r, std::span<char> b) {
  // Unlike ReadFull, a short read followed by EOF still reports EOF, not an unexpected end.
  Got g;
  while (g.n < b.size() && !g.err) {
    Got part = r.ReadPair(b.subspan(g.n));
    g.n += part.n;
    g.err = part.err;
  }
  if (g.n == b.size() && IsEOF(g.err)) g.err = {};
  return g;
}

// Used where the bytes must exist, such as sparse extension and map blocks: any EOF becomes
// ErrUnexpectedEOF.
errors::Error MustReadFull(PairReader& r, std::span<char> b) {
  Got g = TryReadFull(r, b);
  if (IsEOF(g.err)) return errors::ErrUnexpectedEOF;
  return g.err;
}

}  // namespace

// The data of the current member: plain, or a sparse file's logical view.
struct TarReader::FileReader : PairReader {
  // The stored bytes still unread, which NextInner skips before the next header. For a sparse
  // member this differs from the logical size.
  virtual std::int64_t physical_remaining() const = 0;
};

namespace {

class RegFileReader final : public TarReader::FileReader {
 public:
  // nb_ is the stored data size; reads are cut so they never pass into the padding or the next
  // header.
  RegFileReader(PairReader& r, std::int64_t nb) : r_(r), nb_(nb) {}
  Got ReadPair(std::span<char> b) override {
    if (std::int64_t(b.size()) > nb_) b = b.first(std::size_t(nb_));
    Got g;
    if (!b.empty()) {
      g = r_.ReadPair(b);
      nb_ -= std::int64_t(g.n);
    }
    // The source ending before nb_ bytes arrived is an unexpected end. Once nb_ reaches 0, EOF
    // comes with the last bytes. For example, nb_ = 3 and a 512-byte buffer return {3, ErrEOF}; a
    // zero-size member returns {0, ErrEOF} at once.
    if (IsEOF(g.err) && nb_ > 0) return {g.n, errors::ErrUnexpectedEOF};
    if (!g.err && nb_ == 0) return {g.n, errors::ErrEOF};
    return g;
  }
  std::int64_t physical_remaining() const override { return nb_; }

 private:
  PairReader& r_;
  std::int64_t nb_;
};

class SparseFileReader final : public TarReader::FileReader {
 public:
  // holes comes from InvertSparse. sp_.front() is the next hole; a hole is dropped once passed,
  // but the last one stays, since its end is the file's size.
  SparseFileReader(std::unique_ptr<TarReader::FileReader> fr, std::vector<SparseEntry> holes)
      : fr_(std::move(fr)), sp_(std::move(holes)) {}

  Got ReadPair(std::span<char> b) override {
    // When the buffer reaches the logical end, EOF is returned together with the last bytes.
    const bool finished = std::int64_t(b.size()) >= logical_remaining();
    if (finished) b = b.first(std::size_t(logical_remaining()));
    std::size_t done = 0;
    errors::Error err;
    const std::int64_t end_pos = pos_ + std::int64_t(b.size());
    while (end_pos > pos_ && !err) {
      std::size_t nf = 0;
      std::int64_t hole_start = sp_.front().offset, hole_end = sp_.front().end();
      std::span<char> rest = b.subspan(done);
      // Before the hole, stored bytes are read from fr_. Inside it, zeros are written without
      // reading. With holes {2,3},{8,2}, a 10-byte read takes 2 stored bytes, 3 zeros, 3 stored
      // bytes, then 2 zeros: 5 stored bytes in all.
      if (pos_ < hole_start) {
        auto part = rest.first(std::size_t(std::min<std::int64_t>(std::int64_t(rest.size()), hole_start - pos_)));
        Got g = TryReadFull(*fr_, part);
        nf = g.n;
        err = g.err;
      } else {
        auto part = rest.first(std::size_t(std::min<std::int64_t>(std::int64_t(rest.size()), hole_end - pos_)));
        std::memset(part.data(), 0, part.size());
        nf = part.size();
      }
      done += nf;
      pos_ += std::int64_t(nf);
      if (pos_ >= hole_end && sp_.size() > 1) sp_.erase(sp_.begin());
    }
    // The stored data ending while the map still expects data means the map points at data that
    // does not exist.
    if (IsEOF(err)) return {done, ErrTarMissData};
    if (err) return {done, err};
    // The logical end was reached while stored bytes remain that no fragment covers.
    if (logical_remaining() == 0 && physical_remaining() > 0) return {done, ErrTarUnrefData};
    if (finished) return {done, errors::ErrEOF};
    return {done, {}};
  }

  std::int64_t physical_remaining() const override { return fr_->physical_remaining(); }

 private:
  std::int64_t logical_remaining() const { return sp_.back().end() - pos_; }

  std::unique_ptr<TarReader::FileReader> fr_;
  std::vector<SparseEntry> sp_;
  std::int64_t pos_ = 0;
};

// Reads a meta member's data (PAX records, GNU long names), bounded as Go
// bounds it: at most one byte past the limit is read.
errors::Result<std::string> ReadSpecialFile(TarReader::FileReader& fr) {
  std::string buf;
  std::array<char, 4096> chunk;
  std::int64_t left = kMaxSpecialFile + 1;
  errors::Error err;
  while (left > 0) {
    std::size_t want = std::size_t(std::min<std::int64_t>(left, std::int64_t(chunk.size())));
    Got g = fr.ReadPair(std::span<char>(chunk.data(), want));
    buf.append(chunk.data(), g.n);
    left -= std::int64_t(g.n);
    if (g.err) {
      if (!IsEOF(g.err)) err = g.err;
      break;
    }
  }
  // Being too long is reported ahead of any read error.
  if (std::int64_t(buf.size()) > kMaxSpecialFile) return errors::Fail(ErrTarFieldTooLong);
  if (err) return errors::Fail(err);
  return buf;
}

// The key must be non-empty and contain no '=' or NUL. The four text keys path, linkpath, uname
// and gname are the ones whose value also must not contain a NUL.
bool ValidPAXRecord(std::string_view k, std::string_view v) {
  if (k.empty() || k.find('=') != std::string_view::npos) return false;
  if (k == "path" || k == "linkpath" || k == "uname" || k == "gname") return v.find('\0') == std::string_view::npos;
  return k.find('\0') == std::string_view::npos;
}

using PAXRecords = std::map<std::string, std::string, std::less<>>;

// Each record is "LEN key=value\n", where LEN counts the whole record, its own digits included.
// For "16 path=ab/cd.e\n": sp = 2, n = 16, m = 13, rec = "path=ab/cd.e", and the byte at rest[12]
// must be '\n'.
errors::Result<PAXRecords> ParsePAX(TarReader::FileReader& fr) {
  auto data = ReadSpecialFile(fr);
  if (!data) return errors::Fail(data.error());
  std::string_view s = *data;
  std::vector<std::string> sparse_map;
  PAXRecords recs;
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) return errors::Fail(ErrTarHeader);
    auto n = ParseInt(s.substr(0, sp));
    // A length below 5 or past the remaining data is refused before any index is taken.
    if (!n || *n < 5 || *n > std::int64_t(s.size())) return errors::Fail(ErrTarHeader);
    std::string_view rest = s.substr(sp + 1);
    std::int64_t m = *n - std::int64_t(sp + 1);
    if (m <= 0) return errors::Fail(ErrTarHeader);
    std::string_view rec = rest.substr(0, std::size_t(m - 1));
    if (rest[std::size_t(m - 1)] != '\n') return errors::Fail(ErrTarHeader);
    s = rest.substr(std::size_t(m));
    auto eq = rec.find('=');
    if (eq == std::string_view::npos) return errors::Fail(ErrTarHeader);
    std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
    if (!ValidPAXRecord(k, v)) return errors::Fail(ErrTarHeader);
    if (k == "GNU.sparse.offset" || k == "GNU.sparse.numbytes") {
      // The old sparse form lists its map as repeated records, in pairs.
      bool want_offset = sparse_map.size() % 2 == 0;
      if (want_offset != (k == "GNU.sparse.offset") || v.find(',') != std::string_view::npos) {
        return errors::Fail(ErrTarHeader);
      }
      sparse_map.emplace_back(v);
    } else {
      // A repeated key keeps its last value.
      recs[std::string(k)] = std::string(v);
    }
  }
  if (!sparse_map.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < sparse_map.size(); i++) {
      if (i) joined.push_back(',');
      joined += sparse_map[i];
    }
    recs["GNU.sparse.map"] = joined;
  }
  return recs;
}

// A PAX time: seconds with an optional fraction of digits.
bool ValidPAXTime(std::string_view s) {
  auto dot = s.find('.');
  if (!ParseInt(s.substr(0, dot))) return false;
  if (dot == std::string_view::npos) return true;
  for (char c : s.substr(dot + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only path, linkpath and size change the header. uid, gid and the times are only validated, and
// their values are dropped. An empty value leaves the header's own field. One bad record fails the
// whole header.
errors::Error MergePAX(TarHeader& hdr, const PAXRecords& recs) {
  for (const auto& [k, v] : recs) {
    if (v.empty()) continue;  // keep the header's own value
    bool ok = true;
    if (k == "path") {
      hdr.name = v;
    } else if (k == "linkpath") {
      hdr.linkname = v;
    } else if (k == "uid" || k == "gid") {
      ok = ParseInt(v).has_value();
    } else if (k == "atime" || k == "mtime" || k == "ctime") {
      ok = ValidPAXTime(v);
    } else if (k == "size") {
      auto n = ParseInt(v);
      ok = n.has_value();
      if (n) hdr.size = *n;
    }
    if (!ok) return ErrTarHeader;
  }
  return {};
}

// An absent key and an empty value both give an empty view, and callers treat them alike.
std::string_view Get(const PAXRecords& recs, std::string_view k) {
  auto it = recs.find(k);
  return it == recs.end() ? std::string_view() : std::string_view(it->second);
}

// strings.Split(s, ",") with Go's empty-string case.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    auto j = s.find(',', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

namespace {

// A reader that already is a PairReader is used directly, so errors that come with bytes reach the
// tar logic. Any other reader is wrapped, and the wrapper is owned through own_.
std::unique_ptr<PairReader> AdaptUnlessPairs(protocol::Reader& r) {
  if (dynamic_cast<PairReader*>(&r) != nullptr) return nullptr;
  return std::make_unique<PlainPairs>(r);
}

}  // namespace

// curr_ starts as an empty data reader, so the first Next has nothing to skip.
TarReader::TarReader(protocol::Reader& r)
    : own_(AdaptUnlessPairs(r)),
      r_(own_ ? *own_ : dynamic_cast<PairReader&>(r)),
      curr_(std::make_unique<RegFileReader>(r_, 0)) {}
TarReader::~TarReader() = default;

// An error that came with bytes is held in pending_ and returned by the next call. For example,
// {3, ErrEOF} returns 3, then EOF. Reads that yield 0 bytes and no error are retried. EOF is not
// sticky: NextInner clears pending_ for the next member.
errors::Result<std::size_t> TarReader::Read(std::span<char> buf) {
  if (err_) return errors::Fail(err_);
  if (pending_) return errors::Fail(pending_);  // came with the last bytes
  for (;;) {
    Got g = curr_->ReadPair(buf);
    // Go makes a failure sticky at once, even when it came with bytes.
    if (g.err && !IsEOF(g.err)) err_ = g.err;
    if (g.n > 0) {
      pending_ = g.err;
      return g.n;
    }
    if (g.err) return errors::Fail(g.err);
  }
}

// Every failure becomes sticky, the archive's closing EOF included, so each later Next returns the
// same error.
errors::Result<TarHeader> TarReader::Next() {
  if (err_) return errors::Fail(err_);
  auto h = NextInner();
  if (!h) err_ = h.error();
  return h;
}

// The loop runs on past PAX and long-name members, which are never returned. Their effect carries
// to the next real header through pax, long_name and long_link.
errors::Result<TarHeader> TarReader::NextInner() {
  PAXRecords pax;
  std::optional<std::string> long_name, long_link;
  Block blk;
  for (;;) {
    // Skip the rest of the current member and its padding.
    {
      // The stored bytes, whatever a sparse member's logical view is.
      // (Go's io.CopyN: done when the count is reached, whatever came with
      // the last bytes.)
      pending_ = {};
      // physical_remaining counts stored bytes, so a sparse member is skipped by what it occupies,
      // not by its logical size. Only a shortfall is an error.
      std::int64_t left = curr_->physical_remaining();
      while (left > 0) {
        std::size_t want = std::size_t(std::min<std::int64_t>(left, std::int64_t(blk.size())));
        Got g = r_.ReadPair(std::span<char>(blk.data(), want));
        left -= std::int64_t(g.n);
        if (left > 0 && g.err) return errors::Fail(IsEOF(g.err) ? errors::ErrUnexpectedEOF : g.err);
      }
      // A stream that ends inside the padding ends the archive, as in Go.
      Got g = TryReadFull(r_, std::span<char>(blk.data(), std::size_t(pad_)));
      if (g.err) return errors::Fail(g.err);
      pad_ = 0;
    }

    // The header block; two zero blocks end the archive.
    if (Got g = ReadFull(r_, blk); g.err) return errors::Fail(g.err);
    if (IsZero(blk)) {
      // A zero block followed by the stream's end also gives EOF. A zero block followed by a
      // non-zero one is an invalid header.
      if (Got g = ReadFull(r_, blk); g.err) return errors::Fail(g.err);
      if (IsZero(blk)) return errors::Fail(errors::ErrEOF);
      return errors::Fail(ErrTarHeader);
    }
    const unsigned format = GetFormat(blk);
    // kUnknown means the checksum did not match.
    if (format == kUnknown) return errors::Fail(ErrTarHeader);

    // uid, gid, mtime and the device numbers are parsed only so that a malformed field refuses the
    // header; their values are discarded.
    Parser p;
    TarHeader hdr;
    hdr.typeflag = blk[156];
    hdr.name = ParseString(Field(blk, 0, 100));
    hdr.linkname = ParseString(Field(blk, 157, 100));
    hdr.size = p.Numeric(Field(blk, 124, 12));
    hdr.mode = p.Numeric(Field(blk, 100, 8));
    (void)p.Numeric(Field(blk, 108, 8));   // uid
    (void)p.Numeric(Field(blk, 116, 8));   // gid
    (void)p.Numeric(Field(blk, 136, 12));  // mtime
    // Any format bit above V7 means the ustar layout, with device fields and a name prefix.
    if (format > kV7) {
      (void)p.Numeric(Field(blk, 329, 8));  // device major
      (void)p.Numeric(Field(blk, 337, 8));  // device minor
      std::string prefix;
      if (format & (kUSTAR | kPAX)) {
        prefix = ParseString(Field(blk, 345, 155));
      } else if (format & kSTAR) {
        prefix = ParseString(Field(blk, 345, 131));
        (void)p.Numeric(Field(blk, 476, 12));
        (void)p.Numeric(Field(blk, 488, 12));
      } else if (format & kGNU) {
        // The access and change times are read leniently: archives of an
        // old writer put a name prefix there, which Go then takes.
        Parser lenient;
        // A field starting with NUL is not parsed. If either field fails as a number, the area is
        // taken as a name prefix, but only when it is pure ASCII.
        if (blk[345] != 0) (void)lenient.Numeric(Field(blk, 345, 12));
        if (blk[357] != 0) (void)lenient.Numeric(Field(blk, 357, 12));
        if (lenient.failed) {
          std::string s = ParseString(Field(blk, 345, 155));
          bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
          if (ascii) prefix = s;
        }
      }
      if (!prefix.empty()) hdr.name = prefix + "/" + hdr.name;
    }
    if (p.failed) return errors::Fail(ErrTarHeader);

    // pad_ rounds size up to a whole block: size 3 gives 509, while 0 and 512 give 0. A negative
    // size is refused.
    auto set_data = [&](std::int64_t size) -> errors::Error {
      if (size < 0) return ErrTarHeader;
      pad_ = -size & std::int64_t(kBlock - 1);
      curr_ = std::make_unique<RegFileReader>(r_, size);
      return {};
    };
    // This first setup serves meta members (x, g, L, K), whose data is read just below. It is done
    // again after the PAX records, since they may change the size.
    if (auto e = set_data(HeaderOnly(hdr.typeflag) ? 0 : hdr.size)) return errors::Fail(e);

    if (hdr.typeflag == 'x' || hdr.typeflag == 'g') {
      auto recs = ParsePAX(*curr_);
      if (!recs) return errors::Fail(recs.error());
      if (hdr.typeflag == 'g') {
        // A global header is a member of its own; only its name matters
        // here, and Go ignores bad records in it.
        (void)MergePAX(hdr, *recs);
        // The global header comes back with only its type flag and name. Its records are not kept
        // in pax, so they do not apply to later members.
        return TarHeader{hdr.typeflag, hdr.name, {}, 0, 0};
      }
      // The records apply to the next real header. A second "x" member before that replaces them.
      pax = std::move(*recs);
      continue;
    }
    if (hdr.typeflag == 'L' || hdr.typeflag == 'K') {
      auto data = ReadSpecialFile(*curr_);
      if (!data) return errors::Fail(data.error());
      (hdr.typeflag == 'L' ? long_name : long_link) = ParseString(*data);
      continue;
    }

    if (auto e = MergePAX(hdr, pax)) return errors::Fail(e);
    // An empty long name or link name leaves the header's own field.
    if (long_name && !long_name->empty()) hdr.name = *long_name;
    if (long_link && !long_link->empty()) hdr.linkname = *long_link;
    // An old-style '\0' flag becomes a folder when the name ends in '/', otherwise a file: "e/./f"
    // becomes '0'.
    if (hdr.typeflag == '\0') hdr.typeflag = hdr.name.ends_with('/') ? '5' : '0';
    // The PAX records may have changed the size.
    if (auto e = set_data(HeaderOnly(hdr.typeflag) ? 0 : hdr.size)) return errors::Fail(e);

    // Sparse files: the old GNU form keeps its map in the header (and in
    // extension blocks that the size does not count), the PAX forms in
    // records or at the start of the data.
    std::optional<std::vector<SparseEntry>> spd;
    // The old GNU form stores the logical size at offset 483. Four map entries start at 386, each
    // a 12-byte offset and 12-byte length, with an extension flag at 482. Each extension block
    // holds 21 entries, with its own flag at 504. Extension blocks are read from r_ rather than
    // curr_ because the size does not count them.
    if (hdr.typeflag == 'S') {
      if (GetFormat(blk) != kGNU) return errors::Fail(ErrTarHeader);
      Parser sp;
      hdr.size = sp.Numeric(Field(blk, 483, 12));
      if (sp.failed) return errors::Fail(ErrTarHeader);
      std::vector<SparseEntry> entries;
      std::size_t base = 386, count = 4;
      for (;;) {
        for (std::size_t i = 0; i < count; i++) {
          std::size_t off = base + i * 24;
          // A map entry starting with NUL ends the entries of that block.
          if (blk[off] == 0) break;
          SparseEntry e{sp.Numeric(Field(blk, off, 12)), sp.Numeric(Field(blk, off + 12, 12))};
          if (sp.failed) return errors::Fail(ErrTarHeader);
          entries.push_back(e);
        }
        if (static_cast<unsigned char>(blk[base + count * 24]) > 0) {
          if (auto e = MustReadFull(r_, blk)) return errors::Fail(e);
          base = 0;
          count = 21;
          continue;
        }
        break;
      }
      spd = std::move(entries);
    } else {
      // Versions 0.0 and 0.1 keep the map in PAX records, and 1.0 keeps it in the data. An unknown
      // version is read as a plain file. With no version given, a GNU.sparse.map record alone
      // selects the records form.
      std::string_view major = Get(pax, "GNU.sparse.major"), minor = Get(pax, "GNU.sparse.minor");
      std::optional<bool> is1x0;
      if (major == "0" && (minor == "0" || minor == "1")) {
        is1x0 = false;
      } else if (major == "1" && minor == "0") {
        is1x0 = true;
      } else if (!major.empty() || !minor.empty()) {
        // an unknown sparse version: a plain file
      } else if (!Get(pax, "GNU.sparse.map").empty()) {
        is1x0 = false;
      }
      if (is1x0) {
        // The sparse name and real size replace the header's name and size.
        if (auto name = Get(pax, "GNU.sparse.name"); !name.empty()) hdr.name = std::string(name);
        std::string_view size = Get(pax, "GNU.sparse.size");
        if (size.empty()) size = Get(pax, "GNU.sparse.realsize");
        if (!size.empty()) {
          auto n = ParseInt(size);
          if (!n) return errors::Fail(ErrTarHeader);
          hdr.size = *n;
        }
        std::vector<SparseEntry> entries;
        if (*is1x0) {
          // Newline-ended decimal numbers in whole blocks at the data's start:
          // the count, then offset and length pairs.
          std::string buf;
          std::size_t pos = 0;
          std::int64_t newlines = 0;
          // feed reads whole blocks through curr_, which counts them against the stored size,
          // until n unread newlines are buffered. token takes the text up to the next newline. For
          // "2\n0\n5\n10\n3\n", the count is 2 and the entries are {0,5} and {10,3}.
          auto feed = [&](std::int64_t n) -> errors::Error {
            while (newlines < n) {
              if (auto e = MustReadFull(*curr_, blk)) return e;
              buf.append(blk.data(), blk.size());
              newlines += std::count(blk.begin(), blk.end(), '\n');
            }
            return {};
          };
          auto token = [&]() {
            newlines--;
            auto nl = buf.find('\n', pos);
            std::string_view t(buf.data() + pos, nl - pos);
            pos = nl + 1;
            return t;
          };
          if (auto e = feed(1)) return errors::Fail(e);
          auto num = ParseInt(token());
          // Capping the count at half the int64 range keeps 2 * num from overflowing.
          if (!num || *num < 0 || *num > std::numeric_limits<std::int64_t>::max() / 2) {
            return errors::Fail(ErrTarHeader);
          }
          if (auto e = feed(2 * *num)) return errors::Fail(e);
          for (std::int64_t i = 0; i < *num; i++) {
            auto off = ParseInt(token());
            auto len = ParseInt(token());
            if (!off || !len) return errors::Fail(ErrTarHeader);
            entries.push_back({*off, *len});
          }
        } else {
          auto num = ParseInt(Get(pax, "GNU.sparse.numblocks"));
          if (!num || *num < 0 || *num > std::numeric_limits<std::int64_t>::max() / 2) {
            return errors::Fail(ErrTarHeader);
          }
          auto parts = SplitComma(Get(pax, "GNU.sparse.map"));
          // An empty map gives a single empty part, which is cleared so that 0 blocks match it.
          // The number of parts must be exactly twice numblocks.
          if (parts.size() == 1 && parts[0].empty()) parts.clear();
          if (std::int64_t(parts.size()) != 2 * *num) return errors::Fail(ErrTarHeader);
          for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            auto off = ParseInt(parts[i]);
            auto len = ParseInt(parts[i + 1]);
            if (!off || !len) return errors::Fail(ErrTarHeader);
            entries.push_back({*off, *len});
          }
        }
        spd = std::move(entries);
      }
    }
    if (spd) {
      // A sparse map on a header-only type, or one that does not fit the logical size, is refused.
      // Only then is curr_ wrapped so that reads see the logical file with its holes filled in.
      if (HeaderOnly(hdr.typeflag) || !ValidSparse(*spd, hdr.size)) return errors::Fail(ErrTarHeader);
      curr_ = std::make_unique<SparseFileReader>(std::move(curr_), InvertSparse(*spd, hdr.size));
    }
    return hdr;
  }
}

}  // namespace vormel::archive
