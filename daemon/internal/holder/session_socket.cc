// The session socket: the 8-byte lead, the attach exchange, the attached
// client's queue and write loop, client frames, and the input-only mode.
#include "core/log/log.h"
#include "daemon/internal/holder/engine.h"

namespace vormel::holder::internal {

namespace {

// A few typed bytes with nothing behind them yet: worth watching for the
// echo before reading on.
bool IsKey(std::string_view payload, const protocol::BufferedReader& in) {
  return !payload.empty() && payload.size() <= kEchoInputMax && in.Buffered() == 0;
}

}  // namespace

void Engine::AcceptLoop() {
  for (;;) {
    auto c = ln_.Accept();
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      if (closing_) {
        (*c)->Close();
        continue;
      }
      conns_.insert(*c);
    }
    Go([this, conn = *c] {
      Serve(conn);
      std::lock_guard lk(mu_);
      conns_.erase(conn);
    });
  }
}

void Engine::Serve(std::shared_ptr<Conn> conn) {
  conn->SetReadDeadline(Clock::now() + kLeadTimeout);
  auto lead = ReadBE64(*conn);
  if (!lead) {
    conn->Close();
    return;
  }
  const std::int64_t v = *lead;
  switch (v) {
    case kLeadInputOnly:
      conn->SetReadDeadline(std::nullopt);
      ServeInputOnly(conn);
      return;
    case kLeadScreen: ServeScreen(conn); return;
    case kLeadSync: ServeSync(conn); return;
    case kLeadFiveScreens: ServeFivePeek(conn); return;
    case kLeadGuardedInput: ServeGuardedInput(conn); return;
    default: ServeAttach(conn, v);
  }
}

bool Engine::TrackInputConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  input_conns_.insert(conn);
  return true;
}

void Engine::UntrackInputConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  input_conns_.erase(conn);
}

void Engine::ServeInputOnly(std::shared_ptr<Conn> conn) {
  if (!TrackInputConn(conn)) {
    conn->Close();
    return;
  }
  protocol::BufferedReader in(*conn);
  for (;;) {
    conn->SetReadDeadline(Clock::now() + kLeadTimeout);
    auto f = protocol::ReadPTYFrame(in);
    if (!f || f->type == protocol::PTYBye) break;
    if (f->type == protocol::PTYInput) {
      last_input_at_ = NowNanos();
      const auto mark = EchoMark();
      WritePTY(f->payload);
      if (IsKey(f->payload, in)) AwaitEcho(conn->fd(), mark);
    }
  }
  UntrackInputConn(conn);
  conn->Close();
}

void Engine::ServeAttach(std::shared_ptr<Conn> conn, std::int64_t offset) {
  auto noted = ScreenSize();
  auto c = std::make_shared<Client>();
  c->conn = conn;
  int mode = 0;
  // From here on the connection carries only frames: one read takes in
  // every frame that has arrived (a key is one read, not two).
  protocol::BufferedReader in(*conn);
  auto f = protocol::ReadPTYFrame(in);
  if (f && f->type == protocol::PTYReattach) {
    if (f->payload.size() == 1 && (f->payload[0] == 2 || f->payload[0] == 5)) mode = f->payload[0];
    f = protocol::ReadPTYFrame(in);
  }
  if (!f) {
    conn->Close();
    return;
  }
  std::optional<protocol::PTYFrame> pending;
  if (f->type == protocol::PTYResize) {
    c->sized = true;
    Resize(f->payload);
  } else {
    pending = std::move(*f);
  }
  conn->SetReadDeadline(std::nullopt);

  Replay replay;
  std::vector<std::string> hist;
  std::shared_ptr<Client> prev;
  std::int64_t total;
  {
    std::lock_guard lk(mu_);
    replay = ReplayForLocked(*c, offset, mode, noted);
    // The client is told the total the replay reaches: after a repaint,
    // which names no offset, that is where its live output starts.
    total = ring_.Total();
    hist_reported_ = total >> 14;
    recover_full_ = false;
    if (auto h = cmd_hist_.Snapshot()) hist = std::move(*h);
    prev = sink_;
    sink_ = c;
  }
  // The ring is durable and the previous client gone before the new
  // client's first byte.
  if (auto st = ring_.Sync(); !st)
    log::Warn("holder: ring flush on attach failed", {{"meta", meta_path_}, {"err", st.error()}});
  AttachTranscriptPass();
  StampState(true);
  if (prev) {
    CloseBroker(prev);
    prev->quiesced.Wait();
  }
  Go([this, c, r = std::move(replay), total, h = std::move(hist)]() mutable {
    WriteLoop(c, std::move(r.bytes), r.start, total, std::move(h));
  });
  if (pending) HandleClientFrame(c, pending->type, pending->payload);
  for (;;) {
    auto fr = protocol::ReadPTYFrame(in);
    if (!fr) break;
    const auto mark = EchoMark();
    HandleClientFrame(c, fr->type, fr->payload);
    if (fr->type == protocol::PTYInput && IsKey(fr->payload, in)) AwaitEcho(conn->fd(), mark);
  }
  Detach(c);
  c->quiesced.Raise();
}

void Engine::WriteLoop(std::shared_ptr<Client> c, std::string replay, std::int64_t start, std::int64_t total,
                       std::vector<std::string> hist) {
  Conn& w = *c->conn;
  auto fail = [&] { Detach(c); };
  if (c->reattach) {
    if (!protocol::WriteReattachInfo(w, *c->reattach)) return fail();
  }
  {
    std::string first = BE64(start);
    std::size_t n = std::min(replay.size(), kMaxReplayFirst);
    first.append(replay, 0, n);
    if (!protocol::WritePTYFrame(w, protocol::PTYReplay, first)) return fail();
    for (std::size_t at = n; at < replay.size(); at += protocol::MaxReplayFrame) {
      auto part = std::string_view(replay).substr(at, protocol::MaxReplayFrame);
      if (!protocol::WritePTYFrame(w, protocol::PTYReplay, part)) return fail();
    }
  }
  if (!protocol::WriteCmdHistory(w, hist)) return fail();
  if (!protocol::WriteHistorySize(w, total)) return fail();
  if (!WriteAttachShell(w)) return fail();
  // Everything queued since the last write goes out in one write, so a
  // client that keeps up costs one system call per wake-up, and the loop
  // never takes the holder lock.
  std::string buf;
  for (;;) {
    std::deque<Frame> batch;
    bool closed;
    std::string reason;
    {
      std::unique_lock ql(c->q_mu);
      c->loop_idle = true;
      c->q_cv.wait(ql, [&] { return !c->q.empty() || c->closed; });
      c->loop_idle = false;
      batch.swap(c->q);
      closed = c->closed;
      reason = c->close_reason;
    }
    // Replaced, shed or torn down: what is still queued is dropped.
    if (closed && reason.empty()) break;
    buf.clear();
    for (const auto& f : batch) {
      if (f.framed) {
        buf.append(f.payload);
      } else {
        (void)protocol::AppendPTYFrame(buf, f.typ, f.payload);  // types and sizes are ours
      }
    }
    if (!buf.empty() && !w.Write(buf)) return fail();
    if (closed) {
      (void)protocol::WriteClosed(w, reason);  // the connection closes either way
      break;
    }
  }
  c->conn->Close();
}

void Engine::HandleClientFrame(const std::shared_ptr<Client>& c, std::uint8_t typ, const std::string& payload) {
  (void)c;
  switch (typ) {
    case protocol::PTYInput:
      last_input_at_ = NowNanos();
      if (!payload.empty()) WritePTY(payload);
      return;
    case protocol::PTYResize: Resize(payload); return;
    case protocol::PTYRecordCommand: {
      std::string_view cmd = payload;
      while (!cmd.empty() && cmd.back() == '\n') cmd.remove_suffix(1);
      if (auto st = cmd_hist_.Append(cmd); !st) {
        log::Warn("holder: record command failed", {{"meta", meta_path_}, {"err", st.error()}});
      }
      return;
    }
    case protocol::PTYClearScrollback: ClearScrollback(); return;
    case protocol::PTYRepaintRequest: RepaintScreen(payload); return;
    default:
      log::Warn("holder: unhandled client frame type; the client may be newer than this holder",
                {{"meta", meta_path_}, {"type", int(typ)}, {"bytes", payload.size()}});
  }
}

void Engine::Resize(const std::string& payload) {
  auto sz = protocol::DecodeResize(payload);
  if (!sz) return;
  (void)pty_.Resize(sz->cols, sz->rows);  // the screen follows the client either way
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = cols_ != sz->cols || rows_ != sz->rows;
    if (changed) last_resize_offset_ = ring_.Total();
    cols_ = sz->cols;
    rows_ = sz->rows;
    // The screen takes the size at this point of the output; the feeder
    // wakes the screen streams once it has.
    QueueScreenLocked(ScreenItem{.kind = ScreenItem::kResize, .total = ring_.Total(), .cols = cols_, .rows = rows_});
    if (changed) SyncResizeLocked(cols_, rows_);
  }
  if (changed) StampGeometry();
}

void Engine::ClearScrollback() {
  std::shared_ptr<Conn> shed;
  {
    std::lock_guard lk(mu_);
    auto sl = ScreenCaughtUp();
    screen_->Reset();
    last_resize_offset_ = 0;
    if (auto st = ring_.Reset(); !st) {
      log::Warn("holder: clear scrollback ring failed", {{"meta", meta_path_}, {"err", st.error()}});
    }
    fed_total_ = ring_.Total();
    runs_.Clear();
    NoteOutputRunScreenLocked(fed_total_);
    hist_reported_ = -1;
    SyncReseedLocked();
    shed = HistoryReportLocked();
  }
  WakeScreenWaiters();
  if (shed) shed->Close();
  StampGeometry();
  if (auto st = ring_.Sync(); !st)
    log::Warn("holder: ring flush on clear failed", {{"meta", meta_path_}, {"err", st.error()}});
  WriteTranscript("clear", true, true);
}

void Engine::RepaintScreen(const std::string& payload) {
  bool five = payload == std::string_view("\x01", 1);
  std::shared_ptr<Conn> shed;
  {
    std::lock_guard lk(mu_);
    if (!sink_) return;
    auto sl = ScreenCaughtUp();
    int rows = screen_->Size().second;
    int n = five && sink_->sized && !screen_->InAltScreen() ? 4 * rows : 0;
    std::string paint = sink_->sized ? screen::SerializeJoined(*screen_, n) : screen::Serialize(*screen_, n);
    sl.unlock();
    shed = SendLocked(sink_, protocol::PTYRepaint, paint);
  }
  if (shed) shed->Close();
}

void Engine::CloseBroker(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lk(mu_);
    std::lock_guard ql(c->q_mu);
    c->closed = true;
    c->q_cv.notify_all();
  }
  c->conn->Close();
}

void Engine::Detach(const std::shared_ptr<Client>& c) {
  bool current = false;
  {
    std::lock_guard lk(mu_);
    if (sink_ == c) {
      sink_.reset();
      current = true;
    }
    std::lock_guard ql(c->q_mu);
    c->closed = true;
    c->q_cv.notify_all();
  }
  c->conn->Close();
  if (auto st = ring_.Sync(); !st)
    log::Warn("holder: ring flush on detach failed", {{"meta", meta_path_}, {"err", st.error()}});
  // Every line the client saw leave the screen is durable once it is gone,
  // however far the screen lagged: all of it was queued under the holder
  // lock taken above.
  WriteTranscript("detach", false, false, true);
  if (current) StampState(false);
}

}  // namespace vormel::holder::internal
