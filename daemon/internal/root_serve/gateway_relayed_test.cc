#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/gateway_link_testing.h"
#include "daemon/internal/root_serve/link.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

using GatewayStream = testing::GatewayLinkTest;

// A front door that says whether the stream it was given tells the
// connection handling that the caller came through the gateway, and from
// which address.
class RelayedProbe final : public FrontDoor {
 public:
  errors::Status Handle(const context::Context&, serve::Stream& s) override {
    auto* r = dynamic_cast<daemon::Relayed*>(&s);
    return s.Write(r == nullptr ? std::string("direct") : "relayed=" + r->ClientIP());
  }
  void Shutdown() override {}
};

// An in-process serve hands a gateway stream to its front door; the
// connection handling learns from the stream that the caller is relayed
// and its address (audit lines, the via of its attachments, the caller
// stamp all rest on that).
TEST_F(GatewayStream, InProcessFrontDoorSeesTheClientAddress) {
  auto owned = std::make_unique<RelayedProbe>();
  RelayedProbe& door = *owned;
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(owned)));
  peer_->Send({"stream", "0", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})", "x"});
  EXPECT_EQ(peer_->Line(), "reply \"relayed=203.0.113.7\"");
}

}  // namespace
}  // namespace vormel::root_serve
