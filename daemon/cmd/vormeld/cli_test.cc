// The command line's frame, through the built program: what it prints where,
// and its exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/options.h"

extern char** environ;

namespace {

using vormel::testsupport::ReadText;
using vormel::testsupport::TempDir;

using vormel::vormeld::testing::Ran;

// Runs the program with standard input from `stdin_path` and both outputs
// into files.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_path = "/dev/null", const std::string& stdout_path = "") {
  return vormel::vormeld::testing::RunProgram(program, args, {.stdin_path = stdin_path, .stdout_path = stdout_path});
}

// Runs the production build with standard input from /dev/null.
Ran Vormeld(const std::vector<std::string>& args) { return RunProgram(VORMELD_PATH, args); }

// Splits on newlines; a trailing newline adds no empty line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Entry, TopLevelHelpWithAndWithoutHelpWord) {
  Ran bare = Vormeld({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(
      bare.out.starts_with("vormeld — Vormel PTY service daemon\n\nUsage:\n  vormeld <command> [flags]\n\n"
                           "Commands:\n  serve "))
      << bare.out;
  EXPECT_TRUE(
      bare.out.ends_with("\n\nRun 'vormeld <command> --help' for that command's help; auth, devices and tenant\n"
                         "act on the INVOKING user only. There is no cross-user enrolment verb:\n"
                         "each user enrols their own key.\n"));
  // Each help word on its own prints the same text as no words at all.
  for (std::string w : {"--help", "-h", "--h", "-help"}) {
    Ran r = Vormeld({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, bare.out) << w;
  }
  // serve's rows are exactly the flags its parser takes.
  for (std::string f : {"[--data-dir <dir>]", "[--instance-id <id>]", "[--no-local]", "[--register-socket <path>]",
                        "[--socket <path>]"}) {
    EXPECT_NE(bare.out.find(f), std::string::npos) << f;
  }
  // No line of the top-level help may be wider than 100 characters.
  for (const auto& l : Lines(bare.out)) {
    std::size_t width = 0;
    // Counts characters, not bytes. Bytes of the form 10xxxxxx continue a UTF-8 character, so the
    // three-byte dash counts once.
    for (unsigned char c : l) width += (c & 0xC0) != 0x80;
    EXPECT_LE(width, 100u) << l;
  }
}

// Usage errors: the message, a blank line and the help on standard error,
// nothing on standard output, status 64.
TEST(Entry, UsageErrorsGoToStandardErrorWithTheHelp) {
  // The help texts each usage error should end with are taken from the program itself, so the test
  // follows their wording.
  std::string top = Vormeld({}).out;
  std::string docs_help = Vormeld({"docs", "--help"}).out;
  std::string version_help = Vormeld({"version", "-h"}).out;
  std::string show_help = Vormeld({"skill", "show", "--help"}).out;
  ASSERT_TRUE(docs_help.starts_with("vormeld docs — print the full CLI reference"));
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // %q quoting escapes an inner quote, so fr"ob is reported as "fr\"ob". Each expected error is
  // the message, a blank line, the help and a final newline.
  std::vector<Case> cases = {
      {{"frobnicate"}, "vormeld: unknown command \"frobnicate\"\n\n" + top + "\n"},
      {{"fr\"ob"}, "vormeld: unknown command \"fr\\\"ob\"\n\n" + top + "\n"},
      {{"docs", "extra"}, "vormeld: docs: unexpected argument(s): extra\n\n" + docs_help + "\n"},
      {{"version", "a", "b"}, "vormeld: version: unexpected argument(s): a b\n\n" + version_help + "\n"},
      {{"skill", "show", "x"}, "vormeld: skill show: unexpected argument(s): x\n\n" + show_help + "\n"},
      {{"skill", "frob"}, "vormeld: skill: unknown subcommand \"frob\"\n\n" + Vormeld({"skill"}).out + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Ran r = Vormeld(c.args);
    // Every case must exit with the usage status 64.
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
  }
}

TEST(Entry, ServeKeepsItsOwnUsageAnswer) {
  // serve answers with its own usage text rather than the tree's, but still exits 64 and leaves
  // standard output empty.
  Ran r = Vormeld({"serve", "--bogus"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("flag provided but not defined: --bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usage: vormeld serve [flags]"), std::string::npos) << r.err;
  Ran h = Vormeld({"serve", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with("usage: vormeld serve [flags]\n"));
}

TEST(Entry, HiddenModesKeepTheirAnswers) {
  // Not started by the root daemon: the child refuses.
  Ran child = Vormeld({"child"});
  EXPECT_EQ(child.status, 1) << child.err;
  EXPECT_TRUE(child.err.starts_with("vormeld: refusing to run as child: ")) << child.err;
  EXPECT_EQ(child.out, "");
  // harness-sweep and holder both answer bad words with status 64 and a line beginning "vormeld:
  // ".
  Ran sweep = Vormeld({"harness-sweep", "--bogus"});
  EXPECT_EQ(sweep.status, 64) << sweep.err;
  EXPECT_TRUE(sweep.err.starts_with("vormeld: ")) << sweep.err;
  Ran holder = Vormeld({"holder"});
  EXPECT_EQ(holder.status, 64) << holder.err;
  EXPECT_TRUE(holder.err.starts_with("vormeld: holder: ")) << holder.err;
}

// A verb group alone, or with a help word, prints the group's help from the tree.
TEST(Entry, VerbGroupAlonePrintsItsHelp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"extension"}, {"extension", "--help"}}) {
    Ran h = Vormeld(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_TRUE(
        h.out.starts_with("vormeld extension — box extensions: install once, enable per account\n\nUsage:\n"
                          "  vormeld extension <command>\n"))
        << h.out;
  }
}

TEST(Version, NotRunningFormIsWhatTheProbeReads) {
  Ran v = Vormeld({"version"});
  EXPECT_EQ(v.status, 0);
  auto lines = Lines(v.out);
  // Exactly two lines: the version line and the daemon's state.
  ASSERT_EQ(lines.size(), 2u) << v.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(vormeld v\S+ \(installed\))"))) << lines[0];
  EXPECT_EQ(lines[1], "daemon not running");
  // --version prints exactly what version prints.
  EXPECT_EQ(Vormeld({"--version"}).out, v.out);
  Ran extra = Vormeld({"--version", "x"});
  EXPECT_EQ(extra.status, 64);
  EXPECT_TRUE(extra.err.starts_with("vormeld: version: unexpected argument(s): x\n\n")) << extra.err;
  // The root parent's payload probe runs the program the same way.
  auto probed = vormel::root_serve::ProbeBuildVersion(VORMELD_PATH);
  ASSERT_TRUE(probed);
  EXPECT_EQ("vormeld " + *probed + " (installed)", lines[0]);
}

TEST(Entry, LostOutputIsAFailure) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"docs"}, {"--help"}, {"version"}, {"skill", "show"}}) {
    SCOPED_TRACE(args[0]);
    // /dev/full fails every write with ENOSPC, so each command, whatever it prints, must exit 1
    // with only the write error.
    Ran r = RunProgram(VORMELD_PATH, args, "/dev/null", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vormeld: write /dev/stdout: no space left on device\n");
  }
}

TEST(Entry, ElevatedRunBannerComesFirst) {
  Ran r = Vormeld({"--elevated-run", "docs"});
  EXPECT_EQ(r.status, 0);
  // The banner names the effective uid this test runs under.
  std::string banner = "vormeld: elevated run started (uid " + std::to_string(::geteuid()) + ")\n";
  EXPECT_TRUE(r.out.starts_with(banner + "# vormeld — CLI reference\n")) << r.out.substr(0, 200);
  // A failing nested run still shows the banner, then its own error.
  Ran bad = Vormeld({"--elevated-run", "frobnicate"});
  EXPECT_EQ(bad.status, 64);
  // Only the banner reaches standard output; the nested run's error goes to standard error.
  EXPECT_EQ(bad.out, banner);
  EXPECT_TRUE(bad.err.starts_with("vormeld: unknown command \"frobnicate\"\n\n"));
}

TEST(Channel, BuildWithoutAValidChannelRunsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"child"}, {"--version"}, {"holder", "x"}, {"docs"}, {"--help"}, {"frobnicate"}}) {
    // A build whose channel word does not parse: every invocation, hidden modes included, exits 1
    // with no output.
    Ran r = RunProgram(VORMELD_NOCHANNEL_PATH, args);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vormeld: this build carries no release channel: rebuild with ")) << r.err;
    EXPECT_NE(r.err.find("(or =beta): channel: unknown channel \"nightly\""), std::string::npos) << r.err;
    // Exactly one newline, so the channel error is the only line written.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

// The docs: one section per node in tree order, every help block fenced.
TEST(Docs, OneFencedSectionPerNode) {
  Ran r = Vormeld({"docs"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("# vormeld — CLI reference\n\n"));
  std::vector<std::string> sections;
  int fences = 0;
  bool in_fence = false;
  for (const auto& l : Lines(r.out)) {
    // A fence line toggles the state. Headings count only outside fences, and a heading inside one
    // fails the test.
    if (l == "```") {
      fences++;
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence && l.starts_with("## ")) sections.push_back(l.substr(3));
    EXPECT_FALSE(in_fence && l.starts_with("## ")) << l;
  }
  EXPECT_FALSE(in_fence);
  const std::vector<std::string> want = {
      "vormeld",
      "vormeld serve",
      "vormeld tenant",
      "vormeld tenant add",
      "vormeld auth",
      "vormeld devices",
      "vormeld devices list",
      "vormeld devices approve",
      "vormeld devices revoke",
      "vormeld devices role",
      "vormeld service",
      "vormeld service print",
      "vormeld service print-aqua",
      "vormeld policy",
      "vormeld policy allow-uid",
      "vormeld local",
      "vormeld socket",
      "vormeld shared-uploads",
      "vormeld extension",
      "vormeld extension install",
      "vormeld extension update",
      "vormeld extension uninstall",
      "vormeld extension list",
      "vormeld extension verify",
      "vormeld extension enable",
      "vormeld extension disable",
      "vormeld doctor",
      "vormeld status",
      "vormeld setup",
      "vormeld restart",
      "vormeld osmetrics",
      "vormeld update",
      "vormeld skill",
      "vormeld skill show",
      "vormeld docs",
      "vormeld version",
  };
  EXPECT_EQ(sections, want);
  // Each section contributes two fence lines.
  EXPECT_EQ(fences, 2 * int(want.size()));
  // Each node's section holds exactly what its own help prints (serve keeps
  // its own help text, so it is checked by its flag rows instead).
  for (std::size_t i = 2; i < want.size(); i++) {
    std::vector<std::string> words;
    std::istringstream in(want[i].substr(8));
    for (std::string w; in >> w;) words.push_back(w);
    words.push_back("--help");
    Ran h = Vormeld(words);
    // Each section's fenced block must equal that node's --help output byte for byte.
    EXPECT_NE(r.out.find("```\n" + h.out + "```\n"), std::string::npos) << want[i];
  }
  EXPECT_NE(r.out.find("```\nvormeld serve — run the daemon on a unix socket\n\nUsage:\n  vormeld serve [flags]\n"),
            std::string::npos);
  EXPECT_EQ(Vormeld({"docs", "-h"}).out, Vormeld({"docs", "--help"}).out);
}

// The commands a Markdown text shows in its code (spans and fenced lines):
// "vormeld" and the lower-case words after it, and the flags after those.
struct Named {
  std::vector<std::string> path;
  std::vector<std::string> flags;
};

// Collects the code from fenced lines and backtick spans. For each token equal to program, the
// lower-case words after it form the path. Later tokens beginning with -- are flags, cut at '=',
// up to the next program token. For example, "`vormeld devices approve --id=3`" gives path
// {devices, approve} and flags {--id}.
std::vector<Named> CommandsIn(const std::string& text, const std::string& program) {
  std::vector<std::string> code;
  bool fenced = false;
  for (const auto& l : Lines(text)) {
    if (l.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      code.push_back(l);
      continue;
    }
    std::regex span("`([^`]+)`");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), span); it != std::sregex_iterator(); ++it) {
      code.push_back((*it)[1]);
    }
  }
  std::vector<Named> out;
  for (const auto& c : code) {
    std::vector<std::string> tokens;
    std::istringstream in(c);
    for (std::string t; in >> t;) tokens.push_back(t);
    for (std::size_t i = 0; i < tokens.size(); i++) {
      if (tokens[i] != program) continue;
      Named n;
      std::size_t j = i + 1;
      // The first token that is not a lower-case word, such as --id or <dir>, ends the path.
      for (; j < tokens.size() && std::regex_match(tokens[j], std::regex("[a-z][a-z-]*")); j++) {
        n.path.push_back(tokens[j]);
      }
      for (; j < tokens.size() && tokens[j] != program; j++) {
        if (tokens[j].starts_with("--")) n.flags.push_back(tokens[j].substr(0, tokens[j].find('=')));
      }
      out.push_back(n);
    }
  }
  return out;
}

// Flags of verbs whose handlers come with later work: the guide may name
// them ahead of their registration. Once a verb registers flags, its own
// rows are what count.
const std::map<std::string, std::set<std::string>> kPending = {
    {"update", {"--dry", "--auto", "--force"}},
    {"service print-aqua", {"--host"}},
};

TEST(Skill, GuideNamesOnlyWhatExists) {
  Ran g = Vormeld({"skill", "show"});
  ASSERT_EQ(g.status, 0);
  EXPECT_TRUE(g.out.starts_with("# vormeld agent guide\n"));
  std::string docs = Vormeld({"docs"}).out;
  auto named = CommandsIn(g.out, "vormeld");
  // The guide must name more than 15 commands, so a scan that finds nothing cannot pass.
  ASSERT_GT(named.size(), 15u);
  for (const auto& n : named) {
    // The longest prefix of the words that is a node of the tree.
    std::string path = "vormeld", found = "vormeld";
    for (const auto& w : n.path) {
      path += " " + w;
      // A path counts as a node when docs has a "## vormeld ..." heading for it.
      if (docs.find("\n## " + path + "\n") == std::string::npos) break;
      found = path;
    }
    SCOPED_TRACE(found);
    // A word right after the program that is not a node is no command.
    if (!n.path.empty()) {
      EXPECT_NE(found, "vormeld") << n.path[0];
    }
    std::size_t at = docs.find("\n## " + found + "\n");
    ASSERT_NE(at, std::string::npos);
    std::size_t end = docs.find("\n## ", at + 1);
    // The section runs from found's heading to the next heading or to the end of the docs.
    std::string section = docs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string verb = found == "vormeld" ? "" : found.substr(8);
    for (const auto& f : n.flags) {
      if (f == "--help") continue;
      // A flag counts as listed in its bracket form, either bare or followed by an argument
      // placeholder.
      bool listed =
          section.find("[" + f + "]") != std::string::npos || section.find("[" + f + " <") != std::string::npos;
      bool has_flags = section.find("[--") != std::string::npos;
      // A pending flag is excused only while the verb's section lists no flags at all. Once the
      // section shows any, every flag the guide names must be among them.
      bool pending = !has_flags && kPending.contains(verb) && kPending.at(verb).contains(f);
      EXPECT_TRUE(listed || pending) << f;
    }
  }
  // The guide's flags outside a command line ("`--data-dir`") belong to some verb.
  std::regex flag("`(--[a-z-]+)`");
  for (auto it = std::sregex_iterator(g.out.begin(), g.out.end(), flag); it != std::sregex_iterator(); ++it) {
    std::string f = (*it)[1];
    // A flag passes if it appears in any docs row, is --help, or is a pending flag.
    bool somewhere = docs.find("[" + f) != std::string::npos || f == "--help";
    for (const auto& [verb, flags] : kPending) somewhere = somewhere || flags.contains(f);
    EXPECT_TRUE(somewhere) << f;
  }
  EXPECT_EQ(Vormeld({"skill"}).out, Vormeld({"skill", "--help"}).out);
  EXPECT_EQ(Vormeld({"skill", "-h"}).out, Vormeld({"skill"}).out);
  EXPECT_TRUE(Vormeld({"skill"}).out.starts_with("vormeld skill — print the agent guide"));
}

TEST(Skill, BetaReadsItsOwnDaemonName) {
  Ran prod = Vormeld({"skill", "show"});
  Ran beta = RunProgram(VORMELD_BETA_PATH, {"skill", "show"});
  ASSERT_EQ(beta.status, 0);
  EXPECT_TRUE(beta.out.starts_with("# vormeldb agent guide\n"));
  // Replacing each whole word vormeld that is not followed by '-' with vormeldb must turn the
  // production guide into the beta one. "vormeld-guard" keeps its name, and no "vormeld " is left.
  EXPECT_EQ(std::regex_replace(prod.out, std::regex(R"(\bvormeld\b([^-]|$))"), "vormeldb$1"), beta.out);
  EXPECT_EQ(beta.out.find("vormeld "), std::string::npos);
  EXPECT_NE(beta.out.find("vormeld-guard"), std::string::npos);
  EXPECT_NE(beta.out.find("`vormel skill show`"), std::string::npos);
}

TEST(Version, BetaNamesItsChannel) {
  Ran v = RunProgram(VORMELD_BETA_PATH, {"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vormeldb v0.0.1.beta.2026.01.02.testtest (installed; beta)\ndaemon not running\n");
  // The parse depends on the process's channel, so the channel is set back to production
  // afterwards and later tests in this process see production names.
  vormel::paths::SetChannel("beta");
  auto parsed = vormel::root_serve::ParseInstalledBuildVersion(v.out);
  vormel::paths::SetChannel("production");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "v0.0.1.beta.2026.01.02.testtest");
}

}  // namespace
