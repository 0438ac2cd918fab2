// The holder engine's inside, shared by its source files. Not for callers:
// RunWith (holder.h) is the only way in.
//
// Threads and locks. The pump reads the terminal and, under the holder lock
// mu_, writes each chunk into the ring, feeds the mode tracker, queues it
// for the attached client and the sync followers and appends it to the
// screen backlog. The screen feeder drains that backlog into the screen
// model under screen_mu_, which also guards the output runs and the
// transcript sink: the screen model is the slow consumer, so it runs beside
// the pump instead of inside the holder lock, and neither the client nor the
// pump waits for it. Whoever needs the screen to match the ring (a repaint,
// a replay, a sync seed) holds mu_ and takes the screen through
// ScreenCaughtUp(), which feeds the rest of the backlog first; so every
// reader sees chunks in the order the ring holds them. A task that typed a
// key may take the pump's place for the key's echo, under out_mu_.
// A transcript pass (WriteTranscript) holds transcript_pass_mu_ throughout
// and the screen lock only around its flushes and its trim: the fsyncs in
// between, seconds long under heavy output, hold up neither the screen feed
// nor, behind it, the pump.
// Lock order: transcript_pass_mu_, out_mu_, the holder.json lock, mu_,
// screen_mu_, then the leaf locks (backlog_mu_, a client's q_mu, a
// follower's mu, waiters_mu_, the ring's own lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/session_records.h"
#include "core/screen/model.h"
#include "daemon/internal/command_history/command_history.h"
#include "daemon/internal/foreground/foreground.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/program_resume.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/mode_track/mode_track.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/program_watch/program_watch.h"
#include "daemon/internal/term_reply/term_reply.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::holder::internal {

inline constexpr std::size_t kPumpBuffer = 32768;
// Bytes the screen feeder may lag behind the ring before the pump waits for
// it: a burst this large goes out at terminal speed, a longer flood at the
// screen model's.
inline constexpr std::size_t kScreenBacklog = 8 << 20;
// How long a task that wrote a key watches for its echo, and the most input
// that counts as a key (a paste's output comes in bulk, for the pump).
inline constexpr auto kEchoWatch = std::chrono::microseconds(300);
inline constexpr std::size_t kEchoInputMax = 64;
inline constexpr std::size_t kMaxReplayFirst = protocol::MaxReplayFrame - protocol::ReplayOffsetBytes;
inline constexpr std::size_t kPeekChunk = 32768;
inline constexpr auto kLeadTimeout = std::chrono::seconds(10);
inline constexpr auto kFlushEvery = std::chrono::seconds(60);
inline constexpr auto kServeJoinBudget = std::chrono::seconds(2);
inline constexpr auto kScreenSpacing = std::chrono::milliseconds(250);
inline constexpr auto kSyncWindow = std::chrono::milliseconds(16);
inline constexpr std::size_t kSyncQueueLimit = 4 << 20;
inline constexpr std::size_t kSyncFlushLive = (1 << 20) - 1;
inline constexpr std::size_t kSyncJoinMax = 1 << 20;
inline constexpr std::size_t kMaxRuns = 65536;
inline constexpr std::string_view kSyncOverflow = "session.sync: live queue overflowed; reconnect for a fresh seed";

// Runs on the feeder with the screen lock held, before the screen is
// rebuilt from the ring at start (tests hold a rebuild there).
extern std::function<void()> beforeScreenRebuild;

std::int64_t NowNanos();
std::int64_t NowUnix();
std::string BE64(std::int64_t v);
// Reads a big-endian signed 64-bit value (a lead, an offset).
errors::Result<std::int64_t> ReadBE64(Conn& conn);

// A one-shot flag others can wait for.
class Signal {
 public:
  void Raise();
  void Wait();
  bool Raised();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The wake-ups of one side stream: one-slot signals (a notice sent while one
// is pending is dropped) and the peer's end, all waited for on one variable.
class StreamSignals {
 public:
  void Wake();
  void Flush();
  void PeerGone();
  // Waits for a wake-up or the peer's end; false once the peer is gone.
  bool WaitWake();
  // Until a flush, the deadline or the peer's end; false once the peer is gone.
  bool WaitFlushUntil(Clock::time_point t);
  // Until the time passes; false once the peer is gone.
  bool SleepUntil(Clock::time_point t);
  void DrainWake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  bool flush_ = false;
  bool gone_ = false;
};

// Reads and drops what the peer sends; tells the signals once a read fails.
class PeerEOF {
 public:
  PeerEOF(std::shared_ptr<Conn> conn, StreamSignals& sig);
  ~PeerEOF();  // joins the reader; the connection must be closed first

 private:
  std::thread reader_;
};

struct Frame {
  std::uint8_t typ = 0;
  std::string payload;
  bool framed = false;  // the rest of a frame already partly sent: raw bytes
};

// One attached client.
struct Client {
  std::shared_ptr<Conn> conn;
  bool sized = false;
  std::optional<protocol::ReattachInfo> reattach;
  Signal quiesced;

  // The queue and its state: written with the holder lock and q_mu held,
  // read by the write loop under q_mu alone.
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<Frame> q;
  bool closed = false;
  std::string close_reason;
  // The write loop waits with nothing queued: the pump may send to the
  // connection itself.
  bool loop_idle = false;
};

// Ring offsets mapped to how far the screen had scrolled.
struct OutputRun {
  std::int64_t first = 0, last = 0;
  std::uint64_t scrolled = 0;
  std::int64_t lines = 0;
  std::int64_t first_at = 0, last_at = 0;
};

class OutputRuns {
 public:
  void Clear() { runs_.clear(); }
  void Note(std::int64_t total, std::uint64_t scrolled, std::int64_t lines, std::int64_t now);
  // The last run whose first offset is at or below offset.
  const OutputRun* Find(std::int64_t offset) const;
  std::size_t Size() const { return runs_.size(); }

 private:
  std::deque<OutputRun> runs_;
};

// Sync chunks are shared, read-only, by every follower's queue.
using SyncChunk = std::shared_ptr<const protocol::SessionSyncChunk>;

// One sync stream's queue.
struct SyncFollower {
  std::mutex mu;
  std::deque<SyncChunk> queue;
  std::size_t bytes = 0;
  std::size_t live_bytes = 0;
  bool overflow = false;
  StreamSignals sig;

  // False once the follower overflowed (then or earlier).
  bool Push(SyncChunk chunk);
  // The queued chunks and the overflow flag.
  std::pair<std::deque<SyncChunk>, bool> Take();
};

// Runs of consecutive live chunks joined up to max payload bytes each.
std::vector<SyncChunk> CoalesceSync(const std::deque<SyncChunk>& chunks, std::size_t max);

// The number of logical lines among the d - rows rows above the shown ones.
std::int64_t LinesOlderThanShown(const screen::Model& m, std::uint64_t d, int rows);

// What the screen feeder applies, in ring order.
struct ScreenItem {
  enum Kind : std::uint8_t { kChunk, kResize } kind = kChunk;
  std::string bytes;       // kChunk
  std::int64_t total = 0;  // the ring total after the item
  int cols = 0, rows = 0;  // kResize
};

class Engine {
 public:
  Engine(PTY& pty, on_disk_ring::Ring& ring, std::string meta_path, Listener& ln, const RunWithOptions& opts);
  errors::Status Run(const context::Context& ctx);
  bool Kept() const { return kept_; }

 private:
  // holder.cc: start, pump, fan-out, screen feeder, teardown, stores.
  void Start();
  void Pump(const context::Context& ctx);
  // Watches for a key's echo and fans it out from the calling task; mark
  // is EchoMark() from before the key was written.
  std::uint64_t EchoMark() const { return pumped_.load(std::memory_order_relaxed); }
  void AwaitEcho(int client_fd, std::uint64_t mark);
  void TakeOutput();
  // wake_screen false: the caller wakes the screen feeder itself, later.
  void ProcessChunk(std::string_view raw, bool wake_screen = true);
  std::shared_ptr<Conn> FanOutLocked(std::string_view chunk, bool wake_screen = true);
  bool RecordOutputLocked(std::string_view chunk, bool wake_screen);
  std::shared_ptr<Conn> SendLocked(std::shared_ptr<Client> c, std::uint8_t typ, std::string_view payload);
  std::shared_ptr<Conn> HistoryReportLocked();
  void WritePTY(std::string_view data);
  void ReplyPTY(std::string_view data);
  void AnswerLoop();
  void QueueScreenLocked(ScreenItem item, bool wake = true);
  // What the feeder builds the screen from before it feeds anything else.
  struct Rebuild {
    on_disk_ring::Snapshot snap;
    std::int64_t mark = 0, total = 0;
    std::optional<std::pair<int, int>> resize;  // to the session's size, after the bytes
  };
  // Returns once the feeder holds the screen lock for the rebuild.
  void StartFeeder(Rebuild rebuild);
  // The attach's transcript pass, or, while the screen is rebuilt, a note
  // that the feeder runs it once the rebuild is done.
  void AttachTranscriptPass();
  void FeedLoop();
  void ApplyScreenItem(ScreenItem& item);
  // Holds screen_mu_ with every queued item applied. With mu_ held the
  // screen then matches the ring.
  std::unique_lock<std::mutex> ScreenCaughtUp();
  // Holds screen_mu_ ahead of the feeder.
  std::unique_lock<std::mutex> LockScreen();
  void NoteOutputRunScreenLocked(std::int64_t total);
  std::int64_t TranscriptLinesScreenLocked() const;
  std::pair<int, int> ScreenSize();
  bool UpdateHolderState(std::string_view label, bool allow_rewrite,
                         const std::function<bool(holder_state::State&)>& edit);
  void StampState(bool attached);
  void StampGeometry();
  void OnExit();
  void SaveExited();
  void CloseClientConns();
  void Go(std::function<void()> body);
  void WakeScreenWaiters();

  // session_socket.cc: leads, attach, client frames, input only.
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  void ServeAttach(std::shared_ptr<Conn> conn, std::int64_t offset);
  void ServeInputOnly(std::shared_ptr<Conn> conn);
  bool TrackInputConn(const std::shared_ptr<Conn>& conn);
  void UntrackInputConn(const std::shared_ptr<Conn>& conn);
  void WriteLoop(std::shared_ptr<Client> c, std::string replay, std::int64_t start, std::int64_t total,
                 std::vector<std::string> hist);
  void HandleClientFrame(const std::shared_ptr<Client>& c, std::uint8_t typ, const std::string& payload);
  void Detach(const std::shared_ptr<Client>& c);
  void CloseBroker(const std::shared_ptr<Client>& c);
  void ClearScrollback();
  void RepaintScreen(const std::string& payload);
  void Resize(const std::string& payload);

  // replay.cc: what an attaching client sees first.
  struct Replay {
    std::string bytes;
    std::int64_t start = 0;
  };
  Replay ReplayForLocked(Client& c, std::int64_t offset, int mode, std::pair<int, int> noted);
  Replay AttachReplayLocked(std::int64_t offset, bool sized);
  std::pair<std::string, protocol::ReattachInfo> BoundedReplayLocked(std::int64_t offset, bool sized, bool changed);
  std::pair<std::string, protocol::ReattachInfo> FiveReplayLocked(std::int64_t offset, bool sized, bool changed);
  std::string JoinOrSkipLocked(std::int64_t offset, int rows, protocol::ReattachInfo& info);
  std::string SerializeFor(int n, bool sized);
  std::string SerializeJoining(int n);
  std::string ModeSuffixLocked(std::int64_t offset);
  void ServeFivePeek(std::shared_ptr<Conn> conn);

  // transcript_sink.cc
  void OpenTranscriptSink();
  void TranscriptAppend(const screen::Line& line);
  void TranscriptAppendMarker(const std::string& text);
  void Reconcile(const on_disk_ring::Snapshot& snap, std::int64_t mark, std::int64_t total);
  void FlushScreenTranscript(bool full);
  // full: the lines still on the screen are recorded too (the session or
  // this holder ends); caught_up: the screen first takes in the whole
  // backlog, as a full pass always does.
  void WriteTranscript(std::string_view reason, bool force, bool full, bool caught_up = false);
  void TrimTranscriptScreenLocked(std::string_view reason);
  void CheckpointTranscriptTime();
  void CloseTranscript();

  // observers.cc: the foreground sampler, program status and guarded input.
  void StartObservers();
  void StopSampler();
  bool WriteAttachShell(Conn& w);  // false when the write failed
  void ServeGuardedInput(std::shared_ptr<Conn> conn);

  // side_streams.cc
  void ServeScreen(std::shared_ptr<Conn> conn);
  void ServeSync(std::shared_ptr<Conn> conn);
  SyncChunk SyncSeedLocked();
  void SyncBroadcastLocked(const SyncChunk& chunk);
  void SyncLiveLocked(std::string_view bytes);
  void SyncResizeLocked(int cols, int rows);
  void SyncReseedLocked();

  PTY& pty_;
  on_disk_ring::Ring& ring_;
  const std::string meta_path_;
  const std::string dir_;
  Listener& ln_;
  const RunWithOptions opts_;
  // This folder's holder.json lock, shared with any other engine of the
  // folder in this process.
  const std::shared_ptr<std::mutex> state_mu_;
  command_history::Store cmd_hist_;
  term_reply::Colors colors_;
  std::uint16_t recorded_cols_ = 0, recorded_rows_ = 0;
  std::atomic<std::int64_t> da_deadline_{0};
  std::atomic<std::int64_t> last_output_at_{0};
  std::atomic<std::int64_t> last_input_at_{0};
  std::atomic<bool> kept_{false};
  std::mutex pty_write_mu_;

  // Output order: whoever reads the terminal (the pump, or an input task
  // taking a key's echo) holds this from the read to the end of the
  // chunk's fan-out. Taken before mu_.
  std::mutex out_mu_;
  std::string out_buf_ = std::string(kPumpBuffer, '\0');
  bool pump_done_ = false;
  std::atomic<std::uint64_t> pumped_{0};  // chunks the pump has passed on

  // Query answers waiting for the input lock (leaf lock); the answer
  // writer puts them in, so the pump never waits and no answer is lost
  // to a write that happens to hold the input lock.
  static constexpr std::size_t kAnswersMax = 64 * 1024;
  std::mutex answers_mu_;
  std::condition_variable answers_cv_;
  std::string answers_;
  bool answers_stop_ = false;
  std::thread answerer_;

  // The holder lock.
  std::mutex mu_;
  mode_track::Tracker mode_track_;
  bool recover_full_ = false;
  std::int64_t last_resize_offset_ = 0;
  std::int64_t hist_reported_ = 0;
  int cols_ = 80, rows_ = 24;  // the screen's size once the backlog is fed
  std::shared_ptr<Client> sink_;
  std::string direct_;                           // a frame the pump sends itself
  std::set<std::shared_ptr<Conn>> conns_;        // every open connection
  std::set<std::shared_ptr<Conn>> input_conns_;  // side streams
  std::set<std::shared_ptr<SyncFollower>> sync_followers_;
  bool closing_ = false;

  // One transcript pass at a time; the writer's descriptors stay as they
  // are while a pass holds it.
  std::mutex transcript_pass_mu_;

  // Screen side, under screen_mu_.
  std::mutex screen_mu_;
  std::atomic<int> screen_wanted_{0};
  std::unique_ptr<screen::Model> screen_;
  OutputRuns runs_;
  std::int64_t fed_total_ = 0;  // the ring total the screen shows
  std::unique_ptr<transcript::Writer> transcript_;
  bool suppress_ = false;
  std::int64_t appended_ = 0;
  std::int64_t synced_ = 0;
  std::int64_t flushes_ = 0;

  // The screen backlog (leaf lock).
  std::mutex backlog_mu_;
  std::condition_variable backlog_cv_;  // items queued, room made, stop
  std::deque<ScreenItem> backlog_;
  std::size_t backlog_bytes_ = 0;
  bool feeder_stop_ = false;
  std::thread feeder_;

  // The screen rebuild at start (leaf lock).
  std::mutex rebuild_mu_;
  bool rebuilding_ = false;
  bool attach_pass_owed_ = false;

  // Screen streams (leaf lock).
  std::mutex waiters_mu_;
  std::set<StreamSignals*> screen_waiters_;

  // Serving tasks.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  std::vector<std::thread> threads_;

  // Observers of the running program; declared last so they end first.
  std::unique_ptr<ProgramResume> resume_;
  std::unique_ptr<program_watch::Watcher> watch_;
  std::unique_ptr<foreground::Sampler> sampler_;
};

}  // namespace vormel::holder::internal
