/*
 * Keeps an in-memory record of terminal sessions and, in FakeBackend, of harnesses, permission
 * requests and uploaded blobs, and answers the same calls a real backend would. Tests shape the
 * state through setters such as SetHolderAlive, SetScrollback, SetFailure or AddPermissionRequest,
 * and code under test reaches it through the backend calls. Those calls follow one order: check
 * the request context where one is taken, check the account, take mu_, count the call and apply
 * any injected failure (Enter), then look the session or harness up. All state, including
 * sessions_ and session_root_ used by both classes, sits behind the one mutex mu_. When a session
 * root is set, each change of a session's metadata is also written to meta.json in that session's
 * folder, and harness record folders are made there.
 */
#include "daemon/internal/testsupport/fake_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::testsupport {

namespace {

tenant_types::HistoryPage Page(const std::vector<std::string>& lines, std::int64_t first,
                               std::optional<std::int64_t> limit) {
  tenant_types::HistoryPage page;
  page.TotalLines = std::int64_t(lines.size());
  page.FirstLine = std::clamp<std::int64_t>(first, 0, page.TotalLines);
  std::int64_t end = page.TotalLines;
  if (limit && *limit >= 0) end = std::min(end, page.FirstLine + *limit);
  for (std::int64_t i = page.FirstLine; i < end; i++) {
    const std::string& l = lines[size_t(i)];
    page.Lines.emplace_back(l.begin(), l.end());
    page.Raw.insert(page.Raw.end(), l.begin(), l.end());
    page.Raw.push_back('\n');
  }
  return page;
}

// A connected pair: the caller gets one end, the fake keeps the other.
errors::Result<spawn::Conn> Pair(int& peer) {
  // Any descriptor already held in peer is closed before the new end replaces it, so a slot never
  // holds more than one. On failure peer is left as it was.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::Fail(errors::SyscallError("socketpair", errno));
  }
  if (peer >= 0) ::close(peer);
  peer = fds[1];
  return spawn::Conn(fds[0]);
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeHolderBackend

FakeHolderBackend::FakeHolderBackend(std::string account) : account_(std::move(account)) {}

// Every account-taking call goes through this exact comparison with the account given at
// construction, so a test can prove that the caller passes the right account.
errors::Status FakeHolderBackend::CheckAccount(std::string_view account) const {
  if (account != account_) {
    return errors::Fail(gofmt::Errorf("fake backend: account %q is not the serving account %q", account, account_));
  }
  return errors::Ok();
}

// Caller holds mu_. The call is counted even when it then fails. A stored error that tests false
// leaves the operation succeeding. Only ConnectHolder, ListSessions, MarkInterrupted,
// PersistSpawn, PurgeSession and Reestablish pass through here, so Calls and SetFailure mean
// nothing for the other operations.
errors::Status FakeHolderBackend::Enter(std::string_view op) {
  calls_[std::string(op)]++;
  auto it = failures_.find(op);
  if (it != failures_.end() && it->second) return errors::Fail(it->second);
  return errors::Ok();
}

// Caller holds mu_. Does nothing without a session root. The folder may already exist, so mkdir's
// result is ignored, and a failed save leaves only the disk copy stale.
void FakeHolderBackend::SaveMeta(const Session& s) {
  if (session_root_.empty()) return;
  std::string dir = session_root_ + "/" + s.meta.Sid;
  ::mkdir(dir.c_str(), 0700);
  (void)session_metadata::Save(dir + "/meta.json", s.meta);  // the in-memory record stays the truth
}

// The sid is validated first, so a malformed sid reports the validation error rather than
// not-exist. The pointer stays valid only while mu_ is held and the session is not erased.
errors::Result<FakeHolderBackend::Session*> FakeHolderBackend::Find(std::string_view sid) {
  if (auto st = tenant_types::ValidateSid(sid); !st) return errors::Fail(st.error());
  auto it = sessions_.find(sid);
  // Wraps the not-exist error like the real backend's missing session.
  if (it == sessions_.end())
    return errors::Fail(errors::Wrap(fmt::format("fake backend: no session {}", sid), errors::ErrNotExist));
  return &it->second;
}

// Shared by PersistSpawn and Reestablish, with mu_ held. Marks the session live, takes two fresh
// numbers from next_pid_ (holder, then leader: 100 gives holder 100, leader 101, next 102), stamps
// the current new-holder version, and returns the holder number. AquaDowngraded is set when aqua
// is asked for on a host without it.
int FakeHolderBackend::StartHolder(Session& s, tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                   bool aqua) {
  s.meta.Status = std::string(session_metadata::kStatusLive);
  s.meta.Cols = size.Cols;
  s.meta.Rows = size.Rows;
  s.meta.Term = env.Term.empty() ? std::string(kDefaultTerm) : env.Term;
  s.meta.ColorTerm = env.ColorTerm;
  s.meta.Lang = env.Lang;
  s.meta.Aqua = aqua;
  s.meta.AquaDowngraded = aqua && !aqua_host_;
  s.meta.HolderPID = next_pid_++;
  s.meta.LeaderPID = next_pid_++;
  s.meta.HolderVersion = new_holder_version_;
  s.alive = true;
  s.probe_unknown = false;
  holder_starts_++;
  SaveMeta(s);
  return int(s.meta.HolderPID);
}

void FakeHolderBackend::SetAquaHost(bool present) {
  std::lock_guard lock(mu_);
  aqua_host_ = present;
}

// This and the following per-session setters silently do nothing for an unknown or malformed sid.
void FakeHolderBackend::SetHolderAlive(std::string_view sid, bool alive) {
  std::lock_guard lock(mu_);
  if (auto s = Find(sid)) (*s)->alive = alive;
}

// BytesTotal is kept equal to the scrollback length. Nothing is written to disk.
void FakeHolderBackend::SetScrollback(std::string_view sid, std::string data) {
  std::lock_guard lock(mu_);
  if (auto s = Find(sid)) {
    (*s)->scrollback = std::move(data);
    (*s)->meta.BytesTotal = std::int64_t((*s)->scrollback.size());
  }
}

void FakeHolderBackend::SetHistory(std::string_view sid, std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  if (auto s = Find(sid)) (*s)->history = std::move(lines);
}

// Hands the stored peer end to the caller and leaves -1, so a later PurgeSession or ConnectHolder
// will not close it. The caller now owns it. Returns -1 for an unknown session or when no peer is
// stored.
int FakeHolderBackend::TakeHolderPeer(std::string_view sid) {
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return -1;
  return std::exchange((*s)->peer, -1);
}

std::optional<session_metadata::Meta> FakeHolderBackend::MetaOf(std::string_view sid) {
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return std::nullopt;
  return (*s)->meta;
}

int FakeHolderBackend::HolderStarts() {
  std::lock_guard lock(mu_);
  return holder_starts_;
}

// change runs while mu_ is held, and its result is then saved to disk like any other change.
void FakeHolderBackend::UpdateMeta(std::string_view sid, const std::function<void(session_metadata::Meta&)>& change) {
  std::lock_guard lock(mu_);
  if (auto s = Find(sid)) {
    change((*s)->meta);
    SaveMeta(**s);
  }
}

void FakeHolderBackend::SetProbeUnknown(std::string_view sid, bool unknown) {
  std::lock_guard lock(mu_);
  if (auto s = Find(sid)) (*s)->probe_unknown = unknown;
}

void FakeHolderBackend::SetNewHolderVersion(std::string version) {
  std::lock_guard lock(mu_);
  new_holder_version_ = std::move(version);
}

// Stays in force for every later call of op until replaced.
void FakeHolderBackend::SetFailure(std::string_view op, errors::Error err) {
  std::lock_guard lock(mu_);
  failures_[std::string(op)] = std::move(err);
}

// Counts only the calls made through Enter.
int FakeHolderBackend::Calls(std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// With a hook set, ConnectHolder passes it the fake's end of each new pair instead of storing it
// in the session. The fake never closes that end.
void FakeHolderBackend::SetOnConnect(std::function<void(std::string_view sid, int peer)> fn) {
  std::lock_guard lock(mu_);
  on_connect_ = std::move(fn);
}

// Context and account are checked before the lock, so those failures are neither counted nor
// subject to injected failures. An unknown sid still counts as a ConnectHolder call.
errors::Result<spawn::Conn> FakeHolderBackend::ConnectHolder(const spawn::RequestContext& ctx, std::string_view account,
                                                             std::string_view sid) {
  if (auto st = spawn::CheckContext(ctx, "connect holder"); !st) return errors::Fail(st.error());
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::function<void(std::string_view, int)> hook;
  int peer = -1;
  errors::Result<spawn::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto st = Enter("ConnectHolder"); !st) return errors::Fail(st.error());
    auto s = Find(sid);
    if (!s) return errors::Fail(s.error());
    // A session whose holder is marked dead refuses connections with ErrNoHolder.
    if (!(*s)->alive) return errors::Fail(errors::Wrap(fmt::format("fake backend: dial {}", sid), spawn::ErrNoHolder));
    hook = on_connect_;
    // Without a hook the fake's end replaces, and closes, any end already stored for the session.
    if (!hook) return Pair((*s)->peer);
    conn = Pair(peer);
  }
  // The hook runs after mu_ is released, so it may call back into the backend. It runs only when
  // the pair was made.
  if (conn) hook(sid, peer);
  return conn;
}

// Mode 1 is a user stop: it sets StoppedAt (to 1, if unset) and status closed. Mode 2 is an exit:
// it sets status exited, and is refused once a user stop happened. Any other mode fails before the
// lock. Both modes mark the holder dead but leave any stored peer open.
errors::Status FakeHolderBackend::EndShell(const spawn::RequestContext&, std::string_view account, std::string_view sid,
                                           std::uint8_t mode) {
  if (auto st = CheckAccount(account); !st) return st;
  if (mode != 1 && mode != 2) return errors::Fail(gofmt::Errorf("tenant/session: end: bad mode %d", mode));
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  if (mode == 2 && (*s)->meta.StoppedAt != 0) {
    return errors::Fail(gofmt::Errorf(
        "tenant/session: %s: session stopped: a user stop is final; it is never re-established or restarted", sid));
  }
  if (mode == 1 && (*s)->meta.StoppedAt == 0) (*s)->meta.StoppedAt = 1;
  (*s)->meta.Status = std::string(mode == 1 ? session_metadata::kStatusClosed : session_metadata::kStatusExited);
  (*s)->alive = false;
  SaveMeta(**s);
  return errors::Ok();
}

// When probe_unknown is set, both Alive and HolderGone are false, which reports liveness as
// unknown. Dir is filled only with a session root. Entries come in the map's key order.
errors::Result<std::vector<session_metadata::SessionInfo>> FakeHolderBackend::ListSessions(const spawn::RequestContext&,
                                                                                           std::string_view account) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  if (auto st = Enter("ListSessions"); !st) return errors::Fail(st.error());
  std::vector<session_metadata::SessionInfo> out;
  for (const auto& [sid, s] : sessions_) {
    session_metadata::SessionInfo info;
    info.Meta = s.meta;
    info.Alive = s.alive && !s.probe_unknown;
    info.HolderGone = !s.alive && !s.probe_unknown;
    info.OutputBytes = std::int64_t(s.scrollback.size());
    if (!session_root_.empty()) info.Dir = session_root_ + "/" + sid;
    out.push_back(std::move(info));
  }
  return out;
}

// Refused while the holder answers. A session that is no longer live is left as it is with
// success, so a second call changes nothing.
errors::Status FakeHolderBackend::MarkInterrupted(const spawn::RequestContext&, std::string_view account,
                                                  std::string_view sid) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  if (auto st = Enter("MarkInterrupted"); !st) return st;
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  if ((*s)->alive) return errors::Fail(errors::New("fake backend: holder answers"));
  if ((*s)->meta.Status != session_metadata::kStatusLive) return errors::Ok();
  (*s)->meta.Status = std::string(session_metadata::kStatusInterrupted);
  SaveMeta(**s);
  return errors::Ok();
}

// The sid is validated before the lock as well as inside Find, since a new session is made here
// without Find.
errors::Result<int> FakeHolderBackend::PersistSpawn(const spawn::RequestContext& ctx, std::string_view account,
                                                    std::string_view sid, tenant_types::WinSize size,
                                                    const tenant_types::TermEnv& env,
                                                    const tenant_types::TermColors& colors, bool aqua,
                                                    std::string_view shell, std::string_view opened_kind) {
  if (auto st = spawn::CheckContext(ctx, "persist spawn"); !st) return errors::Fail(st.error());
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  if (auto st = tenant_types::ValidateSid(sid); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  if (auto st = Enter("PersistSpawn"); !st) return errors::Fail(st.error());
  // Checked before operator[], which would otherwise insert an empty session under an existing
  // sid.
  if (sessions_.contains(sid)) return errors::Fail(gofmt::Errorf("fake backend: session %s exists", sid));
  Session& s = sessions_[std::string(sid)];
  s.meta.Sid = std::string(sid);
  s.meta.CreatedAt = 1;
  s.meta.Shell = std::string(shell);
  s.meta.ShellChosen = std::string(shell);
  // A context without a working folder records an empty Cwd.
  s.meta.Cwd = spawn::CwdFromContext(ctx).value_or("");
  s.meta.FG = colors.FG;
  s.meta.BG = colors.BG;
  s.meta.Cursor = colors.Cursor;
  s.meta.OpenedKind = std::string(opened_kind);
  return StartHolder(s, size, env, aqua);
}

// Only a dead holder in a non-live state can be purged. Its stored peer end is closed with it. The
// session folder on disk is not touched.
errors::Status FakeHolderBackend::PurgeSession(const spawn::RequestContext&, std::string_view account,
                                               std::string_view sid) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  if (auto st = Enter("PurgeSession"); !st) return st;
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  if ((*s)->alive) return errors::Fail(errors::New("fake backend: holder answers"));
  if ((*s)->meta.Status == session_metadata::kStatusLive)
    return errors::Fail(errors::New("fake backend: session is live"));
  if ((*s)->peer >= 0) ::close((*s)->peer);
  sessions_.erase(sessions_.find(sid));
  return errors::Ok();
}

// Serves the lines given by SetHistory, paged by Page. Neither this nor the other read calls go
// through Enter.
errors::Result<tenant_types::HistoryPage> FakeHolderBackend::ReadHistory(const spawn::RequestContext&,
                                                                         std::string_view account, std::string_view sid,
                                                                         std::int64_t first_line,
                                                                         std::optional<std::int64_t> line_limit) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  return Page((*s)->history, first_line, line_limit);
}

errors::Result<spawn::Bytes> FakeHolderBackend::ReadScrollback(const spawn::RequestContext&, std::string_view account,
                                                               std::string_view sid) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  return spawn::Bytes((*s)->scrollback.begin(), (*s)->scrollback.end());
}

// Only a dead holder can be brought back. StartHolder keeps Sid, Shell, colours, Cwd, name and
// StoppedAt, and resets the live fields and process numbers.
errors::Result<int> FakeHolderBackend::Reestablish(const spawn::RequestContext& ctx, std::string_view account,
                                                   std::string_view sid, tenant_types::WinSize size,
                                                   const tenant_types::TermEnv& env, bool aqua) {
  if (auto st = spawn::CheckContext(ctx, "re-establish"); !st) return errors::Fail(st.error());
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  if (auto st = Enter("Reestablish"); !st) return errors::Fail(st.error());
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  if ((*s)->alive) return errors::Fail(errors::New("fake backend: holder answers"));
  return StartHolder(**s, size, env, aqua);
}

// The name is validated before the lock. An empty name clears NameSource, any other name marks it
// "user".
errors::Status FakeHolderBackend::RenameSession(const spawn::RequestContext&, std::string_view account,
                                                std::string_view sid, std::string_view name) {
  if (auto st = CheckAccount(account); !st) return st;
  if (auto st = tenant_types::ValidateName(name); !st) return st;
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  (*s)->meta.Name = std::string(name);
  (*s)->meta.NameSource = name.empty() ? std::string() : std::string("user");
  SaveMeta(**s);
  return errors::Ok();
}

errors::Result<tenant_types::SessionMeta> FakeHolderBackend::SessionMeta(const spawn::RequestContext&,
                                                                         std::string_view account,
                                                                         std::string_view sid) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  // Alive here is the raw flag; probe_unknown does not affect it.
  return tenant_types::SessionMeta{(*s)->meta.HolderVersion, (*s)->alive, (*s)->meta.Cols, (*s)->meta.Rows};
}

// The offset is clamped to the scrollback. With 10 bytes, offset 4 gives bytes 4 to 9 with
// Baseline 4 and Total 10; offset -3 gives all bytes with Baseline 0; offset 20 gives none with
// Baseline 10.
errors::Result<tenant_types::OutputSnapshot> FakeHolderBackend::SnapshotOutput(const spawn::RequestContext&,
                                                                               std::string_view account,
                                                                               std::string_view sid,
                                                                               std::int64_t offset) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto s = Find(sid);
  if (!s) return errors::Fail(s.error());
  const std::string& out = (*s)->scrollback;
  std::int64_t from = std::clamp<std::int64_t>(offset, 0, std::int64_t(out.size()));
  tenant_types::OutputSnapshot snap;
  snap.Data.assign(out.begin() + from, out.end());
  snap.Baseline = from;
  snap.Total = std::int64_t(out.size());
  snap.Cols = (*s)->meta.Cols;
  snap.Rows = (*s)->meta.Rows;
  return snap;
}

// ---------------------------------------------------------------------------
// FakeBackend

FakeBackend::FakeBackend(std::string account) : FakeHolderBackend(std::move(account)) {}

// Only "starting" and "running" count as live. Every ending sets "exited".
bool FakeBackend::Live(const Harness& h) {
  return h.record.Info.state == "starting" || h.record.Info.state == "running";
}

// The ref is parsed first, so a malformed ref reports the parse error rather than no harness.
errors::Result<FakeBackend::Harness*> FakeBackend::FindHarness(std::string_view ref) {
  if (auto parsed = protocol::ParseHarnessRef(ref); !parsed) return errors::Fail(parsed.error());
  auto it = harnesses_.find(ref);
  if (it == harnesses_.end()) return errors::Fail(gofmt::Errorf("fake backend: no harness %s", ref));
  return &it->second;
}

void FakeBackend::SetSessionLimit(int limit) {
  std::lock_guard lock(mu_);
  session_limit_ = limit;
}

// Marks the permission list ended and bumps its version, which wakes HarnessPermissions waiters.
// Waiters are notified even for an unknown ref. An empty end_status later reads as "host-lost" in
// HarnessTurnEnded.
void FakeBackend::EndHarnessWith(std::string_view ref, std::string_view end_status) {
  std::lock_guard lock(mu_);
  if (auto h = FindHarness(ref)) {
    (*h)->record.Info.state = "exited";
    (*h)->end_status = std::string(end_status);
    (*h)->permissions.Ended = true;
    (*h)->permissions.Version++;
  }
  changed_.notify_all();
}

void FakeBackend::SetHarnessAgentPID(std::string_view ref, int pid) {
  std::lock_guard lock(mu_);
  if (auto h = FindHarness(ref)) (*h)->agent_pid = pid;
}

void FakeBackend::AddPermissionRequest(std::string_view ref, const protocol::PermissionRequest& request) {
  std::lock_guard lock(mu_);
  if (auto h = FindHarness(ref)) {
    (*h)->permissions.Entries.push_back(spawn::PermissionEntry{.ID = request.id, .State = "open", .Request = request});
    (*h)->permissions.Version++;
  }
  changed_.notify_all();
}

// Every entry with the id is closed for reason "deadline". The version is bumped even when no
// entry matched.
void FakeBackend::ClosePermissionRequest(std::string_view ref, std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto h = FindHarness(ref)) {
    for (auto& e : (*h)->permissions.Entries) {
      if (e.ID == id) {
        e.State = "closed";
        e.Reason = "deadline";
      }
    }
    (*h)->permissions.Version++;
  }
  changed_.notify_all();
}

void FakeBackend::SetSessionRoot(std::string root) {
  std::lock_guard lock(mu_);
  session_root_ = std::move(root);
}

// Only builds the path; nothing is created.
errors::Result<std::string> FakeBackend::SessionDir(std::string_view account, std::string_view sid) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  if (auto st = tenant_types::ValidateSid(sid); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  if (session_root_.empty()) return errors::Fail(errors::New("fake backend: no session root"));
  return session_root_ + "/" + std::string(sid);
}

std::optional<spawn::Bytes> FakeBackend::Blob(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(name);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

// The counter and limit are copied under mu_ and the counter runs outside it, so it may lock other
// objects. Without a counter no streams are open. With limit 2 and 2 open streams the stream is
// refused.
errors::Status FakeBackend::HarnessAdmitStream(std::string_view account) {
  if (auto st = CheckAccount(account); !st) return st;
  std::function<int()> count;
  int limit;
  {
    std::lock_guard lock(mu_);
    count = stream_count_;
    limit = session_limit_;
  }
  int open = count ? count() : 0;
  if (open >= limit) return errors::Fail(gofmt::Errorf("fake backend: session limit %d reached", limit));
  return errors::Ok();
}

// The fake's end is closed at once, so the caller gets a working descriptor whose reads see end of
// file.
errors::Result<spawn::Conn> FakeBackend::HarnessConnect(std::string_view account, const spawn::HarnessRecord& record) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto h = FindHarness(record.Info.harness);
  if (!h) return errors::Fail(h.error());
  if (!Live(**h)) return errors::Fail(spawn::ErrHarnessNotLive);
  int peer = -1;
  auto conn = Pair(peer);
  if (peer >= 0) ::close(peer);
  return conn;
}

// The endpoint argument is ignored.
errors::Status FakeBackend::HarnessEnd(std::string_view account, std::string_view ref,
                                       const std::optional<protocol::EndpointRef>&) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  (*h)->record.Info.state = "exited";
  (*h)->end_status = "ended";
  (*h)->permissions.Ended = true;
  (*h)->permissions.Version++;
  changed_.notify_all();
  return errors::Ok();
}

// An unknown project succeeds without doing anything. Unlike HarnessEnd, this leaves permission
// snapshots unchanged, so HarnessPermissions waiters keep waiting until their time runs out.
errors::Status FakeBackend::HarnessEndProject(std::string_view account, std::string_view project) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  for (auto& [ref, h] : harnesses_) {
    if (h.record.Info.project == project) {
      h.record.Info.state = "exited";
      h.end_status = "ended";
    }
  }
  changed_.notify_all();
  return errors::Ok();
}

// Pages the prompts that HarnessPrompt recorded as "message id: prompt".
errors::Result<tenant_types::HistoryPage> FakeBackend::HarnessHistory(std::string_view account, std::string_view ref,
                                                                      std::int64_t first_line,
                                                                      std::optional<std::int64_t> line_limit) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  return Page((*h)->prompts, first_line, line_limit);
}

errors::Result<tenant_types::OutputSnapshot> FakeBackend::HarnessRead(std::string_view account, std::string_view ref) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  // Returns the snapshot last set by SetHarnessOutput, empty until then.
  return (*h)->output;
}

// Total is baseline plus the data length: baseline 100 with 5 bytes gives 105.
void FakeBackend::SetHarnessOutput(std::string_view ref, std::string_view data, std::int64_t baseline) {
  std::lock_guard lock(mu_);
  if (auto h = FindHarness(ref)) {
    (*h)->output.Data.assign(data.begin(), data.end());
    (*h)->output.Baseline = baseline;
    (*h)->output.Total = baseline + static_cast<std::int64_t>(data.size());
  }
}

errors::Result<spawn::HarnessRecord> FakeBackend::HarnessRecord(std::string_view account, std::string_view ref) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  return (*h)->record;
}

// A wrong account reads as no record. The search is a linear scan over record ids.
std::optional<spawn::HarnessRecord> FakeBackend::HarnessRecordOfID(std::string_view account, std::string_view id) {
  if (!CheckAccount(account)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [ref, h] : harnesses_) {
    if (h.record.ID == id) return h.record;
  }
  return std::nullopt;
}

// An empty project lists every harness; any other project is validated first.
errors::Result<std::vector<spawn::HarnessRecord>> FakeBackend::HarnessRecords(std::string_view account,
                                                                              std::string_view project) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  if (!project.empty()) {
    if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  }
  std::lock_guard lock(mu_);
  std::vector<spawn::HarnessRecord> out;
  for (const auto& [ref, h] : harnesses_) {
    // No project selects every project.
    if (project.empty() || h.record.Info.project == project) out.push_back(h.record);
  }
  return out;
}

// A live harness with the same ref is refused. An exited one is replaced whole, losing its
// prompts, permissions, output, end status and agent pid, and it gets a new id.
errors::Result<spawn::HarnessRecord> FakeBackend::HarnessStart(std::string_view account,
                                                               const spawn::HarnessStart& start) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  auto parsed = protocol::ParseHarnessRef(start.Ref);
  if (!parsed) return errors::Fail(parsed.error());
  std::lock_guard lock(mu_);
  auto it = harnesses_.find(start.Ref);
  if (it != harnesses_.end() && Live(it->second)) {
    return errors::Fail(gofmt::Errorf("fake backend: harness %s is running", start.Ref));
  }
  Harness h;
  // 32 hex digits, as real harness ids are.
  h.record.ID = fmt::format("{:032x}", next_harness_id_++);
  // With a session root the record folder is real, so that attention and
  // reports can be written into it.
  if (session_root_.empty()) {
    h.record.Dir = "/fake/harnesses/" + start.Ref;
  } else {
    h.record.Dir = session_root_ + "/harness-" + h.record.ID;
    ::mkdir(h.record.Dir.c_str(), 0700);
  }
  h.record.Info.harness = start.Ref;
  h.record.Info.project = parsed->project;
  h.record.Info.name = parsed->name;
  h.record.Info.state = "running";
  h.record.Info.argv = start.Argv;
  h.record.Info.cwd = start.Cwd;
  h.record.Info.aqua = start.Aqua;
  h.record.Info.started_by = start.StartedBy;
  h.record.Info.transport = start.Transport;
  h.record.Info.agent = start.Agent;
  h.record.Info.context_tokens = start.ContextTokens;
  harnesses_[start.Ref] = h;
  return h.record;
}

void FakeBackend::HarnessStreamsCountedBy(std::function<int()> count) {
  std::lock_guard lock(mu_);
  stream_count_ = std::move(count);
}

// Only checks that a turn could be running; nothing changes.
errors::Status FakeBackend::HarnessCancel(std::string_view account, std::string_view ref) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  if (!Live(**h)) return errors::Fail(spawn::ErrNoTurn);
  return errors::Ok();
}

// Unknown and non-live harnesses both report ErrNoTurn. Each prompt ends its turn at once with
// "done" and "end_turn".
errors::Result<spawn::TurnResult> FakeBackend::HarnessPrompt(std::string_view account, std::string_view ref,
                                                             std::string_view message_id, std::string_view prompt) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h || !Live(**h)) return errors::Fail(spawn::ErrNoTurn);
  (*h)->prompts.push_back(fmt::format("{}: {}", message_id, prompt));
  return spawn::TurnResult{.State = "done", .StopReason = "end_turn"};
}

// The flag is true only for a known harness that is no longer live. A wrong account, unknown ref
// or live harness gives an empty result with false.
std::pair<spawn::TurnResult, bool> FakeBackend::HarnessTurnEnded(std::string_view account, std::string_view ref) {
  if (!CheckAccount(account)) return {{}, false};
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h || Live(**h)) return {{}, false};
  spawn::TurnResult r;
  r.State = "ended";
  r.Ended = (*h)->end_status.empty() ? "host-lost" : (*h)->end_status;
  return {r, true};
}

// Answers the first entry with the answer's id. A refusal needs no option. A selection must name
// an option the stored request offered, so an entry without a request accepts no selection.
// Success bumps the version and wakes waiters.
errors::Status FakeBackend::HarnessAnswer(std::string_view account, std::string_view ref,
                                          const spawn::PermissionAnswer& answer) {
  if (auto st = CheckAccount(account); !st) return st;
  std::lock_guard lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  for (auto& e : (*h)->permissions.Entries) {
    if (e.ID != answer.ID) continue;
    if (e.State == "closed") return errors::Fail(spawn::ErrPermissionClosed);
    if (e.State == "answered") return errors::Fail(spawn::ErrPermissionAnswered);
    if (!answer.Refused) {
      bool offered = false;
      if (e.Request) {
        for (const auto& o : e.Request->options) offered = offered || o.id == answer.Option;
      }
      if (!offered) return errors::Fail(spawn::ErrOptionNotOffered);
    }
    e.State = "answered";
    e.Outcome = answer.Refused ? "refused" : "selected";
    e.Option = answer.Option;
    e.By = answer.By;
    e.Reason = answer.Reason;
    (*h)->permissions.Version++;
    changed_.notify_all();
    return errors::Ok();
  }
  return errors::Fail(spawn::ErrNoSuchPermission);
}

// Long poll: returns once the version passes the caller's or the harness is removed, and after
// min(wait, 1 s) at the latest with the current snapshot either way. Liveness is checked only
// before waiting.
errors::Result<spawn::PermissionSnapshot> FakeBackend::HarnessPermissions(std::string_view account,
                                                                          std::string_view ref, std::uint64_t version,
                                                                          std::chrono::nanoseconds wait) {
  if (auto st = CheckAccount(account); !st) return errors::Fail(st.error());
  std::unique_lock lock(mu_);
  auto h = FindHarness(ref);
  if (!h) return errors::Fail(h.error());
  if (!Live(**h)) return errors::Fail(spawn::ErrHarnessNotLive);
  std::string key(ref);
  // A host answers after its own poll period at the latest, whatever the
  // caller allows.
  changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1)), [&] {
    auto it = harnesses_.find(key);
    return it == harnesses_.end() || it->second.permissions.Version > version;
  });
  // The wait releases mu_, so the harness is looked up again by a copied key rather than through
  // h.
  auto it = harnesses_.find(key);
  if (it == harnesses_.end()) return errors::Fail(gofmt::Errorf("fake backend: no harness %s", key));
  return it->second.permissions;
}

// Live sessions are searched before harnesses. A session leader gives kind "s", flagged when
// opened as "agent"; a harness agent gives kind "h", always flagged. A pid of zero or below, or a
// wrong account, finds nothing.
std::optional<tenant_types::Terminal> FakeBackend::TerminalOf(std::string_view account, int pid) {
  if (!CheckAccount(account) || pid <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [sid, s] : sessions_) {
    if (s.meta.Status == session_metadata::kStatusLive && s.meta.LeaderPID == pid) {
      return tenant_types::Terminal{"s", sid, s.meta.OpenedKind == "agent"};
    }
  }
  for (const auto& [ref, h] : harnesses_) {
    if (h.agent_pid == pid) return tenant_types::Terminal{"h", ref, true};
  }
  return std::nullopt;
}

// A cancelled context is refused before anything else. The name must be one path component other
// than "." or "..", and a second upload under the same name replaces the first.
errors::Status FakeBackend::WriteBlob(const spawn::RequestContext& ctx, std::string_view account, std::string_view name,
                                      const spawn::Bytes& data) {
  if (errors::Error err = ctx.ctx().Err()) return errors::Fail(err);
  if (auto st = CheckAccount(account); !st) return st;
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return errors::Fail(gofmt::Errorf("fake backend: bad upload name %q", name));
  }
  std::lock_guard lock(mu_);
  blobs_[std::string(name)] = data;
  return errors::Ok();
}

}  // namespace vormel::testsupport
