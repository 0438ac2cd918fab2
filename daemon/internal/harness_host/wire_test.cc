/*
 * Tests the wire's request checks, its code round trip, reply encoding and the client exchange. A
 * table drives DecodeRequest through accepted and refused requests and compares exact error texts,
 * so any change to a check's wording or order shows here. FakeHost serves one connection on a Unix
 * socket in a temporary directory, reading the request to EOF and then replying, closing silently
 * or waiting for Release. That lets the client tests cover a reply, a coded refusal, silence, bad
 * JSON, a missing socket, and how a bounded call and a held call differ.
 */
#include "daemon/internal/harness_host/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::harness_host {
namespace {

using testsupport::ErrText;

// Reduces a decode to "ok" or the error text, so each table case compares one string.
std::string Decoded(std::string_view text) {
  auto r = DecodeRequest(text);
  return r ? "ok" : r.error().Text();
}

TEST(DecodeRequest, Checks) {
  // Per the cases below, 31 characters are refused as a harness id and 32 are accepted.
  const std::string id31(31, 'a');
  const std::string id32(32, 'a');
  // An id protocol::IsValidID accepts, used for both message and permission ids.
  const std::string ulid = "01HZY3K7Q8W2N5V6B9C0D1E2F3";
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // "ok" or the error
  };
  // Expected texts depend on validateRequest's check order: in "end with started_by" the argv is
  // also wrong, but the endpoint check runs first. The "not json" and "cols over 16 bits" texts
  // are the JSON decoder's own.
  const std::vector<Case> cases = {
      {"version", R"({"op":"version"})", "ok"},
      {"newline after the object", "{\"op\":\"list\"}\n", "ok"},
      {"unknown key", R"({"op":"list","bogus":1})", "harness_host: decode request: json: unknown field \"bogus\""},
      {"second object", R"({"op":"list"}{"op":"list"})", "harness_host: one request per connection"},
      {"not json", "nope", "harness_host: decode request: invalid character 'o' in literal null (expecting 'u')"},
      {"unknown op", R"({"op":"frob"})", "harness_host: unknown op \"frob\""},
      {"empty op", R"({})", "harness_host: unknown op \"\""},
      {"list with a name", R"({"op":"list","name":"a"})", "harness_host: list takes no arguments"},
      {"version with all", R"({"op":"version","all":true})", "harness_host: version takes no arguments"},
      {"list with an agent", R"({"op":"list","agent":"x"})", "harness_host: list takes no agent"},
      {"end with neither", R"({"op":"end"})", "harness_host: end takes a name or all, exactly one"},
      {"end with both", R"({"op":"end","name":"a","all":true})", "harness_host: end takes a name or all, exactly one"},
      {"end by name", R"({"op":"end","name":"a","ended_by":{"address":"alice@mac/s:build"}})", "ok"},
      {"end with started_by", R"({"op":"end","name":"a","started_by":{"address":"alice@mac/s:build"},"argv":["x"]})",
       "harness_host: end takes no started_by"},
      {"list with a message", R"({"op":"list","text":"hi"})", "harness_host: list takes no message"},
      {"end with permission fields", R"({"op":"end","all":true,"after":3})",
       "harness_host: end takes no permission fields"},
      {"id on list", R"({"op":"list","id":")" + id32 + R"("})", "harness_host: list takes no id"},
      {"short id", R"({"op":"start","name":"a","argv":["x"],"id":")" + id31 + R"("})",
       "harness_host: id: tenant/pty: invalid harness id \"" + id31 + "\""},
      {"reuse without id", R"({"op":"start","name":"a","argv":["x"],"reuse":true})",
       "harness_host: reuse is a start naming the record's id"},
      {"reuse with id", R"({"op":"start","name":"a","argv":["x"],"reuse":true,"id":")" + id32 + R"("})", "ok"},
      {"start without name", R"({"op":"start","argv":["x"]})", "harness_host: start needs a name, and takes no all"},
      {"start without argv", R"({"op":"start","name":"a"})",
       "harness_host: start needs a name and a program, and takes no all"},
      {"pty start with lang", R"({"op":"start","name":"a","argv":["x"],"lang":"C.UTF-8","cols":100,"rows":30})", "ok"},
      {"pty start with an agent", R"({"op":"start","name":"a","argv":["x"],"agent":"claude"})",
       "harness_host: a pty start takes no agent and no context window"},
      {"cols over 16 bits", R"({"op":"start","name":"a","argv":["x"],"cols":70000})",
       "harness_host: decode request: json: cannot unmarshal number 70000 into Go struct field Request.cols of type "
       "uint16"},
      {"unknown transport", R"({"op":"start","name":"a","transport":"tcp"})",
       "harness_host: unknown transport \"tcp\""},
      {"acp start",
       R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["/bin/c"],"mcp_command":"/bin/v"})",
       "ok"},
      {"acp start with term", R"({"op":"start","name":"a","transport":"acp","term":"xterm","agent":"c"})",
       "harness_host: an acp start takes no argv and no terminal"},
      {"acp start without agent", R"({"op":"start","name":"a","transport":"acp"})",
       "harness_host: an acp start names its agent"},
      {"acp start relative argv", R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["c"]})",
       "harness_host: an acp start needs the agent's absolute argv"},
      {"acp start without mcp", R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["/c"]})",
       "harness_host: an acp start needs the absolute vormel path for its mcp server"},
      {"context 99999",
       R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["/c"],"mcp_command":"/v","context_tokens":99999})",
       "harness_host: context_tokens 99999 outside 100000..1000000"},
      {"context 100000",
       R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["/c"],"mcp_command":"/v","context_tokens":100000})",
       "ok"},
      {"context 1000000",
       R"({"op":"start","name":"a","transport":"acp","agent":"c","agent_argv":["/c"],"mcp_command":"/v","context_tokens":1000000})",
       "ok"},
      {"prompt", R"({"op":"prompt","name":"a","message":")" + ulid + R"(","text":"hi"})", "ok"},
      {"prompt with all", R"({"op":"prompt","name":"a","all":true})", "harness_host: prompt takes a name only"},
      {"prompt without a ulid", R"({"op":"prompt","name":"a","message":"x","text":"hi"})",
       "harness_host: prompt needs the message id"},
      {"prompt without text", R"({"op":"prompt","name":"a","message":")" + ulid + R"("})",
       "harness_host: prompt needs its text"},
      {"quota", R"({"op":"quota","name":"a"})", "ok"},
      {"cancel with transport", R"({"op":"cancel","name":"a","transport":"acp"})",
       "harness_host: cancel takes no agent"},
      {"permissions", R"({"op":"permissions","name":"a","after":2,"deadline_s":3600})", "ok"},
      {"permissions deadline", R"({"op":"permissions","name":"a","deadline_s":3601})",
       "harness_host: permissions deadline out of range"},
      {"permissions negative deadline", R"({"op":"permissions","name":"a","deadline_s":-1})",
       "harness_host: permissions deadline out of range"},
      {"permissions with option", R"({"op":"permissions","name":"a","option":"o"})",
       "harness_host: permissions takes no answer"},
      {"answer",
       R"({"op":"answer","name":"a","permission":")" + ulid +
           R"(","option":"o","answered_by":{"address":"alice@mac/s:build"}})",
       "ok"},
      {"answer refused with reason",
       R"({"op":"answer","name":"a","permission":")" + ulid + R"(","refused":true,"reason":"deadline"})", "ok"},
      {"answer with after", R"({"op":"answer","name":"a","after":1})", "harness_host: answer takes no poll fields"},
      {"answer no id", R"({"op":"answer","name":"a","permission":"p","option":"o"})",
       "harness_host: answer names the permission request"},
      {"answer both", R"({"op":"answer","name":"a","permission":")" + ulid + R"(","option":"o","refused":true})",
       "harness_host: an answer holds exactly one of option and refused"},
      {"answer nobody", R"({"op":"answer","name":"a","permission":")" + ulid + R"(","option":"o"})",
       "harness_host: an answer names who answered, or why nobody did"},
      {"answer reason without refusal",
       R"({"op":"answer","name":"a","permission":")" + ulid + R"(","option":"o","reason":"r"})",
       "harness_host: an answer nobody gave is a refusal"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since the cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(c.request), c.want);
  }
}

// The size check compares with >, so exactly kMaxRequest bytes decodes, its padding passing the
// trailing white-space scan, and one more byte is refused before any parsing.
TEST(DecodeRequest, SizeLimit) {
  // {"op":"version"} padded with white space to the limit, then one more.
  std::string req = R"({"op":"version"})";
  req.append(kMaxRequest - req.size(), ' ');
  EXPECT_EQ(Decoded(req), "ok");
  req += ' ';
  EXPECT_EQ(Decoded(req), "harness_host: request over 65536 bytes");
}

// Runs every code both ways: errorReply must find the sentinel through a wrap, and Reply::Err must
// rebuild an error that is that sentinel, with the host text after it.
TEST(Codes, EveryCodeComesBackAsItsSentinel) {
  struct Case {
    std::string code;
    const errors::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {"exists", &ErrHarnessExists},
      {"not_running", &ErrNotRunning},
      {"closing", &ErrHostClosing},
      {"turn_busy", &ErrTurnBusy},
      {"turn_refused", &ErrNoTurn},
      {"not_acp", &ErrNotACP},
      {"quota_silent", &ErrQuotaSilent},
      {"quota_refused", &ErrQuotaRefused},
      {"perm_unknown", &ErrNoSuchPermission},
      {"perm_closed", &ErrPermissionClosed},
      {"perm_answered", &ErrPermissionAnswered},
      {"perm_no_option", &ErrOptionNotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The host's side: a wrapped sentinel gets its code.
    Reply host = errorReply(gofmt::Errorf("%w: %s was handed on", *c.sentinel, "demo"));
    EXPECT_FALSE(host.ok);
    EXPECT_EQ(host.code, c.code);
    EXPECT_EQ(host.error, c.sentinel->Text() + ": demo was handed on");
    // The client's side.
    Reply got{.error = "x", .code = c.code};
    auto st = got.Err();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), *c.sentinel));
    EXPECT_EQ(st.error().Text(), c.sentinel->Text() + ": x");
  }
  // An unknown code is no error of its own: Err falls back to the host's text with no sentinel.
  Reply unknown{.error = "x", .code = "frob"};
  auto st = unknown.Err();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "x");
  EXPECT_FALSE(errors::Is(st.error(), ErrHarnessExists));
  // An error wrapping no sentinel gets an empty code.
  EXPECT_EQ(errorReply(errors::New("plain")).code, "");
  EXPECT_TRUE(Reply{.ok = true}.Err());
  // With neither text nor code, Err still returns a non-empty message.
  auto silent = Reply{.ok = false}.Err();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "harness_host: the host refused without saying why");
}

// ok is written even when false since it has no OmitEmpty, while every empty field is dropped; the
// second entry, built positionally as id, name, state and program_pid, shows the optional keys
// once set.
TEST(Reply, EncodesOkAlwaysAndLeavesZeroValuesOut) {
  auto text = json::Marshal(Reply{.ok = false});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ok":false})");
  auto list =
      json::Marshal(Reply{.ok = true, .harnesses = {{.name = "b", .state = "starting"}, {"0123", "a", "running", 42}}});
  ASSERT_TRUE(list);
  EXPECT_EQ(
      *list,
      R"({"ok":true,"harnesses":[{"name":"b","state":"starting"},{"id":"0123","name":"a","state":"running","program_pid":42}]})");
}

// A one-connection host stand-in on a socket of the test's: it reads the
// request to its end (or not), then does what the case says.
class FakeHost {
 public:
  // kReply answers after reading, kCloseSilently closes without sending a byte, and
  // kReplyAfterRelease answers only once Release is called.
  enum class Act { kReply, kCloseSilently, kReplyAfterRelease };
  // Binding and listening happen in the constructor, so the socket file exists before the test
  // dials; only accept and the exchange run on the thread.
  FakeHost(const std::string& path, Act act, std::string reply) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, act, reply] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads to EOF, which arrives only after the client half-closes its write side; the
      // request's contents are not checked.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      {
        // request_seen_ is set under mu_ and announced before any hold, so WaitRequest returns as
        // soon as the request is fully read.
        std::unique_lock lk(mu_);
        request_seen_ = true;
        cv_.notify_all();
        if (act == Act::kReplyAfterRelease) cv_.wait(lk, [&] { return released_; });
      }
      // The send result is discarded; MSG_NOSIGNAL keeps a client that already gave up from
      // raising SIGPIPE here.
      if (act != Act::kCloseSilently) (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Releases first so a thread held in kReplyAfterRelease wakes, then shuts the listening socket
  // down so a thread still in accept can return before join.
  ~FakeHost() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Blocks until the host thread has read the whole request.
  void WaitRequest() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return request_seen_; });
  }
  // Calling it twice, as the destructor does after a test's own call, just sets the flag again.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool request_seen_ = false;
  bool released_ = false;
};

// Each block makes a fresh FakeHost at the same path and unlinks the file afterwards, since bind
// refuses a path that already exists.
TEST(Client, ReplyAndSilence) {
  testsupport::TempDir dir;
  const std::string sock = dir.Join("host.sock");
  {
    // The unknown key "later" is accepted: the client's Unmarshal is not strict like the host's
    // DecodeRequest.
    FakeHost host(sock, FakeHost::Act::kReply, "{\"ok\":true,\"version\":\"v1\",\"handoff_protocol\":2,\"later\":1}\n");
    auto r = Call(sock, std::chrono::seconds(5), Request{.op = "version"});
    ASSERT_TRUE(r) << ErrText(r.error());
    EXPECT_EQ(r->version, "v1");
    EXPECT_EQ(r->handoff_protocol, 2);
  }
  ::unlink(sock.c_str());
  {
    // A coded refusal comes back as ErrHarnessExists whatever the op was.
    FakeHost host(sock, FakeHost::Act::kReply, R"({"ok":false,"error":"taken","code":"exists"})");
    auto r = Call(sock, std::chrono::seconds(5), Request{.op = "list"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrHarnessExists));
  }
  ::unlink(sock.c_str());
  {
    // EOF with no bytes gives ErrNoReply with exactly its own text.
    FakeHost host(sock, FakeHost::Act::kCloseSilently, "");
    auto r = Call(sock, std::chrono::seconds(5), Request{.op = "list"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNoReply)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "harness_host: the host sent no reply");
  }
  ::unlink(sock.c_str());
  {
    // Truncated JSON fails Unmarshal and is still reported as ErrNoReply.
    FakeHost host(sock, FakeHost::Act::kReply, "{\"ok\":tr");
    auto r = Call(sock, std::chrono::seconds(5), Request{.op = "list"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNoReply)) << r.error().Text();
  }
  ::unlink(sock.c_str());
  // With the file unlinked the dial fails, which is reported as a dial error, not as ErrNoReply.
  auto none = Call(sock, std::chrono::seconds(1), Request{.op = "list"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("harness_host: dial " + sock + ": ")) << none.error().Text();
  EXPECT_FALSE(errors::Is(none.error(), ErrNoReply));
}

// A host that holds its reply makes a bounded call time out, while a held call with a shorter
// limit still gets the reply.
TEST(Client, HeldCallWaitsWhileBoundedOneGivesUp) {
  testsupport::TempDir dir;
  const std::string sock = dir.Join("host.sock");
  {
    // The host holds its reply until the bounded call has given up.
    FakeHost host(sock, FakeHost::Act::kReplyAfterRelease, R"({"ok":true})");
    // The request is written and read at once, so the 300 ms run out in the read wait, giving an
    // i/o timeout wrapped in ErrNoReply.
    auto r = Call(sock, std::chrono::milliseconds(300), Request{.op = "list"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNoReply)) << r.error().Text();
    // Releasing lets the host thread send into the closed connection and finish, so the
    // destructor's join returns.
    host.Release();
  }
  ::unlink(sock.c_str());
  {
    FakeHost host(sock, FakeHost::Act::kReplyAfterRelease, R"({"ok":true,"turn_state":"ended"})");
    // Releases 500 ms after the request was read, five times the held call's 100 ms limit, which
    // bounds only dialling and sending.
    std::thread late([&] {
      host.WaitRequest();
      // Well past the held call's send limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      host.Release();
    });
    auto r = CallHeld(sock, std::chrono::milliseconds(100), Request{.op = "list"});
    // Joined before the checks so the thread never outlives host when an assertion returns early.
    late.join();
    ASSERT_TRUE(r) << ErrText(r.error());
    EXPECT_EQ(r->turn_state, "ended");
  }
}

}  // namespace
}  // namespace vormel::harness_host
