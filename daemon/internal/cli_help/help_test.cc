/*
 * Tests the help tree over a small fixture: how paths are wired, the fatal lookup of a missing
 * node, the exact layout of verb and group help, how rows wrap, how flag rows are named, and how
 * ParseVerbFlags ends in help, a usage error or leftover arguments. It also checks exit statuses
 * and the shell helpers: quoting, the terminal check and the y/N prompt. Most tests build a fresh
 * Fixture; the tree only calls its factory from NewFlagSet, after the constructor has run
 * WirePaths. Output printed during parsing is caught by routing WriteStdout through Captured.
 * Quoting is checked by a real shell through popen.
 */
#include "daemon/internal/cli_help/help.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/pty_pair.h"
#include "daemon/internal/cli_help/shell.h"

namespace vormel::cli_help {
namespace {

// A small tree shaped like a program's: a group with a leaf that has
// argument rows and flags, and a leaf without flags.
struct Fixture {
  // The tree keeps the address of this member, so copying a Fixture would leave the copy's tree
  // pointing at the original's root.
  Node root;
  Tree tree;
  Fixture()
      : root{"prog",
             "",
             "",
             {},
             {Node{"devices",
                   "manage device keys",
                   "",
                   {},
                   {Node{"approve",
                         "approve a pending knock (bare = the first asking key)",
                         "[<#>|<fp>]",
                         {{"<#>", "the pending knock at that number in the queue"},
                          {"<fp>", "the pending knock with that exact SHA256: fingerprint"}},
                         {},
                         {}}},
                   {}},
              Node{"docs", "print the reference", "", {}, {}, {}}},
             {}},
        tree(&root, [](const Node& n) -> std::optional<FlagSet> {
          // Only approve gets flags; the group and docs get none, which is why the docs usage line
          // has no "[flags]".
          if (n.name != "approve") return std::nullopt;
          // The factory is only called after the constructor's WirePaths, so n.path is already
          // "prog devices approve" here.
          FlagSet fs(n.path);
          // Back-quoted words name the value (<role>, <dir>); label has none and shows <string>.
          // Rows come out sorted by name (data-dir, label, role, v), not in this order.
          fs.String("role", "owner", "device `role` for the key");
          fs.String("data-dir", "", "data `dir` (default: installed boot unit)");
          fs.String("label", "", "a label for the key");
          fs.Bool("v", false, "verbose");
          return fs;
        }) {
    // An empty parent makes the root's path just its own name, "prog".
    WirePaths(root, "");
  }
  const Node& Approve() const { return tree.At({"devices", "approve"}); }
};

// Splits on line feeds without a trailing empty piece: "a\nb\n" gives {"a", "b"}, and "a\n\nb"
// keeps the empty middle line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find('\n', i);
    out.push_back(s.substr(i, j - i));
    // With no further line feed, substr(i, npos - i) takes the rest of the string.
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

TEST(Tree, PathsAreWiredFromTheRoot) {
  Fixture f;
  EXPECT_EQ(f.Approve().path, "prog devices approve");
  EXPECT_EQ(f.tree.VerbName(f.Approve()), "devices approve");
  EXPECT_EQ(f.tree.At({}).path, "prog");
  // Child returns null for an unknown name; At would stop the program instead.
  EXPECT_EQ(f.root.Child("nope"), nullptr);
}

TEST(TreeDeathTest, MissingNodeIsAProgramFault) {
  Fixture f;
  // EXPECT_DEATH matches a regular expression, so the brackets are escaped.
  EXPECT_DEATH((void)f.tree.At({"devices", "frob"}), "help tree has no node \\[devices frob\\]");
}

// The leaf help's worked layout: a head row of 9, its rows behind 12
// blanks, the widest shown prefix (the data-dir flag row) sets the column.
TEST(Tree, LeafHelpLaysOutArgumentAndFlagRows) {
  Fixture f;
  auto fs = f.tree.NewFlagSet(f.Approve());
  ASSERT_TRUE(fs);
  std::string help = f.tree.VerbHelp(f.Approve(), &*fs);
  auto lines = Lines(help);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "prog devices approve — approve a pending knock (bare = the first asking key)");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  EXPECT_EQ(lines[3], "  prog devices approve [<#>|<fp>] [flags]");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "  approve");
  std::string col(33, ' ');
  // "<#>" ends at column 12 + 3 = 15, and its summary starts at column 33. That column is the
  // widest shown prefix, 12 + 18 for "[--data-dir <dir>]", plus a gap of 3.
  EXPECT_EQ(lines[6],
            std::string(12, ' ') + "<#>" + std::string(33 - 15, ' ') + "the pending knock at that number in the queue");
  EXPECT_TRUE(lines[7].starts_with(std::string(12, ' ') + "<fp>"));
  EXPECT_EQ(lines[8], std::string(12, ' ') + "[--data-dir <dir>]   data dir (default: installed boot unit)");
  // label's usage has no back-quoted word, so its value is named by the kind, <string>.
  EXPECT_TRUE(lines[9].starts_with(std::string(12, ' ') + "[--label <string>]"));
  // "[--role <role>]" is 15 wide and ends at 27; the back-quotes around "role" are gone from the
  // summary.
  EXPECT_TRUE(
      lines[10].starts_with(std::string(12, ' ') + "[--role <role>]" + std::string(33 - 27, ' ') + "device role"));
  // A bool flag with no back-quoted word shows no value: "[--v]" is 5 wide, ends at 17 and pads 16
  // to the column.
  EXPECT_EQ(lines[11], std::string(12, ' ') + "[--v]" + std::string(33 - 17, ' ') + "verbose");
  EXPECT_TRUE(help.ends_with("verbose\n"));
  // The help ends with one line feed, with no blank line after the last row.
  EXPECT_FALSE(help.ends_with("\n\n"));
  for (const auto& l : lines) EXPECT_LE(TextWidth(l), 100u) << l;
}

TEST(Tree, HelpWithoutFlagsHasNoFlagsMark) {
  Fixture f;
  const Node& docs = f.tree.At({"docs"});
  // docs has no flag set, so its help has no "[flags]" and no rows, only the head, usage and a
  // single closing line feed.
  EXPECT_EQ(f.tree.Help(docs), "prog docs — print the reference\n\nUsage:\n  prog docs\n");
  std::string group = f.tree.Help(f.tree.At({"devices"}));
  // The group column is also 33: the listing includes approve's flag rows, with the widest shown
  // prefix at 30, plus 3. So "  approve" (9) is padded by 24.
  EXPECT_TRUE(
      group.starts_with("prog devices — manage device keys\n\nUsage:\n  prog devices <command>\n\nCommands:\n"
                        "  approve" +
                        std::string(24, ' ') + "approve a pending"))
      << group;
  // The group listing shows the leaf's flag rows from the factory.
  EXPECT_NE(group.find("[--data-dir <dir>]"), std::string::npos);
}

TEST(RenderRows, WrapsAtWordsAndKeepsTheFloor) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<std::string> want;
  };
  std::string long_words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj";
  // White space only stays as given after the 3-space gap. The 40-w word exceeds max(97 - 70, 30)
  // = 30 and gets its own line. "—é" is two code points, as wide as "ab". The argument row sits
  // behind the widest verb, 6 + 3 = 9, and its summary follows 3 blanks later.
  std::vector<Case> cases = {
      {"short stays on one line", {{"  x", "one two", false}}, {"  x   one two"}},
      {"no summary", {{"  x", "", false}}, {"  x"}},
      {"only white space stays as it is", {{"  x", "   ", false}}, {"  x      "}},
      {"wraps at 97 minus the column",
       {{std::string(80, 'p'), long_words, false}},
       // L = max(97 - 80, 30) = 30: "aaaa bbbb cccc dddd eeee ffff" is 29.
       {std::string(80, 'p') + "   aaaa bbbb cccc dddd eeee ffff", std::string(83, ' ') + "gggg hhhh iiii jjjj"}},
      {"a word longer than the line stands alone",
       {{std::string(70, 'p'), "a " + std::string(40, 'w') + " b", false}},
       {std::string(70, 'p') + "   a", std::string(73, ' ') + std::string(40, 'w'), std::string(73, ' ') + "b"}},
      {"multi-byte prefixes align by code points",
       {{"  —é", "first", false}, {"  ab", "second", false}},
       {"  —é   first", "  ab   second"}},
      {"argument rows sit behind the widest verb",
       {{"  verb", "", false}, {"<a>", "arg", true}},
       {"  verb", std::string(9, ' ') + "<a>   arg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const auto& l : c.want) want += l + "\n";
    EXPECT_EQ(RenderRows(c.rows), want);
  }
}

// Rows come sorted by name (at, b, n, s). A back-quoted word names the value even on a bool and
// loses its quotes in the summary. Without one, Int64 shows <int> and String shows <string>, even
// when the usage is empty.
TEST(FlagRows, NamesTheValueFromBackQuotesOrTheKind) {
  FlagSet fs("t");
  fs.Int64("n", 0, "how many");
  fs.String("at", "", "the `place` to go");
  fs.Bool("b", false, "a `switch` named anyway");
  fs.String("s", "", "");
  auto rows = FlagRows(&fs);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].prefix, "[--at <place>]");
  EXPECT_EQ(rows[0].summary, "the place to go");
  EXPECT_EQ(rows[1].prefix, "[--b <switch>]");
  EXPECT_EQ(rows[2].prefix, "[--n <int>]");
  EXPECT_EQ(rows[3].prefix, "[--s <string>]");
  for (const auto& r : rows) EXPECT_TRUE(r.arg_row);
  EXPECT_TRUE(FlagRows(nullptr).empty());
}

// The lambda captures this, so a Captured must stay where it was built while the hook is in place.
struct Captured {
  std::string out;
  osys::Override<std::function<void(std::string_view)>> hook{WriteStdout,
                                                             [this](std::string_view s) { out.append(s); }};
};

TEST(ParseVerbFlags, HelpFlagErrorsAndResiduals) {
  Fixture f;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool handled;
    std::string err_prefix;  // empty: success
    std::vector<std::string> rest;
  };
  // Parsing stops at the first positional, so "-h" after "3" is left over rather than answered. A
  // help word among the flags still ends the verb after the flags before it are read.
  std::vector<Case> cases = {
      {"help first", {"-h"}, true, "", {}},
      {"help among the flags", {"--role", "viewer", "--help"}, true, "", {}},
      {"help after a positional is positional", {"3", "-h"}, false, "", {"3", "-h"}},
      {"undefined flag", {"--bogus"}, false, "devices approve: flag provided but not defined: -bogus\n\n", {}},
      {"missing value", {"--role"}, false, "devices approve: flag needs an argument: -role\n\n", {}},
      {"flags then positional", {"--v", "--label=x", "2"}, false, "", {"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and flag set per case keep one case's output and parse state out of the
    // next.
    Captured cap;
    auto fs = f.tree.NewFlagSet(f.Approve());
    auto r = f.tree.ParseVerbFlags(f.Approve(), *fs, c.args);
    if (!c.err_prefix.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), ErrUsage));
      EXPECT_TRUE(errors::Is(r.error(), ErrFlagUsage));
      // The error text is "<verb name>: <flag message>", a blank line, then the verb help with its
      // flag rows, as rendered from the same flag set after the failed parse.
      EXPECT_EQ(r.error().Text(), c.err_prefix + f.tree.VerbHelp(f.Approve(), &*fs));
      EXPECT_EQ(ExitStatusFor(r.error()), 64);
      EXPECT_EQ(cap.out, "");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.handled);
    if (c.handled) {
      EXPECT_EQ(cap.out, f.tree.VerbHelp(f.Approve(), &*fs));
    } else {
      EXPECT_EQ(cap.out, "");
      EXPECT_EQ(fs->Args(), c.rest);
    }
  }
}

TEST(UsageErrors, CarryTheHelpAndStatus) {
  Fixture f;
  auto fs = f.tree.NewFlagSet(f.Approve());
  // Both words are positional and stay as residuals. RejectResiduals names them joined by spaces
  // and carries Help, without flag rows, unlike UsageErrorFlags below.
  ASSERT_TRUE(fs->Parse({"a", "b"}));
  auto st = f.tree.RejectResiduals(f.Approve(), *fs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "devices approve: unexpected argument(s): a b\n\n" + f.tree.Help(f.Approve()));
  EXPECT_EQ(ExitStatusFor(st.error()), 64);
  auto with_flags = f.tree.UsageErrorFlags(f.Approve(), *fs, "x %d", 3);
  EXPECT_EQ(with_flags.Text(), "x 3\n\n" + f.tree.VerbHelp(f.Approve(), &*fs));

  // A second Parse with no arguments leaves nothing over, so RejectResiduals succeeds.
  ASSERT_TRUE(fs->Parse({}));
  EXPECT_TRUE(f.tree.RejectResiduals(f.Approve(), *fs));

  // The status of the outermost carrier wins; a wrapped usage error still
  // counts when nothing outside it chooses.
  auto usage = UsageError(errors::New("bad"), "");
  // With empty help, no blank line is added and the text is err's alone.
  EXPECT_EQ(usage.Text(), "bad");
  EXPECT_EQ(ExitStatusFor(errors::Wrap("ctx", usage)), 64);
  EXPECT_EQ(ExitStatusFor(WithExitStatus(usage, 3)), 3);
  // A chosen status of 0 is reported as is, although an error is present.
  EXPECT_EQ(ExitStatusFor(WithExitStatus(errors::New("x"), 0)), 0);
  EXPECT_EQ(ExitStatusFor(errors::New("plain")), 1);
  // A default-built Error counts as no error.
  EXPECT_EQ(ExitStatusFor(errors::Error()), 0);
}

TEST(Requested, OnlyTheFourHelpWordsFirst) {
  for (std::string w : {"-h", "--h", "-help", "--help"}) EXPECT_TRUE(Requested({w})) << w;
  // Only these four spellings count: "---help", "-H", "h" and a bare "help" are not help words.
  for (std::string w : {"h", "---help", "-H", "help", ""}) EXPECT_FALSE(Requested({w})) << w;
  EXPECT_FALSE(Requested({}));
  // A help word that is not first is not a request.
  EXPECT_FALSE(Requested({"x", "-h"}));
}

TEST(ReplaceProgramName, WholeWordsNotFollowedByADash) {
  struct Case {
    std::string in, want;
  };
  // Back-quotes, periods, spaces and line feeds all count as word edges. "vormel" is shorter and
  // stays. "vormeldx" and "xvormeld" are not whole words.
  std::vector<Case> cases = {
      {"run vormeld", "run vormeldb"},
      {"vormeld status", "vormeldb status"},
      {"`vormeld`.", "`vormeldb`."},
      {"vormeld-guard stays", "vormeld-guard stays"},
      {"vormel stays, vormeldx too, xvormeld too", "vormel stays, vormeldx too, xvormeld too"},
      {"vormeld vormeld\nvormeld", "vormeldb vormeldb\nvormeldb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceProgramName(c.in, "vormeld", "vormeldb"), c.want) << c.in;
}

TEST(ShellCommandLine, QuotesOnlyWhatNeedsIt) {
  // Letters, digits and "_-./:=@,+" pass bare, so paths, assignments and user@host need no quotes.
  EXPECT_EQ(ShellCommandLine({"/usr/local/bin/x", "a=b,c+d:e", "u@h", "-x_y"}), "/usr/local/bin/x a=b,c+d:e u@h -x_y");
  // A single quote becomes '\'' inside the quotes, and the empty word becomes '' so it stays a
  // word.
  EXPECT_EQ(ShellCommandLine({"echo", "it's", ""}), "echo 'it'\\''s' ''");
  EXPECT_EQ(ShellCommandLine({"a b", "$HOME", "x;y", "é"}), "'a b' '$HOME' 'x;y' 'é'");
  EXPECT_EQ(ShellCommandLine({}), "");
  EXPECT_TRUE(NeedsShellQuote(""));
  EXPECT_FALSE(NeedsShellQuote("Az09_-./:=@,+"));
}

// The shell reads the line back as the same words.
TEST(ShellCommandLine, ShellReadsTheWordsBack) {
  std::vector<std::string> words = {"it's",      "",   "a b", "$HOME",  "`id`",      "x\ny",  "back\\slash",
                                    "*",         "~",  "-n",  "'",      "''",        "\"q\"", "é—",
                                    "a=b,c+d:e", "!x", "#c",  "tab\tx", "semi;colon"};
  std::string line = ShellCommandLine(words);
  // printf '%s\0' prints each word with a NUL after it. That lets empty words and words with line
  // feeds or tabs be split back exactly after /bin/sh has read the line.
  std::FILE* p = ::popen(("printf '%s\\0' " + line).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  for (int c; (c = std::fgetc(p)) != EOF;) out += char(c);
  EXPECT_EQ(::pclose(p), 0);
  std::vector<std::string> back;
  for (std::size_t i = 0, j; (j = out.find('\0', i)) != std::string::npos; i = j + 1)
    back.push_back(out.substr(i, j - i));
  EXPECT_EQ(back, words) << line;
}

// Runs f with standard input on fd, then puts standard input back.
template <class F>
void WithStdin(int fd, F f) {
  // A duplicate of the original descriptor is kept so dup2 can put it back even if f closes
  // descriptor 0.
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fd, STDIN_FILENO), 0);
  f();
  ASSERT_GE(::dup2(saved, STDIN_FILENO), 0);
  ::close(saved);
}

TEST(StdinIsTerminal, PipeIsNotNullDeviceIs) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is not a character device, so the check says no.
  WithStdin(p[0], [] { EXPECT_FALSE(StdinIsTerminal()); });
  ::close(p[0]);
  ::close(p[1]);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // /dev/null is a character device, and StdinIsTerminal only tests for one, so it counts as a
  // terminal, like the pty slave below.
  WithStdin(null, [] { EXPECT_TRUE(StdinIsTerminal()); });
  ::close(null);
  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty);
  WithStdin(pty->slave(), [] { EXPECT_TRUE(StdinIsTerminal()); });
  WithStdin(STDIN_FILENO, [] {
    // A descriptor that is not open: the status query fails.
    ::close(STDIN_FILENO);
    EXPECT_FALSE(StdinIsTerminal());
  });
}

TEST(Confirm, YesOnlyForYOrYes) {
  struct Case {
    std::string input;
    bool want;
  };
  std::vector<Case> cases = {
      {"y\n", true}, {"YES\n", true}, {" Yes \r\n", true}, {"yes", true},     {"n\n", false},
      {"\n", false}, {"", false},     {"yess\n", false},   {"y es\n", false}, {std::string(100, 'y') + "\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::FILE* in = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size() ? c.input.size() : 1, "r");
    if (c.input.empty()) std::fgetc(in);  // an empty stream: at end of input from the start
    char* errbuf = nullptr;
    std::size_t errlen = 0;
    std::FILE* err = ::open_memstream(&errbuf, &errlen);
    EXPECT_EQ(Confirm("fix: remove it", in, err), c.want);
    // The memory stream is closed before errbuf is read, so its buffer and length are final.
    std::fclose(err);
    // The prompt is the question plus "? [y/N] ", whatever the answer.
    EXPECT_EQ(std::string(errbuf, errlen), "fix: remove it? [y/N] ");
    std::free(errbuf);
    std::fclose(in);
  }
  // The null device as standard input: end of input is no.
  std::FILE* null = std::fopen("/dev/null", "r");
  std::FILE* err = std::fopen("/dev/null", "w");
  EXPECT_FALSE(Confirm("q", null, err));
  std::fclose(null);
  std::fclose(err);
}

}  // namespace
}  // namespace vormel::cli_help
