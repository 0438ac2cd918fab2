// The read-only side streams: screen snapshots (lead -2), at most one per
// 250 ms, and the sync stream (lead -3): a seed repaint, then every output
// byte and resize as it happens, with a bounded queue per follower.
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/protocol/frame.h"
#include "daemon/internal/holder/engine.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::holder::internal {

// Flags stay set until a waiter consumes them, so a wake that arrives before the loop is waiting
// is not lost.
void StreamSignals::Wake() {
  std::lock_guard lk(mu_);
  wake_ = true;
  cv_.notify_all();
}

void StreamSignals::Flush() {
  std::lock_guard lk(mu_);
  flush_ = true;
  cv_.notify_all();
}

// Sticky: gone_ is never cleared, so every later wait on this object returns false at once.
void StreamSignals::PeerGone() {
  std::lock_guard lk(mu_);
  gone_ = true;
  cv_.notify_all();
}

// Gone wins over a pending wake, so the caller stops even with chunks still queued; a wake is
// consumed only when the call returns true.
bool StreamSignals::WaitWake() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return wake_ || gone_; });
  if (gone_) return false;
  wake_ = false;
  return true;
}

// A deadline that passes without a flush also returns true, so live bytes below the flush
// threshold still go out once the window ends; flush_ is cleared in both cases.
bool StreamSignals::WaitFlushUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, t, [&] { return flush_ || gone_; });
  if (gone_) return false;
  flush_ = false;
  return true;
}

// wait_until with a predicate returns that predicate, so this is true only when the deadline
// passed with the peer still there.
bool StreamSignals::SleepUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, t, [&] { return gone_; });
}

// Wakes that came during the spacing sleep are dropped; the next snapshot already shows their
// change.
void StreamSignals::DrainWake() {
  std::lock_guard lk(mu_);
  wake_ = false;
}

// Reads and discards single bytes until Read fails, then marks the peer gone. The destructor joins
// this thread, so the users close the connection inside the PeerEOF scope before it is destroyed.
PeerEOF::PeerEOF(std::shared_ptr<Conn> conn, StreamSignals& sig)
    : reader_([conn = std::move(conn), &sig] {
        char b;
        for (;;) {
          auto n = conn->Read(std::span<char>(&b, 1));
          if (!n) break;
        }
        sig.PeerGone();
      }) {}

PeerEOF::~PeerEOF() { reader_.join(); }

// Once overflowed, every Push fails, which makes SyncBroadcastLocked drop the follower. On
// overflow the queue is emptied and both signals fire, so the loop wakes at once and reports the
// gap. Example: with bytes at 90% of kSyncQueueLimit, a chunk of 20% overflows.
bool SyncFollower::Push(SyncChunk chunk) {
  std::lock_guard lk(mu);
  if (overflow) return false;
  const std::size_t n = chunk->payload.size();
  if (bytes + n > kSyncQueueLimit) {
    overflow = true;
    queue.clear();
    bytes = live_bytes = 0;
    sig.Wake();
    sig.Flush();
    return false;
  }
  const bool live = chunk->kind == protocol::SyncLive;
  queue.push_back(std::move(chunk));
  bytes += n;
  if (live) live_bytes += n;
  sig.Wake();
  // Seeds and resizes flush at once; live chunks wait for the window unless the queued live bytes
  // pass kSyncFlushLive.
  if (!live || live_bytes > kSyncFlushLive) sig.Flush();
  return true;
}

// overflow is left set, so later Pushes keep failing after this Take.
std::pair<std::deque<SyncChunk>, bool> SyncFollower::Take() {
  std::lock_guard lk(mu);
  std::deque<SyncChunk> out;
  out.swap(queue);
  bytes = live_bytes = 0;
  return {std::move(out), overflow};
}

// Joins runs of adjacent live chunks up to max bytes; other kinds keep their place and split runs.
// A run's first chunk is always taken, even above max. Example: live sizes 3, 4, 5 with max 8 give
// a joined 7-byte chunk, then the 5 as is.
std::vector<SyncChunk> CoalesceSync(const std::deque<SyncChunk>& chunks, std::size_t max) {
  std::vector<SyncChunk> out;
  for (std::size_t i = 0; i < chunks.size();) {
    if (chunks[i]->kind != protocol::SyncLive) {
      out.push_back(chunks[i++]);
      continue;
    }
    std::size_t j = i, sum = 0;
    while (j < chunks.size() && chunks[j]->kind == protocol::SyncLive &&
           (j == i || sum + chunks[j]->payload.size() <= max)) {
      sum += chunks[j]->payload.size();
      ++j;
    }
    if (j - i == 1) {
      out.push_back(chunks[i]);
    } else {
      // The joined chunk copies the run's last chunk, so it carries that chunk's offset.
      auto joined = std::make_shared<protocol::SessionSyncChunk>(*chunks[j - 1]);
      joined->payload.clear();
      joined->payload.reserve(sum);
      for (std::size_t k = i; k < j; ++k) {
        joined->payload.insert(joined->payload.end(), chunks[k]->payload.begin(), chunks[k]->payload.end());
      }
      out.push_back(std::move(joined));
    }
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Screen stream

void Engine::ServeScreen(std::shared_ptr<Conn> conn) {
  if (!TrackInputConn(conn)) {
    conn->Close();
    return;
  }
  // One format byte within kLeadTimeout: 1 selects plain text, any other value the serialized
  // screen.
  char format = 0;
  conn->SetReadDeadline(Clock::now() + kLeadTimeout);
  auto n = conn->Read(std::span<char>(&format, 1));
  if (!n || *n != 1) {
    UntrackInputConn(conn);
    conn->Close();
    return;
  }
  // The deadline is lifted because PeerEOF then reads for as long as the connection lasts.
  conn->SetReadDeadline(std::nullopt);
  const bool plain = format == 1;
  StreamSignals sig;
  {
    std::lock_guard wl(waiters_mu_);
    // The set holds sig's address, so it is erased before sig leaves scope.
    screen_waiters_.insert(&sig);
  }
  {
    PeerEOF eof(conn, sig);
    for (;;) {
      // The screen and the offset it shows, taken together beside the
      // feed: a snapshot never waits for the screen to catch up.
      tenant_types::ScreenSnapshot snap;
      {
        auto sl = LockScreen();
        auto [cols, rows] = screen_->Size();
        auto [row, col, visible] = screen_->Cursor();
        (void)visible;
        snap.Cols = std::uint16_t(cols);
        snap.Rows = std::uint16_t(rows);
        snap.CursorX = col;
        snap.CursorY = row;
        snap.Alt = screen_->InAltScreen();
        snap.Offset = fed_total_;
        std::string payload = plain ? screen::PlainText(*screen_) : screen::SerializeJoined(*screen_, 0);
        snap.Payload.assign(payload.begin(), payload.end());
      }
      auto body = json::Marshal(snap);
      if (!body) {
        log::Warn("holder: screen snapshot marshal failed", {{"meta", meta_path_}, {"err", body.error()}});
        break;
      }
      // Pacing: wait for a wake, then sleep until kScreenSpacing after the write. A burst of wakes
      // thus yields one snapshot.
      if (!protocol::WriteFrame(*conn, *body)) break;
      const auto written = Clock::now();
      if (!sig.WaitWake()) break;
      if (!sig.SleepUntil(written + kScreenSpacing)) break;
      sig.DrainWake();
    }
    {
      std::lock_guard wl(waiters_mu_);
      screen_waiters_.erase(&sig);
    }
    UntrackInputConn(conn);
    conn->Close();
  }
}

// ---------------------------------------------------------------------------
// Sync stream

SyncChunk Engine::SyncSeedLocked() {
  auto seed = std::make_shared<protocol::SessionSyncChunk>();
  auto [cols, rows] = screen_->Size();
  auto [row, col, visible] = screen_->Cursor();
  (void)visible;
  seed->kind = std::string(protocol::SyncSeed);
  seed->cols = std::uint16_t(cols);
  seed->rows = std::uint16_t(rows);
  seed->cursor_x = col;
  seed->cursor_y = row;
  seed->alt = screen_->InAltScreen();
  // The seed's offset is the ring total taken under the caller's lock.
  seed->offset = ring_.Total();
  std::string payload = screen::Serialize(*screen_, 0);
  seed->payload.assign(payload.begin(), payload.end());
  return seed;
}

// A follower refusing a chunk is removed here; its own loop still holds it and reports the
// overflow.
void Engine::SyncBroadcastLocked(const SyncChunk& chunk) {
  for (auto it = sync_followers_.begin(); it != sync_followers_.end();) {
    if ((*it)->Push(chunk)) {
      ++it;
    } else {
      it = sync_followers_.erase(it);
    }
  }
}

void Engine::SyncLiveLocked(std::string_view bytes) {
  if (sync_followers_.empty()) return;
  auto live = std::make_shared<protocol::SessionSyncChunk>();
  live->kind = std::string(protocol::SyncLive);
  live->offset = ring_.Total();
  live->payload.assign(bytes.begin(), bytes.end());
  SyncBroadcastLocked(live);
}

void Engine::SyncResizeLocked(int cols, int rows) {
  if (sync_followers_.empty()) return;
  auto rs = std::make_shared<protocol::SessionSyncChunk>();
  rs->kind = std::string(protocol::SyncResize);
  rs->cols = std::uint16_t(cols);
  rs->rows = std::uint16_t(rows);
  SyncBroadcastLocked(rs);
}

void Engine::SyncReseedLocked() {
  if (sync_followers_.empty()) return;
  SyncBroadcastLocked(SyncSeedLocked());
}

void Engine::ServeSync(std::shared_ptr<Conn> conn) {
  if (!TrackInputConn(conn)) {
    conn->Close();
    return;
  }
  // No read deadline: sync takes no format byte.
  conn->SetReadDeadline(std::nullopt);
  auto f = std::make_shared<SyncFollower>();
  {
    // Seed and registration under the holder lock, so the first live chunk
    // continues exactly at the seed's offset.
    std::lock_guard lk(mu_);
    auto sl = ScreenCaughtUp();
    (void)f->Push(SyncSeedLocked());  // an oversized seed overflows; the loop reports it
    sync_followers_.insert(f);
  }
  {
    PeerEOF eof(conn, f->sig);
    bool ok = true;
    while (ok) {
      // First wait for any chunk, then up to kSyncWindow for a flush, so small live chunks are
      // batched.
      if (!f->sig.WaitWake()) break;
      if (!f->sig.WaitFlushUntil(Clock::now() + kSyncWindow)) break;
      auto [chunks, overflow] = f->Take();
      for (const auto& c : CoalesceSync(chunks, kSyncJoinMax)) {
        auto body = json::Marshal(*c);
        if (!body) {
          log::Warn("holder: sync chunk marshal failed", {{"meta", meta_path_}, {"err", body.error()}});
          ok = false;
          break;
        }
        if (!protocol::WriteFrame(*conn, *body)) {
          ok = false;
          break;
        }
      }
      // After an overflow the queue was emptied, so the error frame follows whatever was taken,
      // and the stream ends.
      if (ok && overflow) {
        protocol::SessionSyncChunk err;
        err.kind = std::string(protocol::SyncError);
        err.error = std::string(kSyncOverflow);
        err.ring_gap = true;
        if (auto body = json::Marshal(err)) (void)protocol::WriteFrame(*conn, *body);  // the stream ends either way
        break;
      }
    }
    {
      // The erase is under mu_ because broadcasts walk the set under it; the follower may already
      // be gone after an overflow.
      std::lock_guard lk(mu_);
      sync_followers_.erase(f);
    }
    UntrackInputConn(conn);
    conn->Close();
  }
}

}  // namespace vormel::holder::internal
