/*
 * Exercises the per-extension key store and its Retire operation against a real temporary home.
 * Each test gets a fresh owner-only home from SetUp and a Store opened on it for the extension
 * "hello" in the production channel. The tests then check the keys file's exact text and
 * permissions, and how a keys file of any shape is read and rewritten. They also check that Sets
 * from separate processes all survive, and which paths Retire moves or refuses.
 */
#include "core/extension/state/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::extension::state {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Names for the production channel; Parse's result is dereferenced unchecked, so it must accept
// kProduction.
channel::Names Production() { return channel::For(*channel::Parse(channel::kProduction)); }

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    // mkdir fails if the path already exists, so each test starts from a home it created itself,
    // readable only by the account.
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    auto s = Store::Open(home_, "hello", Production());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  TempDir dir_;
  std::string home_;
  Store store_;
};

TEST_F(StateTest, KeysFileAndItsForm) {
  EXPECT_EQ(store_.Dir(), home_ + "/.vormel/state/hello");
  // A missing key is a success with found false, not an error.
  auto none = store_.Get("count");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  ASSERT_TRUE(store_.Set("count", "5"));
  // Set writes the whole map as indented JSON with a final newline, readable and writable by the
  // owner only.
  EXPECT_EQ(ReadText(store_.KeysPath()), "{\n  \"count\": \"5\"\n}\n");
  EXPECT_EQ(testsupport::PermBits(store_.KeysPath()), 0600);
  ASSERT_TRUE(store_.Set("b", "<&>"));
  ASSERT_TRUE(store_.Set("a", "x"));
  EXPECT_EQ(ReadText(store_.KeysPath()),
            "{\n  \"a\": \"x\",\n  \"b\": \"\\u003c\\u0026\\u003e\",\n  \"count\": \"5\"\n}\n");
  EXPECT_EQ(store_.Get("b")->value, "<&>");
  // No temporary file is left behind.
  EXPECT_EQ(testsupport::ListDir(store_.Dir()), (std::vector<std::string>{".vormel-keys.json", ".vormel-keys.lock"}));
  // Keys with an uppercase letter, a hyphen, or nothing at all are refused by both Get and Set
  // with ErrBadParameters.
  for (const char* bad : {"Name", "a-b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store_.Get(bad).error().Text(), std::string("state: bad parameters: key \"") + bad + "\"");
    EXPECT_TRUE(errors::Is(store_.Set(bad, "v").error(), ErrBadParameters));
  }
}

TEST_F(StateTest, AKeysFileOthersCanReadIsRefused) {
  ASSERT_TRUE(store_.Set("a", "1"));
  // Once others can read the file, every operation fails, Set included, so a Set does not quietly
  // repair the mode.
  ASSERT_EQ(::chmod(store_.KeysPath().c_str(), 0644), 0);
  std::string want = "state: refused: " + store_.KeysPath() + " is not a regular file only the account reads";
  EXPECT_EQ(store_.All().error().Text(), want);
  EXPECT_EQ(store_.Get("a").error().Text(), want);
  EXPECT_EQ(store_.Set("a", "2").error().Text(), want);
  ASSERT_EQ(::unlink(store_.KeysPath().c_str()), 0);
  WriteText(dir_.Join("elsewhere"), "{}");
  // A symlink in the keys file's place is refused with the same message, since it is not a regular
  // file.
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), store_.KeysPath().c_str()), 0);
  EXPECT_EQ(store_.All().error().Text(), want);
}

// Whatever wrote the keys file, reading it gives what the JSON reader gives,
// and a Set writes what the JSON writer would write for the map with the
// new value in it.
TEST_F(StateTest, KeysFilesOfAnyShapeReadAndRewriteAsTheJSONWriterWould) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"own shape", "{\n  \"a\": \"1\",\n  \"m\": \"2\"\n}\n"},
      {"own shape, escaped values", "{\n  \"a\": \"\\u003cb\\u003e \\\"q\\\" \\\\\",\n  \"m\": \"caf\xc3\xa9\"\n}\n"},
      {"own shape, names below the quote",
       "{\n  \"a\": \"1\",\n  \"a!\": \"2\",\n  \"z \": \"3\",\n  \"zz!\": \"4\",\n  \"zzy\": \"5\"\n}\n"},
      {"own shape, the name being set", "{\n  \"a\": \"1\",\n  \"zz\": \"old\"\n}\n"},
      {"own shape, empty", "{}\n"},
      {"own layout, an escape spelled another way", "{\n  \"a\": \"\\u0041\",\n  \"b\": \"\\/\"\n}\n"},
      {"own layout, out of order", "{\n  \"m\": \"1\",\n  \"a\": \"2\"\n}\n"},
      {"own layout, repeated", "{\n  \"a\": \"1\",\n  \"a\": \"2\"\n}\n"},
      {"own layout, no final newline", "{\n  \"a\": \"1\"\n}"},
      {"own layout, text after it", "{\n  \"a\": \"1\"\n}\n\n"},
      {"compact", "{\"a\":\"1\",\"m\":\"2\"}"},
      {"empty object", " {\t}\r\n"},
      {"unsorted", "{\"m\":\"2\",\"a\":\"1\",\"b\":\"\"}"},
      {"repeated names, the last counts", "{\"a\":\"1\",\"m\":\"x\",\"a\":\"3\",\"m\":\"y\"}"},
      {"escapes spelled another way", "{\"a\":\"\\u0041\\/\\t\",\"b\":\"<&>\",\"c\":\"\\u003c\"}"},
      {"non-ASCII and separators", "{\"a\":\"caf\xc3\xa9\",\"b\":\"\xe2\x80\xa8\",\"c\":\"\x7f\"}"},
      {"invalid UTF-8", "{\"a\":\"\xff\xfe\",\"\xc3\":\"v\"}"},
      {"escaped and odd names", "{\"\\u006d\":\"2\",\"Zed\":\"1\",\"a-b\":\"3\",\"\":\"4\"}"},
      {"the name being set, escaped", "{\"\\u007a\":\"old\",\"zz\":\"old\"}"},
      {"null", "null"},
      {"not strings", "{\"a\":1}"},
      {"nested", "{\"a\":{\"b\":\"c\"}}"},
      {"trailing comma", "{\"a\":\"1\",}"},
      {"unclosed string", "{\"a\":\"1}"},
      {"control byte in a string", "{\"a\":\"\x01\"}"},
      {"text after the object", "{\"a\":\"1\"} x"},
      {"two objects", "{}{}"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(store_.KeysPath(), c.text);
    // Restores owner-only mode each round so the permission check passes and only the file's text
    // decides the outcome.
    ASSERT_EQ(::chmod(store_.KeysPath().c_str(), 0600), 0);
    std::map<std::string, std::string> want;
    // The expected map comes from the JSON library's own reader; the store must agree with it on
    // every case, accepted or refused.
    auto decoded = json::Unmarshal(c.text, want);
    auto all = store_.All();
    auto set = store_.Set("zz", "new <value>");
    // An undecodable file makes All, Get and Set fail with the reader's error prefixed by the
    // path, and Set must leave the file byte for byte as it was.
    if (!decoded) {
      std::string err = "state: " + store_.KeysPath() + ": " + decoded.error().Text();
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().Text(), err);
      EXPECT_EQ(store_.Get("a").error().Text(), err);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Text(), err);
      EXPECT_EQ(ReadText(store_.KeysPath()), c.text);
      continue;
    }
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(*all, want);
    auto got = store_.Get("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->found, want.contains("a"));
    EXPECT_EQ(got->value, want.contains("a") ? want["a"] : "");
    ASSERT_TRUE(set) << set.error().Text();
    want["zz"] = "new <value>";
    // A successful Set replaces whatever layout was there with the library's indented form of the
    // merged map.
    EXPECT_EQ(ReadText(store_.KeysPath()), *json::MarshalIndent(want) + "\n");
    // Set once more over the file it wrote, before and after its own key.
    ASSERT_TRUE(store_.Set("a", "again"));
    ASSERT_TRUE(store_.Set("zzz", "last"));
    want["a"] = "again";
    want["zzz"] = "last";
    EXPECT_EQ(ReadText(store_.KeysPath()), *json::MarshalIndent(want) + "\n");
  }
}

TEST_F(StateTest, ConcurrentSetsAllSurvive) {
  // Eight processes each set 200 distinct keys at once; if any read-modify-write lost another's
  // update, fewer than 1600 keys would remain.
  constexpr int kProcs = 8, kKeys = 200;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < kKeys; k++) {
        // Children leave with _exit, which skips destructors and exit handlers, so teardown and
        // reporting stay with the parent; a failed Set shows as exit status 1.
        if (!store_.Set("p" + std::to_string(p) + "_" + std::to_string(k), "v")) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Every child must have exited normally with status 0, meaning all of its Sets succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = store_.All();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kProcs * kKeys));
}

TEST_F(StateTest, Retire) {
  const auto at = gotime::Time::Unix(1797196563);  // 2026-12-13T21:16:03Z
  ASSERT_EQ(::mkdir((home_ + "/Documents").c_str(), 0700), 0);
  WriteText(home_ + "/Documents/report.txt", "r");
  auto dest = store_.Retire(home_ + "/Documents/report.txt", at);
  ASSERT_TRUE(dest) << dest.error().Text();
  // The copy lands under retired/ and a folder named for the UTC time of at, followed by the path
  // relative to the home.
  EXPECT_EQ(*dest, store_.Dir() + "/retired/20261213T211603Z/Documents/report.txt");
  EXPECT_EQ(ReadText(*dest), "r");
  WriteText(home_ + "/Documents/report.txt", "again");
  // A second Retire at the same instant would land on the same destination, so it is refused and
  // the message names where the first copy went.
  EXPECT_EQ(store_.Retire(home_ + "/Documents/report.txt", at).error().Text(),
            "state: refused: " + home_ + "/Documents/report.txt is already retired at " + *dest);
  // The extension's own file may go; its keys, lock and retired folder may not.
  WriteText(store_.Dir() + "/own.db", "o");
  // Makes the keys and lock files exist, so the later cases naming them are refused for what they
  // are rather than reported missing.
  ASSERT_TRUE(store_.Set("k", "v"));
  EXPECT_TRUE(store_.Retire(store_.Dir() + "/own.db", at));

  // A link inside the home that leads out of it.
  std::string outside = dir_.Join("volume");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteText(outside + "/y", "y");
  // Data inside the home links to a directory outside it; Retire must follow the link and refuse,
  // naming the link in its message.
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/Data").c_str()), 0);
  ASSERT_EQ(::mkdir((home_ + "/.vormel/state/other").c_str(), 0700), 0);

  // The common tail of the refusals for anything under .vormel other than the extension's own
  // files.
  const std::string under = " is under " + home_ + "/.vormel and not the extension's own state";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"trailing slash", home_ + "/Documents/",
       "state: bad parameters: \"" + home_ + "/Documents/\" is not an absolute, clean path"},
      {"dot element", home_ + "/./x", "state: bad parameters: \"" + home_ + "/./x\" is not an absolute, clean path"},
      {"relative", "Documents/x", "state: bad parameters: \"Documents/x\" is not an absolute, clean path"},
      {"missing file", home_ + "/Documents/none", "state: not found: " + home_ + "/Documents/none"},
      {"missing folder", home_ + "/No/x", "state: not found: " + home_ + "/No/x"},
      {"the home", home_, "state: refused: " + home_ + " is outside HOME"},
      {"outside", dir_.Join("elsewhere"), "state: refused: " + dir_.Join("elsewhere") + " is outside HOME"},
      {"through a link", home_ + "/Data/y",
       "state: refused: " + outside + "/y is outside HOME; " + home_ + "/Data links to " + outside},
      {"keys file", store_.KeysPath(), "state: refused: " + store_.KeysPath() + under},
      {"lock file", store_.Dir() + "/.vormel-keys.lock",
       "state: refused: " + store_.Dir() + "/.vormel-keys.lock" + under},
      {"state folder", store_.Dir(), "state: refused: " + store_.Dir() + under},
      {"retired folder", store_.Dir() + "/retired", "state: refused: " + store_.Dir() + "/retired" + under},
      {"user root", home_ + "/.vormel", "state: refused: " + home_ + "/.vormel" + under},
      {"another extension", home_ + "/.vormel/state/other",
       "state: refused: " + home_ + "/.vormel/state/other" + under},
  };
  // Gives the outside path a file, so that case fails for lying outside HOME and not for being
  // missing.
  WriteText(dir_.Join("elsewhere"), "e");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_.Retire(c.path, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Besides its text, the refusal through a link carries ErrRefused for errors::Is.
  EXPECT_TRUE(errors::Is(store_.Retire(home_ + "/Data/y", at).error(), ErrRefused));
}

TEST(Open, BadParameters) {
  TempDir dir;
  // A home with a trailing slash, a name with an uppercase letter and an underscore, and a
  // relative home are each refused with ErrBadParameters.
  for (auto [home, name] : {std::pair{dir.path() + "/", "hello"}, std::pair{dir.path(), "My_Ext"},
                            std::pair{std::string("relative"), "hello"}}) {
    auto s = Store::Open(home, name, Production());
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrBadParameters)) << s.error().Text();
  }
}

}  // namespace
}  // namespace vormel::extension::state
