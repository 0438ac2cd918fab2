// A reconnect storm through the gateway link: many streams handshake at
// once, far past the process's handshake slots, and every one of them is
// answered with an auth.result (a login, a refusal or a busy answer it can
// retry on), never a bare end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/gateway_link_testing.h"
#include "daemon/internal/root_serve/link.h"
#include "daemon/internal/serve/handshake.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

using GatewayStream = testing::GatewayLinkTest;

// The real handshake with the process's kind of limit; the account trusts
// no key, and looking that up takes a moment, so that streams pile up on
// the slots.
class HandshakeDoor final : public FrontDoor {
 public:
  errors::Status Handle(const context::Context& ctx, serve::Stream& s) override {
    serve::AuthConfig cfg;
    cfg.instance_id = "box-1";
    cfg.trust = [this](std::string_view) -> errors::Result<serve::Trust> {
      std::size_t w = limit_.Waiting(), seen = most_waiting_.load();
      while (w > seen && !most_waiting_.compare_exchange_weak(seen, w)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return serve::Trust{};
    };
    auto got = serve::Handshake(ctx, s, limit_, cfg);
    s.Close();
    if (!got) return errors::Fail(got.error());
    return errors::Ok();
  }
  void Shutdown() override {}
  // The most streams seen waiting for a slot at once.
  std::size_t MostWaiting() const { return most_waiting_.load(); }

 private:
  serve::PreAuthLimit limit_;
  std::atomic<std::size_t> most_waiting_{0};
};

TEST_F(GatewayStream, AThousandConcurrentHandshakesAllEndInAnAuthResult) {
  auto owned = std::make_unique<HandshakeDoor>();
  HandshakeDoor& door = *owned;
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(owned)));
  peer_->Send({"hellos", "0", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})",
               R"({"kind":"auth.hello","payload":{"user":"alice","pubkeys":[]}})", "1000"});
  EXPECT_EQ(peer_->Line(), "hellos result=1000 other=0 eof=0 write-error=0 open-error=0");
  // The storm did go past the slots: streams waited for one.
  EXPECT_GT(door.MostWaiting(), 0u);
}

}  // namespace
}  // namespace vormel::root_serve
