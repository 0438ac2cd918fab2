/*
 * Checks the error package's contract. Sentinels match by identity rather than by text, and
 * wrapping joins texts with ": " while keeping every cause reachable by Is. Errors built from
 * errno carry both the code and, where one exists, a matching sentinel. An empty Error means no
 * error, and Result holds either a value or an error. kSentinel is built once at namespace scope
 * and shared by the tests, so every Is check compares against the same object.
 */
#include "core/errors/errors.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::errors {
namespace {

const Error kSentinel = New("pkg: thing not found");

TEST(Errors, SentinelIdentityNotText) {
  // Same text but a distinct object, so Is must still say no: text equality alone never matches a
  // sentinel.
  Error same_text = New("pkg: thing not found");
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  EXPECT_FALSE(Is(same_text, kSentinel));
}

TEST(Errors, WrapChains) {
  Error inner = Wrap("open x", kSentinel);
  Error outer = WrapSuffix(inner, "field a");
  EXPECT_EQ(outer.Text(), "open x: pkg: thing not found: field a");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_FALSE(Is(outer, ErrNotExist));
}

TEST(Errors, WrapsSeveral) {
  Error other = New("b");
  // The empty Error{} is passed among the causes but is not kept, so only two causes remain, as
  // the size check below asserts.
  Error both = WrapAll(kSentinel.Text() + ": " + other.Text(), {kSentinel, other, Error{}});
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_TRUE(Is(both, other));
  EXPECT_EQ(both.Causes().size(), 2u);
}

TEST(Errors, ErrnoLeaves) {
  struct Case {
    int code;
    const char* text;
    const Error* sentinel;
  } cases[] = {
      {ENOENT, "no such file or directory", &ErrNotExist},
      {EEXIST, "file exists", &ErrExist},
      {EACCES, "permission denied", &ErrPermission},
      {ECONNREFUSED, "connection refused", nullptr},
      {EWOULDBLOCK, "resource temporarily unavailable", nullptr},
  };
  for (const auto& c : cases) {
    // The text is op, a space, the path, ": ", then the errno text; ENOENT gives "open /x: no such
    // file or directory".
    Error e = PathError("open", "/x", c.code);
    EXPECT_EQ(e.Text(), std::string("open /x: ") + c.text);
    EXPECT_TRUE(IsErrno(e, c.code));
    EXPECT_EQ(ErrnoOf(e), c.code);
    if (c.sentinel) {
      EXPECT_TRUE(Is(e, *c.sentinel)) << c.text;
    }
    // FromErrno of the same code matches even for codes with no named sentinel, so errno errors
    // compare by code.
    EXPECT_TRUE(Is(e, FromErrno(c.code)));
  }
  // An errno error must not match the sentinel of a different errno.
  EXPECT_FALSE(Is(PathError("open", "/x", ENOENT), ErrExist));
}

TEST(Errors, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Is(none, kSentinel));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_EQ(fmt::format("{}", kSentinel), "pkg: thing not found");
}

Result<int> Half(int v) {
  // Odd inputs fail with a wrapped sentinel: 4 yields 2, while 3 yields an error that still Is
  // kSentinel.
  if (v % 2) return Fail(Wrap("half", kSentinel));
  return v / 2;
}

TEST(Errors, ResultsCarryErrors) {
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kSentinel));
}

// Every errno reads as Go's syscall.Errno prints it (testdata/go_errno.txt,
// made by testdata/gen/main.go: line n+1 for errno n).
TEST(Errors, ErrnoTextsAsGoPrintsThem) {
  std::ifstream in("testdata/go_errno.txt");
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  // Requiring more than 133 lines stops an empty or short file from passing with an empty loop.
  ASSERT_GT(want.size(), 133u);
  for (std::size_t code = 0; code < want.size(); code++) {
    SCOPED_TRACE(code);
    EXPECT_EQ(FromErrno(int(code)).Text(), want[code]);
  }
}

}  // namespace
}  // namespace vormel::errors
