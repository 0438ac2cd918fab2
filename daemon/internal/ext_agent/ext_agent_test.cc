/*
 * Tests the launch-agent code against in-memory packages, temporary folders and an in-memory
 * launchd. Render and Locate get a Pkg through Of, which turns its template map into a Templates
 * lookup. Place, WriteByRename and Remove run in a fresh LaunchAgents folder that PlaceTest makes.
 * Launchctl is driven through FakeLaunchd's Runner or a scripted RunFn, and DesktopUIDs through a
 * listing function. Most tests are case tables under SCOPED_TRACE whose error text is compared
 * word for word; the last starts a real process as a test account and returns early when Account
 * gives none.
 */
#include "daemon/internal/ext_agent/ext_agent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_agent/launchd_testing.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::ext_agent {
namespace {

using testsupport::ErrText;

// A launch-agent template: the label and the first program argument given.
std::string Template(const std::string& label, const std::string& program) {
  // The dict holds only Label, ProgramArguments and LimitLoadToSessionType set to Aqua, all keys
  // the plist subset accepts. A render therefore fails only on what a test puts into label or
  // program. Neither argument is escaped here; escaping is left to Render.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>Label</key><string>" +
         label + "</string>\n<key>ProgramArguments</key><array><string>" + program +
         "</string></array>\n<key>LimitLoadToSessionType</key><string>Aqua</string>\n</dict>\n</plist>\n";
}

// A package in memory whose box lists the agents named, with the templates
// given (a name without a template is not in the payload).
struct Pkg {
  extension::Manifest manifest;
  // Keyed by payload path. The transparent comparator lets Of look up a string_view without
  // building a string.
  std::map<std::string, std::string, std::less<>> templates;
};

// Always names the manifest mail and gives it a box, so launch_agents is set even when agents is
// empty. Agents and templates are independent, which lets a case list an agent that has no
// template.
Pkg Package(const std::vector<std::string>& agents, const std::vector<std::pair<std::string, std::string>>& templates) {
  Pkg p;
  p.manifest.name = "mail";
  p.manifest.box = extension::Box{};
  p.manifest.box->launch_agents = agents;
  for (const auto& [path, body] : templates) p.templates.emplace(path, body);
  return p;
}

Templates Of(const Pkg& p) {
  // The lambda holds p by reference, so the Pkg must outlive every call of the returned Templates.
  // A path missing from the map comes back as an empty optional, not a failure; Render reports
  // that as not in the signed package.
  return [&p](std::string_view path) -> errors::Result<std::optional<std::string>> {
    auto it = p.templates.find(path);
    if (it == p.templates.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  };
}

errors::Result<std::vector<Agent>> Render(const Pkg& p, const Vars& vars) { return Render(p.manifest, Of(p), vars); }
errors::Result<std::vector<Agent>> Locate(const Pkg& p, const Vars& vars) { return Locate(p.manifest, Of(p), vars); }

// Account-scope variables whose home holds '&', so tests can see it escaped as &amp; inside the
// plist body but kept raw in the agent's program and path.
const Vars kAccount = VarsFor("account", "/Users/a&b", 501, "/Library/LaunchAgents", "/usr/local/vormel/bin/vormeld",
                              "/usr/local/bin/vormel");

TEST(Render, AgentsInManifestOrder) {
  // b.plist is listed first although a.plist sorts first in the template map, so the result must
  // follow the manifest order, not the map order.
  const auto v = Package({"b.plist", "a.plist"}, {{"a.plist", Template("dev.x.a", "{{vormeld_bin}}")},
                                                  {"b.plist", Template("dev.x.b-{{uid}}", "{{home}}/bin/b")}});
  auto agents = Render(v, kAccount);
  ASSERT_OK(agents);
  ASSERT_EQ(agents->size(), 2u);
  const Agent& b = (*agents)[0];
  EXPECT_EQ(b.label, "dev.x.b-501");
  EXPECT_EQ(b.program, "/Users/a&b/bin/b");
  // For the account scope the folder is joined under home: /Users/a&b + /Library/LaunchAgents + /
  // + the rendered label dev.x.b-501 + .plist.
  EXPECT_EQ(b.path, "/Users/a&b/Library/LaunchAgents/dev.x.b-501.plist");
  EXPECT_NE(b.plist.find("<string>/Users/a&amp;b/bin/b</string>"), std::string::npos) << b.plist;
  EXPECT_EQ((*agents)[1].label, "dev.x.a");
  EXPECT_EQ((*agents)[1].program, "/usr/local/vormel/bin/vormeld");

  // Machine scope: the folder is used as given, not under home, so the path becomes
  // /Library/LaunchAgents/dev.x.a.plist.
  const Vars machine =
      VarsFor("machine", "/Users/a", 501, "/Library/LaunchAgents", "/usr/local/vormel/bin/vormeld", "/usr/bin/vormel");
  auto m = Render(Package({"a.plist"}, {{"a.plist", Template("dev.x.a", "{{vormeld_bin}}")}}), machine);
  ASSERT_OK(m);
  EXPECT_EQ((*m)[0].path, "/Library/LaunchAgents/dev.x.a.plist");

  // A default Pkg has no box at all; Render then gives an empty list rather than an error.
  Pkg none;
  auto empty = Render(none, kAccount);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Render, Refusals) {
  const Vars machine = VarsFor("machine", "/Users/a", 501, "/Library/LaunchAgents", "/v/vormeld", "/v/vormel");
  struct Case {
    std::string name;
    Pkg v;
    Vars vars;
    std::string want;
    errors::Error is;
  };
  // One case per refusal: a listed agent with no template, a per-account placeholder under machine
  // vars, and a rendered plist whose program is relative, which the plist subset refuses with the
  // agent's file name put in front.
  const std::vector<Case> cases = {
      {"not in the package", Package({"a.plist", "gone.plist"}, {{"a.plist", Template("dev.x.a", "/bin/a")}}), kAccount,
       "ext_agent: launch agent refused: gone.plist is not in the signed package", ErrRefused},
      {"machine render of a per-account value",
       Package({"a.plist"}, {{"a.plist", Template("dev.x.{{uid}}", "{{vormeld_bin}}")}}), machine,
       "a.plist: per-account agent: install with --user-only (extension: template: {{uid}} has no value here)",
       ErrPerAccount},
      {"not a property list the subset allows",
       Package({"a.plist"}, {{"a.plist", Template("dev.x.a", "relative/prog")}}), kAccount,
       "a.plist: ext_agent: launch agent refused: ProgramArguments[0] must be a clean absolute path", ErrRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.v, c.vars);
    ASSERT_FALSE(r);
    // Each refusal must match its sentinel through errors::Is, because its text can carry a prefix
    // such as the agent's file name.
    EXPECT_TRUE(errors::Is(r.error(), c.is)) << r.error().Text();
    if (c.is.SameAs(ErrPerAccount)) {
      // The render error's own wording belongs to the template package.
      EXPECT_TRUE(r.error().Text().starts_with("a.plist: per-account agent: install with --user-only (extension: "))
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // The template that the machine refuses renders for an account.
  EXPECT_OK(Render(Package({"a.plist"}, {{"a.plist", Template("dev.x.{{uid}}", "{{vormeld_bin}}")}}), kAccount));
}

// These vars have empty home and binary paths, and Render refuses them. Locate still yields the
// label and path, leaving program and plist empty, because it needs only what finds the agent on
// disk.
TEST(Locate, LabelsAndPathsWithoutTheRealValues) {
  const auto v = Package({"a.plist"}, {{"a.plist", Template("dev.x.a", "{{vormel_bin}}")}});
  const Vars vars = VarsFor("machine", "", 501, "/Library/LaunchAgents", "", "");
  EXPECT_FALSE(Render(v, vars));
  auto agents = Locate(v, vars);
  ASSERT_OK(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0], (Agent{"dev.x.a", "", "", "/Library/LaunchAgents/dev.x.a.plist"}));
}

// Exactly four labels, in this order: the daemon's label and its -aqua partner for each of two
// channels. Only the suffixes are checked, so the prefix may change.
TEST(ReservedLabels, BothChannels) {
  auto labels = ReservedLabels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_TRUE(labels[0].ends_with(".vormeld"));
  EXPECT_TRUE(labels[1].ends_with(".vormeld-aqua"));
  EXPECT_TRUE(labels[2].ends_with(".vormeldb"));
  EXPECT_TRUE(labels[3].ends_with(".vormeldb-aqua"));
}

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.Join("LaunchAgents");
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask, so chmod sets it exactly. Place refuses a group- or
    // other-writable folder, so the bits must be precisely 0755.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  }
  // Builds an agent whose plist file lies directly in folder and is named after the label.
  Agent At(const std::string& folder, const std::string& label = "dev.x.mail") {
    return Agent{label, "/bin/x", Template(label, "/bin/x"), folder + "/" + label + ".plist"};
  }
  // A foreign-file test that claims no file, so Place may replace any regular file it finds.
  static bool Never(const std::string&) { return false; }

  testsupport::TempDir tmp_;
  std::string folder_;
};

TEST_F(PlaceTest, WritesTheBytesWithMode0644AndLeavesNoTemporaryFile) {
  const Agent a = At(folder_);
  ASSERT_OK(Place(a, ::geteuid(), Never));
  EXPECT_EQ(testsupport::ReadText(a.path), a.plist);
  EXPECT_EQ(testsupport::PermBits(a.path), 0644);
  // Only the agent's file remains; the temporary file used for the write is gone.
  EXPECT_EQ(testsupport::ListDir(folder_), std::vector<std::string>{"dev.x.mail.plist"});

  // Its own file is replaced.
  Agent b = a;
  b.plist = Template(a.label, "/bin/y");
  // A second Place over the file it wrote itself replaces the bytes rather than refusing.
  ASSERT_OK(Place(b, ::geteuid(), Never));
  EXPECT_EQ(testsupport::ReadText(a.path), b.plist);
  EXPECT_EQ(testsupport::ListDir(folder_), std::vector<std::string>{"dev.x.mail.plist"});
}

TEST_F(PlaceTest, Refusals) {
  const uid_t me = ::geteuid();
  struct Case {
    std::string name;
    std::function<Agent()> setup;  // makes the scene and gives the agent
    uid_t owner;
    std::function<bool(const std::string&)> foreign;
    std::string want;  // "{f}" stands for the folder, "{p}" for the agent's path
  };
  // Makes a subfolder with an exact mode; chmod follows mkdir for the same umask reason as in
  // SetUp.
  auto in = [&](const std::string& sub, mode_t mode) {
    const std::string d = tmp_.Join(sub);
    EXPECT_EQ(::mkdir(d.c_str(), mode), 0);
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    return d;
  };
  // owner is the uid Place must find on the folder. me + 4242 differs from the real owner of the
  // temporary folder.
  const std::vector<Case> cases = {
      {"reserved label", [&] { return At(folder_, ReservedLabels()[3]); }, me, Never,
       "ext_agent: the launch agent belongs to something else: " + ReservedLabels()[3] + " is vormeld's own label"},
      {"folder missing", [&] { return At(tmp_.Join("missing")); }, me, Never,
       "ext_agent: {f}: lstat {f}: no such file or directory"},
      {"folder a link to a directory",
       [&] {
         // The link points at the real, valid folder, so only its being a link can cause the
         // refusal.
         const std::string l = tmp_.Join("link");
         EXPECT_EQ(::symlink(folder_.c_str(), l.c_str()), 0);
         return At(l);
       },
       me, Never, "ext_agent: the launch agent belongs to something else: {f} is not a real directory"},
      {"folder group-writable", [&] { return At(in("g", 0775)); }, me, Never,
       "ext_agent: the launch agent belongs to something else: {f} is group- or other-writable"},
      {"folder other-writable", [&] { return At(in("o", 0757)); }, me, Never,
       "ext_agent: the launch agent belongs to something else: {f} is group- or other-writable"},
      {"folder of another owner", [&] { return At(folder_); }, me + 4242, Never,
       "ext_agent: the launch agent belongs to something else: {f} is not owned by uid " + std::to_string(me + 4242)},
      {"a directory at the path",
       [&] {
         const Agent a = At(in("d", 0755));
         EXPECT_EQ(::mkdir(a.path.c_str(), 0755), 0);
         return a;
       },
       me, Never, "ext_agent: the launch agent belongs to something else: {p} is not a regular file"},
      {"a link at the path",
       [&] {
         const Agent a = At(in("l", 0755));
         // A link at the agent's path to a system file. Place must refuse rather than write
         // through it.
         EXPECT_EQ(::symlink("/etc/passwd", a.path.c_str()), 0);
         return a;
       },
       me, Never, "ext_agent: the launch agent belongs to something else: {p} is not a regular file"},
      {"another's file",
       [&] {
         const Agent a = At(in("f", 0755));
         // An existing regular file; this case's foreign test says it belongs to something else.
         testsupport::WriteText(a.path, "theirs");
         return a;
       },
       me, [](const std::string&) { return true; },
       "ext_agent: the launch agent belongs to something else: {p} is not this extension's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Agent a = c.setup();
    // The folder is the agent's path up to its last slash; it stands in for {f} in the wanted
    // text.
    const std::string f = a.path.substr(0, a.path.rfind('/'));
    std::string want = c.want;
    // Replaces every occurrence of each placeholder. Searching again from the start is fine,
    // because no value contains its own key.
    for (auto [key, val] : {std::pair<std::string, std::string>{"{f}", f}, {"{p}", a.path}}) {
      for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) want.replace(at, key.size(), val);
    }
    auto s = Place(a, c.owner, c.foreign);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), want);
    // A missing folder is a plain lstat failure; every other refusal here must be ErrForeign.
    EXPECT_TRUE(errors::Is(s.error(), ErrForeign) || c.name == "folder missing");
    // Nothing was replaced or left behind.
    struct stat st{};
    // Only the another's-file case leaves a regular file, and it must still hold the text that
    // case wrote.
    if (::lstat(a.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(testsupport::ReadText(a.path), "theirs");
    }
    if (::lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Temporary files are dot-named (see .busy.plist- below), so no dot name may remain after a
      // refusal.
      for (const auto& n : testsupport::ListDir(f)) EXPECT_FALSE(n.starts_with(".")) << n;
    }
  }
}

TEST_F(PlaceTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const Agent a = At(folder_);
  testsupport::WriteText(a.path, "old");
  {
    const errors::Error boom = errors::New("no randomness");
    // Within this block random always fails, so Place cannot draw a temporary name. It fails with
    // that very error, and the old file keeps its bytes.
    osys::Override r(random, [&](std::span<std::uint8_t>) -> errors::Status { return errors::Fail(boom); });
    auto s = Place(a, ::geteuid(), Never);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(boom));
  }
  EXPECT_EQ(testsupport::ReadText(a.path), "old");
  // The rename onto a non-empty directory fails; the temporary file goes.
  const std::string busy = folder_ + "/busy.plist";
  ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0);
  testsupport::WriteText(busy + "/x", "");
  auto s = WriteByRename(folder_, busy, "data");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("ext_agent: rename " + folder_ + "/.busy.plist-")) << s.error().Text();
  // Only the busy directory and the earlier agent file remain; the failed rename's temporary file
  // was removed.
  EXPECT_EQ(testsupport::ListDir(folder_), (std::vector<std::string>{"busy.plist", "dev.x.mail.plist"}));
}

TEST_F(PlaceTest, Remove) {
  const Agent a = At(folder_);
  // Removing an absent file is not an error.
  EXPECT_OK(Remove(a));  // nothing there yet
  testsupport::WriteText(a.path, "x");
  EXPECT_OK(Remove(a));
  EXPECT_TRUE(testsupport::ListDir(folder_).empty());

  ASSERT_EQ(::mkdir(a.path.c_str(), 0755), 0);
  auto s = Remove(a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ext_agent: the launch agent belongs to something else: " + a.path +
                                  " is not a regular file; left in place");
  ASSERT_EQ(::rmdir(a.path.c_str()), 0);
  ASSERT_EQ(::symlink(folder_.c_str(), a.path.c_str()), 0);
  // A link at the path is refused too, like the directory above.
  EXPECT_FALSE(Remove(a));
  struct stat st{};
  // lstat checks the link itself, which must still exist.
  EXPECT_EQ(::lstat(a.path.c_str(), &st), 0);
}

TEST(Launchctl, ReloadAsksBeforeItLoads) {
  testsupport::TempDir tmp;
  const Agent a{"dev.x.mail", "/bin/x", "", tmp.Join("dev.x.mail.plist")};
  testsupport::WriteText(a.path, Template("dev.x.mail", "/bin/x"));
  const std::string print = "print gui/501/dev.x.mail\n";
  const std::string bootstrap = "bootstrap gui/501 " + a.path + "\n";
  struct Case {
    std::string name;
    bool loaded, running;
    std::string calls;
  };
  // Reload prints once to learn whether the agent is loaded. If it is, it prints again; a running
  // agent is left alone, and one that is loaded but idle is booted out and bootstrapped from
  // a.path. An agent that is not loaded is bootstrapped at once.
  const std::vector<Case> cases = {
      {"running", true, true, print + print},
      {"loaded, not running", true, false, print + print + "bootout gui/501/dev.x.mail\n" + bootstrap},
      {"not loaded", false, false, print + bootstrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLaunchd fake;
    // Loaded from another path, so a reload must load from a.path anyway.
    if (c.loaded) fake.Loaded(501, a.label, "/old/path.plist", c.running);
    // An empty program path makes Launchctl call /bin/launchctl, as checked below.
    Launchctl lc{"", fake.Runner()};
    EXPECT_OK(lc.Reload(501, a));
    EXPECT_EQ(fake.CallText(), c.calls);
    // Each case ends with the label loaded.
    EXPECT_TRUE(fake.Has(501, a.label));
    EXPECT_EQ(fake.Calls().front().front(), "/bin/launchctl");
  }
}

TEST(Launchctl, ReadsPrintAndReportsFailuresWithTheirOutput) {
  testing::FakeLaunchd fake;
  Launchctl lc{"/opt/fake/launchctl", fake.Runner()};
  EXPECT_FALSE(lc.Loaded(501, "dev.x.mail"));
  // An agent that is not loaded gives an empty path and false.
  EXPECT_EQ(lc.LoadedPath(501, "dev.x.mail"), (std::pair<std::string, bool>{"", false}));
  fake.Loaded(501, "dev.x.mail", "/p/dev.x.mail.plist", false);
  EXPECT_TRUE(lc.Loaded(501, "dev.x.mail"));
  EXPECT_FALSE(lc.Running(501, "dev.x.mail"));
  EXPECT_EQ(lc.LoadedPath(501, "dev.x.mail"), (std::pair<std::string, bool>{"/p/dev.x.mail.plist", true}));
  EXPECT_EQ(fake.Calls().front().front(), "/opt/fake/launchctl");

  auto s = lc.Unload(501, "dev.x.other");
  // A failure reads "launchctl <arguments>: exit status N: " plus the command's output with its
  // trailing newline trimmed.
  EXPECT_EQ(ErrText(s), "launchctl bootout gui/501/dev.x.other: exit status 3: Boot-out failed: 3: No such process");
  fake.FailBootstrap("/p/x.plist");
  s = lc.Load(501, "/p/x.plist");
  EXPECT_EQ(ErrText(s),
            "launchctl bootstrap gui/501 /p/x.plist: exit status 5: Bootstrap failed: 5: Input/output error");

  // Only an exact trimmed line counts, the first "path = " line wins, and an
  // overlong line hides nothing after it.
  Launchctl scripted{"", [](const std::vector<std::string>&) {
                       return RunOutput{"x = {\n" + std::string(70000, 'a') +
                                            "\n\tstate = running-ish\n  path = /first\n\tpath = /second\n"
                                            "   state = running  \n}\n",
                                        {}};
                     }};
  // The state = running-ish line does not count; the later line that trims to state = running
  // does.
  EXPECT_TRUE(scripted.Running(501, "x"));
  EXPECT_EQ(scripted.LoadedPath(501, "x").first, "/first");
}

TEST(RunCombined, BothStreamsAndTheExitStatus) {
  testsupport::TempDir tmp;
  const std::string prog = tmp.Join("launchctl");
  testsupport::WriteText(prog, "#!/bin/sh\necho \"out $*\"\necho err >&2\nexit 5\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  // An empty RunFn makes Launchctl run the program for real through RunCombined.
  Launchctl lc{prog, {}};
  auto s = lc.Load(501, "/p/a.plist");
  // Standard output and standard error are joined in the failure text, and the final newline is
  // trimmed.
  EXPECT_EQ(ErrText(s), "launchctl bootstrap gui/501 /p/a.plist: exit status 5: out bootstrap gui/501 /p/a.plist\nerr");
  RunOutput ok = RunCombined({"/bin/sh", "-c", "printf hi"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "hi");
  // A program that does not exist is reported through err, not a crash.
  EXPECT_TRUE(RunCombined({tmp.Join("none")}).err);
}

TEST(DesktopUIDs, LoginwindowLinesOnly) {
  struct Case {
    std::string name, listing;
    std::vector<std::int64_t> want;
  };
  // Rules traced by the cases: uid 0 and repeats are dropped; the rest of the line after the uid,
  // spaces included, must be loginwindow or end in /loginwindow; a uid that is not digits is
  // skipped. Tabs and \r are accepted, and the result is sorted ascending.
  const std::vector<Case> cases = {
      {"root and a repeat",
       "    0 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
       "  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
       "  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n",
       {501}},
      {"spaces in the path", "  502 /Applications/My Tools/loginwindow\n  503 /opt/loginwindow helper\n", {502}},
      {"uid not a number", "  abc /x/loginwindow\n  -7 /x/loginwindow\n  504 loginwindow\n", {504}},
      {"short and empty lines", "\n  501\nloginwindow\n", {}},
      {"ascending", "  900 loginwindow\n  20 loginwindow\n  501 /usr/bin/zsh\n  501\tloginwindow\r\n", {20, 501, 900}},
      {"other programs", "  501 /usr/bin/loginwindowx\n  501 /usr/bin/xloginwindow\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DesktopUIDs([&]() -> errors::Result<std::string> { return c.listing; });
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  auto failed = DesktopUIDs([]() -> errors::Result<std::string> { return errors::Fail(errors::New("exit status 1")); });
  // A failing listing is wrapped as ext_agent: ps: plus its text.
  EXPECT_EQ(ErrText(failed), "ext_agent: ps: exit status 1");
}

class DesktopAccountTest : public testsupport::AccountTest {};

// The real process listing sees a program named loginwindow that an account
// runs.
TEST_F(DesktopAccountTest, RealListing) {
  testsupport::TestAccount acct;
  if (!Account("vmtest-extagent", &acct)) return;
  const std::string prog = tmp_.Join("loginwindow");
  // A copy of sleep named loginwindow, so the listing matches it by name without a real login
  // session.
  std::filesystem::copy_file("/bin/sleep", prog);
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  osys::ProcAttr attr;
  attr.path = prog;
  attr.argv = {prog, "30"};
  // Runs the program as the test account, so its uid shows in the listing.
  attr.cred = osys::Credential{acct.uid, acct.gid, {}};
  auto pid = osys::StartProcess(attr);
  ASSERT_OK(pid);
  auto uids = DesktopUIDs(ListProcesses);
  (void)::kill(*pid, SIGKILL);
  int status = 0;
  (void)::waitpid(*pid, &status, 0);
  ASSERT_OK(uids);
  EXPECT_NE(std::find(uids->begin(), uids->end(), static_cast<std::int64_t>(acct.uid)), uids->end());
  // Root's own loginwindow, if any, is never listed.
  EXPECT_EQ(std::find(uids->begin(), uids->end(), 0), uids->end());
}

}  // namespace
}  // namespace vormel::ext_agent
