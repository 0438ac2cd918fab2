/*
 * Keeps a terminal's screen grid as rows of cells reached through a slot table, so scrolling
 * rotates small per-row arrays (slot, wrap flag, all-dirty flag, ink) instead of moving cells.
 * Per-cell dirty marks, summed up by hasDirty_, tell DirtyCells what changed since ClearAllDirty,
 * and allDirty_ records rows already marked in full so repeated scrolls can skip them. A row's ink
 * bounds where non-blank content may lie, so clearing to the default background refills only the
 * cells before it. Rows scrolled off the top go to the scrollback provider before they are
 * blanked, and a wrap-aware provider also gets the wrap flag and ink. Tab stops start at every
 * eighth column and extend when the grid widens.
 */
#include "headless-term/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "core/unicode/utf8.h"

namespace vormel::headlessterm {

// Negative sizes clamp to zero, and slot_ starts as the identity, so screen row r is stored in
// cells_[r].
Buffer::Buffer(int rows, int cols, ScrollbackProviderPtr scrollback)
    : rows_(std::max(rows, 0)), cols_(std::max(cols, 0)) {
  cells_.assign(std::size_t(rows_), Row(std::size_t(cols_)));
  slot_.resize(std::size_t(rows_));
  std::iota(slot_.begin(), slot_.end(), 0u);
  wrapped_.assign(std::size_t(rows_), 0);
  allDirty_.assign(std::size_t(rows_), 0);
  ink_.assign(std::size_t(rows_), kInkWhole);  // fresh cells carry no dirty mark
  tabStop_.assign(std::size_t(cols_), 0);
  // With 80 columns this gives ten stops, at 0, 8, … 72.
  for (int c = 0; c < cols_; c += 8) tabStop_[std::size_t(c)] = 1;
  SetScrollbackProvider(std::move(scrollback));
}

// Returns null for rows off screen, for negative columns and for columns past this row's own
// length, which can differ from cols_ after GrowCols.
CellT* Buffer::Cell(int row, int col) {
  if (row < 0 || row >= rows_ || col < 0) return nullptr;
  Row& r = cells_[slot_[std::size_t(row)]];
  if (std::size_t(col) >= r.size()) return nullptr;
  allDirty_[std::size_t(row)] = 0;  // the caller may clear the mark
  NoteWritten(row, col + 1);        // and change the cell
  return &r[std::size_t(col)];
}

// The const view leaves the dirty and ink bookkeeping alone.
const CellT* Buffer::Cell(int row, int col) const {
  if (row < 0 || row >= rows_ || col < 0) return nullptr;
  const Row& r = cells_[slot_[std::size_t(row)]];
  return std::size_t(col) < r.size() ? &r[std::size_t(col)] : nullptr;
}

// Going through the mutable Cell does the bounds check and ink update once; the copy is then
// marked dirty whatever mark the source carried.
void Buffer::SetCell(int row, int col, const CellT& cell) {
  CellT* c = Cell(row, col);
  if (c == nullptr) return;
  *c = cell;
  c->MarkDirty();
  hasDirty_ = true;
}

void Buffer::MarkDirty(int row, int col) {
  CellT* c = Cell(row, col);
  if (c == nullptr) return;
  c->MarkDirty();
  hasDirty_ = true;
}

// Positions are screen rows, found through slot_, not storage indices.
std::vector<Position> Buffer::DirtyCells() const {
  std::vector<Position> out;
  if (!hasDirty_) return out;
  for (int r = 0; r < rows_; r++) {
    const Row& row = cells_[slot_[std::size_t(r)]];
    for (std::size_t c = 0; c < row.size(); c++)
      if (row[c].IsDirty()) out.push_back(Position{r, int(c)});
  }
  return out;
}

void Buffer::ClearAllDirty() {
  for (Row& row : cells_)
    for (CellT& c : row) c.ClearDirty();
  std::fill(allDirty_.begin(), allDirty_.end(), 0);
  for (int r = 0; r < rows_; r++) inkWhole(r);  // blanks without the mark differ from ErasedBlank
  hasDirty_ = false;
}

namespace {
// The blank is pre-marked so that clearing counts as a change.
CellT dirtyBlank(Color bg) {
  CellT c;
  c.Bg = bg;
  c.MarkDirty();
  return c;
}
}  // namespace

void Buffer::blankRow(int row, Color bg) {
  Row& r = cells_[slot_[std::size_t(row)]];
  // Example: a full-width row with ink 12 refills only its first 12 cells instead of all 80.
  if (bg == kDefaultBg && r.size() == std::size_t(cols_)) {
    // Past the ink the row is blank already.
    FillErased(r.data(), std::size_t(Ink(row)));
    ink_[std::size_t(row)] = 0;
    return;
  }
  // The row may be shorter or longer than cols_ here, as after GrowRows or GrowCols, so it is
  // brought back to the screen width first. Coloured blanks count as ink, so the ink then covers
  // the whole row.
  r.resize(std::size_t(cols_));
  FillCells(r.data(), r.size(), dirtyBlank(bg));
  ink_[std::size_t(row)] = bg == kDefaultBg ? 0 : cols_;
}

void Buffer::markRowDirty(int row) {
  if (allDirty_[std::size_t(row)]) return;
  for (CellT& c : cells_[slot_[std::size_t(row)]]) c.MarkDirty();
  allDirty_[std::size_t(row)] = 1;
}

void Buffer::markRowsDirty(int from, int to) {
  // Usually every row is marked already: look for the ones that are not.
  for (int r = from; r < to; r++) {
    // Jumps to the next row still unmarked; the loop's r++ then steps past it. Example: flags
    // 1,1,0,1,0 over rows 0 to 5 marks rows 2 and 4 with two memchr calls.
    const void* clean = std::memchr(allDirty_.data() + r, 0, std::size_t(to - r));
    if (clean == nullptr) return;
    r = int(static_cast<const std::uint8_t*>(clean) - allDirty_.data());
    markRowDirty(r);
  }
}

void Buffer::ClearRow(int row, Color bg) {
  if (row < 0 || row >= rows_) return;
  // Clears to the row's own length, not cols_.
  ClearRowRange(row, 0, int(cells_[slot_[std::size_t(row)]].size()), bg);
}

void Buffer::ClearRowRange(int row, int from, int to, Color bg) {
  if (row < 0 || row >= rows_) return;
  Row& r = cells_[slot_[std::size_t(row)]];
  int end = std::min(to, int(r.size()));
  int start = std::max(from, 0);
  if (start < end) {
    FillCells(r.data() + start, std::size_t(end - start), dirtyBlank(bg));
    // Coloured blanks raise the ink to end. Default blanks lower it only when the cleared range
    // reaches it: with ink 30, clearing 10–80 leaves ink 10, but clearing 10–20 leaves 30.
    if (bg != kDefaultBg)
      NoteWritten(row, end);
    else if (int ink = Ink(row); end >= ink)
      ink_[std::size_t(row)] = std::min(ink, start);
  }
  // Only a clear of the whole row lets the row count as fully marked.
  if (from <= 0 && end == int(r.size())) allDirty_[std::size_t(row)] = 1;
  hasDirty_ = true;
}

void Buffer::ClearAll(Color bg) {
  for (int r = 0; r < rows_; r++) ClearRow(r, bg);
}

// The row is blanked right after (ScrollUp), so a provider may take its
// storage and hand back other storage with its own ink.
void Buffer::pushScrollbackLine(int row) {
  Row& r = cells_[slot_[std::size_t(row)]];
  bool wrapped = wrapped_[std::size_t(row)] != 0;
  if (wrapScrollback_ != nullptr) {
    // The provider gets the wrap flag and the ink along with the row; SIZE_MAX leaves the ink as
    // it was, and any other value is capped at the row length.
    const std::size_t back = wrapScrollback_->PushWrappedTaking(r, wrapped, std::size_t(Ink(row)));
    if (back != SIZE_MAX) ink_[std::size_t(row)] = int(std::min(back, r.size()));
  } else {
    // A plain provider gets only the cells; the wrap flag and ink are not passed on.
    scrollback_->Push(r);
  }
}

// Example: top 0, bottom 24, n 3 gives k 3. Rows 0–2 go to scrollback, rows 3–23 move up to 0–20,
// and the old storage of rows 0–2 becomes rows 21–23, which are blanked.
void Buffer::ScrollUp(int top, int bottom, int n, Color bg) {
  if (n <= 0 || top >= bottom) return;
  top = std::max(top, 0);
  int end = std::min(rows_, bottom);
  if (end <= top) return;
  int k = std::min(end - top, n);
  // Only a region starting at the top row feeds scrollback, and this must come before the
  // rotation, since pushScrollbackLine indexes by screen row.
  if (top == 0 && scrollback_ && scrollback_->MaxLines() > 0)
    for (int i = 0; i < k; i++) pushScrollbackLine(i);
  // All four per-row arrays rotate by the same amounts, so they stay aligned with slot_.
  std::rotate(slot_.begin() + top, slot_.begin() + top + k, slot_.begin() + end);
  std::rotate(wrapped_.begin() + top, wrapped_.begin() + top + k, wrapped_.begin() + end);
  std::rotate(allDirty_.begin() + top, allDirty_.begin() + top + k, allDirty_.begin() + end);
  std::rotate(ink_.begin() + top, ink_.begin() + top + k, ink_.begin() + end);
  // The rows that moved changed screen position, so each of their cells is marked dirty.
  markRowsDirty(top, end - k);
  for (int r = end - k; r < end; r++) {
    blankRow(r, bg);
    wrapped_[std::size_t(r)] = 0;
    allDirty_[std::size_t(r)] = 1;
  }
  hasDirty_ = true;
}

// Mirrors ScrollUp without touching scrollback. Example: top 5, bottom 10, n 2 moves rows 5–7 to
// 7–9 and blanks rows 5 and 6, which now hold the storage of the old rows 8 and 9.
void Buffer::ScrollDown(int top, int bottom, int n, Color bg) {
  if (n <= 0 || top >= bottom) return;
  top = std::max(top, 0);
  int end = std::min(rows_, bottom);
  if (end <= top) return;
  int k = std::min(end - top, n);
  std::rotate(slot_.begin() + top, slot_.begin() + (end - k), slot_.begin() + end);
  std::rotate(wrapped_.begin() + top, wrapped_.begin() + (end - k), wrapped_.begin() + end);
  std::rotate(allDirty_.begin() + top, allDirty_.begin() + (end - k), allDirty_.begin() + end);
  std::rotate(ink_.begin() + top, ink_.begin() + (end - k), ink_.begin() + end);
  markRowsDirty(top + k, end);
  for (int r = top; r < top + k; r++) {
    blankRow(r, bg);
    wrapped_[std::size_t(r)] = 0;
    allDirty_[std::size_t(r)] = 1;
  }
  hasDirty_ = true;
}

void Buffer::InsertLines(int row, int n, int bottom, Color bg) {
  // bottom is the exclusive end of the scroll region.
  if (row >= 0 && row < bottom && n > 0) ScrollDown(row, bottom, n, bg);
}

void Buffer::DeleteLines(int row, int n, int bottom, Color bg) {
  // The region starts at row, so the deleted lines reach scrollback only when row is 0.
  if (row >= 0 && row < bottom && n > 0) ScrollUp(row, bottom, n, bg);
}

void Buffer::InsertBlanks(int row, int col, int n, Color bg) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_ || n <= 0) return;
  Row& r = cells_[slot_[std::size_t(row)]];
  int len = std::min(cols_, int(r.size()));
  if (col >= len) return;
  // len takes the shorter of cols_ and the row, so cells a row holds past cols_ are left in place.
  int shift = std::min(n, len - col);
  // The ink moves right with the cells; inserted blanks in another colour
  // are ink too.
  int ink = Ink(row);
  // Example: ink 10 and three default blanks inserted give 13, capped at len.
  NoteWritten(row, bg == kDefaultBg ? std::min(len, ink + shift) : len);
  // Moves backward because the destination overlaps the source to its right.
  std::move_backward(r.begin() + col, r.begin() + (len - shift), r.begin() + len);
  // Shifted cells now show other content at their column, so they are marked dirty.
  for (int c = col + shift; c < len; c++) r[std::size_t(c)].MarkDirty();
  const CellT blank = dirtyBlank(bg);
  for (int c = col; c < col + shift; c++) r[std::size_t(c)] = blank;
  hasDirty_ = true;
}

void Buffer::DeleteChars(int row, int col, int n, Color bg) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_ || n <= 0) return;
  Row& r = cells_[slot_[std::size_t(row)]];
  int len = std::min(cols_, int(r.size()));
  if (col >= len) return;
  int shift = std::min(n, len - col);
  // The cells move left, so the ink holds, unless the blanks at the end
  // have another colour.
  if (bg != kDefaultBg) NoteWritten(row, len);
  // Moves forward because the destination lies to the left.
  std::move(r.begin() + col + shift, r.begin() + len, r.begin() + col);
  for (int c = col; c < len - shift; c++) r[std::size_t(c)].MarkDirty();
  const CellT blank = dirtyBlank(bg);
  for (int c = len - shift; c < len; c++) r[std::size_t(c)] = blank;
  hasDirty_ = true;
}

void Buffer::extendTabStops(int oldCols, int newCols) {
  // Shrinking just truncates. New columns get stops counted from oldCols, not from zero: widening
  // 85 to 100 adds stops at 85 and 93.
  tabStop_.resize(std::size_t(newCols), 0);
  if (newCols > oldCols)
    for (int c = oldCols; c < newCols; c += 8) tabStop_[std::size_t(c)] = 1;
}

void Buffer::Resize(int newRows, int newCols) {
  // Sizes below 1 are ignored.
  if (newRows < 1 || newCols < 1) return;
  int oldCols = cols_;
  // The rows in screen order again, so they grow and shrink at the bottom.
  std::vector<Row> ordered;
  ordered.reserve(std::max(std::size_t(newRows), slot_.size()));
  // Rows are gathered into screen order so slot_ can become the identity again; rows are then
  // added or dropped at the bottom.
  for (std::uint32_t s : slot_) ordered.push_back(std::move(cells_[s]));
  cells_ = std::move(ordered);
  cells_.resize(std::size_t(newRows));
  slot_.resize(std::size_t(newRows));
  std::iota(slot_.begin(), slot_.end(), 0u);
  wrapped_.resize(std::size_t(newRows), 0);
  // Reset to 0 so that markRowDirty below marks every row rather than skipping it.
  allDirty_.assign(std::size_t(newRows), 0);
  ink_.resize(std::size_t(newRows));
  for (int r = 0; r < newRows; r++) {
    cells_[slot_[std::size_t(r)]].resize(std::size_t(newCols));
    inkWhole(r);
    markRowDirty(r);
  }
  rows_ = newRows;
  cols_ = newCols;
  extendTabStops(oldCols, newCols);
  hasDirty_ = true;
}

// New rows get fresh storage at the end of cells_ and are blanked in the default background; their
// empty storage takes blankRow's resize path.
void Buffer::GrowRows(int n) {
  if (n <= 0) return;
  for (int i = 0; i < n; i++) {
    slot_.push_back(std::uint32_t(cells_.size()));
    cells_.emplace_back();
    wrapped_.push_back(0);
    allDirty_.push_back(1);
    ink_.push_back(0);
    blankRow(int(slot_.size()) - 1);
  }
  rows_ += n;
  hasDirty_ = true;
}

// Widens one row only. A width past cols_ raises cols_ for the whole grid while other rows keep
// their length, which is why Cell checks each row's own size.
void Buffer::GrowCols(int row, int width) {
  if (row < 0 || row >= rows_) return;
  Row& r = cells_[slot_[std::size_t(row)]];
  if (int(r.size()) >= width) return;
  CellT blank;
  blank.MarkDirty();
  r.resize(std::size_t(width), blank);
  inkWhole(row);
  if (width > cols_) {
    extendTabStops(cols_, width);
    cols_ = width;
  }
  hasDirty_ = true;
}

void Buffer::SetTabStop(int col) {
  if (col >= 0 && col < cols_) tabStop_[std::size_t(col)] = 1;
}

void Buffer::ClearTabStop(int col) {
  if (col >= 0 && col < cols_) tabStop_[std::size_t(col)] = 0;
}

void Buffer::ClearAllTabStops() { std::fill(tabStop_.begin(), tabStop_.end(), 0); }

// With no stop after col it returns the last column. Example: 80 columns and default stops, col 75
// gives 79.
int Buffer::NextTabStop(int col) const {
  for (int c = std::max(col + 1, 0); c < cols_; c++)
    if (tabStop_[std::size_t(c)]) return c;
  return cols_ - 1;
}

// With no stop before col it returns 0; a col past the end starts the search at the last column.
int Buffer::PrevTabStop(int col) const {
  for (int c = std::min(col - 1, cols_ - 1); c >= 0; c--)
    if (tabStop_[std::size_t(c)]) return c;
  return 0;
}

// Every stored cell is reset to 'E' and marked dirty, so each row also counts as fully marked.
void Buffer::FillWithE() {
  for (Row& row : cells_)
    for (CellT& c : row) {
      c.Reset();
      c.Char = 'E';
      c.MarkDirty();
    }
  std::fill(allDirty_.begin(), allDirty_.end(), 1);
  for (int r = 0; r < rows_; r++) inkWhole(r);
  hasDirty_ = true;
}

bool Buffer::IsWrapped(int row) const { return row >= 0 && row < rows_ && wrapped_[std::size_t(row)] != 0; }

void Buffer::SetWrapped(int row, bool value) {
  if (row >= 0 && row < rows_) wrapped_[std::size_t(row)] = value ? 1 : 0;
}

// A negative code point turns into a huge char32_t, which encodes as U+FFFD
// like every other invalid one.
void AppendUTF8(std::string& out, std::int32_t cp) { unicode::EncodeRune(out, char32_t(cp)); }

// Trailing cells that are space or 0 and carry no marks are trimmed, wide spacers are skipped, 0
// is written as a space, and marks follow their base. Example: 'a', 0, 'b', ' ', ' ' gives "a b".
std::string Buffer::LineContent(int row) const {
  if (row < 0 || row >= rows_) return {};
  const Row& r = cells_[slot_[std::size_t(row)]];
  int last = -1;
  for (int c = int(r.size()) - 1; c >= 0; c--) {
    const CellT& cell = r[std::size_t(c)];
    if (!cell.IsWideSpacer() && ((cell.Char != ' ' && cell.Char != 0) || cell.HasMarks())) {
      last = c;
      break;
    }
  }
  std::string out;
  for (int c = 0; c <= last; c++) {
    const CellT& cell = r[std::size_t(c)];
    if (cell.IsWideSpacer()) continue;
    AppendUTF8(out, cell.Char == 0 ? ' ' : cell.Char);
    for (char32_t m : cell.Marks()) AppendUTF8(out, std::int32_t(m));
  }
  return out;
}

// Without a provider this reads as an empty scrollback, and the methods below return nothing or do
// nothing.
int Buffer::ScrollbackLen() const { return scrollback_ ? scrollback_->Len() : 0; }

std::span<const CellT> Buffer::ScrollbackLine(int index) const {
  return scrollback_ ? scrollback_->Line(index) : std::span<const CellT>{};
}

void Buffer::ClearScrollback() {
  if (scrollback_) scrollback_->Clear();
}

void Buffer::SetMaxScrollback(int n) {
  if (scrollback_) scrollback_->SetMaxLines(n);
}

int Buffer::MaxScrollback() const { return scrollback_ ? scrollback_->MaxLines() : 0; }

void Buffer::SetScrollbackProvider(ScrollbackProviderPtr p) {
  scrollback_ = std::move(p);
  // The cast gives null for a provider that is not wrap-aware, and pushScrollbackLine then falls
  // back to Push.
  wrapScrollback_ = dynamic_cast<WrapScrollbackProvider*>(scrollback_.get());
}

}  // namespace vormel::headlessterm
