/*
 * Fronts a holder backend for one user. Sessions are minted with random ids and spawned through
 * the backend, and rename, end, purge, history and metadata calls pass to it, with their errors
 * mapped or wrapped. Listing builds each row from the backend's record, side records read from the
 * session folder (cached by file status for ended sessions), attachment state and agent state. It
 * also compares aliveness with the previous listing to emit "dead" events. New wires the event and
 * attach callbacks, starts agent state and then applies options. SidLock hands out per-session
 * mutexes, and version stamps are compared as major.minor.patch.
 */
#include "daemon/internal/broker/broker.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/last_attach/last_attach.h"

namespace vormel::broker {

// Sentinel errors; AttentionDir and SessionMeta turn the backend's ErrNotExist into
// ErrSessionNotFound.
const errors::Error ErrSessionNotFound = errors::New("broker: session not found");
const errors::Error ErrStatusUnrecognised = errors::New("broker: session status unrecognised");
const errors::Error ErrAwayNoReestablish =
    errors::New("broker: session has no live holder and an away attach does not re-establish it");
const errors::Error ErrSessionStopped =
    errors::New("session stopped: a user stop is final; it is never re-established or restarted");
const errors::Error ErrTooOldForSync = errors::New("holder too old for session.sync");
const errors::Error ErrReadOnlyDevice = errors::New("read-only device");
const errors::Error ErrReadOnly = errors::New("read-only");
const errors::Error ErrNotWriter = errors::New("not the writer");
const errors::Error ErrNoPendingTake = errors::New("no pending take request");
const errors::Error ErrNoPendingJoin = errors::New("no pending join request");
const errors::Error ErrJoinPending = errors::New("join pending");
const errors::Error ErrJoinRefused = errors::New("join refused");
const errors::Error ErrSessionGone = errors::New("session gone");
const errors::Error ErrTimeout = errors::New("timeout");
const errors::Error ErrTakePending = errors::New("take already pending");
const errors::Error ErrTakeCancelled = errors::New("take cancelled");
const errors::Error ErrTakeRefused = errors::New("take refused");
const errors::Error ErrJoinsUnavailable = errors::New("broker: joins unavailable: no session dir");

// Each Option is a closure that New runs on the broker after construction, so WithClock and
// WithReach replace the constructor's defaults.
Option WithConnLog(std::shared_ptr<conn_log::Writer> writer) {
  return [w = std::move(writer)](Broker& b) { b.conn_log_ = w; };
}

Option WithDaemonVersion(std::string stamp) {
  return [s = std::move(stamp)](Broker& b) { b.daemon_version_ = s; };
}

Option WithNeighbours(Neighbours neighbours) {
  return [n = std::move(neighbours)](Broker& b) { b.neighbours_ = n; };
}

// The clock is read as whole seconds, as the default one counts them.
Option WithClock(std::function<std::int64_t()> now) {
  return [n = std::move(now)](Broker& b) { b.now_ = n; };
}

// A null store keeps the default.
Option WithReach(std::shared_ptr<access_policy::Store> store) {
  return [s = std::move(store)](Broker& b) {
    if (s) b.reach_ = s;
  };
}

// The default clock counts seconds of osys::Now, and the default access store is built with null
// arguments.
Broker::Broker(spawn::HolderBackend* hb, std::string user) : hb_(hb), user_(std::move(user)) {
  now_ = [] { return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count(); };
  reach_ = std::make_shared<access_policy::Store>(nullptr, nullptr, nullptr);
}

// Callbacks capture the raw broker pointer; options run last, after StartAgentState has run with
// the constructor's defaults.
std::unique_ptr<Broker> Broker::New(spawn::HolderBackend* hb, std::string user, std::vector<Option> options) {
  std::unique_ptr<Broker> b(new Broker(hb, std::move(user)));
  Broker* self = b.get();
  b->events_.SetDivert([self](const protocol::SessionEvent& ev) { self->DivertSessionEvent(ev); });
  b->hosted_.touch = [self](std::string_view key) { self->AttachChanged(key); };
  b->events_.SetTouch([self](std::string_view sid) { self->AttachChanged(sid); });
  b->StartAgentState();
  for (auto& opt : options) opt(*b);
  return b;
}

// Notification, hosted work and background tasks stop, and the tasks are waited for, before the
// ACP turn work ends and the backend's stream counter is unset.
Broker::~Broker() {
  StopNotify();
  hosted_.Stop();
  tasks_.Stop();
  tasks_.Wait();
  // After the tasks: a rebuild task may still reach the turn queue.
  EndACPWork();
  // The backend outlives this broker: its stream counter must not.
  if (hosted_.backend != nullptr) hosted_.backend->HarnessStreamsCountedBy({});
}

void Broker::AttachChanged(std::string_view sid) {
  LinkAttachChanged(sid);
  if (neighbours_.attach_changed) neighbours_.attach_changed(sid);
}

void Broker::DropActivity(std::string_view sid) {
  last_active_.Forget(sid);
  DropAgentActivity(sid);
}

// The two aqua refusals come back unwrapped, so callers can match them as they are; any other
// error gets the context prefix.
errors::Error Broker::WrapUnlessAquaRefusal(const errors::Error& err, std::string_view context) const {
  if (errors::Is(err, spawn::ErrNoAquaHost)) return spawn::ErrNoAquaHost;
  if (errors::Is(err, spawn::ErrAquaUnsupported)) return spawn::ErrAquaUnsupported;
  return errors::Wrap(context, err);
}

// Sixteen random bytes become 32 lowercase hex digits, two per byte (0x0a gives "0a"). genesis_mu_
// lets one PersistSpawn of this broker run at a time; a failure is wrapped unless it is an aqua
// refusal.
errors::Result<Broker::Created> Broker::CreateWithPID(const spawn::RequestContext& ctx, tenant_types::WinSize size,
                                                      const tenant_types::TermEnv& env,
                                                      const tenant_types::TermColors& colors, bool aqua,
                                                      std::string_view shell, std::string_view opened_kind) {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return errors::Fail(errors::Wrap("broker: mint sid", raw.error()));
  std::string sid;
  for (std::uint8_t b : *raw) sid += fmt::format("{:02x}", b);
  errors::Result<int> pid = 0;
  {
    std::lock_guard genesis(genesis_mu_);
    pid = hb_->PersistSpawn(ctx, user_, sid, size, env, colors, aqua, shell, opened_kind);
  }
  if (!pid) return errors::Fail(WrapUnlessAquaRefusal(pid.error(), "broker: persist-spawn"));
  return Created{sid, *pid};
}

errors::Result<std::string> Broker::Create(const spawn::RequestContext& ctx, tenant_types::WinSize size,
                                           const tenant_types::TermEnv& env, const tenant_types::TermColors& colors,
                                           bool aqua, std::string_view shell, std::string_view opened_kind) {
  auto c = CreateWithPID(ctx, size, env, colors, aqua, shell, opened_kind);
  if (!c) return errors::Fail(c.error());
  return c->sid;
}

errors::Status Broker::Rename(const spawn::RequestContext& ctx, std::string_view sid, std::string_view name) {
  auto st = hb_->RenameSession(ctx, user_, sid, name);
  // A user's name is final: the automatic names start over from it.
  if (st) ForgetAutoName(sid);
  return st;
}

// Activity is dropped only on success with mode 1.
errors::Status Broker::EndShell(const spawn::RequestContext& ctx, std::string_view sid, std::uint8_t mode) {
  auto st = hb_->EndShell(ctx, user_, sid, mode);
  if (st && mode == 1) DropActivity(sid);
  return st;
}

errors::Status Broker::Purge(const spawn::RequestContext& ctx, std::string_view sid) {
  ForgetRoles(sid);  // even when the purge then fails
  return hb_->PurgeSession(ctx, user_, sid);
}

errors::Result<tenant_types::HistoryPage> Broker::ReadHistory(const spawn::RequestContext& ctx, std::string_view sid,
                                                              std::int64_t from, std::optional<std::int64_t> max) {
  return hb_->ReadHistory(ctx, user_, sid, from, max);
}

errors::Result<tenant_types::OutputSnapshot> Broker::SnapshotOutput(const spawn::RequestContext& ctx,
                                                                    std::string_view sid, std::int64_t since) {
  return hb_->SnapshotOutput(ctx, user_, sid, since);
}

// ErrNotExist becomes ErrSessionNotFound; other failures are wrapped.
errors::Result<tenant_types::SessionMeta> Broker::SessionMeta(const spawn::RequestContext& ctx, std::string_view sid) {
  auto m = hb_->SessionMeta(ctx, user_, sid);
  if (!m) {
    if (errors::Is(m.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap("broker: session meta", m.error()));
  }
  return m;
}

// Only a session still marked live, not alive, and whose holder is gone is marked interrupted; if
// marking fails, the failure is logged and the stored status stands.
std::string Broker::ReconciledStatus(const spawn::RequestContext& ctx, const session_metadata::SessionInfo& rec) {
  const std::string& status = rec.Meta.Status;
  if (status != session_metadata::kStatusLive || rec.Alive || !rec.HolderGone) return status;
  if (auto st = hb_->MarkInterrupted(ctx, user_, rec.Meta.Sid); !st) {
    log::Warn("broker: mark interrupted failed", {{"sid", rec.Meta.Sid}, {"err", st.error()}});
    return status;
  }
  return std::string(session_metadata::kStatusInterrupted);
}

namespace {

// A file as lstat saw it: a file replaced, rewritten or touched differs.
struct FileId {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileId& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
           same(ctime, o.ctime);
  }
};

// A missing file gives a FileId with present false, so absence can be cached too; any other lstat
// error gives nothing, which turns the cache off for that call.
std::optional<FileId> FileIdOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return FileId{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (errno == ENOENT) return FileId{};
  return std::nullopt;
}

// The side records of a row, as read from its session folder.
struct SideRecords {
  std::int64_t holder_last_attached = 0;
  std::optional<last_attach::Record> last;
  std::optional<protocol::SessionCreator> creator;
};

// What an earlier listing read of an ended session's side records, with the
// files as they were then: while they are the same files, a row reads the
// same from them (an ended session's holder is gone, and its records are
// replaced whole), so a listing of many ended sessions does not open three
// files for each.
struct KnownSide {
  FileId holder, last, creator;
  SideRecords read;
};
std::mutex known_side_mu;
std::map<std::string, KnownSide, std::less<>> known_side;  // by session folder

// Indexed as ids: 0 holder, 1 last attach, 2 creator; each is appended to the folder path, hence
// the leading slash.
constexpr const char* kSideFiles[] = {"/holder.json", "/last_attach.json", "/created_by.json"};

// creator: reads the created_by record.
SideRecords ReadSideRecords(std::string_view sid, const std::string& dir, bool ended,
                            const std::function<std::optional<protocol::SessionCreator>()>& creator) {
  std::optional<FileId> ids[3];
  bool all = ended;
  for (int i = 0; ended && i < 3; ++i) {
    ids[i] = FileIdOf(dir + kSideFiles[i]);
    all = all && ids[i].has_value();
  }
  if (all) {
    std::lock_guard l(known_side_mu);
    auto it = known_side.find(dir);
    if (it != known_side.end() && it->second.holder == *ids[0] && it->second.last == *ids[1] &&
        it->second.creator == *ids[2]) {
      return it->second.read;
    }
  }
  SideRecords r;
  if (auto hs = holder_state::Load(dir + "/holder.json"); hs) r.holder_last_attached = hs->LastAttachedAt;
  auto last = last_attach::Read(dir);
  if (last) {
    r.last = std::move(*last);
  } else if (!errors::Is(last.error(), last_attach::ErrNoRecord)) {
    log::Warn("broker: last-attach record unreadable", {{"sid", sid}, {"err", last.error()}});
  }
  r.creator = creator();
  std::lock_guard l(known_side_mu);
  if (all) {
    known_side[dir] = KnownSide{*ids[0], *ids[1], *ids[2], r};
  } else {
    known_side.erase(dir);
  }
  return r;
}

// The parent is the first folder up to and including its last slash: "/s/abc" gives "/s/". Cached
// folders under it that the listing lacks are dropped; an empty listing, or a first folder with no
// slash, drops nothing.
void ForgetSideRecords(const std::vector<session_metadata::SessionInfo>& listed) {
  // Folders of this account's sessions folder that the listing no longer has.
  if (listed.empty()) return;
  const std::string& first = listed.front().Dir;
  const std::string parent = first.substr(0, first.rfind('/') + 1);
  if (parent.empty()) return;
  std::set<std::string_view> dirs;
  for (const auto& rec : listed) dirs.insert(rec.Dir);
  std::lock_guard l(known_side_mu);
  // Map order keeps every folder with the prefix contiguous from lower_bound.
  for (auto it = known_side.lower_bound(parent); it != known_side.end() && it->first.starts_with(parent);) {
    it = dirs.contains(it->first) ? std::next(it) : known_side.erase(it);
  }
}

}  // namespace

// last_interact_at starts from the metadata and is replaced by the holder's LastAttachedAt when
// that is non-zero. Side records are read only when the folder is known, and cached only for a
// state other than live.
protocol::SessionInfo Broker::Row(const session_metadata::SessionInfo& rec, std::string state) {
  const session_metadata::Meta& m = rec.Meta;
  protocol::SessionInfo row;
  row.sid = m.Sid;
  row.name = m.Name;
  row.name_source = m.EffectiveNameSource();
  row.shell = m.Shell;
  if (!m.ShellName.empty()) row.shell_info = m.ShellIdentity();
  row.cols = m.Cols;
  row.rows = m.Rows;
  row.created_at = m.CreatedAt;
  row.last_interact_at = m.LastAttachedAt;
  SideRecords side;
  if (!rec.Dir.empty()) {
    side = ReadSideRecords(m.Sid, rec.Dir, state != session_metadata::kStatusLive,
                           [&] { return CreatorOf(m.Sid, rec.Dir); });
    if (side.holder_last_attached != 0) row.last_interact_at = side.holder_last_attached;
  }
  row.state = std::move(state);
  row.restart_count = 0;
  row.disk_bytes = rec.DiskBytes;
  row.output_bytes = rec.OutputBytes;
  row.last_output_at = rec.LastOutputAt;
  row.alive = rec.Alive;
  row.holder_pid = m.HolderPID;
  row.holder_version = m.HolderVersion;
  row.aqua = m.Aqua;
  row.opened_kind = m.OpenedKind;
  row.cwd = m.Cwd;

  AttachedInfo shown = AttachedInfoOf(m.Sid);
  row.connected = shown.any;
  if (shown.any) {
    row.attached_by = shown.who.By;
    row.attached_kind = shown.who.Kind;
    row.attached_fp = shown.who.FP;
    row.attached_client_version = shown.who.Version;
    row.attached_via = shown.who.Via;
  }
  if (!rec.Dir.empty()) {
    if (const auto& last = side.last) {
      row.last_attached_by = last->By;
      row.last_attached_fp = last->FP;
      row.last_attached_via = last->Via;
      row.last_attached_kind = last->Kind;
      row.last_attached_at = last->At;
    }
    row.created_by = side.creator;
  }
  row.writer = Writer(m.Sid);
  row.viewers = ViewerCount(m.Sid);
  row.connections = Connections(m.Sid);
  row.take = PendingTake(m.Sid);
  row.pending_joins = PendingJoins(m.Sid);
  // Agent state counts as live only when the reconciled state is.
  FillAgentState(row, rec, row.state == session_metadata::kStatusLive);
  return row;
}

// A "dead" event goes out, and roles are forgotten, only for a session alive in the previous
// listing and not alive now; a session missing from this listing just leaves the record, and the
// first listing emits nothing.
errors::Result<std::vector<protocol::SessionInfo>> Broker::List(const spawn::RequestContext& ctx) {
  auto recs = hb_->ListSessions(ctx, user_);
  if (!recs) return errors::Fail(errors::Wrap("broker: list sessions", recs.error()));
  std::vector<protocol::SessionInfo> rows;
  rows.reserve(recs->size());
  for (const auto& rec : *recs) rows.push_back(Row(rec, ReconciledStatus(ctx, rec)));
  ForgetSideRecords(*recs);

  std::lock_guard lock(alive_mu_);
  std::map<std::string, bool, std::less<>> now_alive;
  for (const auto& row : rows) {
    auto it = last_alive_.find(row.sid);
    if (it != last_alive_.end() && it->second && !row.alive) {
      events_.Emit(protocol::SessionEvent{.sid = row.sid, .event = "dead"});
      ForgetRoles(row.sid);
    }
    now_alive[row.sid] = row.alive;
  }
  last_alive_ = std::move(now_alive);
  return rows;
}

// A full List runs, so this may emit "dead" events as well.
errors::Result<protocol::SessionInfo> Broker::Get(const spawn::RequestContext& ctx, std::string_view sid) {
  auto rows = List(ctx);
  if (!rows) return errors::Fail(rows.error());
  for (auto& row : *rows) {
    if (row.sid == sid) return std::move(row);
  }
  return errors::Fail(ErrSessionNotFound);
}

// Gives the backend's optional stats as they are; an unknown sid fails with ErrSessionNotFound.
errors::Result<std::optional<session_statistics::Stats>> Broker::Stats(const spawn::RequestContext& ctx,
                                                                       std::string_view sid) {
  auto recs = hb_->ListSessions(ctx, user_);
  if (!recs) return errors::Fail(errors::Wrap("broker: stats list", recs.error()));
  for (const auto& rec : *recs) {
    if (rec.Meta.Sid == sid) return rec.Stats;
  }
  return errors::Fail(ErrSessionNotFound);
}

// Created on first use and shared, so two callers for one sid lock the same mutex; a holder keeps
// its mutex alive after DropSidLock removes the entry.
std::shared_ptr<std::mutex> Broker::SidLock(std::string_view sid) {
  std::lock_guard lock(sid_locks_mu_);
  auto it = sid_locks_.find(sid);
  if (it != sid_locks_.end()) return it->second;
  auto mu = std::make_shared<std::mutex>();
  sid_locks_.emplace(std::string(sid), mu);
  return mu;
}

void Broker::DropSidLock(std::string_view sid) {
  std::lock_guard lock(sid_locks_mu_);
  if (auto it = sid_locks_.find(sid); it != sid_locks_.end()) sid_locks_.erase(it);
}

// Takes an optional leading "v" and three dot-separated non-negative integers; text after the
// patch number is ignored, so "v1.2.3-rc1" gives 1.2.3, while "1.2" or a number too large for int
// gives nothing.
std::optional<Semver> StampedSemver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  int parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    auto r = std::from_chars(p, end, parts[i]);
    if (r.ec != std::errc() || parts[i] < 0) return std::nullopt;
    p = r.ptr;
  }
  return Semver{parts[0], parts[1], parts[2]};
}

// "dev" passes for any wanted version; an unparsable stamp on either side fails. Otherwise major,
// minor and patch compare in turn: "1.4.0" against "1.3.9" passes on the minor, "1.3.8" against
// "1.3.9" fails.
bool HolderAtLeast(std::string_view have, std::string_view want) {
  if (have == "dev") return true;
  auto h = StampedSemver(have);
  auto w = StampedSemver(want);
  if (!h || !w) return false;
  if (h->major != w->major) return h->major > w->major;
  if (h->minor != w->minor) return h->minor > w->minor;
  return h->patch >= w->patch;
}

}  // namespace vormel::broker
