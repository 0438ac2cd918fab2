// harness.quota: the account's quota rows, and an immediate reading for the
// account's owner devices.
#include "core/gotime/gotime.h"
#include "core/protocol/device_records.h"
#include "core/protocol/quota.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve::verbs {

namespace {

// The caller's stamp class marks an agent, which is held to read-only quota access.
bool IsAgent(const VerbCall& c) { return c.who.Stamp.Class == "agent"; }
// A key's role is empty for an owner key (its file leaves it out).
bool IsOwner(const VerbCall& c) { return c.who.Role.empty() || c.who.Role == protocol::RoleOwner; }

// Year one, the quota source's "never".
bool Never(const gotime::Time& t) { return t.sec <= -62135596800; }

// The "never" time is sent as an empty string, and any other time as a UTC stamp.
std::string QuotaTime(const gotime::Time& t) { return Never(t) ? "" : gotime::UTCStamp(t); }

// Names this box for the reply. It prefers the identity's box name, then the broker's own box, and
// last the box fingerprint.
std::string QuotaBox(broker::Broker& b) {
  const box_identity::Identity id = box_identity::Current();
  if (!id.BoxName.empty()) return id.BoxName;
  if (!b.OwnBox().empty()) return b.OwnBox();
  return id.BoxFP;
}

// Refreshes the quota for one kind, or for every kind when kind is empty, in which case an empty
// kind list is passed. Agents are refused first, even with an owner role, and non-owner devices
// after them. Each outcome, refused or not, is recorded with its scope.
errors::Status RefreshQuota(const VerbCall& c, broker::HarnessQuotaSource& src, const std::string& kind) {
  const std::string scope = kind.empty() ? "all" : kind;
  errors::Status result;
  if (IsAgent(c)) {
    result = errors::Fail(errors::New("harness.quota: an agent reads the quota and never refreshes it"));
  } else if (IsOwner(c)) {
    std::vector<std::string> kinds;
    if (!kind.empty()) kinds.push_back(kind);
    result = src.Update(c.ctx, kinds);
  } else {
    result = errors::Fail(errors::New("read-only device: a quota refresh needs the owner role"));
  }
  c.rec.HarnessOutcome(c.frame.verb, scope, c.who.Stamp.From.String(), result ? "ok" : result.error().Text());
  return result;
}

// Non-agents see every row. An agent keeps only the rows whose "q:" plus kind it may read. Having
// none left is an error, and that includes an empty list coming in.
errors::Result<std::vector<protocol::HarnessQuota>> QuotaRowsFor(const VerbCall& c, broker::Broker& b,
                                                                 std::vector<protocol::HarnessQuota> rows) {
  if (!IsAgent(c)) return rows;
  broker::ReadScope scope = b.ReadScopeOf(c.ctx, c.who);
  std::vector<protocol::HarnessQuota> kept;
  for (auto& r : rows) {
    if (scope.CanRead("q:" + r.kind)) kept.push_back(std::move(r));
  }
  if (kept.empty()) {
    return errors::Fail(errors::New("harness.quota: no kind of this quota is granted to the caller to read"));
  }
  return kept;
}

}  // namespace

// Handles harness.quota. It decodes and validates the request, needs a quota source, and refreshes
// first when asked so the rows read after reflect the refresh. It then filters rows by kind and
// then by the caller's read scope.
errors::Status HarnessQuota(const VerbCall& c) {
  protocol::HarnessQuotaRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  broker::Broker* b = BrokerOf(c);
  std::shared_ptr<broker::HarnessQuotaSource> src = b ? b->QuotaSource() : nullptr;
  if (src == nullptr) return ReplyError(c.stream, c.frame, "harness.quota: this daemon keeps no quota record");
  if (req.refresh) {
    if (auto st = RefreshQuota(c, *src, req.kind); !st) return Fail(c, st.error());
  }
  std::vector<protocol::HarnessQuota> rows = src->Rows();
  // The kind filter runs before the scope check, so an agent asking for an ungranted kind gets the
  // no-kind error.
  if (!req.kind.empty()) std::erase_if(rows, [&](const auto& r) { return r.kind != req.kind; });
  auto shown = QuotaRowsFor(c, *b, std::move(rows));
  if (!shown) return Fail(c, shown.error());
  protocol::HarnessQuotaResponse resp;
  resp.box = QuotaBox(*b);
  resp.user = std::string(c.account);
  resp.updated_at = QuotaTime(src->UpdatedAt());
  resp.next_at = QuotaTime(src->NextAt());
  // Follows RefreshQuota's rule, so the flag is true only where a refresh would be allowed.
  resp.can_refresh = IsOwner(c) && !IsAgent(c);
  resp.harnesses = std::move(*shown);
  return Reply(c, resp);
}

}  // namespace vormel::serve::verbs
