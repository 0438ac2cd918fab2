// `vormeld update` as the built program runs it against a loopback release
// server: a test build of 0.4.22 (v0.4.22.2026.12.10.32c5a9c6) whose release
// settings come from the environment. Its scripts print their mode and make
// a marker file.
#include <unistd.h>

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

// The stamp of the test build; a manifest carrying it means the program is already the latest.
const std::string kBuild = "v0.4.22.2026.12.10.32c5a9c6";
// One release ahead of kBuild, which produces the one-release-behind report in kBehind.
const std::string kNewer = R"({"stamp":"v0.4.23.2026.12.12.0a1b2c3d","updated":"2026-12-12T09:00:00Z"})";
// The report a dry run prints before the install script's own output.
const std::string kBehind =
    "vormeld 0.4.22  ->  latest 0.4.23   (1 release behind)\n\n"
    "  vormeld/v0.4.23.2026.12.12.0a1b2c3d  (2026-12-12)\n\n"
    "update with: vormeld update\n\n";

// Each test gets a fresh release server and a temporary folder that serves as HOME and holds the
// marker file.
class UpdateVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped when the loopback release server could not be started.
    if (!rel_.ok()) GTEST_SKIP() << rel_.why();
    // A correctly signed script is published by default; cases in BadInputRunsNothing publish over
    // it.
    ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script()));
    // This list replaces the runner's environment entirely. The listing base points at port 1 on
    // loopback, so any lookup through it fails, and both CA settings trust the server's own
    // certificate.
    env_ = {"PATH=/usr/bin:/bin",
            "HOME=" + dir_.path(),
            "SHELL=/bin/sh",
            "CURL_CA_BUNDLE=" + rel_.ca_file(),
            "VORMEL_TEST_DOWNLOADS_BASE=" + rel_.downloads_base(),
            "VORMEL_TEST_RELEASE_LISTING_BASE=https://127.0.0.1:1/none",
            "VORMEL_TEST_RELEASE_REPO=o/n",
            "VORMEL_TEST_RELEASE_BASE=" + rel_.release_base(),
            "VORMEL_TEST_RELEASE_KEY=" + rel_.KeyLine("release"),
            "VORMEL_TEST_CA_FILE=" + rel_.ca_file()};
  }
  // The marker's existence after a run proves that the install script actually ran.
  std::string Marker() const { return dir_.Join("ran"); }
  // The script echoes VORMEL_UPDATE_MODE, so the tests can see which mode the program ran it in.
  std::string Script(const std::string& extra = "") const {
    return "echo \"installer mode=$VORMEL_UPDATE_MODE\"\ntouch '" + Marker() + "'\n" + extra;
  }
  struct Outcome {
    Ran ran;
    bool marker = false;
  };
  Outcome Update(const std::vector<std::string>& args) {
    ::unlink(Marker().c_str());
    // These pointers point into env_, which lives as long as the fixture does.
    std::vector<char*> env;
    for (auto& e : env_) env.push_back(e.data());
    env.push_back(nullptr);
    RunOptions o;
    o.env = env.data();
    std::vector<std::string> words = {"update"};
    words.insert(words.end(), args.begin(), args.end());
    // The release build is used here, because the update paths under test are the production ones.
    Outcome out{vormel::vormeld::testing::RunProgram(VORMELD_RELEASE_PATH, words, o)};
    out.marker = ::access(Marker().c_str(), F_OK) == 0;
    return out;
  }

  vormel::update::testing::ReleaseServer rel_;
  TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(UpdateVerb, DryRunReportsAndRunsTheScriptInModeDry) {
  rel_.Manifest("vormeld", "", kNewer);
  Outcome o = Update({"--dry"});
  EXPECT_EQ(o.ran.status, 0) << o.ran.err;
  EXPECT_EQ(o.ran.out, kBehind + "installer mode=dry\n");
  EXPECT_EQ(o.ran.err, "");
  EXPECT_TRUE(o.marker);

  // --force combined with --dry still runs the script in dry mode and prints the same report.
  o = Update({"--force", "--dry"});
  EXPECT_EQ(o.ran.out, kBehind + "installer mode=dry\n");
}

TEST_F(UpdateVerb, NothingToDo) {
  // With no manifest published, the channel counts as not active and nothing is run.
  Outcome o = Update({"--dry"});
  EXPECT_EQ(o.ran.status, 0) << o.ran.err;
  EXPECT_EQ(o.ran.out, "vormeld update: no published vormeld release yet — channel not active.\n");
  EXPECT_FALSE(o.marker);

  // A manifest carrying the build's own stamp leaves nothing to install.
  rel_.Manifest("vormeld", "", R"({"stamp":")" + kBuild + R"("})");
  o = Update({"--dry"});
  EXPECT_EQ(o.ran.status, 0) << o.ran.err;
  EXPECT_EQ(o.ran.out, "vormeld 0.4.22 — already the latest.\n");
  EXPECT_FALSE(o.marker);

  // Without --dry only the service check runs; this host has no boot unit.
  o = Update({"--auto"});
  EXPECT_EQ(o.ran.status, 0) << o.ran.err;
  EXPECT_EQ(o.ran.out,
            "vormeld 0.4.22 — already the latest.\n"
            "vormeld: no boot unit is installed, so no running service to verify\n");
  EXPECT_FALSE(o.marker);

  // Any positional argument is a usage error, exit 64, and nothing goes to standard output.
  o = Update({"now"});
  EXPECT_EQ(o.ran.status, 64);
  EXPECT_TRUE(o.ran.err.starts_with("vormeld: update: unexpected argument(s): now\n\n")) << o.ran.err;
  EXPECT_EQ(o.ran.out, "");
}

TEST_F(UpdateVerb, AfterAnInstallItAdvisesVerifiesAndBecomesStatus) {
  rel_.Manifest("vormeld", "", R"({"stamp":")" + kBuild + R"("})");
  // --force runs the script even when the build is current, as the marker shows.
  Outcome o = Update({"--force"});
  EXPECT_TRUE(o.marker);
  // The folder holding the release binary, which the next-steps advice names.
  const std::string folder = std::string(VORMELD_RELEASE_PATH).substr(0, std::string(VORMELD_RELEASE_PATH).rfind('/'));
  const std::string head =
      "vormeld 0.4.22 — already the latest.\ninstaller mode=force\n\n==> Next steps\nvormeld's "
      "commands are in " +
      folder + ". Put it on your PATH if it is not there yet:\n";
  EXPECT_TRUE(o.ran.out.starts_with(head)) << o.ran.out;
  const std::string tail =
      "vormeld: no boot unit is installed, so no running service to verify\n"
      "-> running vormeld status on the new build…\n";
  EXPECT_NE(o.ran.out.find(tail), std::string::npos) << o.ran.out;
  // The process became `status`: the fallback line never came.
  EXPECT_EQ(o.ran.out.find("update done"), std::string::npos) << o.ran.out;
}

TEST_F(UpdateVerb, BadInputRunsNothing) {
  rel_.Manifest("vormeld", "", kNewer);
  const std::string url = rel_.release_base() + "/vormeld/install.sh";
  const std::string refused = "vormeld: update: refusing to run the install script: ";
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string err;
  };
  // Each case publishes its bad input, then expects exit 1, this exact error and no marker.
  const Case cases[] = {
      {"tampered script",
       [&] {
         ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script()));
         // The script is replaced after signing, so its signature no longer verifies.
         rel_.https().Put("rel/vormeld/install.sh", Script("echo more\n"));
       },
       refused + url + ": minisign: signature verification failed\n"},
      {"missing signature", [&] { ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script(), "")); },
       refused + "no signature at " + url + ".minisig: channel unreachable (" + rel_.host() + "): exit status 22\n"},
      {"beta-signed script on production",
       [&] {
         // The release key signs the script, but its trusted comment names the beta script, so the
         // name check refuses it.
         ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script(), "release", "vormel vormeld install.beta.sh"));
       },
       refused + url + " is signed as \"vormel vormeld install.beta.sh\", not \"vormel vormeld install.sh\"\n"},
      {"script over 1 MiB",
       [&] { ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script("#" + std::string(1 << 20, 'x') + "\n"))); },
       refused + url + " is larger than 1048576 bytes\n"},
      {"manifest that is not JSON",
       [&] {
         ASSERT_TRUE(rel_.Publish("vormeld", "install.sh", Script()));
         // This case comes last because it replaces the kNewer manifest that the earlier cases
         // rely on.
         rel_.Manifest("vormeld", "", "<html>busy</html>");
       },
       "vormeld: parse channel manifest " + rel_.downloads_base() +
           "/vormeld/latest.json: invalid character '<' looking for beginning of value\n"},
  };
  // All cases share one server, and each publish overwrites the previous case's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    Outcome o = Update({"--dry"});
    EXPECT_EQ(o.ran.status, 1);
    EXPECT_EQ(o.ran.err, c.err);
    EXPECT_FALSE(o.marker);
  }
}

}  // namespace
