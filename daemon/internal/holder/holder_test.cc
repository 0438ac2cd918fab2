// The engine end to end: a real PTY running /bin/sh, clients on the real
// session socket.
#include "daemon/internal/holder/holder.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/protocol/pty_frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/term_reply/term_reply.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::holder {
namespace {

using testsupport::TempDir;

std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// A session: folder, meta.json, ring, socket and a shell on a PTY.
struct Session {
  TempDir dir;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<Listener> ln;
  std::unique_ptr<testsupport::PtyShell> sh;
  std::unique_ptr<PTY> pty;

  Session() {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef", .Cols = 80, .Rows = 24, .Status = "live"};
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 1 << 20).value());
    ln = std::move(Listen(dir.Join("sock")).value());
    sh = std::make_unique<testsupport::PtyShell>(dir.path());
    EXPECT_GT(sh->pid(), 0);
    pty = NewFdPTY(sh->TakeMaster());
  }
  std::string meta() { return dir.Join("meta.json"); }
};

// A client connection on the session socket.
struct Client : SocketPeer {
  explicit Client(const std::string& sock) : SocketPeer(sock) { EXPECT_TRUE(connected); }
  void Send(std::string_view bytes) { ASSERT_TRUE(w->Write(bytes)); }
  void Frame(std::uint8_t t, std::string_view p) { ASSERT_TRUE(protocol::WritePTYFrame(*w, t, p)); }
  errors::Result<protocol::PTYFrame> Read() { return protocol::ReadPTYFrame(*r); }
  // Reads frames until live output holds `want`; the output so far.
  std::string ReadOutputUntil(std::string_view want, std::string* closed = nullptr) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      auto f = Read();
      if (!f) break;
      if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
      if (f->type == protocol::PTYClosed && closed) *closed = f->payload;
    }
    return out;
  }
};

std::string Resize(std::uint16_t c, std::uint16_t r) {
  return std::string{char(c >> 8), char(c), char(r >> 8), char(r)};
}

// Attaches with a lead offset and a resize; returns the lead frames.
std::vector<protocol::PTYFrame> Attach(Client& c, std::int64_t offset) {
  c.Send(BE64(offset));
  c.Frame(protocol::PTYResize, Resize(80, 24));
  std::vector<protocol::PTYFrame> got;
  for (int i = 0; i < 3; ++i) {
    auto f = c.Read();
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) break;
    got.push_back(*f);
  }
  return got;
}

TEST(Holder, ShellSessionEndToEnd) {
  Session s;
  errors::Status result = errors::Ok();
  std::thread engine([&] { result = RunWith(context::Background(), *s.pty, *s.ring, s.meta(), *s.ln, {}); });

  Client a(s.dir.Join("sock"));
  auto lead = Attach(a, 0);
  ASSERT_EQ(lead.size(), 3u);
  EXPECT_EQ(lead[0].type, protocol::PTYReplay);
  ASSERT_GE(lead[0].payload.size(), 8u);
  EXPECT_EQ(lead[0].payload.substr(0, 8), BE64(0));
  EXPECT_EQ(lead[1].type, protocol::PTYCmdHistory);
  EXPECT_EQ(lead[1].payload, "[]");
  EXPECT_EQ(lead[2].type, protocol::PTYHistorySize);

  a.Frame(protocol::PTYInput, "echo h''i\n");
  EXPECT_NE(a.ReadOutputUntil("hi\r\n").find("hi\r\n"), std::string::npos);

  // A DA1 query is answered into the terminal as if typed; the shell reads
  // the answer and prints it in octal.
  a.Frame(protocol::PTYInput,
          "stty -echo -icanon min 12 time 0; printf '\\033[c'; dd bs=12 count=1 2>/dev/null | od -An -c; stty sane\n");
  std::string da = a.ReadOutputUntil("5   2   c");
  EXPECT_NE(da.find("?   6   2   ;   2   2   ;   5   2   c"), std::string::npos) << da;

  // A second attach replaces the first: the first connection ends without
  // a closed frame.
  Client b(s.dir.Join("sock"));
  std::int64_t total = s.ring->Total();
  auto lead2 = Attach(b, total);
  ASSERT_EQ(lead2.size(), 3u);
  // Nothing missed: the replay starts at the total read above. The shell's
  // next prompt may land between that read and the attach, so only the
  // offset is pinned.
  ASSERT_GE(lead2[0].payload.size(), 8u);
  EXPECT_EQ(lead2[0].payload.substr(0, 8), BE64(total));
  for (;;) {
    auto f = a.Read();
    if (!f) break;
    EXPECT_NE(f->type, protocol::PTYClosed);
  }

  // Clear scrollback resets the ring and tells the client the new total.
  b.Frame(protocol::PTYClearScrollback, "");
  for (;;) {
    auto f = b.Read();
    ASSERT_TRUE(f);
    if (f->type == protocol::PTYHistorySize) {
      EXPECT_EQ(f->payload, BE64(0));
      break;
    }
  }
  EXPECT_LT(s.ring->Total(), 64);
  EXPECT_EQ(holder_state::Load(s.dir.Join("holder.json"))->LastResizeOffset, 0);

  b.Frame(protocol::PTYRecordCommand, "echo hi\n\n");
  b.Frame(protocol::PTYInput, "exit\n");
  std::string closed;
  b.ReadOutputUntil("\xff", &closed);
  EXPECT_EQ(closed, R"({"reason":"shell exited"})");
  engine.join();
  EXPECT_TRUE(result);
  auto meta = session_metadata::Load(s.meta());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "exited");
  EXPECT_GT(meta->ExitAt, 0);
  EXPECT_EQ(testsupport::ReadText(s.dir.Join("command_history")), "echo hi\n");
  auto st = holder_state::Load(s.dir.Join("holder.json"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Cols, 80);
  EXPECT_GT(st->LastAttachedAt, 0);
}

TEST(Holder, LeadsPickTheMode) {
  Session s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread engine([&, c = ctx] { (void)RunWith(c, *s.pty, *s.ring, s.meta(), *s.ln, {}); });
  // Input only: typed bytes reach the shell, nothing comes back.
  {
    Client in(s.dir.Join("sock"));
    in.Send(BE64(kLeadInputOnly));
    in.Frame(protocol::PTYInput, "echo side > side.txt\n");
    in.Frame(protocol::PTYBye, "");
    EXPECT_FALSE(in.Read());
  }
  struct Case {
    const char* name;
    std::int64_t lead;
  } cases[] = {{"below -5 is an attach", -6}, {"far offset is an attach", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.dir.Join("sock"));
    auto lead = Attach(cl, c.lead);
    ASSERT_EQ(lead.size(), 3u);
    EXPECT_EQ(lead[0].type, protocol::PTYReplay);
  }
  while (testsupport::ReadText(s.dir.Join("side.txt")) != "side\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testsupport::ReadText(s.dir.Join("side.txt")), "side\n");
  // A context end tears the engine down and keeps meta.json as it was.
  cancel();
  engine.join();
  EXPECT_EQ(session_metadata::Load(s.meta())->Status, "live");
}

// A client that sends its lead, its lead frames and several frames in one
// write (a paste, a fast typist): every frame is handled, in order.
TEST(Holder, FramesArrivingTogetherAreAllHandled) {
  Session s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread engine([&, c = ctx] { (void)RunWith(c, *s.pty, *s.ring, s.meta(), *s.ln, {}); });
  auto frames = [](std::int64_t lead, std::initializer_list<std::pair<std::uint8_t, std::string>> fs) {
    std::string out = BE64(lead);
    for (const auto& [t, p] : fs) EXPECT_TRUE(protocol::AppendPTYFrame(out, t, p));
    return out;
  };
  Client a(s.dir.Join("sock"));
  a.Send(frames(0, {{protocol::PTYReattach, std::string(1, '\x03')},
                    {protocol::PTYResize, Resize(80, 24)},
                    {protocol::PTYInput, "echo o''ne; "},
                    {protocol::PTYInput, "echo t''wo\n"},
                    {protocol::PTYRecordCommand, "echo one\n"},
                    {protocol::PTYInput, "echo t''hree\n"}}));
  std::string out = a.ReadOutputUntil("three\r\n");
  // The terminal echoes keys typed ahead while a command runs, so other text
  // may come between the outputs; their order is what tells.
  ASSERT_NE(out.find("one\r\n"), std::string::npos) << out;
  EXPECT_LT(out.find("one\r\n"), out.find("two\r\n")) << out;
  EXPECT_LT(out.find("two\r\n"), out.find("three\r\n")) << out;
  {
    Client in(s.dir.Join("sock"));
    in.Send(frames(kLeadInputOnly, {{protocol::PTYInput, "echo f''our; "},
                                    {protocol::PTYPing, std::string(8, '\0')},
                                    {protocol::PTYInput, "echo f''ive\n"},
                                    {protocol::PTYBye, ""},
                                    {protocol::PTYInput, "echo never\n"}}));
    EXPECT_FALSE(in.Read());
  }
  out = a.ReadOutputUntil("five\r\n");
  EXPECT_NE(out.find("four\r\nfive\r\n"), std::string::npos) << out;
  EXPECT_EQ(testsupport::ReadText(s.dir.Join("command_history")), "echo one\n");
  a.Frame(protocol::PTYInput, "echo s''ix\n");
  out = a.ReadOutputUntil("six\r\n");
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  cancel();
  engine.join();
}

// Keys typed one by one while the program floods the terminal: the tasks
// reading those keys also take output for their echoes, beside the pump.
// The client still gets every byte once, in the terminal's order.
TEST(Holder, OutputKeepsItsOrderWhileKeysAreTyped) {
  Session s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread engine([&, c = ctx] { (void)RunWith(c, *s.pty, *s.ring, s.meta(), *s.ln, {}); });
  Client a(s.dir.Join("sock"));
  ASSERT_EQ(Attach(a, 0).size(), 3u);
  // Line by line from the shell's own loop: output comes in small pieces,
  // so the pump and the typing task take turns.
  constexpr int kLines = 10000;
  a.Frame(protocol::PTYInput,
          "i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do i=$((i+1)); echo $i; done; echo do''ne\n");
  std::atomic<bool> done{false};
  std::thread typist([&] {
    // Below the terminal's line limit; each key its own frame, sent apart
    // so that each is read on its own.
    for (int i = 0; i < 3000 && !done; ++i) {
      if (!protocol::WritePTYFrame(*a.w, protocol::PTYInput, "z")) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::string out = a.ReadOutputUntil("done\r\n");
  done = true;
  typist.join();
  // The terminal echoes the keys into the output where they arrive; the
  // program's own output is the rest, whole and in order.
  std::erase(out, 'z');
  std::string want;
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";
  want += "done\r\n";
  auto from = out.find("do''ne\r\n");
  std::string got = from == std::string::npos ? out : out.substr(from + 8);
  got.resize(std::min(got.size(), got.find("done\r\n") + 6));  // the prompt may follow in the same read
  auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte "
                           << diff << ": " << got.substr(std::size_t(std::max<long>(0, diff - 20)), 60);
  cancel();
  engine.join();
}

// Keys a client sent just before another attach replaced it still reach the
// terminal, and before the new client's.
TEST(Holder, AReplacedClientsLastKeysComeFirst) {
  Session s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread engine([&, c = ctx] { (void)RunWith(c, *s.pty, *s.ring, s.meta(), *s.ln, {}); });
  auto a = std::make_unique<Client>(s.dir.Join("sock"));
  ASSERT_EQ(Attach(*a, 0).size(), 3u);
  a->Frame(protocol::PTYInput, "stty -echo; cat > keys.txt; echo ca''t done\n");
  // Wait for cat to be reading.
  a->Frame(protocol::PTYInput, "ready\n");
  while (testsupport::ReadText(s.dir.Join("keys.txt")) != "ready\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string burst, want = "ready\n";
  for (int i = 0; i < 3000; ++i) {
    std::string key = "a" + std::to_string(i) + "\n";
    EXPECT_TRUE(protocol::AppendPTYFrame(burst, protocol::PTYInput, key));
    want += key;
  }
  a->Send(burst);
  Client b(s.dir.Join("sock"));
  ASSERT_EQ(Attach(b, 0).size(), 3u);
  b.Frame(protocol::PTYInput, "b\n\x04");
  want += "b\n";
  b.ReadOutputUntil("cat done\r\n");
  EXPECT_EQ(testsupport::ReadText(s.dir.Join("keys.txt")), want);
  cancel();
  engine.join();
}

TEST(Holder, HandoffKeepsTerminalAndListener) {
  Session s;
  auto [handoff, fire] = context::WithCancel(context::Background());
  std::string metaBefore = testsupport::ReadText(s.meta());
  errors::Status result = errors::Ok();
  std::thread engine([&, h = handoff] {
    RunWithOptions opts;
    opts.handoff = h;
    result = RunWith(context::Background(), *s.pty, *s.ring, s.meta(), *s.ln, opts);
  });
  {
    Client a(s.dir.Join("sock"));
    ASSERT_EQ(Attach(a, 0).size(), 3u);
    a.Frame(protocol::PTYInput, "echo before\n");
    a.ReadOutputUntil("before\r\n");
    fire();
    for (;;) {
      auto f = a.Read();
      if (!f) break;
      EXPECT_NE(f->type, protocol::PTYClosed);
    }
  }
  engine.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrHandoff));
  EXPECT_EQ(testsupport::ReadText(s.meta()), metaBefore);
  // The terminal still works and the listener still takes connections.
  ASSERT_TRUE(s.pty->Write("echo after\n"));
  std::string out;
  char buf[4096];
  while (out.find("after\r\n") == std::string::npos) {
    auto n = s.pty->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    out.append(buf, *n);
  }
  Client late(s.dir.Join("sock"));
  auto conn = s.ln->Accept();
  ASSERT_TRUE(conn);
}

// A parked engine has written what the newer host reads before it returns:
// the ring's bytes and header, the transcript with its mark in holder.json.
TEST(Holder, AHandoffReturnsOnceTheRingAndTheTranscriptAreWritten) {
  Session s;
  auto [handoff, fire] = context::WithCancel(context::Background());
  errors::Status result = errors::Ok();
  std::thread engine([&, h = handoff] {
    RunWithOptions opts;
    opts.handoff = h;
    result = RunWith(context::Background(), *s.pty, *s.ring, s.meta(), *s.ln, opts);
  });
  {
    Client a(s.dir.Join("sock"));
    ASSERT_EQ(Attach(a, 0).size(), 3u);
    // Enough lines to scroll a 24-row screen.
    a.Frame(protocol::PTYInput, "i=0; while [ $i -lt 60 ]; do echo L$i; i=$((i+1)); done\n");
    a.ReadOutputUntil("L59\r\n");
    fire();
    while (a.Read()) {
    }
  }
  engine.join();
  ASSERT_FALSE(result);
  ASSERT_TRUE(errors::Is(result.error(), ErrHandoff));
  const std::int64_t total = s.ring->Total();
  auto disk = on_disk_ring::Ring::OpenReadOnly(s.dir.Join("scrollback"));
  ASSERT_TRUE(disk) << disk.error().Text();
  EXPECT_EQ((*disk)->Total(), total);
  EXPECT_EQ((*disk)->SnapshotSince(0).data, s.ring->SnapshotSince(0).data);
  auto state = holder_state::Load(s.dir.Join("holder.json"));
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->TranscriptOffset, total);
  EXPECT_NE(testsupport::ReadText(s.dir.Join("transcript")).find("L10"), std::string::npos);
}

// A terminal with no descriptor of its own; counts the calls that would
// mean the engine ran.
class NoDescriptorPTY final : public PTY {
 public:
  std::atomic<int> calls{0};
  errors::Status Close() override { return errors::Ok(); }
  errors::Result<std::size_t> ReadNow(std::span<char>) override {
    ++calls;
    return errors::Fail(errors::ErrEOF);
  }
  errors::Status AwaitOutput() override {
    ++calls;
    return errors::Ok();
  }
  errors::Status Resize(std::uint16_t, std::uint16_t) override {
    ++calls;
    return errors::Ok();
  }
  errors::Result<std::size_t> Write(std::string_view d) override {
    ++calls;
    return d.size();
  }
  errors::Result<std::size_t> TryWrite(std::string_view d) override { return Write(d); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  int Fd() const override { return -1; }
};

TEST(Holder, AHandoffOfATerminalWithoutADescriptorNeverStarts) {
  Session s;
  NoDescriptorPTY bare;
  std::string metaBefore = testsupport::ReadText(s.meta());
  RunWithOptions opts;
  opts.handoff = context::Background();
  auto result = RunWith(context::Background(), bare, *s.ring, s.meta(), *s.ln, opts);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrHandoffNeedsDeadlines));
  EXPECT_EQ(result.error().Text(), "holder: a handoff needs a terminal and a listener that take deadlines");
  EXPECT_EQ(bare.calls, 0);
  EXPECT_EQ(testsupport::ReadText(s.meta()), metaBefore);

  auto none = RawDescriptor(bare);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRawDescriptor));
  EXPECT_EQ(none.error().Text(), "holder: the terminal has no raw descriptor");
  auto real = RawDescriptor(*s.pty);
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, s.pty->Fd());
}

}  // namespace
}  // namespace vormel::holder
