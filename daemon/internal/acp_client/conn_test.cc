/*
 * The tests play the agent over two real pipes: they write agent lines into the pipe the Conn
 * reads and read the Conn's lines from the other. They check exact wire text, id numbering, error
 * texts, the line bound, handler ordering, back-pressure from open agent requests and SIGPIPE
 * handling. recorder is the Handler; its hold flag keeps requests waiting until release, and its
 * one condition variable serves both notifications and release.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/acp_client/acp_client.h"

namespace vormel::acp_client {
namespace {

using namespace std::chrono_literals;

// Records what reaches it; requests wait until released when told to hold.
class recorder : public Handler {
 public:
  // Notifies the shared cv so waitNotes and held requests both re-check.
  void Notification(std::string_view method, const json::Raw& params) override {
    std::lock_guard lk(mu);
    notes.emplace_back(std::string(method), params.text);
    cv.notify_all();
  }
  Answer Request(const context::Context& ctx, std::string_view method, const json::Raw&) override {
    // A held request waits for release or the Conn's context ending, so destroying the Conn ends
    // it too.
    if (hold) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released || ctx.Done(); });
    }
    // Only "echo" succeeds; any other method gets -32601 with the method in the message.
    if (method == "echo") return Answer{.result = {R"({"ok":true})"}};
    return Answer{.error = RPCError{.code = -32601, .message = "method not found: " + std::string(method)}};
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> waitNotes(std::size_t n) {
    std::unique_lock lk(mu);
    // No timeout: a test missing a notification hangs here.
    cv.wait(lk, [&] { return notes.size() >= n; });
    return notes;
  }

  bool hold = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::pair<std::string, std::string>> notes;
};

// The test plays the agent at the far end of two real pipes.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2], in[2];
    // out carries agent-to-client lines and in carries client-to-agent lines; the Conn gets out[0]
    // and in[1] and closes them itself.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    agent_out_ = out[1];
    agent_in_ = in[0];
    conn_ = Conn::New(out[0], in[1], h_);
  }
  void TearDown() override {
    // The Conn goes first so its reader is joined before the agent's ends close.
    conn_.reset();
    closeOutput();
    ::close(agent_in_);
  }
  void send(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(agent_out_, line.data(), line.size());
      ASSERT_GT(n, 0);
      line.remove_prefix(std::size_t(n));
    }
  }
  void closeOutput() {
    if (agent_out_ >= 0) ::close(agent_out_);
    agent_out_ = -1;
  }
  // One line the client wrote.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(agent_in_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Whether the client wrote anything within d.
  bool wroteWithin(std::chrono::milliseconds d) {
    pollfd p{agent_in_, POLLIN, 0};
    return ::poll(&p, 1, int(d.count())) == 1;
  }
  std::future<errors::Status> call(std::string method, json::Raw* out = nullptr,
                                   context::Context ctx = context::Background()) {
    // CallRaw blocks, so it runs on its own thread while the test thread plays the agent; out must
    // outlive the future.
    return std::async(std::launch::async, [this, method, out, ctx] { return conn_->CallRaw(ctx, method, "{}", out); });
  }

  std::shared_ptr<recorder> h_ = std::make_shared<recorder>();
  std::shared_ptr<Conn> conn_;
  int agent_out_ = -1;
  int agent_in_ = -1;
};

TEST_F(ConnTest, RequestIDsCountFromOneAndResultsReachTheirCaller) {
  // Three calls in turn get ids 1, 2, 3, and the frame fields come out in order jsonrpc, id,
  // method, params.
  for (int id = 1; id <= 3; ++id) {
    json::Raw got;
    auto f = call("m", &got);
    EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m","params":{}})");
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"n":)" + std::to_string(id) + "}}\n");
    ASSERT_TRUE(f.get());
    EXPECT_EQ(got.text, R"({"n":)" + std::to_string(id) + "}");
  }
}

TEST_F(ConnTest, StringIDFailsTheConnectionAndUnknownIDIsDropped) {
  auto f = call("m");
  readLine();
  // Id 99 matches nothing and is ignored: the call keeps waiting and the Conn stays healthy.
  send(R"({"jsonrpc":"2.0","id":99,"result":{}})"
       "\n");
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(conn_->Err());
  // A string id is not an integer id, so the Conn fails and the waiting call receives that
  // failure, with the quoted id text escaped.
  send(R"({"jsonrpc":"2.0","id":"1","result":{}})"
       "\n");
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNoPendingRequest));
  EXPECT_EQ(st.error().Text(), R"(acp_client: a response names no pending request: id "\"1\"")");
  EXPECT_TRUE(conn_->Done().Done());
}

TEST_F(ConnTest, AgentErrorAnswerLeavesTheConnectionHealthy) {
  auto f = call("m");
  readLine();
  // The error answer reaches its caller alone, and AsRPCError finds it through an extra wrap.
  send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such thing"}})"
       "\n");
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "acp_client: json-rpc error -32601: no such thing");
  auto rpc = AsRPCError(gofmt::Errorf("wrapped: %w", st.error()));
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->code, -32601);
  EXPECT_EQ(rpc->message, "no such thing");
  EXPECT_FALSE(AsRPCError(ErrAgentClosed));
  EXPECT_FALSE(conn_->Err());
}

TEST_F(ConnTest, LinesUpToTheBoundAreRead) {
  struct tc {
    std::size_t line;
    bool feed;
    bool accepted;
  };
  // Lengths exclude the feed: with the feed, kMaxLine-1 bytes fit and kMaxLine do not; without it,
  // kMaxLine-1 bytes are dispatched at EOF while kMaxLine fill the buffer and fail.
  for (tc c : {tc{kMaxLine - 1, true, true}, tc{kMaxLine, true, false}, tc{kMaxLine - 1, false, true},
               tc{kMaxLine, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.line << " feed " << c.feed);
    TearDown();
    h_ = std::make_shared<recorder>();
    SetUp();
    const std::string head = R"({"jsonrpc":"2.0","method":"n","params":")";
    // head plus filler plus the closing two bytes gives a notification of exactly c.line bytes.
    std::string line = head + std::string(c.line - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(line.size(), c.line);
    // A pipe holds less than such a line, so send blocks until the Conn reads; it runs on its own
    // thread.
    std::thread writer([&] {
      send(line + (c.feed ? "\n" : ""));
      closeOutput();
    });
    // Both outcomes end in Fail, at EOF or at the bound, so Done is reached in every case.
    conn_->Done().Wait();
    writer.join();
    if (c.accepted) {
      EXPECT_EQ(h_->notes.size(), 1u);
      EXPECT_TRUE(errors::Is(conn_->Err(), ErrAgentClosed));
      EXPECT_TRUE(conn_->Err().Text().ends_with("EOF"));
    } else {
      EXPECT_TRUE(h_->notes.empty());
      EXPECT_TRUE(errors::Is(conn_->Err(), ErrLineOverBound));
      EXPECT_EQ(conn_->Err().Text(), "acp_client: the agent wrote a line over the bound");
    }
  }
}

TEST_F(ConnTest, BadLinesFailTheConnection) {
  for (std::string bad : {"   ", "[1]", R"({"jsonrpc":"1.0","method":"n"})", R"({"jsonrpc":"2.0"})",
                          R"({"jsonrpc":"2.0","id":null,"result":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    TearDown();
    h_ = std::make_shared<recorder>();
    SetUp();
    auto f = call("m");
    readLine();
    // The blank lines before the bad one are skipped, so the error quotes the bad line itself.
    send("\n\r\n" + bad + "\n");
    auto st = f.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrNotJSONRPC));
    EXPECT_EQ(st.error().Text(), "acp_client: the agent wrote a line that is not JSON-RPC: " + gofmt::Quote(bad));
  }
}

TEST_F(ConnTest, NotificationsArriveInOrderWithTheirParams) {
  // A CRLF ending is accepted, params keep their original spacing, and a missing params arrives as
  // empty text.
  send(R"({"jsonrpc":"2.0","method":"a"})"
       "\r\n"
       R"({"jsonrpc":"2.0","method":"b","params":{"k": [1, 2]}})"
       "\n");
  auto notes = h_->waitNotes(2);
  EXPECT_EQ(notes[0].first, "a");
  EXPECT_EQ(notes[0].second, "");
  EXPECT_EQ(notes[1].first, "b");
  EXPECT_EQ(notes[1].second, R"({"k": [1, 2]})");
}

TEST_F(ConnTest, AgentRequestIsAnsweredWhileACallWaits) {
  auto f = call("m");
  readLine();
  // Agent requests are answered while a call waits; the string id "abc" is echoed back verbatim.
  send(R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{}})"
       "\n");
  EXPECT_EQ(readLine(),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: fs/read_text_file"}})");
  send(R"({"jsonrpc":"2.0","id":7,"method":"echo"})"
       "\n");
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  send(R"({"jsonrpc":"2.0","id":1,"result":null})"
       "\n");
  EXPECT_TRUE(f.get());
}

TEST_F(ConnTest, AwaitAnswersWaitsForHeldRequests) {
  EXPECT_TRUE(conn_->AwaitAnswers(0ms));
  h_->hold = true;
  send(R"({"jsonrpc":"2.0","id":5,"method":"echo"})"
       "\n");
  // The answer is under way once the read task has handed it on; wait for
  // the read task to pass it by sending a notification behind it.
  send(R"({"jsonrpc":"2.0","method":"after"})"
       "\n");
  h_->waitNotes(1);
  // The held request keeps answers_ above zero until released.
  EXPECT_FALSE(conn_->AwaitAnswers(200ms));
  h_->release();
  EXPECT_TRUE(conn_->AwaitAnswers(10s));
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})");
}

TEST_F(ConnTest, AnAgentKeepingTooManyRequestsOpenIsReadNoFurther) {
  h_->hold = true;
  std::string flood;
  // Ids 0 to 64: the first 64 go to tasks, the 65th is answered inline and blocks the read task in
  // hold, so "behind" cannot arrive.
  for (int i = 0; i < kMaxAnswering + 1; ++i) {
    flood += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"echo"})"
             "\n";
  }
  send(flood + R"({"jsonrpc":"2.0","method":"behind"})"
               "\n");
  {
    std::unique_lock lk(h_->mu);
    EXPECT_FALSE(h_->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !h_->notes.empty(); }));
  }
  h_->release();
  EXPECT_EQ(h_->waitNotes(1)[0].first, "behind");
  for (int i = 0; i < kMaxAnswering + 1; ++i) EXPECT_NE(readLine().find(R"("result":{"ok":true})"), std::string::npos);
  EXPECT_TRUE(conn_->AwaitAnswers(std::chrono::seconds(10)));
}

TEST_F(ConnTest, OutputClosedFailsWaitingAndLaterCalls) {
  auto f = call("m");
  readLine();
  // The read task sees EOF and fails the Conn, which releases the waiting call.
  closeOutput();
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "acp_client: the agent connection is closed: EOF");
  auto again = conn_->CallRaw(context::Background(), "m", "", nullptr);
  ASSERT_FALSE(again);
  // A later call gets the same first error and writes nothing.
  EXPECT_EQ(again.error().Text(), st.error().Text());
  EXPECT_FALSE(wroteWithin(50ms));
}

TEST_F(ConnTest, ContextEndReturnsAndALateAnswerIsDropped) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  auto f = call("slow", nullptr, ctx);
  readLine();
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "acp_client: slow: context deadline exceeded");
  EXPECT_TRUE(errors::Is(st.error(), context::DeadlineExceeded));
  // The late answer to id 1 is ignored; the next call gets id 2, so ids are not reused.
  send(R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n");
  auto f2 = call("m");
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":{}})");
  send(R"({"jsonrpc":"2.0","id":2,"result":{}})"
       "\n");
  EXPECT_TRUE(f2.get());
  EXPECT_FALSE(conn_->Err());
}

TEST_F(ConnTest, InitializeRefusesAnotherProtocolVersion) {
  auto f = std::async(std::launch::async, [&] { return conn_->Initialize(context::Background()); });
  EXPECT_EQ(readLine(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
            R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})");
  // The agent answers with version 2; the client speaks 1 and refuses it.
  send(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":2}})"
       "\n");
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrProtocolVersion));
  EXPECT_EQ(r.error().Text(), "acp_client: the agent speaks another ACP protocol version: 2, this client speaks 1");
}

TEST_F(ConnTest, SessionCallsWriteListsNeverNull) {
  auto f = std::async(std::launch::async, [&] { return conn_->NewSession(context::Background(), "/w", {}); });
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  // An empty sessionId is refused; args and env go out as [] even when empty.
  send(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":""}})"
       "\n");
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoSessionID));

  std::vector<MCPServerStdio> servers{{.name = "vormel", .command = "/bin/true"}};
  auto g =
      std::async(std::launch::async, [&] { return conn_->LoadSession(context::Background(), "s-1", "/w", servers); });
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"s-1","cwd":"/w",)"
                        R"("mcpServers":[{"name":"vormel","command":"/bin/true","args":[],"env":[]}]}})");
  send(R"({"jsonrpc":"2.0","id":2,"result":null})"
       "\n");
  EXPECT_TRUE(g.get());

  auto p = std::async(std::launch::async, [&] {
    return conn_->Prompt(context::Background(), "s-1", {ContentBlock{.type = "text", .text = "hi"}});
  });
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s-1",)"
                        R"("prompt":[{"type":"text","text":"hi"}]}})");
  send(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})"
       "\n");
  auto stop = p.get();
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, "end_turn");

  ASSERT_TRUE(conn_->Cancel("s-1"));
  EXPECT_EQ(readLine(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})");
}

TEST_F(ConnTest, ResultThatDoesNotDecodeKeepsTheConnection) {
  auto f = std::async(std::launch::async, [&] { return conn_->Prompt(context::Background(), "s", {}); });
  readLine();
  // A stopReason that is not a string fails decoding for this call only.
  send(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":5}})"
       "\n");
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNotJSONRPC));
  EXPECT_TRUE(r.error().Text().starts_with("acp_client: the agent wrote a line that is not JSON-RPC: result: "));
  EXPECT_FALSE(conn_->Err());
}

TEST_F(ConnTest, WritesToAnAgentThatStoppedReadingFailWithoutEndingTheProcess) {
  ::close(agent_in_);
  agent_in_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto st = conn_->Notify("n", "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrAgentClosed));
  EXPECT_EQ(st.error().Text(), "acp_client: the agent connection is closed: write: broken pipe");
  // A failed write is reported to the writer but leaves the Conn unfailed.
  EXPECT_FALSE(conn_->Err());
}

}  // namespace
}  // namespace vormel::acp_client
