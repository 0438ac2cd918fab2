// The session streams against a real broker and real holders (shells on
// PTYs): the client end of a socket pair speaks to Serve as a client would.
#include "daemon/internal/serve/streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/testsupport/real_holders/real_holders.h"

namespace vormel::serve {
namespace {

constexpr std::int64_t kNow = 1765368000;  // 2025-12-10
// The caller's fingerprint for every stream the fixture opens; the audit directory in SetUp is
// derived from it through sanitizeFP, and the writer check in the demotion test compares against
// it.
const std::string kFP = "SHA256:" + std::string(43, 'S');

// Only the real broker; every other hub operation is refused.
class BrokerOnly final : public Hub {
 public:
  // Holds the broker without owning it. The fixture keeps the broker in b_, and declares hub_
  // after it, so hub_ is destroyed before the broker it points at.
  explicit BrokerOnly(broker::Broker* b) : b_(b) {}
  broker::Broker* Sessions() override { return b_; }
  // Each hub operation other than Sessions answers with No(). A Serve path that reaches one of
  // them therefore fails with a visible error instead of silently doing nothing.
  errors::Result<Watch> SubscribeWatch(const broker::AttachIdentity&) override { return No(); }
  void CloseWatch(std::uint64_t) override {}
  errors::Result<std::optional<Reach>> ReachSession(const context::Context&, const broker::AttachIdentity&,
                                                    std::string_view) override {
    return No();
  }
  errors::Result<Party> CallerParty(const broker::AttachIdentity&) override { return No(); }
  void RecordRefusal(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  errors::Result<std::optional<std::string>> SessionInputTarget(std::string_view) override { return No(); }
  errors::Result<protocol::SessionDeliverResponse> SetDeliver(std::string_view, bool) override { return No(); }
  std::optional<std::string> LiveHostedHarnessOfSid(std::string_view) override { return std::nullopt; }
  errors::Result<Reach> ReachHostedHarness(const context::Context&, const broker::AttachIdentity&, std::string_view,
                                           std::string_view) override {
    return No();
  }
  errors::Status ReportHostedHarness(std::string_view, const protocol::SessionHarnessRequest&) override { return No(); }
  errors::Status ReportHarness(std::string_view, const protocol::SessionHarnessRequest&) override { return No(); }
  errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(std::string_view, std::int64_t) override {
    return No();
  }
  errors::Status RequestJoin(std::string_view, const broker::AttachIdentity&) override { return No(); }
  errors::Result<protocol::SessionSearchResponse> Search(const context::Context&, std::string_view,
                                                         const protocol::SessionSearchRequest&) override {
    return No();
  }
  // Reports that no connections were closed.
  int CloseForeignConns(std::string_view) override { return 0; }

 private:
  // An unexpected error converts into any errors::Result<T> and into errors::Status, so this one
  // helper serves every refused override above.
  static std::unexpected<errors::Error> No() { return errors::Fail(errors::New("test: not here")); }
  broker::Broker* b_;
};

// Defaults to version "dev", which the ClientGates test shows earns every version gate. An empty
// role lets a pty stream write, while "viewer" gets the stream refused as a read-only device.
broker::AttachIdentity Caller(std::string version = "dev", std::string role = "") {
  broker::AttachIdentity w = broker::Who(kFP, "tui", "laptop");
  w.Version = std::move(version);
  w.Role = std::move(role);
  w.By = "laptop";
  return w;
}

// One more client stream served beside the fixture's own.
struct Side {
  // The test's end of the socket pair; the other end is wrapped in server and handed to Serve.
  int fd = -1;
  std::unique_ptr<SocketStream> server;
  ServeOptions opts;
  std::thread serving;
  errors::Status result;

  // Queues the init frame on the client end before Serve starts, so the first thing Serve reads is
  // the init line.
  Side(Hub* hub, audit::Recorder* rec, const protocol::InitLine& init, broker::AttachIdentity who) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    server = std::make_unique<SocketStream>(fdpass::File(fds[1], "side-client"));
    protocol::FdWriter w(fd);
    EXPECT_TRUE(protocol::WriteFrame(w, json::Marshal(init).value()));
    opts.identity = std::move(who);
    opts.recorder = rec;
    // The thread captures this, so a Side must stay where it was built until its destructor has
    // joined the thread.
    serving = std::thread([this, hub] { result = Serve(context::Background(), hub, nullptr, "alice", *server, opts); });
  }
  // Half-closing the write side lets Serve see end of input and return. Joining before this
  // shutdown could wait for good, and the fd is closed only after the join.
  ~Side() {
    ::shutdown(fd, SHUT_WR);
    if (serving.joinable()) serving.join();
    ::close(fd);
  }
  void Send(std::uint8_t type, std::string_view payload) {
    protocol::FdWriter w(fd);
    EXPECT_TRUE(protocol::WritePTYFrame(w, type, payload));
  }
  // Returns whatever arrived if the stream ends before want shows, so callers search the result
  // again.
  std::string OutputUntil(std::string_view want) {
    std::string out;
    protocol::FdReader r(fd);
    while (out.find(want) == std::string::npos) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f) break;
      if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
    }
    return out;
  }
};

// A live session and the serving end of one client stream at a time.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mirrors the recorder's layout, with a fingerprint directory and a day directory fixed by the
    // recorder's clock (kNow). This lets AuditLines read exactly the file the recorder appends to.
    audit_file_ = tmp_.Join("audit/" + audit::sanitizeFP(kFP) + "/2025-12-10/audit.jsonl");
    std::filesystem::create_directories(std::filesystem::path(audit_file_).parent_path());
    testsupport::WriteText(audit_file_, "");
    ::chmod(audit_file_.c_str(), 0600);
    std::filesystem::create_directories(tmp_.Join("sessions"));
    NewProcess();
    // The poll interval is process-wide; TearDown puts it back to 250 ms so later tests see the
    // usual value.
    SetFollowPollInterval(std::chrono::milliseconds(20));
  }
  // A broker of its own (as a new daemon process has) with a new session.
  void NewProcess() {
    // Connection events go to sink_, which TheWatchdogFollowsTheClientVersion reads back. Every
    // call builds a separate broker over the same holder backend.
    auto b = broker::Broker::New(&hb_, "alice", {broker::WithConnLog(conn_log::New(sink_))});
    // The session starts as an 80x24 /bin/sh, which the screen and sync tests check as cols 80 and
    // rows 24.
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    ASSERT_TRUE(sid) << sid.error().Text();
    sid_ = *sid;
    // The hub is replaced before b_ is. The old hub, which points at the old broker, is gone by
    // the time moving into b_ destroys that broker.
    hub_ = std::make_unique<BrokerOnly>(b.get());
    b_ = std::move(b);
  }
  void TearDown() override {
    (void)EndClient();  // a test that ended early
    SetFollowPollInterval(std::chrono::milliseconds(250));
  }

  // Starts Serve on a new stream with this init line; the test keeps the
  // client end.
  void Open(const protocol::InitLine& init, broker::AttachIdentity who = Caller()) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    server_ = std::make_unique<SocketStream>(fdpass::File(fds[1], "test-client"));
    auto line = json::Marshal(init);
    ASSERT_TRUE(line);
    protocol::FdWriter w(client_);
    ASSERT_TRUE(protocol::WriteFrame(w, *line));
    opts_.identity = std::move(who);
    opts_.recorder = &rec_;
    // serve_ctx_ is read when the thread starts. A test that needs a cancellable context sets it
    // before calling Open.
    serving_ = std::thread([this] { result_ = Serve(serve_ctx_, hub_.get(), nullptr, "alice", *server_, opts_); });
  }
  void OpenControl() { Open(protocol::InitLine{.kind = "control"}); }
  template <class T>
  void Ask(std::string_view verb, std::uint64_t id, const T& payload) {
    protocol::FdWriter w(client_);
    ASSERT_TRUE(protocol::WriteControl(w, verb, id, payload));
  }
  // Returns nullopt on end of stream or a read error, so a caller can tell a closed stream apart
  // from a reply.
  std::optional<protocol::ControlFrame> Reply() {
    protocol::FdReader r(client_);
    auto f = protocol::ReadControl(r);
    if (!f) return std::nullopt;
    return *f;
  }
  template <class T>
  T ReplyAs() {
    T out;
    auto f = Reply();
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_TRUE(f->Decode(out)) << f->payload.text;
    }
    return out;
  }
  void Send(std::uint8_t type, std::string_view payload) {
    protocol::FdWriter w(client_);
    ASSERT_TRUE(protocol::WritePTYFrame(w, type, payload));
  }
  std::optional<protocol::PTYFrame> Frame() {
    protocol::FdReader r(client_);
    auto f = protocol::ReadPTYFrame(r);
    if (!f) return std::nullopt;
    return *f;
  }
  // Live and replay output until want shows.
  std::string OutputUntil(std::string_view want) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      auto f = Frame();
      if (!f) break;
      if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
    }
    return out;
  }
  // Half-closes the client's side and waits for Serve to end.
  errors::Status EndClient() {
    if (client_ >= 0) {
      ::shutdown(client_, SHUT_WR);
      if (serving_.joinable()) serving_.join();
      ::close(client_);
      client_ = -1;
    }
    return result_;
  }
  // Writes through the broker directly, not through a client stream, so it works with no stream
  // open.
  void Type(std::string_view text) { ASSERT_TRUE(b_->WriteInput(context::Background(), sid_, text)); }
  // Waits until the session's ring holds want.
  bool RingHolds(std::string_view want) {
    // Polls the whole ring from offset 0 up to 3000 times, 10 ms apart, for about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto snap = b_->SnapshotOutput(context::Background(), sid_, 0);
      if (snap && std::string(snap->Data.begin(), snap->Data.end()).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> AuditLines() { return testing::FileLines(audit_file_); }

  testsupport::TempDir tmp_;
  // The sessions directory is created in SetUp, before NewProcess asks this backend for a session.
  testsupport::real_holders::Backend hb_{tmp_.Join("sessions"), 4 << 20};
  std::shared_ptr<broker::LinesSink> sink_ = std::make_shared<broker::LinesSink>();
  std::unique_ptr<broker::Broker> b_;
  std::unique_ptr<BrokerOnly> hub_;
  std::string sid_;
  audit::Recorder rec_{tmp_.path(), "alice", kFP, "", [] { return kNow; }};
  std::string audit_file_;
  ServeOptions opts_;
  // Background unless a test swaps in a cancellable context before Open.
  context::Context serve_ctx_ = context::Background();
  int client_ = -1;
  std::unique_ptr<SocketStream> server_;
  std::thread serving_;
  errors::Status result_;
};

TEST_F(Streams, FollowWithTailMinusOneSendsTheHeldTextAndTheEnd) {
  // The empty quotes make the typed command line differ from the shell's output. A search for
  // "follow-me" therefore matches only what echo printed, never the echoed command.
  Type("echo fol''low-me\n");
  ASSERT_TRUE(RingHolds("follow-me\r\n"));
  OpenControl();
  // A tail of -1 asks for all of the held text, as the test name says.
  Ask("session.follow", 3, protocol::SessionFollowRequest{.sid = sid_, .tail = -1});
  auto text = ReplyAs<protocol::SessionFollowChunk>();
  // The ring holds "follow-me\r\n", but the follow text carries "follow-me\n" with no escape
  // bytes. The chunk is plain text with the terminal's line ends and escape sequences taken out.
  EXPECT_NE(text.text.find("follow-me\n"), std::string::npos) << text.text;
  EXPECT_EQ(text.text.find('\x1b'), std::string::npos) << "plain text";
  EXPECT_FALSE(text.end);
  auto end = ReplyAs<protocol::SessionFollowChunk>();
  EXPECT_TRUE(end.end);
  // The end chunk repeats the offset of the text before it, and that offset lies within what the
  // ring has seen.
  EXPECT_EQ(end.offset, text.offset);
  auto snap = b_->SnapshotOutput(context::Background(), sid_, 0);
  ASSERT_TRUE(snap);
  EXPECT_LE(end.offset, snap->Total);
  EXPECT_GT(end.offset, 0);
  EXPECT_TRUE(EndClient());
}

TEST_F(Streams, FollowRequestsThatAreRefusedGetOneEndChunk) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error_starts;
  } cases[] = {
      {"not json", "[1]", "bad session.follow payload: "},
      {"tail below -1", R"({"sid":"x","tail":-2})", "proto: session.follow: tail must be >= -1, got -2"},
      {"negative offset", R"({"sid":"x","from_offset":-1})", "proto: session.follow: from_offset must be >= 0, got -1"},
      {"unknown session", R"({"sid":"0123456789abcdef0123456789abcdef","tail":1})", "broker: session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenControl();
    protocol::FdWriter w(client_);
    // The payload is sent raw rather than marshalled from a request type, so malformed requests
    // reach Serve as written.
    ASSERT_TRUE(protocol::WriteControlEncoded(w, "session.follow", 9, json::Raw{c.payload}));
    auto reply = Reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->verb, "session.follow");
    EXPECT_EQ(reply->id, 9u);
    protocol::SessionFollowChunk chunk;
    ASSERT_TRUE(reply->Decode(chunk));
    EXPECT_TRUE(chunk.end);
    // A refused request gets exactly one chunk, with end set and offset 0.
    EXPECT_EQ(chunk.offset, 0);
    EXPECT_TRUE(chunk.error.starts_with(c.error_starts)) << chunk.error;
    EXPECT_TRUE(EndClient());
  }
}

TEST_F(Streams, FollowingSendsNewTextThenTheEndOnceTheSessionEnds) {
  OpenControl();
  // With follow set and tail left at 0, no held text is sent. The first chunk arrives only after
  // new output.
  Ask("session.follow", 4, protocol::SessionFollowRequest{.sid = sid_, .follow = true});
  // No initial text (tail 0); wait for the viewer to be registered.
  for (int i = 0; i < 3000 && b_->ViewerCount(sid_) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Polls for up to 3000 rounds 5 ms apart, about 15 seconds, for the follower to be registered
  // before typing. Otherwise the output could come before the viewer exists and would not be
  // followed.
  EXPECT_EQ(b_->ViewerCount(sid_), 1);
  Type("echo la''ter\n");
  std::string seen;
  std::int64_t last = 0;
  while (seen.find("later\n") == std::string::npos) {
    auto c = ReplyAs<protocol::SessionFollowChunk>();
    ASSERT_FALSE(c.end) << c.error;
    // Offsets do not go down across chunks of one follow.
    EXPECT_GE(c.offset, last);
    last = c.offset;
    seen += c.text;
  }
  // When the shell exits the session ends, and the follow stream closes with an end chunk that has
  // no error.
  Type("exit\n");
  protocol::SessionFollowChunk c;
  do {
    c = ReplyAs<protocol::SessionFollowChunk>();
  } while (!c.end);
  EXPECT_EQ(c.error, "");
  EXPECT_TRUE(EndClient());
  // The follower is unregistered once its stream has ended.
  EXPECT_EQ(b_->ViewerCount(sid_), 0);
}

TEST_F(Streams, AFollowTextOverOneMebibyteArrivesInTwoChunksWithOneOffset) {
  // Prints 1,100,000 copies of 'a', which is more than one mebibyte (1,048,576 bytes). The held
  // text has to be split, and "done" lands in the second piece.
  Type("head -c 1100000 /dev/zero | tr '\\0' a; echo; echo do''ne\n");
  ASSERT_TRUE(RingHolds("done\r\n"));
  OpenControl();
  Ask("session.follow", 5, protocol::SessionFollowRequest{.sid = sid_, .tail = -1});
  auto first = ReplyAs<protocol::SessionFollowChunk>();
  auto second = ReplyAs<protocol::SessionFollowChunk>();
  auto end = ReplyAs<protocol::SessionFollowChunk>();
  EXPECT_EQ(first.text.size(), kFollowTextPiece);
  EXPECT_FALSE(second.text.empty());
  EXPECT_NE(second.text.find("done"), std::string::npos);
  // Both pieces of one text share the text's offset, and the end chunk repeats it.
  EXPECT_EQ(first.offset, second.offset);
  EXPECT_TRUE(end.end);
  EXPECT_EQ(end.offset, first.offset);
}

TEST(SplitText, PiecesNeverCutACharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 4, {}},
      {"exactly the limit", "abcd", 4, {"abcd"}},
      {"one byte more", "abcde", 4, {"abcd", "e"}},
      {"a character across the cut", "abc\xc3\xa9z", 4, {"abc", "\xc3\xa9z"}},
      {"a character longer than the limit", "\xe2\x82\xac!", 2, {"\xe2\x82\xac", "!"}},
      {"bytes that are no UTF-8", "\x80\x80\x80", 1, {"\x80", "\x80", "\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitText(c.text, c.limit);
    // Whatever range SplitText returns is copied into strings so it compares with the expected
    // vector.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

TEST_F(Streams, SyncOfALongTranscriptSendsTheSeedThenThePagesNewestWindowFirst) {
  // seq prints 4,500 lines, more than two 2,000-line windows, so the sync has to page through at
  // least three windows.
  Type("seq 1 4500; echo se''q-done\n");
  ASSERT_TRUE(RingHolds("seq-done\r\n"));
  // The holder's transcript writer buffers: wait until more than two
  // windows of lines are readable.
  std::int64_t total = 0;
  // ReadHistory with zeros only reports the line count here. The loop waits up to about 30 seconds
  // for the count to pass 4,000.
  for (int i = 0; i < 3000 && total <= 4000; ++i) {
    auto page = b_->ReadHistory(context::Background(), sid_, 0, 0);
    if (page) total = page->TotalLines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(total, 4000);
  OpenControl();
  Ask("session.sync", 6, protocol::SessionSyncRequest{.sid = sid_});
  auto seed = ReplyAs<protocol::SessionSyncChunk>();
  // The first sync chunk is the screen seed at the session's 80 columns, before any transcript
  // page.
  EXPECT_EQ(seed.kind, "seed");
  EXPECT_EQ(seed.cols, 80);
  // Pages until every line down to 0 arrived; each window of 2,000 lines
  // comes before the one below it.
  std::int64_t window_floor = -1, lines = 0;
  while (lines < total) {
    auto c = ReplyAs<protocol::SessionSyncChunk>();
    ASSERT_NE(c.kind, "error") << c.error;
    ASSERT_NE(c.kind, "end");
    // Chunks other than transcript pages, such as live output, are skipped here and do not count
    // toward the lines.
    if (c.kind != "transcript") continue;
    ASSERT_FALSE(c.lines.empty());
    const std::int64_t top = c.total_lines;
    if (window_floor < 0) window_floor = top;
    while (c.first_line < window_floor) window_floor = std::max<std::int64_t>(0, window_floor - 2000);
    // A page above the current window means the sync went back up to a window it had already left.
    // For example, with the floor at 503, a page at 2,600 fails because it is not below 2,503.
    EXPECT_LT(c.first_line, window_floor + 2000) << "a page of a window already left";
    lines += std::int64_t(c.lines.size());
    EXPECT_FALSE(c.transcript_gap);
  }
  EXPECT_EQ(window_floor, 0);
  EXPECT_EQ(lines, total);
  EXPECT_TRUE(EndClient());
  EXPECT_EQ(b_->ViewerCount(sid_), 0);
}

TEST_F(Streams, ScreenRequests) {
  OpenControl();
  Ask("session.screen", 7, protocol::SessionScreenRequest{.sid = sid_, .format = "html"});
  auto bad = ReplyAs<protocol::SessionScreenChunk>();
  EXPECT_TRUE(bad.end);
  // An unknown format is refused in a single end chunk that names the two accepted formats.
  EXPECT_EQ(bad.error, R"(proto: session.screen: format must be "ansi" or "text", got "html")");
  EXPECT_TRUE(EndClient());

  Type("echo scr''een\n");
  ASSERT_TRUE(RingHolds("screen\r\n"));
  OpenControl();
  Ask("session.screen", 8, protocol::SessionScreenRequest{.sid = sid_, .format = "text"});
  // A text screen comes as one end chunk that carries the session size and the rendered screen.
  auto once = ReplyAs<protocol::SessionScreenChunk>();
  EXPECT_TRUE(once.end);
  EXPECT_EQ(once.error, "");
  EXPECT_EQ(once.cols, 80);
  EXPECT_EQ(once.rows, 24);
  EXPECT_NE(std::string(once.payload.begin(), once.payload.end()).find("screen"), std::string::npos);
  EXPECT_TRUE(EndClient());
}

TEST_F(Streams, AWriterTypesIntoTheShellAndSaysBye) {
  Open(protocol::InitLine{.kind = "pty", .sid = sid_, .cols = 80, .rows = 24});
  // A carriage return is the Enter key of a terminal; the pty turns it into the shell's newline.
  Send(protocol::PTYInput, "echo ty''ped\r");
  EXPECT_NE(OutputUntil("typed\r\n").find("typed\r\n"), std::string::npos);
  // The bye payload is one NUL byte. Frames already in flight are skipped until the
  // acknowledgement arrives.
  Send(protocol::PTYBye, std::string(1, '\0'));
  std::optional<protocol::PTYFrame> f;
  while ((f = Frame()) && f->type != protocol::PTYByeAck) {
  }
  ASSERT_TRUE(f);
  EXPECT_TRUE(EndClient());
  auto lines = AuditLines();
  ASSERT_GE(lines.size(), 2u);
  // The first audit line records the attach, and the last one records the detach together with the
  // bye that caused it.
  EXPECT_NE(lines[0].find("\"attach\""), std::string::npos) << lines[0];
  EXPECT_NE(lines.back().find("\"detach\""), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("\"bye\""), std::string::npos) << lines.back();
  // After a bye the broker no longer has the session attached.
  EXPECT_FALSE(b_->IsAttached(sid_));
}

// A hook's question is cleared by the writer's first keystroke through the
// relay, not by the attach.
TEST_F(Streams, AWritersKeystrokeClearsAHookAttention) {
  // Raises a question attention on the session, which the holder keeps as attention.json in the
  // session directory.
  ASSERT_TRUE(b_->SignalTyped(context::Background(), sid_, "question", "proceed?", ""));
  const std::string hook = hb_.SessionDirOf(sid_) + "/attention.json";
  ASSERT_TRUE(std::filesystem::exists(hook));
  Open(protocol::InitLine{.kind = "pty", .sid = sid_, .cols = 80, .rows = 24});
  Send(protocol::PTYInput, "echo ke''y\r");
  EXPECT_NE(OutputUntil("key\r\n").find("key\r\n"), std::string::npos);
  // The file is gone once the writer's typed input has passed through the relay and produced
  // output.
  EXPECT_FALSE(std::filesystem::exists(hook));
  EXPECT_TRUE(EndClient());
}

// Keys typed while the relay moves from one holder connection to the next
// (a wake of an away client attaches afresh) all reach the terminal, in the
// order they were typed, through the real holder.
TEST_F(Streams, KeysTypedAcrossWakesAllReachTheTerminalInOrder) {
  // hop_view is passed as given; the away frames below make the relay move to a new holder
  // connection.
  Open(protocol::InitLine{.kind = "pty", .sid = sid_, .cols = 80, .rows = 24, .hop_view = "view-a"});
  const std::string keys = hb_.SessionDirOf(sid_) + "/keys.txt";
  // The client's end is read all along, so the relay never waits on it.
  std::mutex mu;
  std::string out;
  // Counts replay frames. Each fresh holder connection starts with a replay, so more than one
  // replay shows a wake attached anew.
  int replays = 0;  // one at least for every holder connection
  // Draining the client end all along keeps the relay from stalling on a full socket while keys
  // are sent.
  std::thread reader([&] {
    protocol::FdReader r(client_);
    for (;;) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f) return;
      if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay || f->type == protocol::PTYRepaint) {
        std::lock_guard lock(mu);
        out += f->payload;
        if (f->type == protocol::PTYReplay) ++replays;
      }
    }
  });
  auto saw = [&](std::string_view want) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (out.find(want) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // With echo off, the terminal does not repeat the keys, and cat copies each typed line into
  // keys.txt. "cat done" is printed only after cat ends.
  Send(protocol::PTYInput, "stty -echo; cat > " + keys + "; echo ca''t done\r");
  Send(protocol::PTYInput, "ready\r");
  bool reading = false;
  for (int i = 0; i < 3000 && !reading; ++i) {
    // keys.txt reading exactly "ready\n" shows cat is reading before the timed keys start. The
    // terminal turned the typed "\r" into "\n".
    reading = testsupport::ReadText(keys) == "ready\n";
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reading) << testsupport::ReadText(keys);

  // An away frame with away false is a wake. It makes the relay attach to the holder afresh.
  protocol::AwayFrame wake{.away = false, .cols = 80, .rows = 24};
  auto wake_json = json::Marshal(wake);
  ASSERT_TRUE(wake_json);
  std::string want = "ready\n";
  for (int i = 0; i < 400; ++i) {
    // Each wake in the middle of the typing: the keys before it went to
    // the holder connection the wake replaces, the keys after it wait for
    // the next one.
    if (i % 80 == 40) Send(protocol::PTYAway, *wake_json);
    std::string key = "k" + std::to_string(i) + "\r";
    Send(protocol::PTYInput, key);
    want += "k" + std::to_string(i) + "\n";
  }
  // Ctrl-D at the start of a line ends cat's input, so cat exits and the shell prints "cat done".
  Send(protocol::PTYInput, "\x04");
  EXPECT_TRUE(saw("cat done\r\n"));
  // The file must match want exactly: no key is lost or repeated across the wakes, and all are in
  // typing order.
  EXPECT_EQ(testsupport::ReadText(keys), want);
  ::shutdown(client_, SHUT_WR);
  reader.join();
  EXPECT_GE(replays, 2) << "a wake attached afresh (wakes close together count once)";
  EXPECT_TRUE(EndClient());
}

TEST_F(Streams, AViewerDevicesPtyStreamIsRefusedWithAClosedFrame) {
  struct Case {
    std::string name;
    protocol::InitLine init;
  } cases[] = {
      {"plain", {.kind = "pty", .sid = sid_, .cols = 80, .rows = 24}},
      {"demote in place", {.kind = "pty", .sid = sid_, .cols = 80, .rows = 24, .demote_in_place = true}},
      {"client id", {.kind = "pty", .sid = sid_, .cols = 80, .rows = 24, .client_id = "client-one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens with the "viewer" role, so none of these init lines may start a writing pty
    // stream.
    Open(c.init, Caller("dev", "viewer"));
    auto f = Frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, protocol::PTYClosed);
    auto reason = protocol::DecodeClosed(f->payload);
    EXPECT_EQ(reason ? *reason : "", "read-only device");
    // A refused stream makes Serve itself return an error.
    EXPECT_FALSE(EndClient());
  }
}

TEST_F(Streams, TheWatchdogFollowsTheClientVersion) {
  struct Case {
    std::string version;
    std::string watchdog;
    bool ring_totals;
  } cases[] = {{"v0.1.65", "off", false},
               {"v0.1.66", "armed", false},
               {"v0.1.112", "armed", true},
               {"dev", "armed", true},
               {"1.2", "off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Entries written before this attach are skipped, so entries[before] is the attach event of
    // this case.
    const std::size_t before = sink_->Entries().size();
    Open(protocol::InitLine{.kind = "pty", .sid = sid_, .cols = 80, .rows = 24}, Caller(c.version));
    Send(protocol::PTYInput, "echo v''er\r");
    bool ring_totals = false;
    std::string out;
    while (out.find("ver\r\n") == std::string::npos) {
      auto f = Frame();
      ASSERT_TRUE(f);
      // History size frames are sent only to clients new enough for ring totals, from v0.1.112 in
      // these cases.
      if (f->type == protocol::PTYHistorySize) ring_totals = true;
      if (f->type == protocol::PTYLive) out += f->payload;
    }
    EXPECT_EQ(ring_totals, c.ring_totals);
    Send(protocol::PTYBye, std::string(1, '\0'));
    EXPECT_TRUE(EndClient());
    auto entries = sink_->Entries();
    ASSERT_GT(entries.size(), before);
    EXPECT_EQ(entries[before].Event, "attach");
    // The watchdog is armed exactly for the versions whose AttachIdleFor is positive in the
    // ClientGates test; the rest show "off".
    EXPECT_EQ(entries[before].Watchdog, c.watchdog);
  }
}

TEST_F(Streams, ADemotingWriterBesideAnAttachedOneWatchesReadOnly) {
  Open(protocol::InitLine{.kind = "pty", .sid = sid_, .cols = 80, .rows = 24});
  Send(protocol::PTYInput, "echo fir''st\r");
  OutputUntil("first\r\n");
  broker::AttachIdentity other = Caller();
  // A different device fingerprint and machine, so the second stream is a separate party beside
  // the writer.
  other.FP = "SHA256:" + std::string(43, 'O');
  other.By = "tablet";
  // demote_in_place lets this stream join as a read-only watcher instead of being refused while
  // the session has a writer.
  Side viewer(hub_.get(), &rec_, {.kind = "pty", .sid = sid_, .cols = 80, .rows = 24, .demote_in_place = true}, other);
  // The viewer starts on the session's feed: a repaint of the screen first.
  EXPECT_NE(viewer.OutputUntil("fir''st").find("fir''st"), std::string::npos);
  viewer.Send(protocol::PTYInput, "echo vie''wer\r");  // dropped: the gate is closed
  Send(protocol::PTYInput, "echo wri''ter\r");
  EXPECT_NE(OutputUntil("writer\r\n").find("writer\r\n"), std::string::npos);
  EXPECT_NE(viewer.OutputUntil("writer\r\n").find("writer\r\n"), std::string::npos);
  auto snap = b_->SnapshotOutput(context::Background(), sid_, 0);
  ASSERT_TRUE(snap);
  // The viewer's command would have printed "viewer". Its absence from the ring shows the viewer's
  // input never reached the shell.
  EXPECT_EQ(std::string(snap->Data.begin(), snap->Data.end()).find("viewer"), std::string::npos);
  auto w = b_->Writer(sid_);
  ASSERT_TRUE(w);
  // The first stream is still the session's writer.
  EXPECT_EQ(w->fp, kFP);
}

TEST_F(Streams, SyncOfASessionThatIsNotLiveSendsPagesThenTheEnd) {
  Type("seq 1 30; exit\n");
  // Waits up to about 30 seconds for the session to be marked not live after the shell exits.
  for (int i = 0; i < 3000; ++i) {
    auto meta = b_->SessionMeta(context::Background(), sid_);
    if (meta && !meta->Live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OpenControl();
  Ask("session.sync", 11, protocol::SessionSyncRequest{.sid = sid_});
  std::vector<std::string> kinds;
  std::int64_t lines = 0;
  for (;;) {
    auto c = ReplyAs<protocol::SessionSyncChunk>();
    kinds.push_back(c.kind);
    lines += std::int64_t(c.lines.size());
    // Stops at the first chunk that is not a transcript page, which should be the end chunk.
    if (c.kind != "transcript") break;
  }
  EXPECT_EQ(kinds.back(), "end");
  EXPECT_GE(kinds.size(), 2u) << "the transcript came first";
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(EndClient());
}

// A stream that hands out what was written on its other end.
std::unique_ptr<broker::Stream> StreamWith(const std::string& frames) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::write(fds[1], frames.data(), frames.size()), ssize_t(frames.size()));
  ::close(fds[1]);
  return broker::NewConnStream(spawn::Conn(fds[0]));
}

// One framed JSON chunk, laid out as a holder's sync stream would send it.
std::string ChunkFrame(const protocol::SessionSyncChunk& c) {
  protocol::StringWriter w;
  EXPECT_TRUE(protocol::WriteFrame(w, json::Marshal(c).value()));
  return w.Data();
}

TEST(FiveOrScreen, AHolderWithoutFiveScreensGivesItsSeedAsAReplay) {
  // Stands for a holder that cannot serve the first kind of connection, so FiveOrScreen has to
  // fall back to the sync stream.
  auto no_five = []() -> errors::Result<std::unique_ptr<broker::Stream>> {
    return errors::Fail(errors::New("holder too old"));
  };
  protocol::SessionSyncChunk seed{.kind = "seed", .cols = 100, .rows = 30, .offset = 1234};
  seed.payload = {'P', 'A', 'I', 'N', 'T'};
  auto conn = FiveOrScreen(
      no_five, [&]() -> errors::Result<std::unique_ptr<broker::Stream>> { return StreamWith(ChunkFrame(seed)); });
  ASSERT_TRUE(conn) << conn.error().Text();
  auto info = protocol::ReadPTYFrame(**conn);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, protocol::PTYReattach);
  auto decoded = protocol::DecodeReattachInfo(info->payload);
  ASSERT_TRUE(decoded);
  // The fallback answers with a reattach frame in resize mode. It carries the seed's offset and
  // size, so the client picks up from where the seed's screen was taken.
  EXPECT_EQ(decoded->mode, "resize");
  EXPECT_EQ(decoded->offset, 1234);
  EXPECT_EQ(decoded->cols, 100);
  EXPECT_EQ(decoded->rows, 30);
  auto replay = protocol::ReadPTYFrame(**conn);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->type, protocol::PTYReplay);
  // The seed's painted screen arrives as a replay, after eight zero bytes and the erase-scrollback
  // sequence.
  EXPECT_EQ(replay->payload, std::string(8, '\0') + "\x1b[3JPAINT");
  // Only the seed is read from the sync stream; the answer ends after the replay.
  EXPECT_FALSE(protocol::ReadPTYFrame(**conn)) << "the answer ends";
}

TEST(FiveOrScreen, FallbacksThatGiveNoSeed) {
  auto no_five = []() -> errors::Result<std::unique_ptr<broker::Stream>> {
    return errors::Fail(errors::New("holder too old"));
  };
  struct Case {
    std::string name;
    SyncOpener sync;
    std::string error;
  } cases[] = {
      {"a live chunk first",
       [] { return errors::Result<std::unique_ptr<broker::Stream>>(StreamWith(ChunkFrame({.kind = "live"}))); },
       "serve: wake fallback got a live chunk, want the seed"},
      {"no sync stream",
       [] { return errors::Result<std::unique_ptr<broker::Stream>>(errors::Fail(errors::New("no live screen"))); },
       "no live screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = FiveOrScreen(no_five, c.sync);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.error);
  }
  // When the first opener succeeds, its stream is returned as it is. The sync opener's error is
  // never seen.
  auto five =
      FiveOrScreen([] { return errors::Result<std::unique_ptr<broker::Stream>>(StreamWith("five")); },
                   [] { return errors::Result<std::unique_ptr<broker::Stream>>(errors::Fail(errors::New("unused"))); });
  ASSERT_TRUE(five);
  std::string got(4, '\0');
  ASSERT_TRUE(protocol::ReadFull(**five, std::span<char>(got.data(), got.size())));
  EXPECT_EQ(got, "five");
}

// The output with its escape sequences left out, as a reader sees the text.
std::string WithoutEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain bytes are copied; an escape byte starts a sequence that is dropped whole.
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) break;
    // After "ESC [", bytes are skipped until a final byte in 0x40–0x7e. The outer loop's increment
    // then steps past it, so "a\x1b[31mb" gives "ab".
    if (s[i] == '[') {  // CSI: parameters up to a final byte
      while (++i < s.size() && (std::uint8_t(s[i]) < 0x40 || std::uint8_t(s[i]) > 0x7e)) {
      }
    } else if (s[i] == ']') {  // OSC: up to BEL or ST
      // After "ESC ]", bytes are skipped up to BEL, or up to ESC followed by a backslash. In the
      // second case the extra step moves onto the backslash, and the outer increment passes it.
      while (++i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) {
      }
      if (i < s.size() && s[i] == '\x1b') ++i;
    }
  }
  return out;
}

// Reads 8 bytes as a big-endian number and reinterprets it as signed. Eight 0xff bytes give -1,
// and seven 0xff bytes followed by 0xfd give -3.
std::int64_t LeadOf(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(p[i]);
  return std::int64_t(v);
}

// Every holder connection dialled while this lives runs through a relay of
// its own, which holds back what the client writes (its 8-byte lead first)
// until `hold` returns for that lead: a test chooses the order in which the
// holder serves the streams of one client.
class HeldHolderConns {
 public:
  // hold runs on the relay thread of each connection, with the connection's lead, before anything
  // is passed on to the holder.
  explicit HeldHolderConns(std::function<void(HeldHolderConns&, std::int64_t lead)> hold) : hold_(std::move(hold)) {}
  ~HeldHolderConns() {
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    // The relays are swapped out under the lock and joined outside it, so relay threads that take
    // mu_ can still finish.
    for (auto& t : relays) t.join();  // each ends once both ends of its connection have
  }
  // Waits (bounded, so a fault fails instead of hanging) until the holder
  // first answered a connection that began with this lead.
  void AwaitAnswer(std::int64_t lead) {
    std::unique_lock lock(mu_);
    // Returns after 30 seconds even when no answer came, so the test goes on and fails on its own
    // checks.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_.contains(lead); });
  }

 private:
  // Dials the real holder socket but gives the caller one end of a fresh socket pair. A relay
  // thread joins the other end to the holder.
  errors::Result<int> Dial(std::string_view path, const context::Context& ctx) {
    auto far = osys::native::DialUnix(path, ctx);
    if (!far) return far;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ::close(*far);
      return errors::Fail(errors::LastErrno());
    }
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, near = fds[1], far = *far] { Pass(near, far); });
    return fds[0];
  }
  void Pass(int near, int far) {
    protocol::FdReader from_near(near);
    protocol::FdWriter to_near(near), to_far(far);
    char lead[8];
    // A connection that closes before 8 bytes arrive gets lead 0, skips hold, and both directions
    // count as closed at once.
    const bool led = bool(protocol::ReadFull(from_near, std::span<char>(lead, sizeof lead)));
    const std::int64_t v = led ? LeadOf(lead) : 0;
    if (led) hold_(*this, v);
    // The lead goes on to the holder only after hold returns. This is how a test delays the
    // holder's view of a connection.
    bool near_open = led && to_far.Write(std::string_view(lead, sizeof lead)), far_open = near_open;
    bool answered = false;
    char buf[16 << 10];
    while (near_open || far_open) {
      // A closed direction is given fd -1, which poll ignores, so only the open directions are
      // waited on.
      pollfd p[2] = {{near_open ? near : -1, POLLIN, 0}, {far_open ? far : -1, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? near : far;
        protocol::FdWriter& to = i == 0 ? to_far : to_near;
        ssize_t k = ::read(from, buf, sizeof buf);
        // When one direction ends or a write fails, the write side of the opposite end is shut
        // down. This passes the end on while the other direction keeps flowing.
        if (k <= 0 || !to.Write(std::string_view(buf, std::size_t(k)))) {
          ::shutdown(i == 0 ? far : near, SHUT_WR);
          (i == 0 ? near_open : far_open) = false;
          continue;
        }
        // The first bytes from the holder mark this lead as answered and wake AwaitAnswer.
        if (i == 1 && !answered) {
          answered = true;
          std::lock_guard lock(mu_);
          answered_.insert(v);
          cv_.notify_all();
        }
      }
    }
    ::close(near);
    ::close(far);
  }

  std::function<void(HeldHolderConns&, std::int64_t)> hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::int64_t> answered_;
  std::vector<std::thread> relays_;
  // Replaces osys::DialUnix while this object lives. It is declared last, so the mutex and lists
  // that Dial uses are built before the override is installed.
  osys::Override<decltype(osys::DialUnix)> dial_{
      osys::DialUnix, [this](std::string_view path, const context::Context& ctx) { return Dial(path, ctx); }};
};

// The leads that the test's hold callbacks look for: the input-only connection and the sync feed
// connection.
constexpr std::int64_t kInputOnlyLead = -1, kSyncLead = -3;

// A bound client starts on the session's sync feed and types through an
// input-only connection until the feed's screen seed came; it then attaches
// to the holder at the seed's offset. Its first input is answered either way
// round: after the seed as live output, or before it, in the seed's screen.
TEST_F(Streams, ABoundClientWritesAutomaticallyAndAStoppingProcessKeepsItsRole) {
  struct Case {
    std::string name;
    // Runs before a connection's lead goes on to the holder.
    std::function<void(HeldHolderConns&, std::int64_t lead, const std::function<bool(std::string_view)>& ring_holds)>
        hold;
  } cases[] = {
      {"the echo follows the seed",
       [](HeldHolderConns& conns, std::int64_t lead, const auto&) {
         // Holds the input-only connection until the holder has answered the sync feed, so the
         // seed comes first and the echo follows as live output.
         if (lead == kInputOnlyLead) conns.AwaitAnswer(kSyncLead);
       }},
      {"the echo is in the seed",
       [](HeldHolderConns&, std::int64_t lead, const auto& ring_holds) {
         // Holds the sync feed until the echo is in the ring, so the seed's screen already shows
         // it.
         if (lead == kSyncLead) (void)ring_holds("bound\r\n");
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case after the first with a new broker and session, because the previous case's
    // stop ended its process.
    if (!std::exchange(first, false)) NewProcess();  // the last one stopped
    // Lives for one case; its destructor joins that case's relays at the end of the iteration.
    HeldHolderConns conns([this, &c](HeldHolderConns& h, std::int64_t lead) {
      c.hold(h, lead, [this](std::string_view want) { return RingHolds(want); });
    });
    // Cancelling this context stands for the daemon process stopping while the stream is served.
    auto [ctx, stop] = context::WithCancel(context::Background());
    serve_ctx_ = ctx;
    Open(protocol::InitLine{
        .kind = "pty", .sid = sid_, .cols = 80, .rows = 24, .client_id = "client-one", .auto_write = true});
    std::string mode;
    // Waits for the mode frame reporting "auto write" before typing, so the input is sent as the
    // bound client's own writing.
    while (mode != "auto write") {
      auto f = Frame();
      ASSERT_TRUE(f);
      if (f->type != protocol::PTYMode) continue;
      protocol::ModeFrame m;
      ASSERT_TRUE(json::Unmarshal(f->payload, m));
      mode = m.mode;
    }
    Send(protocol::PTYInput, "echo bo''und\r");
    std::string out;
    // Escapes are stripped because a seed screen can split the text with cursor sequences. The
    // leading newline matches the echo's output line.
    while (WithoutEscapes(out).find("\nbound\r\n") == std::string::npos) {
      auto f = Frame();
      if (!f) break;
      if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
    }
    EXPECT_NE(WithoutEscapes(out).find("\nbound\r\n"), std::string::npos) << out;
    stop();  // the process stops while the relay runs
    std::optional<protocol::PTYFrame> f;
    while ((f = Frame()) && f->type != protocol::PTYClosed) {
    }
    ASSERT_TRUE(f);
    // A stopping process ends the stream as "detached".
    EXPECT_EQ(protocol::DecodeClosed(f->payload).value_or(""), "detached");
    (void)EndClient();
    const std::string roles = testsupport::ReadText(hb_.SessionDirOf(sid_) + "/roles.json");
    // The client's role stays recorded in the session directory after the process stopped.
    EXPECT_NE(roles.find("client-one"), std::string::npos) << roles;
  }
}

TEST(ClientGates, VersionsAndWhatTheyEarn) {
  struct Case {
    std::string version;
    bool idle, history, shell;
  } cases[] = {
      {"dev", true, true, true},
      {"v0.1.65", false, false, false},
      {"v0.1.66", true, false, false},
      {"0.1.112", true, true, false},
      {"v0.1.111", true, false, false},
      {"v0.3.26", true, true, true},
      {"v0.4.22.2026.12.10", true, true, true},
      {"1.2", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A positive idle time arms the attach watchdog, and the thresholds decide whether history and
    // shell features are offered.
    EXPECT_EQ(AttachIdleFor(c.version).count() > 0, c.idle);
    EXPECT_EQ(ClientAtLeast(c.version, "v0.1.112"), c.history);
    EXPECT_EQ(ClientAtLeast(c.version, "v0.3.26"), c.shell);
  }
  // A "dev" client gets a 90-second attach idle time.
  EXPECT_EQ(AttachIdleFor("dev"), std::chrono::seconds(90));
  // The sampler is process-wide. Host samples go to clients of at least v0.1.112 only while a
  // sampler is set, and resetting it to null switches them off even for "dev".
  SetHostSampler([] { return std::optional<protocol::HostStats>(protocol::HostStats{}); });
  EXPECT_TRUE(HostSampleFor("v0.1.112"));
  EXPECT_FALSE(HostSampleFor("v0.1.111"));
  SetHostSampler(nullptr);
  EXPECT_FALSE(HostSampleFor("dev"));
}

}  // namespace
}  // namespace vormel::serve
