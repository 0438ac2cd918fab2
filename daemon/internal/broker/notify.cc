// Notices published by callers, read and subscribed to, and the older
// per-session notifications turned into state notices. Who may publish and
// see what is the grant store's decision; the board only keeps and fans out.
#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

// A project id, optionally with "/feature". The lenient address parser
// would also read "<project>/<feature>" as box/session-name; a valid ref
// (which has no "@" or ":") is taken as the ref it is.
bool IsProjectRef(std::string_view s) { return bool(protocol::ValidateMessageRef(s)); }

// Gives the text before the first slash, or the whole ref when there is none; "demo/03-ui" gives
// "demo".
std::string_view ProjectOfRef(std::string_view ref) { return ref.substr(0, ref.find('/')); }

// Gives an empty Self when the address does not parse, leaving Resolve without a user or box.
access_policy::Self SelfOfAddress(std::string_view address) {
  if (auto a = protocol::ParseAddress(address)) return {a->User, a->Box};
  return {};
}

// The size refusal in the words clients see; any other error as it is.
errors::Error FieldsError(const errors::Error& err, const protocol::NoticeFields& fields) {
  // Reports ErrNoticeFieldsOver only when the fields really encode past MaxNoticeFieldsBytes; any
  // other validation failure passes through unchanged.
  if (!fields.empty()) {
    if (auto enc = json::Marshal(fields); enc && enc->size() > protocol::MaxNoticeFieldsBytes) {
      return ErrNoticeFieldsOver;
    }
  }
  return err;
}

// The site name of a site key ("foo" of a device named site-foo).
std::optional<std::string> SiteName(const access_policy::Party& p) {
  // Foreign parties and non-device addresses have no site. A device named just "site-" gives an
  // empty name.
  if (p.Foreign) return std::nullopt;
  auto a = protocol::ParseAddress(p.Address);
  if (!a || a->Tag != "d" || !a->Name.starts_with("site-")) return std::nullopt;
  return a->Name.substr(5);
}

}  // namespace

// Replaces the shared view under its mutex. Readers copy the pointer and then read the view
// without the lock.
void Broker::StoreNoticeView(std::shared_ptr<const SessionView> view) {
  std::lock_guard lock(notice_view_mu_);
  notice_view_ = std::move(view);
}

// Lists sessions afresh for one request. A failed listing returns a lookup that finds nothing and
// leaves the stored view as it was. A successful one also replaces the view that ViewedSession
// reads.
access_policy::SessionLookup Broker::ListNoticeView(const spawn::RequestContext& ctx) {
  auto view = std::make_shared<SessionView>();
  if (auto recs = hb_->ListSessions(ctx, user_)) {
    view->infos = std::move(*recs);
    view->ok = true;
  }
  std::shared_ptr<const SessionView> shared = view;
  if (view->ok) StoreNoticeView(shared);
  return [this, shared](std::string_view name) -> std::optional<access_policy::SessionFacts> {
    if (!shared->ok) return std::nullopt;
    return FactsIn(shared->infos, name);
  };
}

// Reads only the stored view and never lists, so it can run inside the board's viewer. Before any
// view exists, every name is unknown.
std::optional<access_policy::SessionFacts> Broker::ViewedSession(std::string_view name) {
  std::shared_ptr<const SessionView> view;
  {
    std::lock_guard lock(notice_view_mu_);
    view = notice_view_;
  }
  if (!view || !view->ok) return std::nullopt;
  return FactsIn(view->infos, name);
}

NoticeSender Broker::NoticeSenderOf(const spawn::RequestContext& ctx, const AttachIdentity& who) {
  return NoticeSender{CallerParty(ctx, who), who.FP};
}

// Project refs are kept verbatim, so project notices keep the ref as their subject. Anything else
// resolves against the sender's user and box; for example, "s:box" becomes <user>@<box>/s:box.
errors::Result<std::string> Broker::CanonicalSubject(std::string_view subject, const access_policy::Self& self,
                                                     const access_policy::SessionLookup& lookup) {
  if (IsProjectRef(subject)) return std::string(subject);
  auto p = access_policy::Resolve(subject, self.User, self.Box, lookup);
  if (!p) return errors::Fail(p.error());
  return p->Address;
}

// A project ref, with or without a feature, becomes the party "project:<project>", so grants are
// judged per project: "demo/03-ui" resolves as "project:demo".
errors::Result<access_policy::Party> Broker::SubjectParty(std::string_view subject, const access_policy::Self& self,
                                                          const access_policy::SessionLookup& lookup) {
  std::string target(subject);
  if (IsProjectRef(subject)) target = "project:" + std::string(ProjectOfRef(subject));
  return access_policy::Resolve(target, self.User, self.Box, lookup);
}

// Site keys never reach the grant store: they may publish exactly site.<their name> and nothing
// else. For other senders, site.* topics are judged against the topic itself and all other topics
// against the subject, with Use recording the grant's use.
errors::Status Broker::MayPublish(audit::Recorder* rec, std::string_view topic, std::string_view subject,
                                  const access_policy::SessionLookup& lookup, const NoticeSender& sender) {
  const auto& from = sender.Party;
  if (auto site = SiteName(from)) {
    if (topic == "site." + *site) return errors::Ok();
    return errors::Fail(
        errors::New(gofmt::Sprintf("site key %s%s may publish only %s%s", "site-", *site, "site.", *site)));
  }
  const std::string_view target = topic.starts_with("site.") ? topic : subject;
  auto to = SubjectParty(target, SelfOfAddress(from.Address), lookup);
  if (!to) return errors::Fail(to.error());
  auto d = reach_->Use("publish", from, *to);
  if (d.allowed) return errors::Ok();
  // A session may wake itself whatever the grants say.
  if (rec != nullptr && topic == "session.wake" && !from.Foreign && !from.Address.empty() && from.Address == subject) {
    access_policy::Decision self_wake;
    self_wake.allowed = true;
    self_wake.rule = "self-wake";
    rec->PolicyDecision(from.Address, subject, "publish", self_wake);
    return errors::Ok();
  }
  return errors::Fail(errors::New(d.reason));
}

// from_fp is set only for a fingerprint in full form. The id and "at" come from the same second of
// the broker clock.
protocol::Notice Broker::StampNotice(std::string_view topic, std::string_view subject,
                                     const protocol::NoticeFields& fields, std::int64_t ttl,
                                     const NoticeSender& sender) {
  const auto now = notice_board::Clock::time_point(std::chrono::seconds(now_()));
  protocol::Notice n;
  n.v = 1;
  n.id = protocol::NewID(now);
  n.class_ = sender.Party.Class;
  n.from.address = sender.Party.Address;
  if (auto a = protocol::ParseAddress(sender.Party.Address)) n.from.box_fp = a->Box;
  if (protocol::IsFullFingerprint(sender.FP)) n.from_fp = sender.FP;
  n.topic = std::string(topic);
  n.subject = std::string(subject);
  n.fields = fields;
  n.at = gotime::UTCStamp(now);
  n.ttl_s = ttl;
  return n;
}

errors::Result<protocol::NotifyPublishResponse> Broker::PublishNotice(const spawn::RequestContext& ctx,
                                                                      audit::Recorder* rec, const NoticeSender& sender,
                                                                      const protocol::NotifyPublishRequest& req) {
  // Daemon-only topics are refused here but not in PublishAs. Enqueued notifications and session
  // notify lines go through PublishAs, and that is how they can publish session.state.
  if (auto st = req.Validate(); !st) return errors::Fail(FieldsError(st.error(), req.fields));
  if (DaemonOnlyTopic(req.topic)) return errors::Fail(ErrDaemonOnlyTopic);
  return PublishAs(ctx, rec, sender, req);
}

errors::Result<protocol::NotifyPublishResponse> Broker::PublishAs(const spawn::RequestContext& ctx,
                                                                  audit::Recorder* rec, const NoticeSender& sender,
                                                                  const protocol::NotifyPublishRequest& req) {
  // The subject is made canonical before the permission check, so grants see full addresses. A
  // refusal is recorded in the message store before the call fails. After stamping, the notice is
  // validated again, and coalesced tells the caller that the board held it for a later flush.
  auto lookup = ListNoticeView(ctx);
  const auto self = SelfOfAddress(sender.Party.Address);
  auto subject = CanonicalSubject(req.subject, self, lookup);
  if (!subject) return errors::Fail(subject.error());
  if (auto st = MayPublish(rec, req.topic, *subject, lookup, sender); !st) {
    Messages().RecordRefusal(sender.Party.Address, req.topic, "publish", st.error().Text());
    return errors::Fail(st.error());
  }
  auto n = StampNotice(req.topic, *subject, req.fields, req.ttl_s, sender);
  if (auto st = n.Validate(); !st) return errors::Fail(FieldsError(st.error(), n.fields));
  auto coalesced = Notices().Publish(n);
  if (!coalesced) return errors::Fail(gofmt::Errorf("notice not published: %w", coalesced.error()));
  protocol::NotifyPublishResponse out{.id = n.id, .coalesced = *coalesced};
  // A closed project's grants are ended only when there is a recorder and a valid project id. The
  // notice is already published if ending fails, so the error names its id.
  if (n.topic == "project.state" && rec != nullptr) {
    auto it = n.fields.find("state");
    const auto project = ProjectOfRef(n.subject);
    if (it != n.fields.end() && it->second.kind() == json::Value::Kind::String && it->second.text() == "closed" &&
        protocol::ValidateHarnessProject(project)) {
      if (auto ended = EndProjectGrants(rec, sender.Party.Address, project); !ended) {
        return errors::Fail(gofmt::Errorf("notice %s published, but %w", n.id, ended.error()));
      }
    }
  }
  return out;
}

notice_board::Viewer Broker::NoticeViewer(const access_policy::Party& caller) {
  return [this, caller](const protocol::Notice& n) {
    const auto self = caller.SelfOf();
    // Decided without recording a grant's use: the board asks under its
    // mutex, for every subscriber of every notice.
    if (auto topic = access_policy::Resolve(n.topic, self.User, self.Box, nullptr); topic && topic->Topic) {
      // A grant on the topic suffices when the topic resolves to a topic party. Otherwise the
      // subject's party decides, with sessions looked up only in the stored view.
      if (reach_->Decide("see", caller, *topic).allowed) return true;
    }
    auto to = SubjectParty(n.subject, self, [this](std::string_view name) { return ViewedSession(name); });
    return to && reach_->Decide("see", caller, *to).allowed;
  };
}

errors::Result<notice_board::Selection> Broker::NoticeSelection(const spawn::RequestContext& ctx,
                                                                const access_policy::Party& caller,
                                                                const std::vector<std::string>& topics,
                                                                const std::vector<std::string>& subjects) {
  // Topics pass through as given. Any subjects are made canonical with a fresh listing, and the
  // first one that fails to resolve fails the whole selection; with no subjects, nothing is
  // listed.
  notice_board::Selection sel;
  sel.Topics = topics;
  if (subjects.empty()) return sel;
  auto lookup = ListNoticeView(ctx);
  const auto self = SelfOfAddress(caller.Address);
  for (const auto& s : subjects) {
    auto c = CanonicalSubject(s, self, lookup);
    if (!c) return errors::Fail(c.error());
    sel.Subjects.push_back(std::move(*c));
  }
  return sel;
}

errors::Result<Broker::NoticeStream> Broker::SubscribeNotices(const spawn::RequestContext& ctx,
                                                              const AttachIdentity& who,
                                                              const protocol::NotifySubscribeRequest& req) {
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto caller = CallerParty(ctx, who);
  auto sel = NoticeSelection(ctx, caller, req.topics, req.subjects);
  if (!sel) return errors::Fail(sel.error());
  // The caller's address is passed as the keep key only when the request asks to keep.
  return Notices().Subscribe(std::move(*sel), NoticeViewer(caller), req.keep ? caller.Address : std::string());
}

errors::Result<protocol::NotifyLatestResponse> Broker::LatestNotices(const spawn::RequestContext& ctx,
                                                                     const AttachIdentity& who,
                                                                     const protocol::NotifyLatestRequest& req) {
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto caller = CallerParty(ctx, who);
  auto sel = NoticeSelection(ctx, caller, req.topics, req.subjects);
  if (!sel) return errors::Fail(sel.error());
  return protocol::NotifyLatestResponse{.notices = Notices().Latest(*sel, NoticeViewer(caller))};
}

// Returns true when the id was already claimed (a duplicate, so nothing is published) and false
// once published. The origin counts as a terminal session only if the listing succeeds, the sid is
// valid and the session is listed. Otherwise a live hosted harness holding that sid takes over, or
// the session is not found.
errors::Result<bool> Broker::NotifyEnqueue(const spawn::RequestContext& ctx, audit::Recorder* rec,
                                           const NoticeSender& sender, const protocol::NotifyEnqueueRequest& req) {
  bool terminal = false;
  if (auto recs = hb_->ListSessions(ctx, user_); recs && IsSid(req.origin_sid)) {
    terminal = FactsIn(*recs, req.origin_sid).has_value();
  }
  if (!terminal) {
    // A program inside a hosted harness carries the harness's id.
    if (auto h = LiveHostedHarnessOfSid(ctx, req.origin_sid)) {
      return EnqueueForHostedHarness(ctx, rec, sender, req, *h);
    }
    return errors::Fail(ErrSessionNotFound);
  }
  auto mapped = EnqueuedPublish(req.origin_sid, req.notification);
  if (!mapped) return errors::Fail(mapped.error());
  // The id is claimed before publishing and released on failure, so a refused publish can be
  // retried under the same id.
  if (!shim_.Claim(req.notification.id)) return true;
  protocol::NotifyPublishRequest pub{.topic = mapped->topic, .subject = mapped->subject, .fields = mapped->fields};
  if (auto r = PublishAs(ctx, rec, sender, pub); !r) {
    shim_.Release(req.notification.id);  // so that a retry can publish
    return errors::Fail(r.error());
  }
  return false;
}

// The sender is the session's own address, resolved with live session facts and carrying no
// fingerprint. Without an own address, or for a code that maps to nothing, the line is dropped
// silently; publish failures are only logged.
void Broker::PublishSentLine(std::string_view sid, const notify_store::SentLine& line) {
  auto subject = OwnAddress(user_, host_fp_, "s", sid);
  if (!subject) return;
  auto mapped = LegacyPublish(line.Code, line.Ref, "", *subject);
  if (!mapped) return;
  auto live = [this](std::string_view name) { return FactsOf(context::Background(), name); };
  auto party = SubjectParty(*subject, {user_, host_fp_}, live);
  if (!party) return;
  NoticeSender sender{*party, ""};
  protocol::NotifyPublishRequest pub{.topic = mapped->topic, .subject = mapped->subject, .fields = mapped->fields};
  if (auto r = PublishAs(context::Background(), nullptr, sender, pub); !r) {
    log::Warn("vormeld: a session's notify line was not published",
              {{"sid", std::string(sid)}, {"code", line.Code}, {"err", r.error()}});
  }
}

}  // namespace vormel::broker
