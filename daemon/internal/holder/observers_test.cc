// The observers of the running program inside a real engine: a shell on a
// real PTY, clients on the real session socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/foreground/foreground.h"
#include "daemon/internal/guarded_input/guarded_input.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/shell_session_testing.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::holder {
namespace {

using testsupport::TempDir;

std::string Lead(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

using Session = ShellSession;

// An attached client.
struct Client {
  int fd;
  protocol::FdReader r{-1};
  protocol::FdWriter w{-1};
  explicit Client(Session& s) : fd(Dial(s.dir.Join("sock"))), r(fd), w(fd) {
    EXPECT_TRUE(w.Write(Lead(0)));
    EXPECT_TRUE(protocol::WritePTYFrame(w, protocol::PTYResize, std::string("\0\x50\0\x18", 4)));
  }
  ~Client() { ::close(fd); }
  void Type(std::string_view s) { EXPECT_TRUE(protocol::WritePTYFrame(w, protocol::PTYInput, s)); }
  // Reads until a frame of `type` whose payload holds `want`; output is
  // collected into out.
  bool Until(std::uint8_t type, std::string_view want, std::string* out = nullptr) {
    for (;;) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f) return false;
      if (out && (f->type == protocol::PTYLive || f->type == protocol::PTYReplay)) *out += f->payload;
      if (f->type == type && f->payload.find(want) != std::string::npos) return true;
    }
  }
};

bool Poll(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Observers, ForegroundProgramInHolderJsonAndFrame27) {
  Session s;
  Client c(s);
  c.Type("sleep 100\n");
  ASSERT_TRUE(c.Until(protocol::PTYShell, R"("kind":"program","name":"sleep")"));
  ASSERT_TRUE(Poll([&] { return s.state().ForegroundCmd == "sleep"; }));
  auto st = s.state();
  ASSERT_TRUE(st.ForegroundProgram);
  EXPECT_EQ(st.ForegroundProgram->Argv, (std::vector<std::string>{"sleep", "100"}));
  EXPECT_EQ(st.ForegroundProgram->PID, s.fg());
  EXPECT_EQ(st.ForegroundProgram->Start, foreground::ReadProcess(s.fg()).Start);

  // Once it ends the shell is back in frame 27 and the fields go.
  c.Type("\x03");
  ASSERT_TRUE(c.Until(protocol::PTYShell, R"("kind":"shell")"));
  ASSERT_TRUE(Poll([&] { return !s.state().ForegroundProgram; }));
  EXPECT_EQ(s.state().ForegroundCmd, "");
  EXPECT_EQ(s.state().ProgramRun, 2u);  // the start ended one run, the program another
}

tenant_types::GuardedInputReply Guarded(Session& s, int pid, std::int64_t start, std::string data) {
  int fd = Dial(s.dir.Join("sock"));
  protocol::FdWriter w(fd);
  protocol::FdReader r(fd);
  EXPECT_TRUE(w.Write(Lead(kLeadGuardedInput)));
  tenant_types::GuardedInput req{pid, start, 0, std::vector<std::uint8_t>(data.begin(), data.end())};
  EXPECT_TRUE(protocol::WriteFrame(w, json::Marshal(req).value()));
  tenant_types::GuardedInputReply reply;
  auto f = protocol::ReadFrameMax(r, 1 << 16);
  EXPECT_TRUE(f);
  if (f) {
    EXPECT_TRUE(json::Unmarshal(*f, reply));
  }
  ::close(fd);
  return reply;
}

TEST(Observers, GuardedInputOnTheSessionSocket) {
  Session s;
  Client c(s);
  c.Type("cat > out\n");
  ASSERT_TRUE(Poll([&] { return foreground::ForegroundCommand(s.pty->Fd()) == "/usr/bin/cat"; }));
  int cat = s.fg();
  std::int64_t start = foreground::ReadProcess(cat).Start;
  auto wrong = Guarded(s, cat + 100000, start, "no\n");
  EXPECT_FALSE(wrong.Written);
  EXPECT_EQ(wrong.Refused, guarded_input::kRefusedNotForeground);
  auto ok = Guarded(s, cat, start, "from the agent\n");
  EXPECT_TRUE(ok.Written) << ok.Refused;
  c.Type("\x04");
  ASSERT_TRUE(Poll([&] { return testsupport::ReadText(s.dir.Join("out")) == "from the agent\n"; }));
}

TEST(Observers, StatusReportsNotifyAndQueriesAreAnswered) {
  Session s;
  Client c(s);
  c.Type("printf '\\033]7501;state=working\\033\\\\'; printf '\\033]7501;state=done\\033\\\\'\n");
  ASSERT_TRUE(Poll([&] {
    auto sent = notify_store::ReadSent(s.dir.path());
    return sent && !sent->empty();
  }));
  auto sent = notify_store::ReadSent(s.dir.path()).value();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Code, "done");
  EXPECT_EQ(sent[0].Source, "auto");
  EXPECT_TRUE(sent[0].Dropped.empty()) << sent[0].Dropped;

  // A program (not the login shell) asks; the answer arrives as its input.
  c.Type(
      "/bin/bash --norc -c 'stty -echo -icanon min 10 time 0; printf \"\\033]7501;?\\033\\\\\\\\\"; "
      "dd bs=10 count=1 2>/dev/null | od -An -tx1; stty sane'\n");
  std::string out;
  ASSERT_TRUE(c.Until(protocol::PTYLive, "1b 5c", &out));
  EXPECT_NE(out.find("1b 5d 37 35 30 31 3b 3f 1b 5c"), std::string::npos) << out;
}

}  // namespace
}  // namespace vormel::holder

namespace vormel::holder {
namespace {

TEST(Observers, QuietProgramAtAPromptBecomesWaiting) {
  osys::Override<decltype(foreground::QuietOverride)> quiet(
      foreground::QuietOverride, [] { return std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)); });
  Session s;
  Client c(s);
  c.Type("awk 'BEGIN { print \"Do you want to proceed?\"; system(\"sleep 100\") }'\n");
  ASSERT_TRUE(Poll([&] { return s.state().Waiting; }));
  EXPECT_GT(s.state().WaitingSince, 0);
  EXPECT_NE(s.state().ForegroundCmd.find("awk"), std::string::npos);  // mawk, gawk
}

}  // namespace
}  // namespace vormel::holder

namespace vormel::holder {
namespace {

constexpr std::string_view kPromptMark = "\x1b]133;A\x07";

// Reads live output until it holds `want`.
bool LiveUntil(Client& c, std::string_view want) {
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(c.r);
    if (!f) return false;
    if (f->type == protocol::PTYLive) out += f->payload;
  }
  return true;
}

// Once a client sees the prompt that follows a command, holder.json names
// no program: a holder lost at that moment leaves nothing to run again.
// A prompt the program prints itself (a nested shell's) keeps the record.
TEST(Observers, APromptMarkEndsTheRecordedCommandBeforeAnyClientSeesIt) {
  Session s;
  auto c = std::make_unique<Client>(s);
  c->Type("PS1=\"$(printf '\\033]133;A\\007')$ \"\n");
  ASSERT_TRUE(LiveUntil(*c, kPromptMark));
  // A program interrupted, and one that ends by itself at the end of its
  // input; each more than once.
  struct Case {
    std::string command, name, end;
  };
  for (const Case& k : {Case{"sleep 100", "sleep", "\x03"}, Case{"cat", "cat", "\x04"},
                        Case{"sleep 100", "sleep", "\x03"}, Case{"cat", "cat", "\x04"}}) {
    c->Type(k.command + "\n");
    ASSERT_TRUE(Poll([&] { return s.fg() != s.sh->pid(); }));
    c = std::make_unique<Client>(s);  // an attach samples at once
    ASSERT_TRUE(Poll([&] { return s.state().ForegroundCmd == k.name; })) << k.command;
    c->Type(k.end);
    ASSERT_TRUE(LiveUntil(*c, kPromptMark)) << k.command;
    // What a re-established session would read if the holder were lost now.
    EXPECT_EQ(s.state().ForegroundCmd, "") << k.command;
  }

  if (::access("/bin/bash", X_OK) != 0) return;
  c->Type("PS1=\"$(printf '\\033]133;A\\007')nested$ \" /bin/bash --norc --noprofile -i\n");
  ASSERT_TRUE(LiveUntil(*c, "nested$ "));
  c = std::make_unique<Client>(s);
  ASSERT_TRUE(Poll([&] { return s.state().ForegroundCmd == "bash"; }));
  c->Type("true\n");
  ASSERT_TRUE(LiveUntil(*c, "nested$ "));
  EXPECT_EQ(s.state().ForegroundCmd, "bash");
  c->Type("exit\n");
  ASSERT_TRUE(LiveUntil(*c, std::string(kPromptMark) + "$ "));
  EXPECT_EQ(s.state().ForegroundCmd, "");
}

}  // namespace
}  // namespace vormel::holder
