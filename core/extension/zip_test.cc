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

// Every body comes out whole and the same in the stretches handed out while
// it is unpacked, however it was stored, and whatever the entry before it
// left in the one inflater the reader keeps.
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
    for (const auto& f : files) {
      ZipHeader h;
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
    SCOPED_TRACE(c.name);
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
      auto body = r->Body(h.name == c.entry ? c.limit : std::size_t(16) << 20, [](std::string_view) {});
      if (h.name == c.entry) {
        EXPECT_EQ(body ? std::string("no error") : body.error().Text(), c.want);
      } else {
        ASSERT_TRUE(body) << h.name << ": " << body.error().Text();
        EXPECT_EQ(body->size(), h.name == "big" ? big.size() : h.name == "text" ? text.size() : 5u);
      }
    }
  }
}

}  // namespace
}  // namespace vormel::extension
