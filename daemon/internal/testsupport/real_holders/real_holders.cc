/*
 * A test tenant backend whose sessions each live in a folder under root_, served by a holder
 * engine on its own thread over a real shell on a pseudo-terminal. PersistSpawn and Reestablish
 * both end in Start, which builds a Live record and files it in live_ under mu_. Crash and the
 * destructor tear records down through Stop. The other methods work on the session folder's files
 * and socket and never touch live_.
 */
#include "daemon/internal/testsupport/real_holders/real_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::testsupport::real_holders {

// One running session. The engine thread uses the other members through a raw pointer, so Stop
// must join it before the record is destroyed.
struct Backend::Live {
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<holder::Listener> ln;
  std::unique_ptr<holder::PTY> pty;
  std::unique_ptr<testsupport::PtyShell> shell;
  context::Thread engine;
};

Backend::Backend(std::string root, std::int64_t ring_bytes) : root_(std::move(root)), ring_bytes_(ring_bytes) {}

// The records themselves are freed after this, when live_ is destroyed.
Backend::~Backend() {
  std::lock_guard lock(mu_);
  for (auto& [sid, h] : live_) Stop(*h);
}

// An unknown sid is ignored. The socket file and the folder stay on disk for Reestablish.
void Backend::Crash(std::string_view sid) {
  std::lock_guard lock(mu_);
  if (auto it = live_.find(std::string(sid)); it != live_.end()) {
    Stop(*it->second);
    live_.erase(it);
  }
}

// Reestablish counts before it calls Start, so a re-establishment whose Start failed is counted
// too.
int Backend::reestablished() const {
  std::lock_guard lock(mu_);
  return starts_;
}

errors::Result<spawn::Conn> Backend::ConnectHolder(const spawn::RequestContext& ctx, std::string_view,
                                                   std::string_view sid) {
  auto fd = osys::DialUnix(SessionDirOf(sid) + "/sock", ctx.ctx());
  if (!fd) {
    // Two cases both mean no holder: no socket file, or a file nobody listens on, as after Crash.
    // The error wraps ErrNoHolder with the dial error so callers can match either.
    if (errors::IsErrno(fd.error(), ENOENT) || errors::IsErrno(fd.error(), ECONNREFUSED)) {
      return errors::Fail(errors::WrapAll(fmt::format("test: dial {}: {}", sid, spawn::ErrNoHolder.Text()),
                                          {spawn::ErrNoHolder, fd.error()}));
    }
    return errors::Fail(fd.error());
  }
  return spawn::Conn(*fd);
}

errors::Result<std::vector<session_metadata::SessionInfo>> Backend::ListSessions(const spawn::RequestContext&,
                                                                                 std::string_view) {
  std::vector<session_metadata::SessionInfo> out;
  // An entry whose meta.json does not load is skipped rather than failing the whole list.
  for (const auto& name : testsupport::ListDir(root_)) {
    auto meta = session_metadata::Load(SessionDirOf(name) + "/meta.json");
    if (!meta) continue;
    session_metadata::SessionInfo info;
    info.Meta = *meta;
    auto probe = tenant::session::probeHolder(SessionDirOf(name) + "/sock");
    info.Alive = probe.alive;
    info.HolderGone = probe.gone;
    info.Dir = SessionDirOf(name);
    out.push_back(std::move(info));
  }
  return out;
}

errors::Status Backend::MarkInterrupted(const spawn::RequestContext&, std::string_view, std::string_view sid) {
  auto path = SessionDirOf(sid) + "/meta.json";
  auto meta = session_metadata::Load(path);
  if (!meta) return errors::Fail(meta.error());
  // Only a live session turns interrupted; any other status is left as it is and counts as
  // success.
  if (meta->Status != "live") return errors::Ok();
  meta->Status = "interrupted";
  return session_metadata::Save(path, *meta);
}

errors::Result<int> Backend::PersistSpawn(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                          tenant_types::WinSize size, const tenant_types::TermEnv&,
                                          const tenant_types::TermColors&, bool, std::string_view,
                                          std::string_view opened_kind) {
  std::string dir = SessionDirOf(sid);
  // mkdir fails when the folder already exists, so a sid can be persisted only once.
  if (::mkdir(dir.c_str(), 0700) != 0) return errors::Fail(errors::LastErrno());
  session_metadata::Meta m{.Sid = std::string(sid),
                           .CreatedAt = 1,
                           .Cols = size.Cols,
                           .Rows = size.Rows,
                           .Status = "live",
                           .HolderVersion = "dev",
                           .OpenedKind = std::string(opened_kind)};
  if (auto st = session_metadata::Save(dir + "/meta.json", m); !st) return errors::Fail(st.error());
  // Returns the shell's pid. After a failed Start the folder stays behind, marked live.
  return Start(sid);
}

errors::Result<int> Backend::Reestablish(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                         tenant_types::WinSize, const tenant_types::TermEnv&, bool) {
  std::string path = SessionDirOf(sid) + "/meta.json";
  auto meta = session_metadata::Load(path);
  if (!meta) return errors::Fail(meta.error());
  // The stale socket file a crash left is unlinked before Start listens on that path again. A
  // missing file is fine, since unlink's result is ignored.
  meta->Status = "live";
  if (auto st = session_metadata::Save(path, *meta); !st) return errors::Fail(st.error());
  ::unlink((SessionDirOf(sid) + "/sock").c_str());
  {
    std::lock_guard lock(mu_);
    starts_++;
  }
  return Start(sid);
}

errors::Result<tenant_types::HistoryPage> Backend::ReadHistory(const spawn::RequestContext&, std::string_view,
                                                               std::string_view sid, std::int64_t first,
                                                               std::optional<std::int64_t> max) {
  tenant_types::HistoryPage page;
  // Without max the caller gets the raw tail of the output ring. With it, the caller gets a
  // transcript page of at most max lines starting from first.
  if (!max) {
    auto raw = tenant::session::ReadRingTail(SessionDirOf(sid));
    if (!raw) return errors::Fail(raw.error());
    page.Raw = std::move(*raw);
    return page;
  }
  auto p = tenant::session::ReadTranscriptPage(SessionDirOf(sid), first, *max);
  if (!p) return errors::Fail(p.error());
  page.Lines = std::move(p->lines);
  page.TotalLines = p->total;
  page.FirstLine = p->first;
  return page;
}

errors::Result<tenant_types::SessionMeta> Backend::SessionMeta(const spawn::RequestContext&, std::string_view,
                                                               std::string_view sid) {
  auto meta = session_metadata::Load(SessionDirOf(sid) + "/meta.json");
  if (!meta) return errors::Fail(meta.error());
  // Live comes from the stored status, not from the socket, so a crashed session reads as live
  // until MarkInterrupted runs.
  return tenant_types::SessionMeta{
      .HolderVersion = meta->HolderVersion, .Live = meta->Status == "live", .Cols = meta->Cols, .Rows = meta->Rows};
}

errors::Result<tenant_types::OutputSnapshot> Backend::SnapshotOutput(const spawn::RequestContext&, std::string_view,
                                                                     std::string_view sid, std::int64_t since) {
  return tenant::session::ReadRingSince(SessionDirOf(sid), since);
}

errors::Status Backend::EndShell(const spawn::RequestContext&, std::string_view, std::string_view, std::uint8_t) {
  return errors::Fail(errors::New("test: unsupported"));
}
errors::Status Backend::PurgeSession(const spawn::RequestContext&, std::string_view, std::string_view) {
  return errors::Fail(errors::New("test: unsupported"));
}
errors::Result<spawn::Bytes> Backend::ReadScrollback(const spawn::RequestContext&, std::string_view, std::string_view) {
  return errors::Fail(errors::New("test: unsupported"));
}
errors::Status Backend::RenameSession(const spawn::RequestContext&, std::string_view, std::string_view,
                                      std::string_view) {
  return errors::Fail(errors::New("test: unsupported"));
}

// Builds the ring, the listener on dir/sock, the shell, the PTY and the engine thread, in that
// order. An early failure frees what was built so far and leaves live_ untouched.
errors::Result<int> Backend::Start(std::string_view sid) {
  std::string dir = SessionDirOf(sid);
  auto h = std::make_unique<Live>();
  auto ring = on_disk_ring::Ring::Open(dir + "/scrollback", ring_bytes_);
  if (!ring) return errors::Fail(ring.error());
  h->ring = std::move(*ring);
  auto ln = holder::Listen(dir + "/sock");
  if (!ln) return errors::Fail(ln.error());
  h->ln = std::move(*ln);
  h->shell = std::make_unique<testsupport::PtyShell>(dir);
  if (h->shell->pid() <= 0) return errors::Fail(errors::New("shell on a terminal did not start"));
  // TakeMaster moves the descriptor to the holder's PTY, so the shell object no longer closes it.
  h->pty = holder::NewFdPTY(h->shell->TakeMaster());
  Live* raw = h.get();
  std::string meta = dir + "/meta.json";
  // The lambda captures the raw record because h moves into live_ below. The engine's result is
  // dropped.
  auto t = context::Thread::Start(context::Background(), [raw, meta](const context::Context& ctx) {
    (void)holder::RunWith(ctx, *raw->pty, *raw->ring, meta, *raw->ln, {});
  });
  if (!t) return errors::Fail(t.error());
  h->engine = std::move(*t);
  int pid = int(h->shell->pid());
  std::lock_guard lock(mu_);
  live_[std::string(sid)] = std::move(h);
  return pid;
}

void Backend::Stop(Live& h) {
  // The engine is stopped and joined before the listener and shell go, because it still uses them.
  // The PTY and ring last until the record is destroyed.
  h.engine.Stop();
  h.engine.Join();
  h.ln.reset();     // the socket file stays behind, refusing dials
  h.shell.reset();  // kills the shell's session and reaps it
}

}  // namespace vormel::testsupport::real_holders
