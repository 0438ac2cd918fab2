// Join requests of viewer keys: a key enrolled as viewer reads a session
// only once a writing device approved it there (or an unattended writer
// lets it in); approvals are kept per session in joins.json.
#include "core/json/json.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::broker {

namespace {

// How long EnsureJoined blocks; reaching it refuses the request.
constexpr auto kJoinWait = std::chrono::hours(24);
constexpr std::string_view kJoinsFile = "joins.json";

// Maps a viewer fingerprint to the time of its approval; the optional keeps a file without the key
// apart from an empty map.
struct JoinsFile {
  std::optional<std::map<std::string, std::int64_t>> approved;
  VORMEL_JSON(JoinsFile, "broker.joinsFile", json::F(&S::approved, "approved"));
};

// A missing file reads as no approvals; any other read or parse failure is wrapped and returned.
errors::Result<JoinsFile> ReadJoins(const std::string& dir) {
  JoinsFile f;
  auto data = tenant_types::ReadFile(dir + "/" + std::string(kJoinsFile));
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return f;
    return errors::Fail(errors::Wrap("broker: joins read", data.error()));
  }
  if (auto st = json::Unmarshal(*data, f); !st) return errors::Fail(errors::Wrap("broker: joins parse", st.error()));
  return f;
}

}  // namespace

// Without a dir resolver joins cannot be kept; a session whose directory doesn't exist is reported
// as ErrSessionNotFound.
errors::Result<std::string> Broker::JoinsDir(std::string_view sid) {
  auto* dirs = DirResolver();
  if (dirs == nullptr) return errors::Fail(ErrJoinsUnavailable);
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap("broker: joins dir", dir.error()));
  }
  return dir;
}

// Takes the same per-sid lock as Remember, so a check never interleaves with an update of the
// file.
errors::Result<bool> Broker::IsApproved(const std::string& dir, std::string_view sid, std::string_view fp) {
  auto mu = SidLock(sid);
  std::lock_guard lock(*mu);
  auto f = ReadJoins(dir);
  if (!f) return errors::Fail(f.error());
  return f->approved && f->approved->contains(std::string(fp));
}

// Read-modify-write under the per-sid lock; approving a key again overwrites its time, and the
// file is replaced atomically with mode 0600.
errors::Status Broker::Remember(const std::string& dir, std::string_view sid, std::string_view fp) {
  auto mu = SidLock(sid);
  std::lock_guard lock(*mu);
  auto f = ReadJoins(dir);
  if (!f) return errors::Fail(f.error());
  if (!f->approved) f->approved.emplace();
  (*f->approved)[std::string(fp)] = Now();
  auto text = json::Marshal(*f);
  if (!text) return errors::Fail(errors::Wrap("broker: joins marshal", text.error()));
  if (auto st = atomic_file::Write(dir + "/" + std::string(kJoinsFile), *text, 0600); !st) {
    return errors::Fail(errors::Wrap("broker: joins write", st.error()));
  }
  return errors::Ok();
}

// Keeps one pending request per fingerprint per session: a repeat returns the first request's id,
// adds its waiter and emits nothing; the join_request event is sent outside roles_mu_.
Broker::FiledJoin Broker::FileJoin(std::string_view sid, const AttachIdentity& who, std::shared_ptr<Latch> waiter) {
  FiledJoin out;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    auto& j = r.joins[who.FP];
    out.existed = j != nullptr;
    // Ids start at 1 because ResolveJoin treats 0 as matching any request.
    if (!j) j = std::make_shared<PendingJoin>(PendingJoin{++req_seq_, who, std::chrono::system_clock::now(), {}});
    if (waiter) j->waiters.push_back(std::move(waiter));
    out.id = j->id;
    // Automatic only when the current writer is unattended.
    out.automatic = r.writer && r.writer->Unattended();
  }
  if (!out.existed) {
    events_.Emit(protocol::SessionEvent{.sid = std::string(sid),
                                        .event = "join_request",
                                        .from_device = who.LastAttachBy(),
                                        .fp = who.FP,
                                        .req_id = out.id});
  }
  return out;
}

// Only viewer-role identities are gated; an unrecorded viewer files a request and blocks until it
// is answered, refused at kJoinWait, or the context ends.
errors::Status Broker::EnsureJoined(const context::Context& ctx, std::string_view sid, const AttachIdentity& who) {
  if (who.Role != kRoleViewer) return errors::Ok();
  auto dir = JoinsDir(sid);
  if (!dir) return errors::Fail(dir.error());
  auto approved = IsApproved(*dir, sid, who.FP);
  if (!approved) return errors::Fail(approved.error());
  if (*approved) return errors::Ok();

  auto waiter = std::make_shared<Latch>();
  auto [id, existed, automatic] = FileJoin(sid, who, waiter);
  // Only the caller that filed a new request approves it automatically; a failed Remember is
  // ignored, so the viewer still gets in.
  if (!existed && automatic) {
    (void)Remember(*dir, sid, who.FP);  // the approval stands for this stream even unrecorded
    ResolveJoin(sid, who.FP, id, true);
  }
  // kDone means the context ended: the waiter is removed, but an answer that fired in the meantime
  // still counts; kTick means the wait ran out and the request is refused for every waiter.
  switch (waiter->Wait(ctx, kJoinWait)) {
    case Latch::Wake::kDone:
      DropJoinWaiter(sid, who.FP, waiter);
      if (waiter->Fired()) break;  // answered meanwhile
      return errors::Fail(ctx.Err());
    case Latch::Wake::kTick: ResolveJoin(sid, who.FP, id, false); return errors::Fail(ErrJoinRefused);
    case Latch::Wake::kFired: break;
  }
  // Outcome is empty on approval and ErrJoinRefused on refusal.
  if (auto err = waiter->Outcome()) return errors::Fail(err);
  return errors::Ok();
}

// Variant that never blocks: it returns ErrJoinPending unless the key is already recorded, or was
// approved automatically and Remember succeeded.
errors::Status Broker::RequestJoin(std::string_view sid, const AttachIdentity& who) {
  if (who.Role != kRoleViewer) return errors::Ok();
  auto dir = JoinsDir(sid);
  if (!dir) return errors::Fail(dir.error());
  auto approved = IsApproved(*dir, sid, who.FP);
  if (!approved) return errors::Fail(approved.error());
  if (*approved) return errors::Ok();
  auto [id, existed, automatic] = FileJoin(sid, who, nullptr);
  if (!existed && automatic && Remember(*dir, sid, who.FP)) {
    ResolveJoin(sid, who.FP, id, true);
    return errors::Ok();
  }
  return errors::Fail(ErrJoinPending);
}

// Records the approval before resolving and ignores whether a request was pending, so a key can be
// approved ahead of its request; req_id 0 matches any pending one.
errors::Status Broker::ApproveJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id,
                                   const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return errors::Fail(ErrReadOnlyDevice);
  auto dir = JoinsDir(sid);
  if (!dir) return errors::Fail(dir.error());
  if (auto st = Remember(*dir, sid, fp); !st) return st;
  ResolveJoin(sid, fp, req_id, true);
  return errors::Ok();
}

// Refusal records nothing on disk, so the key may ask again later.
errors::Status Broker::RefuseJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id,
                                  const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return errors::Fail(ErrReadOnlyDevice);
  if (ResolveJoin(sid, fp, req_id, false)) return errors::Ok();
  return errors::Fail(ErrNoPendingJoin);
}

// Removes the pending entry under the lock and fires its waiters after releasing it; an id that
// doesn't match leaves the request in place.
bool Broker::ResolveJoin(std::string_view sid, std::string_view fp, std::uint64_t req_id, bool answer) {
  std::shared_ptr<PendingJoin> j;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr) return false;
    auto it = r->joins.find(std::string(fp));
    if (it == r->joins.end() || !it->second || (req_id != 0 && req_id != it->second->id)) return false;
    j = std::move(it->second);
    r->joins.erase(it);
    DropIfEmptyLocked(sid);
  }
  for (const auto& w : j->waiters) w->Fire(answer ? errors::Error() : ErrJoinRefused);
  return true;
}

// When the last waiter leaves, the request goes too, so a cancelled wait does not leave it pending
// for writers to answer.
void Broker::DropJoinWaiter(std::string_view sid, std::string_view fp, const std::shared_ptr<Latch>& waiter) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr) return;
  auto it = r->joins.find(std::string(fp));
  if (it == r->joins.end() || !it->second) return;
  std::erase(it->second->waiters, waiter);
  if (it->second->waiters.empty()) {
    r->joins.erase(it);
    DropIfEmptyLocked(sid);
  }
}

// Counts distinct fingerprints with a request open on the session.
int Broker::PendingJoins(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  return r == nullptr ? 0 : int(r->joins.size());
}

}  // namespace vormel::broker
