#include "core/extension/zip.h"

#include <cstring>
#include <functional>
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
    SCOPED_TRACE("zip flags: " + flags);
    const std::string zip = MakeZip(dir_, files, flags);
    ASSERT_FALSE(zip.empty());
    auto r = ZipReader::Open(Bytes(zip));
    ASSERT_TRUE(r) << r.error().Text();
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
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
      std::string zip = MakeZip(dir_, {{"big", big}, {"text", text}, {"next", "next\n"}});
      ASSERT_FALSE(zip.empty());
      if (c.damage) c.damage(zip);
      auto r = ZipReader::Open(Bytes(zip));
      ASSERT_TRUE(r) << r.error().Text();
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
    }
  }
}

}  // namespace
}  // namespace vormel::extension
