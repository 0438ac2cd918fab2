/*
 * Table tests for the destination checks, comparing each rejection's full error text. One table
 * drives Valid; another drives ValidateUploadDest with prefix "x". Separate expectations cover the
 * folder-name boundaries.
 */
#include "daemon/internal/paste_dest/paste_dest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::paste_dest {
namespace {

TEST(PasteDestTest, Valid) {
  struct Case {
    const char* dest;
    const char* err;  // nullptr: accepted
  };
  // Each row gives a destination and either nullptr for acceptance or the exact expected error.
  // Rejected rows also show which segment is reported first.
  const Case cases[] = {
      {".tmp/2026-12-14/paste-1a.png", nullptr},
      {".tmp/2026-12-14/paste-A_b.c-d", nullptr},
      {".tmp/0000-99-99/paste-x", nullptr},  // shape only
      {".tmp/notes/2026-12-14/report.pdf", nullptr},
      {".tmp/a/2026-12-14/x", nullptr},
      {".tmp/a-012345678901234567890123456789/2026-12-14/x", nullptr},  // 32-byte folder
      {".tmp/notes/2026-12-14/a..b", nullptr},
      {"tmp/2026-12-14/paste-1", "paste destination \"tmp/2026-12-14/paste-1\" must begin .tmp/"},
      {"", "paste destination \"\" must begin .tmp/"},
      {"/.tmp/2026-12-14/paste-1", "paste destination \"/.tmp/2026-12-14/paste-1\" must begin .tmp/"},
      {".tmp/2026-12-14/image.png", "paste destination \".tmp/2026-12-14/image.png\" has a bad basename \"image.png\""},
      {".tmp/2026-12-14/paste-", "paste destination \".tmp/2026-12-14/paste-\" has a bad basename \"paste-\""},
      {".tmp/2026-12-14/paste-a b", "paste destination \".tmp/2026-12-14/paste-a b\" has a bad basename \"paste-a b\""},
      {".tmp/2026-1-14/paste-1", "paste destination \".tmp/2026-1-14/paste-1\" has a bad date segment \"2026-1-14\""},
      {".tmp/2026_12_14/paste-1",
       "paste destination \".tmp/2026_12_14/paste-1\" has a bad date segment \"2026_12_14\""},
      {".tmp/\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-12-14/paste-1",
       "paste destination \".tmp/\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-12-14/paste-1\" has a bad date segment "
       "\"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-12-14\""},  // non-ASCII digits are not digits
      {".tmp/Notes/2026-12-14/a", "paste destination \".tmp/Notes/2026-12-14/a\" has a bad folder segment \"Notes\""},
      {".tmp/a-0123456789012345678901234567890/2026-12-14/x",
       "paste destination \".tmp/a-0123456789012345678901234567890/2026-12-14/x\" has a bad folder segment "
       "\"a-0123456789012345678901234567890\""},
      {".tmp/notes/2026-12/a", "paste destination \".tmp/notes/2026-12/a\" has a bad date segment \"2026-12\""},
      {".tmp/notes/2026-12-14/.hidden",
       "paste destination \".tmp/notes/2026-12-14/.hidden\" has a bad file segment \".hidden\""},
      {".tmp/notes/2026-12-14/", "paste destination \".tmp/notes/2026-12-14/\" has a bad file segment \"\""},
      {".tmp/notes/2026-12-14/a\tb",
       "paste destination \".tmp/notes/2026-12-14/a\\tb\" has a bad file segment \"a\\tb\""},
      {".tmp/x", "paste destination \".tmp/x\" must be .tmp/<date>/<name> or .tmp/<folder>/<date>/<file>"},
      {".tmp", "paste destination \".tmp\" must be .tmp/<date>/<name> or .tmp/<folder>/<date>/<file>"},
      {".tmp/a/2026-12-14/b/c",
       "paste destination \".tmp/a/2026-12-14/b/c\" must be .tmp/<date>/<name> or .tmp/<folder>/<date>/<file>"},
      // Four segments are read as the named form.
      {".tmp/2026-12-14/paste-1/extra",
       "paste destination \".tmp/2026-12-14/paste-1/extra\" has a bad folder segment \"2026-12-14\""},
      {".tmp/../2026-12-14/x", "paste destination \".tmp/../2026-12-14/x\" has a bad folder segment \"..\""},
      {".tmp/notes/2026-12-14/..", "paste destination \".tmp/notes/2026-12-14/..\" has a bad file segment \"..\""},
  };
  // Accepted rows print the error text if they fail. Rejected rows assert failure first, because
  // error() is read only on a failed status.
  for (const auto& c : cases) {
    auto st = Valid(c.dest);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.dest << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.dest;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(PasteDestTest, IsFolderName) {
  EXPECT_TRUE(IsFolderName("notes"));
  EXPECT_TRUE(IsFolderName("a"));
  EXPECT_TRUE(IsFolderName("a1-b"));
  // The boundary of the 32-byte limit: a leading letter plus 31 more bytes passes, and one more
  // byte fails.
  EXPECT_TRUE(IsFolderName("a" + std::string(31, 'b')));
  EXPECT_FALSE(IsFolderName("a" + std::string(32, 'b')));
  EXPECT_FALSE(IsFolderName(""));
  EXPECT_FALSE(IsFolderName("1a"));
  EXPECT_FALSE(IsFolderName("-a"));
  EXPECT_FALSE(IsFolderName("Notes"));
  // Underscore is allowed in file names but not in folder names.
  EXPECT_FALSE(IsFolderName("a_b"));
  // A date cannot serve as a folder name, because a folder must begin with a lower-case letter.
  EXPECT_FALSE(IsFolderName("2026-12-14"));
}

// Covers each of the three branches, the length bounds 0 and 256, and a paste error that comes
// back with the prefix added.
TEST(PasteDestTest, ValidateUploadDest) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"notes.txt", ""},
      {"uploads/2026-12-14/shot.png", ""},
      {".tmp/2026-12-14/paste-1a.png", ""},
      {"", "x: blob filename length must be 1..255, got 0"},
      {std::string(256, 'a'), "x: blob filename length must be 1..255, got 256"},
      {"../etc/passwd", "x: blob filename \"../etc/passwd\" has a directory component"},
      {"dir/file", "x: blob filename \"dir/file\" has a directory component"},
      {".bashrc", "x: blob filename \".bashrc\" is a dotfile / traversal"},
      {"a b", "x: blob filename \"a b\" has a disallowed character"},
      {"uploads/2026-1-14/a",
       "x: dated upload destination \"uploads/2026-1-14/a\" has a bad date segment \"2026-1-14\""},
      {"uploads/2026-12-14/.a", "x: dated upload destination \"uploads/2026-12-14/.a\" has a bad name segment \".a\""},
      {"uploads/2026-12-14/", "x: dated upload destination \"uploads/2026-12-14/\" has a bad name segment \"\""},
      {"uploads/a", "x: dated upload destination \"uploads/a\" must be uploads/<date>/<name>"},
      {".tmp/2026-12-14/image.png",
       "x: paste destination \".tmp/2026-12-14/image.png\" has a bad basename \"image.png\""},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the name being checked.
    SCOPED_TRACE(c.name);
    auto st = ValidateUploadDest("x", c.name);
    // Maps success to an empty string, so one comparison checks both accepted and rejected rows.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vormel::paste_dest
