#include "daemon/internal/holder/holder.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/log/log.h"
#include "daemon/internal/holder/engine.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::holder {

const errors::Error ErrHandoff = errors::New("holder: stopped for a handoff; the terminal and listener are still open");
const errors::Error ErrHandoffNeedsDeadlines =
    errors::New("holder: a handoff needs a terminal and a listener that take deadlines");
const errors::Error ErrNoRawDescriptor = errors::New("holder: the terminal has no raw descriptor");

errors::Result<int> RawDescriptor(const PTY& pty) {
  int fd = pty.Fd();
  if (fd < 0) return errors::Fail(ErrNoRawDescriptor);
  return fd;
}

namespace internal {

using namespace std::chrono_literals;

namespace {

// Every read-modify-write of one holder.json in this process goes through
// that file's lock. A harness host runs several engines: one lock for all
// would queue every engine's atomic save (two fsyncs each) behind the
// others', and an upgrade's ten engines would wait for each other's saves.
// The lock lives while an engine of that folder holds it.
std::shared_ptr<std::mutex> HolderStateMu(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lk(registry_mu);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[path];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

std::string ParentDir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

std::function<void()> beforeScreenRebuild = [] {};

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

errors::Result<std::int64_t> ReadBE64(Conn& conn) {
  char b[8];
  if (auto st = protocol::ReadFull(conn, b); !st) return errors::Fail(st.error());
  std::int64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

void Signal::Raise() {
  std::lock_guard lk(mu_);
  raised_ = true;
  cv_.notify_all();
}

void Signal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_; });
}

bool Signal::Raised() {
  std::lock_guard lk(mu_);
  return raised_;
}

Engine::Engine(PTY& pty, on_disk_ring::Ring& ring, std::string meta_path, Listener& ln, const RunWithOptions& opts)
    : pty_(pty),
      ring_(ring),
      meta_path_(std::move(meta_path)),
      dir_(ParentDir(meta_path_)),
      ln_(ln),
      opts_(opts),
      state_mu_(HolderStateMu(dir_ + "/holder.json")),
      cmd_hist_(dir_ + "/command_history") {}

// ---------------------------------------------------------------------------
// Start and teardown

void Engine::Go(std::function<void()> body) {
  std::lock_guard lk(tasks_mu_);
  ++tasks_;
  threads_.emplace_back([this, body = std::move(body)] {
    body();
    std::lock_guard lk(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
}

void Engine::Start() {
  // Session geometry and colours from meta.json.
  std::uint16_t cols = 80, rows = 24;
  if (auto meta = session_metadata::Load(meta_path_)) {
    if (meta->Cols) cols = meta->Cols;
    if (meta->Rows) rows = meta->Rows;
    colors_ = {meta->FG, meta->BG, meta->Cursor};
  }
  const std::string state_path = dir_ + "/holder.json";
  holder_state::State recorded;
  if (auto st = holder_state::Load(state_path)) {
    recorded = *st;
  } else {
    log::Warn("holder: geometry record load failed", {{"holder_state", state_path}, {"err", st.error()}});
  }
  recorded_cols_ = recorded.Cols;
  recorded_rows_ = recorded.Rows;
  OpenTranscriptSink();
  int build_cols = cols, build_rows = rows;
  if (recorded.Cols && recorded.Rows) {
    build_cols = recorded.Cols;
    build_rows = recorded.Rows;
  }
  std::int64_t total;
  Rebuild rebuild;
  {
    std::lock_guard lk(mu_);
    std::lock_guard sl(screen_mu_);
    screen::LineSink sink;
    if (transcript_) sink = [this](const screen::Line& line) { TranscriptAppend(line); };
    screen_ = screen::NewVTWithTranscript(build_cols, build_rows, sink);
    // The screen is rebuilt from every byte the ring holds, also those
    // before a hole a killed holder left (output it handed out but never
    // stored); they appear hole.length after their offsets, and so does a
    // transcript mark among them.
    rebuild.snap = ring_.Held();
    const on_disk_ring::Hole hole = ring_.LastHole();
    rebuild.mark = recorded.TranscriptOffset;
    if (hole.length > 0 && rebuild.mark < hole.end) rebuild.mark = std::min(rebuild.mark + hole.length, hole.end);
    total = ring_.Total();
    rebuild.total = total;
    if (build_cols != cols || build_rows != rows) rebuild.resize = {cols, rows};
    fed_total_ = total;
    cols_ = cols;
    rows_ = rows;
    // Replaying the whole ring needs one that no hole cuts.
    recover_full_ = !rebuild.snap.data.empty() && hole.length == 0;
    hist_reported_ = total >> 14;
  }
  StartFeeder(std::move(rebuild));
  std::int64_t settled = recorded.LastResizeOffset > total ? 0 : recorded.LastResizeOffset;
  bool recorded_any = recorded.Cols || recorded.Rows;
  if (recorded_any && (recorded.Cols != cols || recorded.Rows != rows) && settled < total) settled = total;
  UpdateHolderState("geometry record", true, [&](holder_state::State& s) {
    bool changed = s.Cols != cols || s.Rows != rows || s.LastResizeOffset != settled;
    s.Cols = cols;
    s.Rows = rows;
    s.LastResizeOffset = settled;
    return changed;
  });
  {
    std::lock_guard lk(mu_);
    last_resize_offset_ = settled;
  }
  da_deadline_ = NowNanos() + std::chrono::nanoseconds(kDAWindow).count();
  last_output_at_ = NowNanos();
  resume_ = std::make_unique<ProgramResume>(dir_, meta_path_, pty_.Fd());
  resume_->Start(opts_.resume_token, opts_.first_pid, opts_.keep_at_exit);
  StartObservers();
}

// The screen is rebuilt by the feeder, which holds the screen lock from
// before any other task can ask for it until the whole ring is in: the pump,
// the accept loop and the replays that need only the ring go on meanwhile,
// while whoever needs the screen waits for it as it waits for any feed.
// Output read meanwhile queues behind the rebuild, so the screen still
// takes every byte in ring order.
void Engine::StartFeeder(Rebuild rebuild) {
  {
    std::lock_guard rl(rebuild_mu_);
    rebuilding_ = true;
  }
  Signal holding;
  feeder_ = std::thread([this, &holding, r = std::move(rebuild)]() mutable {
    {
      std::lock_guard sl(screen_mu_);
      holding.Raise();
      beforeScreenRebuild();
      Reconcile(r.snap, r.mark, r.total);
      if (r.resize) screen_->Resize(r.resize->first, r.resize->second);
      fed_total_ = r.total;
      r.snap = {};
    }
    bool owed;
    {
      std::lock_guard rl(rebuild_mu_);
      rebuilding_ = false;
      owed = std::exchange(attach_pass_owed_, false);
    }
    WakeScreenWaiters();
    // An attach served during the rebuild left its transcript pass to here.
    if (owed) WriteTranscript("attach", false, false);
    FeedLoop();
  });
  holding.Wait();
}

void Engine::AttachTranscriptPass() {
  {
    std::lock_guard rl(rebuild_mu_);
    if (rebuilding_) {
      attach_pass_owed_ = true;
      return;
    }
  }
  WriteTranscript("attach", false, false);
}

errors::Status Engine::Run(const context::Context& ctx) {
  Start();
  answerer_ = std::thread([this] { AnswerLoop(); });
  auto [serve_ctx, stop] = context::WithCancel(ctx);
  Signal teardown_done, handoff_done;
  std::thread teardown([&, sc = serve_ctx] {
    sc.Wait();
    if (!kept_) {
      ln_.Close();
      StopSampler();
      (void)pty_.Close();  // its result says nothing the teardown can act on
    }
    teardown_done.Raise();
  });
  std::thread handoff([&, sc = serve_ctx] {
    if (opts_.handoff) {
      // Wait for the hand-off or the engine's stop.
      while (!opts_.handoff->Done() && !sc.Done()) (void)opts_.handoff->WaitFor(50ms);
      if (opts_.handoff->Done() && !sc.Done()) {
        kept_ = true;
        auto past = Clock::time_point(std::chrono::seconds(1));
        pty_.SetReadDeadline(past);
        ln_.SetDeadline(past);
        sc.Wait();
        // The ring and the program's records are flushed beside the
        // transcript pass, each waiting only on its own syncs: the newer host
        // reads them once this engine is parked, so all are done before.
        std::thread ring([this] {
          if (auto st = ring_.Sync(); !st) {
            log::Warn("holder: ring flush before handoff failed", {{"meta", meta_path_}, {"err", st.error()}});
          }
        });
        std::thread records([this] {
          watch_->SaveNow(true);
          resume_->SaveNow();
        });
        WriteTranscript("handoff", false, true);
        records.join();
        ring.join();
      }
    }
    handoff_done.Raise();
  });
  Go([this] { AcceptLoop(); });
  Go([this, sc = serve_ctx] {
    while (!sc.WaitFor(kFlushEvery)) {
      if (auto st = ring_.Sync(); !st)
        log::Warn("holder: ring flush tick failed", {{"meta", meta_path_}, {"err", st.error()}});
    }
  });
  Go([this, sc = serve_ctx] {
    while (!sc.WaitFor(kFlushEvery)) WriteTranscript("tick", false, false);
  });

  Pump(ctx);
  StopSampler();
  resume_->Finish(!ctx.Done() && !kept_);

  stop();
  CloseClientConns();
  teardown_done.Wait();
  handoff_done.Wait();
  teardown.join();
  handoff.join();
  {
    std::unique_lock lk(tasks_mu_);
    if (!tasks_cv_.wait_for(lk, kServeJoinBudget, [&] { return tasks_ == 0; })) {
      log::Warn(
          "holder: teardown gave up waiting for its connection tasks; a write into the session directory may "
          "still be in flight",
          {{"meta", meta_path_}, {"budget", std::chrono::nanoseconds(kServeJoinBudget)}});
    }
  }
  watch_->Stop();
  if (!kept_) ln_.Close();
  CloseTranscript();
  {
    std::lock_guard al(answers_mu_);
    answers_stop_ = true;
    answers_cv_.notify_all();
  }
  answerer_.join();
  {
    std::lock_guard bl(backlog_mu_);
    feeder_stop_ = true;
    backlog_cv_.notify_all();
  }
  feeder_.join();
  // Tasks still running finish on their own once their connections fail.
  for (auto& t : threads_) t.join();
  return errors::Ok();
}

void Engine::CloseClientConns() {
  std::vector<std::shared_ptr<Conn>> to_close;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    std::shared_ptr<Conn> keep;
    if (sink_) {
      std::lock_guard ql(sink_->q_mu);
      sink_->closed = true;
      sink_->q_cv.notify_all();
      // A client with a close reason is closed by its write loop after its
      // closed frame.
      if (!sink_->close_reason.empty()) keep = sink_->conn;
    }
    sink_.reset();
    for (const auto& c : conns_) {
      if (c != keep) to_close.push_back(c);
    }
    input_conns_.clear();
  }
  for (auto& c : to_close) c->Close();
}

// ---------------------------------------------------------------------------
// Pump

void Engine::Pump(const context::Context& ctx) {
  for (;;) {
    {
      // The screen may lag behind the ring by a bounded amount; past that
      // the terminal waits, as it would behind a slow display.
      std::unique_lock bl(backlog_mu_);
      backlog_cv_.wait(bl, [&] { return backlog_bytes_ < kScreenBacklog; });
    }
    std::size_t got;
    {
      std::lock_guard ol(out_mu_);
      auto n = pty_.ReadNow(std::span<char>(out_buf_.data(), out_buf_.size()));
      if (!n) break;
      got = *n;
      if (got > 0) {
        ProcessChunk(std::string_view(out_buf_.data(), got));
        pumped_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (got == 0 && !pty_.AwaitOutput()) break;
  }
  {
    // No input task takes output from here on.
    std::lock_guard ol(out_mu_);
    pump_done_ = true;
  }
  if (!ctx.Done() && !kept_) OnExit();
}

// After a key the task that wrote it watches the terminal for a moment and
// hands the echo on itself, so the echo does not also wait for the pump's
// wake-up: on an idle machine that wake-up is a good part of a key's round
// trip. The watch ends at the first output, at the next input from this
// client, once the pump has passed output on since the key (mark), or after
// kEchoWatch. Output taken here goes through the pump's lock and fan-out,
// so order and back-pressure are the pump's.
void Engine::AwaitEcho(int client_fd, std::uint64_t mark) {
  const int fd = pty_.Fd();
  if (fd < 0) return;
  const auto until = Clock::now() + kEchoWatch;
  do {
    if (pumped_.load(std::memory_order_relaxed) != mark) return;  // the pump took it
    pollfd p[2] = {{fd, POLLIN, 0}, {client_fd, POLLIN, 0}};
    if (::poll(p, 2, 0) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents != 0) {
      TakeOutput();
      return;
    }
    ::sched_yield();  // the terminal's own work may be waiting for this processor
  } while (Clock::now() < until);
}

void Engine::TakeOutput() {
  {
    std::lock_guard bl(backlog_mu_);
    if (backlog_bytes_ >= kScreenBacklog) return;  // the pump waits for the screen; so does this
  }
  std::unique_lock ol(out_mu_, std::try_to_lock);
  if (!ol || pump_done_) return;  // the pump has it
  auto n = pty_.ReadNow(std::span<char>(out_buf_.data(), out_buf_.size()));
  if (!n || *n == 0) return;
  ProcessChunk(std::string_view(out_buf_.data(), *n), false);
  ol.unlock();
  // The client just woken may be waiting for this processor: it goes
  // first, the screen feeder's wake-up after.
  ::sched_yield();
  backlog_cv_.notify_all();
}

void Engine::ProcessChunk(std::string_view raw, bool wake_screen) {
  last_output_at_ = NowNanos();
  // Resume reports never reach anything but the judge.
  std::string_view rest = resume_->Take(raw);
  watch_->ObserveChunk(rest);
  std::shared_ptr<Conn> shed;
  bool attached;
  {
    std::lock_guard lk(mu_);
    shed = FanOutLocked(rest, wake_screen);
    attached = sink_ != nullptr;
  }
  if (shed) shed->Close();
  if (std::int64_t dl = da_deadline_; dl != 0 && NowNanos() < dl) {
    if (auto da = term_reply::Synthesize(raw); !da.empty()) ReplyPTY(da);
  }
  if (!attached) {
    if (auto col = term_reply::SynthesizeColors(raw, colors_); !col.empty()) ReplyPTY(col);
  }
}

std::shared_ptr<Conn> Engine::FanOutLocked(std::string_view chunk, bool wake_screen) {
  if (chunk.empty()) return nullptr;
  // The client gets the chunk first, often sent right here, so the ring's
  // writes and the screen feeder's wake-up stay off the echo's way. The
  // holder lock is held throughout: an attach, a repaint or a clear still
  // sees the ring, the screen and the client's stream agree.
  std::shared_ptr<Conn> shed;
  if (sink_) {
    // The chunk's offsets are reserved on disk before the client counts
    // them, so a holder killed before the ring stores it never hands them
    // out again.
    if (auto st = ring_.Reserve(std::int64_t(chunk.size())); !st) {
      log::Warn("holder: ring reserve failed; a restart may replay this output to a client that saw it",
                {{"meta", meta_path_}, {"err", st.error()}});
    }
    shed = SendLocked(sink_, protocol::PTYLive, chunk);
  }
  RecordOutputLocked(chunk, wake_screen);
  if (shed) return shed;
  return HistoryReportLocked();
}

bool Engine::RecordOutputLocked(std::string_view chunk, bool wake_screen) {
  // A chunk the ring could not store still has its offsets (the client
  // counted them), and the screen still shows it; only replays from before
  // it become repaints.
  bool stored = true;
  if (auto w = ring_.Write(chunk); !w) {
    log::Warn("holder: ring write failed; bytes absent from replay", {{"meta", meta_path_}, {"err", w.error()}});
    stored = false;
  }
  mode_track_.Feed(chunk);
  QueueScreenLocked(ScreenItem{.kind = ScreenItem::kChunk, .bytes = std::string(chunk), .total = ring_.Total()},
                    wake_screen);
  SyncLiveLocked(chunk);
  return stored;
}

std::shared_ptr<Conn> Engine::SendLocked(std::shared_ptr<Client> c, std::uint8_t typ, std::string_view payload) {
  std::lock_guard ql(c->q_mu);
  if (c->closed) return nullptr;
  // Frames still waiting are joined, so a client that is briefly behind
  // holds few frames: live output joins the live frame at the back of the
  // queue (or the one just before a history report), up to one pump read;
  // a history report replaces one still waiting at or next to the back,
  // the newer total saying all the older one did.
  auto& q = c->q;
  auto joins = [&](const Frame& f) {
    return f.typ == protocol::PTYLive && f.payload.size() + payload.size() <= kPumpBuffer;
  };
  if (typ == protocol::PTYLive && !q.empty()) {
    if (joins(q.back())) {
      q.back().payload.append(payload);
      return nullptr;
    }
    if (q.size() >= 2 && q.back().typ == protocol::PTYHistorySize && joins(q[q.size() - 2])) {
      q[q.size() - 2].payload.append(payload);
      return nullptr;
    }
  }
  if (typ == protocol::PTYHistorySize && !q.empty()) {
    if (q.back().typ == protocol::PTYHistorySize) {
      q.back().payload.assign(payload);
      return nullptr;
    }
    if (q.size() >= 2 && q[q.size() - 2].typ == protocol::PTYHistorySize) q.erase(q.end() - 2);
  }
  if (q.empty() && c->loop_idle) {
    // A client that keeps up gets output from the pump itself, without a
    // wake-up of its write loop on the way; what does not fit at once is
    // queued, still ahead of anything later.
    direct_.clear();
    (void)protocol::AppendPTYFrame(direct_, typ, payload);  // types and sizes are ours
    auto sent = c->conn->TryWrite(direct_);
    if (sent && *sent == direct_.size()) return nullptr;
    if (sent && *sent > 0) {
      q.push_back(Frame{0, direct_.substr(*sent), true});
      c->q_cv.notify_all();
      return nullptr;
    }
    // Full or failed: the write loop sends it, or meets the failure.
  }
  if (c->q.size() >= kClientQueue) {
    std::string sid = dir_.substr(dir_.rfind('/') + 1);
    log::Warn("holder: live buffer full, shedding client",
              {{"sid", sid}, {"meta", meta_path_}, {"queued", c->q.size()}});
    if (sink_ == c) sink_.reset();
    c->closed = true;
    c->q_cv.notify_all();
    return c->conn;
  }
  c->q.push_back(Frame{typ, std::string(payload)});
  c->q_cv.notify_all();
  return nullptr;
}

std::shared_ptr<Conn> Engine::HistoryReportLocked() {
  if (!sink_) return nullptr;
  std::int64_t total = ring_.Total();
  if ((total >> 14) == hist_reported_) return nullptr;
  hist_reported_ = total >> 14;
  return SendLocked(sink_, protocol::PTYHistorySize, BE64(total));
}

void Engine::WritePTY(std::string_view data) {
  std::lock_guard lk(pty_write_mu_);
  (void)pty_.Write(data);  // input that cannot be written is dropped
}

// The pump's own answers never wait: not for the input lock (a paste may
// hold it while the program does not read) and not for room in the
// terminal's input. They queue for the answer writer, which takes the
// input lock in turn; an answer that does not fit in the terminal's input
// is dropped, as is one past a bounded queue.
void Engine::ReplyPTY(std::string_view data) {
  std::lock_guard lk(answers_mu_);
  if (answers_.size() + data.size() > kAnswersMax) {
    log::Warn("holder: terminal input busy; query answer dropped", {{"meta", meta_path_}});
    return;
  }
  answers_.append(data);
  answers_cv_.notify_one();
}

void Engine::AnswerLoop() {
  for (;;) {
    std::string batch;
    {
      std::unique_lock lk(answers_mu_);
      answers_cv_.wait(lk, [&] { return !answers_.empty() || answers_stop_; });
      if (answers_stop_) return;
      batch.swap(answers_);
    }
    std::lock_guard wl(pty_write_mu_);
    (void)pty_.TryWrite(batch);  // an answer that does not fit is dropped
  }
}

// ---------------------------------------------------------------------------
// Screen feeder

void Engine::QueueScreenLocked(ScreenItem item, bool wake) {
  {
    std::lock_guard bl(backlog_mu_);
    backlog_bytes_ += item.bytes.size();
    backlog_.push_back(std::move(item));
  }
  // Woken after the unlock, the feeder does not wake only to wait for it.
  if (wake) backlog_cv_.notify_all();
}

void Engine::FeedLoop() {
  for (;;) {
    {
      std::unique_lock bl(backlog_mu_);
      backlog_cv_.wait(bl, [&] { return !backlog_.empty() || feeder_stop_; });
      if (backlog_.empty()) return;
    }
    // The feeder takes the screen lock again and again; whoever else waits
    // for it goes first.
    while (screen_wanted_.load() > 0) std::this_thread::yield();
    {
      std::lock_guard sl(screen_mu_);
      ScreenItem item;
      {
        std::lock_guard bl(backlog_mu_);
        if (backlog_.empty()) continue;  // a reader caught the screen up meanwhile
        item = std::move(backlog_.front());
        backlog_.pop_front();
      }
      ApplyScreenItem(item);
      std::lock_guard bl(backlog_mu_);
      backlog_bytes_ -= item.bytes.size();
      backlog_cv_.notify_all();
    }
    WakeScreenWaiters();
  }
}

void Engine::ApplyScreenItem(ScreenItem& item) {
  switch (item.kind) {
    case ScreenItem::kChunk:
      screen_->Feed(item.bytes);
      fed_total_ = item.total;
      NoteOutputRunScreenLocked(item.total);
      return;
    case ScreenItem::kResize: {
      auto [cols, rows] = screen_->Size();
      bool changed = cols != item.cols || rows != item.rows;
      screen_->Resize(item.cols, item.rows);
      if (changed) {
        runs_.Clear();
        NoteOutputRunScreenLocked(item.total);
      }
      return;
    }
  }
}

std::unique_lock<std::mutex> Engine::LockScreen() {
  screen_wanted_.fetch_add(1);
  std::unique_lock sl(screen_mu_);
  screen_wanted_.fetch_sub(1);
  return sl;
}

std::unique_lock<std::mutex> Engine::ScreenCaughtUp() {
  auto sl = LockScreen();
  std::deque<ScreenItem> rest;
  std::size_t bytes = 0;
  {
    std::lock_guard bl(backlog_mu_);
    rest.swap(backlog_);
  }
  for (auto& item : rest) {
    ApplyScreenItem(item);
    bytes += item.bytes.size();
  }
  if (!rest.empty()) {
    {
      std::lock_guard bl(backlog_mu_);
      backlog_bytes_ -= bytes;
      backlog_cv_.notify_all();
    }
    WakeScreenWaiters();
  }
  return sl;
}

std::pair<int, int> Engine::ScreenSize() {
  std::lock_guard lk(mu_);
  return {cols_, rows_};
}

void Engine::WakeScreenWaiters() {
  std::lock_guard wl(waiters_mu_);
  for (auto* w : screen_waiters_) w->Wake();
}

// ---------------------------------------------------------------------------
// Stores

bool Engine::UpdateHolderState(std::string_view label, bool allow_rewrite,
                               const std::function<bool(holder_state::State&)>& edit) {
  const std::string path = dir_ + "/holder.json";
  std::lock_guard lk(*state_mu_);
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

void Engine::StampState(bool attached) {
  std::int64_t now = NowUnix();
  UpdateHolderState("state stamp", false, [&](holder_state::State& s) {
    (attached ? s.LastAttachedAt : s.LastDetachedAt) = now;
    return true;
  });
}

void Engine::StampGeometry() {
  int cols, rows;
  std::int64_t off;
  {
    std::lock_guard lk(mu_);
    cols = cols_;
    rows = rows_;
    off = last_resize_offset_;
  }
  UpdateHolderState("geometry stamp", false, [&](holder_state::State& s) {
    bool changed = s.Cols != cols || s.Rows != rows || s.LastResizeOffset != off;
    s.Cols = std::uint16_t(cols);
    s.Rows = std::uint16_t(rows);
    s.LastResizeOffset = off;
    return changed;
  });
}

void Engine::OnExit() {
  StopSampler();
  watch_->Finish(std::chrono::system_clock::now());
  if (auto st = ring_.Sync(); !st)
    log::Warn("holder: ring flush on exit failed", {{"meta", meta_path_}, {"err", st.error()}});
  WriteTranscript("exit", false, true);
  SaveExited();
  std::lock_guard lk(mu_);
  if (sink_) {
    std::lock_guard ql(sink_->q_mu);
    sink_->close_reason = "shell exited";
    sink_->closed = true;
    sink_->q_cv.notify_all();
  }
}

void Engine::SaveExited() {
  auto lock = tenant::session::LockRecord(dir_);
  if (!lock)
    log::Warn("holder: onExit: record lock failed; saving unlocked", {{"meta", meta_path_}, {"err", lock.error()}});
  auto meta = session_metadata::Load(meta_path_);
  if (!meta) {
    log::Warn("holder: onExit: failed to load meta; session may remain StatusLive",
              {{"meta", meta_path_}, {"err", meta.error()}});
    return;
  }
  meta->Status = std::string(session_metadata::kStatusExited);
  meta->ExitAt = NowUnix();
  if (auto st = session_metadata::Save(meta_path_, *meta); !st) {
    log::Warn("holder: onExit: failed to save meta; session may remain StatusLive",
              {{"meta", meta_path_}, {"err", st.error()}});
  }
}

}  // namespace internal

errors::Status RunWith(const context::Context& ctx, PTY& pty, on_disk_ring::Ring& ring, const std::string& meta_path,
                       Listener& ln, const RunWithOptions& opts) {
  if (opts.handoff && (!RawDescriptor(pty) || ln.fd() < 0)) return errors::Fail(ErrHandoffNeedsDeadlines);
  internal::Engine e(pty, ring, meta_path, ln, opts);
  auto st = e.Run(ctx);
  if (e.Kept()) {
    pty.SetReadDeadline(std::nullopt);
    ln.SetDeadline(std::nullopt);
    return errors::Fail(ErrHandoff);
  }
  return st;
}

}  // namespace vormel::holder
