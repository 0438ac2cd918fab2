// The grant and policy verbs: persons issue and revoke grants that let
// agents reach endpoints, anyone lists the grants that concern it, and
// anyone may ask what the policy would decide. Every refusal of a grant
// change is answered, audited and kept in the message history.
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve::verbs {
namespace {

// An agent or target in its canonical form: wildcards and projects as they
// are, every endpoint with its user, box and (for a session) sid.
std::string CanonicalRef(const VerbCall& c, broker::Broker& b, const std::string& ref) {
  if (ref.ends_with("/*") || ref.starts_with("project:")) return ref;
  auto p = b.PartyOf(c.ctx, c.who, ref);
  if (!p || p->Topic) return ref;
  return p->Address;
}

}  // namespace

errors::Status GrantNew(const VerbCall& c) {
  protocol::GrantNewRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  const auto caller = b->CallerParty(c.ctx, c.who);
  const std::string given_target = req.target;
  if (req.Validate()) {
    req.agent = CanonicalRef(c, *b, req.agent);
    req.target = CanonicalRef(c, *b, req.target);
  }
  auto g = b->Reach().Issue(caller, req);
  if (!g) {
    const std::string why = g.error().Text();
    c.rec.GrantRefused(caller.Address, "grant.new", "", why);
    b->Messages().RecordRefusal(caller.Address, given_target, "grant.new", why);
    return Fail(c, g.error());
  }
  c.rec.Grant("grant.new", caller.Address, *g);
  b->Messages().RecordGrant(*g);
  return Reply(c, protocol::GrantNewResponse{*g});
}

errors::Status GrantList(const VerbCall& c) {
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  return Reply(c, protocol::GrantListResponse{b->Reach().List(b->CallerParty(c.ctx, c.who))});
}

errors::Status GrantRevoke(const VerbCall& c) {
  protocol::GrantRevokeRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  if (auto st = b->RevokeGrant(c.rec, b->CallerParty(c.ctx, c.who), req.id); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status PolicyCheck(const VerbCall& c) {
  protocol::PolicyCheckRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto from = b->PartyOf(c.ctx, c.who, req.from);
  if (!from) return Fail(c, from.error());
  auto to = b->PartyOf(c.ctx, c.who, req.to);
  if (!to) return Fail(c, to.error());
  const auto d = b->Reach().Decide(req.kind, *from, *to);
  c.rec.PolicyCheck(from->Address, to->Address, req.kind, d);
  return Reply(c, d);
}

}  // namespace vormel::serve::verbs
