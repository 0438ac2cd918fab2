// The verb table, the device verbs, the stream verbs' hand-overs and the
// session verbs of delivery, harness reports, takes and search (the other
// session verbs and the box-name verbs have files of their own).
#include "core/gofmt/gofmt.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve {

namespace {

using verbs::Decode;
using verbs::NoHub;
using verbs::Reply;
using verbs::ReplyOK;

// The one refusal text for devices.approve, used both as the audit reason and as the reply, so the
// log and the client read the same words.
constexpr std::string_view kApproveRefused =
    "devices approve: refused: approval needs a person's Vormel terminal or an approved device";

// The handler of a stream verb: it only hands the stream over.
template <const errors::Error& kSentinel>
errors::Status Becomes(const VerbCall&) {
  // Writes nothing on the stream. Each instantiation fails with its own sentinel:
  // Becomes<ErrBecomesWatch> returns ErrBecomesWatch, so the handler's error, not a reply, is what
  // marks the verb as a stream verb.
  return errors::Fail(kSentinel);
}

// The caller's stamp origin as text. It names the actor in every device audit line and is the
// approver passed to ApproveBy.
std::string By(const VerbCall& c) { return c.who.Stamp.From.String(); }

// After a key lost its rights: other local accounts' connections that use
// it are closed, with one audit line for all of them.
void CloseForeignConns(const VerbCall& c, std::string_view fp, std::string_view reason) {
  // Without a hub there are no connections to close, and nothing is audited.
  if (c.hub == nullptr) return;
  const int n = c.hub->CloseForeignConns(fp);
  // A single audit line carries the count: closing three connections gives one line with n = 3,
  // and closing none writes no line.
  if (n >= 1) c.rec.DeviceConnsClosed(By(c), fp, reason, n);
}

// Changing a key's role or label, or revoking it, needs the right that
// approving needs: otherwise an agent or an unapproved device could demote
// or revoke the owner's keys, or promote a viewer key. The refusal is
// audited like an approval refused.
bool RefuseKeyChange(const VerbCall& c, std::string_view op, std::string_view fp, errors::Status& done) {
  // Returns false when the caller may approve. On a refusal it has already audited the refusal and
  // written the error reply, and done holds what the handler returns; the text names the op, as in
  // "devices revoke: refused: ...".
  if (MayApprove(c.who)) return false;
  const std::string why = "devices " + std::string(op) +
                          ": refused: changing a device key needs a person's Vormel terminal or an approved device";
  c.rec.DeviceApproveRefused(By(c), fp, why);
  done = ReplyError(c.stream, c.frame, why);
  return true;
}

errors::Status NoDevices(const VerbCall& c) { return ReplyError(c.stream, c.frame, "serve: no device service"); }

// No payload is decoded: the reply is the key list of the caller's own account.
errors::Status DevicesList(const VerbCall& c) {
  if (c.devices == nullptr) return NoDevices(c);
  return Reply(c, c.devices->List(c.account));
}

errors::Status DevicesApprove(const VerbCall& c) {
  protocol::DevicesApproveRequest req;
  errors::Status done;
  // The order is decode, then the device-service check, then the right check, so a bad payload is
  // answered first even where approval would be refused.
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
  if (!MayApprove(c.who)) {
    c.rec.DeviceApproveRefused(By(c), req.fp, kApproveRefused);
    return ReplyError(c.stream, c.frame, kApproveRefused);
  }
  // The result says whether anything changed. Only true writes the approved audit line; false
  // still replies ok but leaves no audit line.
  auto changed = c.devices->ApproveBy(c.account, req.fp, req.label, req.role, By(c));
  if (!changed) return ReplyError(c.stream, c.frame, changed.error().Text());
  if (*changed) c.rec.DeviceApproved(By(c), req.fp);
  return ReplyOK(c);
}

errors::Status DevicesRole(const VerbCall& c) {
  protocol::DevicesRoleRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
  if (RefuseKeyChange(c, "role", req.fp, done)) return done;
  if (auto st = c.devices->Role(c.account, req.fp, req.role); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  // The ok reply goes out first and its status is what returns, whatever the closing does. Other
  // accounts' connections are closed only when the new role is viewer; any other role leaves them
  // open.
  auto st = ReplyOK(c);
  if (req.role == protocol::RoleViewer) CloseForeignConns(c, req.fp, "role viewer");
  return st;
}

errors::Status DevicesLabel(const VerbCall& c) {
  protocol::DevicesLabelRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
  if (RefuseKeyChange(c, "label", req.fp, done)) return done;
  if (auto st = c.devices->Label(c.account, req.fp, req.label); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  return ReplyOK(c);
}

errors::Status DevicesRevoke(const VerbCall& c) {
  protocol::DevicesRevokeRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
  if (RefuseKeyChange(c, "revoke", req.fp, done)) return done;
  if (auto st = c.devices->Revoke(c.account, req.fp); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  // Same order as a role change: reply first, then every other local account's connection using
  // the key is closed with the reason "revoked".
  auto st = ReplyOK(c);
  CloseForeignConns(c, req.fp, "revoked");
  return st;
}

errors::Status SessionDeliver(const VerbCall& c) {
  protocol::SessionDeliverRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  // Validation runs before the hub check, so a malformed request gets its validation error even on
  // a process with no broker.
  if (auto st = req.Validate(); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  if (c.hub == nullptr) return NoHub(c);
  auto party = c.hub->CallerParty(c.who);
  if (!party) return ReplyError(c.stream, c.frame, party.error().Text());
  // Only a local person may switch. An agent, or a person of another account (foreign), is refused
  // before any session policy is asked.
  if (party->klass != broker::kClassHuman || party->foreign) {
    return ReplyError(c.stream, c.frame, "session.deliver: only a person may switch delivery");
  }
  // This fails only on a lookup error or a refusal. An unknown sid passes here and is reported by
  // SetDeliver instead.
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  // The flag is true only for the exact text "on"; every other value that Validate lets through
  // turns delivery off.
  auto res = c.hub->SetDeliver(req.sid, req.deliver == "on");
  if (!res) return ReplyError(c.stream, c.frame, res.error().Text());
  return Reply(c, *res);
}

errors::Status ReportHostedHarness(const VerbCall& c, const std::string& ref,
                                   const protocol::SessionHarnessRequest& req) {
  // A hosted harness is judged at its "h:"-prefixed address rather than at the session. The
  // decision is audited whether or not it is allowed, and a refusal is also recorded on the hub
  // before its reason is replied.
  auto reach = c.hub->ReachHostedHarness(c.ctx, c.who, "h:" + ref, "text");
  if (!reach) return ReplyError(c.stream, c.frame, reach.error().Text());
  c.rec.SessionDecision(c.frame.verb, req.sid, reach->from, reach->to, reach->decision);
  if (!reach->decision.allowed) {
    c.hub->RecordRefusal(reach->from, reach->to, c.frame.verb, reach->decision.reason);
    return ReplyError(c.stream, c.frame, reach->decision.reason);
  }
  if (auto st = c.hub->ReportHostedHarness(ref, req); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  return ReplyOK(c);
}

errors::Status SessionHarness(const VerbCall& c) {
  protocol::SessionHarnessRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  if (c.hub == nullptr) return NoHub(c);
  // A sid owned by a live hosted harness takes the harness path only, and never reaches
  // DecideOnSession or ReportHarness.
  if (auto ref = c.hub->LiveHostedHarnessOfSid(req.sid)) return ReportHostedHarness(c, *ref, req);
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  if (auto st = c.hub->ReportHarness(req.sid, req); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  return ReplyOK(c);
}

errors::Status SessionTakes(const VerbCall& c) {
  protocol::SessionTakesRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  if (c.hub == nullptr) return NoHub(c);
  // req.max bounds how many log entries come back; the vector is moved into the response rather
  // than copied.
  auto entries = c.hub->TakeLog(req.sid, req.max);
  if (!entries) return ReplyError(c.stream, c.frame, entries.error().Text());
  return Reply(c, protocol::SessionTakesResponse{std::move(*entries)});
}

errors::Status SessionSearch(const VerbCall& c) {
  protocol::SessionSearchRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  if (c.hub == nullptr) return NoHub(c);
  // Joining the session gates the search, and its failure is replied as it is.
  if (auto st = c.hub->RequestJoin(req.sid, c.who); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  // A client that goes away ends a long search.
  ReplayStream::Watch watch{c.ctx, [] {}};
  // Only a ReplayStream can watch for a hangup. On any other stream the watch keeps c.ctx with a
  // no-op disarm, so the search is bounded by the call's context alone.
  if (auto* rs = dynamic_cast<ReplayStream*>(&c.stream)) watch = rs->WatchHangup(c.ctx);
  auto res = c.hub->Search(watch.ctx, req.sid, req);
  // Disarmed straight after the search and before any reply, so the watch ends whether the search
  // succeeded or failed.
  watch.disarm();
  if (!res) return ReplyError(c.stream, c.frame, res.error().Text());
  return Reply(c, *res);
}

}  // namespace

// There are three outcomes. A lookup error passes through unchanged. A missing session is Ok, so
// the verb reports it itself. A found session always has its decision audited, and a refusal is
// also recorded on the hub and returned as an error carrying the reason text.
errors::Status DecideOnSession(const context::Context& ctx, Hub& hub, audit::Recorder& rec, std::string_view verb,
                               std::string_view sid, const broker::AttachIdentity& who) {
  auto reach = hub.ReachSession(ctx, who, sid);
  if (!reach) return errors::Fail(reach.error());
  if (!*reach) return errors::Ok();  // no such session: the verb itself says so
  const Hub::Reach& r = **reach;
  rec.SessionDecision(verb, sid, r.from, r.to, r.decision);
  if (r.decision.allowed) return errors::Ok();
  hub.RecordRefusal(r.from, r.to, verb, r.decision.reason);
  return errors::Fail(errors::New(r.decision.reason));
}

errors::Status RefuseHarnessInput(const context::Context&, Hub& hub, audit::Recorder& rec, std::string_view verb,
                                  std::string_view sid, const broker::AttachIdentity& who) {
  // When the session's input goes to a harness, this always refuses, with the harness target
  // error. An empty target means an ordinary session and returns Ok.
  auto target = hub.SessionInputTarget(sid);
  if (!target) return errors::Fail(target.error());
  if (!*target) return errors::Ok();
  const std::string to = "h:" + **target;
  const errors::Error err = broker::HarnessTargetError(**target);
  std::string from;
  // A failing CallerParty is not an error here: from stays empty, and the refusal is still audited
  // and recorded.
  if (auto party = hub.CallerParty(who)) from = party->address;
  // The audit line is a hand-built denied decision (allowed false) whose reason is the error text,
  // so it reads like any policy refusal.
  rec.SessionDecision(verb, sid, from, to, protocol::PolicyCheckResponse{false, "none", "", err.Text()});
  hub.RecordRefusal(from, to, verb, err.Text());
  return errors::Fail(err);
}

// The table is built once, on the first call (function-local static). std::less<> lets a
// string_view verb be looked up without building a string. The join answer verbs share one
// handler, and so do the take answer verbs.
const std::map<std::string, VerbHandler, std::less<>>& VerbTable() {
  static const std::map<std::string, VerbHandler, std::less<>> table = {
      {"session.new", verbs::SessionNew},
      {"session.list", verbs::SessionList},
      {"session.rename", verbs::SessionRename},
      {"session.close", verbs::SessionClose},
      {"session.detach", verbs::SessionDetach},
      {"session.restart", verbs::SessionRestart},
      {"session.purge", verbs::SessionPurge},
      {"session.history", verbs::SessionHistory},
      {"session.stats", verbs::SessionStats},
      {"session.input", verbs::SessionInput},
      {"session.signal", verbs::SessionSignal},
      {"session.chat.send", verbs::SessionChatSend},
      {"session.chat.history", verbs::SessionChatHistory},
      {"session.take", verbs::SessionTake},
      {"session.release", verbs::SessionRelease},
      {"session.join.approve", verbs::SessionJoinAnswer},
      {"session.join.refuse", verbs::SessionJoinAnswer},
      {"session.take.accept", verbs::SessionTakeAnswer},
      {"session.take.refuse", verbs::SessionTakeAnswer},
      {"session.take.cancel", verbs::SessionTakeCancel},
      {"box.names", verbs::BoxNames},
      {"box.name.set", verbs::BoxNameSet},
      {"activity.report", verbs::ActivityReport},
      {"harness.quota", verbs::HarnessQuota},
      {"harness.ls", verbs::HarnessList},
      {"harness.start", verbs::HarnessStart},
      {"harness.read", verbs::HarnessRead},
      {"harness.status", verbs::HarnessStatus},
      {"harness.wait", verbs::HarnessWait},
      {"harness.end", verbs::HarnessEnd},
      {"harness.agents", verbs::HarnessAgents},
      {"notify.enqueue", verbs::NotifyEnqueue},
      {"notify.publish", verbs::NotifyPublish},
      {"notify.latest", verbs::NotifyLatest},
      {"notify.topics", verbs::NotifyTopics},
      {"notify.processed", verbs::NotifyProcessed},
      {"notify.list", verbs::NotifyList},
      {"notify.post", verbs::NotifyPost},
      {"grant.new", verbs::GrantNew},
      {"grant.list", verbs::GrantList},
      {"grant.revoke", verbs::GrantRevoke},
      {"policy.check", verbs::PolicyCheck},
      {"message.drafts", verbs::MessageDrafts},
      {"message.confirm", verbs::MessageConfirm},
      {"message.discard", verbs::MessageDiscard},
      {"message.handover", verbs::MessageHandover},
      {"message.send", verbs::MessageSend},
      {"message.claim", verbs::MessageClaim},
      {"message.inbox", verbs::MessageInbox},
      {"message.ack", verbs::MessageAck},
      {"message.status", verbs::MessageStatus},
      {"message.wait", verbs::MessageWait},
      {"message.history", verbs::MessageHistory},
      {"devices.list", DevicesList},
      {"devices.approve", DevicesApprove},
      {"devices.role", DevicesRole},
      {"devices.label", DevicesLabel},
      {"devices.revoke", DevicesRevoke},
      {"session.watch", Becomes<ErrBecomesWatch>},
      {"session.follow", Becomes<ErrBecomesFollow>},
      {"session.screen", Becomes<ErrBecomesScreen>},
      {"session.sync", Becomes<ErrBecomesSync>},
      {"exec", Becomes<ErrBecomesExec>},
      {"harness.stream", Becomes<ErrBecomesHarnessStream>},
      {"notify.subscribe", Becomes<ErrBecomesNotifySubscribe>},
      {"message.watch", Becomes<ErrBecomesMessageWatch>},
      {"link.watch", Becomes<ErrBecomesLinkWatch>},
      {"link.list", verbs::LinkList},
      {"session.deliver", SessionDeliver},
      {"session.harness", SessionHarness},
      {"session.takes", SessionTakes},
      {"session.search", SessionSearch},
  };
  // The reference stays valid until the program exits.
  return table;
}

}  // namespace vormel::serve
