// What an attaching client sees first: the ring bytes it missed when they
// are still valid, the whole ring after a restart, or a repaint; and the
// bounded and five-screen reattaches, which join the client's own
// scrollback through the output runs.
#include <algorithm>

#include "daemon/internal/holder/engine.h"

namespace vormel::holder::internal {

namespace {

// SerializeJoining replaces this head, when a serialization starts with it, by kJoiningHead.
constexpr std::string_view kRepaintHead = "\x1b[?1049l\x1b[2J\x1b[H";
constexpr std::string_view kJoiningHead = "\x1b[?1049l\x1b[H\x1b[J";
constexpr std::string_view kEraseScrollback = "\x1b[3J";
// This caps the rows asked of the model in LinesOlderThanShown.
constexpr std::uint64_t kMaxWrappedAsk = 1048576;

}  // namespace

// A run grows while the scrolled count and transcript lines stay the same; a change starts a new
// run at total. The oldest run is dropped once kMaxRuns is reached, so runs stay ordered by first.
void OutputRuns::Note(std::int64_t total, std::uint64_t scrolled, std::int64_t lines, std::int64_t now) {
  if (!runs_.empty() && runs_.back().scrolled == scrolled && runs_.back().lines == lines) {
    runs_.back().last = total;
    runs_.back().last_at = now;
    return;
  }
  if (runs_.size() >= kMaxRuns) runs_.pop_front();
  runs_.push_back(OutputRun{total, total, scrolled, lines, now, now});
}

const OutputRun* OutputRuns::Find(std::int64_t offset) const {
  if (runs_.empty() || offset < runs_.front().first) return nullptr;
  // For runs starting at 0, 100 and 250, offset 180 finds 250 here, so the run from 100 is
  // returned; an offset past the last start returns the last run.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                             [](std::int64_t off, const OutputRun& r) { return off < r.first; });
  return &*std::prev(it);
}

// Of the d rows scrolled since the client's run, rows are still shown. With wrap flags, a skipped
// row that continues the one above it counts as no extra line. Skipped rows older than the flags
// reach count one each. For d = 30 and rows = 24, skipped is 6, and each unwrapped flag among the
// 6 entries just below index k adds one.
std::int64_t LinesOlderThanShown(const screen::Model& m, std::uint64_t d, int rows) {
  const auto skipped = std::int64_t(d) - rows;
  const auto* w = dynamic_cast<const screen::WrappedScrollback*>(&m);
  if (!w) return skipped;
  auto flags = w->ScrollbackWrapped(int(std::min(d, kMaxWrappedAsk))).second;
  const auto f = std::int64_t(flags.size());
  if (f <= rows) return skipped;
  const std::int64_t k = f - rows;
  const std::int64_t near = std::min(k, skipped);
  std::int64_t lines = skipped - near;
  for (std::int64_t i = k - near; i < k; ++i) lines += flags[std::size_t(i)] ? 0 : 1;
  return lines;
}

void Engine::NoteOutputRunScreenLocked(std::int64_t total) {
  runs_.Note(total, screen_->ScrolledRows(), TranscriptLinesScreenLocked(), NowUnix());
}

std::string Engine::SerializeFor(int n, bool sized) {
  return sized ? screen::SerializeJoined(*screen_, n) : screen::Serialize(*screen_, n);
}

std::string Engine::SerializeJoining(int n) {
  std::string out = screen::SerializeJoined(*screen_, n);
  if (out.starts_with(kRepaintHead)) out.replace(0, kRepaintHead.size(), kJoiningHead);
  return out;
}

std::string Engine::ModeSuffixLocked(std::int64_t offset) {
  // Outside the alternate screen the heal preamble is sent; inside it, only a fresh attach (offset
  // 0) gets the restore preamble.
  if (!screen_->InAltScreen()) return mode_track_.HealPreamble(false);
  return offset == 0 ? mode_track_.RestorePreamble() : std::string();
}

Engine::Replay Engine::ReplayForLocked(Client& c, std::int64_t offset, int mode, std::pair<int, int> noted) {
  if (mode != 2 && mode != 5) return AttachReplayLocked(offset, c.sized);
  // changed compares the engine's size with the size noted for this client.
  bool changed = std::pair(cols_, rows_) != noted;
  auto [bytes, info] =
      mode == 5 ? FiveReplayLocked(offset, c.sized, changed) : BoundedReplayLocked(offset, c.sized, changed);
  c.reattach = info;
  return {std::move(bytes), 0};
}

Engine::Replay Engine::AttachReplayLocked(std::int64_t offset, bool sized) {
  // Ring bytes are replayed only from a positive offset at or after the last resize. An empty
  // snapshot is accepted only when its start is non-zero, such as an offset at or above the total.
  if (offset > 0 && offset >= last_resize_offset_) {
    auto snap = ring_.SnapshotSince(offset);
    if (snap.start <= offset && (!snap.data.empty() || snap.start != 0)) return {std::move(snap.data), snap.start};
  }
  // After a restart the whole ring is replayed, provided the recorded size matches or none was
  // recorded; otherwise the code falls through to a five-screen repaint that starts at 0.
  if (recover_full_) {
    bool none_recorded = recorded_cols_ == 0 && recorded_rows_ == 0;
    if (none_recorded || (cols_ == recorded_cols_ && rows_ == recorded_rows_)) {
      auto snap = ring_.SnapshotSince(0);
      if (!snap.data.empty()) return {std::move(snap.data), snap.start};
    }
  }
  auto sl = ScreenCaughtUp();
  std::string out = SerializeFor(5 * screen_->Size().second, sized);
  out += ModeSuffixLocked(offset);
  return {std::move(out), 0};
}

std::pair<std::string, protocol::ReattachInfo> Engine::BoundedReplayLocked(std::int64_t offset, bool sized,
                                                                           bool changed) {
  auto sl = ScreenCaughtUp();
  auto [cols, rows] = screen_->Size();
  protocol::ReattachInfo info{.mode = std::string(protocol::ReattachResize),
                              .offset = ring_.Total(),
                              .cols = std::uint16_t(cols),
                              .rows = std::uint16_t(rows)};
  std::string out;
  // The alternate screen has no scrollback to send. An offset of 0, a size change or an offset
  // from before the last resize gets one screen afresh; only the remaining case may join.
  if (screen_->InAltScreen()) {
    out = SerializeFor(0, sized);
  } else if (offset == 0 || changed || offset < last_resize_offset_) {
    out = SerializeFor(rows, sized);
  } else {
    out = JoinOrSkipLocked(offset, rows, info);
  }
  out += ModeSuffixLocked(offset);
  return {std::move(out), info};
}

std::string Engine::JoinOrSkipLocked(std::int64_t offset, int rows, protocol::ReattachInfo& info) {
  info.mode = std::string(protocol::ReattachSkip);
  const OutputRun* run = runs_.Find(offset);
  const std::uint64_t scrolled = screen_->ScrolledRows();
  // A join needs the offset within the ring's total, a known run and a screen that has not
  // scrolled less than the run records. With 24 rows, 3 rows behind joins with 3 scrollback rows;
  // 30 behind sends one screen with 6 skipped lines.
  if (ring_.Total() >= offset && run && scrolled >= run->scrolled) {
    const std::uint64_t d = scrolled - run->scrolled;
    if (d <= std::uint64_t(rows)) {
      info.mode = std::string(protocol::ReattachJoin);
      return SerializeJoining(int(d));
    }
    info.skipped_known = true;
    info.gap_started_at = run->last_at;
    info.skipped_lines = LinesOlderThanShown(*screen_, d, rows);
  }
  return SerializeJoining(rows);
}

std::pair<std::string, protocol::ReattachInfo> Engine::FiveReplayLocked(std::int64_t offset, bool sized, bool changed) {
  auto sl = ScreenCaughtUp();
  auto [cols, rows] = screen_->Size();
  const std::int64_t total = ring_.Total();
  protocol::ReattachInfo info{.mode = std::string(protocol::ReattachJoin),
                              .offset = total,
                              .cols = std::uint16_t(cols),
                              .rows = std::uint16_t(rows)};
  const bool alt = screen_->InAltScreen();
  std::string out;
  const OutputRun* run = nullptr;
  const std::uint64_t scrolled = screen_->ScrolledRows();
  if (!alt && !changed && offset != 0 && offset >= last_resize_offset_ && offset <= total) run = runs_.Find(offset);
  // With 24 rows, 100 rows behind joins, but 120 reaches 5 × 24 and gets the scrollback erased and
  // four screens afresh.
  if (run && scrolled >= run->scrolled && scrolled - run->scrolled < std::uint64_t(5 * rows)) {
    out = SerializeJoining(int(scrolled - run->scrolled));
  } else {
    info.mode = std::string(protocol::ReattachResize);
    out = std::string(kEraseScrollback) + SerializeFor(alt ? 0 : 4 * rows, sized);
  }
  out += ModeSuffixLocked(offset);
  return {std::move(out), info};
}

void Engine::ServeFivePeek(std::shared_ptr<Conn> conn) {
  // The peek's 8-byte offset must be followed by a resize frame with a 4-byte payload; anything
  // else closes the connection without an answer.
  auto got = ReadBE64(*conn);
  if (!got) {
    conn->Close();
    return;
  }
  const std::int64_t offset = *got;
  auto f = protocol::ReadPTYFrame(*conn);
  std::optional<protocol::Resize> sz;
  if (f && f->type == protocol::PTYResize && f->payload.size() == 4) {
    if (auto d = protocol::DecodeResize(f->payload)) sz = *d;
  }
  if (!sz) {
    conn->Close();
    return;
  }
  std::string bytes;
  protocol::ReattachInfo info;
  {
    std::lock_guard lk(mu_);
    // The peek compares its own requested size, not one noted for a client.
    bool changed = sz->cols != cols_ || sz->rows != rows_;
    std::tie(bytes, info) = FiveReplayLocked(offset, true, changed);
  }
  conn->SetWriteDeadline(Clock::now() + kLeadTimeout);
  if (protocol::WriteReattachInfo(*conn, info)) {
    // A start of 0 leads the replay bytes, which go out in chunks of at most kPeekChunk and stop
    // at the first failed write.
    bytes.insert(0, BE64(0));
    for (std::size_t at = 0; at < bytes.size(); at += kPeekChunk) {
      if (!protocol::WritePTYFrame(*conn, protocol::PTYReplay, std::string_view(bytes).substr(at, kPeekChunk))) break;
    }
  }
  conn->Close();
}

}  // namespace vormel::holder::internal
