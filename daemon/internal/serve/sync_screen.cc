// session.sync relays a holder's sync stream (seed, live output, resizes)
// and pages the transcript in beside it, newest lines first, whenever no
// holder chunk waits; session.screen sends snapshots of the visible screen.
#include <condition_variable>
#include <mutex>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/protocol/frame.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/streams.h"

namespace vormel::serve {

// Handover markers: ServeStreamVerb matches a handover error against these with errors::Is to
// choose FollowLoop, ScreenLoop or SyncLoop.
const errors::Error ErrBecomesFollow = errors::New("serve: stream becomes follow");
const errors::Error ErrBecomesScreen = errors::New("serve: stream becomes screen");
const errors::Error ErrBecomesSync = errors::New("serve: stream becomes sync");

namespace {

// Lines per transcript window, paged newest first. A 5000-line transcript goes out as [3000,5000),
// then [1000,3000), then [0,1000).
constexpr std::int64_t kWindowLines = 2000;
// Used as the line cap when the request's transcript_max_lines is 0. Only the newest cap lines are
// ever paged.
constexpr std::int64_t kDefaultLineCap = 50000;
// Upper bound on one holder frame read by ReadSyncChunk, 16 MiB.
constexpr std::size_t kMaxChunk = 16 << 20;
// Poll interval: the waits on the chunk queue and on the screen watch wake at least this often to
// notice a finished context.
constexpr auto kWaitTick = std::chrono::milliseconds(100);

using Chunk = protocol::SessionSyncChunk;

errors::Status Reply(Stream& w, std::uint64_t id, const Chunk& c) {
  return protocol::WriteControl(w, "session.sync", id, c);
}

Chunk ErrorChunk(std::string_view text) { return Chunk{.kind = "error", .error = std::string(text)}; }

// Pages of the transcript, newest window first. One task uses it.
class Pager {
 public:
  using Source = std::function<errors::Result<tenant_types::HistoryPage>(std::int64_t first, std::int64_t count)>;
  // done_ starts true when the request asks for no transcript, so RelaySync and SendPagesThenEnd
  // page nothing. from_ and cap_ only bound the lowest line, which Begin fixes.
  Pager(Source source, std::string sid, const protocol::SessionSyncRequest& req)
      : source_(std::move(source)),
        sid_(std::move(sid)),
        from_(req.transcript_from_line),
        cap_(req.transcript_max_lines == 0 ? kDefaultLineCap : req.transcript_max_lines),
        done_(req.no_transcript) {}

  bool done() const { return done_; }
  const errors::Error& failure() const { return failure_; }

  // Each call fetches at most one page from source_. When the window [start_, end_) is used up,
  // the window moves down by up to kWindowLines, never below lower_. A page shorter than asked
  // leaves next_ inside the window, so the next call asks for the rest of the same window.
  std::optional<Chunk> Next() {
    // Begin runs on the first call even when done_ is already set. A failed Begin leaves the pager
    // done.
    if (!started_ && !Begin()) return std::nullopt;
    if (done_) return std::nullopt;
    if (next_ >= end_) {
      // Paging ends after the window in which a gap was found, or once the window already starts
      // at lower_.
      if (gap_seen_ || lower_ >= start_) {
        done_ = true;
        return std::nullopt;
      }
      // Example: with total 5000 and cap 2500, lower_ is 2500. The windows are [3000,5000) and
      // then [2500,3000), after which lower_ >= start_ ends paging.
      end_ = start_;
      start_ = std::max(lower_, start_ - kWindowLines);
      next_ = start_;
    }
    auto page = source_(next_, end_ - next_);
    if (!page) {
      Fail(page.error());
      return std::nullopt;
    }
    // Lines at or above end_ belong to a newer window or arrived after Begin, and keep cuts them
    // off. For example, FirstLine 3000 with 2100 lines and end_ 5000 gives keep 2000.
    if (!page->Lines.empty() && page->FirstLine < end_) {
      auto keep = std::min<std::int64_t>(std::int64_t(page->Lines.size()), end_ - page->FirstLine);
      bool gap = false;
      if (next_ < page->FirstLine) {  // lines were trimmed away below this page
        // Only the first chunk after trimmed lines carries the gap flag. gap_seen_ also makes this
        // window the last one paged.
        gap_seen_ = true;
        gap = !std::exchange(gap_reported_, true);
      }
      next_ = page->FirstLine + keep;
      Chunk c{
          .kind = "transcript", .first_line = page->FirstLine, .total_lines = page->TotalLines, .transcript_gap = gap};
      c.lines.assign(page->Lines.begin(), page->Lines.begin() + keep);
      return c;
    }
    // An empty page, or one that starts at or above end_, ends paging. It yields one gap chunk at
    // end_ unless a gap was already reported.
    done_ = true;
    if (std::exchange(gap_reported_, true)) return std::nullopt;
    return Chunk{.kind = "transcript", .first_line = end_, .total_lines = page->TotalLines, .transcript_gap = true};
  }

  errors::Status SendNext(Stream& w, std::uint64_t id) {
    if (auto c = Next()) return Reply(w, id, *c);
    return errors::Ok();
  }
  // While the holder streams: a failed page becomes one gap chunk.
  errors::Status SendNextLive(Stream& w, std::uint64_t id) {
    if (auto st = SendNext(w, id); !st) return st;
    // The live failure is reported once, at end_ with the count Begin saw. RelaySync then keeps
    // relaying holder chunks.
    if (failure_ && !std::exchange(failure_sent_, true)) {
      return Reply(
          w, id,
          Chunk{.kind = "transcript", .first_line = end_, .total_lines = total_at_start_, .transcript_gap = true});
    }
    return errors::Ok();
  }

 private:
  // Asks source_ for zero lines to learn the total, then puts every cursor at that total. lower_
  // becomes the highest of from_, total - cap_ and 0; for example, total 60000, cap 50000 and from
  // 0 give lower_ 10000.
  bool Begin() {
    started_ = true;
    auto page = source_(0, 0);  // only the line count
    if (!page) {
      Fail(page.error());
      return false;
    }
    const std::int64_t total = page->TotalLines;
    lower_ = std::max({from_, total - cap_, std::int64_t(0)});
    start_ = end_ = next_ = total_at_start_ = total;
    return true;
  }
  // Any source failure stops paging. The error is kept so that SendPagesThenEnd or SendNextLive
  // can report it.
  void Fail(const errors::Error& err) {
    log::Warn("serve: session.sync transcript page failed; paging stops", {{"sid", sid_}, {"err", err}});
    failure_ = err;
    done_ = true;
  }

  Source source_;
  std::string sid_;
  std::int64_t from_, cap_;
  // gap_seen_ stops paging after the current window. gap_reported_ keeps the gap flag to one
  // chunk, and failure_sent_ keeps the live failure chunk to one.
  bool started_ = false, done_, gap_seen_ = false, gap_reported_ = false, failure_sent_ = false;
  // lower_ is the lowest line paged and [start_, end_) the current window. next_ is the next line
  // to fetch in it, and total_at_start_ the line count Begin saw.
  std::int64_t lower_ = 0, start_ = 0, end_ = 0, next_ = 0, total_at_start_ = 0;
  errors::Error failure_;
};

// Pages the whole transcript, then sends an error chunk if a page failed, or an end chunk
// otherwise. With no_transcript only the end chunk goes out. A write error returns at once.
errors::Status SendPagesThenEnd(Stream& w, std::uint64_t id, Pager& pager) {
  while (!pager.done()) {
    if (auto st = pager.SendNext(w, id); !st) return st;
  }
  if (pager.failure()) return Reply(w, id, ErrorChunk(pager.failure().Text()));
  return Reply(w, id, Chunk{.kind = "end"});
}

// Holder chunks handed from the reading task to the relay one at a time:
// the reader waits until the relay took each.
class ChunkQueue {
 public:
  // False when ctx ended before the chunk was taken.
  bool Put(Chunk c, const context::Context& ctx) {
    // ReadChunks is the only caller and waits until each chunk is taken, so the slot is empty on
    // entry. It polls ctx once per kWaitTick until Take empties the slot.
    std::unique_lock lock(mu_);
    slot_ = std::move(c);
    cv_.notify_all();
    while (slot_) {
      // On false the chunk stays in the slot, where a later Take can still find it.
      if (ctx.Done()) return false;
      cv_.wait_for(lock, kWaitTick);
    }
    return true;
  }
  // Take reports the close only once the slot is empty, so a chunk stored before Close is still
  // delivered.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum class Got { kChunk, kClosed, kNothing };
  // Without waiting, or until ctx ends.
  Got Take(Chunk& out, const context::Context* wait_ctx) {
    std::unique_lock lock(mu_);
    // A waiting chunk wins over closed, so a final error chunk comes before kClosed. A null
    // wait_ctx returns kNothing at once.
    for (;;) {
      if (slot_) {
        out = std::move(*slot_);
        slot_.reset();
        cv_.notify_all();
        return Got::kChunk;
      }
      if (closed_) return Got::kClosed;
      if (wait_ctx == nullptr || wait_ctx->Done()) return Got::kNothing;
      cv_.wait_for(lock, kWaitTick);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Chunk> slot_;
  bool closed_ = false;
};

// Runs on the reader thread and forwards each decoded holder frame to q. EOF or an ended ctx ends
// quietly; any other read failure is logged and passed on as one error chunk. Close always runs,
// so RelaySync sees kClosed after the last chunk. The loop blocks inside ReadSyncChunk, so ctx is
// noticed only between frames or while Put waits.
void ReadChunks(const context::Context& ctx, std::string_view sid, protocol::Reader& r, ChunkQueue& q) {
  for (;;) {
    auto c = ReadSyncChunk(r);
    if (!c) {
      if (errors::Is(c.error(), errors::ErrEOF) || ctx.Done()) break;
      log::Warn("serve: session.sync holder stream broke", {{"sid", sid}, {"err", c.error()}});
      (void)q.Put(ErrorChunk("session.sync: holder stream broke: " + c.error().Text()), ctx);
      break;
    }
    if (!q.Put(std::move(*c), ctx)) break;
  }
  q.Close();
}

// Holder chunks are forwarded first. Only when none waits and the seed has gone out is one
// transcript page sent, so pages never delay a chunk or come before the seed. With nothing to send
// it waits on ctx, and an ended ctx after a fired hangup counts as a normal end. It returns after
// forwarding an error or end chunk, or sends its own end once the queue is closed.
errors::Status RelaySync(const context::Context& ctx, Stream& w, std::uint64_t id, ChunkQueue& q,
                         const broker::Latch& hangup, Pager& pager) {
  bool seeded = false;
  for (;;) {
    Chunk c;
    auto got = q.Take(c, nullptr);
    if (got == ChunkQueue::Got::kNothing) {
      if (seeded && !pager.done()) {
        if (auto st = pager.SendNextLive(w, id); !st) return st;
        continue;
      }
      got = q.Take(c, &ctx);
      if (got == ChunkQueue::Got::kNothing) {
        if (hangup.Fired()) return errors::Ok();
        return errors::Fail(ctx.Err());
      }
    }
    if (got == ChunkQueue::Got::kClosed) return Reply(w, id, Chunk{.kind = "end"});
    if (auto st = Reply(w, id, c); !st) return st;
    if (c.kind == "error" || c.kind == "end") return errors::Ok();
    if (c.kind == protocol::SyncSeed) seeded = true;
  }
}

// Holds a viewer registration for the scope: the destructor unregisters it on every return path.
struct ViewerMark {
  broker::Broker& b;
  std::string sid;
  std::uint64_t id;
  ~ViewerMark() { b.UnregisterViewer(sid, id); }
};

}  // namespace

errors::Status SendHistoryThenEnd(Stream& w, std::uint64_t id, std::string key, HistorySource source,
                                  std::int64_t from_line, std::int64_t max_lines, bool no_transcript) {
  protocol::SessionSyncRequest req;
  req.transcript_from_line = from_line;
  req.transcript_max_lines = max_lines;
  req.no_transcript = no_transcript;
  Pager pager(std::move(source), std::move(key), req);
  return SendPagesThenEnd(w, id, pager);
}

errors::Status RelayOpenSync(const context::Context& ctx, Stream& w, std::uint64_t id,
                             std::shared_ptr<broker::Stream> feed, const broker::Latch& hangup, std::string key) {
  // Paging is done from the start: nothing but the feed's chunks.
  protocol::SessionSyncRequest req;
  req.no_transcript = true;
  Pager pager([](std::int64_t, std::int64_t) -> errors::Result<tenant_types::HistoryPage> { return {}; }, key, req);
  ChunkQueue q;
  // The reader keeps its own shared_ptr to the feed. q lives in this frame, which outlives the
  // thread because Join runs before the return.
  auto reader =
      context::Thread::Start(ctx, [&q, feed, key](const context::Context& rc) { ReadChunks(rc, key, *feed, q); });
  if (!reader) return Reply(w, id, ErrorChunk(reader.error().Text()));
  auto st = RelaySync(ctx, w, id, q, hangup, pager);
  // The feed is closed before Stop and Join because ReadChunks may be blocked in a read and checks
  // its context only between frames.
  feed->Close();
  reader->Stop();
  reader->Join();
  return st;
}

// Reads one frame of at most kMaxChunk bytes and decodes it as a sync chunk. Read errors such as
// EOF are passed through as they are, so ReadChunks can tell a clean end apart; bad JSON is
// wrapped.
errors::Result<protocol::SessionSyncChunk> ReadSyncChunk(protocol::Reader& r) {
  auto payload = protocol::ReadFrameMax(r, kMaxChunk);
  if (!payload) return errors::Fail(payload.error());
  Chunk c;
  if (auto st = json::Unmarshal(*payload, c); !st) return errors::Fail(errors::Wrap("decode chunk", st.error()));
  return c;
}

// Validates the request, joins the session, then opens the holder's sync stream. Without a live
// screen it falls back to paging the transcript alone, unless no transcript was asked for.
// Otherwise it registers the client as a sync viewer and relays holder chunks, with transcript
// pages beside them, until the relay returns.
errors::Status SyncLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                        const broker::AttachIdentity& who, const protocol::ControlFrame& f) {
  protocol::SessionSyncRequest req;
  if (auto st = f.Decode(req); !st) {
    return Reply(stream, f.id, ErrorChunk("bad session.sync payload: " + st.error().Text()));
  }
  if (auto st = req.Validate(); !st) return Reply(stream, f.id, ErrorChunk(st.error().Text()));

  DrainedContext drained(ctx, stream);
  const context::Context& c = drained.ctx;
  if (auto st = b.EnsureJoined(c, req.sid, who); !st) return Reply(stream, f.id, ErrorChunk(st.error().Text()));
  // The source reads history through the broker under the drained context c, count lines from
  // first.
  Pager pager(
      [&b, c, sid = req.sid](std::int64_t first, std::int64_t count) { return b.ReadHistory(c, sid, first, count); },
      req.sid, req);
  auto hs = b.OpenSync(c, req.sid);
  if (!hs) {
    if (errors::Is(hs.error(), broker::ErrNoLiveScreen) && !req.no_transcript) {
      return SendPagesThenEnd(stream, f.id, pager);
    }
    return Reply(stream, f.id, ErrorChunk(hs.error().Text()));
  }
  std::shared_ptr<broker::Stream> holder = std::move(*hs);
  ViewerMark viewer{b, req.sid, b.RegisterViewer(req.sid, who, "sync")};

  ChunkQueue q;
  auto reader = context::Thread::Start(
      c, [&q, holder, sid = req.sid](const context::Context& rc) { ReadChunks(rc, sid, *holder, q); });
  if (!reader) return Reply(stream, f.id, ErrorChunk(reader.error().Text()));
  auto st = RelaySync(c, stream, f.id, q, drained.hangup(), pager);
  // The context is cancelled and the holder closed before Stop and Join, since the reader may be
  // blocked reading the holder.
  drained.cancel();
  holder->Close();
  reader->Stop();
  reader->Join();
  return st;
}

// Without follow it sends one snapshot marked end and returns. With follow it registers a screen
// viewer and sends every snapshot until the watch closes, then an end chunk at the last offset
// sent, or 0 if none was. Any failure before the loop becomes one end chunk carrying the error.
errors::Status ScreenLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                          const broker::AttachIdentity& who, const protocol::ControlFrame& f) {
  auto reply = [&](const protocol::SessionScreenChunk& c) {
    return protocol::WriteControl(stream, "session.screen", f.id, c);
  };
  auto fail = [&](std::string_view text) {
    return reply(protocol::SessionScreenChunk{.end = true, .error = std::string(text)});
  };
  protocol::SessionScreenRequest req;
  if (auto st = f.Decode(req); !st) return fail("bad session.screen payload: " + st.error().Text());
  if (auto st = req.Validate(); !st) return fail(st.error().Text());

  DrainedContext drained(ctx, stream);
  const context::Context& c = drained.ctx;
  if (auto st = b.EnsureJoined(c, req.sid, who); !st) return fail(st.error().Text());
  auto watch = b.Screen(c, req.sid, req.format);
  if (!watch) return fail(watch.error().Text());
  // Cancels the screen watch on every return path.
  struct Leave {
    std::function<void()> cancel;
    ~Leave() {
      if (cancel) cancel();
    }
  } leave{watch->cancel};

  auto chunk = [](const tenant_types::ScreenSnapshot& s, bool end) {
    return protocol::SessionScreenChunk{.cols = s.Cols,
                                        .rows = s.Rows,
                                        .cursor_x = s.CursorX,
                                        .cursor_y = s.CursorY,
                                        .alt = s.Alt,
                                        .offset = s.Offset,
                                        .payload = s.Payload,
                                        .end = end};
  };
  std::optional<ViewerMark> viewer;
  if (req.follow) viewer.emplace(b, req.sid, b.RegisterViewer(req.sid, who, "screen"));
  std::int64_t last = 0;
  for (;;) {
    broker::SnapshotPtr snap;
    switch (watch->queue->Next(snap, kWaitTick)) {
      case broker::SnapshotQueue::Pop::kSnapshot:
        if (!req.follow) return reply(chunk(*snap, true));
        if (auto st = reply(chunk(*snap, false)); !st) return st;
        last = snap->Offset;
        break;
      case broker::SnapshotQueue::Pop::kClosed:
        if (!req.follow) return fail(broker::ErrNoLiveScreen.Text());
        return reply(protocol::SessionScreenChunk{.offset = last, .end = true});
      // A timeout only falls through to the context check below.
      case broker::SnapshotQueue::Pop::kTimeout: break;
    }
    // Checked after every pop, so an ended context stops the loop even while snapshots keep
    // arriving.
    if (c.Done()) {
      if (drained.hangup().Fired()) return errors::Ok();  // the client left
      return errors::Fail(c.Err());
    }
  }
}

// Returns nullopt when handover is none of the three markers, so the caller serves the stream
// itself. Otherwise the matching loop serves it, or it is refused when this process has no broker.
std::optional<errors::Status> ServeStreamVerb(const errors::Error& handover, const context::Context& ctx,
                                              broker::Broker* b, Stream& stream, const broker::AttachIdentity& who,
                                              const protocol::ControlFrame& f) {
  using Loop = errors::Status (*)(const context::Context&, broker::Broker&, Stream&, const broker::AttachIdentity&,
                                  const protocol::ControlFrame&);
  Loop loop = nullptr;
  if (errors::Is(handover, ErrBecomesFollow))
    loop = FollowLoop;
  else if (errors::Is(handover, ErrBecomesScreen))
    loop = ScreenLoop;
  else if (errors::Is(handover, ErrBecomesSync))
    loop = SyncLoop;
  if (loop == nullptr) return std::nullopt;
  if (b == nullptr) return ReplyError(stream, f, "serve: this process has no session broker");
  return loop(ctx, *b, stream, who, f);
}

}  // namespace vormel::serve
