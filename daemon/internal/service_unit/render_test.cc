/*
 * Checks the renderers' exact output: whole systemd and launchd texts for typical configurations,
 * the escaping of awkward values, channel-dependent labels, the flag order RejectUnitNewlines
 * reports in, SystemdQuote's rules, and XmlEscape against a reference file. Two tests hand
 * rendered units to systemd-analyze and xmllint through the shell and require a clean exit with no
 * output; both skip when the tool is not installed. Helpers run a shell command with its output
 * captured and render a unit while recording, not stopping on, a failure.
 */
#include "daemon/internal/service_unit/render.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::service_unit {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n";

// The channel for one test; production is what every other test expects.
class ChannelScope {
 public:
  // The channel holds for the object's lifetime and the destructor always restores production,
  // even when an ASSERT returns from the test early.
  explicit ChannelScope(std::string_view word) { paths::SetChannel(word); }
  ~ChannelScope() { paths::SetChannel("production"); }
};

struct CommandRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Appends 2>&1 so output holds both streams. status is -1 when popen fails or the command did not
// exit normally; otherwise it is the exit code.
CommandRun RunCommand(const std::string& cmd) {
  CommandRun r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose waits for the command and returns its wait status, which the macros below decode.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A render failure is recorded with EXPECT_OK, but the test goes on, comparing against an empty
// string.
std::string Render(const BootUnitConfig& cfg) {
  auto out = RenderBootUnit(cfg);
  EXPECT_OK(out);
  return out ? *out : "";
}

TEST(RenderBootUnit, SystemdRootScheme) {
  BootUnitConfig cfg{
      .Kind = "systemd", .VormeldPath = "/usr/local/vormel/bin/vormeld-guard", .Home = "/root", .RootScheme = true};
  // Root scheme: no User or Group line, HOME quoted in Environment, and only serve after the
  // program.
  EXPECT_EQ(Render(cfg),
            "[Unit]\n"
            "Description=Vormel PTY daemon (vormeld)\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Environment=\"HOME=/root\"\n"
            "ExecStart=\"/usr/local/vormel/bin/vormeld-guard\" \"serve\"\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "TimeoutStopSec=330\n"
            "KillMode=process\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(RenderBootUnit, SystemdUserAndEscapes) {
  BootUnitConfig cfg{.Kind = "systemd",
                     .VormeldPath = "/opt/a \"b\"/$x%y\\vormeld",
                     .RegisterSocket = "/var/run/q.sock",
                     .Socket = "/tmp/s 1",
                     .NoLocal = true,
                     .User = "svc&<x",
                     .Group = "staff",
                     .Home = "/h/a%b$c\"d\\e"};
  std::string unit = Render(cfg);
  // User and Group are written as given, so & and < appear unchanged in the systemd text.
  EXPECT_NE(unit.find("\n[Service]\nUser=svc&<x\nGroup=staff\n"), std::string::npos) << unit;
  // In Environment, `%` is doubled and `$` kept, while backslash and quote are escaped.
  EXPECT_NE(unit.find("\nEnvironment=\"HOME=/h/a%%b$c\\\"d\\\\e\"\n"), std::string::npos) << unit;
  // In ExecStart both `%` and `$` are doubled, and each serve argument is its own quoted word, in
  // ServeArgs order, ending with --no-local.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/a \\\"b\\\"/$$x%%y\\\\vormeld\" \"serve\" \"--register-socket\" "
                      "\"/var/run/q.sock\" \"--socket\" \"/tmp/s 1\" \"--no-local\"\n"),
            std::string::npos)
      << unit;
  // The unit names no log: systemd's journal takes standard error.
  cfg.LogPath = "/var/log/x";
  EXPECT_EQ(Render(cfg), unit);
}

TEST(RenderBootUnit, LaunchdDaemon) {
  BootUnitConfig cfg{.Kind = "launchd",
                     .VormeldPath = "/usr/local/vormel/bin/vormeld-guard",
                     .RegisterSocket = "/var/run/q.sock",
                     .User = "svc",
                     .Home = "/Users/svc"};
  const std::string label = paths::CurrentNames().LaunchdLabel;
  // RegisterSocket is set but Socket is not, so only --register-socket follows serve. No Group
  // gives no GroupName, and no LogPath gives no log keys.
  EXPECT_EQ(Render(cfg), std::string(kHead) + "  <key>Label</key><string>" + label +
                             "</string>\n"
                             "  <key>ProgramArguments</key>\n"
                             "  <array>\n"
                             "    <string>/usr/local/vormel/bin/vormeld-guard</string>\n"
                             "    <string>serve</string>\n"
                             "    <string>--register-socket</string>\n"
                             "    <string>/var/run/q.sock</string>\n"
                             "  </array>\n"
                             "  <key>UserName</key><string>svc</string>\n"
                             "  <key>InitGroups</key><true/>\n"
                             "  <key>EnvironmentVariables</key><dict><key>HOME</key><string>/Users/svc</string>"
                             "<key>PATH</key><string>/usr/bin:/bin:/usr/sbin:/sbin</string></dict>\n"
                             "  <key>WorkingDirectory</key><string>/tmp</string>\n"
                             "  <key>RunAtLoad</key><true/>\n"
                             "  <key>KeepAlive</key><dict><key>PathState</key><dict>"
                             "<key>/usr/local/vormel/bin/vormeld-guard</key><true/></dict></dict>\n"
                             "  <key>ThrottleInterval</key><integer>10</integer>\n"
                             "</dict></plist>\n");
}

TEST(RenderBootUnit, LaunchdVariants) {
  BootUnitConfig root{.Kind = "launchd", .VormeldPath = "/bin/v&<", .Home = "/var/root", .RootScheme = true};
  std::string text = Render(root);
  // The root scheme removes all three account keys, and the missing LogPath removes the log keys.
  EXPECT_EQ(text.find("UserName"), std::string::npos);
  EXPECT_EQ(text.find("GroupName"), std::string::npos);
  EXPECT_EQ(text.find("InitGroups"), std::string::npos);
  EXPECT_EQ(text.find("StandardErrorPath"), std::string::npos);
  EXPECT_NE(text.find("  <array>\n    <string>/bin/v&amp;&lt;</string>\n    <string>serve</string>\n  </array>\n"),
            std::string::npos)
      << text;
  // The KeepAlive key uses the same escaped path as ProgramArguments.
  EXPECT_NE(text.find("<dict><key>/bin/v&amp;&lt;</key><true/></dict>"), std::string::npos);

  BootUnitConfig user{.Kind = "launchd",
                      .VormeldPath = "/bin/v",
                      .Socket = "/s",
                      .User = "u",
                      .Group = "g'\"",
                      .Home = "/h",
                      .LogPath = "/var/log/v.log"};
  text = Render(user);
  // Group holds both quote characters, written as the numeric references &#39; and &#34;.
  EXPECT_NE(text.find("  <key>UserName</key><string>u</string>\n"
                      "  <key>GroupName</key><string>g&#39;&#34;</string>\n"
                      "  <key>InitGroups</key><true/>\n"),
            std::string::npos)
      << text;
  // The two log keys come last, after ThrottleInterval, and name the same file.
  EXPECT_TRUE(
      text.ends_with("  <key>ThrottleInterval</key><integer>10</integer>\n"
                     "  <key>StandardErrorPath</key><string>/var/log/v.log</string>\n"
                     "  <key>StandardOutPath</key><string>/var/log/v.log</string>\n"
                     "</dict></plist>\n"))
      << text;
}

TEST(RenderBootUnit, UnknownKind) {
  // Kind differs only in case; the error quotes it as %q does.
  auto out = RenderBootUnit({.Kind = "Systemd", .VormeldPath = "/x", .Home = "/h"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "service print: unknown --kind \"Systemd\" (want launchd|systemd)");
}

TEST(RenderBootUnit, BetaLabels) {
  // Labels are read from CurrentNames after the switch, so the expectations follow the beta
  // channel.
  ChannelScope beta("beta");
  auto plist = RenderBootUnit({.Kind = "launchd", .VormeldPath = "/x", .Home = "/h", .RootScheme = true});
  ASSERT_OK(plist);
  EXPECT_NE(plist->find("<key>Label</key><string>" + paths::CurrentNames().LaunchdLabel + "</string>"),
            std::string::npos);
  EXPECT_TRUE(paths::CurrentNames().LaunchdLabel.ends_with(".vormeldb"));
  EXPECT_NE(RenderAquaAgent("/x").find(paths::CurrentNames().AquaLaunchdLabel), std::string::npos);
  // The systemd text is the same on both channels.
  auto unit = RenderBootUnit({.Kind = "systemd", .VormeldPath = "/x", .Home = "/h", .RootScheme = true});
  ASSERT_OK(unit);
  EXPECT_NE(unit->find("Description=Vormel PTY daemon (vormeld)\n"), std::string::npos);
}

TEST(RenderAquaAgent, Text) {
  const std::string label = paths::CurrentNames().AquaLaunchdLabel;
  // The agent has a fixed argument list, the host path and serve, and none of the boot unit's
  // account, environment or keep-alive keys.
  EXPECT_EQ(RenderAquaAgent("/usr/local/vormel/bin/vormeld-aqua"),
            std::string(kHead) + "  <key>Label</key><string>" + label +
                "</string>\n"
                "  <key>ProgramArguments</key>\n"
                "  <array>\n"
                "    <string>/usr/local/vormel/bin/vormeld-aqua</string>\n"
                "    <string>serve</string>\n"
                "  </array>\n"
                "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
                "  <key>RunAtLoad</key><false/>\n"
                "  <key>AbandonProcessGroup</key><true/>\n"
                "  <key>ThrottleInterval</key><integer>10</integer>\n"
                "</dict></plist>\n");
}

TEST(RejectUnitNewlines, NamesTheFirstFlag) {
  struct Case {
    const char* name;
    BootUnitConfig cfg;
    std::string want;
  };
  // Each case except clean and order sets a single field. Order sets two and expects the one
  // checked first, --socket before --home. The clean case expects empty error text.
  const Case cases[] = {
      {"clean", {.VormeldPath = "/x", .Home = "/h"}, ""},
      {"vormeld", {.VormeldPath = "/x\n"}, "--vormeld value contains a newline or carriage return"},
      {"register socket", {.RegisterSocket = "\r"}, "--register-socket value contains a newline or carriage return"},
      {"socket", {.Socket = "a\nb"}, "--socket value contains a newline or carriage return"},
      {"user", {.User = "u\n"}, "--user value contains a newline or carriage return"},
      {"group", {.Group = "g\r\n"}, "--group value contains a newline or carriage return"},
      {"home", {.Home = "/h\n"}, "--home value contains a newline or carriage return"},
      {"log", {.LogPath = "/l\r"}, "--log value contains a newline or carriage return"},
      {"order", {.Socket = "\n", .Home = "\n"}, "--socket value contains a newline or carriage return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testsupport::ErrText(RejectUnitNewlines(c.cfg)), c.want);
  }
}

TEST(SystemdQuote, Rules) {
  // The same input under both escapes differs only in `$`: doubled for ExecStart, kept for
  // Environment.
  EXPECT_EQ(SysqEscape(R"(a\b"c%d$e)"), R"("a\\b\"c%%d$$e")");
  EXPECT_EQ(SysqEnvEscape(R"(a\b"c%d$e)"), R"("a\\b\"c%%d$e")");
  // With no extra pairs, only backslash and quote are escaped.
  EXPECT_EQ(SystemdQuote("%$", {}), R"("%$")");
  // An empty value is still a quoted, empty word.
  EXPECT_EQ(SysqEscape(""), R"("")");
  EXPECT_EQ(SysqEscape("%%"), R"("%%%%")");  // one pass, no re-scanning
}

// encoding/xml's EscapeText on the same inputs (testdata/xml_escape.txt,
// made by testdata/gen/main.go).
TEST(XmlEscape, AsGo) {
  // The path is relative, so the file is found only when the working directory is the package
  // directory. Each line is hex input, a space, then the hex expected output.
  std::ifstream in("testdata/xml_escape.txt");
  ASSERT_TRUE(in.good());
  // Decodes pairs of hex digits into bytes; a trailing odd digit is ignored.
  auto unhex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos);
    std::string input = unhex(line.substr(0, sp));
    EXPECT_EQ(XmlEscape(input), unhex(line.substr(sp + 1))) << line;
    ++n;
  }
  // Requires at least one line, so an empty file cannot pass.
  EXPECT_GT(n, 0);
}

// systemd's own reader accepts the unit without a word, KillMode included.
TEST(RenderBootUnit, SystemdAnalyzeVerifies) {
  // `command -v` exits non-zero when the tool is missing, and the test is then skipped.
  if (RunCommand("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  // systemd applies no variable expansion to the program word, so a `$`
  // there would stay doubled: the path holds a blank and a `%` only.
  std::string prog = dir.Join("vormeld guard%");
  // The program file exists and is executable, so the ExecStart program resolves to a real file
  // during verify.
  WriteText(prog, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  struct Case {
    const char* name;
    BootUnitConfig cfg;
  };
  // The second case sets every serve flag and a run-as user and group, with `%`, `$`, a blank,
  // quotes and a backslash in values, so each escape reaches systemd's own parser.
  const Case cases[] = {
      {"root scheme", {.Kind = "systemd", .VormeldPath = prog, .Home = "/root", .RootScheme = true}},
      {"run-as user with every serve flag",
       {.Kind = "systemd",
        .VormeldPath = prog,
        .RegisterSocket = "/var/run/q.sock",
        .Socket = "/tmp/a b%c$d.sock",
        .NoLocal = true,
        .User = "root",
        .Group = "root",
        .Home = "/h/a%b$c\"d\\e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file; the .service suffix tells verify the unit type.
    std::string unit_path = dir.Join("vormeld.service");
    WriteText(unit_path, Render(c.cfg));
    CommandRun r = RunCommand("systemd-analyze verify '" + unit_path + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    // Any warning fails the test, not just a non-zero status.
    EXPECT_EQ(r.output, "");
  }
}

TEST(RenderBootUnit, PropertyListsPassXmllint) {
  if (RunCommand("command -v xmllint").status != 0) GTEST_SKIP() << "xmllint not installed";
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  // The awkward values hold a control byte and an invalid byte, both replaced by U+FFFD, plus
  // markup characters, a tab and a ]]> sequence.
  const Case cases[] = {
      {"daemon", Render({.Kind = "launchd",
                         .VormeldPath = "/usr/local/vormel/bin/vormeld-guard",
                         .RegisterSocket = "/var/run/q.sock",
                         .User = "svc",
                         .Home = "/Users/svc"})},
      {"daemon with awkward values", Render({.Kind = "launchd",
                                             .VormeldPath = "/a&b<c>\"d'\x01\xff",
                                             .Socket = "/s\t]]>",
                                             .User = "u",
                                             .Group = "g&",
                                             .Home = "/h\u00e9",
                                             .LogPath = "/l<"})},
      {"aqua agent", RenderAquaAgent("/usr/local/vormel/bin/vormeld-aqua&<")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("unit.plist");
    WriteText(path, c.text);
    // --nonet keeps xmllint from fetching the DTD named in the head, and --noout prints nothing
    // unless there is a problem.
    CommandRun r = RunCommand("xmllint --noout --nonet '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.output << c.text;
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
}  // namespace vormel::service_unit
