/*
 * Tests of the client's pieces, run on a Unix socketpair whose far end plays the daemon, either as
 * the real server handshake or as a hand-written peer that writes frames directly. Login runs
 * against keys held by a real ssh-agent, and PrivateAgent is checked for holding its key file and
 * removing its socket. Control is shown to ignore events and replies to other requests.
 * OffsetTracker and DescribeReplay get case tables with worked offsets. RunAttach relays between
 * the socket and two pipes that stand in for the terminal. Frames written to the server end before
 * RunAttach starts wait in the socket buffer, so some tests need no peer thread.
 */
#include "tools/client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/key_proof/key_proof.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/serve/handshake.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::client {
namespace {

using testsupport::TempDir;

// Two connected stream ends. The destructor closes whichever end is still >= 0, so code that hands
// an end to another owner sets it to -1 first.
struct Pair {
  int client = -1, server = -1;
  Pair() {
    int sv[2];
    // SOCK_CLOEXEC keeps these ends out of any process the code under test starts, such as the
    // agents.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = sv[0];
    server = sv[1];
  }
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// Keys made by ssh-keygen, held by a real ssh-agent; the daemon side is the
// real server handshake.
class Logins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(agent_.start_error(), "");
    // Keys of two kinds, ed25519 for "laptop" and rsa for "other", both added to the one agent.
    // Each test trusts one of them by its name in keys_, so the client must pick the enrolled key
    // out of both keys the agent offers.
    for (const char* name : {"laptop", "other"}) {
      auto made = testsupport::MakeSshKey(dir_.path(), name, name == std::string("laptop") ? "ed25519" : "rsa", 0,
                                          std::string(name) + " test key");
      ASSERT_OK(made);
      ASSERT_OK(agent_.Add(made->private_path));
      auto parsed = ssh_key::ParseAuthorizedKey(made->public_line);
      ASSERT_OK(parsed);
      keys_[name] = parsed->key;
    }
  }

  struct Outcome {
    errors::Result<protocol::AuthResult> client;
    errors::Result<serve::Authenticated> server;
  };

  // The trust callback ignores the asked user and returns `trusted` for every account, so only the
  // key decides. The server result starts as a failure, so a daemon thread that never assigns it
  // still reads as an error.
  Outcome Run(std::vector<ssh_key::PublicKey> trusted, std::string user = "alice") {
    Pair p;
    serve::AuthConfig cfg;
    cfg.trust = [trusted](std::string_view) -> errors::Result<serve::Trust> { return serve::Trust{trusted, {}}; };
    cfg.instance_id = "inst-1";
    cfg.server_version = "dev";
    errors::Result<serve::Authenticated> server = errors::Fail(errors::New("not run"));
    std::thread daemon([&] {
      // std::exchange moves the server descriptor into the stream and leaves -1 behind, so ~Pair
      // does not close a descriptor the stream now owns.
      serve::SocketStream s(fdpass::File(std::exchange(p.server, -1), "test"));
      server = serve::AuthenticateStream(context::Background(), s, cfg);
      s.Close();
    });
    protocol::FdReader r(p.client);
    protocol::FdWriter w(p.client);
    AgentSigner signer{ssh_agent::Client(agent_.socket())};
    auto got = Login(r, w, signer, HelloOptions{.user = user});
    // The join comes before the return, since `server` is written by the daemon thread.
    daemon.join();
    return {got, server};
  }

  TempDir dir_;
  testsupport::SshAgent agent_{dir_.path()};
  std::map<std::string, ssh_key::PublicKey> keys_;
};

TEST_F(Logins, ProvesAnEnrolledKeyHeldByTheAgent) {
  for (const char* name : {"laptop", "other"}) {
    SCOPED_TRACE(name);
    auto o = Run({keys_[name]});
    ASSERT_OK(o.client);
    EXPECT_TRUE(o.client->ok);
    EXPECT_EQ(o.client->host_fp, protocol::HostFP("inst-1"));
    ASSERT_OK(o.server);
    EXPECT_EQ(o.server->user, "alice");
    EXPECT_EQ(o.server->key, keys_[name]);
    EXPECT_EQ(o.server->hello.client_via, "local");
    // The device the server takes from the hello for this key is expected to be the key's name,
    // which is also the first word of the comment MakeSshKey was given.
    EXPECT_EQ(serve::OfferedDevice(o.server->key, o.server->hello), name);
  }
}

TEST_F(Logins, AnUnknownKeyIsRefusedWithTheDaemonsText) {
  TempDir other;
  auto stranger = testsupport::MakeSshKey(other.path(), "stranger", "ed25519");
  ASSERT_OK(stranger);
  auto parsed = ssh_key::ParseAuthorizedKey(stranger->public_line);
  ASSERT_OK(parsed);
  auto o = Run({parsed->key});
  // A key nobody holds fails on both sides. The client's error is ErrRefused and still carries the
  // server's kAuthFailed text.
  ASSERT_FALSE(o.client);
  EXPECT_TRUE(errors::Is(o.client.error(), ErrRefused));
  EXPECT_NE(o.client.error().Text().find(serve::kAuthFailed), std::string::npos) << o.client.error().Text();
  EXPECT_FALSE(o.server);
}

// A peer that asks for a signature over something that is not a challenge
// of this scheme (or for another account) gets an error and no signature.
TEST_F(Logins, SignsOnlyChallengesForThisAccount) {
  // Two things the client must not sign: a string that is no challenge at all, and a well-formed
  // challenge bound to "mallory" while the client logs in as "alice".
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"foreign data", "SSH user authentication data"},
      {"other account", key_proof::BindChallenge("mallory", std::string(32, 'n'), "inst-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    protocol::AuthSignResponse resp;
    // The peer does the daemon's part by hand. It reads the hello, asks for a signature over the
    // case's data with the laptop key, keeps the response in `resp`, and then sends a failing
    // result so Login returns.
    std::thread peer([&] {
      protocol::FdReader r(p.server);
      protocol::FdWriter w(p.server);
      ASSERT_OK(protocol::ReadAuthExpect(r, protocol::KindHello));
      protocol::AuthSignRequest req{keys_["laptop"].AuthorizedForm(), {c.data.begin(), c.data.end()}};
      ASSERT_OK(protocol::WriteAuth(w, protocol::KindSignRequest, req));
      ASSERT_OK(protocol::ReadAuthExpect(r, protocol::KindSignResponse, &resp));
      ASSERT_OK(protocol::WriteAuth(w, protocol::KindResult, protocol::AuthResult{.ok = false, .error = "no"}));
    });
    protocol::FdReader r(p.client);
    protocol::FdWriter w(p.client);
    AgentSigner signer{ssh_agent::Client(agent_.socket())};
    auto got = Login(r, w, signer, HelloOptions{.user = "alice"});
    peer.join();
    EXPECT_FALSE(got);
    // A refused request still gets a sign response: no signature and a non-empty error.
    EXPECT_TRUE(resp.sig.empty());
    EXPECT_NE(resp.err, "");
  }
}

// A key file alone: a private agent holds it (and nothing else), and it
// goes away with its socket folder.
TEST(PrivateAgent, HoldsTheKeyFileAndCleansUp) {
  TempDir dir;
  auto made = testsupport::MakeSshKey(dir.path(), "file", "ed25519", 0, "filekey");
  ASSERT_OK(made);
  auto want = ssh_key::ParseAuthorizedKey(made->public_line);
  ASSERT_OK(want);
  // The socket path is copied out of the scope so it can be checked after the agent's destructor
  // has run at the closing brace.
  std::string socket;
  {
    auto agent = PrivateAgent::Load(made->private_path);
    ASSERT_OK(agent);
    socket = (*agent)->socket();
    AgentSigner signer{ssh_agent::Client(socket)};
    auto keys = signer.Keys();
    ASSERT_OK(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].key, want->key);
    auto sig = signer.Sign(want->key, "data");
    ASSERT_OK(sig);
    EXPECT_OK(want->key.Verify(ssh_key::AsBytes("data"), ssh_key::AsBytes(*sig)));
  }
  // After destruction the agent's socket no longer exists, and loading a key file that does not
  // exist fails.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  EXPECT_FALSE(PrivateAgent::Load(dir.Join("missing")));
}

TEST(Control, ReturnsTheReplyOfItsOwnRequestAndTurnsErrorsIntoErrors) {
  Pair p;
  std::thread peer([&] {
    protocol::FdReader r(p.server);
    protocol::FdWriter w(p.server);
    auto first = protocol::ReadControl(r);
    ASSERT_OK(first);
    EXPECT_EQ(first->verb, "session.list");
    // Before the real reply the peer sends an event (id 0) and a reply to an id the client never
    // used (first->id + 7). Call has to pass over both and return the payload of the third frame.
    ASSERT_OK(protocol::WriteControlEncoded(w, "session.event", 0, json::Raw{R"({"sid":"x"})"}));
    ASSERT_OK(protocol::WriteControlEncoded(w, "session.list", first->id + 7, json::Raw{R"({"sessions":[]})"}));
    ASSERT_OK(protocol::WriteControlEncoded(w, "session.list", first->id, json::Raw{R"({"sessions":[{"sid":"s1"}]})"}));
    auto second = protocol::ReadControl(r);
    ASSERT_OK(second);
    // Each Call takes a new request id, so replies to the two calls cannot be confused.
    EXPECT_NE(second->id, first->id);
    ASSERT_OK(
        protocol::WriteControlEncoded(w, "session.new", second->id, json::Raw{R"({"error":"read-only device"})"}));
  });
  protocol::FdReader r(p.client);
  protocol::FdWriter w(p.client);
  Control c(r, w);
  auto list = c.Call("session.list", "");
  ASSERT_OK(list);
  auto rows = ParseSessionList(*list);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].sid, "s1");
  auto made = c.Call("session.new", "{}");
  peer.join();
  ASSERT_FALSE(made);
  // An {"error": ...} reply becomes an error whose text is the verb, a colon and the daemon's
  // text.
  EXPECT_EQ(made.error().Text(), "session.new: read-only device");
}

// The 8-byte big-endian form of v that replay and ring-total frames carry. For example, Be64(40)
// is seven zero bytes and then 0x28.
std::string Be64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char((std::uint64_t(v) >> (56 - 8 * i)) & 0xff);
  return s;
}

TEST(OffsetTracker, FollowsReplayReattachAndLive) {
  protocol::ReattachInfo info{.mode = "join", .offset = 500};
  auto reattach = protocol::EncodeReattachInfo(info);
  ASSERT_OK(reattach);
  struct Step {
    std::uint8_t type;
    std::string payload;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"nothing yet", {}, std::nullopt},
      {"live before any replay", {{protocol::PTYLive, "abc"}}, std::nullopt},
      {"replay then live",
       {{protocol::PTYReplay, Be64(100) + "abc"}, {protocol::PTYReplay, "de"}, {protocol::PTYLive, "fgh"}},
       108},
      {"a repaint says nothing", {{protocol::PTYReplay, Be64(0) + "screen"}, {protocol::PTYLive, "x"}}, std::nullopt},
      {"the ring total behind a repaint is where its live output starts",
       {{protocol::PTYReplay, Be64(0) + "screen"}, {protocol::PTYHistorySize, Be64(100)}, {protocol::PTYLive, "abc"}},
       103},
      {"a total before any replay says nothing",
       {{protocol::PTYHistorySize, Be64(100)}, {protocol::PTYLive, "abc"}},
       std::nullopt},
      {"later totals follow a cleared scrollback",
       {{protocol::PTYReplay, Be64(100) + "abc"},
        {protocol::PTYHistorySize, Be64(103)},
        {protocol::PTYLive, "de"},
        {protocol::PTYHistorySize, Be64(0)},
        {protocol::PTYLive, "f"}},
       1},
      {"reattach names the end of its replay",
       {{protocol::PTYReattach, *reattach}, {protocol::PTYReplay, Be64(0) + "screen"}, {protocol::PTYLive, "xy"}},
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetTracker t;
    for (const auto& s : c.steps) t.Saw(s.type, s.payload);
    EXPECT_EQ(t.offset(), c.want);
  }
}

TEST(DescribeReplay, SaysWhatAnAttachGotAndWhy) {
  // Ring of 1000 bytes. With asked 500 and total 1501, 1001 bytes were written since, more than
  // the ring keeps, so the repaint is put down to age. With total 1500 exactly 1000 were written,
  // which the ring still holds, so the repaint is put down to a resize instead. A total of 0,
  // below the asked 500, means the scrollback was cleared.
  constexpr std::int64_t kRing = 1000;
  struct Case {
    std::string name;
    std::int64_t asked;
    std::optional<std::int64_t> start, total;
    std::string want;
  } cases[] = {
      {"exact replay", 500, 500, 900, "replay from offset 500"},
      {"from 0: a repaint", 0, 0, 900, "repaint of the screen (an attach from offset 0 replays no bytes)"},
      {"from 0 after a holder restart: the whole ring", 0, 300, 900,
       "replay of the whole ring from offset 300 (the session's holder restarted)"},
      {"older bytes gone, the rest replayed", 100, 300, 1300,
       "replay from offset 300, not 100: the 200 bytes before it are older than the ring's oldest byte (the ring "
       "keeps the newest 1000 bytes)"},
      {"beyond a cleared ring", 500, 200, 200,
       "replay from offset 200: offset 500 lies beyond the session's output (its scrollback was cleared)"},
      {"repaint: resized", 500, 0, 900,
       "repaint of the screen, not a replay: the session was resized since offset 500, so what it wrote since was "
       "laid out at another size"},
      {"repaint: older than the ring", 500, 0, 1501,
       "repaint of the screen, not a replay: offset 500 is older than the ring's oldest byte: 1001 bytes were "
       "written since and the ring keeps the newest 1000"},
      {"repaint at the ring's edge: resized", 500, 0, 1500,
       "repaint of the screen, not a replay: the session was resized since offset 500, so what it wrote since was "
       "laid out at another size"},
      {"repaint: beyond an empty ring", 500, 0, 0,
       "repaint of the screen, not a replay: offset 500 lies beyond the session's output of 0 bytes (its scrollback "
       "was cleared)"},
      {"repaint without a total", 500, 0, std::nullopt,
       "repaint of the screen, not a replay: offset 500 is older than the ring's oldest byte, or the session was "
       "resized since"},
      {"no replay", 500, std::nullopt, std::nullopt, "no replay arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeReplay(c.asked, c.start, c.total, kRing), c.want);
  }
}

// What the daemon side saw of an attach.
struct PeerLog {
  std::string input;
  int byes = 0;
  int resizes = 0;
};

// Stands in for the daemon's side of a pty stream. It collects input bytes and counts resizes
// until a bye arrives or reading fails. A bye is answered with PTYByeAck only when answer_bye is
// set.
void PeerReads(int fd, PeerLog& log, bool answer_bye) {
  protocol::FdReader r(fd);
  protocol::FdWriter w(fd);
  for (;;) {
    auto f = protocol::ReadPTYFrame(r);
    if (!f) return;
    if (f->type == protocol::PTYInput) log.input += f->payload;
    if (f->type == protocol::PTYResize) ++log.resizes;
    if (f->type == protocol::PTYBye) {
      ++log.byes;
      if (answer_bye) (void)protocol::WritePTYFrame(w, protocol::PTYByeAck, "");
      return;
    }
  }
}

// Reads until end of file, so every write end of the pipe must be closed first or the read blocks.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

TEST(RunAttach, TypesUntilTheDetachKeyAndReportsTheOffset) {
  Pair p;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  {
    protocol::FdWriter w(p.server);
    // Replay from 40 with the 4 bytes "old ", then the ring total 44, which matches 40 + 4, then 5
    // live bytes: the offset ends at 49.
    ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYReplay, Be64(40) + "old "));
    ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYHistorySize, Be64(44)));
    ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYLive, "new\r\n"));
  }
  // The detach key in the middle of a read: what comes before it is typed,
  // what follows is not.
  std::string typed = "echo hi\r";
  // 0x1d is AttachOptions' default detach key. All of `typed` is in the pipe at once, so the key
  // arrives inside a single read.
  typed += char(0x1d);
  typed += "not typed";
  ASSERT_EQ(::write(in[1], typed.data(), typed.size()), ssize_t(typed.size()));
  PeerLog log;
  std::thread peer([&] { PeerReads(p.server, log, true); });
  auto end = RunAttach(p.client, AttachOptions{.in_fd = in[0], .out_fd = out[1]});
  peer.join();
  ::close(out[1]);
  ASSERT_OK(end);
  EXPECT_EQ(end->how, "detached");
  EXPECT_EQ(end->offset, 49);
  EXPECT_EQ(log.input, "echo hi\r");
  EXPECT_EQ(log.byes, 1);
  EXPECT_EQ(Drain(out[0]), "old new\r\n");
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[0]);
}

TEST(RunAttach, EndsOnAClosedFrameAndOnEndOfInput) {
  struct Case {
    std::string name;
    bool close_input;
    std::string want_how;
  } cases[] = {{"closed frame", false, "closed"}, {"end of input detaches", true, "detached"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    PeerLog log;
    std::thread peer;
    // For end of input, the write end is closed before the attach. RunAttach then sees end of file
    // on in_fd and sends a bye, which the peer answers. Closing here and setting -1 also keeps the
    // cleanup loop from closing it twice.
    if (c.close_input) {
      ::close(in[1]);
      in[1] = -1;
      peer = std::thread([&] { PeerReads(p.server, log, true); });
    } else {
      // For the closed case no peer thread runs. The closed frame already waits in the socket, and
      // the input pipe stays open, so only that frame can end the attach.
      protocol::FdWriter w(p.server);
      ASSERT_OK(protocol::WriteClosed(w, "exited"));
    }
    auto end = RunAttach(p.client, AttachOptions{.in_fd = in[0], .out_fd = out[1]});
    if (peer.joinable()) peer.join();
    ASSERT_OK(end);
    EXPECT_EQ(end->how, c.want_how);
    if (c.want_how == "closed") {
      EXPECT_EQ(end->reason, "exited");
    } else {
      EXPECT_EQ(log.byes, 1);
    }
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// The user is told what an attach got before its output shows; a repaint
// where a replay was asked for waits for the ring total that says why.
TEST(RunAttach, TellsWhatTheAttachGotBeforeItsOutput) {
  struct Case {
    std::string name;
    std::int64_t from;
    std::string replay;
    std::string want;
  } cases[] = {
      {"replay", 40, Be64(40) + "old ", "[told 40 total none]old new\r\n"},
      {"repaint instead of a replay", 40, Be64(0) + "screen", "[told 0 total 44]screennew\r\n"},
      {"repaint from 0", 0, Be64(0) + "screen", "[told 0 total none]screennew\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    {
      protocol::FdWriter w(p.server);
      ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYReplay, c.replay));
      // A command-history frame sits between the replay and the ring total. It is not output, and
      // the wanted texts show that none of its bytes reach out_fd.
      ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYCmdHistory, "[]"));
      ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYHistorySize, Be64(44)));
      ASSERT_OK(protocol::WritePTYFrame(w, protocol::PTYLive, "new\r\n"));
      ASSERT_OK(protocol::WriteClosed(w, "exited"));
    }
    // The callback writes its note into the same pipe as the session output, so the drained text
    // shows whether the note came before the output. An exact replay from 40 is told at once with
    // no total. A repaint where 40 was asked waits for the total 44. A repaint from 0 is told
    // without waiting.
    const int told_fd = out[1];
    auto end = RunAttach(
        p.client,
        AttachOptions{
            .in_fd = in[0], .out_fd = out[1], .from_offset = c.from, .on_replay = [&](const OffsetTracker& t) {
              std::string total = t.ring_total() ? std::to_string(*t.ring_total()) : "none";
              std::string told = "[told " + std::to_string(*t.replay_start()) + " total " + total + "]";
              ASSERT_EQ(::write(told_fd, told.data(), told.size()), ssize_t(told.size()));
            }});
    ::close(out[1]);
    ASSERT_OK(end);
    EXPECT_EQ(end->how, "closed");
    // Every case ends at 49: the replay case is 40 + 4 + 5, and the repaint cases are the total 44
    // + 5 live bytes.
    EXPECT_EQ(end->offset, 49);
    EXPECT_TRUE(end->output);
    EXPECT_EQ(Drain(out[0]), c.want);
    // out[1] was closed above, so it is not in this list.
    for (int fd : {in[0], in[1], out[0]}) ::close(fd);
  }
}

}  // namespace
}  // namespace vormel::client
