// The reply steps every verb handler shares: decoding the payload, the ok
// and record replies, the answer of a process without a broker.
#pragma once

#include "core/protocol/control.h"
#include "daemon/internal/serve/serve.h"

namespace vormel::serve::verbs {

inline errors::Status ReplyOK(const VerbCall& c) {
  return protocol::WriteControl(c.stream, c.frame.verb, c.frame.id, protocol::OKResponse{});
}

template <class T>
errors::Status Reply(const VerbCall& c, const T& record) {
  return protocol::WriteControl(c.stream, c.frame.verb, c.frame.id, record);
}

inline errors::Status Fail(const VerbCall& c, const errors::Error& err) {
  return ReplyError(c.stream, c.frame, err.Text());
}

// Decodes the payload; on failure the reply is written and `done` holds
// what the handler returns.
template <class T>
bool Decode(const VerbCall& c, T& req, errors::Status& done) {
  auto st = c.frame.Decode(req);
  if (st) return true;
  done = ReplyError(c.stream, c.frame, "bad " + c.frame.verb + " payload: " + st.error().Text());
  return false;
}

// The account's broker; none when the serve has no hub or the hub no
// broker (answer NoHub then).
inline broker::Broker* BrokerOf(const VerbCall& c) { return c.hub == nullptr ? nullptr : c.hub->Sessions(); }

inline errors::Status NoHub(const VerbCall& c) {
  return ReplyError(c.stream, c.frame, "serve: this process has no session broker");
}

// The session verbs, box-name and activity verbs (their own files).
errors::Status SessionNew(const VerbCall& c);
errors::Status SessionList(const VerbCall& c);
errors::Status SessionRename(const VerbCall& c);
errors::Status SessionClose(const VerbCall& c);
errors::Status SessionDetach(const VerbCall& c);
errors::Status SessionRestart(const VerbCall& c);
errors::Status SessionPurge(const VerbCall& c);
errors::Status SessionHistory(const VerbCall& c);
errors::Status SessionStats(const VerbCall& c);
errors::Status SessionInput(const VerbCall& c);
errors::Status SessionSignal(const VerbCall& c);
errors::Status SessionChatSend(const VerbCall& c);
errors::Status SessionChatHistory(const VerbCall& c);
errors::Status SessionTake(const VerbCall& c);
errors::Status SessionRelease(const VerbCall& c);
errors::Status SessionJoinAnswer(const VerbCall& c);
errors::Status SessionTakeAnswer(const VerbCall& c);
errors::Status SessionTakeCancel(const VerbCall& c);
errors::Status BoxNames(const VerbCall& c);
errors::Status LinkList(const VerbCall& c);
errors::Status BoxNameSet(const VerbCall& c);
errors::Status ActivityReport(const VerbCall& c);
// The harness verbs (harness_verbs.cc).
errors::Status HarnessList(const VerbCall& c);
errors::Status HarnessStart(const VerbCall& c);
errors::Status HarnessRead(const VerbCall& c);
errors::Status HarnessStatus(const VerbCall& c);
errors::Status HarnessWait(const VerbCall& c);
errors::Status HarnessEnd(const VerbCall& c);
errors::Status HarnessAgents(const VerbCall& c);
// harness.read of an ACP harness: its last count transcript records.
errors::Status ReadACPHarness(const VerbCall& c, broker::Broker& b, const std::string& ref, bool raw,
                              std::int64_t count);
// session.signal on a live harness's id.
errors::Status SignalHostedHarness(const VerbCall& c, broker::Broker& b, const spawn::HarnessRecord& record,
                                   const protocol::SessionSignalRequest& req);
// harness.quota (quota_verbs.cc).
errors::Status HarnessQuota(const VerbCall& c);
// The grant and policy verbs (grant_verbs.cc).
errors::Status GrantNew(const VerbCall& c);
errors::Status GrantList(const VerbCall& c);
errors::Status GrantRevoke(const VerbCall& c);
errors::Status PolicyCheck(const VerbCall& c);
// The draft and hand-over verbs (draft_verbs.cc).
errors::Status MessageDrafts(const VerbCall& c);
errors::Status MessageConfirm(const VerbCall& c);
errors::Status MessageDiscard(const VerbCall& c);
errors::Status MessageHandover(const VerbCall& c);
// The send, inbox, acknowledgement, status, wait, history and claim verbs
// (message_verbs.cc).
errors::Status MessageSend(const VerbCall& c);
errors::Status MessageClaim(const VerbCall& c);
errors::Status MessageHistory(const VerbCall& c);
errors::Status MessageInbox(const VerbCall& c);
errors::Status MessageAck(const VerbCall& c);
errors::Status MessageStatus(const VerbCall& c);
errors::Status MessageWait(const VerbCall& c);
// The notify verbs that answer once (notify_verbs.cc).
errors::Status NotifyEnqueue(const VerbCall& c);
errors::Status NotifyPublish(const VerbCall& c);
errors::Status NotifyLatest(const VerbCall& c);
errors::Status NotifyTopics(const VerbCall& c);
errors::Status NotifyProcessed(const VerbCall& c);
errors::Status NotifyList(const VerbCall& c);
errors::Status NotifyPost(const VerbCall& c);

}  // namespace vormel::serve::verbs
