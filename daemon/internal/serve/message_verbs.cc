// The message verbs: sending, and reading and settling what reached an
// endpoint (its inbox, acknowledgements, the status of a message and waits
// for one), and claiming a loop.
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve::verbs {

// Resolves the target as seen by the caller, takes the caller's key state as it is now, sends
// through the desk with a hook that logs each policy decision to the recorder, and replies with
// the desk's answer.
errors::Status MessageSend(const VerbCall& c) {
  protocol::MessageSendRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  // A target the caller cannot resolve or reach is refused before the desk is touched.
  auto target = b->PartyOf(c.ctx, c.who, req.to);
  if (!target) return Fail(c, target.error());
  messages::Desk& desk = b->Messages();
  // A key approved (or demoted) since the connection opened counts as it
  // is now.
  const broker::AttachIdentity who = c.devices != nullptr ? c.devices->WithKeyState(c.account, c.who) : c.who;
  messages::Sender sender = b->MessageSender(c.ctx, who);
  // A draft keeps this hook after the connection is gone, so it holds the
  // recorder.
  std::shared_ptr<audit::Recorder> rec = c.rec_owner ? c.rec_owner : std::make_shared<audit::Recorder>(c.rec);
  sender.Decided = [rec](std::string_view from, std::string_view to, std::string_view kind,
                         const protocol::PolicyCheckResponse& d) { rec->PolicyDecision(from, to, kind, d); };
  auto sent = desk.Send(sender, *target, std::move(req));
  if (!sent) return Fail(c, sent.error());
  return Reply(c, *sent);
}

// Every check that can refuse the request (decode, since, endpoint) comes before QueryHistory, so
// a bad request never reads the history; the scope's CanRead narrows what the caller sees.
errors::Status MessageHistory(const VerbCall& c) {
  protocol::MessageHistoryRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  broker::ReadScope scope = b->ReadScopeOf(c.ctx, c.who);
  messages::Desk& desk = b->Messages();
  // The since is measured from the desk's clock, so a duration such as "1h" counts back from the
  // desk's now.
  auto since = messages::ParseSince(req.since, desk.Now());
  if (!since) return Fail(c, since.error());
  messages::HistoryQuery q{.Project = req.project, .Since = *since, .Limit = req.limit, .CanRead = scope.CanRead};
  if (!req.endpoint.empty()) {
    // An endpoint that does not resolve reads nothing.
    if (!scope.Resolve) return Fail(c, messages::ErrNoSuchEndpoint);
    auto party = scope.Resolve(req.endpoint);
    if (!party) return Fail(c, party.error());
    q.Endpoint = party->Address;
  }
  auto entries = desk.QueryHistory(scope.Caller, q);
  if (!entries) return Fail(c, entries.error());
  return Reply(c, *entries);
}

// Checks the request, resolves the loop for the caller, claims it on the desk as the caller's own
// party, and then notes the claim with its previous holder and the loop.
errors::Status MessageClaim(const VerbCall& c) {
  protocol::MessageClaimRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto loop = b->PartyOf(c.ctx, c.who, req.loop);
  if (!loop) return Fail(c, loop.error());
  const auto claimant = b->CallerParty(c.ctx, c.who);
  auto claimed = b->Messages().Claim(claimant, *loop);
  if (!claimed) return Fail(c, claimed.error());
  // Noted only after the desk accepted the claim, so a refused claim records nothing.
  b->NoteClaim(claimant.Address, claimed->Previous, claimed->Loop);
  return ReplyOK(c);
}

errors::Status MessageInbox(const VerbCall& c) {
  protocol::MessageInboxRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  // The inbox is always that of the caller's own party, never one named in the request.
  return Reply(c, b->Messages().Inbox(b->CallerParty(c.ctx, c.who), req));
}

errors::Status MessageAck(const VerbCall& c) {
  protocol::MessageRefRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  // Acks are made as the caller's party, so the desk decides whether this caller may settle the
  // message.
  if (auto st = b->Messages().Ack(b->CallerParty(c.ctx, c.who), req.id); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status MessageStatus(const VerbCall& c) {
  protocol::MessageRefRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto st = b->Messages().Status(b->CallerParty(c.ctx, c.who), req.id);
  if (!st) return Fail(c, st.error());
  return Reply(c, *st);
}

errors::Status MessageWait(const VerbCall& c) {
  protocol::MessageWaitRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  // A time-out answers the last status; the client compares its state.
  auto answer = b->Messages().Wait(c.ctx, b->CallerParty(c.ctx, c.who), req);
  // Only an error fails the call; a time-out still replies with a status.
  if (answer.err) return Fail(c, answer.err);
  return Reply(c, answer.status);
}

}  // namespace vormel::serve::verbs
