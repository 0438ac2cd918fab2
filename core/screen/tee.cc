// Recording of pushed rows, the pending window, the run of one logical line,
// pops, flushes and the reflow entry. The realignment steps are in
// realign.cc.
#include "core/screen/tee.h"

#include <algorithm>

#include "core/screen/convert.h"
#include "core/unicode/utf8.h"

namespace vormel::screen {

namespace {

constexpr std::size_t kMaxEmitted = 512;
constexpr std::size_t kMaxReclaimed = 512;
constexpr std::size_t kMaxRunBytes = 1 << 20;

// An invalid code point counts one byte.
std::size_t runeBytes(std::int32_t c) {
  if (c >= 0 && c < 0x80) return 1;
  const int n = unicode::RuneLen(char32_t(c));
  return n < 0 ? 1 : std::size_t(n);
}

std::size_t cellBytes(std::span<const ht::Cell> cells) {
  std::size_t n = 0;
  for (const ht::Cell& c : cells) n += runeBytes(c.Char);
  return n;
}

}  // namespace

TeeScrollback::TeeScrollback(std::shared_ptr<ht::ScrollbackProvider> inner, Sink sink)
    : TeeScrollback(std::move(inner), std::move(sink), nullptr) {}

TeeScrollback::TeeScrollback(std::shared_ptr<ht::ScrollbackProvider> inner, Sink sink, WithdrawFn withdraw)
    : inner_(std::move(inner)), sink_(std::move(sink)), withdraw_(std::move(withdraw)) {
  wrapInner_ = dynamic_cast<ht::WrapScrollbackProvider*>(inner_.get());
}

void TeeScrollback::Push(std::span<const ht::Cell> row) {
  // Unrecorded text goes first: at its limit the push drops the oldest line.
  if (sink_) sinkUnrecorded();
  inner_->Push(row);
  pushed_++;
  mask_.emplace_back();
  // The inner scrollback drops its oldest lines at its limit; keep the masks
  // from growing past it between realignments.
  while (mask_.size() > std::size_t(inner_->Len())) mask_.pop_front();
  record(row, false, row.size());
}

void TeeScrollback::PushWrappedInk(std::span<const ht::Cell> row, bool wrapped, std::size_t ink) {
  if (sink_) sinkUnrecorded();
  if (wrapInner_)
    wrapInner_->PushWrappedInk(row, wrapped, ink);
  else
    inner_->Push(row);
  pushed_++;
  mask_.emplace_back();
  while (mask_.size() > std::size_t(inner_->Len())) mask_.pop_front();
  record(row, wrapped, ink);
}

std::size_t TeeScrollback::PushWrappedTaking(ht::Row& row, bool wrapped, std::size_t ink) {
  if (!wrapInner_) {
    PushWrappedInk(row, wrapped, ink);
    return SIZE_MAX;
  }
  if (sink_) sinkUnrecorded();
  const std::size_t back = wrapInner_->PushWrappedTaking(row, wrapped, ink);
  pushed_++;
  mask_.emplace_back();
  while (mask_.size() > std::size_t(inner_->Len())) mask_.pop_front();
  if (back == SIZE_MAX)
    record(row, wrapped, ink);
  else
    record(inner_->Line(inner_->Len() - 1), wrapped, ink);
  return back;
}

ht::Row TeeScrollback::Pop() {
  bool present = inner_->Len() > 0;
  ht::Row line = inner_->Pop();
  settlePop(present ? &line : nullptr, false);
  return line;
}

std::pair<ht::Row, bool> TeeScrollback::PopWrapped() {
  bool present = inner_->Len() > 0;
  std::pair<ht::Row, bool> out;
  if (wrapInner_)
    out = wrapInner_->PopWrapped();
  else
    out = {inner_->Pop(), false};
  settlePop(present ? &out.first : nullptr, out.second);
  return out;
}

void TeeScrollback::record(std::span<const ht::Cell> row, bool wrapped, std::size_t ink) {
  if (!sink_) return;
  sinkUnrecorded();
  // A line pulled back onto the screen after it was recorded comes back
  // unchanged: it is not recorded again.
  bool wasReclaimed = false;
  if (!reclaimed_.empty()) {
    if (sameLine(reclaimed_.back().first, row)) {
      reclaimed_.pop_back();
      wasReclaimed = true;
    } else {
      reclaimed_.clear();
    }
  }
  OwedMatch m = takeOwed(row, wrapped);
  PendingLine& p = pushPending();
  p.wrapped = wrapped;
  p.id = pushed_;
  p.ink = ink;
  // The row is the inner scrollback's newest now; one that keeps more rows
  // than are pending still has it when the line leaves the window.
  const int len = inner_->Len();
  p.held = !(inner_->MaxLines() > int(kMaxPending) && len > 0 && inner_->Line(len - 1).size() == row.size());
  if (p.held) p.cells.assign(row.begin(), row.end());
  if (wasReclaimed) {
    p.recorded = true;
  } else if (m.matched) {
    p.sinks = std::move(m.pieces);
    p.recorded = m.recorded;
  } else {
    p.sinks.push_back(Piece{0, int(row.size())});
  }
  if (pendingCount_ > kMaxPending) {
    // The oldest slot stays as it is until the next line takes it.
    const PendingLine& oldest = pendingAt(0);
    pendingHead_ = (pendingHead_ + 1) % pending_.size();
    pendingCount_--;
    accept(pendingCells(oldest), oldest.sinks, oldest.wrapped, oldest.id, oldest.ink);
  }
}

TeeScrollback::PendingLine& TeeScrollback::pushPending() {
  PendingLine& p = pendingAt(pendingCount_);
  pendingCount_++;
  p.sinks.clear();
  p.held = false;
  p.recorded = false;
  p.wrapped = false;
  p.id = 0;
  p.ink = SIZE_MAX;
  return p;
}

std::span<const ht::Cell> TeeScrollback::pendingCells(const PendingLine& p) const {
  if (p.held) return p.cells;
  // Row id is the newest scrollback row but pushed_ - id.
  const int len = inner_->Len();
  if (p.id == 0 || p.id > pushed_ || pushed_ - p.id >= RowID(std::max(len, 0))) return {};
  return inner_->Line(len - 1 - int(pushed_ - p.id));
}

void TeeScrollback::holdPending() {
  for (std::size_t i = 0; i < pendingCount_; i++) {
    PendingLine& p = pendingAt(i);
    if (p.held) continue;
    std::span<const ht::Cell> cells = pendingCells(p);
    p.cells.assign(cells.begin(), cells.end());
    p.held = true;
  }
}

void TeeScrollback::SetMaxLines(int n) {
  // A smaller limit may drop rows that pending lines read.
  holdPending();
  inner_->SetMaxLines(n);
}

TeeScrollback::RowID TeeScrollback::lineID(int i) const {
  RowID back = RowID(std::max(inner_->Len() - 1 - i, 0));
  return pushed_ > back ? pushed_ - back : 0;
}

void TeeScrollback::accept(std::span<const ht::Cell> row, const std::vector<Piece>& pieces, bool wrapped, RowID id,
                           std::size_t ink) {
  if (pieces.empty()) {
    emitRun();
    return;
  }
  int n = int(row.size());
  if (runEnds_.empty() && pieces.size() == 1 && pieces[0].from == 0 && pieces[0].to == n && !wrapped) {
    // A whole row that is a whole line, the common case: what holding it
    // and completing the run would do, without copying the row.
    emitted_.push_back(EmittedLine{1, true, id});
    if (emitted_.size() > kMaxEmitted) emitted_.pop_front();
    sink_(row, std::min(ink, row.size()));
    return;
  }
  for (std::size_t i = 0; i < pieces.size(); i++) {
    const Piece& p = pieces[i];
    if (i > 0 || p.from != 0) emitRun();
    hold(row, p, p.from == 0 && p.to == n, id);
  }
  const Piece& last = pieces.back();
  if (last.to >= n) {
    if (wrapped) return;  // the logical line continues on the next row
    completeRun();
    return;
  }
  emitRun();
}

void TeeScrollback::hold(std::span<const ht::Cell> row, Piece p, bool whole, RowID id) {
  int from = std::clamp(p.from, 0, int(row.size()));
  int to = std::clamp(p.to, from, int(row.size()));
  std::span<const ht::Cell> cells = row.subspan(std::size_t(from), std::size_t(to - from));
  std::size_t bytes = cellBytes(cells);
  if (!runEnds_.empty() && runBytes_ + bytes > kMaxRunBytes) emitRun();
  runCells_.insert(runCells_.end(), cells.begin(), cells.end());
  runEnds_.push_back(runCells_.size());
  runIDs_.push_back(id);
  runBytes_ += bytes;
  runWhole_ = runWhole_ && whole;
}

void TeeScrollback::recordRun(bool trim) {
  if (runEnds_.empty()) return;
  emitted_.push_back(EmittedLine{int(runEnds_.size()), runWhole_, runIDs_.empty() ? 0 : runIDs_.back()});
  if (emitted_.size() > kMaxEmitted) emitted_.pop_front();
  // The run is empty again before the sink runs; its cells are lent to the
  // call and their storage reused afterwards.
  const bool joined = runEnds_.size() > 1;
  sinking_.swap(runCells_);
  runCells_.clear();
  runEnds_.clear();
  runIDs_.clear();
  runBytes_ = 0;
  runWhole_ = true;
  std::size_t n = sinking_.size();
  if (trim && joined) {
    while (n > 0 && (sinking_[n - 1].Char == 0 || sinking_[n - 1].Char == ' ') && !sinking_[n - 1].IsWideSpacer()) n--;
  }
  sink_(std::span<const ht::Cell>(sinking_.data(), n), n);
  sinking_.clear();
  // Keep the allocation small after a huge line.
  if (sinking_.capacity() > 4096) ht::Row().swap(sinking_);
}

void TeeScrollback::reclaim(ht::Row row, bool wrapped) {
  reclaimed_.emplace_back(std::move(row), wrapped);
  if (reclaimed_.size() > kMaxReclaimed) reclaimed_.pop_front();
}

void TeeScrollback::settlePop(const ht::Row* line, bool wrapped) {
  RowMask popped;
  if (line && !mask_.empty()) {
    popped = std::move(mask_.back());
    mask_.pop_back();
  }
  RowID id = 0;
  if (line && pushed_ > 0) id = pushed_--;
  // The popped line returns at the top of the screen, above the owed rows.
  if (line)
    for (OwedRow& o : owed_) o.row++;
  if (!sink_) return;
  if (pendingCount_ > 0) {
    // The line just popped never reached the sink; unless they were copied,
    // its cells are the popped row.
    PendingLine& p = pendingAt(pendingCount_ - 1);
    pendingCount_--;
    std::span<const ht::Cell> cells;
    if (p.held)
      cells = p.cells;
    else if (line)
      cells = *line;
    if (!p.sinks.empty() && (p.recorded || !owed_.empty() || !reclaimed_.empty())) {
      // Part of it still had to be recorded, and owed rows or taken-back
      // recorded lines lie below it: it goes back among them so that the
      // order of the text holds.
      std::vector<bool> mask(cells.size(), true);
      for (const Piece& pc : p.sinks)
        for (int c = std::max(pc.from, 0); c < pc.to && c < int(mask.size()); c++) mask[std::size_t(c)] = false;
      returnUnrecorded(cells, p.wrapped, mask);
      return;
    }
    if (p.recorded) reclaim(ht::Row(cells.begin(), cells.end()), p.wrapped);
    return;
  }
  if (!line) return;
  if (popped) {
    returnUnrecorded(*line, wrapped, *popped);
    return;
  }
  if (!runEnds_.empty()) {
    const std::span<const ht::Cell> last = runRow(runEnds_.size() - 1);
    std::size_t held = last.size();
    runBytes_ -= std::min(runBytes_, cellBytes(last));
    runCells_.resize(runCells_.size() - held);
    runEnds_.pop_back();
    runIDs_.pop_back();
    if (runEnds_.empty()) {
      runBytes_ = 0;
      runWhole_ = true;
    }
    if (!owed_.empty() || !reclaimed_.empty() || held < line->size()) {
      // The held piece (it reached the row's end) goes back above owed rows,
      // or the rest of its row was recorded already: it becomes an owed row,
      // so that the order of the text holds and nothing is recorded twice.
      std::vector<bool> mask(line->size(), true);
      for (std::size_t c = line->size() - std::min(held, line->size()); c < line->size(); c++) mask[c] = false;
      returnUnrecorded(*line, wrapped, mask);
    }
    return;
  }
  // Only the last line given, ended by this very row and made of whole rows
  // whose earlier ones are still in the scrollback, can be taken back and
  // given again whole. Any other line stays given (a reflow empties the
  // list): the row is remembered as recorded instead.
  int len = inner_->Len();
  if (withdraw_ && id != 0 && !emitted_.empty() && emitted_.back().last == id && emitted_.back().whole &&
      len >= emitted_.back().rows - 1) {
    EmittedLine e = emitted_.back();
    emitted_.pop_back();
    withdraw_();
    // The earlier rows of the withdrawn line are held again, so the line is
    // recorded whole when its rows leave the screen again.
    for (int i = len - (e.rows - 1); i < len; i++) {
      std::span<const ht::Cell> r = inner_->Line(i);
      hold(r, Piece{0, int(r.size())}, true, lineID(i));
    }
    return;
  }
  if (withdraw_) {
    // The follower reads the top rows the log already holds from the owed
    // rows: the row becomes one, wholly recorded.
    returnUnrecorded(*line, wrapped, std::vector<bool>(line->size(), true));
    return;
  }
  reclaim(*line, wrapped);
}

void TeeScrollback::FlushDurable() {
  if (sink_) {
    // Text a reflow moved into the scrollback comes before the pending lines;
    // a reader of the sink would miss it until the next push otherwise.
    sinkUnrecorded();
    for (std::size_t i = 0; i < pendingCount_; i++) {
      const PendingLine& p = pendingAt(i);
      accept(pendingCells(p), p.sinks, p.wrapped, p.id, p.ink);
    }
  }
  pendingHead_ = 0;
  pendingCount_ = 0;
}

void TeeScrollback::Flush() {
  if (sink_ && carried_) sinkUnrecorded();
  FlushDurable();
  recordOwed([](const OwedRow&) { return true; });
  if (sink_) emitRun();
}

void TeeScrollback::Clear() {
  Flush();
  reclaimed_.clear();
  emitted_.clear();
  mask_.clear();
  carryFlags_.clear();
  hasUnrecorded_ = false;
  carried_ = false;
  dropAllOwed();
  inner_->Clear();
}

void TeeScrollback::ReplaceWrapped(const std::vector<ht::Row>& rows, const std::vector<bool>& flags) {
  FlushDurable();
  // Owed rows continue below the taken-back lines at the top of the screen.
  int top = int(reclaimed_.size());
  int lead = 0;
  while (std::size_t(lead) < owed_.size() && owed_[std::size_t(lead)].row == top + lead) lead++;
  recordOwed([top, lead](const OwedRow& o) { return o.row < top || o.row >= top + lead; });
  carryRun();
  emitted_.clear();
  armOwed(rows, flags);
  // The rows are laid anew: fresh ids, which no emitted line ends with.
  pushed_ += rows.size() + 1;
  int limit = inner_->MaxLines();
  if (limit > 0 && rows.size() > std::size_t(limit)) dropFront(rows, flags, rows.size() - std::size_t(limit));
  if (wrapInner_) {
    wrapInner_->ReplaceWrapped(rows, flags);
  } else {
    inner_->Clear();
    for (const ht::Row& r : rows) inner_->Push(r);
  }
}

}  // namespace vormel::screen
