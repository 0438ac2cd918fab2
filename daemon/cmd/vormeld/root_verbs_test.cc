// The root verbs as the built program runs them: exit statuses, the error
// line and the elevated re-run's start line. Their behaviour is tested in
// service_restart and root_policy.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/paths/paths.h"

// Declared so that Vormeld can copy the test's own environment entry by entry.
extern char** environ;

namespace {

using vormel::vormeld::testing::Ran;
using vormel::vormeld::testing::RunOptions;

// The program with this environment, VORMEL_SYSTEM_ETC set or taken out.
Ran Vormeld(const std::vector<std::string>& args, const char* moved_etc) {
  // Every entry but VORMEL_SYSTEM_ETC is copied, so the child sees that variable only when
  // moved_etc is given, and with nullptr it is removed entirely.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (!std::string(*e).starts_with("VORMEL_SYSTEM_ETC=")) env.emplace_back(*e);
  }
  if (moved_etc) env.push_back(std::string("VORMEL_SYSTEM_ETC=") + moved_etc);
  // envp points into env's strings, so env must stay unchanged until RunProgram has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunOptions o;
  o.env = envp.data();
  return vormel::vormeld::testing::RunProgram(VORMELD_PATH, args, o);
}

TEST(PolicyVerb, AListOutsideTheConfigRootIsAUsageError) {
  // /tmp/x lies outside the resolved config root, so the verb exits 64 and prints the error, a
  // blank line, then the flag help.
  const std::string etc = vormel::paths::CurrentNames().SystemEtc();
  Ran r = Vormeld({"policy", "allow-uid", "--allowlist", "/tmp/x", "1001"}, nullptr);
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_TRUE(r.err.starts_with("vormeld: policy allow-uid: --allowlist \"/tmp/x\" is not under " + etc + "\n\n"))
      << r.err;
  EXPECT_NE(r.err.find("[--allowlist <path>]   spawn-allow uid list path"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(PolicyVerb, RootRefusesAMovedConfigRoot) {
  // The refusal is only reached with an effective uid of 0, so other runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
  Ran r = Vormeld({"policy", "allow-uid", "1001"}, "/tmp/elsewhere");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vormeld: policy allow-uid: VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved "
            "config root\n");
}

TEST(RestartVerb, TakesNoArguments) {
  Ran r = Vormeld({"restart", "now"}, nullptr);
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(r.err.starts_with("vormeld: restart: unexpected argument \"now\" (restart takes none)\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ElevatedRun, StartLineBeforeTheCommand) {
  Ran r = Vormeld({"--elevated-run", "policy"}, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  // The start line names the effective uid and must precede the re-run command's own output.
  const std::string start = "vormeld: elevated run started (uid " + std::to_string(::geteuid()) + ")\n";
  EXPECT_TRUE(r.out.starts_with(start + "vormeld policy")) << r.out;
}

}  // namespace
