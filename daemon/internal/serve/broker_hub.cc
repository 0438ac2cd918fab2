/*
 * Adapts the account's broker to the Hub interface that the serving code calls. Each method
 * forwards to the broker, which is held by reference, and reshapes the broker's answer into the
 * Hub's own small types (Watch, Reach, Party). Methods whose Hub signature takes no context make
 * the broker call under a background context, so they do not share the caller's cancellation. The
 * adapter keeps no state besides that reference, so the broker must outlive every BrokerHub made
 * over it.
 */
#include "daemon/internal/serve/broker_hub.h"

#include <limits>

namespace vormel::serve {

// Never fails here: the broker's subscription is copied field by field into a Hub::Watch, and its
// backlog is moved rather than copied. The subscription's id is the value that CloseWatch later
// passes back to the broker.
errors::Result<Hub::Watch> BrokerHub::SubscribeWatch(const broker::AttachIdentity& who) {
  auto sub = b_.SubscribeWatch(who);
  return Watch{sub.events, sub.cancel, sub.id, std::move(sub.backlog)};
}

void BrokerHub::CloseWatch(std::uint64_t id) { b_.CloseWatch(id); }

// Three outcomes. A broker error passes through as an error. An empty optional, meaning the broker
// found nothing for sid, passes through as empty. A found route is cut down to its two addresses
// and the rules' decision.
errors::Result<std::optional<Hub::Reach>> BrokerHub::ReachSession(const context::Context& ctx,
                                                                  const broker::AttachIdentity& who,
                                                                  std::string_view sid) {
  auto r = b_.ReachSession(ctx, who, sid);
  if (!r) return errors::Fail(r.error());
  if (!*r) return std::optional<Reach>();
  return std::optional<Reach>(Reach{(*r)->From.Address, (*r)->To.Address, (*r)->Decision});
}

// The broker's CallerParty returns a plain value under a background context, so this adapter never
// reports an error for it.
errors::Result<Hub::Party> BrokerHub::CallerParty(const broker::AttachIdentity& who) {
  auto p = b_.CallerParty(context::Background(), who);
  return Party{p.Address, p.Class, p.Foreign};
}

void BrokerHub::RecordRefusal(std::string_view from, std::string_view to, std::string_view verb,
                              std::string_view reason) {
  b_.Messages().RecordRefusal(from, to, verb, reason);
}

errors::Result<std::optional<std::string>> BrokerHub::SessionInputTarget(std::string_view sid) {
  return b_.SessionInputTarget(context::Background(), sid);
}

errors::Result<protocol::SessionDeliverResponse> BrokerHub::SetDeliver(std::string_view sid, bool on) {
  return b_.SetDeliver(context::Background(), sid, on);
}

// Only the record's harness field is returned. When the broker finds no live hosted harness for
// sid, the answer is nullopt, both before the harness starts and after it ends.
std::optional<std::string> BrokerHub::LiveHostedHarnessOfSid(std::string_view sid) {
  auto rec = b_.LiveHostedHarnessOfSid(context::Background(), sid);
  if (!rec) return std::nullopt;
  return rec->Info.harness;
}

errors::Result<Hub::Reach> BrokerHub::ReachHostedHarness(const context::Context& ctx, const broker::AttachIdentity& who,
                                                         std::string_view address, std::string_view kind) {
  auto r = b_.ReachHostedHarness(ctx, who, address, kind);
  return Reach{r.From.Address, r.To.Address, r.Decision};
}

// Without a harness backend the call fails with ErrHarnessesUnavailable before anything is looked
// up. The reference is resolved to a record under the broker's own user first, so an unknown
// reference fails with the backend's error and the broker never receives the report.
errors::Status BrokerHub::ReportHostedHarness(std::string_view ref, const protocol::SessionHarnessRequest& req) {
  auto* backend = b_.HarnessBackend();
  if (backend == nullptr) return errors::Fail(broker::ErrHarnessesUnavailable);
  auto rec = backend->HarnessRecord(b_.User(), ref);
  if (!rec) return errors::Fail(rec.error());
  return b_.ReportHostedHarness(*rec, req);
}

errors::Status BrokerHub::ReportHarness(std::string_view sid, const protocol::SessionHarnessRequest& req) {
  return b_.ReportHarness(context::Background(), sid, req.harness, req.session_id, req.start_dir, req.transcript,
                          req.clear);
}

errors::Result<std::vector<protocol::SessionTakeLogEntry>> BrokerHub::TakeLog(std::string_view sid, std::int64_t max) {
  // The request's max was checked not negative; anything past the int range
  // asks for the whole log anyway.
  const int n = max > std::numeric_limits<int>::max() ? 0 : static_cast<int>(max);
  return b_.TakeLog(context::Background(), sid, n);
}

errors::Status BrokerHub::RequestJoin(std::string_view sid, const broker::AttachIdentity& who) {
  return b_.RequestJoin(sid, who);
}

errors::Result<protocol::SessionSearchResponse> BrokerHub::Search(const context::Context& ctx, std::string_view sid,
                                                                  const protocol::SessionSearchRequest& req) {
  return b_.Search(ctx, sid, req);
}

int BrokerHub::CloseForeignConns(std::string_view fp) { return b_.CloseForeignConns(fp); }

}  // namespace vormel::serve
