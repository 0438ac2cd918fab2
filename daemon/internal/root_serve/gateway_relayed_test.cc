#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/link.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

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
TEST(GatewayStream, InProcessFrontDoorSeesTheClientAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
  const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
  if (b.absent) GTEST_SKIP() << b.why;
  ASSERT_FALSE(b.binary.empty()) << b.why;
  testsupport::TempDir dir;
  const std::string sock = dir.Join("register.sock");
  stream_mux::testing::GoPeer peer(b.binary, sock, "register");
  ASSERT_TRUE(peer.ready());
  RelayedProbe door;
  Routes routes{&door, nullptr, {}};
  auto t = context::Thread::Start(context::Background(), [&](const context::Context& c) {
    (void)register_client::Run(c, sock, "vormel",
                               [&routes](const context::Context& sc, register_client::Stream& st) {
                                 return ServeGatewayStream(sc, st, routes);
                               },
                               {});
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(peer.Line().rfind("register ", 0), 0u);
  EXPECT_EQ(peer.Line(), "session 0");
  peer.Send({"stream", "0", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})", "x"});
  EXPECT_EQ(peer.Line(), "reply \"relayed=203.0.113.7\"");
  t->Stop();
  t->Join();
}

}  // namespace
}  // namespace vormel::root_serve
