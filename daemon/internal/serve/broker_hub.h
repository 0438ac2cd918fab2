// The serving code's view of the account's broker, answered by the real
// broker::Broker. Cheap to make: one per connection or per account.
#pragma once

#include "daemon/internal/broker/broker.h"
#include "daemon/internal/serve/serve.h"

namespace vormel::serve {

class BrokerHub final : public Hub {
 public:
  explicit BrokerHub(broker::Broker& b) : b_(b) {}

  broker::Broker* Sessions() override { return &b_; }

  errors::Result<Watch> SubscribeWatch(const broker::AttachIdentity& who) override;
  void CloseWatch(std::uint64_t id) override;
  errors::Result<std::optional<Reach>> ReachSession(const context::Context& ctx, const broker::AttachIdentity& who,
                                                    std::string_view sid) override;
  errors::Result<Party> CallerParty(const broker::AttachIdentity& who) override;
  // Into the account's message history, through the broker's desk.
  void RecordRefusal(std::string_view from, std::string_view to, std::string_view verb,
                     std::string_view reason) override;
  errors::Result<std::optional<std::string>> SessionInputTarget(std::string_view sid) override;
  errors::Result<protocol::SessionDeliverResponse> SetDeliver(std::string_view sid, bool on) override;
  // The reference of the live hosted harness whose id sid is.
  std::optional<std::string> LiveHostedHarnessOfSid(std::string_view sid) override;
  errors::Result<Reach> ReachHostedHarness(const context::Context& ctx, const broker::AttachIdentity& who,
                                           std::string_view address, std::string_view kind) override;
  errors::Status ReportHostedHarness(std::string_view ref, const protocol::SessionHarnessRequest& req) override;
  errors::Status ReportHarness(std::string_view sid, const protocol::SessionHarnessRequest& req) override;
  errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(std::string_view sid, std::int64_t max) override;
  errors::Status RequestJoin(std::string_view sid, const broker::AttachIdentity& who) override;
  errors::Result<protocol::SessionSearchResponse> Search(const context::Context& ctx, std::string_view sid,
                                                         const protocol::SessionSearchRequest& req) override;
  int CloseForeignConns(std::string_view fp) override;

 private:
  broker::Broker& b_;
};

}  // namespace vormel::serve
