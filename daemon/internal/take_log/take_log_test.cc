/*
 * Exercises take_log against real files in a temporary folder. Entry builds one record, and
 * Entries builds the JSON text of n "take" records with consecutive at values, so a case can write
 * a log directly. The cases then check what Read and Append make of it: the exact bytes and mode
 * written, trimming to the newest 200, unknown how values dropped, refused logs replaced by the
 * next Append, and the refusal of symlinks.
 */
#include "daemon/internal/take_log/take_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::take_log {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

protocol::SessionTakeLogEntry Entry(std::int64_t at, std::string how = "take") {
  protocol::SessionTakeLogEntry e;
  e.at = at;
  e.how = std::move(how);
  e.by.device = "laptop";
  return e;
}

// Entries(3, 5) gives records at 5, 6 and 7, each with device "d".
std::string Entries(int n, int first = 0) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"at":)" + std::to_string(first + i) + R"(,"how":"take","by":{"device":"d"}})";
  }
  return s + "]";
}

TEST(TakeLog, AppendWritesTheArrayAndReadsItBack) {
  TempDir tmp;
  ASSERT_TRUE(Append(tmp.path(), Entry(10)));
  auto second = Entry(11, "release");
  second.from = protocol::SessionWriter{.device = "laptop"};
  ASSERT_TRUE(Append(tmp.path(), second));
  // The first record has no "from" key at all, so an unset from is omitted from the output rather
  // than written as null.
  EXPECT_EQ(ReadText(tmp.Join("take_log.json")),
            R"([{"at":10,"how":"take","by":{"device":"laptop"}},)"
            R"({"at":11,"how":"release","by":{"device":"laptop"},"from":{"device":"laptop"}}])");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("take_log.json")), 0600);
  auto got = Read(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].how, "release");
  ASSERT_TRUE((*got)[1].from);
}

TEST(TakeLog, ReadCases) {
  // file left empty means no file is written. Unreadable cases check the error and then that an
  // Append restarts the log; the others check the count and the oldest at. "201 entries" has at 0
  // to 200, so trimming leaves 1 first. The 9 MiB of spaces is valid JSON, so only the size limit
  // refuses it.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no file
    bool unreadable;
    std::size_t want;
    std::int64_t first_at;
  } cases[] = {
      {"missing file", std::nullopt, false, 0, 0},
      {"201 entries read as the newest 200", Entries(201), false, 200, 1},
      {"unknown how dropped", R"([{"at":1,"how":"grab","by":{}},{"at":2,"how":"auto","by":{}}])", false, 1, 2},
      {"broken JSON", "[{", true, 0, 0},
      {"not an array", R"({"at":1})", true, 0, 0},
      {"over 8 MiB", "[" + std::string(9 << 20, ' ') + "]", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.file) WriteText(tmp.Join("take_log.json"), *c.file);
    auto got = Read(tmp.path());
    if (c.unreadable) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrUnreadableLog)) << got.error().Text();
      // The next append starts afresh.
      ASSERT_TRUE(Append(tmp.path(), Entry(99)));
      auto after = Read(tmp.path());
      ASSERT_TRUE(after);
      ASSERT_EQ(after->size(), 1u);
      EXPECT_EQ(after->front().at, 99);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.want);
    if (!got->empty()) {
      EXPECT_EQ(got->front().at, c.first_at);
    }
  }
}

TEST(TakeLog, OversizedErrorText) {
  TempDir tmp;
  // One byte over 8 MiB. The file is not JSON either, so the text shows that the size check comes
  // first.
  WriteText(tmp.Join("take_log.json"), std::string((8 << 20) + 1, ' '));
  auto got = Read(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "take_log: unreadable log: larger than 8388608 bytes");
}

TEST(TakeLog, AppendKeepsTheNewest200) {
  TempDir tmp;
  // 200 records at 0 to 199 plus the appended one make 201; trimming drops at 0, so the front is 1
  // and the back is 500.
  WriteText(tmp.Join("take_log.json"), Entries(200));
  ASSERT_TRUE(Append(tmp.path(), Entry(500)));
  auto got = Read(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().at, 1);
  EXPECT_EQ(got->back().at, 500);
}

TEST(TakeLog, RefusesInvalidHowAndSymlinks) {
  TempDir tmp;
  // An invalid how is refused before the folder is touched.
  auto st = Append(tmp.path(), Entry(1, "grab"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), protocol::ErrInvalidTakeHow));
  WriteText(tmp.Join("elsewhere"), Entries(1));
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), tmp.Join("take_log.json").c_str()), 0);
  auto got = Read(tmp.path());
  ASSERT_FALSE(got);
  // Read fails at open because O_NOFOLLOW refuses the link, not as an unreadable log.
  EXPECT_TRUE(got.error().Text().starts_with("take_log: open: ")) << got.error().Text();
  st = Append(tmp.path(), Entry(2));
  ASSERT_FALSE(st);
  // Append stops at RefuseSymlink, before Read or any write, which the unchanged target below
  // confirms.
  EXPECT_EQ(st.error().Text(), "tenant/session: refusing to use symlinked session path " + tmp.Join("take_log.json"));
  EXPECT_EQ(ReadText(tmp.Join("elsewhere")), Entries(1));
}

}  // namespace
}  // namespace vormel::take_log
