/*
 * Pins the exact error text of Parse, every member of both channel records, the empty record for
 * unknown words and the derived directories, including what the no-channel record yields.
 */
#include "core/channel/channel.h"

#include <gtest/gtest.h>

#include "core/buildinfo/buildinfo.h"

namespace vormel::channel {
namespace {

TEST(Parse, AcceptsOnlyExactWords) {
  EXPECT_EQ(Parse("production").value(), "production");
  EXPECT_EQ(Parse("beta").value(), "beta");
  // Near misses by case, surrounding space, emptiness or abbreviation must all fail with the same
  // quoted message.
  for (std::string_view bad : {"Production", " beta", "beta ", "", "prod"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(),
              "channel: unknown channel \"" + std::string(bad) + "\", want \"production\" or \"beta\"");
  }
}

TEST(For, NamesTable) {
  // Label rows are built from the build's own prefix, so the table holds for any prefix setting.
  std::string prefix(buildinfo::LabelPrefix());
  struct Row {
    std::string_view field;
    // A pointer to member lets one row name the field and read it from both records.
    std::string Names::* member;
    std::string production, beta;
  };
  const Row rows[] = {
      {"Client", &Names::Client, "vormel", "vormelb"},
      {"Daemon", &Names::Daemon, "vormeld", "vormeldb"},
      {"ClientUpdater", &Names::ClientUpdater, "vormel-updater", "vormelb-updater"},
      {"DaemonUpdater", &Names::DaemonUpdater, "vormeld-updater", "vormeldb-updater"},
      {"Service", &Names::Service, "vormel", "vormelb"},
      {"ClientConfigFile", &Names::ClientConfigFile, "config.json", "config.beta.json"},
      {"UserDir", &Names::UserDir, ".vormel", ".vormel"},
      {"UserDataDir", &Names::UserDataDir, "data", "beta/data"},
      {"UserExtensions", &Names::UserExtensions, "extensions", "beta/extensions"},
      {"UserState", &Names::UserState, "state", "state"},
      {"SystemRoot", &Names::SystemRoot, "/usr/local/vormel", "/usr/local/vormel/beta"},
      {"LaunchdLabel", &Names::LaunchdLabel, prefix + ".vormeld", prefix + ".vormeldb"},
      {"SystemdUnit", &Names::SystemdUnit, "vormeld.service", "vormeldb.service"},
      {"AquaDaemon", &Names::AquaDaemon, "vormeld-aqua", "vormeldb-aqua"},
      {"AquaLaunchdLabel", &Names::AquaLaunchdLabel, prefix + ".vormeld-aqua", prefix + ".vormeldb-aqua"},
  };
  Names p = For("production"), b = For("beta");
  for (const Row& r : rows) {
    EXPECT_EQ(p.*r.member, r.production) << r.field;
    EXPECT_EQ(b.*r.member, r.beta) << r.field;
  }
  // ChannelWord is checked apart from the table because it is private state set only by For.
  EXPECT_EQ(p.ChannelWord(), "production");
  EXPECT_EQ(b.ChannelWord(), "beta");
}

TEST(For, UnknownWordGivesEmptyRecord) {
  // Equality is the defaulted member-wise comparison, which includes channel_, so this also shows
  // For leaves the word unset for unknown input.
  EXPECT_EQ(For("Production"), Names{});
  EXPECT_EQ(For(""), Names{});
}

TEST(Names, DirectoryMethods) {
  struct Case {
    Channel ch;
    std::string etc, bin, ext, guard, run_darwin, run_linux;
  };
  const Case cases[] = {
      {"production", "/usr/local/vormel/etc", "/usr/local/vormel/bin", "/usr/local/vormel/extensions", "vormeld-guard",
       "/var/run/vormeld", "/run/vormeld"},
      {"beta", "/usr/local/vormel/beta/etc", "/usr/local/vormel/beta/bin", "/usr/local/vormel/beta/extensions",
       "vormeldb-guard", "/var/run/vormeld/beta", "/run/vormeld/beta"},
      // No channel: nothing absolute, and no stray "-guard".
      {"", "etc", "bin", "extensions", "", "/var/run/vormeld", "/run/vormeld"},
  };
  for (const Case& c : cases) {
    Names n = For(c.ch);
    EXPECT_EQ(n.SystemEtc(), c.etc) << c.ch;
    EXPECT_EQ(n.SystemBin(), c.bin) << c.ch;
    EXPECT_EQ(n.SystemExtensions(), c.ext) << c.ch;
    EXPECT_EQ(n.DaemonGuard(), c.guard) << c.ch;
    // RunDir is asked for both operating-system words; "linux" stands for any word other than
    // "darwin", and only beta adds a subfolder.
    EXPECT_EQ(n.RunDir("darwin"), c.run_darwin) << c.ch;
    EXPECT_EQ(n.RunDir("linux"), c.run_linux) << c.ch;
  }
}

}  // namespace
}  // namespace vormel::channel
