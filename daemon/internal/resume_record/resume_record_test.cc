/*
 * Tests of the resume record store. A save writes exact compact JSON with mode 0600, and argv
 * loads back unchanged. A removal makes the next load empty, and a second removal still succeeds.
 * Damaged files fail with a prefixed parse error, InForce is checked case by case against the
 * holder's foreground program, and the replay guard round-trips an owner list in order.
 */
#include "daemon/internal/resume_record/resume_record.h"

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::resume_record {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(ResumeRecord, SaveWritesCompactJSONAndLoadKeepsArgvExactly) {
  TempDir tmp;
  // The empty element, the space and the embedded quotes check that JSON escaping keeps every argv
  // element exactly.
  std::vector<std::string> argv = {"claude", "", "--resume", "a b", "it's \"quoted\""};
  ASSERT_TRUE(Save(tmp.path(), argv, "/home/a", 42, 1700000000123456, 1700000001));
  EXPECT_EQ(ReadText(tmp.Join("program_resume.json")),
            R"({"argv":["claude","","--resume","a b","it's \"quoted\""],"cwd":"/home/a","pid":42,)"
            R"("start":1700000000123456,"time":1700000001})");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("program_resume.json")), 0600);
  auto got = Load(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Argv, argv);
  ASSERT_TRUE(Remove(tmp.path()));
  got = Load(tmp.path());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Removing a file that is already gone still succeeds.
  EXPECT_TRUE(Remove(tmp.path()));
}

TEST(ResumeRecord, LoadOfDamagedFiles) {
  TempDir tmp;
  // "[1]" is valid JSON but not an object, so this error comes from the shape; the "{" written
  // below is broken syntax instead.
  WriteText(tmp.Join("program_resume.json"), "[1]");
  auto got = Load(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("resume_record: parse: ")) << got.error().Text();
  WriteText(tmp.Join("program_resume_last.json"), "{");
  auto last = LoadLast(tmp.path());
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Text().starts_with("resume_record: parse last: ")) << last.error().Text();
}

TEST(ResumeRecord, InForce) {
  holder_state::State st;
  st.ForegroundProgram = holder_state::ForegroundProgram{.Argv = {"vim"}, .PID = 42, .Start = 1000};
  Record base{.Argv = {"vim", "-S"}, .PID = 42, .Start = 1000};
  struct Case {
    const char* name;
    Record r;
    std::optional<holder_state::ForegroundProgram> fg;
    bool want;
  } cases[] = {
      {"same program", base, st.ForegroundProgram, true},
      {"start one microsecond off", Record{.Argv = base.Argv, .PID = 42, .Start = 1001}, st.ForegroundProgram, false},
      {"other pid", Record{.Argv = base.Argv, .PID = 43, .Start = 1000}, st.ForegroundProgram, false},
      {"empty argv", Record{.PID = 42, .Start = 1000}, st.ForegroundProgram, false},
      {"no foreground program", base, std::nullopt, false},
      {"foreground pid 0", Record{.Argv = base.Argv}, holder_state::ForegroundProgram{}, false},
  };
  // Each case gets a fresh State holding only its own foreground program. The last case has record
  // and foreground pid both 0 and still expects false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holder_state::State s;
    s.ForegroundProgram = c.fg;
    EXPECT_EQ(c.r.InForce(s), c.want);
  }
}

TEST(ResumeRecord, ReplayGuard) {
  TempDir tmp;
  auto none = LoadLast(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(SaveLast(tmp.path(), {}));
  // An empty owner list is written as "[]", not left as a missing file.
  EXPECT_EQ(ReadText(tmp.Join("program_resume_last.json")), "[]");
  std::vector<Owner> owners = {{.PID = 7, .Start = 70, .Time = 700}, {.PID = 9, .Start = 90, .Time = 900}};
  ASSERT_TRUE(SaveLast(tmp.path(), owners));
  EXPECT_EQ(ReadText(tmp.Join("program_resume_last.json")),
            R"([{"pid":7,"start":70,"time":700},{"pid":9,"start":90,"time":900}])");
  auto got = LoadLast(tmp.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, owners);
}

}  // namespace
}  // namespace vormel::resume_record
