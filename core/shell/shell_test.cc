/*
 * Table-driven unit tests for the shell identity code: version parsing, printing and comparison,
 * banner matching, base names, identification order, validation messages, normalization and JSON
 * round trip, /etc/shells parsing and capability lookup. Each case loop streams its input into the
 * failure message so a failing row can be found.
 */
#include "core/shell/shell.h"

#include <gtest/gtest.h>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::shell {
namespace {

// Covers both part counts, the four-digit ceiling and leading zeros. It also covers each refusal:
// zero versions, one part, four parts, empty parts and letters.
TEST(ParseVersionTest, Cases) {
  struct Case {
    std::string_view text;
    bool ok;
    // Compared only when ok is true; refused cases leave the zero value.
    Version want;
  } cases[] = {
      {"5.2.37", true, {5, 2, 37}},
      {"5.9", true, {5, 9, 0}},
      {"05.1.0", true, {5, 1, 0}},
      {"9999.9999.9999", true, {9999, 9999, 9999}},
      {"0.0.0", false, {}},
      {"0.0", false, {}},
      {"5", false, {}},
      {"5.1.2.3", false, {}},
      {"5..1", false, {}},
      {"5.1.", false, {}},
      {"12345.1", false, {}},
      {"5.a", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto [v, ok] = ParseVersion(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(VersionTest, StringAndCompare) {
  EXPECT_EQ(Version{}.String(), "");
  EXPECT_EQ((Version{5, 9, 0}).String(), "5.9.0");
  EXPECT_LT((Version{4, 9, 9}).Compare({5, 0, 0}), 0);
  EXPECT_GT((Version{5, 1, 1}).Compare({5, 1, 0}), 0);
  EXPECT_TRUE((Version{5, 1, 0}).AtLeast({5, 1, 0}));
  EXPECT_FALSE((Version{5, 0, 18}).AtLeast({5, 1, 0}));
}

// The cases show that the version is cut at the first character that is not part of it, that a
// fourth part is dropped and that CRLF endings are accepted. They also show that dash, and a
// banner not at the start of the first line, are not recognised.
TEST(ParseVersionOutputTest, Banners) {
  struct Case {
    std::string_view output;
    bool ok;
    std::string_view name;
    std::string_view version;
  } cases[] = {
      {"GNU bash, version 3.2.57(1)-release (arm64-apple-darwin23)\nCopyright", true, "bash", "3.2.57"},
      {"GNU bash, version 5.2.37(1)-release (x86_64-pc-linux-gnu)\r\n", true, "bash", "5.2.37"},
      {"zsh 5.9 (x86_64-debian-linux-gnu)\n", true, "zsh", "5.9.0"},
      {"fish, version 4.1.2.3\n", true, "fish", "4.1.2"},
      {"fish, version 3.7.1", true, "fish", "3.7.1"},
      {"fish, version .3.7", false, "", ""},
      {"zsh 5..9", false, "", ""},  // "5." trimmed to "5": one part
      {"dash 0.5.12", false, "", ""},
      {"\nGNU bash, version 5.2.37", false, "", ""},  // banner must open the first line
      {"", false, "", ""},
  };
  // Name and version are compared only for ok rows, since a failed parse returns empty fields.
  for (const auto& c : cases) {
    auto got = ParseVersionOutput(c.output);
    EXPECT_EQ(got.ok, c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(got.name, c.name);
      EXPECT_EQ(got.version.String(), c.version);
    }
  }
}

// A login-shell dash is dropped once, and a lone dash or a trailing slash yields an empty name.
// NameOf accepts only names in the table.
TEST(BaseNameTest, LoginDashAndSeparators) {
  EXPECT_EQ(BaseName("/bin/-x"), "x");
  EXPECT_EQ(BaseName("-bash"), "bash");
  EXPECT_EQ(BaseName("/bin/-"), "");
  EXPECT_EQ(BaseName("/usr/bin/"), "");
  EXPECT_EQ(BaseName("zsh"), "zsh");
  EXPECT_EQ(NameOf("/usr/bin/-zsh"), std::make_pair(std::string("zsh"), true));
  EXPECT_EQ(NameOf("/usr/bin/python3"), std::make_pair(std::string(), false));
}

// One case per step of Identify: the banner beats the path, a known name gets no version, an empty
// base name gives the empty identity, and multiplexers are refused despite listing. The listed
// flag decides shell against program for an unknown name.
TEST(IdentifyTest, Steps) {
  struct Case {
    std::string_view path;
    std::string_view output;
    bool listed;
    Identity want;
  } cases[] = {
      // macOS /bin/sh answers as bash and is bash, at its own path.
      {"/bin/sh",
       "GNU bash, version 3.2.57(1)-release (arm64-apple-darwin23)\n",
       false,
       {"shell", "bash", "3.2.57", "/bin/sh"}},
      {"/bin/sh", "", false, {"shell", "sh", "", "/bin/sh"}},
      {"/usr/bin/dash", "/usr/bin/dash: 0: Illegal option --\n", false, {"shell", "dash", "", "/usr/bin/dash"}},
      {"/usr/bin/", "", true, {}},
      {"/usr/bin/tmux", "tmux 3.3a\n", true, {"program", "tmux", "", "/usr/bin/tmux"}},
      {"/opt/bin/elvish", "", true, {"shell", "elvish", "", "/opt/bin/elvish"}},
      {"/opt/bin/elvish", "", false, {"program", "elvish", "", "/opt/bin/elvish"}},
      {"/usr/bin/-x", "", false, {"program", "x", "", "/usr/bin/-x"}},
  };
  // Identity equality compares all four fields, so path and version are checked too.
  for (const auto& c : cases) {
    EXPECT_EQ(Identify(c.path, c.output, c.listed), c.want) << c.path << " " << c.output;
  }
}

// The filler pushes the output past 8192 bytes, so the resize cuts it mid-filler. Only the first
// line matters, so the zsh banner still identifies.
TEST(IdentifyTest, CutOutputStillIdentifies) {
  std::string out = "zsh 5.9 (x86_64-debian-linux-gnu)\n" + std::string(9000, 'x');
  out.resize(8192);
  EXPECT_EQ(Identify("/usr/bin/zsh", out, false), (Identity{"shell", "zsh", "5.9.0", "/usr/bin/zsh"}));
}

// Each message is checked in full, which pins both the order of checks in Validate and the
// sentinel prefix. Empty and unknown-kind identities must pass.
TEST(ValidateTest, Texts) {
  struct Case {
    Identity id;
    std::string_view err;  // empty: valid
  } cases[] = {
      {{"shell", "bash", "5.2.37", "/bin/bash"}, ""},
      {{}, ""},
      {{"other", "", "", ""}, ""},
      {{std::string(33, 'k'), "x", "", ""}, "shell: invalid identity: kind is 33 bytes, limit 32"},
      {{"shell", std::string(256, 'n'), "", ""}, "shell: invalid identity: name is 256 bytes, limit 255"},
      {{"shell", "ba\xffsh", "", ""}, "shell: invalid identity: name is not valid UTF-8"},
      {{"shell", "bash\xc2\x85", "", ""}, "shell: invalid identity: name holds control character U+0085"},
      {{"sh\tell", "bash", "", ""}, "shell: invalid identity: kind holds control character U+0009"},
      {{"shell", "bin/bash", "", ""}, "shell: invalid identity: name holds a path separator"},
      {{"shell", "bash", "", std::string(4097, 'p')}, "shell: invalid identity: path is 4097 bytes, limit 4096"},
      {{"shell", "bash", "", "/bin/\x7f"}, "shell: invalid identity: path holds control character U+007F"},
      {{"shell", "bash", "10000.0.0000000", ""}, "shell: invalid identity: version is 15 bytes"},
      {{"shell", "bash", "5.1", ""}, "shell: invalid identity: version \"5.1\" is not canonical major.minor.patch"},
      {{"shell", "bash", "05.1.0", ""},
       "shell: invalid identity: version \"05.1.0\" is not canonical major.minor.patch"},
      {{"shell", "bash", "0.0.0", ""}, "shell: invalid identity: version \"0.0.0\" is not canonical major.minor.patch"},
      {{"program", "", "", "/x"}, "shell: invalid identity: kind \"program\" with no name"},
  };
  for (const auto& c : cases) {
    auto st = c.id.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.err;
      EXPECT_EQ(st.error().Text(), c.err);
      // Every failure must also match the sentinel through errors::Is, not only by text.
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidIdentity));
    }
  }
}

// Unknown kinds normalize to empty while known ones stay. OmitEmpty makes the empty identity
// marshal as "{}", and a full identity must unmarshal back to an equal value.
TEST(IdentityTest, NormalizedAndJSON) {
  Identity id{"daemon", "x", "", "/x"};
  EXPECT_EQ(id.Normalized().Kind, "");
  EXPECT_EQ((Identity{"program", "x", "", ""}).Normalized().Kind, "program");
  EXPECT_EQ(*json::Marshal(Identity{}), "{}");
  Identity bash{"shell", "bash", "5.2.15", "/bin/bash"};
  auto text = json::Marshal(bash);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"kind":"shell","name":"bash","version":"5.2.15","path":"/bin/bash"})");
  Identity back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, bash);
}

// The input mixes a comment line, an indented line with a trailing comment, a multiplexer, a
// relative path, a path with a space, a blank line and a CRLF ending. Only the four absolute
// single-word paths survive.
TEST(ShellListTest, ParseAndLists) {
  auto list = ParseShellList(
      "# /etc/shells: valid login shells\n"
      "/bin/sh\n"
      "  /usr/bin/bash   # trailing comment\n"
      "/usr/bin/tmux\n"
      "relative/zsh\n"
      "/opt/with space/fish\n"
      "\t\n"
      "/usr/local/bin/xonsh\r\n");
  EXPECT_EQ(list.paths, (std::set<std::string>{"/bin/sh", "/usr/bin/bash", "/usr/bin/tmux", "/usr/local/bin/xonsh"}));
  EXPECT_TRUE(list.Lists("/bin/sh"));
  EXPECT_TRUE(list.Lists("/bin/bash"));  // by base name
  EXPECT_TRUE(list.Lists("/home/u/.local/bin/xonsh"));
  // tmux is in paths, but Lists still refuses it.
  EXPECT_FALSE(list.Lists("/usr/bin/tmux"));
  // The parser skipped relative/zsh, so zsh is not listed.
  EXPECT_FALSE(list.Lists("/usr/bin/zsh"));
  // An empty base name never matches names.
  EXPECT_FALSE(list.Lists("/usr/bin/"));
}

// Cases sit on and between each shell's row thresholds, beyond the last row, on versionless shells
// and on the three default paths. Version is the chosen row's threshold, not the input version.
TEST(LookupTest, Rows) {
  struct Case {
    Identity id;
    int paste;
    int queries;
    bool retitles;
    bool kitty;
    bool def;
    Version from;
  } cases[] = {
      {{"shell", "bash", "3.2.57", ""}, kPasteTyped, kQueriesNone, false, false, false, {0, 0, 0}},
      {{"shell", "bash", "4.4.0", ""}, kPasteConsumed, kQueriesNone, false, false, false, {4, 4, 0}},
      {{"shell", "bash", "5.2.15", ""}, kPasteEveryPrompt, kQueriesNone, false, false, false, {5, 1, 0}},
      {{"shell", "zsh", "5.9.0", ""}, kPasteEveryPrompt, kQueriesNone, false, false, false, {5, 1, 0}},
      {{"shell", "zsh", "5.0.8", ""}, kPasteTyped, kQueriesNone, false, false, false, {0, 0, 0}},
      {{"shell", "fish", "2.5.0", ""}, kPasteTyped, kQueriesNone, true, false, false, {0, 0, 0}},
      {{"shell", "fish", "4.0.9", ""}, kPasteEveryPrompt, kQueriesNone, true, true, false, {4, 0, 0}},
      {{"shell", "fish", "4.1.2", ""}, kPasteEveryPrompt, kQueriesAtStart, true, true, false, {4, 1, 0}},
      {{"shell", "fish", "4.2.0", ""}, kPasteEveryPrompt, kQueriesEveryPrompt, true, true, false, {4, 2, 0}},
      {{"shell", "fish", "7.0.0", ""}, kPasteEveryPrompt, kQueriesEveryPrompt, true, true, false, {4, 2, 0}},
      {{"shell", "dash", "", ""}, kPasteTyped, kQueriesNone, false, false, false, {0, 0, 0}},
      {{"shell", "sh", "9.9.9", ""}, kPasteTyped, kQueriesNone, false, false, false, {0, 0, 0}},
      // Safe default: empty version of a banner shell, programs, unknown shells.
      {{"shell", "bash", "", ""}, kPasteTyped, kQueriesUnknown, false, false, true, {0, 0, 0}},
      {{"program", "bash", "5.2.15", ""}, kPasteTyped, kQueriesUnknown, false, false, true, {0, 0, 0}},
      {{"shell", "elvish", "", ""}, kPasteTyped, kQueriesUnknown, false, false, true, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = Lookup(c.id);
    // SCOPED_TRACE labels each failure with the identity's name and version.
    SCOPED_TRACE(c.id.Name + " " + c.id.Version);
    EXPECT_EQ(got.Paste, c.paste);
    EXPECT_EQ(got.Queries, c.queries);
    EXPECT_EQ(got.RetitlesEveryPrompt, c.retitles);
    EXPECT_EQ(got.KittyKeyboard, c.kitty);
    EXPECT_EQ(got.Default, c.def);
    EXPECT_EQ(got.Version, c.from);
    // Fish is the only non-POSIX entry, and the default reports POSIX too.
    EXPECT_TRUE(got.POSIX || got.Name == "fish");
  }
  // The default has no name and carries the fixed evidence text.
  auto def = Lookup({"shell", "bash", "", ""});
  EXPECT_EQ(def.Name, "");
  EXPECT_EQ(def.Evidence, "safe default: unknown program, unknown shell or unknown version (see defaultCapabilities)");
  // Startup kinds come from the shell entry, not the row, so fish 3.6.0 and dash with no version
  // still get their shell's values.
  auto fish = Lookup({"shell", "fish", "3.6.0", ""});
  EXPECT_FALSE(fish.POSIX);
  EXPECT_EQ(fish.StartupStyle, kStartupFishConfig);
  EXPECT_EQ(Lookup({"shell", "bash", "5.2.15", ""}).StartupStyle, kStartupBashProfile);
  EXPECT_EQ(Lookup({"shell", "zsh", "5.9.0", ""}).StartupStyle, kStartupZprofile);
  EXPECT_EQ(Lookup({"shell", "dash", "", ""}).StartupStyle, kStartupNone);
}

}  // namespace
}  // namespace vormel::shell
