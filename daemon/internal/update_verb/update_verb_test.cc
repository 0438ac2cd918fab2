/*
 * Tests RunUpdate with each hook replaced by a recorder that appends its own name to a call list.
 * The installer recorder also notes VORMEL_UPDATE_MODE as seen at call time, so one expected list
 * pins the order of steps and the mode together. Do runs the verb once with a fresh output file
 * and a cleared mode variable. selfPath always fails, so no path advice is printed and the output
 * is only the report.
 */
#include "daemon/internal/update_verb/update_verb.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"

namespace vormel::update_verb {
namespace {

using testsupport::ErrText;

// The verb with its release client, installer, verification and re-exec
// replaced: what it calls, in order, and what it prints.
class Verb : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    env_.out = out_;
    // The fake parser never reports help: it returns false after a good parse, so RunUpdate always
    // goes on to the arguments check.
    env_.parse_flags = [](std::string_view, cli_help::FlagSet& fs, const Args& args) -> errors::Result<bool> {
      if (auto st = fs.Parse(args); !st) return errors::Fail(st.error());
      return false;
    };
    // The usage error is the message with a "usage: " prefix, which the unexpected-argument case
    // matches.
    env_.usage = [](std::string_view, const cli_help::FlagSet*, std::string message) {
      return errors::New("usage: " + message);
    };
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
  }
  // Flushes and rewinds before reading, so it returns everything written to the file since it was
  // opened.
  std::string Out() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) s.append(buf, n);
    return s;
  }
  struct Run {
    std::string err, out;
    std::vector<std::string> calls;
  };
  // The overrides live only for this call. Their lambdas capture report, install and verify by
  // reference, which outlive RunUpdate here.
  Run Do(const Args& args, errors::Result<update::Report> report, errors::Status install = errors::Ok(),
         errors::Status verify = errors::Ok()) {
    std::vector<std::string> calls;
    osys::Override dry(dryRunUpdate, [&](const context::Context&, std::string_view comp, std::string_view) {
      calls.push_back("dry-run " + std::string(comp));
      return report;
    });
    osys::Override inst(runUpdateInstaller, [&](std::string_view comp, const update::Channel& ch, int) {
      const char* mode = std::getenv("VORMEL_UPDATE_MODE");
      calls.push_back("install " + std::string(comp) + " " + ch + " " + (mode ? mode : "-"));
      return install;
    });
    osys::Override ver(afterUpdateVerify, [&](std::FILE*) {
      calls.push_back("verify");
      return verify;
    });
    osys::Override re(reexecAfterUpdate, [&](std::FILE*) {
      calls.push_back("reexec");
      return errors::Ok();
    });
    // A failing self path keeps path advice out of the output and would make the real ReexecStatus
    // print its hint.
    osys::Override self(selfPath, [] { return errors::Result<std::string>(errors::Fail(errors::New("unknown"))); });
    // Clears the mode variable, so a value left by an earlier case cannot show up in the
    // installer's record.
    testsupport::ScopedEnv mode("VORMEL_UPDATE_MODE", nullptr);
    // A new file per run, so output from an earlier Do in the same test is not read again.
    std::fclose(out_);
    out_ = env_.out = std::tmpfile();
    Run r;
    r.err = ErrText(RunUpdate(env_, args));
    r.out = Out();
    r.calls = calls;
    return r;
  }

  std::FILE* out_ = nullptr;
  offline_verbs::Env env_;
};

// A report one release behind on the given channel; its Channel is what the installer fake
// records.
update::Report Behind(const std::string& channel = "production") {
  update::Report r{.Component = "vormeld", .Channel = channel, .Current = "0.4.22", .Latest = "0.4.23", .Behind = 1};
  r.Releases.push_back(update::Release{"vormeld/v0.4.23.2026.12.12.0a1b2c3d", "0.4.23", channel, "", std::nullopt});
  return r;
}

// An up-to-date report with no releases listed.
update::Report Current() {
  return update::Report{.Component = "vormeld", .Channel = "production", .Current = "0.4.22", .UpToDate = true};
}

// Covers flag precedence and which steps follow each mode. Only --force runs the installer and
// re-exec on an up-to-date report, and dry never verifies.
TEST_F(Verb, ModesAndWhatRuns) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    bool up_to_date;
    V calls;
  };
  const Case cases[] = {
      {"behind, dry", {"--dry"}, false, {"dry-run vormeld", "install vormeld production dry"}},
      {"behind", {}, false, {"dry-run vormeld", "install vormeld production apply", "verify", "reexec"}},
      {"behind, auto", {"--auto"}, false, {"dry-run vormeld", "install vormeld production auto", "verify", "reexec"}},
      {"dry beats force", {"--force", "--dry"}, false, {"dry-run vormeld", "install vormeld production dry"}},
      {"force beats auto",
       {"--auto", "--force"},
       false,
       {"dry-run vormeld", "install vormeld production force", "verify", "reexec"}},
      {"up to date, dry", {"--dry"}, true, {"dry-run vormeld"}},
      {"up to date", {}, true, {"dry-run vormeld", "verify"}},
      {"up to date, auto", {"--auto"}, true, {"dry-run vormeld", "verify"}},
      {"up to date, force",
       {"--force"},
       true,
       {"dry-run vormeld", "install vormeld production force", "verify", "reexec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = Do(c.args, c.up_to_date ? Current() : Behind());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.calls, c.calls);
    // The output is only the report line, because every replaced step prints nothing.
    EXPECT_EQ(r.out, (c.up_to_date ? Current() : Behind()).String() + "\n");
  }
}

TEST_F(Verb, Failures) {
  // The error wraps ErrNoPublishedRelease under a "vormeld: " prefix, so errors::Is must find it
  // through the wrapping for the note to be printed.
  Run r = Do({}, errors::Fail(errors::WrapAll("vormeld: " + update::ErrNoPublishedRelease.Text(),
                                              {update::ErrNoPublishedRelease})));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "vormeld update: no published vormeld release yet — channel not active.\n");

  // Any other release-client error is returned unchanged, and nothing after the dry run is called.
  r = Do({}, errors::Fail(errors::New("channel manifest x returned 403")));
  EXPECT_EQ(r.err, "channel manifest x returned 403");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"dry-run vormeld"}));

  // A stray word is refused before the release client is asked.
  r = Do({"now"}, Behind());
  EXPECT_EQ(r.err, "usage: update: unexpected argument(s): now");
  EXPECT_TRUE(r.calls.empty());

  // An installer failure ends it before any verification.
  r = Do({}, Behind(), errors::Fail(errors::New("exit status 3")));
  EXPECT_EQ(r.err, "exit status 3");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"dry-run vormeld", "install vormeld production apply"}));

  // Only VerifyUpdatedService's prefix is added to the verification error.
  r = Do({}, Current(), errors::Ok(), errors::Fail(errors::New("the service is not running the installed build: x")));
  EXPECT_EQ(r.err, "vormeld update: the service is not running the installed build: x");

  // A beta build offered a production release runs production's installer.
  r = Do({"--dry"}, Behind("production"));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"dry-run vormeld", "install vormeld production dry"}));
}

TEST_F(Verb, ReexecFallsBackToAHint) {
  // Without a self path, execve is never tried; the hint is printed and the status is Ok.
  osys::Override self(selfPath, [] { return errors::Result<std::string>(errors::Fail(errors::New("unknown"))); });
  EXPECT_OK(ReexecStatus(out_));
  EXPECT_EQ(Out(), "vormeld update done — run `vormeld status` to verify.\n");
}

}  // namespace
}  // namespace vormel::update_verb
