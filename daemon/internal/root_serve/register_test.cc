/*
 * Tests the register record, its writer and the supervisor. The writer tests use a clock that
 * advances one second per reading. They check the file text, the since field, the reader's
 * refusals and the short-name move across instance ids. The supervisor tests drive Loop with
 * Script, a scripted run function and a wait that only records durations, to check back-off
 * sequences, re-resolving and the forbidden stop. The last two tests need root and run the real
 * register client, first against a gateway peer and then against a listener owned by another uid.
 */
#include "daemon/internal/root_serve/register.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/gateway_probe/gateway_probe.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

using namespace std::chrono_literals;
using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A writer whose clock moves one second per reading.
struct Clocked {
  // now returns the current tick and then increments it, so each reading is one second after the
  // last. Set reads the clock only when the state changes.
  explicit Clocked(const std::string& dir) : w(dir) {
    w.now = [this] { return std::chrono::system_clock::from_time_t(1765800000 + ticks++); };
  }
  RegisterStateWriter w;
  int ticks = 0;
};

TEST(RegisterRecord, WrittenWholeWithKeysInOrderAndSinceOnlyOnChange) {
  TempDir dir;
  Clocked c(dir.path());
  c.w.Set("retrying", "/s.sock", "flag", 0, "");
  const std::string pid = std::to_string(::getpid());
  // Keys appear in declaration order. instance_id, box_fp and box_name are absent because they are
  // empty and marked OmitEmpty. The file ends with a newline.
  EXPECT_EQ(ReadText(dir.Join("register")),
            R"({"state":"retrying","since":"2025-12-15T12:00:00Z","socket":"/s.sock","source":"flag","attempts":0,)"
            R"("last_error":"","pid":)" +
                pid + "}\n");
  EXPECT_EQ(PermBits(dir.Join("register")), 0644);
  // The double space, newline and tab in this error are folded into single spaces when stored.
  c.w.Set("retrying", "/s.sock", "flag", 2, "dial  unix /s.sock:\n\tconnection refused");
  auto r = c.w.Current();
  EXPECT_EQ(r.since, "2025-12-15T12:00:00Z");  // same state: kept
  EXPECT_EQ(r.last_error, "dial unix /s.sock: connection refused");
  c.w.Set("registered", "/s.sock", "flag", 0, "");
  // The new state is only the second clock reading, so since is exactly one second after the first
  // stamp.
  EXPECT_EQ(c.w.Current().since, "2025-12-15T12:00:01Z");
  auto read = ReadRegisterState(dir.path());
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, c.w.Current());
  // Only register remains, so the writes left no temporary file.
  EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"register"}));
}

TEST(RegisterRecord, ReaderFindsOnlyWholeRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool found;
  };
  // Every case must read without error. A missing file, no pid, an empty state and broken JSON all
  // give no record, and a whole record may carry identity fields as well.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"no pid", R"({"state":"registered"})", false},
      {"empty state", R"({"state":"","pid":7})", false},
      {"not json", "{", false},
      {"whole", R"({"state":"local-only","pid":7,"box_fp":"0123abcd"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) WriteText(dir.Join("register"), *c.content);
    auto r = ReadRegisterState(dir.path());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->has_value(), c.found);
  }
}

TEST(RegisterRecord, IdentityStoredOnlyWellShapedAndShortNameFollows) {
  TempDir dir;
  Clocked c(dir.path());
  std::vector<std::string> moves;
  c.w.follow_short_name = [&](const std::string&, const std::string& from, const std::string& to) {
    moves.push_back(from + ">" + to);
    return errors::Ok();
  };
  // The directory is empty, so the writer starts with no recorded instance id.
  c.w.SetInstanceID("inst-A");
  c.w.Set("registered", "/s", "register-info", 0, "");
  log::Capture logs;
  // These are rejected by shape: upper-case hex, seven digits, and a name starting with a dash.
  // None of them is stored.
  c.w.SetIdentity("0123ABCD", "box");  // upper case
  c.w.SetIdentity("0123abc", "box");   // 7 digits
  c.w.SetIdentity("0123abcd", "-box");
  EXPECT_EQ(c.w.Current().box_fp, "");
  EXPECT_NE(logs.Text().find("gateway identity not stored: ill-shaped"), std::string::npos);

  // The first accepted identity has no old fingerprint to move from. It does record inst-A, so the
  // next fingerprint change moves the name.
  c.w.SetIdentity("0123abcd", "box-1");
  EXPECT_EQ(c.w.Current().box_fp, "0123abcd");
  EXPECT_EQ(c.w.Current().instance_id, "inst-A");
  EXPECT_TRUE(moves.empty());  // nothing recorded before
  c.w.SetIdentity("89abcdef", "box-1");
  EXPECT_EQ(moves, (std::vector<std::string>{"0123abcd>89abcdef"}));

  // The box gets another instance id: the first new fingerprint does not
  // move the name (the recorded id differs), the next one does.
  RegisterStateWriter again(dir.path());
  // A second writer reads back fingerprint 89abcdef and recorded id inst-A from the file. inst-B
  // differs, so 11112222 only records inst-B, and the move waits for 33334444.
  again.follow_short_name = c.w.follow_short_name;
  EXPECT_EQ(again.Current().box_fp, "89abcdef");
  again.SetInstanceID("inst-B");
  again.Set("registered", "/s", "register-info", 0, "");
  again.SetIdentity("11112222", "box-1");
  EXPECT_EQ(moves.size(), 1u);
  again.SetIdentity("33334444", "box-1");
  EXPECT_EQ(moves.back(), "11112222>33334444");
  // The file holds the latest fingerprint, the new instance id and the state set earlier.
  auto read = ReadRegisterState(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->box_fp, "33334444");
  EXPECT_EQ((*read)->instance_id, "inst-B");
  EXPECT_EQ((*read)->state, "registered");
}

// The real move: the short name of the old fingerprint goes to the new one,
// audited as the daemon; an unreadable names table leaves it and the
// identity is stored all the same.
TEST(RegisterRecord, ShortNameFollowsInTheNamesTable) {
  // The default follow step is kept here, so the real names table and its audit log are changed.
  TempDir dir;
  WriteText(dir.Join("box_names"), R"({"short_names":{"0123abcd":"alpha"}})"
                                   "\n");
  Clocked c(dir.path());
  c.w.SetInstanceID("inst-A");
  // The first identity only stores the fingerprint; the second moves alpha from 0123abcd to
  // 89abcdef.
  c.w.SetIdentity("0123abcd", "box-1");
  c.w.SetIdentity("89abcdef", "box-1");
  auto names = box_names::ReadShortNames(dir.path());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"89abcdef", "alpha"}}));
  std::string audit = ReadText(dir.Join("box_names.log"));
  EXPECT_NE(audit.find(R"("user":"daemon")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("from_fp":"0123abcd")"), std::string::npos) << audit;

  // A broken names table makes the move fail. The warning is logged, the new fingerprint is stored
  // anyway, and the table is left unchanged.
  WriteText(dir.Join("box_names"), "{not json\n");
  log::Capture logs;
  c.w.SetIdentity("11112222", "box-1");
  EXPECT_EQ(c.w.Current().box_fp, "11112222");
  EXPECT_NE(logs.Text().find("short name did not follow the new box fp"), std::string::npos);
  EXPECT_EQ(ReadText(dir.Join("box_names")), "{not json\n");
}

// The supervisor with a scripted client: each run returns the next result
// (after calling the callbacks it was told to), waits are recorded.
struct Script {
  // An empty result means the run returns success. When registers is set, OnRegistered is called
  // before the session callback.
  struct Step {
    errors::Error result;
    bool registers = false;
    std::chrono::nanoseconds session = 0s;  // >0: a session of this length ended
  };
  std::vector<Step> steps;
  std::vector<std::string> sockets;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> states;  // after each run
  int resolves = 0;
  std::size_t next = 0;
  context::CancelFunc cancel;
  RegisterStateWriter* writer = nullptr;

  RegisterSupervisor::RunFunc Run() {
    return [this](const context::Context&, const std::string& sock, const register_client::RunOptions& o) {
      sockets.push_back(sock);
      Step s = steps[next++];
      // The last step cancels the context, so Loop returns right after that run without calling
      // Failed.
      if (next == steps.size()) cancel();
      if (s.registers) o.OnRegistered();
      if (s.session > 0s) o.OnSessionEnded(s.session, errors::New("EOF"));
      // The state is captured after the callbacks and before Loop handles the result.
      states.push_back(writer->Current().state);
      return s.result ? errors::Status(errors::Fail(s.result)) : errors::Ok();
    };
  }
  RegisterSupervisor::WaitFunc Wait() {
    return [this](const context::Context& ctx, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // Returns true unless the context has ended, without sleeping, so the back-off costs no time
      // in tests.
      return !ctx.Done();
    };
  }
};

// The sentinels are wrapped, so the supervisor's errors::Is checks are exercised through a
// wrapper.
errors::Error Dials() { return errors::Wrap("x", register_client::ErrConsecutiveDialFailures); }
errors::Error Forbidden() { return errors::Wrap("x", register_client::ErrRegisterSocketForbidden); }

TEST(RegisterSupervisor, FlagSocketRetriedNeverResolved) {
  TempDir dir;
  RegisterStateWriter w(dir.path());
  Script sc;
  sc.writer = &w;
  auto ctx = context::WithCancel(context::Background());
  sc.cancel = ctx.cancel;
  sc.steps = {{Dials()}, {Dials()}, {Dials()}};
  // There is no resolver and no start error, so the first run starts without a wait. The first two
  // dial failures each add an attempt and wait, 1 s and then 2 s. The third run cancels the
  // context, so it gets no wait and attempts stay at 2.
  RegisterSupervisor sup({}, sc.Run(), w, RegisterStart{"/flag.sock", "flag", {}}, true, sc.Wait());
  sup.Announce();
  EXPECT_EQ(w.Current().state, "retrying");
  EXPECT_EQ(w.Current().source, "flag");
  EXPECT_TRUE(sup.Loop(ctx.ctx));
  EXPECT_EQ(sc.sockets, (std::vector<std::string>{"/flag.sock", "/flag.sock", "/flag.sock"}));
  EXPECT_EQ(sc.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(w.Current().attempts, 2);
}

TEST(RegisterSupervisor, StartErrorResolvesAgainWithBackoff) {
  TempDir dir;
  RegisterStateWriter w(dir.path());
  Script sc;
  sc.writer = &w;
  auto ctx = context::WithCancel(context::Background());
  sc.cancel = ctx.cancel;
  int resolves = 0;
  RegisterResolver resolve = [&](const context::Context&) -> errors::Result<std::pair<std::string, std::string>> {
    if (++resolves == 1) return errors::Fail(errors::New("still no gateway"));
    return std::pair<std::string, std::string>{"/gw" + std::to_string(resolves) + ".sock", "register-info"};
  };
  // Registered, a short session, then three failed dials (re-resolve),
  // then a long session, then a failure: back-off back to 1 s.
  sc.steps = {{{}, true, 5s}, {Dials()}, {{}, true, 61s}, {errors::New("boom")}};
  // Back-off values traced: Loop waits 1 s, leaving 2 s. The first resolve fails, so it waits 2 s,
  // leaving 4 s, and /gw2.sock follows. The 5 s session keeps 4 s, and its normal end waits 4 s,
  // leaving 8 s. The dial failures wait 8 s and force a resolve to /gw3.sock. The 61 s session
  // resets to 1 s, and its end waits 1 s.
  RegisterSupervisor sup(resolve, sc.Run(), w, RegisterStart{"", "", errors::New("no quendrix")}, true, sc.Wait());
  sup.Announce();
  EXPECT_EQ(w.Current().attempts, 1);
  EXPECT_EQ(w.Current().last_error, "no quendrix");
  EXPECT_TRUE(sup.Loop(ctx.ctx));
  // 1 s before the first resolve, 2 s after its failure; after the session
  // ended by itself ("register session ended") 4 s; after the dial failures 8 s
  // and a new resolve; after the long session the back-off is 1 s again.
  EXPECT_EQ(sc.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 1s}));
  EXPECT_EQ(sc.sockets, (std::vector<std::string>{"/gw2.sock", "/gw2.sock", "/gw3.sock", "/gw3.sock"}));
  EXPECT_EQ(sc.states, (std::vector<std::string>{"retrying", "retrying", "retrying", "retrying"}));
  EXPECT_EQ(w.Current().state, "retrying");
  // This error comes from the Failed call after the 61 s session. boom is never recorded, because
  // its run had already cancelled the context.
  EXPECT_EQ(w.Current().last_error, "register session ended");
}

TEST(RegisterSupervisor, ForbiddenStopsTheLinkForGood) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local);
    TempDir dir;
    RegisterStateWriter w(dir.path());
    Script sc;
    sc.writer = &w;
    auto ctx = context::WithCancel(context::Background());
    sc.steps = {{Forbidden()}};
    // With the local link served, Loop returns success and logs the stop; without it, Loop returns
    // the forbidden error. Either way the record says local-only and no wait happens.
    RegisterSupervisor sup({}, sc.Run(), w, RegisterStart{"/s", "flag", {}}, local, sc.Wait());
    sup.Announce();
    log::Capture logs;
    auto st = sup.Loop(ctx.ctx);
    EXPECT_EQ(st.has_value(), local);
    EXPECT_EQ(w.Current().state, "local-only");
    EXPECT_EQ(logs.Text().find("register link stopped; serving the local link only") != std::string::npos, local);
    EXPECT_TRUE(sc.waits.empty());
  }
}

TEST(RegisterSocket, MissingGatewayCarriesTheGuidance) {
  TempDir dir;
  auto saved = gateway_probe::defaults;
  // The defaults point at paths that do not exist and the environment lookup finds nothing, so the
  // probe cannot find a gateway.
  gateway_probe::defaults.production = dir.Join("none/quendrix");
  gateway_probe::defaults.older_link = dir.Join("none/quendrix2");
  auto saved_env = gateway_probe::getenv;
  gateway_probe::getenv = [](const std::string&) { return std::optional<std::string>(); };
  WriteText(dir.Join("config"), "transport = Beta\n");
  log::Capture logs;
  auto r = ResolveRegisterSocket(context::Background(), dir.path());
  const std::string guidance = gateway_probe::GuidanceLine();
  // The globals are restored before any assertion, so a failing assertion cannot leave them
  // changed for later tests.
  gateway_probe::defaults = saved;
  gateway_probe::getenv = saved_env;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("serve: resolve register socket: gateway_probe: quendrix is missing", 0), 0u);
  EXPECT_NE(r.error().Text().find(" — " + guidance), std::string::npos);
  EXPECT_NE(logs.Text().find("config transport not recognised; using the default"), std::string::npos);
  // Beta differs in case from a known transport, so the probe was set to production.
  EXPECT_EQ(gateway_probe::Transport(), "production");
}

// The whole link against the Go gateway: the record goes from retrying to
// registered with the flag's source, and an identity stream stores the box
// fingerprint and name.
TEST(RegisterLink, GoGatewayRegistersAndSetsIdentity) {
  // Skipped unless run as root, because the client refuses a register socket whose peer is not
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
  const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
  if (b.absent) GTEST_SKIP() << b.why;
  ASSERT_FALSE(b.binary.empty()) << b.why;
  TempDir dir;
  const std::string sock = dir.Join("register.sock");
  stream_mux::testing::GoPeer peer(b.binary, sock, "register");
  ASSERT_TRUE(peer.ready());
  RegisterStateWriter w(dir.Join("etc"));
  w.SetInstanceID("inst-1");
  RegisterSupervisor::RunFunc run = [](const context::Context& ctx, const std::string& s,
                                       const register_client::RunOptions& o) {
    return register_client::Run(
        ctx, s, "vormel", [](const context::Context&, register_client::Stream&) { return errors::Ok(); }, o);
  };
  RegisterSupervisor sup({}, run, w, RegisterStart{sock, "flag", {}}, true);
  sup.Announce();
  // Announce writes the record before Loop ever runs.
  EXPECT_EQ(ReadRegisterState(dir.Join("etc")).value()->state, "retrying");
  auto t = context::Thread::Start(context::Background(), [&](const context::Context& c) { (void)sup.Loop(c); });
  ASSERT_TRUE(t);
  // The peer prints one line per event: the register request, the session start, then the reply to
  // the identity stream.
  EXPECT_EQ(peer.Line().rfind("register ", 0), 0u);
  EXPECT_EQ(peer.Line(), "session 0");
  // An identity control message arrives on stream 0. The empty reply shows it was handled, and the
  // writer stores the fingerprint and name.
  peer.Send({"stream", "0", R"({"control":"identity","gateway_fp":"00112233aabbccdd","gateway_name":"studio"})", ""});
  EXPECT_EQ(peer.Line(), "reply \"\"");
  // Stopping the thread ends Loop's context, and the record is expected to keep its registered
  // state.
  t->Stop();
  t->Join();
  auto rec = ReadRegisterState(dir.Join("etc"));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, "registered");
  EXPECT_EQ((*rec)->source, "flag");
  EXPECT_EQ((*rec)->socket, sock);
  EXPECT_EQ((*rec)->box_fp, "00112233aabbccdd");
  EXPECT_EQ((*rec)->box_name, "studio");
  EXPECT_EQ((*rec)->instance_id, "inst-1");
}

// A register socket whose listener is not root is still refused (it hears
// nothing), and the record says why, for status and the doctor.
TEST(RegisterLink, ListenerNotRootIsNamedInTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  TempDir dir;
  // The directory is opened to everyone so that the child, running as another uid, can create its
  // socket in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string sock = dir.Join("register.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops to another gid and uid, listens, and signals readiness over the pipe. It exits
  // 2 if any byte reaches it and 1 if setup fails; otherwise it ends only when killed.
  if (pid == 0) {
    // nobody listens, and never reads or answers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      char b;
      if (c >= 0 && ::recv(c, &b, 1, 0) > 0) ::_exit(2);  // a byte reached it
      if (c >= 0) ::close(c);
    }
  }
  ::close(ready[1]);
  char r = 0;
  // Blocks until the child is listening, so the first dial cannot miss the socket.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  // Redial waits and the supervisor's own waits are cut to 1 ms, so dial failures come quickly.
  osys::Override fast(register_client::waitRedial, [](const context::Context& ctx, std::chrono::nanoseconds) {
    return ctx.WaitFor(1ms) ? errors::Status(errors::Fail(ctx.Err())) : errors::Ok();
  });
  RegisterStateWriter w(dir.Join("etc"));
  RegisterSupervisor::RunFunc run = [](const context::Context& ctx, const std::string& s,
                                       const register_client::RunOptions& o) {
    return register_client::Run(
        ctx, s, "vormel", [](const context::Context&, register_client::Stream&) { return errors::Ok(); }, o);
  };
  RegisterSupervisor sup({}, run, w, RegisterStart{sock, "flag", {}}, true,
                         [](const context::Context& ctx, std::chrono::nanoseconds) { return !ctx.WaitFor(1ms); });
  sup.Announce();
  log::Capture logs;
  auto t = context::Thread::Start(context::Background(), [&](const context::Context& c) { (void)sup.Loop(c); });
  ASSERT_TRUE(t);
  std::optional<RegisterRecord> rec;
  // Polls up to 1000 times at 5 ms intervals, about 5 s in all, for a record whose error names the
  // non-root peer.
  for (int i = 0; i < 1000; i++) {
    auto got = ReadRegisterState(dir.Join("etc"));
    if (got && *got && (*got)->last_error.find("not root") != std::string::npos) {
      rec = **got;
      break;
    }
    ::usleep(5000);
  }
  t->Stop();
  t->Join();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal shows the child never exited with 1 or 2, so no byte reached it and its setup
  // worked.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the listener heard bytes or failed: exit " << WEXITSTATUS(status);
  ASSERT_TRUE(rec) << logs.Text();
  EXPECT_EQ(rec->state, "retrying");
  // Read late, the record may already tell the dials given up after
  // several such failures; the reason is in it either way.
  EXPECT_NE(rec->last_error.find("register_client: register socket peer is not root: uid 65534"), std::string::npos)
      << rec->last_error;
}

}  // namespace
}  // namespace vormel::root_serve
