/*
 * Tests the gateway locator and probe on a scratch machine. The Probe fixture moves the default
 * locations into a temp dir, replaces getenv with a map-backed environment and geteuid with a
 * chosen uid. TearDown puts back the defaults, the native slots and the transport. The Program
 * helper writes small shell scripts that print fixed output and exit with a given code. The tests
 * cover the variable's precedence, search order by transport, refusals as root, version and
 * protocol checks, the kill of a silent program, version parsing and the guidance text.
 */
#include "daemon/internal/gateway_probe/gateway_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/root_secure/root_secure.h"

namespace vormel::gateway_probe {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// A scratch machine: default locations inside a temp dir, an environment
// of our own, and a chosen effective uid.
class Probe : public ::testing::Test {
 protected:
  // Saves defaults so TearDown can restore them; every test works on paths inside dir_.
  void SetUp() override {
    saved_ = defaults;
    defaults.production = dir_.Join("q/bin/quendrix");
    defaults.older_link = dir_.Join("bin/quendrix");
    defaults.beta = dir_.Join("q/beta/bin/quendrixb");
    defaults.fallback_socket = dir_.Join("register.sock");
    ::mkdir(dir_.Join("q").c_str(), 0755);
    ::mkdir(dir_.Join("q/bin").c_str(), 0755);
    ::mkdir(dir_.Join("q/beta").c_str(), 0755);
    ::mkdir(dir_.Join("q/beta/bin").c_str(), 0755);
    ::mkdir(dir_.Join("bin").c_str(), 0755);
    ::mkdir(dir_.Join("path").c_str(), 0755);
    // PATH points at an empty directory, so nothing is found there unless a test puts a program
    // into it.
    env_["PATH"] = dir_.Join("path");
    getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    geteuid = [this] { return euid_; };
    // Each test starts on production, so a transport set by an earlier test does not carry over.
    SetTransport("production");
  }
  void TearDown() override {
    defaults = saved_;
    getenv = [](const std::string& n) -> std::optional<std::string> {
      const char* v = std::getenv(n.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    geteuid = [] { return ::geteuid(); };
    // Restored here although SetUp leaves it alone, because some tests replace it.
    requireRootSecure = [](std::string_view w, std::string_view p) { return root_secure::RequireRootSecureExec(w, p); };
    SetTransport("production");
  }

  // A program that prints out and exits with code.
  std::string Program(const std::string& path, const std::string& out, int code = 0, mode_t mode = 0755) {
    // The output sits inside single quotes in the script, so out must not contain a single quote.
    WriteText(path, "#!/bin/sh\nprintf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  TempDir dir_;
  Locations saved_;
  std::map<std::string, std::string> env_;
  // The default euid of 1000 is not root, so the root-secure checks stay off unless a test sets 0.
  uid_t euid_ = 1000;
};

// Flattens a result to the path or to the error text, so one EXPECT_EQ covers both outcomes.
std::string Text(const errors::Result<std::string>& r) { return r ? *r : r.error().Text(); }

TEST_F(Probe, VariableAloneDecides) {
  // A usable program sits on PATH, yet every bad variable below still fails, which shows the
  // variable is never bypassed.
  Program(dir_.Join("path/quendrix"), "{}");
  ::mkdir(dir_.Join("adir").c_str(), 0755);
  Program(dir_.Join("plain"), "{}", 0, 0644);
  struct Case {
    const char* name;
    std::string value;
    std::string want;  // error text ending, or the path
  };
  const Case cases[] = {
      {"relative", "bin/quendrix", "does not name a usable quendrix: not an absolute path"},
      {"directory", dir_.Join("adir"), "does not name a usable quendrix: not a regular file"},
      {"not executable", dir_.Join("plain"), "does not name a usable quendrix: not executable (mode 0644)"},
      {"missing", dir_.Join("none"), "does not name a usable quendrix: no file there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_[kPathVariable] = c.value;
    auto r = ResolvedExec();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrGatewayUnusable));
    // Errors about the variable wrap only ErrGatewayUnusable, not the not-found mark.
    EXPECT_FALSE(IsNotFound(r.error()));
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("(fix the variable, or unset it"), std::string::npos);
  }
  env_[kPathVariable] = dir_.Join("plain");
  ::chmod(dir_.Join("plain").c_str(), 0755);
  // Once it is executable, the same file is returned as given.
  EXPECT_EQ(Text(ResolvedExec()), dir_.Join("plain"));
}

TEST_F(Probe, SearchOrderByTransport) {
  struct Case {
    const char* name;
    std::string transport;
    bool beta_exists;
    std::vector<std::string> tried;  // names after the variable and PATH
  };
  // Each case lists which default paths appear in the not-found text. When present, the beta file
  // has mode 0600, so Exists sees it but Unusable rejects it. Nothing else is installed, so the
  // search always fails and names every place it tried.
  const Case cases[] = {
      {"production", "production", true, {defaults.production, defaults.older_link}},
      {"unknown is production", "weird", true, {defaults.production, defaults.older_link}},
      {"auto without beta", "auto", false, {defaults.production, defaults.older_link}},
      {"auto with beta", "auto", true, {defaults.beta, defaults.production, defaults.older_link}},
      {"beta", "beta", false, {defaults.beta, defaults.production, defaults.older_link}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(defaults.beta.c_str());
    // Something at the beta path that is not usable.
    if (c.beta_exists) Program(defaults.beta, "{}", 0, 0600);
    SetTransport(c.transport);
    auto r = ResolvedExec();
    ASSERT_FALSE(r);
    ASSERT_TRUE(IsNotFound(r.error()));
    std::vector<std::string> tried;
    std::string text = r.error().Text();
    for (const auto& p : {defaults.beta, defaults.production, defaults.older_link}) {
      if (text.find(p + " (") != std::string::npos) tried.push_back(p);
    }
    // Both lists are sorted, so only the set of places tried is compared, not their order.
    std::sort(tried.begin(), tried.end());
    auto want = c.tried;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tried, want) << text;
    // The variable and PATH entries always lead the message, in that order.
    EXPECT_NE(text.find("tried VORMELD_QUENDRIX_PATH (not set), PATH (no quendrix on " + dir_.Join("path") + ")"),
              std::string::npos)
        << text;
  }
  // With only the older link installed, the search passes the missing production path and returns
  // the older link.
  Program(defaults.older_link, "{}");
  SetTransport("production");
  EXPECT_EQ(Text(ResolvedExec()), defaults.older_link);
}

// As root, a program in a place an account can write is never run, be it
// on PATH or at a default location; the search goes on and says why.
TEST_F(Probe, RootRefusesWhatIsNotRootSecure) {
  // Root, with a world-writable PATH directory and a program at production: the test expects the
  // real root-secure check to refuse both, so the search fails.
  euid_ = 0;
  ::chmod(dir_.Join("path").c_str(), 0777);
  Program(dir_.Join("path/quendrix"), "{}");
  Program(defaults.production, "{}");
  log::Capture logs;
  auto r = ResolvedExec();
  ASSERT_FALSE(r);
  ASSERT_TRUE(IsNotFound(r.error()));
  EXPECT_NE(r.error().Text().find("PATH (FOUND " + dir_.Join("path/quendrix") + " on " + dir_.Join("path") +
                                  ", but refused because this process is root and that path is not root-secure: "),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find(defaults.production +
                                  " (refused because this process is root and that path is not root-secure: "),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(logs.Text().find("skipping the quendrix found on PATH"), std::string::npos);

  // Not root: no such test.
  euid_ = 1000;
  EXPECT_EQ(Text(ResolvedExec()), dir_.Join("path/quendrix"));
  // Root with a trusted file: used.
  euid_ = 0;
  // A check that always passes lets root use the PATH hit.
  requireRootSecure = [](std::string_view, std::string_view) { return errors::Ok(); };
  EXPECT_EQ(Text(ResolvedExec()), dir_.Join("path/quendrix"));
  // The variable is checked too, its refusal on one line.
  requireRootSecure = [](std::string_view what, std::string_view) {
    // The refusal spans two lines. The expected text below has " because" on the same line, so the
    // error must join it onto one line.
    return errors::Status(errors::Fail(errors::New(std::string("refusing ") + std::string(what) + "\n  because")));
  };
  env_[kPathVariable] = dir_.Join("path/quendrix");
  auto v = ResolvedExec();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("is refused for a root-run daemon: refusing the quendrix named by "
                                  "VORMELD_QUENDRIX_PATH because"),
            std::string::npos)
      << v.error().Text();
}

TEST_F(Probe, ResolveChecksVersionAndProtocol) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::string want;  // socket/source/reachable or an error fragment
  };
  const std::string sock = dir_.Join("gw.sock");
  const Case cases[] = {
      {"reported", R"({"socket":")" + sock + R"(","reachable":true,"gateway_version":"0.3.1","register_protocol":1})",
       0, sock + "|register-info|1"},
      {"no protocol, unknown keys", R"({"socket":")" + sock + R"(","gateway_version":"v0.10.0","extra":5})", 0,
       sock + "|register-info|0"},
      {"empty socket", R"({"socket":"","reachable":true,"gateway_version":"0.2.0-rc1"})", 0,
       dir_.Join("register.sock") + "|system-fallback|0"},
      {"unparseable version accepted", R"({"gateway_version":"0.2"})", 0,
       dir_.Join("register.sock") + "|system-fallback|0"},
      {"older", R"({"gateway_version":"0.1.9"})", 0,
       "quendrix 0.1.9 is older than the required 0.2.0 (install or upgrade quendrix to 0.2.0)"},
      {"older with v", R"({"gateway_version":"v0.1.9"})", 0, "quendrix v0.1.9 is older than the required 0.2.0"},
      {"no version", R"({"socket":"x"})", 0, "did not report a gateway_version (install or upgrade quendrix to 0.2.0)"},
      {"protocol 2", R"({"gateway_version":"0.3.0","register_protocol":2})", 0,
       "quendrix speaks register_protocol 2, vormeld speaks 1 (upgrade whichever side is behind)"},
      {"protocol -1", R"({"gateway_version":"0.3.0","register_protocol":-1})", 0, "register_protocol -1"},
      {"garbage", "not json", 0, "printed unparseable `register info` output: "},
      {"exit 3", "{}", 3, ": exit status 3 (install or upgrade quendrix to 0.2.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program(defaults.production, c.out, c.code);
    log::Capture logs;
    auto r = Resolve(context::Background());
    std::string got = r ? r->socket + "|" + r->source + "|" + (r->reachable ? "1" : "0") : r.error().Text();
    // A want holding "|" is "socket|source|reachable" for a success; any other want is an error
    // fragment.
    if (c.want.find('|') != std::string::npos) {
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      // Protocol errors wrap ErrRegisterProtocolMismatch, and every other failure wraps
      // ErrGatewayUnusable.
      EXPECT_TRUE(errors::Is(r.error(), c.want.find("register_protocol") != std::string::npos
                                            ? ErrRegisterProtocolMismatch
                                            : ErrGatewayUnusable));
    }
    if (std::string(c.name) == "unparseable version accepted") {
      EXPECT_NE(logs.Text().find("floor not verified"), std::string::npos);
    }
  }
}

TEST_F(Probe, SilentGatewayIsKilled) {
  // exec makes sleep replace the shell, so the runner's SIGKILL hits the process that holds the
  // pipe and the read ends.
  WriteText(defaults.production, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(defaults.production.c_str(), 0755);
  // The 100 ms deadline is shorter than Resolve's five seconds, so it is the one that fires.
  auto ctx = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
  auto r = Resolve(ctx.ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(defaults.production + ": signal: killed (install or upgrade"), std::string::npos)
      << r.error().Text();
}

TEST(Semver, NumbersNotText) {
  // The parts are parsed as numbers, so a minor of 10 compares above 2 rather than below it as
  // text would.
  EXPECT_EQ(ParseSemver("0.10.0"), (std::array<long, 3>{0, 10, 0}));
  EXPECT_EQ(ParseSemver("v1.2.3-rc1"), (std::array<long, 3>{1, 2, 3}));
  EXPECT_FALSE(ParseSemver("0.2"));
  EXPECT_FALSE(ParseSemver("x.1.2"));
}

TEST(Guidance, ElevenLinesAndOneLineForm) {
  auto g = Guidance();
  ASSERT_EQ(g.size(), 11u);
  // This test has no fixture, so the expected first line comes from the real default locations.
  EXPECT_EQ(
      g[0],
      "quendrix 0.3 moved its exec root to /usr/local/quendrix/bin and no longer links the CLI into /usr/local/bin,");
  EXPECT_EQ(g[3], "to point vormeld at a quendrix elsewhere, set VORMELD_QUENDRIX_PATH IN THE SERVICE UNIT");
  EXPECT_EQ(g[9], "if quendrix genuinely is not installed (vormeld needs gateway 0.2.0 or newer):");
  EXPECT_NE(g[10].find("/gateway/install.sh | sh"), std::string::npos);
  std::string line = GuidanceLine();
  // The absence of double spaces shows the blank lines were skipped.
  EXPECT_EQ(line.find("  "), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vormel::gateway_probe
