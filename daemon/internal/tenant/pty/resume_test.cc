// Program resume on a re-establish: the start-up shims run by the real
// bash, zsh and fish on a real terminal, and the decision, meta record and
// marker of one re-establish.
#include "daemon/internal/tenant/pty/resume.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/tenant/pty/markers.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;
using namespace std::chrono_literals;

// This process's own account with a scratch home and the given shell.
account::ResolvedUser Me(const std::string& home, const std::string& shell) {
  // Uses the effective ids, so the shell runs as the account of the test process.
  auto pw = osys::LookupUserId(::geteuid()).value();
  return account::ResolvedUser{
      .Username = pw.name, .UID = ::geteuid(), .GID = ::getegid(), .Home = home, .Shell = shell};
}

// A login shell on a real terminal, started the way the holder starts it.
struct Shell {
  // sh holds the started shell's pid and terminal master; out holds everything read from the
  // master so far.
  startedShell sh;
  std::string out;

  Shell(const account::ResolvedUser& user, const std::string& dir, const shellLaunch& launch) {
    loginShellRequest req{.account = user.Username, .term = "dumb", .lang = "C.UTF-8", .launch = launch};
    auto s = startLoginShell(user, dir, ::geteuid(), "", req);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sh = *s;
  }
  // kill with the negated pid reaches the whole process group, so a command the shim started dies
  // with the shell; waitpid then reaps the shell.
  ~Shell() {
    if (sh.pid > 0) {
      ::kill(-sh.pid, SIGKILL);
      ::kill(sh.pid, SIGKILL);
      ::waitpid(sh.pid, nullptr, 0);
    }
    if (sh.master >= 0) ::close(sh.master);
  }
  // A short write fails the test rather than sending part of a command.
  void Type(std::string_view s) { ASSERT_EQ(::write(sh.master, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until the output holds want (a bound against hangs, not a timing check).
  bool Until(std::string_view want) {
    // 3000 polls of 10 ms bound the wait at about 30 seconds. A read of 0 or an error means the
    // terminal closed, so the text can no longer arrive.
    for (int i = 0; i < 3000 && out.find(want) == std::string::npos; ++i) {
      pollfd p{sh.master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(sh.master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, std::size_t(n));
    }
    return out.find(want) != std::string::npos;
  }
};

// Only a run by /bin/sh prints ran-42, since the line file holds $((40+2)) unexpanded, so a match
// cannot come from the text of the file. it\'s must reach sh intact to print it's, and pwd shows
// that the cd happened. The terminal turns the newline into \r\n.
const std::vector<std::string> kCommand = {"/bin/sh", "-c", "echo \"ran-$((40+2))\" it\\'s; pwd"};

TEST(ResumeShim, Quoting) {
  // Every word is quoted, including plain ones and the empty word.
  EXPECT_EQ(quotePOSIX({"a b", "it's", ""}), "'a b' 'it'\\''s' ''");
  EXPECT_EQ(quoteFish({"a\\b", "it's"}), "'a\\\\b' 'it\\'s'");
  EXPECT_EQ(quoteFor("fish", {"x"}), "'x'");
  EXPECT_EQ(resumeLine("bash", "/d", {"vim", "f"}), "builtin cd -- '/d' && command 'vim' 'f'");
  EXPECT_EQ(resumeLine("fish", "/d", {"vim", "f"}), "builtin cd -- '/d'; and command 'vim' 'f'");
}

TEST(ResumeShim, BashRunsTheLineAtItsFirstPromptAndRestoresPromptCommand) {
  struct Case {
    std::string name, profile, want;
  };
  // The profile leaves PROMPT_COMMAND as an array, a string or unset. After the resume, declare -p
  // must show the same form, and for the unset case bash reports the name as not found.
  const Case cases[] = {
      {"array", "PROMPT_COMMAND=(true ':')\n", R"(declare -a PROMPT_COMMAND=([0]="true" [1]=":"))"},
      {"text", "PROMPT_COMMAND='true'\n", R"(declare -- PROMPT_COMMAND="true")"},
      {"unset", "unset PROMPT_COMMAND\n", "PROMPT_COMMAND: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, session;
    // A folder name with a space and a quote exercises the quoting of the cd target.
    std::string work = home.Join("it's here");
    fs::create_directory(work);
    WriteText(home.Join(".bash_profile"), "PS1='$ '\n" + c.profile);
    auto p = prepareResumeLaunch("bash", "/usr/bin/bash", session.path(), work, kCommand);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(p->made);
    std::string rc = session.Join("resume_shim/rc");
    EXPECT_EQ(p->launch.argv, (std::vector<std::string>{"bash", "--rcfile", rc, "-i"}));
    EXPECT_TRUE(p->launch.env.empty());
    // The folder is 0700 and each file in it 0600.
    EXPECT_EQ(testsupport::PermBits(session.Join("resume_shim")), 0700);
    EXPECT_EQ(testsupport::PermBits(rc), 0600);
    Shell sh(Me(home.path(), "/usr/bin/bash"), home.path(), p->launch);
    ASSERT_TRUE(sh.Until("ran-42 it's\r\n" + work)) << sh.out;
    // The line file is gone once the command ran, so a later prompt has nothing to run.
    EXPECT_FALSE(fs::exists(session.Join("resume_shim/line")));
    // E-2 appears only when the shell evaluates the typed line, not in its echo, so Until waits
    // until the checks have run.
    sh.Type(
        "declare -p PROMPT_COMMAND 2>&1; echo \"k=${__vormel_pc_kind-gone}\"; type __vormel_resume; echo E-$((1+1))\n");
    ASSERT_TRUE(sh.Until("E-2")) << sh.out;
    EXPECT_NE(sh.out.find(c.want), std::string::npos) << sh.out;
    EXPECT_NE(sh.out.find("k=gone"), std::string::npos) << sh.out;
    EXPECT_NE(sh.out.find("__vormel_resume: not found"), std::string::npos) << sh.out;
    // A second ran-42 would mean the line ran again at a later prompt.
    EXPECT_EQ(sh.out.find("ran-42", sh.out.find("ran-42") + 1), std::string::npos) << sh.out;  // once
  }
}

TEST(ResumeShim, ZshReadsTheUsersFilesAndKeepsTheirZdotdir) {
  struct Case {
    std::string name;
    bool own_zdotdir;
  };
  // With its own ZDOTDIR, the user's ~/.zshenv moves ZDOTDIR to zdot, so the later files must come
  // from there and the ~/.zshrc that sets WRONG must not be read. Without it, every file is read
  // from home and ZDOTDIR must end unset.
  for (const auto& c : {Case{"own ZDOTDIR", true}, Case{"no ZDOTDIR", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home, session;
    std::string files = c.own_zdotdir ? home.Join("zdot") : home.path();
    fs::create_directories(files);
    if (c.own_zdotdir) {
      WriteText(home.Join(".zshenv"), "ZDOTDIR=$HOME/zdot\n");
      WriteText(home.Join(".zshrc"), "WRONG=1\n");
    } else {
      WriteText(home.Join(".zshenv"), "ZE=1\n");
    }
    WriteText(files + "/.zprofile", "ZP=1\n");
    WriteText(files + "/.zshrc", "ZR=1\nPS1='%% '\n");
    WriteText(files + "/.zlogin", "ZL=1\n");
    auto p = prepareResumeLaunch("zsh", "/usr/bin/zsh", session.path(), home.path(), kCommand);
    ASSERT_TRUE(p) << p.error().Text();
    // zsh is redirected by the environment alone and keeps its usual arguments.
    EXPECT_TRUE(p->launch.argv.empty());
    EXPECT_EQ(p->launch.env, std::vector<std::string>{"ZDOTDIR=" + session.Join("resume_shim")});
    // Exactly the four zsh files and line, with no bash rc.
    EXPECT_EQ(testsupport::ListDir(session.Join("resume_shim")),
              (std::vector<std::string>{".zlogin", ".zprofile", ".zshenv", ".zshrc", "line"}));
    Shell sh(Me(home.path(), "/usr/bin/zsh"), home.path(), p->launch);
    ASSERT_TRUE(sh.Until("ran-42 it's\r\n" + home.path())) << sh.out;
    EXPECT_FALSE(fs::exists(session.Join("resume_shim/line")));
    sh.Type("echo \"zd=${ZDOTDIR-unset} $ZP$ZR$ZL w=${WRONG-no} s=${__vormel_shim-none}\"\n");
    // 111 means .zprofile, .zshrc and .zlogin all ran, and s=none that the shim's helper variable
    // was removed.
    std::string want = "zd=" + (c.own_zdotdir ? files : std::string("unset")) + " 111 w=no s=none";
    ASSERT_TRUE(sh.Until(want)) << sh.out;
  }
}

TEST(ResumeShim, FishTakesTheLineAsAnArgument) {
  TempDir home, session;
  auto p = prepareResumeLaunch("fish", "/usr/bin/fish", session.path(), home.path(), kCommand);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->made);
  // The line travels as the argument of -C, so no shim folder is made.
  EXPECT_EQ(p->launch.argv,
            (std::vector<std::string>{"fish", "-l", "-i", "-C", resumeLine("fish", home.path(), kCommand)}));
  EXPECT_FALSE(fs::exists(session.Join("resume_shim")));
  Shell sh(Me(home.path(), "/usr/bin/fish"), home.path(), p->launch);
  ASSERT_TRUE(sh.Until("ran-42 it's\r\n" + home.path())) << sh.out;
}

TEST(ResumeShim, OtherShellsAndRefusals) {
  TempDir session, elsewhere;
  // tcsh has no shim: made is false and nothing is written into the session folder.
  auto none = prepareResumeLaunch("tcsh", "/bin/tcsh", session.path(), "/", kCommand);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->made);
  EXPECT_TRUE(testsupport::ListDir(session.path()).empty());

  // A shim folder that is a link is refused and what it points at kept.
  WriteText(elsewhere.Join("keep"), "x");
  // The link points at a folder holding a file, so a followed link would show as a lost or changed
  // keep file.
  fs::create_directory_symlink(elsewhere.path(), session.Join("resume_shim"));
  auto linked = prepareResumeLaunch("bash", "/bin/bash", session.path(), "/", kCommand);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("tenant/pty: clear resume shim: "), std::string::npos);
  EXPECT_EQ(ReadText(elsewhere.Join("keep")), "x");

  // A planted file in the fresh folder's place of `line` cannot be, since
  // the folder is made anew; a stale folder's content goes.
  fs::remove(session.Join("resume_shim"));
  // A stale folder with a link in line's place: remove_all removes the link, not its target, and
  // the new line is a regular file.
  fs::create_directory(session.Join("resume_shim"));
  fs::create_symlink(elsewhere.Join("keep"), session.Join("resume_shim/line"));
  ASSERT_TRUE(prepareResumeLaunch("bash", "/bin/bash", session.path(), "/", kCommand));
  EXPECT_EQ(ReadText(elsewhere.Join("keep")), "x");
  EXPECT_FALSE(fs::is_symlink(session.Join("resume_shim/line")));

  // The file writer never follows a link nor replaces a file.
  fs::create_symlink(elsewhere.Join("keep"), session.Join("planted"));
  EXPECT_FALSE(writeShimFile(session.Join("planted"), "y"));
  EXPECT_FALSE(writeShimFile(session.Join("resume_shim/rc"), "y"));
  EXPECT_EQ(ReadText(elsewhere.Join("keep")), "x");
}

// A session folder whose last holder saw `sleep 100` as pid 50 and whose
// program resume record is in force.
struct Planted {
  // holder.json records sleep 100 as pid 50 started at 777, the resume record for the same pid and
  // start names /bin/sleep 200, and the ring holds one line.
  TempDir home, dir;
  std::unique_ptr<on_disk_ring::Ring> ring;
  session_metadata::Meta meta;

  explicit Planted(std::string shell = "/bin/bash") {
    holder_state::State st;
    st.ForegroundCmd = "sleep";
    st.ForegroundProgram =
        holder_state::ForegroundProgram{.Argv = {"sleep", "100"}, .Dir = home.path(), .PID = 50, .Start = 777};
    EXPECT_TRUE(holder_state::Save(dir.Join("holder.json"), st));
    EXPECT_TRUE(resume_record::Save(dir.path(), {"/bin/sleep", "200"}, home.path(), 50, 777, 1));
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 1 << 16).value());
    EXPECT_TRUE(ring->Write("$ sleep 100\r\n"));
    meta = session_metadata::Meta{.Sid = "0123456789abcdef0123456789abcdef",
                                  .Shell = shell,
                                  .ShellKind = "shell",
                                  .ShellName = fs::path(shell).filename(),
                                  .Cwd = home.path(),
                                  .ForegroundCmd = "sleep"};
  }
  // Only the uid is overridden, so the same account can be presented as root (0) or as an ordinary
  // user (1000).
  account::ResolvedUser User(std::int64_t uid) {
    auto u = Me(home.path(), meta.Shell);
    u.UID = uid;
    return u;
  }
  // Everything the ring holds, from offset zero.
  std::string Ring() { return ring->SnapshotSince(0).data; }
};

TEST(Reestablish, ResumesOnceWithTheBand) {
  Planted s;
  // The ring's total before the call; what follows it is what this call appended.
  std::int64_t before = s.ring->Total();
  auto step = reestablishProgram(s.User(1000), s.dir.path(), s.home.path(), s.meta, *s.ring, 80, 24, 45s);
  ASSERT_TRUE(step) << step.error().Text();
  EXPECT_EQ(step->launch.argv, (std::vector<std::string>{"bash", "--rcfile", s.dir.Join("resume_shim/rc"), "-i"}));
  EXPECT_EQ(step->cwd, s.home.path());
  EXPECT_EQ(ReadText(s.dir.Join("resume_shim/line")),
            "builtin cd -- '" + s.home.path() + "' && command '/bin/sleep' '200'");
  // ResumedFG takes the pid and start of the resumed program, and the foreground command is
  // cleared.
  EXPECT_EQ(s.meta.ResumedFG, (session_metadata::ResumedFG{.PID = 50, .Start = 777}));
  EXPECT_EQ(s.meta.ForegroundCmd, "");
  std::string added = s.Ring().substr(std::size_t(before));
  ASSERT_TRUE(added.starts_with(kTerminalReset));
  // Pins the reset's length, which the later offsets skip.
  EXPECT_EQ(kTerminalReset.size(), 74u);
  // The ring holds one line ending in \r\n, so the replay leaves the cursor on row 1 and the
  // marker is built with used 1.
  EXPECT_EQ(added.substr(kTerminalReset.size()),
            reestablishMarkerIn(resume_plan::KindResume, {"/bin/sleep", "200"}, "", "bash", 80, 24, 1, 45s));
  EXPECT_NE(added.find("resumed: /bin/sleep 200"), std::string::npos);
  EXPECT_NE(added.find("after 45s"), std::string::npos);

  // The same program is not restarted twice.
  auto again = reestablishProgram(s.User(1000), s.dir.path(), s.home.path(), s.meta, *s.ring, 80, 24, 0s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->launch.argv.empty());
  EXPECT_EQ(s.Ring().find("resumed:", s.Ring().find("resumed:") + 1), std::string::npos);
}

TEST(Reestablish, PlainMarkerCases) {
  struct Case {
    std::string name;
    std::int64_t uid;
    std::string shell;
    std::function<void(Planted&)> set;
    resume_plan::Kind kind;
    std::vector<std::string> argv;
    std::string text;  // the band's middle text, empty for none
    bool launched;
  };
  // uid 0 gets no command. A shim folder that is a link makes preparation fail, so the decision
  // falls back to its folder and the marker to none. tcsh keeps its resume decision but gets no
  // launch. An unreadable resume record falls back to restarting the holder's foreground program.
  const Case cases[] = {
      {"root", 0, "/bin/bash", nullptr, resume_plan::KindNone, {}, "", false},
      {"shim folder is a link",
       1000,
       "/bin/bash",
       [](Planted& s) { fs::create_directory_symlink(s.home.path(), s.dir.Join("resume_shim")); },
       resume_plan::KindNone,
       {},
       "",
       false},
      {"tcsh",
       1000,
       "/bin/tcsh",
       nullptr,
       resume_plan::KindResume,
       {"/bin/sleep", "200"},
       "not restarted on tcsh: /bin/sleep 200",
       false},
      {"unreadable record",
       1000,
       "/bin/bash",
       [](Planted& s) { WriteText(s.dir.Join("program_resume.json"), "{"); },
       resume_plan::KindRestart,
       {"sleep", "100"},
       "restarted: sleep 100",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planted s(c.shell);
    if (c.set) c.set(s);
    std::int64_t before = s.ring->Total();
    auto step = reestablishProgram(s.User(c.uid), s.dir.path(), s.home.path(), s.meta, *s.ring, 80, 24, 0s);
    ASSERT_TRUE(step) << step.error().Text();
    EXPECT_EQ(step->launch.argv.empty(), !c.launched);
    // Skips the bytes present before the call and the reset, leaving only the marker.
    std::string added = s.Ring().substr(std::size_t(before) + kTerminalReset.size());
    // The expected marker is rebuilt with the shell's base name, one used row and no down time.
    EXPECT_EQ(added, reestablishMarkerIn(c.kind, c.argv, "", fs::path(c.shell).filename().string(), 80, 24, 1, 0s));
    if (c.text.empty()) {
      EXPECT_EQ(added.find("resumed"), std::string::npos);
    } else {
      EXPECT_NE(added.find(c.text), std::string::npos) << added;
    }
  }
}

}  // namespace
}  // namespace vormel::tenant::pty
