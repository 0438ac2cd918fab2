/*
 * Keeps scrollback rows in a ring of slots, where head_ is the slot of the oldest row and
 * physical() maps a logical index (0 oldest) to a slot. Pushes grow the ring through linearize(),
 * which moves rows into a larger vector in oldest-first order. Once count_ reaches maxLines_, the
 * ring is cut to exactly count_ slots, so each push overwrites the oldest slot and advances head_.
 * Each slot's ink marks where its blank cells begin, which lets store() and PushWrappedTaking()
 * skip the blank tail.
 */
#include "headless-term/scrollback.h"

#include <algorithm>

namespace vormel::headlessterm {

void MemoryScrollback::Clear() {
  slots_.clear();
  head_ = 0;
  count_ = 0;
}

std::span<const Cell> MemoryScrollback::Line(int index) const {
  // count_ rather than slots_.size() bounds the index, because spare slots hold no row.
  if (index < 0 || std::size_t(index) >= count_) return {};
  return slots_[physical(std::size_t(index))].cells;
}

bool MemoryScrollback::LineWrapped(int index) const {
  if (index < 0 || std::size_t(index) >= count_) return false;
  return slots_[physical(std::size_t(index))].wrapped;
}

// Releases the n oldest rows, with n clamped to count_; clear() keeps each vector's capacity, so
// the slot can be refilled without allocating.
void MemoryScrollback::dropOldest(std::size_t n) {
  n = std::min(n, count_);
  for (std::size_t i = 0; i < n; i++) {
    // Keep the storage for reuse but let go of what the cells refer to.
    slots_[head_].cells.clear();
    slots_[head_].ink = 0;
    head_ = (head_ + 1) % slots_.size();
  }
  count_ -= n;
  // With no rows left, head_ returns to 0 and the ring restarts at slot 0.
  if (count_ == 0) head_ = 0;
}

// Rebuilds the ring with the oldest row in slot 0 and room for capacity rows.
void MemoryScrollback::linearize(std::size_t capacity) {
  std::vector<Slot> fresh;
  fresh.reserve(capacity);
  // Rows are moved in logical order, so logical row i ends up in slot i.
  for (std::size_t i = 0; i < count_; i++) fresh.push_back(std::move(slots_[physical(i)]));
  // Spare slots past count_ are default Slots with no cells and ink 0.
  fresh.resize(std::max(capacity, count_));
  slots_ = std::move(fresh);
  head_ = 0;
}

void MemoryScrollback::SetMaxLines(int n) {
  maxLines_ = n;
  // Lowering the limit drops the oldest rows at once but leaves slots_ as large as it was; the
  // next push at the limit shrinks it.
  if (n > 0 && count_ > std::size_t(n)) dropOldest(count_ - std::size_t(n));
}

void MemoryScrollback::store(Slot& s, std::span<const Cell> row, std::size_t ink) {
  ink = std::min(ink, row.size());
  // A slot of another width is overwritten whole. A slot of the same width copies only the first
  // ink cells and blanks whatever the old row had drawn beyond them: old ink 10 and new ink 4
  // copies cells 0..3 and blanks 4..9, while cells from 10 on are already blank in both.
  if (s.cells.size() != row.size()) {
    s.cells.assign(row.begin(), row.end());
  } else {
    std::copy(row.begin(), row.begin() + std::ptrdiff_t(ink), s.cells.begin());
    if (s.ink > ink) FillErased(s.cells.data() + ink, s.ink - ink);
  }
  s.ink = ink;
}

void MemoryScrollback::PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) {
  if (maxLines_ > 0 && count_ >= std::size_t(maxLines_)) {
    if (count_ > std::size_t(maxLines_)) dropOldest(count_ - std::size_t(maxLines_));
    // At the limit the ring must be exactly count_ slots, so that head_ is both the oldest row and
    // the slot after the newest. With limit 3, 64 slots and 3 rows, the ring shrinks to 3 slots,
    // the push overwrites slot 0 and head_ becomes 1.
    if (slots_.size() != count_) linearize(count_);
    // Full: the oldest slot becomes the newest.
    Slot& s = slots_[head_];
    store(s, row, ink);
    s.wrapped = wrapped;
    head_ = (head_ + 1) % slots_.size();
    return;
  }
  if (count_ == slots_.size()) {
    // Capacity doubles from 64, capped at the limit: with limit 100 the ring goes from 64 slots to
    // 100, and after that the full path above takes over.
    std::size_t cap = std::max<std::size_t>(64, slots_.size() * 2);
    if (maxLines_ > 0) cap = std::min(cap, std::size_t(maxLines_));
    linearize(cap);
  }
  Slot& s = slots_[physical(count_)];
  store(s, row, ink);
  s.wrapped = wrapped;
  count_++;
}

std::size_t MemoryScrollback::PushWrappedTaking(Row& row, bool wrapped, std::size_t ink) {
  if (maxLines_ > 0 && count_ >= std::size_t(maxLines_)) {
    if (count_ > std::size_t(maxLines_)) dropOldest(count_ - std::size_t(maxLines_));
    if (slots_.size() != count_) linearize(count_);
    Slot& s = slots_[head_];
    // Storage is traded only when both rows have the same width, so the caller gets back a row it
    // can reuse; the returned ink tells it which cells are still drawn.
    if (s.cells.size() == row.size()) {
      const std::size_t back = std::min(s.ink, s.cells.size());
      s.cells.swap(row);
      s.ink = std::min(ink, s.cells.size());
      s.wrapped = wrapped;
      head_ = (head_ + 1) % slots_.size();
      return back;
    }
  }
  // When the ring is not full or the widths differ, the row is copied and left as it was.
  PushWrappedInk(row, wrapped, ink);
  return SIZE_MAX;
}

std::pair<Row, bool> MemoryScrollback::PopWrapped() {
  if (count_ == 0) return {Row{}, false};
  // The newest row is the last logical one; its storage is moved out and the slot is reset to an
  // empty row with ink 0.
  Slot& s = slots_[physical(count_ - 1)];
  std::pair<Row, bool> out{std::move(s.cells), s.wrapped};
  s.cells = Row{};
  s.ink = 0;
  count_--;
  if (count_ == 0) head_ = 0;
  return out;
}

void MemoryScrollback::ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) {
  std::size_t start = 0;
  // Only the newest maxLines_ rows are kept: 5 rows with a limit of 3 start at index 2.
  if (maxLines_ > 0 && rows.size() > std::size_t(maxLines_)) start = rows.size() - std::size_t(maxLines_);
  Clear();
  // The ring is sized to the kept rows, with at least one slot, so head_ 0 and count_ already
  // describe a linear ring.
  slots_.resize(std::max<std::size_t>(rows.size() - start, 1));
  for (std::size_t i = start; i < rows.size(); i++) {
    slots_[count_].cells = rows[i];
    // Flags missing for a row read as not wrapped.
    slots_[count_].wrapped = i < flags.size() && flags[i];
    // Ink is the full width, since nothing is known here about trailing blanks in these rows.
    slots_[count_].ink = rows[i].size();
    count_++;
  }
}

}  // namespace vormel::headlessterm
