/*
 * Table tests for the serve plan and the instance id, run against scratch config directories. The
 * transport table covers mixes of --socket, --register-socket, --no-local and the marker with a
 * resolver that always succeeds. A second test swaps in a failing resolver: the failure is logged
 * without the marker and fatal with it. The instance-id tests cover the flag and file sources and
 * the exact operator texts. They also check that the file is never created or changed, and, when
 * run as root, that an unreadable file is not reported as missing.
 */
#include "daemon/internal/root_serve/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::root_serve {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// Stub resolver that always succeeds with a fixed path and source.
RegisterResolver Found() {
  return [](const context::Context&) -> errors::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{"/var/run/gw/register.sock", "register-info"};
  };
}

// Stub resolver that always fails; its text ends in "install it", which the fatal case looks for.
RegisterResolver Missing() {
  return [](const context::Context&) -> errors::Result<std::pair<std::string, std::string>> {
    return errors::Fail(errors::New("serve: resolve register socket: gateway not found \u2014 install it"));
  };
}

TEST(ServePlan, FlagsAndMarkerDecideTheLinks) {
  struct Case {
    const char* name;
    ServeFlags flags;
    bool marker;
    bool reg, local;
    std::string socket;  // register socket
    std::string error;   // prefix; empty for success
  };
  // Flags are {socket, register_socket, no_local}, followed by marker, Register, Local, register
  // socket and error prefix. With only --socket set, the resolver is never asked, so the expected
  // socket is "".
  const Case cases[] = {
      {"defaults", {}, false, true, true, "/var/run/gw/register.sock", ""},
      {"marker", {}, true, true, false, "/var/run/gw/register.sock", ""},
      {"register flag", {"", "/r.sock", false}, false, true, true, "/r.sock", ""},
      {"register flag, no local", {"", "/r.sock", true}, false, true, false, "/r.sock", ""},
      {"socket only", {"/l.sock", "", false}, false, false, true, "", ""},
      {"socket and no-local",
       {"/l.sock", "", true},
       false,
       false,
       false,
       "",
       "serve: nothing to serve: --socket names the local link and --no-local disables it; drop one of the two"},
      {"socket and marker",
       {"/l.sock", "", false},
       true,
       false,
       false,
       "",
       "serve: nothing to serve: --socket names the local link and the persisted setting at "},
      {"both sockets", {"/l.sock", "/r.sock", false}, false, true, true, "/r.sock", ""},
      {"both sockets, no local", {"/l.sock", "/r.sock", true}, false, true, false, "/r.sock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir etc;
    // The marker is an empty file; only its existence matters.
    if (c.marker) WriteText(etc.Join("no-local"), "");
    // euid 1000 selects the non-root local path under "/data".
    auto r = ResolveServeTransport(context::Background(), c.flags, "/data", 1000, etc.path(), Found());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // rfind(prefix, 0) == 0 is a starts-with check.
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->first.Register, c.reg);
    EXPECT_EQ(r->first.Local, c.local);
    EXPECT_EQ(r->first.LocalPath, c.flags.socket);
    EXPECT_EQ(r->second.socket, c.socket);
  }
}

TEST(ServePlan, UnresolvedGatewayIsFatalOnlyWithoutTheLocalLink) {
  TempDir etc;
  log::Capture logs;
  // Default flags send the call to the failing resolver.
  auto r = ResolveServeTransport(context::Background(), {}, "/data", 1000, etc.path(), Missing());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.Register);
  EXPECT_TRUE(r->first.Local);
  // The call succeeds, yet the failure is kept for the retrying supervisor.
  EXPECT_TRUE(static_cast<bool>(r->second.err));
  // The logged path "/data/local.sock" is derived from data_dir and euid 1000, because no --socket
  // was given.
  EXPECT_NE(logs.Text().find("serve: register link unavailable; serving the local link only path=/data/local.sock "
                             "retrying=true"),
            std::string::npos)
      << logs.Text();
  // With the marker present nothing could be served, so the resolver's own error, with its advice,
  // is returned.
  WriteText(etc.Join("no-local"), "");
  auto fatal = ResolveServeTransport(context::Background(), {}, "/data", 1000, etc.path(), Missing());
  ASSERT_FALSE(fatal.has_value());
  EXPECT_NE(fatal.error().Text().find("install it"), std::string::npos);
}

TEST(InstanceID, FlagAndFile) {
  struct Case {
    const char* name;
    std::string flag;
    std::optional<std::string> file;  // none: no file
    std::string want;                 // the id, or an error prefix after "!"
  };
  // A leading "!" marks an expected error prefix; otherwise want is the exact id. 257 bytes is one
  // over kMaxInstanceID.
  const Case cases[] = {
      {"file trimmed", "", "  abc \n", "abc"},
      {"flag with a leading space", " box", std::nullopt, " box"},
      {"flag too long", std::string(257, 'a'), std::nullopt, "!serve: --instance-id: too long: 257 bytes, max 256"},
      {"flag with a tab", std::string("abc\td"), std::nullopt,
       "!serve: --instance-id: non-printable-ASCII byte 0x09 at position 3"},
      {"no file", "", std::nullopt, "!serve: vormeld: no instance-id found: there is no instance-id at "},
      {"blank file", "", " \n", "!serve: vormeld: no instance-id found: there is no instance-id at "},
      {"bad file", "", "ab\x01", "!serve: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir etc;
    if (c.file) WriteText(etc.Join("instance-id"), *c.file);
    auto id = ResolveInstanceID(etc.path(), c.flag);
    if (c.want[0] != '!') {
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(*id, c.want);
      continue;
    }
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text().rfind(c.want.substr(1), 0), 0u) << id.error().Text();
    // The file is never created nor changed.
    if (!c.file) {
      // Nothing is generated: a missing file leaves the directory empty.
      EXPECT_TRUE(testsupport::ListDir(etc.path()).empty());
    }
    if (c.file) {
      EXPECT_EQ(testsupport::ReadText(etc.Join("instance-id")), *c.file);
    }
  }
  // Checks the full texts outside the table, in a fresh directory.
  TempDir etc;
  auto missing = ResolveInstanceID(etc.path(), "");
  ASSERT_FALSE(missing.has_value());
  // errors::Is finds the sentinel through MissingID's wrapping.
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoInstanceID));
  const std::string path = etc.Join("instance-id");
  const std::string& text = missing.error().Text();
  EXPECT_NE(text.find("there is no instance-id at " + path + "."), std::string::npos);
  EXPECT_NE(text.find("restore " + path + " from a backup of the config root"), std::string::npos);
  // Pins the five line breaks of MissingID's text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  // 0x01 at index 2 is outside the printable range.
  auto bad = [&] {
    WriteText(path, "ab\x01");
    return ResolveInstanceID(etc.path(), "");
  }();
  ASSERT_FALSE(bad.has_value());
  // The text begins with the path and the ValidateInstanceID reason, followed by ".\n".
  EXPECT_EQ(bad.error().Text().rfind("serve: " + path +
                                         " holds a value vormeld will not accept: non-printable-ASCII byte 0x01 at "
                                         "position 2.\n",
                                     0),
            0u);
}

// Another account opens a file of mode 0600. The resulting permission error must come back as a
// read error, not as MissingID.
TEST(InstanceID, UnreadableFileIsNotMissing) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create accounts";
  auto acct = testsupport::EnsureTestAccount("vmtest-plan");
  ASSERT_TRUE(acct.has_value());
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  TempDir etc;
  ::chmod(etc.path().c_str(), 0755);
  WriteText(etc.Join("instance-id"), "abc");
  ::chmod(etc.Join("instance-id").c_str(), 0600);
  const std::string want = "serve: read instance-id " + etc.Join("instance-id") + ": ";
  int rc = testsupport::RunAsAccount(*acct, [&]() -> int {
    auto id = ResolveInstanceID(etc.path(), "");
    // The exit value is the verdict: 0 when the error starts with the read-error prefix.
    return !id.has_value() && id.error().Text().rfind(want, 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Root's path comes from paths::SystemLocalSocket, so only its final "local.sock" is compared.
TEST(LocalSocketPath, RootAndOthers) {
  EXPECT_EQ(ResolveLocalSocketPath("/home/a/.vormel", 1000), "/home/a/.vormel/local.sock");
  EXPECT_EQ(ResolveLocalSocketPath("/x", 0).substr(ResolveLocalSocketPath("/x", 0).size() - 10), "local.sock");
}

}  // namespace
}  // namespace vormel::root_serve
