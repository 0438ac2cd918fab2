// Test support: a register link to the tests' Go gateway peer whose streams
// are served in process by a front door of the test's own.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/link.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve::testing {

class GatewayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
    const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
    if (b.absent) GTEST_SKIP() << b.why;
    ASSERT_FALSE(b.binary.empty()) << b.why;
    sock_ = dir_.Join("register.sock");
    peer_ = std::make_unique<stream_mux::testing::GoPeer>(b.binary, sock_, "register");
    ASSERT_TRUE(peer_->ready());
  }
  void TearDown() override {
    if (link_.Joinable()) {
      link_.Stop();
      link_.Join();
    }
  }

  // Registers with the peer and serves each stream through door, which
  // the fixture keeps until the link has stopped.
  void Serve(std::unique_ptr<FrontDoor> door) {
    door_ = std::move(door);
    routes_ = Routes{door_.get(), nullptr, {}};
    auto t = context::Thread::Start(context::Background(), [this](const context::Context& c) {
      (void)register_client::Run(c, sock_, "vormel",
                                 [this](const context::Context& sc, register_client::Stream& st) {
                                   return ServeGatewayStream(sc, st, routes_);
                                 },
                                 {});
    });
    ASSERT_TRUE(t);
    link_ = std::move(*t);
    EXPECT_EQ(peer_->Line().rfind("register ", 0), 0u);
    EXPECT_EQ(peer_->Line(), "session 0");
  }

  testsupport::TempDir dir_;
  std::string sock_;
  std::unique_ptr<stream_mux::testing::GoPeer> peer_;
  std::unique_ptr<FrontDoor> door_;
  Routes routes_{nullptr, nullptr, {}};
  context::Thread link_;
};

}  // namespace vormel::root_serve::testing
