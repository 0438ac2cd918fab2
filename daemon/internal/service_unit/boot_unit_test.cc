/*
 * Tests how serve flags are read back out of boot units. FlagFromPlist and FlagFromExecStart are
 * run over units from RenderBootUnit and over hand-written edge texts. XmlUnescape is checked for
 * a single pass and for round trips with XmlEscape. The BootUnits fixture points both system
 * folders at one temporary etc folder and HOME at another, to check candidate order, fallback and
 * reading on each host kind.
 */
#include "daemon/internal/service_unit/boot_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/render.h"

namespace vormel::service_unit {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// Renders cfg with Kind set; on a render failure it records the failure and returns "".
std::string Unit(std::string_view kind, const BootUnitConfig& extra) {
  BootUnitConfig cfg = extra;
  cfg.Kind = std::string(kind);
  auto out = RenderBootUnit(cfg);
  EXPECT_OK(out);
  return out ? *out : "";
}

TEST(FlagFromPlist, Searches) {
  // RegisterSocket is rendered escaped, so reading it back must unescape exactly once to return
  // the literal "/q&amp;<x>".
  const std::string rendered =
      Unit(kLaunchd, {.VormeldPath = "/g", .RegisterSocket = "/q&amp;<x>", .Socket = "/s", .User = "u", .Home = "/h"});
  struct Case {
    const char* name;
    std::string text;
    std::string flag;
    std::string want;
  };
  const Case cases[] = {
      {"rendered value, unescaped once", rendered, "register-socket", "/q&amp;<x>"},
      {"next flag's value", rendered, "socket", "/s"},
      {"absent flag", rendered, "data-dir", ""},
      {"flag is the last argument",
       "<array><string>/g</string><string>--data-dir</string></array>"
       "<key>X</key><string>/elsewhere</string>",
       "data-dir", ""},
      {"value past the array", "<string>--data-dir</string>\n</array><string>/d</string>", "data-dir", ""},
      {"flag as a prefix only", "<string>--data-dir=/d</string><string>/e</string>", "data-dir", ""},
      {"no closing string", "<string>--data-dir</string><string>/d", "data-dir", ""},
      {"empty value", "<string>--data-dir</string><string></string>", "data-dir", ""},
      {"first occurrence wins",
       "<string>--data-dir</string><string>/a</string><string>--data-dir</string>"
       "<string>/b</string>",
       "data-dir", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlagFromPlist(c.text, c.flag), c.want);
  }
}

// Unknown entities, a bare '&' and an "&amp" without a semicolon stay as they are. Escaping then
// unescaping returns the input, including non-ASCII and empty text.
TEST(XmlUnescape, OnePass) {
  EXPECT_EQ(XmlUnescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(XmlUnescape("&lt;&gt;&#34;&quot;&#39;&apos;&#x9;&#xA;&#xD;&amp;"), "<>\"\"''\t\n\r&");
  EXPECT_EQ(XmlUnescape("&nbsp; &#65; & &amp"), "&nbsp; &#65; & &amp");
  for (std::string s : {"a&b<c>\"d'e\tf\ng\rh", "\u00e9&&amp;", ""}) {
    EXPECT_EQ(XmlUnescape(XmlEscape(s)), s);
  }
}

TEST(FlagFromExecStart, Reads) {
  // A socket path with a space, '%' and '$' survives systemd quoting and reads back unchanged.
  const std::string rendered =
      Unit(kSystemd, {.VormeldPath = "/g", .Socket = "/a b%$", .Home = "/h", .RootScheme = true});
  EXPECT_EQ(FlagFromExecStart(rendered, "socket"), "/a b%$");
  EXPECT_EQ(FlagFromExecStart(rendered, "register-socket"), "");
  // The first line that has a value after the flag decides; a bad line is
  // passed over.
  const std::string unit =
      "ExecStart=\"/g\" \"serve\" \"--data-dir\"\n"
      "ExecStart=\"/g\" \"--data-dir\" \"/bad\"x\n"
      "ExecStart=/g serve --data-dir=/eq\n"
      "ExecStart=/g serve --data-dir /good --data-dir /later\n";
  // The first line has no value after the flag, the second does not parse, and the third uses the
  // "=" form, so the fourth line's first value wins.
  EXPECT_EQ(FlagFromExecStart(unit, "data-dir"), "/good");
}

// The candidates of each host kind, in temporary trees.
class BootUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(sys_.Join("etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.Join(".config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.Join(".config/systemd").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.Join(".config/systemd/user").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.Join("Library").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.Join("Library/LaunchAgents").c_str(), 0755), 0);
  }
  std::string SystemUnit() const { return sys_.Join("etc/" + paths::CurrentNames().SystemdUnit); }
  std::string UserUnit() const { return home_.Join(".config/systemd/user/" + paths::CurrentNames().SystemdUnit); }
  std::string SystemPlist() const { return sys_.Join("etc/" + paths::CurrentNames().LaunchdLabel + ".plist"); }
  std::string UserPlist() const {
    return home_.Join("Library/LaunchAgents/" + paths::CurrentNames().LaunchdLabel + ".plist");
  }

  TempDir sys_, home_;
  // sys_ and home_ are declared before these members, so their paths exist when the overrides are
  // built.
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  // Both system folders point at the same etc folder, so SystemUnit and SystemPlist sit side by
  // side.
  osys::Override<std::string> systemd_{SystemdSystemDir, sys_.Join("etc")};
  osys::Override<std::string> launchd_{LaunchDaemonsDir, sys_.Join("etc")};
};

TEST_F(BootUnits, SystemdCandidates) {
  osys::Override<std::function<std::string()>> os(OSName, [] { return std::string("linux"); });
  Candidates c = BootUnitCandidates();
  EXPECT_FALSE(c.plist);
  EXPECT_EQ(c.paths, (std::vector<std::string>{SystemUnit(), UserUnit()}));
  {
    // With HOME unset, the per-user candidate is dropped.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(BootUnitCandidates().paths, std::vector<std::string>{SystemUnit()});
  }

  EXPECT_EQ(BootUnitFlag("data-dir"), "");
  // The system unit's flag is its last argument: the user unit decides.
  WriteText(SystemUnit(), "[Service]\nExecStart=\"/g\" \"serve\" \"--data-dir\"\n");
  WriteText(UserUnit(), "[Service]\nExecStart=\"/g\" \"serve\" \"--data-dir\" \"/srv/d\" \"--no-local\"\n");
  EXPECT_EQ(BootUnitFlag("data-dir"), "/srv/d");
  EXPECT_EQ(BootUnitWithFlag("no-local"), UserUnit());
  EXPECT_EQ(BootUnitWithFlag("socket"), "");
  // A plist reader that always answers would show if it were picked; on linux the ExecStart reader
  // is the one used, and it finds /srv/d only in the user unit.
  UnitAnswer a = FromBootUnitAt([](std::string_view) { return std::string("plist"); },
                                [](std::string_view t) { return std::string(t.find("/srv/d") != t.npos ? "x" : ""); });
  EXPECT_EQ(a.value, "x");
  EXPECT_EQ(a.path, UserUnit());

  // The system unit comes first once it answers; an unreadable one is
  // passed over.
  WriteText(SystemUnit(), "ExecStart=\"/g\" \"serve\" \"--data-dir\" \"/sys/d\"\n");
  EXPECT_EQ(BootUnitFlag("data-dir"), "/sys/d");
  ASSERT_EQ(::unlink(SystemUnit().c_str()), 0);
  // A FIFO in the system unit's place is opened without blocking and rejected as not a regular
  // file, so the user unit answers.
  ASSERT_EQ(::mkfifo(SystemUnit().c_str(), 0644), 0);  // read without hanging
  EXPECT_EQ(BootUnitFlag("data-dir"), "/srv/d");
}

TEST_F(BootUnits, LaunchdCandidates) {
  osys::Override<std::function<std::string()>> os(OSName, [] { return std::string("darwin"); });
  Candidates c = BootUnitCandidates();
  EXPECT_TRUE(c.plist);
  EXPECT_EQ(c.paths, (std::vector<std::string>{SystemPlist(), UserPlist()}));
  // A systemd unit is not read on this host kind.
  WriteText(SystemUnit(), "ExecStart=\"/g\" \"--data-dir\" \"/d\"\n");
  // NoLocal renders a --no-local argument, and "/s&1" is escaped and then read back as written.
  // data-dir is never rendered, so it reads as "".
  std::string plist =
      Unit(kLaunchd, {.VormeldPath = "/g", .Socket = "/s&1", .NoLocal = true, .User = "u", .Home = "/h"});
  WriteText(UserPlist(), plist);
  EXPECT_EQ(BootUnitFlag("socket"), "/s&1");
  EXPECT_EQ(BootUnitFlag("data-dir"), "");
  EXPECT_EQ(BootUnitWithFlag("no-local"), UserPlist());
  EXPECT_EQ(BootUnitWithFlag("register-socket"), "");
}

}  // namespace
}  // namespace vormel::service_unit
