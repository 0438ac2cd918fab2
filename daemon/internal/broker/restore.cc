// Saved roles: roles.json keeps who wrote (and in which mode) and which
// client was bound, so that after the account's process is replaced the
// returning clients get their places back within a short window.
#include <unistd.h>

#include <cerrno>

#include "core/json/json.h"
#include "core/log/log.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::broker {

namespace {

constexpr std::string_view kRolesFile = "roles.json";
// The window is counted in the units of Now(): a reservation loaded at time t stays open while
// Now() < t + 15.
constexpr std::int64_t kRestoreWindow = 15;
// One second past the window, so the timer never settles a window early.
constexpr std::chrono::seconds kRestoreTimer{16};

// The on-disk form of a RoleRecord; empty fields are left out of the JSON, and a record whose
// fields are all empty is never written.
struct RolesFile {
  std::string bound_client_id;
  std::string writer_client_id;
  std::string writer_mode;
  VORMEL_JSON(RolesFile, "broker.roleRecord", json::F(&S::bound_client_id, "bound_client_id", json::OmitEmpty),
              json::F(&S::writer_client_id, "writer_client_id", json::OmitEmpty),
              json::F(&S::writer_mode, "writer_mode", json::OmitEmpty));
};

// Sessions whose id starts with "harness:" get no roles file: no path is resolved and nothing is
// read, written or removed.
bool Harness(std::string_view sid) { return sid.starts_with("harness:"); }

}  // namespace

// Replaceable hook for the restore task: it returns the negation of ctx.WaitFor(d), and only a
// true result lets the task settle the window.
std::function<bool(const context::Context& ctx, std::chrono::seconds d)> RestoreTimer =
    [](const context::Context& ctx, std::chrono::seconds d) { return !ctx.WaitFor(d); };

// Once set, RolesChangedLocked, WriteRoleRecord and RemoveRoleRecord stop touching disk; nothing
// shown here clears the flag.
void Broker::FreezeRoles() { frozen_.store(true); }

// Bound comes from the binding's client id and writer from the current writer, but only when that
// writer has a client id; e.g. a writer claimed with an empty ClientID leaves writer and mode
// empty.
Broker::RoleRecord Broker::RecordOf(const SidRoles& r) const {
  RoleRecord rec;
  if (r.binding != 0) {
    if (auto c = r.clients.find(r.binding); c != r.clients.end()) rec.bound = c->second->client_id;
  }
  if (r.writer && !r.writer->who.ClientID.empty()) {
    rec.writer = r.writer->who.ClientID;
    rec.mode = r.writer->mode;
  }
  if (r.restore) {
    // A reservation not used yet is carried into the next record.
    if (rec.bound.empty()) rec.bound = r.restore->bound_cid;
    // The reserved writer is carried only when the live state names no writer and no mode, so a
    // present writer always wins over the reservation.
    if (rec.writer.empty() && rec.mode.empty() && !r.restore->writer_cid.empty()) {
      rec.writer = r.restore->writer_cid;
      rec.mode = r.restore->mode;
    }
  }
  return rec;
}

// The mode latch fires on every call, even for frozen or harness sessions; the file is written
// only when the record differs from the last one persisted.
void Broker::RolesChangedLocked(std::string_view sid) {
  CloseModeLocked(sid);
  if (frozen_.load() || Harness(sid)) return;
  SidRoles* r = FindRoles(sid);
  if (r == nullptr) return;
  RoleRecord rec = RecordOf(*r);
  if (rec == r->persisted) return;
  r->persisted = rec;
  WriteRoleRecord(sid, rec);
}

std::optional<std::string> Broker::RoleRecordPath(std::string_view sid) {
  if (Harness(sid)) return std::nullopt;
  auto* dirs = DirResolver();
  if (dirs == nullptr) return std::nullopt;
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) return std::nullopt;
  return *dir + "/" + std::string(kRolesFile);
}

void Broker::WriteRoleRecord(std::string_view sid, const RoleRecord& rec) {
  // An empty record deletes the file instead of writing "{}"; RemoveRoleRecord does its own frozen
  // check.
  if (rec.Empty()) return RemoveRoleRecord(sid);
  if (frozen_.load()) return;
  auto path = RoleRecordPath(sid);
  if (!path) return;
  auto text = json::Marshal(RolesFile{rec.bound, rec.writer, rec.mode});
  // A marshal failure and a write failure end up in the same status; either is only logged and the
  // in-memory roles stay as they are.
  errors::Status st = text ? atomic_file::Write(*path, *text, 0600) : errors::Fail(text.error());
  if (!st) log::Warn("broker: roles record not written", {{"sid", sid}, {"err", st.error()}});
}

void Broker::RemoveRoleRecord(std::string_view sid) {
  if (frozen_.load()) return;
  auto path = RoleRecordPath(sid);
  if (!path) return;
  // A file that is already gone is not worth a warning.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    log::Warn("broker: roles record not removed", {{"sid", sid}, {"err", errors::PathError("remove", *path, errno)}});
  }
}

std::optional<Broker::RoleRecord> Broker::ReadRoleRecord(std::string_view sid) {
  auto path = RoleRecordPath(sid);
  if (!path) return std::nullopt;
  auto data = tenant_types::ReadFile(*path);
  if (!data) return std::nullopt;
  RolesFile f;
  if (!json::Unmarshal(*data, f)) return std::nullopt;
  RoleRecord rec{f.bound_client_id, f.writer_client_id, f.writer_mode};
  if (rec.Empty()) return std::nullopt;
  // Any mode other than write or auto-write read from disk is treated as plain write.
  if (rec.mode != protocol::ModeWrite && rec.mode != protocol::ModeAutoWrite) rec.mode = protocol::ModeWrite;
  return rec;
}

void Broker::LoadRestoreLocked(std::string_view sid, SidRoles& r) {
  // The file is read at most once per session until ForgetRoles erases the roles_read_ entry.
  if (Harness(sid) || roles_read_.contains(sid)) return;
  roles_read_.emplace(sid);
  auto rec = ReadRoleRecord(sid);
  if (!rec) return;
  r.persisted = *rec;
  // The reservation's deadline is taken from the clock now, for example Now() = 100 gives until =
  // 115.
  r.restore = std::make_shared<RoleRestore>(RoleRestore{rec->writer, rec->mode, rec->bound, Now() + kRestoreWindow});
  // The task captures its own copy of RestoreTimer, so replacing the hook later does not affect
  // timers already started.
  auto st = tasks_.Go([this, sid = std::string(sid), timer = RestoreTimer](const context::Context& ctx) {
    if (timer(ctx, kRestoreTimer)) SettleRestore(sid);
  });
  // Without the timer the window still ends at the next client attach or
  // take tick after it.
  if (!st) log::Warn("broker: restore timer not started", {{"sid", sid}, {"err", st.error()}});
}

// Each reserved role is used once: the writer slot is cleared when the matching client attaches
// even if it has no read-only relay to promote, and the binding is cleared even when the client is
// not eligible. Returns true only when the binding was set here.
bool Broker::RestoreClientLocked(std::string_view sid, SidRoles& r, std::uint64_t attach_id, RoleNote& note) {
  auto c = r.clients.find(attach_id);
  if (!r.restore || c == r.clients.end()) return false;
  RoleRestore& res = *r.restore;
  const std::string& cid = c->second->client_id;
  if (!res.writer_cid.empty() && res.writer_cid == cid && !r.writer) {
    res.writer_cid.clear();
    if (auto ro = r.read_only.find(attach_id); ro != r.read_only.end()) {
      GiveLocked(sid, r, ro->second, res.mode, protocol::TakeRestore, note);
    }
  }
  bool bound = false;
  if (!res.bound_cid.empty() && res.bound_cid == cid) {
    res.bound_cid.clear();
    if (c->second->eligible) {
      r.binding = attach_id;
      bound = true;
    }
  }
  // With both reservations used up the window closes early, before its timer.
  if (res.writer_cid.empty() && res.bound_cid.empty()) r.restore.reset();
  return bound;
}

// Ends the window: with no binding yet, the earliest eligible client is bound, and then that
// client may take the free writer role in auto-write mode.
bool Broker::EndGraceLocked(std::string_view sid, SidRoles& r, RoleNote& note) {
  r.restore.reset();
  if (r.binding == 0) r.binding = EarliestEligible(r);
  return ClaimBoundLocked(sid, r, note);
}

bool Broker::SettleExpiredLocked(std::string_view sid, SidRoles& r, RoleNote& note) {
  // Settles at Now() == until exactly, matching the strict Now() < until test that kept the window
  // open.
  if (!r.restore || Now() < r.restore->until) return false;
  EndGraceLocked(sid, r, note);
  RolesChangedLocked(sid);
  return true;
}

// Events and tickets gathered under roles_mu_ are published after the lock is released.
void Broker::SettleRestore(std::string_view sid) {
  RoleNote note;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr || !SettleExpiredLocked(sid, *r, note)) return;
    DropIfEmptyLocked(sid);
  }
  FlushNote(sid, note);
}

}  // namespace vormel::broker
