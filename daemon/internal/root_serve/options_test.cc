/*
 * Tests the serving settings. They cover aqua_first per platform and its once-per-value warning
 * with rereads, where the connection log goes and its fallbacks, an upload root for an unknown
 * account, and parsing and probing a program's version. The tests use temporary directories,
 * scoped environment variables and captured logs. Each sub-case restores its environment when its
 * scope ends.
 */
#include "daemon/internal/root_serve/options.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::root_serve {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The search resumes one character after each match, so overlapping matches are counted too: "aaa"
// contains "aa" twice.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AquaFirst, SettingPerPlatform) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no file
    std::string goos;
    bool want;
    bool recognised;
  };
  // On darwin anything other than "off" means on, including a missing file or "yes". On linux the
  // answer is always off, yet Recognised still reflects the file.
  const Case cases[] = {
      {"no file on darwin", std::nullopt, "darwin", true, false},
      {"off on darwin", "aqua_first = off\n", "darwin", false, true},
      {"on on darwin", "aqua_first=on\n", "darwin", true, true},
      {"unrecognised on darwin counts as on", "aqua_first = yes\n", "darwin", true, false},
      {"on elsewhere is still off", "aqua_first = on\n", "linux", false, true},
      {"no file elsewhere", std::nullopt, "linux", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir etc;
    if (c.config) testsupport::WriteText(etc.Join("config"), *c.config);
    auto s = ReadAquaFirst(etc.path(), c.goos);
    EXPECT_EQ(s.Value, c.want);
    EXPECT_EQ(s.Recognised, c.recognised);
    EXPECT_EQ(s.Set, c.config.has_value());
    EXPECT_EQ(s.Applies, c.goos == "darwin");
    EXPECT_EQ(s.Path, etc.Join("config"));
  }
}

TEST(AquaFirst, AdvertiserWarnsOncePerValueAndRereads) {
  TempDir etc;
  AquaFirstAdvertiser adv("darwin", [&] { return etc.path(); });
  const std::string warn = "serve: aqua_first value not recognised";
  log::Capture logs;
  // No file exists yet, so the darwin default applies and nothing is warned.
  EXPECT_TRUE(adv.For("alice"));
  testsupport::WriteText(etc.Join("config"), "aqua_first = yes\n");
  EXPECT_TRUE(adv.For("alice"));
  EXPECT_TRUE(adv.For("bob"));
  // "yes" was read three times, by two accounts, but warned about only once.
  EXPECT_EQ(Count(logs.Text(), warn), 1) << logs.Text();
  // A different unrecognised value counts as new and is warned about again.
  testsupport::WriteText(etc.Join("config"), "aqua_first = maybe\n");
  EXPECT_TRUE(adv.For("alice"));
  EXPECT_EQ(Count(logs.Text(), warn), 2) << logs.Text();
  EXPECT_NE(logs.Text().find("value=maybe"), std::string::npos);
  testsupport::WriteText(etc.Join("config"), "aqua_first = off\n");
  EXPECT_FALSE(adv.For("alice"));  // taken without a restart
  // A fresh advertiser for linux, so its empty warned set cannot hide a warning.
  AquaFirstAdvertiser linux_adv("linux", [&] { return etc.path(); });
  testsupport::WriteText(etc.Join("config"), "aqua_first = yes\n");
  EXPECT_FALSE(linux_adv.For("alice"));
  EXPECT_EQ(Count(logs.Text(), warn), 2);  // no warning where it does not apply
}

TEST(ConnLog, Folder) {
  TempDir tmp;
  {
    ScopedEnv dir("VORMELD_CONN_LOG_DIR", tmp.Join("logs").c_str());
    auto got = ResolveConnLogDir();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tmp.Join("logs"));
    auto w = OpenConnLog();
    EXPECT_FALSE(conn_log::Disabled(w.get()));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("logs")));
  }
  {
    // A folder that cannot be made: logged, switched off, serving goes on.
    testsupport::WriteText(tmp.Join("file"), "x");
    ScopedEnv dir("VORMELD_CONN_LOG_DIR", tmp.Join("file/logs").c_str());
    log::Capture logs;
    auto w = OpenConnLog();
    EXPECT_TRUE(conn_log::Disabled(w.get()));
    EXPECT_NE(logs.Text().find("serve: conn log disabled"), std::string::npos) << logs.Text();
  }
  {
    // Passing nullptr unsets the variable for the scope, leaving neither source available.
    ScopedEnv dir("VORMELD_CONN_LOG_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    log::Capture logs;
    EXPECT_FALSE(ResolveConnLogDir());
    auto w = OpenConnLog();
    EXPECT_TRUE(conn_log::Disabled(w.get()));
    EXPECT_EQ(logs.Text(), "");  // nothing said about it
  }
  {
    // Set but empty, so the HOME-based folder is used instead.
    ScopedEnv dir("VORMELD_CONN_LOG_DIR", "");
    ScopedEnv home("HOME", tmp.path().c_str());
    auto got = ResolveConnLogDir();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(tmp.path() + "/")) << *got;
    EXPECT_TRUE(got->ends_with("/logs/daemon")) << *got;
  }
}

TEST(UploadRoot, UnknownAccountIsNotAdvertised) {
  log::Capture logs;
  // The name is expected not to resolve to a local user.
  EXPECT_EQ(AdvertisedUploadRootFor("vm-no-such-account-xyz"), "");
  EXPECT_NE(logs.Text().find("serve: upload root not advertised: cannot resolve the account"), std::string::npos)
      << logs.Text();
}

TEST(BuildVersion, ParseFirstLine) {
  const std::string d = paths::CurrentNames().Daemon;
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> want;
  };
  // Only the first line counts, its first word must match the daemon name exactly, and its third
  // word must begin with "(installed".
  const Case cases[] = {
      {"three words", d + " v0.4.2 (installed 2026-12-01)\nmore\n", "v0.4.2"},
      {"exactly the marker", d + " 1.0 (installed\n", "1.0"},
      {"two words", d + " v0.4.2\n", std::nullopt},
      {"another daemon name", d + "b v0.4.2 (installed x)\n", std::nullopt},
      {"not installed", d + " v0.4.2 (dev)\n", std::nullopt},
      {"only the second line has it", "\n" + d + " v1 (installed)\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseInstalledBuildVersion(c.out), c.want);
  }
}

TEST(BuildVersion, ProbeRunsTheProgram) {
  TempDir tmp;
  const std::string d = paths::CurrentNames().Daemon;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = tmp.Join(name);
    testsupport::WriteText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // The script exits 3 unless it is called with the "version" argument, which checks the argv the
  // probe passes.
  EXPECT_EQ(
      ProbeBuildVersion(script("good", "[ \"$1\" = version ] || exit 3\necho '" + d + " v9.8.7 (installed today)'\n")),
      std::optional<std::string>("v9.8.7"));
  // The output would parse, but the non-zero exit discards it.
  EXPECT_EQ(ProbeBuildVersion(script("fails", "echo '" + d + " v1 (installed)'\nexit 1\n")), std::nullopt);
  // StartProcess fails for a path that does not exist.
  EXPECT_EQ(ProbeBuildVersion(tmp.Join("missing")), std::nullopt);
  // A program that never ends is killed, with what it started.
  osys::Override quick(probeLimit, std::chrono::nanoseconds(std::chrono::milliseconds(300)));
  // The background sleep inherits stdout, so the pipe never reaches end-of-file. Only the 300 ms
  // limit and the group kill end the probe, which then reports no version.
  EXPECT_EQ(ProbeBuildVersion(script("hangs", "echo '" + d + " v1 (installed)'\nsleep 600 &\nwait\n")), std::nullopt);
}

}  // namespace
}  // namespace vormel::root_serve
