/*
 * Tests the installer against a loopback release server whose scripts and signatures each case
 * publishes itself. The fixture points release_base and release_public_key at that server, makes
 * curl trust its certificate authority and sets VORMEL_UPDATE_MODE to "dry". Every test script
 * prints that mode and touches a marker file, so Run can report the error text, the captured
 * output and whether the script ran. The last test replaces install_runner to show that RunOn
 * rejects bad component names before any installer is called.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/update/release.h"
#include "core/update/settings.h"
#include "core/update/testdata/release_server.h"

namespace vormel::update {
namespace {

using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The release endpoint on a loopback server and test scripts that print
// their mode and make a marker file.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a working server there is nothing to fetch, so the test is skipped rather than
    // failed.
    if (!rel_.ok()) GTEST_SKIP() << rel_.why();
    // The trailing slash stays on, so the installer's trimming of trailing slashes is exercised in
    // every run.
    base_.emplace(release_base, rel_.release_base() + "/");
    // The key named "release" is the one Publish signs with by default, so a default publish
    // verifies.
    key_.emplace(release_public_key, rel_.KeyLine("release"));
  }
  std::string Marker() const { return dir_.Join("ran"); }
  std::string Script(const std::string& extra = "") const {
    // The marker path is single-quoted inside the script; extra lines run after the marker is
    // made.
    return "echo \"mode=$VORMEL_UPDATE_MODE\"\ntouch '" + Marker() + "'\n" + extra;
  }
  void Publish(const std::string& component, const std::string& name, const std::string& body,
               const std::string& key = "release", const std::string& comment = "") {
    ASSERT_TRUE(rel_.Publish(component, name, body, key, comment));
  }
  struct Outcome {
    std::string err, out;
    bool ran = false;
  };
  Outcome Run(const std::string& component, const Channel& ch) {
    ::unlink(Marker().c_str());
    TempDir d;
    const int fd = ::open(d.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Outcome o;
    o.err = ErrText(RunOn(component, ch, fd));
    ::close(fd);
    o.out = ReadText(d.Join("out"));
    // The script ran exactly when its marker exists.
    o.ran = ::access(Marker().c_str(), F_OK) == 0;
    return o;
  }

  testing::ReleaseServer rel_;
  TempDir dir_;
  // rel_ is declared before this member and is therefore built first, so its CA file exists when
  // curl is pointed at it through CURL_CA_BUNDLE.
  ScopedEnv bundle_{"CURL_CA_BUNDLE", rel_.ok() ? rel_.ca_file().c_str() : nullptr};
  // The script echoes this variable, which shows that the process environment reaches sh.
  ScopedEnv mode_{"VORMEL_UPDATE_MODE", "dry"};
  // These are emplaced in SetUp only after the server is known to work, and they restore the
  // globals when the fixture is destroyed.
  std::optional<osys::Override<std::string>> base_, key_;
};

TEST_F(Installer, RunsOnlyTheMakersScript) {
  const std::string url = rel_.release_base() + "/vormeld/install.sh";
  const std::string refused = "update: refusing to run the install script: ";
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;  // error text, "" for a run
  };
  // The cases run in order on one server, and each publish overwrites the previous case's files.
  const Case cases[] = {
      {"signed", [&] { Publish("vormeld", "install.sh", Script()); }, ""},
      {"tampered after signing",
       [&] {
         Publish("vormeld", "install.sh", Script());
         // The script is replaced after its signature was made, so the stored signature no longer
         // matches its bytes.
         rel_.https().Put("rel/vormeld/install.sh", Script("echo extra\n"));
       },
       refused + url + ": minisign: signature verification failed"},
      {"no signature", [&] { Publish("vormeld", "install.sh", Script(), ""); },
       refused + "no signature at " + url + ".minisig: channel unreachable (" + rel_.host() + "): exit status 22"},
      {"the beta script's signature",
       [&] { Publish("vormeld", "install.sh", Script(), "release", "vormel vormeld install.beta.sh"); },
       refused + url + " is signed as \"vormel vormeld install.beta.sh\", not \"vormel vormeld install.sh\""},
      {"another component's signature",
       [&] { Publish("vormeld", "install.sh", Script(), "release", "vormel vormeldb install.sh"); },
       refused + url + " is signed as \"vormel vormeldb install.sh\", not \"vormel vormeld install.sh\""},
      {"another key", [&] { Publish("vormeld", "install.sh", Script(), "other"); },
       refused + url + ": minisign: signed by another key"},
      {"over 1 MiB", [&] { Publish("vormeld", "install.sh", Script() + "#" + std::string(kMaxScriptBytes, 'x')); },
       refused + url + " is larger than 1048576 bytes"},
      {"a signature that is no signature file",
       [&] {
         Publish("vormeld", "install.sh", Script(), "");
         rel_.https().Put("rel/vormeld/install.sh.minisig", "hello\n");
       },
       refused + url + ": minisign: malformed signature file: not the four lines minisign writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    Outcome o = Run("vormeld", "production");
    EXPECT_EQ(o.err, c.want);
    // The marker must exist for a clean run and must be absent after every refusal.
    EXPECT_EQ(o.ran, c.want.empty());
    if (c.want.empty()) {
      EXPECT_EQ(o.out, "mode=dry\n");
    }
  }
}

TEST_F(Installer, ChannelScriptsAndFailures) {
  Publish("vormeldb", "install.beta.sh", Script("echo beta\n"));
  // The beta channel fetches install.beta.sh, and the script's extra line shows that this script
  // ran.
  Outcome o = Run("vormeldb", "beta");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "mode=dry\nbeta\n");

  // The script's own failure is the run's, after it ran.
  Publish("vormeld", "install.sh", Script("echo oops >&2\nexit 3\n"));
  o = Run("vormeld", "production");
  EXPECT_EQ(o.err, "exit status 3");
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.out, "mode=dry\noops\n");

  // Nothing published: curl's own words go to the output.
  o = Run("vormeld", "beta");
  EXPECT_EQ(o.err, "channel unreachable (" + rel_.host() + "): exit status 22");
  EXPECT_NE(o.out.find("404"), std::string::npos) << o.out;

  {
    // The empty key lasts only for this block; the fixture's key returns after it.
    osys::Override none(release_public_key, "");
    o = Run("vormeld", "production");
    EXPECT_EQ(o.err, "update: refusing to run the install script: this build names no release key to check it with");
    EXPECT_FALSE(o.ran);
  }
  {
    osys::Override nocurl(curl_candidates, {"/nonexistent/curl", "/nonexistent/bin/curl"});
    o = Run("vormeld", "production");
    EXPECT_EQ(o.err, "channel unreachable (" + rel_.host() +
                         "): exec: \"curl\": no executable at /nonexistent/curl, /nonexistent/bin/curl");
  }
}

TEST(RunOn, RefusesBadComponentsBeforeAnything) {
  int calls = 0;
  // Counts the calls that get past RunOn's name check without running anything.
  osys::Override runner(install_runner, [&](std::string_view, const Channel&, int) {
    calls++;
    return errors::Ok();
  });
  // Empty, upper case, path characters and a space are each rejected with the name quoted.
  for (const char* bad : {"", "Vormeld", "vormeld/../x", "vor meld"}) {
    EXPECT_EQ(ErrText(RunOn(bad, "production", 1)), std::string("update: invalid component name \"") + bad + "\"");
  }
  EXPECT_EQ(calls, 0);
  // Lower-case letters, digits and "-" pass and reach the runner exactly once.
  EXPECT_OK(RunOn("vormeld-2", "production", 1));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vormel::update
