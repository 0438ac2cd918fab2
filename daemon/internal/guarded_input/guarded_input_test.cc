// Guarded input into a real terminal: a shell whose foreground program
// reads what the gate writes.
#include "daemon/internal/guarded_input/guarded_input.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/foreground/foreground.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::guarded_input {
namespace {

using testsupport::PtyShell;
using testsupport::ReadText;
using testsupport::TempDir;

std::int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A pid in group `pgrp` other than its leader.
int MemberOf(int pgrp) {
  // Scans every numeric /proc entry and keeps the last pid whose process group is pgrp; it returns
  // 0 when there is none.
  DIR* d = ::opendir("/proc");
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == pgrp) continue;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')', so fields are parsed after the last
    // ')': state, ppid, then pgrp.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int g = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %d", &g) == 1 && g == pgrp) found = pid;
  }
  ::closedir(d);
  return found;
}

struct Fixture {
  TempDir dir;
  PtyShell sh{dir.path()};
  std::mutex write_mu;
  std::atomic<std::int64_t> last_input{0};
  bool fail_write = false;
  Gate gate;

  // meta.json names /bin/sh as the shell, which is what ForegroundProgram compares against to tell
  // the shell from a program.
  Fixture() {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef", .Shell = "/bin/sh", .Status = "live"};
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    gate.pty_fd = [this] { return sh.master(); };
    gate.write_mu = &write_mu;
    gate.write = [this](std::string_view d) -> errors::Status {
      // Setting fail_write makes the write fail only after every check has passed, which isolates
      // kRefusedWrite.
      if (fail_write) return errors::Fail(errors::New("boom"));
      sh.Type(d);
      return errors::Ok();
    };
    gate.program_in_foreground = [this] {
      return foreground::ForegroundProgram(sh.master(), dir.Join("meta.json")).ok;
    };
    gate.last_input_at = &last_input;
    // Each test starts with the login shell leading the terminal.
    EXPECT_TRUE(sh.WaitFor([&] { return foreground::ForegroundGroup(sh.master()) == sh.pid(); }));
  }
  // Runs a program that copies its input to `out` and returns its pid.
  int RunCopier() {
    sh.Type("cat > out\n");
    EXPECT_TRUE(sh.WaitFor([&] { return foreground::ForegroundCommand(sh.master()) == "/usr/bin/cat"; }));
    return foreground::ForegroundGroup(sh.master());
  }
  tenant_types::GuardedInput Req(int pid, std::string data, std::int64_t hold = 0) {
    // Start is read live from /proc, so the request names exactly this process; hold 0 disables
    // the typing window.
    return {pid, foreground::ReadProcess(pid).Start, hold, std::vector<std::uint8_t>(data.begin(), data.end())};
  }
};

TEST(GuardedInput, WritesOnlyIntoTheNamedProgram) {
  Fixture f;
  auto now = std::chrono::system_clock::now();

  // While the login shell leads, even its own pid and start are refused.
  auto shell = f.Req(f.sh.pid(), "x\n");
  // The shell's pid and start pass the group checks, so the refusal comes from the
  // shell-in-foreground check.
  EXPECT_EQ(GuardedWrite(f.gate, shell, now).Refused, kRefusedShell);

  int cat = f.RunCopier();
  ASSERT_GT(cat, 0);
  auto ok = f.Req(cat, "hello\n");
  auto wrong_pid = ok;
  // The pid is shifted far away so that it cannot equal the foreground group.
  wrong_pid.PID = cat + 100000;
  auto wrong_start = ok;
  wrong_start.Start += 1;
  struct Case {
    std::string name;
    tenant_types::GuardedInput req;
    std::string refused;
  };
  // Once cat leads, the shell's own request fails earlier, at the group check, not at the shell
  // check.
  std::vector<Case> cases = {
      {"another pid", wrong_pid, std::string(kRefusedNotForeground)},
      {"a reused pid (another start)", wrong_start, std::string(kRefusedNotForeground)},
      {"the shell's pid while a program leads", shell, std::string(kRefusedNotForeground)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GuardedWrite(f.gate, c.req, now);
    EXPECT_FALSE(r.Written);
    EXPECT_EQ(r.Refused, c.refused);
  }
  auto r = GuardedWrite(f.gate, ok, now);
  EXPECT_TRUE(r.Written);
  EXPECT_EQ(r.Refused, "");
  // Ending cat's input makes it exit, and the out file shows that the guarded bytes reached it.
  f.sh.Type("\x04");  // end of input: cat exits
  ASSERT_TRUE(f.sh.WaitFor([&] { return ReadText(f.dir.Join("out")) == "hello\n"; }));
}

TEST(GuardedInput, AMemberOfTheGroupIsNotItsLeader) {
  Fixture f;
  // The pipeline puts two processes in one foreground group, so one of them is a member that is
  // not the leader.
  f.sh.Type("sleep 100 | cat\n");
  ASSERT_TRUE(f.sh.WaitFor([&] {
    int g = foreground::ForegroundGroup(f.sh.master());
    return g != f.sh.pid() && MemberOf(g) > 0;
  }));
  int leader = foreground::ForegroundGroup(f.sh.master());
  int member = MemberOf(leader);
  EXPECT_EQ(GuardedWrite(f.gate, f.Req(member, "x"), std::chrono::system_clock::now()).Refused, kRefusedNotForeground);
  // The group leader is accepted whichever process of the pipeline it is.
  EXPECT_TRUE(GuardedWrite(f.gate, f.Req(leader, "x"), std::chrono::system_clock::now()).Written);
}

TEST(GuardedInput, HoldWindow) {
  Fixture f;
  int cat = f.RunCopier();
  auto t = std::chrono::system_clock::now();
  // Nobody ever typed: never refused for typing.
  EXPECT_TRUE(GuardedWrite(f.gate, f.Req(cat, "a", 500), t).Written);
  f.last_input = Nanos(t);
  // One ms after typing is inside the 500 ms hold.
  EXPECT_EQ(GuardedWrite(f.gate, f.Req(cat, "b", 500), t + 1ms).Refused, kRefusedTyped);
  EXPECT_TRUE(GuardedWrite(f.gate, f.Req(cat, "c", 500), t + 600ms).Written);
  // A zero hold compares t - typed < 0, so even typing at the same instant is no refusal.
  EXPECT_TRUE(GuardedWrite(f.gate, f.Req(cat, "d", 0), t).Written);
}

TEST(GuardedInput, NoTerminalAndFailedWrite) {
  Fixture f;
  int cat = f.RunCopier();
  auto now = std::chrono::system_clock::now();
  f.fail_write = true;
  EXPECT_EQ(GuardedWrite(f.gate, f.Req(cat, "a"), now).Refused, kRefusedWrite);
  f.gate.pty_fd = [] { return -1; };
  // An fd of -1 is checked before anything else, so it yields kRefusedNoPTY even though cat still
  // leads.
  EXPECT_EQ(GuardedWrite(f.gate, f.Req(cat, "a"), now).Refused, kRefusedNoPTY);
}

// One request over a real socket; the reply frame decoded.
tenant_types::GuardedInputReply Exchange(Fixture& f, std::string_view frame_bytes) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The request goes in from another thread, so a frame larger than the
  // socket's buffer cannot stall the exchange.
  std::thread client([&] {
    protocol::FdWriter cw(sv[0]);
    (void)cw.Write(frame_bytes);  // the server may stop reading early
    ::shutdown(sv[0], SHUT_WR);
  });
  protocol::FdReader sr(sv[1]);
  protocol::FdWriter sw(sv[1]);
  bool deadline = false;
  // The callback only records that Serve called it before doing any work.
  Serve(f.gate, sr, sw, [&](std::chrono::steady_clock::time_point) { deadline = true; });
  EXPECT_TRUE(deadline);
  ::shutdown(sv[1], SHUT_RD);
  client.join();
  protocol::FdReader cr(sv[0]);
  auto reply = protocol::ReadFrameMax(cr, 1 << 16);
  ::close(sv[0]);
  ::close(sv[1]);
  tenant_types::GuardedInputReply out;
  EXPECT_TRUE(reply);
  if (reply) {
    EXPECT_TRUE(json::Unmarshal(*reply, out, {.strict = true}));
  }
  return out;
}

std::string Frame(std::string_view payload) {
  protocol::StringWriter w;
  EXPECT_TRUE(protocol::WriteFrame(w, payload));
  return w.Data();
}

TEST(GuardedInput, ServeOneRequest) {
  Fixture f;
  int cat = f.RunCopier();
  std::int64_t start = foreground::ReadProcess(cat).Start;
  // Builds the request JSON with n data bytes; extra is spliced in before the closing brace to add
  // a key.
  auto body = [&](std::size_t n, std::string extra = "") {
    tenant_types::GuardedInput g{cat, start, 0, std::vector<std::uint8_t>(n, 'x')};
    std::string s = json::Marshal(g).value();
    if (!extra.empty()) s.insert(s.size() - 1, extra);
    return s;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool written;
  };
  // The 65536-byte payload is the largest that Valid() accepts; one byte more, none at all, an
  // unknown key under strict decoding, a frame above kMaxRequest and an empty stream each end as
  // kRefusedInvalid.
  std::vector<Case> cases = {
      {"the largest data", Frame(body(65536)), true},
      {"data one byte too long", Frame(body(65537)), false},
      {"no data", Frame(body(0)), false},
      {"an unknown key", Frame(body(1, R"(,"extra":1)")), false},
      {"not JSON", Frame("{"), false},
      {"a frame over the cap", Frame(std::string(kMaxRequest + 1, ' ')), false},
      {"nothing at all", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(f, c.bytes);
    EXPECT_EQ(r.Written, c.written);
    EXPECT_EQ(r.Refused, c.written ? "" : std::string(kRefusedInvalid));
  }
}

}  // namespace
}  // namespace vormel::guarded_input
