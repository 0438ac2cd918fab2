// The control verbs served here: the device family, session.watch's
// hand-over and the session verbs of delivery, harness reports, takes and
// search.
#include "core/gofmt/gofmt.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/streams.h"

namespace vormel::serve {

namespace {

constexpr std::string_view kApproveRefused =
    "devices approve: refused: approval needs a person's Vormel terminal or an approved device";

errors::Status ReplyOK(const VerbCall& c) {
  return protocol::WriteControl(c.stream, c.frame.verb, c.frame.id, protocol::OKResponse{});
}

template <class T>
errors::Status Reply(const VerbCall& c, const T& record) {
  return protocol::WriteControl(c.stream, c.frame.verb, c.frame.id, record);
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

std::string By(const VerbCall& c) { return c.who.Stamp.From.String(); }

// After a key lost its rights: other local accounts' connections that use
// it are closed, with one audit line for all of them.
void CloseForeignConns(const VerbCall& c, std::string_view fp, std::string_view reason) {
  if (c.hub == nullptr) return;
  const int n = c.hub->CloseForeignConns(fp);
  if (n >= 1) c.rec.DeviceConnsClosed(By(c), fp, reason, n);
}

errors::Status NoDevices(const VerbCall& c) { return ReplyError(c.stream, c.frame, "serve: no device service"); }

errors::Status DevicesList(const VerbCall& c) {
  if (c.devices == nullptr) return NoDevices(c);
  return Reply(c, c.devices->List(c.account));
}

errors::Status DevicesApprove(const VerbCall& c) {
  protocol::DevicesApproveRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
  if (!MayApprove(c.who)) {
    c.rec.DeviceApproveRefused(By(c), req.fp, kApproveRefused);
    return ReplyError(c.stream, c.frame, kApproveRefused);
  }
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
  if (auto st = c.devices->Role(c.account, req.fp, req.role); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  auto st = ReplyOK(c);
  if (req.role == protocol::RoleViewer) CloseForeignConns(c, req.fp, "role viewer");
  return st;
}

errors::Status DevicesLabel(const VerbCall& c) {
  protocol::DevicesLabelRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (c.devices == nullptr) return NoDevices(c);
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
  if (auto st = c.devices->Revoke(c.account, req.fp); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  auto st = ReplyOK(c);
  CloseForeignConns(c, req.fp, "revoked");
  return st;
}

errors::Status NoHub(const VerbCall& c) {
  return ReplyError(c.stream, c.frame, "serve: this process has no session broker");
}

errors::Status SessionDeliver(const VerbCall& c) {
  protocol::SessionDeliverRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  if (auto st = req.Validate(); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  if (c.hub == nullptr) return NoHub(c);
  auto party = c.hub->CallerParty(c.who);
  if (!party) return ReplyError(c.stream, c.frame, party.error().Text());
  if (party->klass != broker::kClassHuman || party->foreign) {
    return ReplyError(c.stream, c.frame, "session.deliver: only a person may switch delivery");
  }
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) {
    return ReplyError(c.stream, c.frame, st.error().Text());
  }
  auto res = c.hub->SetDeliver(req.sid, req.deliver == "on");
  if (!res) return ReplyError(c.stream, c.frame, res.error().Text());
  return Reply(c, *res);
}

errors::Status ReportHostedHarness(const VerbCall& c, const std::string& ref,
                                   const protocol::SessionHarnessRequest& req) {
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
  if (auto st = c.hub->RequestJoin(req.sid, c.who); !st) return ReplyError(c.stream, c.frame, st.error().Text());
  // A client that goes away ends a long search.
  ReplayStream::Watch watch{c.ctx, [] {}};
  if (auto* rs = dynamic_cast<ReplayStream*>(&c.stream)) watch = rs->WatchHangup(c.ctx);
  auto res = c.hub->Search(watch.ctx, req.sid, req);
  watch.disarm();
  if (!res) return ReplyError(c.stream, c.frame, res.error().Text());
  return Reply(c, *res);
}

}  // namespace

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
  auto target = hub.SessionInputTarget(sid);
  if (!target) return errors::Fail(target.error());
  if (!*target) return errors::Ok();
  const std::string to = "h:" + **target;
  const errors::Error err =
      errors::WrapAll(ErrHarnessTarget.Text() + ": vormel message send " + to, {ErrHarnessTarget});
  std::string from;
  if (auto party = hub.CallerParty(who)) from = party->address;
  rec.SessionDecision(verb, sid, from, to, protocol::PolicyCheckResponse{false, "none", "", err.Text()});
  hub.RecordRefusal(from, to, verb, err.Text());
  return errors::Fail(err);
}

const std::map<std::string, VerbHandler, std::less<>>& VerbTable() {
  static const std::map<std::string, VerbHandler, std::less<>> table = {
      {"devices.list", DevicesList},
      {"devices.approve", DevicesApprove},
      {"devices.role", DevicesRole},
      {"devices.label", DevicesLabel},
      {"devices.revoke", DevicesRevoke},
      {"session.watch", [](const VerbCall&) -> errors::Status { return errors::Fail(ErrBecomesWatch); }},
      {"session.follow", [](const VerbCall&) -> errors::Status { return errors::Fail(ErrBecomesFollow); }},
      {"session.screen", [](const VerbCall&) -> errors::Status { return errors::Fail(ErrBecomesScreen); }},
      {"session.sync", [](const VerbCall&) -> errors::Status { return errors::Fail(ErrBecomesSync); }},
      {"session.deliver", SessionDeliver},
      {"session.harness", SessionHarness},
      {"session.takes", SessionTakes},
      {"session.search", SessionSearch},
  };
  return table;
}

}  // namespace vormel::serve
