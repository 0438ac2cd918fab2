// The built updater, pointed at a loopback release server whose scripts
// print their mode and make a marker file.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "core/update/testdata/release_server.h"
#include "daemon/cmd/vormeld/program_testing.h"

namespace {

using vormel::testsupport::TempDir;
using vormel::vormeld::testing::Ran;
using vormel::vormeld::testing::RunOptions;
using vormel::vormeld::testing::RunProgram;

// Each test gets a loopback release server with signed scripts for both components under both
// script names. Each script echoes its label and mode and touches a marker, so a test sees which
// script ran, in what mode, and whether any ran.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a working release server every test is skipped.
    if (!rel_.ok()) GTEST_SKIP() << rel_.why();
    for (std::string comp : {"vormeld", "vormeldb"}) {
      for (std::string name : {"install.sh", "install.beta.sh"}) {
        ASSERT_TRUE(rel_.Publish(comp, name, Script(comp + " " + name)));
      }
    }
    // The release key line is kept last so FailuresExitOne can drop it with pop_back.
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "CURL_CA_BUNDLE=" + rel_.ca_file(),
            "VORMEL_TEST_RELEASE_BASE=" + rel_.release_base(), "VORMEL_TEST_RELEASE_KEY=" + rel_.KeyLine("release")};
  }
  std::string Marker() const { return dir_.Join("ran"); }
  std::string Script(const std::string& what, const std::string& extra = "") const {
    // The marker path is single-quoted so the shell takes it as one word.
    return "echo \"" + what + " mode=$VORMEL_UPDATE_MODE\"\ntouch '" + Marker() + "'\n" + extra;
  }
  struct Outcome {
    Ran ran;
    bool marker = false;
  };
  // The old marker is removed first so an earlier run can't count. The char pointers point into
  // env_, which stays alive across the run.
  Outcome Updater_(const std::string& program, const std::vector<std::string>& args) {
    ::unlink(Marker().c_str());
    std::vector<char*> env;
    for (auto& e : env_) env.push_back(e.data());
    env.push_back(nullptr);
    RunOptions o;
    o.env = env.data();
    Outcome out{RunProgram(program, args, o)};
    out.marker = ::access(Marker().c_str(), F_OK) == 0;
    return out;
  }

  vormel::update::testing::ReleaseServer rel_;
  TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(Updater, ModesFromFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string deprecated =
      "vormeld-updater: --no-restart is deprecated and ignored — an update always restarts.\n";
  // A single dash works like a double one ("-force"). When flags compete, dry beats force and
  // force beats auto.
  const Case cases[] = {
      {{}, "vormeld install.sh mode=apply\n", ""},
      {{"--force"}, "vormeld install.sh mode=force\n", ""},
      {{"--auto"}, "vormeld install.sh mode=auto\n", ""},
      {{"--force", "--auto"}, "vormeld install.sh mode=force\n", ""},
      {{"--auto", "-force", "--dry"}, "vormeld install.sh mode=dry\n", ""},
      {{"--no-restart"}, "vormeld install.sh mode=apply\n", deprecated},
      // Parsing stops at the first word that is no flag, "version" included.
      {{"--dry", "version", "--force"}, "vormeld install.sh mode=dry\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Updater_(UPDATER_PATH, c.args);
    EXPECT_EQ(o.ran.status, 0) << o.ran.err;
    EXPECT_EQ(o.ran.out, c.out);
    EXPECT_EQ(o.ran.err, c.err);
    EXPECT_TRUE(o.marker);
  }
}

TEST_F(Updater, VersionHelpAndFlagErrors) {
  for (const char* v : {"version", "--version"}) {
    Outcome o = Updater_(UPDATER_PATH, {v});
    EXPECT_EQ(o.ran.status, 0);
    // Only the form is checked: "v", three dotted numbers, four, two and two digits, then any
    // non-space text.
    EXPECT_TRUE(
        std::regex_match(o.ran.out, std::regex(R"(vormeld-updater v\d+\.\d+\.\d+\.\d{4}\.\d{2}\.\d{2}\.\S+\n)")))
        << o.ran.out;
    EXPECT_FALSE(o.marker);
  }
  const std::string usage =
      "usage: vormeld-updater [--dry|--auto|--force]\n\n"
      "Applies a vormeld update in-process (non-interactive).\n\n"
      "flags:\n"
      "  -auto\n    \tapply unattended; restart only if changed\n"
      "  -dry\n    \tprint the update plan only, then exit\n"
      "  -force\n    \treinstall everything (binary + spawn + boot-unit) + restart\n"
      "  -no-restart\n    \tdeprecated, ignored — an update always restarts\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // "-help" is not among Run's first-word checks, so the parser turns it into ErrHelp: usage only,
  // with status 2. "--dry -h" goes the same way.
  const Case cases[] = {
      {{"help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-help"}, 2, usage},
      {{"--dry", "-h"}, 2, usage},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"--dry=maybe"}, 2, "invalid boolean value \"maybe\" for -dry: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Updater_(UPDATER_PATH, c.args);
    EXPECT_EQ(o.ran.status, c.status);
    EXPECT_EQ(o.ran.out, "");
    EXPECT_EQ(o.ran.err, c.err);
    EXPECT_FALSE(o.marker);
  }
}

TEST_F(Updater, BetaBuildRunsTheBetaScript) {
  Outcome o = Updater_(UPDATER_BETA_PATH, {"--dry"});
  EXPECT_EQ(o.ran.status, 0) << o.ran.err;
  EXPECT_EQ(o.ran.out, "vormeldb install.beta.sh mode=dry\n");
  o = Updater_(UPDATER_BETA_PATH, {"version"});
  EXPECT_EQ(o.ran.out, "vormeldb-updater v0.0.1.beta.2026.01.02.testtest\n");
}

TEST_F(Updater, NoChannelRefusesEverything) {
  // "--nope" gets the channel message, not a flag error, because the channel check comes before
  // parsing.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--force"}, {"help"}, {"--nope"}}) {
    Outcome o = Updater_(UPDATER_NOCHANNEL_PATH, args);
    EXPECT_EQ(o.ran.status, 1);
    EXPECT_EQ(o.ran.out, "");
    EXPECT_EQ(o.ran.err,
              "vormeld-updater: this build carries no release channel: rebuild with the build setting VORMEL_CHANNEL "
              "set to production (or beta): channel: unknown channel \"nightly\", want \"production\" or \"beta\"\n");
    EXPECT_FALSE(o.marker);
  }
}

TEST_F(Updater, FailuresExitOne) {
  // The failing script's stdout still passes through; its exit 3 becomes status 1 with the
  // installer's error.
  ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script("failing", "exit 3\n")));
  Outcome o = Updater_(UPDATER_PATH, {"--auto"});
  EXPECT_EQ(o.ran.status, 1);
  EXPECT_EQ(o.ran.out, "failing mode=auto\n");
  EXPECT_EQ(o.ran.err, "vormeld-updater: exit status 3\n");

  // A script changed after signing never runs.
  ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script("good")));
  // Only the served bytes change, not their signature, so verification fails: no output and no
  // marker.
  rel_.https().Put("rel/vormeld/install.sh", Script("evil"));
  o = Updater_(UPDATER_PATH, {"--force"});
  EXPECT_EQ(o.ran.status, 1);
  EXPECT_EQ(o.ran.out, "");
  EXPECT_EQ(o.ran.err, "vormeld-updater: update: refusing to run the install script: " + rel_.release_base() +
                           "/vormeld/install.sh: minisign: signature verification failed\n");
  EXPECT_FALSE(o.marker);

  // A build that names no release key runs nothing.
  env_.pop_back();
  // With the key line gone from env_, the signed script is refused before it runs.
  ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script("good")));
  o = Updater_(UPDATER_PATH, {});
  EXPECT_EQ(o.ran.status, 1);
  EXPECT_EQ(o.ran.err,
            "vormeld-updater: update: refusing to run the install script: this build names no release key to check it "
            "with\n");
  EXPECT_FALSE(o.marker);
}

}  // namespace
