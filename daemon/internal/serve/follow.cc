// session.follow: plain text rendered from a session's output ring, the
// held text first, then (when following) what is new on every tick until
// the session stops being live.
#include <atomic>
#include <memory>

#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/text_view/view.h"

namespace vormel::serve {

namespace {

// 250 ms by default; atomic so SetFollowPollInterval may store it while running loops load it.
std::atomic<std::int64_t> poll_ns{250'000'000};

// CheckLive runs a cheap SessionMeta on every 4th tick and a full Get on every 40th; because 40 is
// a multiple of 4, tick 40 takes only the full check.
constexpr int kQuickCheckEvery = 4;
constexpr int kFullCheckEvery = 40;

std::string_view AsText(const std::vector<std::uint8_t>& data, std::size_t from = 0,
                        std::size_t n = std::string_view::npos) {
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  return all.substr(from, n);
}

// The length of the UTF-8 character text starts with; 1 when the bytes
// there are not one.
std::size_t FirstCharLen(std::string_view text) {
  const auto lead = std::uint8_t(text[0]);
  // Needs non-empty text. An F0–F7 lead starts four bytes, E0 and up three, C2–DF two; ASCII,
  // continuation bytes, C0 and C1 count one. Example: C3 A9 gives 2.
  std::size_t n = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
  // Leads from F8 up, which the line above counted as three, fall back to one byte, as do
  // sequences cut off by the end of text.
  if (lead >= 0xF8 || n > text.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((std::uint8_t(text[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Or(0, 80) is 80; Or(132, 80) stays 132.
std::uint16_t Or(std::uint16_t v, std::uint16_t fallback) { return v == 0 ? fallback : v; }

// One following stream; only the loop's task touches it.
class Follower {
 public:
  Follower(const context::Context& ctx, broker::Broker& b, Stream& stream, const broker::Latch& hangup,
           std::uint64_t id, std::string sid)
      : ctx_(ctx), b_(b), stream_(stream), hangup_(hangup), id_(id), sid_(std::move(sid)) {}

  // Each returns the stream's end, or none to go on.
  std::optional<errors::Status> Start(const protocol::SessionFollowRequest& req);
  std::optional<errors::Status> Poll();
  std::optional<errors::Status> CheckLive(std::int64_t n);
  errors::Status Finish();
  errors::Status Fail(std::int64_t offset, std::string_view text) {
    return Send({.offset = offset, .end = true, .error = std::string(text)});
  }
  errors::Status Send(const protocol::SessionFollowChunk& c) {
    auto st = protocol::WriteControl(stream_, "session.follow", id_, c);
    if (!st && hangup_.Fired()) return errors::Ok();  // the client left: nothing more to say
    return st;
  }

 private:
  // Replaces the view, losing all rendered state.
  void NewView(const tenant_types::OutputSnapshot& snap) {
    cols_ = Or(snap.Cols, 80);
    rows_ = Or(snap.Rows, 24);
    view_ = std::make_unique<text_view::View>(cols_, rows_);
  }
  // The text of the output fed last (the bare gap chunk when it rendered to
  // nothing although output was lost).
  std::optional<errors::Status> SendNew(const tenant_types::OutputSnapshot& snap);
  std::optional<errors::Status> SendText(std::string_view text, bool gap);

  context::Context ctx_;
  broker::Broker& b_;
  Stream& stream_;
  const broker::Latch& hangup_;
  std::uint64_t id_;
  std::string sid_;
  std::unique_ptr<text_view::View> view_;
  std::uint16_t cols_ = 80, rows_ = 24;
  // The output total fed to the view so far, and also the offset the next snapshot starts from.
  std::int64_t cursor_ = 0;
  // The offset sent with each chunk, where the client's text ends; it trails cursor_ when output
  // rendered to no text.
  std::int64_t emitted_ = 0;
};

// Every piece goes out at offset emitted_, which callers set beforehand. Only the first piece
// carries the gap flag. When there are no pieces, one empty chunk is still sent.
std::optional<errors::Status> Follower::SendText(std::string_view text, bool gap) {
  auto pieces = SplitText(text);
  if (pieces.empty()) {
    if (auto st = Send({.offset = emitted_, .gap = gap}); !st) return st;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto st = Send({.offset = emitted_, .text = std::string(pieces[i]), .gap = gap && i == 0});
    if (!st) return st;
  }
  return std::nullopt;
}

// Starts cursor_ and emitted_ at the whole ring's total. A from_offset inside the ring resumes the
// client. One outside it gets the full screen as a gap, and no offset sends only the asked tail.
std::optional<errors::Status> Follower::Start(const protocol::SessionFollowRequest& req) {
  auto snap = b_.SnapshotOutput(ctx_, sid_, 0);
  if (!snap) return Fail(0, snap.error().Text());
  NewView(*snap);
  cursor_ = emitted_ = snap->Total;
  std::string text;
  bool gap = false;
  const std::int64_t from = req.from_offset;
  if (from > 0 && snap->Baseline <= from && from <= snap->Total) {
    // Example: Baseline 1000, Total 1500, from 1200 gives k 200; Delta is then what the remaining
    // 300 bytes changed.
    const auto k = std::size_t(from - snap->Baseline);
    view_->Feed(AsText(snap->Data, 0, k));
    view_->MarkEmitted();
    view_->Feed(AsText(snap->Data, k));
    text = view_->Delta();
    // Only cursor moves or colours followed: the client's text still ends
    // at its offset.
    if (text.empty() && k < snap->Data.size()) emitted_ = from;
  } else if (from > 0) {
    view_->Feed(AsText(snap->Data));
    text = view_->Tail(-1);
    gap = true;
  } else {
    view_->Feed(AsText(snap->Data));
    // A negative tail means Tail(-1) and zero sends nothing; a positive tail is capped at 2^30
    // before the int cast.
    if (req.tail != 0) text = view_->Tail(req.tail < 0 ? -1 : int(std::min<std::int64_t>(req.tail, 1 << 30)));
  }
  if (!text.empty() || gap) {
    if (auto end = SendText(text, gap)) return end;
  }
  if (!req.follow) return Send({.offset = emitted_, .end = true});
  return std::nullopt;
}

// With cursor 500 and a snapshot at Baseline 700, bytes were dropped, so the chunks carry gap.
// Text moves emitted_ to the new total; output that renders to nothing leaves emitted_ where it
// was.
std::optional<errors::Status> Follower::SendNew(const tenant_types::OutputSnapshot& snap) {
  const std::int64_t p = cursor_;
  view_->Feed(AsText(snap.Data));
  cursor_ = snap.Total;
  std::string text = view_->Delta();
  if (!text.empty()) {
    emitted_ = cursor_;
    return SendText(text, p < snap.Baseline);
  }
  if (p < snap.Baseline) return SendText({}, true);  // output was lost since the last look
  return std::nullopt;
}

std::optional<errors::Status> Follower::Poll() {
  auto snap = b_.SnapshotOutput(ctx_, sid_, cursor_);
  if (!snap) return Fail(emitted_, snap.error().Text());
  // A total below the cursor means a new ring. The view is rebuilt at that ring's size, and all of
  // the ring is sent as a gap.
  if (snap->Total < cursor_) {
    // The ring starts again from a lower total: render it afresh.
    auto all = b_.SnapshotOutput(ctx_, sid_, 0);
    if (!all) return Fail(emitted_, all.error().Text());
    NewView(*all);
    view_->Feed(AsText(all->Data));
    cursor_ = emitted_ = all->Total;
    return SendText(view_->Tail(-1), true);
  }
  const std::uint16_t cols = Or(snap->Cols, 80), rows = Or(snap->Rows, 24);
  if (cols != cols_ || rows != rows_) {
    cols_ = cols;
    rows_ = rows;
    // Resized before the new bytes are fed, so they render at the session's current size.
    view_->Resize(cols_, rows_);
  }
  if (snap->Data.empty()) return std::nullopt;
  return SendNew(*snap);
}

// n counts ticks from 1. A vanished session ends normally through Finish, while any other lookup
// failure ends the stream with an error chunk.
std::optional<errors::Status> Follower::CheckLive(std::int64_t n) {
  errors::Result<bool> live = true;
  if (n % kFullCheckEvery == 0) {
    auto info = b_.Get(ctx_, sid_);
    if (info)
      live = info->state == "live";
    else
      live = errors::Fail(info.error());
  } else if (n % kQuickCheckEvery == 0) {
    auto meta = b_.SessionMeta(ctx_, sid_);
    if (meta)
      live = meta->Live;
    else
      live = errors::Fail(meta.error());
  } else {
    return std::nullopt;
  }
  if (!live && !errors::Is(live.error(), broker::ErrSessionNotFound)) return Fail(emitted_, live.error().Text());
  if (live && *live) return std::nullopt;
  return Finish();
}

// A failed snapshot is passed over. A failed write returns its status, and no end chunk follows.
errors::Status Follower::Finish() {
  auto snap = b_.SnapshotOutput(ctx_, sid_, cursor_);
  if (snap && !snap->Data.empty()) {
    if (auto end = SendNew(*snap)) {
      if (!*end) return *end;
    }
  }
  return Send({.offset = emitted_, .end = true});
}

}  // namespace

void SetFollowPollInterval(std::chrono::nanoseconds d) { poll_ns = d.count(); }
std::chrono::nanoseconds FollowPollInterval() { return std::chrono::nanoseconds(poll_ns.load()); }

// Pieces borrow text's memory. Example, limit 4 and "abcé" (a b c C3 A9): text[4] is a
// continuation byte, so the cut backs off to 3, giving "abc" then "é". A zero limit becomes 1 so
// the loop always advances.
std::vector<std::string_view> SplitText(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  if (limit == 0) limit = 1;
  while (!text.empty()) {
    if (text.size() <= limit) {
      out.push_back(text);
      break;
    }
    std::size_t cut = limit;
    while (cut > 0 && (std::uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = FirstCharLen(text);  // a limit below one character: the piece is that character
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// Decode and validation errors are written directly with the frame's id. Later failures go through
// the Follower at offset 0.
errors::Status FollowLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                          const broker::AttachIdentity& who, const protocol::ControlFrame& f) {
  auto fail = [&](std::string_view text) {
    return protocol::WriteControl(stream, "session.follow", f.id,
                                  protocol::SessionFollowChunk{.end = true, .error = std::string(text)});
  };
  protocol::SessionFollowRequest req;
  if (auto st = f.Decode(req); !st) return fail("bad session.follow payload: " + st.error().Text());
  if (auto st = req.Validate(); !st) return fail(st.error().Text());

  DrainedContext drained(ctx, stream);
  Follower fw(drained.ctx, b, stream, drained.hangup(), f.id, req.sid);
  if (auto st = b.EnsureJoined(drained.ctx, req.sid, who); !st) return fw.Fail(0, st.error().Text());
  auto info = b.Get(drained.ctx, req.sid);
  if (!info) return fw.Fail(0, info.error().Text());
  if (auto end = fw.Start(req)) return *end;
  // A session that is not live gets its held text and then Finish, and no viewer is registered for
  // it.
  if (info->state != "live") return fw.Finish();

  const std::uint64_t viewer = b.RegisterViewer(req.sid, who, "follow");
  // Declared after req, so it is destroyed first, while its reference to req.sid is still valid.
  // It runs on every return out of the loop.
  struct Unregister {
    broker::Broker& b;
    const std::string& sid;
    std::uint64_t id;
    ~Unregister() { b.UnregisterViewer(sid, id); }
  } unregister{b, req.sid, viewer};

  const auto every = FollowPollInterval();
  for (std::int64_t n = 1;; ++n) {
    switch (drained.hangup().Wait(drained.ctx, every)) {
      // The client hung up, and the loop ends with no end chunk.
      case broker::Latch::Wake::kFired: return errors::Ok();
      case broker::Latch::Wake::kDone:
        // The loop ends quietly if the hang-up fired too; otherwise it fails with the outer
        // context's error, or else the drained context's.
        if (drained.hangup().Fired()) return errors::Ok();
        return errors::Fail(ctx.Err() ? ctx.Err() : drained.ctx.Err());
      case broker::Latch::Wake::kTick: break;
    }
    if (auto end = fw.Poll()) return *end;
    if (auto end = fw.CheckLive(n)) return *end;
  }
}

}  // namespace vormel::serve
