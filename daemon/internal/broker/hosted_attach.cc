// How clients and agents touch a hosted harness beyond its record: stream
// admission against the account's session limit, the harness key's writer
// and viewers, takes, the connections that feed a harness stream (its
// terminal engine, a sync feed, a closed replay, transcript pages), the
// access decision on a harness address, and attention signals.
#include "core/osys/osys.h"
#include "core/protocol/address.h"
#include "core/protocol/session_records.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/harness_report/harness_report.h"

namespace vormel::broker {

namespace {

// The holder lead of the sync mode (-3, big-endian); a harness's terminal
// engine takes the same leads.
constexpr char kSyncLead[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xfd'};

}  // namespace

// Fails without a backend. The backend applies the account's session limit, then the stream is
// registered under the harness key and AddAttach's result is returned.
errors::Result<std::uint64_t> Broker::AdmitHostedHarnessStream(std::string_view ref, const AttachIdentity& who,
                                                               std::function<void()> cancel) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  // Check and register as one step, so that concurrent admissions count
  // each other.
  std::lock_guard admit(hosted_.admit_mu);
  // The backend counts open streams through OpenHostedHarnessStreams, bound in WithHarnessBackend,
  // which reads attached_. That is why registration must happen under the same admit_mu as the
  // check.
  if (auto st = hosted_.backend->HarnessAdmitStream(user_); !st) return errors::Fail(st.error());
  return AddAttach(HarnessKey(ref), who, std::move(cancel));
}

// attached_ is ordered, so every key starting with "harness:" lies in one run beginning at
// lower_bound of the prefix. The walk stops at the first key outside it and sums the attachments
// of each harness key.
int Broker::OpenHostedHarnessStreams() {
  std::lock_guard lock(attach_mu_);
  int n = 0;
  for (auto it = attached_.lower_bound(kHarnessKeyPrefix); it != attached_.end() && IsHarnessKey(it->first); ++it) {
    n += static_cast<int>(it->second.size());
  }
  return n;
}

// Returns whether the caller became the writer. A caller that does not want to write, has the
// viewer role, or meets an existing writer joins read-only; joining never displaces a writer. The
// event is emitted only after roles_mu_ is released.
bool Broker::JoinHostedHarness(std::string_view ref, const AttachIdentity& who, std::uint64_t attach_id, Relay relay,
                               bool wants_write) {
  const std::string key = HarnessKey(ref);
  std::unique_lock lock(roles_mu_);
  SidRoles& r = RolesFor(key);
  if (!wants_write || who.Role == kRoleViewer || r.writer) {
    r.read_only[attach_id] = std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{who, attach_id, std::move(relay), Now()});
    RolesChangedLocked(key);
    lock.unlock();
    EmitHostedHarness(key, "attached", "viewer", who);
    return false;
  }
  ClaimLocked(lock, key, r, attach_id, std::move(relay), who);  // releases the lock
  EmitHostedHarness(key, "attached", "writer", who);
  return true;
}

// Only announces a viewer attachment; the role table is not touched.
void Broker::NoteHostedHarnessStream(std::string_view ref, const AttachIdentity& who) {
  EmitHostedHarness(HarnessKey(ref), "attached", "viewer", who);
}

// Viewers never take. Returns true if the caller already writes. A take needs an existing
// read-only entry with a Gate. A current writer of another identity blocks the take unless IdleFor
// says it is idle. The caller then moves to writer, the previous writer is demoted and the new
// writer's gate is opened.
bool Broker::TakeHostedHarness(std::string_view ref, const AttachIdentity& who, std::uint64_t attach_id) {
  if (who.Role == kRoleViewer) return false;
  const std::string key = HarnessKey(ref);
  {
    std::unique_lock lock(roles_mu_);
    SidRoles* r = FindRoles(key);
    if (r == nullptr) return false;
    if (r->writer && r->writer->attach_id == attach_id) return true;
    auto ro = r->read_only.find(attach_id);
    if (ro == r->read_only.end() || !ro->second->relay.Gate) return false;
    auto prev = r->writer;
    if (prev && !SameIdentity(prev->who, who) && !IdleFor(*prev, who)) return false;
    auto w = LeaveReadOnlyLocked(*r, ro->second);
    w->last_input = 0;  // until its relay reports input
    r->writer = w;
    DemoteLocked(*r, prev);
    w->relay.Gate(true);
    RolesChangedLocked(key);
  }
  EmitHostedHarness(key, "role", "writer", who);
  return true;
}

// offset is an absolute stream position and Data starts at Baseline. skip is offset minus Baseline
// clamped to 0..size. With Baseline 1000 and 500 bytes: offset 1200 gives skip 200 and replays 300
// bytes from 1200; offset 900 replays everything from 1000; offset 2000 gives an empty replay at
// 1500.
errors::Result<std::unique_ptr<Stream>> Broker::HostedHarnessReplay(std::string_view ref, std::int64_t offset) {
  auto out = hosted_.backend->HarnessRead(user_, ref);
  if (!out) return errors::Fail(out.error());
  const auto size = static_cast<std::int64_t>(out->Data.size());
  const std::int64_t skip = std::clamp<std::int64_t>(offset - out->Baseline, 0, size);
  auto s = NewReplayConnAt(out->Baseline + skip, std::string(out->Data.begin() + skip, out->Data.end()));
  if (!s) return errors::Fail(errors::Wrap("broker: harness replay", errors::LastErrno()));
  return s;
}

// A live harness is connected; any other state replays from the option's from_offset.
errors::Result<std::unique_ptr<Stream>> Broker::AttachHostedHarness(std::string_view ref,
                                                                    std::vector<AttachOption> options) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  AttachOptions opts;
  for (auto& o : options) o(opts);
  auto rec = hosted_.backend->HarnessRecord(user_, ref);
  if (!rec) return errors::Fail(rec.error());
  if (IsLiveHarnessState(rec->Info.state)) {
    auto conn = hosted_.backend->HarnessConnect(user_, *rec);
    if (conn) return NewConnStream(std::move(*conn));
    // It may have ended between the read and the connect: then it replays.
    auto again = hosted_.backend->HarnessRecord(user_, ref);
    // If the re-read fails or still shows the harness live, the connect error stands. Only a
    // harness seen to have ended falls through to the replay.
    if (!again || IsLiveHarnessState(again->Info.state)) {
      return errors::Fail(errors::Wrap("broker: harness connect", conn.error()));
    }
  }
  return HostedHarnessReplay(ref, opts.from_offset);
}

// Only a live harness has a sync feed, and a failed connect also reports no live screen. The
// eight-byte sync lead goes out first as the handshake. A stream whose handshake write fails is
// closed, not returned.
errors::Result<std::unique_ptr<Stream>> Broker::OpenHostedHarnessSync(std::string_view ref) {
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  auto rec = hosted_.backend->HarnessRecord(user_, ref);
  if (!rec) return errors::Fail(rec.error());
  if (!IsLiveHarnessState(rec->Info.state)) return errors::Fail(ErrNoLiveScreen);
  auto conn = hosted_.backend->HarnessConnect(user_, *rec);
  if (!conn) return errors::Fail(ErrNoLiveScreen);
  auto s = NewConnStream(std::move(*conn));
  if (auto st = s->Write(std::string_view(kSyncLead, sizeof kSyncLead)); !st) {
    s->Close();
    return errors::Fail(errors::Wrap("broker: harness sync handshake", st.error()));
  }
  return s;
}

errors::Result<tenant_types::HistoryPage> Broker::ReadHostedHarnessHistory(std::string_view ref, std::int64_t from,
                                                                           std::optional<std::int64_t> max) {
  // Without a backend nothing is read; otherwise the page comes straight from the backend.
  if (hosted_.backend == nullptr) return errors::Fail(ErrHarnessesUnavailable);
  return hosted_.backend->HarnessHistory(user_, ref, from, max);
}

// An address that does not resolve is denied with rule "none" and the resolution error's text as
// the reason. A local caller with the same non-empty address as the target is allowed as "self"
// without consulting the policy. Every other case goes to reach_ for the mode.
SessionReach Broker::ReachHostedHarnessFrom(const access_policy::Party& caller, std::string_view address,
                                            std::string_view mode, const access_policy::SessionLookup& lookup) {
  SessionReach r;
  r.From = caller;
  auto to = access_policy::Resolve(address, caller.addr.User, caller.addr.Box, lookup);
  if (!to) {
    r.Decision.allowed = false;
    r.Decision.rule = "none";
    r.Decision.reason = to.error().Text();
    return r;
  }
  r.To = std::move(*to);
  if (!caller.Foreign && !caller.ForeignUID && !caller.Address.empty() && caller.Address == r.To.Address) {
    r.Decision.allowed = true;
    r.Decision.rule = "self";
    return r;
  }
  r.Decision = reach_->Use(mode, r.From, r.To);
  return r;
}

SessionReach Broker::ReachHostedHarness(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                        std::string_view address, std::string_view mode) {
  // One listing, made at the first lookup, answers the whole decision.
  auto listed = std::make_shared<std::optional<std::vector<session_metadata::SessionInfo>>>();
  // The listing cache sits behind a shared_ptr so every copy of the lookup shares it. The first
  // name looked up lists the account's sessions; a failed listing is cached as an empty list.
  access_policy::SessionLookup lookup = [this, ctx, listed](std::string_view name) {
    if (!*listed) {
      auto recs = hb_->ListSessions(ctx, user_);
      *listed = recs ? std::move(*recs) : std::vector<session_metadata::SessionInfo>{};
    }
    return FactsIn(**listed, name);
  };
  // The party is built from the attach stamp; the foreign-UID flag, approval and role then come
  // from who.
  access_policy::Party caller = access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_, lookup);
  caller.ForeignUID = who.Stamp.ForeignUID;
  caller.Approved = who.Approved;
  caller.Role = who.Role;
  return ReachHostedHarnessFrom(caller, address, mode, lookup);
}

SessionReach Broker::ReachHostedHarnessAs(const spawn::RequestContext& ctx, const access_policy::Party& caller,
                                          std::string_view address, std::string_view mode) {
  // Same lazy single listing as ReachHostedHarness, for a caller whose party is already built.
  auto listed = std::make_shared<std::optional<std::vector<session_metadata::SessionInfo>>>();
  access_policy::SessionLookup lookup = [this, ctx, listed](std::string_view name) {
    if (!*listed) {
      auto recs = hb_->ListSessions(ctx, user_);
      *listed = recs ? std::move(*recs) : std::vector<session_metadata::SessionInfo>{};
    }
    return FactsIn(**listed, name);
  };
  return ReachHostedHarnessFrom(caller, address, mode, lookup);
}

errors::Status Broker::SignalHostedHarness(const spawn::HarnessRecord& rec, std::string_view kind,
                                           std::string_view text) {
  // The record's id stands in as the sid, so the request is validated as a signal to that harness.
  protocol::SessionSignalRequest req{.sid = rec.ID, .kind = std::string(kind), .text = std::string(text)};
  if (auto st = req.Validate(); !st) return st;
  return SignalAt(rec.ID, rec.Dir, kind, text, "", false);
}

errors::Status Broker::ReportHostedHarness(const spawn::HarnessRecord& rec,
                                           const protocol::SessionHarnessRequest& req) {
  // The caller's sid is replaced by the record's id. The report goes to the record's own folder
  // under that id's lock, with no session lookup, unlike ReportHarness.
  protocol::SessionHarnessRequest r = req;
  r.sid = rec.ID;
  if (auto st = r.Validate(); !st) return st;
  if (rec.Dir.empty()) return errors::Fail(errors::New("broker: harness report: the harness has no record folder"));
  errors::Status st = errors::Ok();
  {
    auto mu = SidLock(rec.ID);
    std::lock_guard lock(*mu);
    st = r.clear ? harness_report::Remove(rec.Dir)
                 : harness_report::Save(rec.Dir, r.harness, r.start_dir, r.session_id, r.transcript, osys::Now());
  }
  if (!st) return errors::Fail(errors::Wrap("broker: harness report", st.error()));
  return errors::Ok();
}

}  // namespace vormel::broker
