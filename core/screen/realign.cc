// Keeping the transcript exact across a reflow: the old and the new
// scrollback are compared as streams of text elements, each scrollback row
// carries a record mask, an unfinished logical line is carried over the
// reflow, and owed rows at the top of the screen remember text that the
// transcript already holds (or still has to get).
#include <algorithm>

#include "core/screen/convert.h"
#include "core/screen/tee.h"

namespace vormel::screen {

namespace {

// Right-aligns flags to n entries: a shorter list is padded with false at
// the front, a longer one keeps its last entries.
std::vector<bool> rightAlign(const std::vector<bool>& flags, std::size_t n) {
  std::vector<bool> out(n, false);
  if (flags.size() >= n) {
    std::copy(flags.end() - std::ptrdiff_t(n), flags.end(), out.begin());
  } else {
    std::copy(flags.begin(), flags.end(), out.begin() + std::ptrdiff_t(n - flags.size()));
  }
  return out;
}

bool anyTrue(const std::vector<bool>& v) { return std::find(v.begin(), v.end(), true) != v.end(); }

// A row's mask from its elements' flags; absent when all is recorded.
std::optional<std::vector<bool>> cellMask(std::size_t cellCount, const std::vector<int>& cells,
                                          const std::vector<bool>& flags) {
  if (cells.empty()) return std::nullopt;
  bool all = true;
  for (bool f : flags) all = all && f;
  if (all) return std::nullopt;
  for (std::size_t i = 0; i < cells.size(); i++) {
    if (cells[i] == -1) {
      if (flags[i]) return std::nullopt;
      return std::vector<bool>(cellCount, false);
    }
  }
  // Each cell takes the flag of the nearest element to its left; cells
  // before the first element take the first element's flag.
  std::vector<bool> m(cellCount, flags[0]);
  std::size_t e = 0;
  bool cur = flags[0];
  for (std::size_t c = 0; c < cellCount; c++) {
    while (e < cells.size() && std::size_t(cells[e]) == c) {
      cur = flags[e];
      e++;
    }
    m[c] = cur;
  }
  return m;
}

bool recordedAt(const std::optional<std::vector<bool>>& m, int cell) {
  if (!m || m->empty()) return true;
  int i = std::clamp(cell, 0, int(m->size()) - 1);
  return (*m)[std::size_t(i)];
}

// The row still holds the owed row's text: unchanged, or printed on after
// it (a blank row's line feed is not text that can be printed on).
bool holdsOwedText(const std::vector<std::int32_t>& now, const std::vector<std::int32_t>& text) {
  if (now == text) return true;
  if (text.empty() || (text.size() == 1 && text[0] == '\n')) return false;
  return now.size() > text.size() && std::equal(text.begin(), text.end(), now.begin());
}

}  // namespace

namespace {

bool isInk(const ht::Cell& c) { return c.Char != 0 && c.Char != ' ' && !c.IsWideSpacer() && !c.IsWrapPad(); }

bool hasInk(std::span<const ht::Cell> row) { return std::any_of(row.begin(), row.end(), isInk); }

}  // namespace

RowElems rowElements(std::span<const ht::Cell> row, bool wrapped, bool inkBefore) {
  RowElems e;
  for (std::size_t i = 0; i < row.size(); i++) {
    if (!isInk(row[i])) continue;
    e.runes.push_back(row[i].Char);
    e.cells.push_back(int(i));
  }
  if (e.runes.empty() && !wrapped && !inkBefore) {
    e.runes.push_back('\n');
    e.cells.push_back(-1);
  }
  return e;
}

bool TeeScrollback::inkBefore(int i) const {
  for (int k = std::min(i, inner_->Len()) - 1; k >= 0 && lineWrappedInner(k); k--)
    if (hasInk(inner_->Line(k))) return true;
  return false;
}

void TeeScrollback::alignMask() {
  std::size_t n = std::size_t(std::max(inner_->Len(), 0));
  while (mask_.size() > n) mask_.pop_front();
  while (mask_.size() < n) mask_.emplace_front();
}

TeeScrollback::Stream TeeScrollback::scrollbackStream() {
  alignMask();
  Stream s;
  int len = inner_->Len();
  bool ink = false;
  for (int i = 0; i < len; i++) {
    bool wrapped = lineWrappedInner(i);
    RowElems e = rowElements(inner_->Line(i), wrapped, ink);
    ink = inkBelow(e, wrapped, ink);
    const RowMask& m = mask_[std::size_t(i)];
    for (std::size_t k = 0; k < e.runes.size(); k++) {
      s.runes.push_back(e.runes[k]);
      s.rec.push_back(recordedAt(m, e.cells[k] == -1 ? 0 : e.cells[k]));
    }
  }
  return s;
}

int TeeScrollback::leadingOwedRows() const {
  int k = 0;
  while (std::size_t(k) < owed_.size() && owed_[std::size_t(k)].row == k) k++;
  return k;
}

void TeeScrollback::carryRun() {
  if (runEnds_.empty()) return;
  alignMask();
  int len = inner_->Len();
  int r = int(runEnds_.size());
  bool inTail = runWhole_ && len >= r;
  for (int k = 0; inTail && k < r; k++) {
    const std::span<const ht::Cell> row = runRow(std::size_t(k));
    if (row.empty() || !sameLine(row, inner_->Line(len - r + k))) inTail = false;
  }
  if (!inTail) {
    emitRun();
    return;
  }
  // The run's rows are the last scrollback lines: leave them there,
  // unrecorded, and carry the run in their masks and carry flags.
  Stream s = scrollbackStream();
  std::vector<bool> cf = rightAlign(carryFlags_, s.runes.size());
  std::size_t count = 0;
  bool ink = inkBefore(len - r);
  for (int k = 0; k < r; k++) {
    int i = len - r + k;
    std::span<const ht::Cell> line = inner_->Line(i);
    mask_[std::size_t(i)] = std::vector<bool>(line.size(), false);
    bool wrapped = lineWrappedInner(i);
    RowElems e = rowElements(line, wrapped, ink);
    ink = inkBelow(e, wrapped, ink);
    count += e.runes.size();
  }
  count = std::min(count, cf.size());
  std::fill(cf.end() - std::ptrdiff_t(count), cf.end(), true);
  carryFlags_ = std::move(cf);
  runCells_.clear();
  runEnds_.clear();
  runIDs_.clear();
  runBytes_ = 0;
  runWhole_ = true;
  hasUnrecorded_ = true;
  carried_ = true;
}

void TeeScrollback::armOwed(const std::vector<ht::Row>& rows, const std::vector<bool>& flags) {
  Stream sb = scrollbackStream();
  // The old text: the scrollback, then the recorded lines the emulator took
  // back onto the top of the screen (when withReclaimed), then the owed rows
  // that follow them from the top.
  auto oldText = [&](bool withReclaimed, Stream& old, std::vector<bool>& oldCarry) {
    old = sb;
    oldCarry = rightAlign(carryFlags_, sb.runes.size());
    std::size_t top = 0;
    if (withReclaimed) {
      bool ink = inkBefore(inner_->Len());
      for (auto it = reclaimed_.rbegin(); it != reclaimed_.rend(); ++it, ++top) {
        RowElems e = rowElements(it->first, it->second, ink);
        ink = inkBelow(e, it->second, ink);
        old.runes.insert(old.runes.end(), e.runes.begin(), e.runes.end());
        old.rec.insert(old.rec.end(), e.runes.size(), true);
        oldCarry.insert(oldCarry.end(), e.runes.size(), false);
      }
    }
    for (std::size_t k = 0; k < owed_.size() && owed_[k].row == int(top + k); k++) {
      const OwedRow& o = owed_[k];
      old.runes.insert(old.runes.end(), o.text.begin(), o.text.end());
      for (std::size_t j = 0; j < o.text.size(); j++) old.rec.push_back(j < o.rec.size() ? bool(o.rec[j]) : false);
      std::vector<bool> c = rightAlign(o.carry, o.text.size());
      oldCarry.insert(oldCarry.end(), c.begin(), c.end());
    }
  };
  Stream old;
  std::vector<bool> oldCarry;

  std::vector<RowElems> elems;
  elems.reserve(rows.size());
  std::vector<std::int32_t> runes;
  bool ink = false;
  for (std::size_t i = 0; i < rows.size(); i++) {
    bool wrapped = i < flags.size() && flags[i];
    elems.push_back(rowElements(rows[i], wrapped, ink));
    ink = inkBelow(elems.back(), wrapped, ink);
    runes.insert(runes.end(), elems.back().runes.begin(), elems.back().runes.end());
  }

  std::vector<bool> newFlags;
  Stream leftover;
  std::size_t n = runes.size();
  // 0: new is a prefix of old, 1: old is a prefix of new, 2: they disagree.
  auto alignment = [&](const Stream& o) {
    if (n <= o.runes.size() && std::equal(runes.begin(), runes.end(), o.runes.begin())) return 0;
    if (o.runes.size() < n && std::equal(o.runes.begin(), o.runes.end(), runes.begin())) return 1;
    return 2;
  };
  oldText(!reclaimed_.empty(), old, oldCarry);
  int how = alignment(old);
  if (how == 2 && !reclaimed_.empty()) {
    // The screen's top rows no longer hold the taken-back lines. The owed
    // rows below them cannot be placed without them: their carried text is
    // recorded now.
    recordOwed([](const OwedRow&) { return true; });
    owed_.clear();
    sb = scrollbackStream();
    oldText(false, old, oldCarry);
    how = alignment(old);
  }
  reclaimed_.clear();
  if (how == 0) {
    newFlags.assign(old.rec.begin(), old.rec.begin() + std::ptrdiff_t(n));
    leftover.runes.assign(old.runes.begin() + std::ptrdiff_t(n), old.runes.end());
    leftover.rec.assign(old.rec.begin() + std::ptrdiff_t(n), old.rec.end());
  } else if (how == 1) {
    newFlags = old.rec;
    newFlags.resize(n, false);
  } else {
    // The texts disagree: the whole new scrollback counts as unrecorded.
    newFlags.assign(n, false);
  }

  owed_.clear();
  armed_ = true;
  taken_ = std::move(leftover);

  if (oldCarry.size() != old.runes.size()) {
    carryFlags_.clear();
    takenCarry_.clear();
  } else if (old.runes.size() < n) {
    carryFlags_ = oldCarry;
    carryFlags_.resize(n, false);
    takenCarry_.clear();
  } else {
    carryFlags_.assign(oldCarry.begin(), oldCarry.begin() + std::ptrdiff_t(n));
    takenCarry_.assign(oldCarry.begin() + std::ptrdiff_t(n), oldCarry.end());
  }

  mask_.clear();
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); i++) {
    std::size_t cnt = elems[i].runes.size();
    std::vector<bool> f(newFlags.begin() + std::ptrdiff_t(at), newFlags.begin() + std::ptrdiff_t(at + cnt));
    mask_.push_back(cellMask(rows[i].size(), elems[i].cells, f));
    at += cnt;
  }
  hasUnrecorded_ = std::find(newFlags.begin(), newFlags.end(), false) != newFlags.end();
}

void TeeScrollback::dropFront(const std::vector<ht::Row>& rows, const std::vector<bool>& flags, std::size_t n) {
  // The oldest rows fall past the scrollback's limit. What of them is not
  // recorded yet is the oldest unrecorded text: it goes to the sink now.
  n = std::min(n, mask_.size());
  std::size_t elems = 0;
  bool ink = false;
  bool prevMasked = false;
  for (std::size_t i = 0; i < n && i < rows.size(); i++) {
    bool wrapped = i < flags.size() && flags[i];
    RowElems e = rowElements(rows[i], wrapped, ink);
    ink = inkBelow(e, wrapped, ink);
    elems += e.runes.size();
    const RowMask& m = mask_[i];
    if (!m || !sink_) {
      prevMasked = false;
      continue;
    }
    if (!prevMasked) emitRun();
    std::vector<bool> rec(e.cells.size());
    for (std::size_t k = 0; k < e.cells.size(); k++) rec[k] = recordedAt(m, e.cells[k] == -1 ? 0 : e.cells[k]);
    accept(rows[i], unrecordedRuns(rows[i], e.cells, rec), wrapped);
    prevMasked = true;
  }
  if (prevMasked) emitRun();
  mask_.erase(mask_.begin(), mask_.begin() + std::ptrdiff_t(n));
  carryFlags_.erase(carryFlags_.begin(), carryFlags_.begin() + std::ptrdiff_t(std::min(elems, carryFlags_.size())));
  hasUnrecorded_ = std::any_of(mask_.begin(), mask_.end(), [](const RowMask& m) { return m.has_value(); });
}

void TeeScrollback::returnUnrecorded(std::span<const ht::Cell> line, bool wrapped, const std::vector<bool>& mask) {
  // A line whose text was not (wholly) recorded came back onto the top row:
  // it becomes an owed row, so that its unrecorded text is recorded when it
  // leaves again. The taken-back recorded lines below it become owed rows
  // too, keeping the owed rows in screen order.
  RowMask m = mask;
  bool ink = inkBefore(inner_->Len());
  RowElems e = rowElements(line, wrapped, ink);
  std::vector<OwedRow> front;
  OwedRow o;
  o.row = 0;
  o.inkBefore = ink;
  ink = inkBelow(e, wrapped, ink);
  o.text = e.runes;
  for (int c : e.cells) o.rec.push_back(recordedAt(m, c == -1 ? 0 : c));
  o.carry.assign(e.runes.size(), false);
  front.push_back(std::move(o));
  int r = 1;
  for (auto it = reclaimed_.rbegin(); it != reclaimed_.rend(); ++it, ++r) {
    RowElems re = rowElements(it->first, it->second, ink);
    OwedRow ro;
    ro.row = r;
    ro.inkBefore = ink;
    ink = inkBelow(re, it->second, ink);
    ro.text = re.runes;
    ro.rec.assign(re.runes.size(), true);
    ro.carry.assign(re.runes.size(), false);
    front.push_back(std::move(ro));
  }
  reclaimed_.clear();
  owed_.insert(owed_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  // Carry flags are right-aligned to the scrollback stream: drop the
  // popped line's share.
  carryFlags_.resize(carryFlags_.size() - std::min(carryFlags_.size(), e.runes.size()));
}

void TeeScrollback::settleOwed(int n, bool primary, const RowReader& read) {
  Stream taken = std::move(taken_);
  std::vector<bool> takenCarry = std::move(takenCarry_);
  bool armed = armed_;
  taken_ = Stream{};
  takenCarry_.clear();
  armed_ = false;
  regionEnd_ = n;
  if (!armed) {
    // No reflow: the rows moved only by pushes and pops, which moved the
    // owed rows with them. Dropping them would record their text again when
    // it scrolls off, so keep those still on the screen unchanged.
    dropOwedWhere([&](const OwedRow& o) {
      if (o.row < 0 || o.row >= n) return true;
      if (!primary) return false;
      auto [cells, wrapped] = read(o.row);
      return !holdsOwedText(rowElements(cells, wrapped, o.inkBefore).runes, o.text);
    });
    return;
  }
  owed_.clear();
  if (!primary || taken.runes.empty()) return;

  std::vector<OwedRow> rows;
  std::vector<std::int32_t> collected;
  std::size_t c = 0;
  bool ink = inkBefore(inner_->Len());
  for (int j = 0; j < n && c < taken.runes.size(); j++) {
    auto [cells, wrapped] = read(j);
    RowElems e = rowElements(cells, wrapped, ink);
    OwedRow o;
    o.row = j;
    o.inkBefore = ink;
    ink = inkBelow(e, wrapped, ink);
    o.text = e.runes;
    o.rec.resize(e.runes.size(), false);
    o.carry.resize(e.runes.size(), false);
    for (std::size_t k = 0; k < e.runes.size(); k++) {
      if (c + k < taken.rec.size()) o.rec[k] = taken.rec[c + k];
      if (c + k < takenCarry.size()) o.carry[k] = takenCarry[c + k];
    }
    if (anyTrue(o.carry)) {
      o.cells = std::move(cells);
      o.wrapped = wrapped;
    }
    collected.insert(collected.end(), e.runes.begin(), e.runes.end());
    c += e.runes.size();
    rows.push_back(std::move(o));
  }
  if (c >= taken.runes.size() && std::equal(taken.runes.begin(), taken.runes.end(), collected.begin()))
    owed_ = std::move(rows);
}

TeeScrollback::OwedMatch TeeScrollback::takeOwed(std::span<const ht::Cell> row, bool wrapped) {
  OwedMatch m;
  if (owed_.empty()) return m;
  if (owed_.front().row == 0) {
    const OwedRow& o = owed_.front();
    RowElems e = rowElements(row, wrapped, o.inkBefore);
    // Text written after the owed row was made (the cursor's row goes on
    // being printed) extends it: only the new text and the carried part are
    // unrecorded, so neither the recorded part nor the carried part is
    // handed over twice.
    if (holdsOwedText(e.runes, o.text)) {
      std::vector<bool> rec = o.rec;
      rec.resize(e.runes.size(), false);
      m.matched = true;
      m.pieces = unrecordedRuns(row, e.cells, rec);
      // A row without elements (blanks inside a longer line) holds no text
      // to record: it counts as recorded, like the rows around it.
      m.recorded = anyTrue(o.rec) || o.text.empty();
    } else {
      recordOwed([](const OwedRow& o) { return o.row == 0; });
    }
    owed_.erase(owed_.begin());
  }
  for (OwedRow& o : owed_) {
    if (regionEnd_ <= 0 || o.row < regionEnd_) o.row--;
  }
  return m;
}

std::vector<TeeScrollback::Piece> TeeScrollback::unrecordedRuns(std::span<const ht::Cell> row,
                                                                const std::vector<int>& cells,
                                                                const std::vector<bool>& rec) {
  std::vector<Piece> out;
  int n = int(row.size());
  std::size_t i = 0;
  while (i < cells.size()) {
    if (i < rec.size() && rec[i]) {
      i++;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < cells.size() && !(j + 1 < rec.size() && rec[j + 1])) j++;
    if (cells[i] == -1) {
      out.push_back(Piece{0, n});
    } else {
      // The spaces before the stretch go with it (they are no elements),
      // and so does the rest of the row after the last element.
      int from = 0;
      if (i > 0) {
        from = cells[i - 1] + 1;
        while (from < cells[i] && row[std::size_t(from)].IsWideSpacer()) from++;
      }
      int to = n;
      if (j + 1 < cells.size()) {
        to = cells[j] + 1;
        while (to < n && (row[std::size_t(to)].Char == 0 || row[std::size_t(to)].IsWideSpacer())) to++;
      }
      out.push_back(Piece{from, to});
    }
    i = j + 1;
  }
  return out;
}

void TeeScrollback::sinkUnrecorded() {
  if (!hasUnrecorded_) return;
  hasUnrecorded_ = false;
  carried_ = false;
  carryFlags_.clear();
  emitRun();
  alignMask();
  int len = inner_->Len();
  bool prevMasked = false;
  bool ink = false;
  for (int i = 0; i < len; i++) {
    RowMask& m = mask_[std::size_t(i)];
    std::span<const ht::Cell> line = inner_->Line(i);
    bool wrapped = lineWrappedInner(i);
    bool above = ink;
    ink = wrapped && (ink || hasInk(line));
    if (!m) {
      prevMasked = false;
      continue;
    }
    if (!prevMasked) emitRun();
    RowElems e = rowElements(line, wrapped, above);
    std::vector<bool> rec(e.cells.size());
    for (std::size_t k = 0; k < e.cells.size(); k++) rec[k] = recordedAt(m, e.cells[k] == -1 ? 0 : e.cells[k]);
    accept(line, unrecordedRuns(line, e.cells, rec), wrapped, lineID(i));
    m.reset();
    prevMasked = true;
  }
}

void TeeScrollback::recordOwed(const std::function<bool(const OwedRow&)>& pred) {
  if (!sink_) return;
  bool any = false;
  for (const OwedRow& o : owed_) any = any || (o.cells && pred(o));
  if (!any) return;
  if (carried_) sinkUnrecorded();
  FlushDurable();
  bool first = true;
  int prevRow = 0;
  for (OwedRow& o : owed_) {
    if (!o.cells || !pred(o)) continue;
    if (first || o.row != prevRow + 1) emitRun();
    first = false;
    prevRow = o.row;
    RowElems e = rowElements(*o.cells, o.wrapped, o.inkBefore);
    std::vector<bool> recorded(e.cells.size(), true);
    for (std::size_t k = 0; k < e.cells.size(); k++) {
      bool carry = k < o.carry.size() && o.carry[k];
      recorded[k] = !carry;
      if (carry && k < o.rec.size()) o.rec[k] = true;
    }
    accept(*o.cells, unrecordedRuns(*o.cells, e.cells, recorded), o.wrapped);
    o.cells.reset();
    std::fill(o.carry.begin(), o.carry.end(), false);
  }
  emitRun();
}

void TeeScrollback::dropOwedWhere(const std::function<bool(const OwedRow&)>& pred) {
  recordOwed(pred);
  std::erase_if(owed_, pred);
}

void TeeScrollback::dropOwedRow(int r) {
  if (owed_.empty()) return;
  dropOwedWhere([r](const OwedRow& o) { return o.row == r; });
}
void TeeScrollback::dropOwedFrom(int r) {
  if (owed_.empty()) return;
  dropOwedWhere([r](const OwedRow& o) { return o.row >= r; });
}
void TeeScrollback::dropOwedThrough(int r) {
  if (owed_.empty()) return;
  dropOwedWhere([r](const OwedRow& o) { return o.row <= r; });
}
void TeeScrollback::dropAllOwed() {
  if (owed_.empty()) return;
  recordOwed([](const OwedRow&) { return true; });
  owed_.clear();
}

void TeeScrollback::deleteOwedLines(int at, int n, int bottom) {
  if (owed_.empty()) return;
  n = std::min(n, bottom - at);
  if (n <= 0) return;
  dropOwedWhere([at, n](const OwedRow& o) { return o.row >= at && o.row < at + n; });
  for (OwedRow& o : owed_)
    if (o.row >= at + n && o.row < bottom) o.row -= n;
}

void TeeScrollback::insertOwedLines(int at, int n, int bottom) {
  if (owed_.empty()) return;
  n = std::min(n, bottom - at);
  if (n <= 0) return;
  dropOwedWhere([bottom, n](const OwedRow& o) { return o.row >= bottom - n && o.row < bottom; });
  for (OwedRow& o : owed_)
    if (o.row >= at && o.row < bottom - n) o.row += n;
  std::stable_sort(owed_.begin(), owed_.end(), [](const OwedRow& a, const OwedRow& b) { return a.row < b.row; });
}

void TeeScrollback::setRegion(int top, int bottom, bool primary) {
  regionEnd_ = bottom;
  if (top > 0 && primary) dropOwedFrom(top);
}

int TeeScrollback::owedTopRows(const RowReader& read) const {
  int k = 0;
  if (owed_.empty()) return 0;
  bool ink = inkBefore(inner_->Len());
  for (const OwedRow& o : owed_) {
    if (o.row != k) break;
    bool all = true;
    for (bool f : o.rec) all = all && f;
    if (!all) break;
    auto [cells, wrapped] = read(k);
    RowElems e = rowElements(cells, wrapped, ink);
    if (e.runes != o.text) break;
    ink = inkBelow(e, wrapped, ink);
    k++;
  }
  return k;
}

}  // namespace vormel::screen
