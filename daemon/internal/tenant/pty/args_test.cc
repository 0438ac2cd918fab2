/*
 * Tests for the holder argument list. They check what the encoder does to values that fail its
 * checks, the fixed order of its fourteen pairs, and a round trip through parseHolderArgs with and
 * without the optional trailing pairs. They also check the parser's refusals with their exact
 * error text, its positional reading of pairs, and the list HolderArgs builds for both modes of a
 * graphical start. With puts the --sid pair first so each parse case starts from an id the parser
 * accepts.
 */
#include "daemon/internal/tenant/pty/args.h"

#include <gtest/gtest.h>

namespace vormel::tenant::pty {
namespace {

const std::string kSid = "0123456789abcdef0123456789abcdef";

// Prepends the --sid pair, so a refusal in a case below comes from the extra pairs and not from a
// missing id.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> a = {"--sid", kSid};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(HolderArgs, EncoderChecksTheValuesItWrites) {
  // Every value except bg fails its check. The expectations below show that the encoder does not
  // fail: term and lang get a default, and color_term, fg and opened_kind are written empty.
  holderCfg c{.sid = kSid,
              .term = "xterm 256",
              .color_term = "TrueColor",
              .lang = "en US",
              .fg = "rgb:ff/00/00;x",
              .bg = "#102030",
              .opened_kind = "desktop"};
  auto a = encodeHolderArgs(c);
  // No cwd, aqua_downgrade or data_dir is set, so only the fourteen fixed pairs are written: 14 ×
  // 2 = 28 arguments.
  ASSERT_EQ(a.size(), 28u);
  // Looks only at even positions, so a value that equals a flag name is never taken for the flag
  // itself.
  auto value = [&](std::string_view flag) {
    for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
      if (a[i] == flag) return a[i + 1];
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(value("--term"), "xterm-256color");
  EXPECT_EQ(value("--color-term"), "");
  EXPECT_EQ(value("--lang"), "C.UTF-8");
  EXPECT_EQ(value("--opened-kind"), "");
  EXPECT_EQ(value("--fg"), "");
  EXPECT_EQ(value("--bg"), "#102030");
  EXPECT_EQ(value("--aqua"), "false");
  EXPECT_EQ(value("--cols"), "80");
  const char* order[] = {"--sid",    "--cols",  "--rows",           "--term",       "--color-term",
                         "--lang",   "--mode",  "--holder-version", "--fg",         "--bg",
                         "--cursor", "--shell", "--aqua",           "--opened-kind"};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(a[2 * i], order[i]);
}

TEST(HolderArgs, RoundTrip) {
  // cols = 0 is kept as it is through the encoder and the parser; neither one turns a zero size
  // into 80.
  holderCfg c{.sid = kSid,
              .cols = 0,
              .rows = 50,
              .term = "screen",
              .color_term = "24bit",
              .lang = "de_DE.UTF-8",
              .holder_version = "v1.2.3",
              .shell = "/bin/zsh",
              .cursor = "#fff",
              .opened_kind = "tui"};
  auto a = encodeHolderArgs(c);
  ASSERT_EQ(a.size(), 28u);
  auto back = parseHolderArgs(a);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(back->data_dir_given);

  c.cwd = "/tmp";
  c.aqua_downgrade = true;
  c.data_dir = "/var/data";
  a = encodeHolderArgs(c);
  // The three optional pairs (--cwd, --aqua-downgrade, --data-dir) add six arguments: 28 + 6 = 34.
  ASSERT_EQ(a.size(), 34u);
  back = parseHolderArgs(a);
  ASSERT_TRUE(back);
  // The parser sets data_dir_given when it sees --data-dir, but the encoder has no flag for it, so
  // the expected value is set by hand before comparing.
  c.data_dir_given = true;
  EXPECT_EQ(*back, c);
}

TEST(HolderArgs, ParseRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The "cols too big" case fails because 70000 is above 65535, the largest value a uint16 holds;
  // "-1" fails as syntax, not as range.
  const Case cases[] = {
      {"empty", {}, "tenant/session: invalid sid \"\""},
      {"cols twice", With({"--cols", "1", "--cols", "2"}), "tenant/pty: holder --cols given twice"},
      {"trailing flag", With({"--rows"}), "tenant/pty: holder --rows needs a value"},
      {"cols too big", With({"--cols", "70000"}),
       "tenant/pty: holder bad cols \"70000\": strconv.ParseUint: parsing \"70000\": value out of range"},
      {"cols negative", With({"--cols", "-1"}),
       "tenant/pty: holder bad cols \"-1\": strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"aqua yes", With({"--aqua", "yes"}),
       "tenant/pty: holder bad aqua \"yes\": strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"mode", With({"--mode", "adopt"}), "tenant/pty: bad holder mode \"adopt\""},
      {"relative cwd", With({"--cwd", "tmp"}), "tenant/pty: holder cwd \"tmp\": not an absolute path"},
      {"unclean cwd", With({"--cwd", "/tmp/../etc"}),
       "tenant/pty: holder cwd \"/tmp/../etc\": not a clean path (want \"/etc\")"},
      {"unknown", With({"--colour", "x"}), "tenant/pty: holder: unknown argument \"--colour\""},
      {"bad sid", {"--sid", "ABC"}, "tenant/session: invalid sid \"ABC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseHolderArgs(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(HolderArgs, ParseAccepts) {
  // "T" is accepted as true, and an empty --data-dir value still counts as given. "--rows" is the
  // value of --term, so rows keeps its default of 24.
  auto r = parseHolderArgs(With({"--cols", "0", "--aqua", "T", "--data-dir", "", "--term", "--rows"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->cols, 0);
  EXPECT_TRUE(r->aqua);
  EXPECT_TRUE(r->data_dir_given);
  EXPECT_EQ(r->data_dir, "");
  EXPECT_EQ(r->term, "--rows");  // pairs are positional
  EXPECT_EQ(r->rows, 24);
  EXPECT_EQ(r->mode, "spawn");
}

TEST(HolderArgs, GraphicalSessionList) {
  tenant_types::TermColors colors{"#111", "#222", "#333"};
  // In reestablish mode the list leaves out colours, opened kind and cwd, so "holder" plus the 28
  // fixed arguments gives 29.
  auto a = HolderArgs(kSid, {100, 30}, true, "v9", "/bin/zsh", {"xterm", "", "C"}, colors, "cli", "/tmp");
  ASSERT_EQ(a.size(), 29u);
  EXPECT_EQ(a[0], "holder");
  auto cfg = parseHolderArgs({a.begin() + 1, a.end()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->mode, "reestablish");
  EXPECT_TRUE(cfg->aqua);
  EXPECT_EQ(cfg->shell, "/bin/zsh");
  EXPECT_EQ(cfg->fg + cfg->bg + cfg->cursor + cfg->opened_kind + cfg->cwd, "");
  EXPECT_FALSE(cfg->data_dir_given);

  // Spawn mode with an empty shell and terminal values: colours, opened kind and cwd now reach the
  // parsed configuration.
  a = HolderArgs(kSid, {100, 30}, false, "v9", "", {}, colors, "cli", "/tmp");
  cfg = parseHolderArgs({a.begin() + 1, a.end()});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->mode, "spawn");
  EXPECT_EQ(cfg->fg, "#111");
  EXPECT_EQ(cfg->cwd, "/tmp");
  EXPECT_EQ(cfg->opened_kind, "cli");
}

}  // namespace
}  // namespace vormel::tenant::pty
