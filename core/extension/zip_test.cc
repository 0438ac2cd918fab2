#include "core/extension/zip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::extension {
namespace {

using testing::Q;
using testing::Shell;

struct Body {
  std::string name;
  std::string bytes;
};

std::string Random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A zip made by Debian's zip of these files, in this order; empty when the
// tool is missing.
std::string MakeZip(const testsupport::TempDir& dir, const std::vector<Body>& files, const std::string& flags = "") {
  const std::string root = dir.Join("root");
  if (!Shell("mkdir -p " + Q(root))) return "";
  std::string names;
  for (const auto& f : files) {
    testsupport::WriteText(root + "/" + f.name, f.bytes);
    names += " " + Q(f.name);
  }
  const std::string zip = dir.Join("t.zip");
  if (!Shell("rm -f " + Q(zip) + " && cd " + Q(root) + " && zip -q -X " + flags + " " + Q(zip) + names)) return "";
  return testsupport::ReadText(zip);
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Rewrites a 32-bit field of name's central directory record.
void SetDirField(std::string& zip, const std::string& name, int at, std::uint32_t v) {
  const std::size_t rec = zip.rfind(name) - 46;
  ASSERT_EQ(zip.compare(rec, 4, "PK\x01\x02"), 0);
  for (int i = 0; i < 4; i++) zip[rec + std::size_t(at + i)] = char(v >> (8 * i));
}
std::uint32_t DirField(const std::string& zip, const std::string& name, int at) {
  const std::size_t rec = zip.rfind(name) - 46;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | std::uint8_t(zip[rec + std::size_t(at + i)]);
  return v;
}
constexpr int kCompressed = 20, kUncompressed = 24;

class ZipRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v zip")) GTEST_SKIP() << "needs zip (scripts/bootstrap)";
  }
  testsupport::TempDir dir_;
};

// The ways a zip is read: held in memory; from its file by entry place;
// from its file once, front to back, every byte handed on as it is read.
enum class Kind { kMemory, kFile, kForward };
constexpr Kind kKinds[] = {Kind::kMemory, Kind::kFile, Kind::kForward};
const char* KindName(Kind k) { return k == Kind::kMemory ? "memory" : k == Kind::kFile ? "file" : "forward"; }

// A reader of one kind over zip, with what it holds open.
struct Opened {
  std::string zip;  // the bytes a memory reader reads
  int fd = -1;
  std::string raw;  // what a forward reader handed on
  std::optional<ZipReader> r;
  errors::Error err;
  Opened() = default;
  Opened(const Opened&) = delete;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<Opened> OpenAs(Kind kind, const testsupport::TempDir& dir, std::string zip) {
  auto o = std::make_unique<Opened>();
  o->zip = std::move(zip);
  errors::Result<ZipReader> r = errors::Fail(errors::New("not opened"));
  if (kind == Kind::kMemory) {
    r = ZipReader::Open(Bytes(o->zip));
  } else {
    const std::string path = dir.Join("read.zip");
    testsupport::WriteText(path, o->zip);
    o->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (kind == Kind::kFile) {
      r = ZipReader::OpenFile(o->fd, o->zip.size());
    } else {
      r = ZipReader::OpenFile(o->fd, o->zip.size(), [p = o.get()](std::string_view b) { p->raw += b; });
    }
  }
  if (r) {
    o->r.emplace(std::move(*r));
  } else {
    o->err = r.error();
  }
  return o;
}

// A body read through Stream, whole; the pieces are checked against the
// reader's bound on what it holds at once.
errors::Result<std::string> Streamed(ZipReader& r, std::size_t limit, std::size_t* pieces = nullptr) {
  std::string out;
  std::size_t n = 0;
  auto size = r.Stream(limit, [&](std::string_view p) -> errors::Status {
    EXPECT_LE(p.size(), std::size_t(256) << 10);
    out += p;
    n++;
    return {};
  });
  if (!size) return errors::Fail(size.error());
  EXPECT_EQ(*size, out.size());
  if (pieces != nullptr) *pieces = n;
  return out;
}

// Every body comes out whole and the same in the stretches handed out while
// it is unpacked, however it was stored, and whatever the entry before it
// left in the one inflater the reader keeps; streamed in pieces, and again
// after a seek back to its directory record, in any order.
TEST_F(ZipRead, BodiesAndTheirStretchesAgree) {
  const std::vector<Body> files = {
      {"small", "hello\n"},
      {"empty", ""},
      {"random", Random(1300 * 1024, 1)},              // deflate gains nothing: many stretches
      {"repeats", std::string(3 << 20, 'z') + "end"},  // a tiny stream into a large body
      {"after", "the last one\n"},
  };
  for (const std::string flags : {"", "-0", "-fz"}) {
    for (const Kind kind : kKinds) {
      SCOPED_TRACE("zip flags: " + flags + ", " + KindName(kind));
      const std::string zip = MakeZip(dir_, files, flags);
      ASSERT_FALSE(zip.empty());
      auto opened = OpenAs(kind, dir_, zip);
      ASSERT_TRUE(opened->r) << opened->err.Text();
      ZipReader* r = &*opened->r;
      std::vector<ZipPosition> records;
      for (const auto& f : files) {
        ZipHeader h;
        records.push_back(r->Position());
        auto more = r->Next(h);
        ASSERT_TRUE(more && *more);
        EXPECT_EQ(h.name, f.name);
        std::string streamed;
        std::size_t parts = 0;
        auto body = r->Body(std::size_t(16) << 20, [&](std::string_view p) {
          streamed += p;
          parts++;
        });
        ASSERT_TRUE(body) << f.name << ": " << body.error().Text();
        EXPECT_TRUE(*body == f.bytes) << f.name << ": " << body->size() << " bytes, not " << f.bytes.size();
        EXPECT_TRUE(streamed == *body) << f.name;
        if (flags != "-0" && f.bytes.size() > (1 << 20)) EXPECT_GT(parts, 1u) << f.name;
      }
      ZipHeader h;
      auto more = r->Next(h);
      ASSERT_TRUE(more);
      EXPECT_FALSE(*more);
      if (kind == Kind::kForward) {
        // Read once, front to back: every byte handed on once, in order, and
        // nothing read twice. An entry already behind the reader is refused.
        ASSERT_TRUE(r->Finish());
        EXPECT_TRUE(opened->raw == zip) << opened->raw.size() << " bytes handed on, not " << zip.size();
        EXPECT_FALSE(r->Unordered());
        ASSERT_TRUE(r->Seek(records[2]));
        ASSERT_TRUE(r->Next(h));
        auto again = Streamed(*r, std::size_t(16) << 20);
        EXPECT_EQ(again ? std::string("no error") : again.error().Text(), "zip: an entry before one already read");
        EXPECT_TRUE(r->Unordered());
        continue;
      }

      for (std::size_t i = files.size(); i-- > 0;) {
        const Body& f = files[i];
        ASSERT_TRUE(r->Seek(records[i])) << f.name;
        ZipHeader again;
        more = r->Next(again);
        ASSERT_TRUE(more && *more) << f.name;
        EXPECT_EQ(again.name, f.name);
        std::size_t pieces = 0;
        auto body = Streamed(*r, std::size_t(16) << 20, &pieces);
        ASSERT_TRUE(body) << f.name << ": " << body.error().Text();
        EXPECT_TRUE(*body == f.bytes) << f.name << ": " << body->size() << " bytes, not " << f.bytes.size();
        if (f.bytes.size() > (1 << 20)) EXPECT_GT(pieces, 1u) << f.name;
        // And on from there.
        more = r->Next(again);
        ASSERT_TRUE(more);
        EXPECT_EQ(*more, i + 1 < files.size()) << f.name;
        if (*more) EXPECT_EQ(again.name, files[i + 1].name);
      }
      // A sink's failure ends the body with that failure, at its first piece.
      ASSERT_TRUE(r->Seek(records[2]));
      ASSERT_TRUE(r->Next(h));
      int calls = 0;
      auto cut = r->Stream(std::size_t(16) << 20, [&](std::string_view) -> errors::Status {
        calls++;
        return errors::Fail(errors::New("disk full"));
      });
      EXPECT_EQ(cut ? std::string("no error") : cut.error().Text(), "disk full");
      EXPECT_EQ(calls, 1);
      // A position that is no directory record.
      for (const ZipPosition at : {ZipPosition{zip.size(), 0}, ZipPosition{records[0].record, files.size()}}) {
        auto bad = r->Seek(at);
        EXPECT_EQ(bad ? std::string("no error") : bad.error().Text(), "zip: no directory record there");
      }
      ASSERT_TRUE(r->Seek({records[1].record + 1, 1}));
      more = r->Next(h);
      EXPECT_EQ(more ? std::string("no error") : more.error().Text(), "zip: bad central directory record");
    }
  }
}

// What the central directory claims is held against what the stream holds:
// a stream cut short, sizes that disagree and damaged data each fail with
// their own text, and the next entry still reads.
TEST_F(ZipRead, DamagedEntriesFailAndTheNextStillReads) {
  const std::string big = Random(600 * 1024, 2);
  const std::string text = std::string(200 * 1024, 'a') + "tail";
  struct Case {
    const char* name;
    std::string entry;  // the entry damaged
    std::function<void(std::string& zip)> damage;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"stream cut short", "big",
       [](std::string& z) { SetDirField(z, "big", kCompressed, DirField(z, "big", kCompressed) - 100); }, 16 << 20,
       "zip: bad deflate data"},
      {"compressible stream cut short", "text",
       [](std::string& z) { SetDirField(z, "text", kCompressed, DirField(z, "text", kCompressed) / 2); }, 16 << 20,
       "zip: bad deflate data"},
      {"announced smaller than it is", "big", [](std::string& z) { SetDirField(z, "big", kUncompressed, 10); },
       16 << 20, "zip: entry size differs from the directory"},
      {"announced larger than it is", "text",
       [](std::string& z) { SetDirField(z, "text", kUncompressed, DirField(z, "text", kUncompressed) + 1); }, 16 << 20,
       "zip: entry size differs from the directory"},
      {"checksum changed", "text", [](std::string& z) { SetDirField(z, "text", 16, DirField(z, "text", 16) ^ 1); },
       16 << 20, "zip: checksum error"},
      {"over the limit though announced under it", "text",
       [](std::string& z) { SetDirField(z, "text", kUncompressed, 10); }, 100 * 1024, "larger than 102400 bytes"},
      {"over the limit as announced", "big", nullptr, 100 * 1024, "larger than 102400 bytes"},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      for (const Kind kind : kKinds) {
        SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed, " : ", whole, ") + KindName(kind));
        std::string zip = MakeZip(dir_, {{"big", big}, {"text", text}, {"next", "next\n"}});
        ASSERT_FALSE(zip.empty());
        if (c.damage) c.damage(zip);
        auto opened = OpenAs(kind, dir_, zip);
        ASSERT_TRUE(opened->r) << opened->err.Text();
        ZipReader* r = &*opened->r;
        for (std::string_view want : {"big", "text", "next"}) {
          ZipHeader h;
          auto more = r->Next(h);
          ASSERT_TRUE(more && *more);
          ASSERT_EQ(h.name, want);
          const std::size_t limit = h.name == c.entry ? c.limit : std::size_t(16) << 20;
          auto body = stream ? Streamed(*r, limit) : r->Body(limit, [](std::string_view) {});
          if (h.name == c.entry) {
            EXPECT_EQ(body ? std::string("no error") : body.error().Text(), c.want);
          } else {
            ASSERT_TRUE(body) << h.name << ": " << body.error().Text();
            EXPECT_EQ(body->size(), h.name == "big" ? big.size() : h.name == "text" ? text.size() : 5u);
          }
        }
        if (kind == Kind::kForward) {
          // A damaged entry read or passed over still hands on every byte.
          ASSERT_TRUE(r->Finish());
          EXPECT_TRUE(opened->raw == zip);
          EXPECT_FALSE(r->Unordered());
        }
      }
    }
  }
}

// Swaps the directory records of two entries: the zip then lists them in
// another order than their data lies in.
void SwapDirRecords(std::string& zip, const std::string& a, const std::string& b) {
  const auto u16 = [&](std::size_t at) {
    return std::size_t(std::uint8_t(zip[at])) | std::size_t(std::uint8_t(zip[at + 1])) << 8;
  };
  const auto size_of = [&](std::size_t rec) { return 46 + u16(rec + 28) + u16(rec + 30) + u16(rec + 32); };
  std::size_t ra = zip.rfind(a) - 46, rb = zip.rfind(b) - 46;
  if (ra > rb) std::swap(ra, rb);
  const std::size_t la = size_of(ra), lb = size_of(rb);
  ASSERT_EQ(ra + la, rb) << "the two records must be neighbours";
  const std::string first = zip.substr(ra, la), second = zip.substr(rb, lb);
  zip.replace(ra, la + lb, second + first);
}

// A zip whose directory lists an entry whose data lies behind one read
// before it: a forward reader refuses that entry and says it is unordered
// (its caller then reads the zip another way); the other kinds read both.
TEST_F(ZipRead, AForwardReaderRefusesAnEntryBehindIt) {
  const std::string first = Random(200 * 1024, 3);
  std::string zip = MakeZip(dir_, {{"first", first}, {"second", "second\n"}}, "-0");
  ASSERT_FALSE(zip.empty());
  SwapDirRecords(zip, "first", "second");
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    auto opened = OpenAs(kind, dir_, zip);
    ASSERT_TRUE(opened->r) << opened->err.Text();
    ZipReader* r = &*opened->r;
    ZipHeader h;
    ASSERT_TRUE(r->Next(h));
    ASSERT_EQ(h.name, "second");
    auto second = Streamed(*r, 1 << 20);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(*second, "second\n");
    ASSERT_TRUE(r->Next(h));
    ASSERT_EQ(h.name, "first");
    auto body = Streamed(*r, 1 << 20);
    if (kind == Kind::kForward) {
      EXPECT_EQ(body ? std::string("no error") : body.error().Text(), "zip: an entry before one already read");
      EXPECT_TRUE(r->Unordered());
    } else {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_TRUE(*body == first);
      EXPECT_FALSE(r->Unordered());
    }
  }
}

// A file that is no zip is refused at the open; one cut short after it was
// opened fails at the first read past its new end, by place and forward.
TEST_F(ZipRead, AFileThatIsNoZipOrIsCutShortIsRefused) {
  const std::string zip = MakeZip(dir_, {{"a", Random(64 * 1024, 4)}, {"b", "b\n"}}, "-0");
  ASSERT_FALSE(zip.empty());
  const std::string path = dir_.Join("cut.zip");
  struct Case {
    const char* name;
    std::string bytes;
    off_t cut;         // the length the file is cut to once open; -1: not cut
    std::string want;  // the open's error, or else the first body's
  };
  const Case cases[] = {
      {"not a zip", std::string(4096, 'x'), -1, "zip: not a zip file"},
      {"too small to be one", "PK", -1, "zip: not a zip file"},
      {"cut short once open", zip, 1000, "zip: the file changed while it was read"},
      {"whole", zip, -1, "no error"},
  };
  for (const auto& c : cases) {
    for (const bool forward : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (forward ? ", forward" : ", by place"));
      testsupport::WriteText(path, c.bytes);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::string raw;
      std::function<void(std::string_view)> hand_on;
      if (forward) hand_on = [&](std::string_view b) { raw += b; };
      auto r = ZipReader::OpenFile(fd, c.bytes.size(), hand_on);
      std::string got = r ? "no error" : r.error().Text();
      if (r) {
        if (c.cut >= 0) ASSERT_EQ(::truncate(path.c_str(), c.cut), 0);
        ZipHeader h;
        auto more = r->Next(h);
        ASSERT_TRUE(more && *more);
        auto body = Streamed(*r, 1 << 20);
        got = body ? "no error" : body.error().Text();
      }
      ::close(fd);
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace vormel::extension
