#include "daemon/internal/holder/holder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <functional>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/protocol/pty_frame.h"
#include "core/screen/model.h"
#include "daemon/internal/command_history/command_history.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/mode_track/mode_track.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/term_reply/term_reply.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::holder {

const errors::Error ErrHandoff = errors::New("holder: stopped for a handoff; the terminal and listener are still open");

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPumpBuffer = 32768;
constexpr std::size_t kMaxReplayFirst = 16711672;  // 16711680 less the 8-byte offset
constexpr std::size_t kMaxReplayFrame = 16711680;
constexpr auto kLeadTimeout = 10s;
constexpr auto kFlushEvery = 60s;
constexpr auto kServeJoinBudget = 2s;

// Every read-modify-write of holder.json in this process goes through this
// lock (a harness host runs several engines).
std::mutex& holderStateMu() {
  static std::mutex mu;
  return mu;
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

std::string parentDir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// A one-shot flag others can wait for.
class Signal {
 public:
  void Raise() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

struct Frame {
  std::uint8_t typ = 0;
  std::string payload;
};

// One attached client.
struct Client {
  std::shared_ptr<Conn> conn;
  std::deque<Frame> q;  // guarded by the holder lock
  std::condition_variable cv;
  bool closed = false;
  std::string closeReason;
  bool sized = false;
  std::optional<protocol::ReattachInfo> reattach;
  Signal quiesced;
};

class Engine {
 public:
  Engine(PTY& pty, on_disk_ring::Ring& ring, std::string meta_path, Listener& ln, const RunWithOptions& opts)
      : pty_(pty),
        ring_(ring),
        metaPath_(std::move(meta_path)),
        dir_(parentDir(metaPath_)),
        ln_(ln),
        opts_(opts),
        cmdHist_(dir_ + "/command_history") {}

  errors::Status run(const context::Context& ctx);
  bool kept() const { return kept_; }

 private:
  // Start.
  void start();
  void pump(const context::Context& ctx);
  void processChunk(std::string_view raw);
  std::shared_ptr<Conn> fanOutLocked(std::string_view chunk);
  std::shared_ptr<Conn> sendLocked(const std::shared_ptr<Client>& c, std::uint8_t typ, std::string payload);
  std::shared_ptr<Conn> historyReportLocked();
  void writePTY(std::string_view data);
  void replyPTY(std::string_view data);

  // Session socket.
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  void serveAttach(std::shared_ptr<Conn> conn, std::int64_t offset);
  void serveInputOnly(std::shared_ptr<Conn> conn);
  void writeLoop(std::shared_ptr<Client> c, std::string replay, std::int64_t start, std::vector<std::string> hist);
  void handleClientFrame(const std::shared_ptr<Client>& c, std::uint8_t typ, const std::string& payload);
  void detach(const std::shared_ptr<Client>& c);
  void closeClient(const std::shared_ptr<Client>& c);
  void clearScrollback();
  void repaintScreen(const std::string& payload);
  void resize(const std::string& payload);
  struct Replay {
    std::string bytes;
    std::int64_t start = 0;
  };
  Replay replayForLocked(std::int64_t offset);

  // Stores.
  bool updateHolderState(std::string_view label, bool allow_rewrite,
                         const std::function<bool(holder_state::State&)>& edit);
  void stampState(bool attached);
  void stampGeometry();
  void flushTranscript(std::string_view reason, bool forced, bool full);
  void onExit();
  void saveExited();
  void closeClientConns();
  void go(std::function<void()> body);

  PTY& pty_;
  on_disk_ring::Ring& ring_;
  const std::string metaPath_;
  const std::string dir_;
  Listener& ln_;
  const RunWithOptions opts_;
  command_history::Store cmdHist_;
  term_reply::Colors colors_;
  std::atomic<std::int64_t> daDeadline_{0};
  std::atomic<std::int64_t> lastOutputAt_{0};
  std::atomic<std::int64_t> lastInputAt_{0};
  std::atomic<bool> kept_{false};
  std::mutex ptyWriteMu_;

  std::mutex mu_;  // the holder lock
  std::unique_ptr<transcript::Writer> transcript_;
  bool recording_ = true;  // the screen's scrolled-off rows reach the transcript
  std::unique_ptr<screen::Model> screen_;
  mode_track::Tracker modeTrack_;
  bool recoverFull_ = false;
  std::int64_t lastResizeOffset_ = 0;
  std::int64_t histReported_ = 0;
  std::shared_ptr<Client> sink_;
  std::set<std::shared_ptr<Conn>> conns_;  // every open connection
  bool closing_ = false;

  // Serving tasks.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::vector<std::thread> threads_;
  context::Context serveCtx_;
};

// ---------------------------------------------------------------------------
// Start and teardown

void Engine::go(std::function<void()> body) {
  std::lock_guard lk(tasksMu_);
  ++tasks_;
  threads_.emplace_back([this, body = std::move(body)] {
    body();
    std::lock_guard lk(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  });
}

void Engine::start() {
  // Session geometry and colours from meta.json.
  std::uint16_t cols = 80, rows = 24;
  if (auto meta = session_metadata::Load(metaPath_)) {
    if (meta->Cols) cols = meta->Cols;
    if (meta->Rows) rows = meta->Rows;
    colors_ = {meta->FG, meta->BG, meta->Cursor};
  }
  const std::string statePath = dir_ + "/holder.json";
  holder_state::State recorded;
  if (auto st = holder_state::Load(statePath)) {
    recorded = *st;
  } else {
    log::Warn("holder: geometry record load failed", {{"holder_state", statePath}, {"err", st.error()}});
  }
  if (auto w = transcript::Writer::Create(dir_ + "/transcript")) {
    transcript_ = std::move(*w);
  } else {
    log::Warn("holder: transcript unavailable; scrolled-off lines not preserved", {{"dir", dir_}, {"err", w.error()}});
  }
  int build_cols = cols, build_rows = rows;
  if (recorded.Cols && recorded.Rows) {
    build_cols = recorded.Cols;
    build_rows = recorded.Rows;
  }
  screen::LineSink sink;
  if (transcript_) {
    sink = [this](screen::Row row) {
      if (!recording_ || !transcript_) return;
      if (auto st = transcript_->AppendLine(row); !st) {
        log::Warn("holder: transcript append failed", {{"meta", metaPath_}, {"err", st.error()}});
      }
    };
  }
  std::lock_guard lk(mu_);
  screen_ = screen::NewVTWithTranscript(build_cols, build_rows, sink);
  // Rebuild the screen from the ring. Its scrolled-off rows went to the
  // transcript when they were first produced, so they are not recorded again.
  auto snap = ring_.SnapshotSince(0);
  recording_ = false;
  screen_->Feed(snap.data);
  recording_ = true;
  if (build_cols != cols || build_rows != rows) screen_->Resize(cols, rows);
  recoverFull_ = !snap.data.empty();
  const std::int64_t total = ring_.Total();
  std::int64_t settled = recorded.LastResizeOffset > total ? 0 : recorded.LastResizeOffset;
  bool recordedAny = recorded.Cols || recorded.Rows;
  if (recordedAny && (recorded.Cols != cols || recorded.Rows != rows) && settled < total) settled = total;
  lastResizeOffset_ = settled;
  histReported_ = total >> 14;
  mu_.unlock();
  updateHolderState("geometry record", true, [&](holder_state::State& s) {
    bool changed = s.Cols != cols || s.Rows != rows || s.LastResizeOffset != settled;
    s.Cols = cols;
    s.Rows = rows;
    s.LastResizeOffset = settled;
    return changed;
  });
  mu_.lock();
  daDeadline_ = nowNanos() + std::chrono::nanoseconds(kDAWindow).count();
  lastOutputAt_ = nowNanos();
}

errors::Status Engine::run(const context::Context& ctx) {
  start();
  auto [serveCtx, stop] = context::WithCancel(ctx);
  serveCtx_ = serveCtx;
  Signal teardownDone, handoffDone;
  std::thread teardown([&, sc = serveCtx] {
    sc.Wait();
    if (!kept_) {
      ln_.Close();
      (void)pty_.Close();
    }
    teardownDone.Raise();
  });
  std::thread handoff([&, sc = serveCtx] {
    if (opts_.handoff) {
      // Wait for the hand-off or the engine's stop.
      while (!opts_.handoff->Done() && !sc.Done()) opts_.handoff->WaitFor(50ms);
      if (opts_.handoff->Done() && !sc.Done()) {
        kept_ = true;
        auto past = Clock::time_point(std::chrono::seconds(1));
        pty_.SetReadDeadline(past);
        ln_.SetDeadline(past);
        sc.Wait();
        if (auto st = ring_.Sync(); !st) {
          log::Warn("holder: ring flush before handoff failed", {{"meta", metaPath_}, {"err", st.error()}});
        }
        flushTranscript("handoff", false, true);
      }
    }
    handoffDone.Raise();
  });
  go([this] { acceptLoop(); });
  go([this, sc = serveCtx] {
    while (!sc.WaitFor(kFlushEvery)) {
      if (auto st = ring_.Sync(); !st) log::Warn("holder: ring flush tick failed", {{"meta", metaPath_}, {"err", st.error()}});
    }
  });
  go([this, sc = serveCtx] {
    while (!sc.WaitFor(kFlushEvery)) flushTranscript("tick", false, false);
  });

  pump(ctx);

  stop();
  closeClientConns();
  teardownDone.Wait();
  handoffDone.Wait();
  teardown.join();
  handoff.join();
  {
    std::unique_lock lk(tasksMu_);
    if (!tasksCv_.wait_for(lk, kServeJoinBudget, [&] { return tasks_ == 0; })) {
      log::Warn("holder: teardown gave up waiting for its connection tasks; a write into the session directory may "
                "still be in flight",
                {{"meta", metaPath_}, {"budget", std::chrono::nanoseconds(kServeJoinBudget)}});
    }
  }
  if (!kept_) ln_.Close();
  flushTranscript("shutdown", false, false);
  {
    std::lock_guard lk(mu_);
    if (transcript_) {
      if (auto st = transcript_->Close(); !st) {
        log::Warn("holder: transcript close failed", {{"meta", metaPath_}, {"err", st.error()}});
      }
    }
  }
  // Tasks still running finish on their own once their connections fail.
  for (auto& t : threads_) t.join();
  return errors::Ok();
}

void Engine::closeClientConns() {
  std::vector<std::shared_ptr<Conn>> toClose;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    std::shared_ptr<Conn> keep;
    if (sink_) {
      if (!sink_->closed) {
        sink_->closed = true;
        sink_->cv.notify_all();
      }
      // A client with a close reason is closed by its write loop after its
      // closed frame.
      if (!sink_->closeReason.empty()) keep = sink_->conn;
      sink_.reset();
    }
    for (const auto& c : conns_) {
      if (c != keep) toClose.push_back(c);
    }
  }
  for (auto& c : toClose) c->Close();
}

// ---------------------------------------------------------------------------
// Pump

void Engine::pump(const context::Context& ctx) {
  std::string buf(kPumpBuffer, '\0');
  for (;;) {
    auto n = pty_.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) break;
    processChunk(std::string_view(buf.data(), *n));
  }
  if (!ctx.Done() && !kept_) onExit();
}

void Engine::processChunk(std::string_view raw) {
  lastOutputAt_ = nowNanos();
  std::string_view rest = raw;
  std::shared_ptr<Conn> shed;
  bool attached;
  {
    std::lock_guard lk(mu_);
    shed = fanOutLocked(rest);
    attached = sink_ != nullptr;
  }
  if (shed) shed->Close();
  if (std::int64_t dl = daDeadline_; dl != 0 && nowNanos() < dl) {
    if (auto da = term_reply::Synthesize(raw); !da.empty()) replyPTY(da);
  }
  if (!attached) {
    if (auto col = term_reply::SynthesizeColors(raw, colors_); !col.empty()) replyPTY(col);
  }
}

std::shared_ptr<Conn> Engine::fanOutLocked(std::string_view chunk) {
  if (chunk.empty()) return nullptr;
  if (auto w = ring_.Write(chunk); !w) {
    log::Warn("holder: ring write failed; bytes absent from replay", {{"meta", metaPath_}, {"err", w.error()}});
  } else {
    screen_->Feed(chunk);
    modeTrack_.Feed(chunk);
  }
  if (!sink_) return nullptr;
  auto c = sink_;
  if (auto shed = sendLocked(c, protocol::PTYLive, std::string(chunk))) return shed;
  return historyReportLocked();
}

std::shared_ptr<Conn> Engine::sendLocked(const std::shared_ptr<Client>& c, std::uint8_t typ, std::string payload) {
  if (c->closed) return nullptr;
  if (c->q.size() >= kClientQueue) {
    std::string sid = dir_.substr(dir_.rfind('/') + 1);
    log::Warn("holder: live buffer full, shedding client", {{"sid", sid}, {"meta", metaPath_}, {"queued", c->q.size()}});
    if (sink_ == c) sink_.reset();
    c->closed = true;
    c->cv.notify_all();
    return c->conn;
  }
  c->q.push_back(Frame{typ, std::move(payload)});
  c->cv.notify_all();
  return nullptr;
}

std::shared_ptr<Conn> Engine::historyReportLocked() {
  if (!sink_) return nullptr;
  std::int64_t total = ring_.Total();
  if ((total >> 14) == histReported_) return nullptr;
  histReported_ = total >> 14;
  return sendLocked(sink_, protocol::PTYHistorySize, BE64(total));
}

void Engine::writePTY(std::string_view data) {
  std::lock_guard lk(ptyWriteMu_);
  (void)pty_.Write(data);
}

// The pump's own answers never wait: not for the input lock (a paste may
// hold it while the program does not read) and not for room in the
// terminal's input. An answer that cannot go in at once is dropped.
void Engine::replyPTY(std::string_view data) {
  std::unique_lock lk(ptyWriteMu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    log::Warn("holder: terminal input busy; query answer dropped", {{"meta", metaPath_}});
    return;
  }
  (void)pty_.TryWrite(data);
}

// ---------------------------------------------------------------------------
// Session socket

void Engine::acceptLoop() {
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
    go([this, conn = *c] {
      serve(conn);
      std::lock_guard lk(mu_);
      conns_.erase(conn);
    });
  }
}

void Engine::serve(std::shared_ptr<Conn> conn) {
  conn->SetReadDeadline(Clock::now() + kLeadTimeout);
  char lead[8];
  if (!protocol::ReadFull(*conn, lead)) {
    conn->Close();
    return;
  }
  std::int64_t v = 0;
  for (char b : lead) v = (v << 8) | static_cast<unsigned char>(b);
  switch (v) {
    case kLeadInputOnly:
      conn->SetReadDeadline(std::nullopt);
      serveInputOnly(conn);
      return;
    case kLeadScreen:
    case kLeadSync:
    case kLeadFiveScreens:
    case kLeadGuardedInput:
      // Side streams this holder does not serve yet.
      conn->Close();
      return;
    default:
      serveAttach(conn, v);
  }
}

void Engine::serveInputOnly(std::shared_ptr<Conn> conn) {
  for (;;) {
    conn->SetReadDeadline(Clock::now() + kLeadTimeout);
    auto f = protocol::ReadPTYFrame(*conn);
    if (!f || f->type == protocol::PTYBye) break;
    if (f->type == protocol::PTYInput) {
      lastInputAt_ = nowNanos();
      writePTY(f->payload);
    }
  }
  conn->Close();
}

void Engine::serveAttach(std::shared_ptr<Conn> conn, std::int64_t offset) {
  auto c = std::make_shared<Client>();
  c->conn = conn;
  auto f = protocol::ReadPTYFrame(*conn);
  if (f && f->type == protocol::PTYReattach) f = protocol::ReadPTYFrame(*conn);
  if (!f) {
    conn->Close();
    return;
  }
  std::optional<protocol::PTYFrame> pending;
  if (f->type == protocol::PTYResize) {
    c->sized = true;
    resize(f->payload);
  } else {
    pending = std::move(*f);
  }
  conn->SetReadDeadline(std::nullopt);

  Replay replay;
  std::vector<std::string> hist;
  std::shared_ptr<Client> prev;
  {
    std::lock_guard lk(mu_);
    replay = replayForLocked(offset);
    recoverFull_ = false;
    if (auto h = cmdHist_.Snapshot()) hist = std::move(*h);
    prev = sink_;
    sink_ = c;
  }
  // settleAttach: the ring is durable and the previous client gone before
  // the new client's first byte.
  if (auto st = ring_.Sync(); !st) log::Warn("holder: ring flush on attach failed", {{"meta", metaPath_}, {"err", st.error()}});
  flushTranscript("attach", false, false);
  stampState(true);
  if (prev) {
    closeClient(prev);
    prev->quiesced.Wait();
  }
  go([this, c, r = std::move(replay), h = std::move(hist)]() mutable {
    writeLoop(c, std::move(r.bytes), r.start, std::move(h));
  });
  if (pending) handleClientFrame(c, pending->type, pending->payload);
  for (;;) {
    auto fr = protocol::ReadPTYFrame(*conn);
    if (!fr) break;
    handleClientFrame(c, fr->type, fr->payload);
  }
  detach(c);
  c->quiesced.Raise();
}

Engine::Replay Engine::replayForLocked(std::int64_t offset) {
  const std::int64_t total = ring_.Total();
  const std::int64_t oldest = total - std::min(total, ring_.Cap());
  if (offset == total || (total > 0 && offset > total)) return {"", total};
  if (offset >= oldest && offset >= lastResizeOffset_ && offset < total) {
    auto snap = ring_.SnapshotSince(offset);
    return {std::move(snap.data), snap.start};
  }
  auto [cols, rows] = screen_->Size();
  bool alt = screen_->InAltScreen();
  std::string out = screen::Serialize(*screen_, alt ? 0 : 4 * rows);
  out += modeTrack_.HealPreamble(alt);
  if (alt && offset == 0) out += modeTrack_.RestorePreamble();
  (void)cols;
  return {std::move(out), total};
}

void Engine::writeLoop(std::shared_ptr<Client> c, std::string replay, std::int64_t start,
                       std::vector<std::string> hist) {
  Conn& w = *c->conn;
  auto fail = [&] { detach(c); };
  if (c->reattach) {
    if (!protocol::WriteReattachInfo(w, *c->reattach)) return fail();
  }
  {
    std::string first = BE64(start);
    std::size_t n = std::min(replay.size(), kMaxReplayFirst);
    first.append(replay, 0, n);
    if (!protocol::WritePTYFrame(w, protocol::PTYReplay, first)) return fail();
    for (std::size_t at = n; at < replay.size(); at += kMaxReplayFrame) {
      if (!protocol::WritePTYFrame(w, protocol::PTYReplay, std::string_view(replay).substr(at, kMaxReplayFrame))) {
        return fail();
      }
    }
  }
  if (!protocol::WriteCmdHistory(w, hist)) return fail();
  std::int64_t total;
  {
    std::lock_guard lk(mu_);
    total = ring_.Total();
    histReported_ = total >> 14;
  }
  if (!protocol::WriteHistorySize(w, total)) return fail();
  std::string reason;
  for (;;) {
    Frame f;
    {
      std::unique_lock lk(mu_);
      c->cv.wait(lk, [&] { return !c->q.empty() || c->closed; });
      if (c->q.empty()) {
        reason = c->closeReason;
        break;
      }
      f = std::move(c->q.front());
      c->q.pop_front();
    }
    if (!protocol::WritePTYFrame(w, f.typ, f.payload)) return fail();
  }
  if (!reason.empty()) (void)protocol::WriteClosed(w, reason);
  c->conn->Close();
}

void Engine::handleClientFrame(const std::shared_ptr<Client>& c, std::uint8_t typ, const std::string& payload) {
  switch (typ) {
    case protocol::PTYInput:
      lastInputAt_ = nowNanos();
      if (!payload.empty()) writePTY(payload);
      return;
    case protocol::PTYResize:
      resize(payload);
      return;
    case protocol::PTYRecordCommand: {
      std::string_view cmd = payload;
      while (!cmd.empty() && cmd.back() == '\n') cmd.remove_suffix(1);
      if (auto st = cmdHist_.Append(cmd); !st) {
        log::Warn("holder: record command failed", {{"meta", metaPath_}, {"err", st.error()}});
      }
      return;
    }
    case protocol::PTYClearScrollback:
      clearScrollback();
      return;
    case protocol::PTYRepaintRequest:
      (void)c;
      repaintScreen(payload);
      return;
    default:
      log::Warn("holder: unhandled client frame type; the client may be newer than this holder",
                {{"meta", metaPath_}, {"type", int(typ)}, {"bytes", payload.size()}});
  }
}

void Engine::resize(const std::string& payload) {
  auto sz = protocol::DecodeResize(payload);
  if (!sz) return;
  (void)pty_.Resize(sz->cols, sz->rows);
  bool changed;
  {
    std::lock_guard lk(mu_);
    auto [cols, rows] = screen_->Size();
    changed = cols != sz->cols || rows != sz->rows;
    if (changed) lastResizeOffset_ = ring_.Total();
    screen_->Resize(sz->cols, sz->rows);
  }
  if (changed) stampGeometry();
}

void Engine::clearScrollback() {
  std::shared_ptr<Conn> shed;
  {
    std::lock_guard lk(mu_);
    screen_->Reset();
    lastResizeOffset_ = 0;
    if (auto st = ring_.Reset(); !st) {
      log::Warn("holder: clear scrollback ring failed", {{"meta", metaPath_}, {"err", st.error()}});
    }
    histReported_ = -1;
    shed = historyReportLocked();
  }
  if (shed) shed->Close();
  stampGeometry();
  if (auto st = ring_.Sync(); !st) log::Warn("holder: ring flush on clear failed", {{"meta", metaPath_}, {"err", st.error()}});
  flushTranscript("clear", true, true);
}

void Engine::repaintScreen(const std::string& payload) {
  bool five = payload == std::string_view("\x01", 1);
  std::shared_ptr<Conn> shed;
  {
    std::lock_guard lk(mu_);
    if (!sink_) return;
    auto [cols, rows] = screen_->Size();
    (void)cols;
    int n = five && sink_->sized && !screen_->InAltScreen() ? 4 * rows : 0;
    std::string paint = sink_->sized ? screen::SerializeJoined(*screen_, n) : screen::Serialize(*screen_, n);
    shed = sendLocked(sink_, protocol::PTYRepaint, std::move(paint));
  }
  if (shed) shed->Close();
}

void Engine::closeClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lk(mu_);
    if (!c->closed) {
      c->closed = true;
      c->cv.notify_all();
    }
  }
  c->conn->Close();
}

void Engine::detach(const std::shared_ptr<Client>& c) {
  bool current = false;
  {
    std::lock_guard lk(mu_);
    if (sink_ == c) {
      sink_.reset();
      current = true;
    }
    if (!c->closed) {
      c->closed = true;
      c->cv.notify_all();
    }
  }
  c->conn->Close();
  if (auto st = ring_.Sync(); !st) log::Warn("holder: ring flush on detach failed", {{"meta", metaPath_}, {"err", st.error()}});
  flushTranscript("detach", false, false);
  if (current) stampState(false);
}

// ---------------------------------------------------------------------------
// Stores

bool Engine::updateHolderState(std::string_view label, bool allow_rewrite,
                               const std::function<bool(holder_state::State&)>& edit) {
  const std::string path = dir_ + "/holder.json";
  std::lock_guard lk(holderStateMu());
  holder_state::State s;
  bool loaded = true;
  if (auto got = holder_state::Load(path)) {
    s = std::move(*got);
  } else if (allow_rewrite && errors::Is(got.error(), holder_state::ErrUnparseable)) {
    log::Warn(fmt::format("holder: {}: unreadable record; rewriting it from this incarnation's own values", label),
              {{"holder_state", path}, {"err", got.error()}});
    loaded = false;
  } else {
    log::Warn(fmt::format("holder: {}: load failed", label), {{"holder_state", path}, {"err", got.error()}});
    return false;
  }
  if (!edit(s) && loaded) return true;
  if (auto st = holder_state::Save(path, s); !st) {
    log::Warn(fmt::format("holder: {}: save failed", label), {{"holder_state", path}, {"err", st.error()}});
    return false;
  }
  return true;
}

void Engine::stampState(bool attached) {
  std::int64_t now = nowUnix();
  updateHolderState("state stamp", false, [&](holder_state::State& s) {
    (attached ? s.LastAttachedAt : s.LastDetachedAt) = now;
    return true;
  });
}

void Engine::stampGeometry() {
  int cols, rows;
  std::int64_t off;
  {
    std::lock_guard lk(mu_);
    std::tie(cols, rows) = screen_->Size();
    off = lastResizeOffset_;
  }
  updateHolderState("geometry stamp", false, [&](holder_state::State& s) {
    bool changed = s.Cols != cols || s.Rows != rows || s.LastResizeOffset != off;
    s.Cols = std::uint16_t(cols);
    s.Rows = std::uint16_t(rows);
    s.LastResizeOffset = off;
    return changed;
  });
}

void Engine::flushTranscript(std::string_view reason, bool forced, bool full) {
  (void)forced;
  std::lock_guard lk(mu_);
  if (!transcript_) return;
  if (full) {
    if (auto* f = dynamic_cast<screen::TranscriptFlusher*>(screen_.get())) f->FlushTranscript();
  }
  if (auto st = transcript_->Flush(); !st) {
    log::Warn("holder: transcript flush failed", {{"meta", metaPath_}, {"reason", reason}, {"err", st.error()}});
  }
}

void Engine::onExit() {
  if (auto st = ring_.Sync(); !st) log::Warn("holder: ring flush on exit failed", {{"meta", metaPath_}, {"err", st.error()}});
  flushTranscript("exit", false, true);
  saveExited();
  std::lock_guard lk(mu_);
  if (sink_) {
    sink_->closeReason = "shell exited";
    sink_->closed = true;
    sink_->cv.notify_all();
  }
}

void Engine::saveExited() {
  auto lock = tenant::session::LockRecord(dir_);
  if (!lock) log::Warn("holder: onExit: record lock failed; saving unlocked", {{"meta", metaPath_}, {"err", lock.error()}});
  auto meta = session_metadata::Load(metaPath_);
  if (!meta) {
    log::Warn("holder: onExit: failed to load meta; session may remain StatusLive",
              {{"meta", metaPath_}, {"err", meta.error()}});
    return;
  }
  meta->Status = std::string(session_metadata::kStatusExited);
  meta->ExitAt = nowUnix();
  if (auto st = session_metadata::Save(metaPath_, *meta); !st) {
    log::Warn("holder: onExit: failed to save meta; session may remain StatusLive",
              {{"meta", metaPath_}, {"err", st.error()}});
  }
}

}  // namespace

errors::Status RunWith(const context::Context& ctx, PTY& pty, on_disk_ring::Ring& ring, const std::string& meta_path,
                       Listener& ln, const RunWithOptions& opts) {
  Engine e(pty, ring, meta_path, ln, opts);
  auto st = e.run(ctx);
  if (e.kept()) {
    pty.SetReadDeadline(std::nullopt);
    ln.SetDeadline(std::nullopt);
    return errors::Fail(ErrHandoff);
  }
  return st;
}

}  // namespace vormel::holder
