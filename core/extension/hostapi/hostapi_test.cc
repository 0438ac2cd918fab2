/*
 * Tests for the host API server. Each fixture test opens a state store under a private home in a
 * temp folder, then calls Start to build a Server from BaseMethods plus any handlers put in
 * extra_, with a permission list. It then talks to the server over its unix socket and compares
 * the replies byte for byte. Each request goes on its own connection, and the reply is read until
 * the server closes it. extra_ must be filled before Start, because Start copies it into the
 * method table.
 */
#include "core/extension/hostapi/hostapi.h"
#include "core/osys/osys.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::extension::hostapi {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

// Gives -1 when DialUnix fails, so a test can assert that a closed server's path no longer accepts
// a connection.
int Dial(const std::string& path) {
  auto fd = vormel::osys::DialUnix(path, vormel::context::Background());
  return fd ? *fd : -1;
}

// Loops because a send may take only part of the data; MSG_NOSIGNAL keeps a peer that has closed
// from raising SIGPIPE and ending the test, and on error the rest is dropped so the reply
// comparison shows it.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until end of stream or an error, so it returns only once the server closes the connection
// after its reply; a server that kept the connection open would hang here.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on its own connection, as a program would send it.
std::string Ask(const std::string& path, std::string_view line, bool half_close = false) {
  // A failed dial yields a marker string instead of a reply, so the mismatch shows in the EXPECT
  // output.
  int fd = Dial(path);
  if (fd < 0) return "<dial failed>";
  SendAll(fd, line);
  // Shutting the write side gives the server end of stream without a newline, which the tests use
  // for a line that never ends.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

// The parse result is dereferenced unchecked, so the production channel name must always parse.
channel::Names Production() { return channel::For(*channel::Parse(channel::kProduction)); }

class HostAPITest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs, so every test starts with a home folder
  // at 0700 and an open store named "hello".
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    auto s = state::Store::Open(home_, "hello", Production());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  // uid defaults to this process's own euid, so the peer matches; passing another uid makes this
  // process the foreign peer.
  void Start(std::vector<std::string> permissions, uid_t uid = ::geteuid()) {
    auto methods = BaseMethods(
        store_,
        [this](std::string_view level, std::string_view message) {
          // The log handler runs on the server's connection threads, so logged_ is appended under
          // mu_ and read under it too.
          std::lock_guard lock(mu_);
          logged_.push_back(std::string(level) + " " + std::string(message));
        },
        [] { return gotime::Time::Unix(1797196563); });
    // insert skips keys already present, so an extra_ entry can add a method but never replace a
    // base one.
    methods.insert(extra_.begin(), extra_.end());
    auto s = Server::Listen(dir_.path(), uid, std::move(methods), std::move(permissions));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  TempDir dir_;
  std::string home_;
  state::Store store_;
  Methods extra_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

// The socket must sit in its own vormel-api-* folder at 0700 and be itself 0600; Close must remove
// that folder, after which dialing the old path fails.
TEST_F(HostAPITest, SocketIsPrivateAndGoesWithClose) {
  Start({"state.get"});
  const std::string path = server_->Path();
  std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "api.sock");
  EXPECT_TRUE(folder.substr(folder.rfind('/') + 1).starts_with("vormel-api-"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(server_->Close());
  EXPECT_NE(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(Dial(path), -1);
}

TEST_F(HostAPITest, StateSetThenGetThroughTheSocket) {
  Start({"state.set", "state.get"});
  EXPECT_EQ(Ask(server_->Path(), R"({"id":1,"method":"state.set","params":{"key":"count","value":"5"}})"
                                 "\n"),
            "{\"id\":1,\"ok\":true,\"result\":{}}\n");
  // The store writes its keys as indented JSON and keeps the file at 0600, as the stat below
  // checks.
  EXPECT_EQ(ReadText(store_.KeysPath()), "{\n  \"count\": \"5\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(store_.KeysPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A string id is echoed back as given, and a key the store lacks answers found:false, not an
  // error.
  EXPECT_EQ(Ask(server_->Path(), "{\"id\":\"a\",\"method\":\"state.get\",\"params\":{\"key\":\"count\"}}\n"),
            "{\"id\":\"a\",\"ok\":true,\"result\":{\"found\":true,\"value\":\"5\"}}\n");
  EXPECT_EQ(Ask(server_->Path(), "{\"id\":\"a\",\"method\":\"state.get\",\"params\":{\"key\":\"other\"}}\n"),
            "{\"id\":\"a\",\"ok\":true,\"result\":{\"found\":false}}\n");
}

// The order of refusals: a method outside the permissions is refused, a permitted one with no
// handler is refused as not served, and a handler's error comes back with code failed. Unknown or
// miscased top-level fields, an empty method and truncated JSON are bad_params. Truncated JSON
// gets a null id because no id could be read. A missing id also gives null, and words after the
// object are ignored while the object's id is echoed whole.
TEST_F(HostAPITest, Refusals) {
  extra_["boxes.list"] = [](const context::Context&, const json::Raw&) -> errors::Result<std::optional<std::string>> {
    return errors::Fail(errors::New("boxes.list is not served by vormeld"));
  };
  Start({"state.get", "state.set", "log", "files.retire", "boxes.list", "sessions.list"});
  const std::string outside = dir_.Join("outside.txt");
  testsupport::WriteText(outside, "x");
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"notes.read","params":{}})",
       R"({"id":1,"ok":false,"error":{"code":"refused","message":"notes.read is not in the declared permissions"}})"},
      {R"({"id":1,"method":"sessions.list","params":{}})",
       R"({"id":1,"ok":false,"error":{"code":"refused","message":"sessions.list is not served by this host"}})"},
      {R"({"id":2,"method":"boxes.list","params":{}})",
       R"({"id":2,"ok":false,"error":{"code":"failed","message":"boxes.list is not served by vormeld"}})"},
      {R"({"id":7,"method":"log","params":{"level":"ok","message":"done"},"x":1})",
       R"({"id":7,"ok":false,"error":{"code":"bad_params","message":"not a request object with a method"}})"},
      {R"({"id":7,"Method":"log","params":{"level":"ok","message":"done"}})",
       R"({"id":7,"ok":false,"error":{"code":"bad_params","message":"not a request object with a method"}})"},
      {R"({"id":7,"method":"","params":{}})",
       R"({"id":7,"ok":false,"error":{"code":"bad_params","message":"not a request object with a method"}})"},
      {R"({"id":1,"method":"state.get","params":{"key":"k" )",
       R"({"id":null,"ok":false,"error":{"code":"bad_params","message":"not a request object with a method"}})"},
      {R"({"method":"log","params":{"level":"ok","message":"done"}})", R"({"id":null,"ok":true,"result":{}})"},
      {R"({"id":{"a":[1]},"method":"log","params":{"level":"ok","message":""}} trailing words)",
       R"({"id":{"a":[1]},"ok":true,"result":{}})"},
      {R"({"id":3,"method":"log","params":{"level":"OK","message":"x"}})",
       R"({"id":3,"ok":false,"error":{"code":"bad_params","message":"log needs a level of step, ok, warn or fail and a message"}})"},
      {R"({"id":3,"method":"log","params":{"level":"ok"}})",
       R"({"id":3,"ok":false,"error":{"code":"bad_params","message":"log needs a level of step, ok, warn or fail and a message"}})"},
      {R"({"id":4,"method":"state.set","params":{"key":"k","value":5}})",
       R"({"id":4,"ok":false,"error":{"code":"bad_params","message":"json: cannot unmarshal number into Go struct field stateSetParams.value of type string"}})"},
      {R"({"id":4,"method":"state.set","params":{"key":"k","value":null}})",
       R"({"id":4,"ok":false,"error":{"code":"bad_params","message":"state.set needs a key and a string value"}})"},
      {R"({"id":5,"method":"state.get","params":{"key":"k","x":1}})",
       R"({"id":5,"ok":false,"error":{"code":"bad_params","message":"json: unknown field \"x\""}})"},
      {R"({"id":5,"method":"state.get","params":{"Key":"k"}})",
       R"({"id":5,"ok":false,"error":{"code":"bad_params","message":"json: unknown field \"Key\""}})"},
      {R"({"id":5,"method":"state.get"})",
       R"({"id":5,"ok":false,"error":{"code":"bad_params","message":"no params"}})"},
      {R"({"id":5,"method":"state.get","params":{}})",
       R"({"id":5,"ok":false,"error":{"code":"bad_params","message":"no key"}})"},
      {R"({"id":5,"method":"state.get","params":{"key":"Bad-Key"}})",
       R"({"id":5,"ok":false,"error":{"code":"bad_params","message":"state: bad parameters: key \"Bad-Key\""}})"},
      {R"({"id":6,"method":"files.retire","params":{}})",
       R"({"id":6,"ok":false,"error":{"code":"bad_params","message":"no path"}})"},
      {R"({"id":6,"method":"files.retire","params":{"path":")" + outside + R"("}})",
       R"({"id":6,"ok":false,"error":{"code":"refused","message":"state: refused: )" + outside +
           R"( is outside HOME"}})"},
      {R"({"id":6,"method":"files.retire","params":{"path":")" + home_ + R"(/missing"}})",
       R"({"id":6,"ok":false,"error":{"code":"not_found","message":"state: not found: )" + home_ + R"(/missing"}})"},
  };
  // Every case goes on a fresh connection, so no reply depends on an earlier case's connection
  // state.
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(server_->Path(), c.line + "\n"), c.reply + "\n") << c.line;
  }
  std::lock_guard lock(mu_);
  // Only the two accepted log calls reach the logger; the empty message shows as "ok " with its
  // trailing space.
  EXPECT_EQ(logged_, (std::vector<std::string>{"ok done", "ok "}));
}

TEST_F(HostAPITest, RetiresIntoTheStateFolder) {
  Start({"files.retire"});
  ASSERT_EQ(::mkdir((home_ + "/Documents").c_str(), 0700), 0);
  testsupport::WriteText(home_ + "/Documents/report.txt", "r");
  // The retired copy keeps its path relative to home under the store's retired folder, stamped by
  // the fixed clock.
  std::string want = store_.Dir() + "/retired/20261213T211603Z/Documents/report.txt";
  EXPECT_EQ(Ask(server_->Path(),
                R"({"id":1,"method":"files.retire","params":{"path":")" + home_ + "/Documents/report.txt\"}}\n"),
            R"({"id":1,"ok":true,"result":{"retired":")" + want + "\"}}\n");
  EXPECT_EQ(ReadText(want), "r");
}

TEST_F(HostAPITest, LinesThatAreNotOneJSONLine) {
  Start({"log"});
  const std::string not_line = R"({"id":null,"ok":false,"error":{"code":"bad_params","message":"not one JSON line"}})"
                               "\n";
  // No newline before end of stream counts as not one JSON line, even though the object itself is
  // valid.
  EXPECT_EQ(Ask(server_->Path(), R"({"id":1,"method":"log","params":{"level":"ok","message":"x"}})", true), not_line);
  // A line past the limit is refused without the server holding more than
  // the limit: the newline never comes within it.
  std::string huge = R"({"id":1,"method":"log","params":{"level":"ok","message":")";
  // The message alone is kMaxLine bytes, so the whole line is longer than the limit.
  huge += std::string(Server::kMaxLine, 'a');
  huge += "\"}}\n";
  EXPECT_EQ(Ask(server_->Path(), huge), not_line);
  // Exactly at the limit, newline included, is served.
  std::string fits = R"({"id":1,"method":"log","params":{"level":"ok","message":")";
  std::string tail = "\"}}\n";
  // Padding is kMaxLine minus the prefix and tail lengths; for instance, with a limit of 100, a
  // 60-byte prefix and the 4-byte tail, 36 'b's make exactly 100 bytes.
  fits += std::string(Server::kMaxLine - fits.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(fits.size(), Server::kMaxLine);
  EXPECT_EQ(Ask(server_->Path(), fits), "{\"id\":1,\"ok\":true,\"result\":{}}\n");
}

TEST_F(HostAPITest, PeerOfAnotherUidIsRefusedWithANullId) {
  // The server serves a uid this process does not run as, so this process is
  // the foreign peer, as the kernel reports it.
  const uid_t other = ::geteuid() + 4242;
  Start({"state.get"}, other);
  EXPECT_EQ(Ask(server_->Path(), "{\"id\":1,\"method\":\"state.get\",\"params\":{\"key\":\"count\"}}\n"),
            fmt::format(R"({{"id":null,"ok":false,"error":{{"code":"refused","message":"the peer is not uid {}"}}}})"
                        "\n",
                        other));
}

TEST_F(HostAPITest, CloseWaitsForACallInFlight) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  extra_["slow"] = [&entered, released](const context::Context&,
                                        const json::Raw&) -> errors::Result<std::optional<std::string>> {
    entered.set_value();
    released.wait();
    return std::optional<std::string>("{\"done\":true}");
  };
  Start({"slow"});
  auto reply =
      std::async(std::launch::async, [path = server_->Path()] { return Ask(path, "{\"method\":\"slow\"}\n"); });
  // Waiting for entered makes sure the handler is running before Close starts, so Close truly
  // meets a call in flight.
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(server_->Close());
    closed = true;
  });
  // Close may not finish while the call runs; the call's reply still arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  release.set_value();
  // The request carried no id, so the reply has a null id with the handler's result.
  EXPECT_EQ(reply.get(), "{\"id\":null,\"ok\":true,\"result\":{\"done\":true}}\n");
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST_F(HostAPITest, IdleConnectionsHoldOnlyTheirShare) {
  Start({"log"});
  std::vector<int> idle;
  // This fills every connection slot with an idle connection that has sent nothing.
  for (int i = 0; i < Server::kMaxConnections; i++) {
    int fd = Dial(server_->Path());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Past the cap a request waits in the backlog until a slot frees; an idle
  // connection that ends frees one.
  auto reply = std::async(std::launch::async, [path = server_->Path()] {
    return Ask(path, R"({"id":9,"method":"log","params":{"level":"ok","message":"x"}})"
                     "\n");
  });
  ::shutdown(idle.back(), SHUT_WR);
  EXPECT_EQ(ReadAll(idle.back()),
            R"({"id":null,"ok":false,"error":{"code":"bad_params","message":"not one JSON line"}})"
            "\n");
  EXPECT_EQ(reply.get(), "{\"id\":9,\"ok\":true,\"result\":{}}\n");
  for (int fd : idle) ::close(fd);
}

// Connections are served side by side: one that sends nothing and a call
// that has not returned hold up no other request.
TEST_F(HostAPITest, StalledConnectionsHoldUpNoOtherRequest) {
  // The slow handler returns an empty optional, which the server sends as an empty result object.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  extra_["slow"] = [&entered, released](const context::Context&,
                                        const json::Raw&) -> errors::Result<std::optional<std::string>> {
    entered.set_value();
    released.wait();
    return std::optional<std::string>();
  };
  Start({"slow", "log"});
  // The silent connection holds one slot without ever sending a line while the slow call is still
  // blocked.
  int silent = Dial(server_->Path());
  ASSERT_GE(silent, 0);
  auto slow = std::async(std::launch::async,
                         [path = server_->Path()] { return Ask(path, "{\"id\":1,\"method\":\"slow\"}\n"); });
  entered.get_future().wait();
  // Three requests are answered while both stalls hold, so neither one serializes the server.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Ask(server_->Path(), R"({"id":2,"method":"log","params":{"level":"ok","message":"x"}})"
                                   "\n"),
              "{\"id\":2,\"ok\":true,\"result\":{}}\n");
  }
  release.set_value();
  EXPECT_EQ(slow.get(), "{\"id\":1,\"ok\":true,\"result\":{}}\n");
  ::close(silent);
}

// Error::From must find an Error through a Wrap chain, and must not take a plain error whose text
// only looks like "code: message" for one.
TEST(HostAPIError, FoundThroughAWrapChain) {
  auto err = errors::Wrap("outer", Error{"not_found", "no such thing"}.ToError());
  auto e = Error::From(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "not_found");
  EXPECT_EQ(e->message, "no such thing");
  EXPECT_FALSE(Error::From(errors::New("not_found: looks like one")));
}

}  // namespace
}  // namespace vormel::extension::hostapi
