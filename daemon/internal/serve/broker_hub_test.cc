// The hub's hosted-harness answers over a real broker and the in-memory
// backend's harnesses.
#include "daemon/internal/serve/broker_hub.h"

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

using testsupport::ErrText;

const std::string kRef = "2026-12-16-demo/alpha";

// Starts one hosted harness through the broker and checks the hub end to end. The sid lookup finds
// the reference while the harness is live and not after it ends. A report is stored in the record
// folder and later cleared. An unknown reference is refused, and the rules refuse an unrelated
// agent.
TEST(BrokerHub, HostedHarnesses) {
  testsupport::TempDir dir;
  testsupport::FakeBackend hb("alice");
  hb.SetSessionRoot(dir.path());
  auto b = broker::Broker::New(&hb, "alice", {broker::WithHarnessBackend(&hb)});
  BrokerHub hub(*b);
  spawn::HarnessStart s;
  s.Ref = kRef;
  ASSERT_OK(b->StartHostedHarness(s));
  auto rec = hb.HarnessRecord("alice", kRef);
  ASSERT_OK(rec);

  EXPECT_EQ(hub.LiveHostedHarnessOfSid(rec->ID), kRef);
  // An id of 32 'f's belongs to no harness, so the lookup gives nullopt.
  EXPECT_EQ(hub.LiveHostedHarnessOfSid(std::string(32, 'f')), std::nullopt);

  protocol::SessionHarnessRequest req{
      .sid = rec->ID, .harness = "claude", .session_id = "sess-1", .start_dir = "/tmp", .clear = false};
  ASSERT_OK(hub.ReportHostedHarness(kRef, req));
  auto report = harness_report::Load(rec->Dir);
  ASSERT_OK(report);
  ASSERT_TRUE(*report) << "stored in the record folder";
  // A clearing report with no session id and no start folder removes the stored report instead of
  // writing a new one.
  req.clear = true;
  req.session_id.clear();
  req.start_dir.clear();
  ASSERT_OK(hub.ReportHostedHarness(kRef, req));
  auto gone = harness_report::Load(rec->Dir);
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
  // A reference the backend never started has no record, so the call fails with some error text.
  EXPECT_NE(ErrText(hub.ReportHostedHarness("2026-12-16-demo/none", req)), "");

  // A caller with no rights on the harness is refused by the rules.
  broker::AttachIdentity who;
  who.FP = "SHA256:" + std::string(43, 'A');
  // The caller is an agent stamped from a session of a different account, so it has no rights on
  // this account's harness.
  who.Stamp.From = *protocol::ParseCanonicalAddress("bob@box/s:" + std::string(32, 'b'));
  who.Stamp.Class = "agent";
  auto reach = hub.ReachHostedHarness(context::Background(), who, "h:" + kRef, "text");
  ASSERT_OK(reach);
  EXPECT_FALSE(reach->decision.allowed);
  EXPECT_FALSE(reach->decision.reason.empty());

  ASSERT_OK(b->EndHostedHarness(kRef, std::nullopt));
  EXPECT_EQ(hub.LiveHostedHarnessOfSid(rec->ID), std::nullopt);
}

// A broker built without WithHarnessBackend: the sid lookup finds nothing, and a report fails with
// ErrHarnessesUnavailable before any record is read.
TEST(BrokerHub, WithoutAHarnessBackend) {
  testsupport::FakeBackend hb("alice");
  auto b = broker::Broker::New(&hb, "alice");
  BrokerHub hub(*b);
  EXPECT_EQ(hub.LiveHostedHarnessOfSid(std::string(32, 'a')), std::nullopt);
  EXPECT_EQ(ErrText(hub.ReportHostedHarness(kRef, {})), broker::ErrHarnessesUnavailable.Text());
}

}  // namespace
}  // namespace vormel::serve
