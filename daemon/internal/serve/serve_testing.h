// Test helpers of this package.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/serve/serve.h"

namespace vormel::serve::testing {

// The lines of an audit log file (none when it is missing or empty).
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = testsupport::ReadText(path);
  if (text == "<unreadable>") return out;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

inline std::string FrameOf(std::string_view payload) {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteFrame(w, payload));
  return w.Data();
}

struct Reply {
  std::string verb;
  std::uint64_t id = 0;
  std::string payload;
};

// Serve on one end of a socket pair, on its own thread; the test speaks
// as the client on the other end.
class Client {
 public:
  ~Client() { (void)Stop(); }  // each test checks the result it cares about

  void Start(const std::function<errors::Status(const context::Context&, Stream&)>& serve) {
    auto pair = fdpass::SocketpairCloexec();
    ASSERT_TRUE(pair);
    server = std::make_unique<SocketStream>(fdpass::File(pair->first, "server"));
    client = std::make_unique<SocketStream>(fdpass::File(pair->second, "client"));
    auto t = context::Thread::Start(context::Background(), [this, serve](const context::Context& ctx) {
      result_ = serve(ctx, *server);
      server->Close();  // as the connection handling does
    });
    ASSERT_TRUE(t);
    thread_ = std::move(*t);
  }
  errors::Status Stop() {
    if (thread_.Joinable()) thread_.Join();
    return result_;
  }
  void Send(std::string_view verb, std::uint64_t id, std::string_view payload) {
    ASSERT_OK(protocol::WriteControlEncoded(*client, verb, id, json::Raw{std::string(payload)}));
  }
  void SendInit(std::string_view json) { ASSERT_OK(client->Write(FrameOf(json))); }
  Reply Next() {
    auto f = protocol::ReadControl(*client);
    EXPECT_TRUE(f) << testsupport::ErrText(f);
    if (!f) return {};
    return {f->verb, f->id, f->payload.text};
  }
  Reply Ask(std::string_view verb, std::uint64_t id, std::string_view payload) {
    Send(verb, id, payload);
    return Next();
  }
  void HangUp() { ::shutdown(client->fd(), SHUT_WR); }

  std::unique_ptr<SocketStream> server, client;

 private:
  context::Thread thread_;
  errors::Status result_;
};

}  // namespace vormel::serve::testing
