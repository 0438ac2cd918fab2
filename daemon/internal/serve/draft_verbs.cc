// The draft and hand-over verbs: a person at one of the account's devices
// lists the drafts sessions opened in its name, confirms or discards them,
// and hands a message over so that its session may answer once.
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve::verbs {

errors::Status MessageDrafts(const VerbCall& c) {
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto list = b->Messages().Drafts(b->CallerParty(c.ctx, c.who));
  if (!list) return Fail(c, list.error());
  return Reply(c, *list);
}

errors::Status MessageConfirm(const VerbCall& c) {
  protocol::MessageConfirmRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto sent = b->Messages().Confirm(b->MessageSender(c.ctx, c.who), req);
  if (!sent) return Fail(c, sent.error());
  return Reply(c, *sent);
}

errors::Status MessageDiscard(const VerbCall& c) {
  protocol::MessageDraftRef req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  if (auto st = b->Messages().Discard(b->CallerParty(c.ctx, c.who), req.id); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status MessageHandover(const VerbCall& c) {
  protocol::MessageHandoverRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  if (auto st = b->Messages().Handover(b->CallerParty(c.ctx, c.who), req.id); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

}  // namespace vormel::serve::verbs
