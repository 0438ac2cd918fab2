// One screen: the cell grid, per-row soft-wrap flags, tab stops, dirty marks
// and the hand-off of rows to a scrollback provider. Rows are separately owned
// arrays that stay where they are when the screen scrolls (a map of screen
// rows to them moves); rows that leave are recycled for the rows that enter.
#pragma once

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "headless-term/cell.h"
#include "headless-term/scrollback.h"

namespace vormel::headlessterm {

using CellT = Cell;
using ScrollbackProviderPtr = std::shared_ptr<ScrollbackProvider>;

class Buffer {
 public:
  static constexpr Color kDefaultBg = Color::Named(kNamedBackground);
  Buffer(int rows, int cols, ScrollbackProviderPtr scrollback);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  CellT* Cell(int row, int col);
  const CellT* Cell(int row, int col) const;
  void SetCell(int row, int col, const CellT& cell);
  void MarkDirty(int row, int col);
  bool HasDirty() const { return hasDirty_; }
  std::vector<Position> DirtyCells() const;
  void ClearAllDirty();

  // Erasing, scrolling and shifting leave blank cells; bg is their
  // background (the current one for the program's erases, as xterm does).
  void ClearRow(int row, Color bg = kDefaultBg);
  void ClearRowRange(int row, int from, int to, Color bg = kDefaultBg);
  void ClearAll(Color bg = kDefaultBg);
  void ScrollUp(int top, int bottom, int n, Color bg = kDefaultBg);
  void ScrollDown(int top, int bottom, int n, Color bg = kDefaultBg);
  void InsertLines(int row, int n, int bottom, Color bg = kDefaultBg);
  void DeleteLines(int row, int n, int bottom, Color bg = kDefaultBg);
  void InsertBlanks(int row, int col, int n, Color bg = kDefaultBg);
  void DeleteChars(int row, int col, int n, Color bg = kDefaultBg);
  void Resize(int rows, int cols);
  void GrowRows(int n);
  void GrowCols(int row, int width);

  void SetTabStop(int col);
  void ClearTabStop(int col);
  void ClearAllTabStops();
  int NextTabStop(int col) const;
  int PrevTabStop(int col) const;
  bool IsTabStop(int col) const { return col >= 0 && col < int(tabStop_.size()) && tabStop_[col]; }

  void FillWithE();
  bool IsWrapped(int row) const;
  void SetWrapped(int row, bool value);
  std::string LineContent(int row) const;

  int ScrollbackLen() const;
  std::span<const CellT> ScrollbackLine(int index) const;
  void ClearScrollback();
  void SetMaxScrollback(int n);
  int MaxScrollback() const;
  void SetScrollbackProvider(ScrollbackProviderPtr p);
  const ScrollbackProviderPtr& ScrollbackProvider() const { return scrollback_; }

  // Direct row access for the terminal's hot paths (row in range). A caller
  // that clears dirty marks through it must call RowMayBeClean.
  Row& RowAt(int row) {
    inkWhole(row);  // any cell may change, the row's size too
    return cells_[slot_[std::size_t(row)]];
  }
  void RowMayBeClean(int row) { allDirty_[std::size_t(row)] = 0; }
  const Row& RowAt(int row) const { return cells_[slot_[std::size_t(row)]]; }
  void SetHasDirty() { hasDirty_ = true; }
  // The print paths' row access: the caller writes cells below end only and
  // says so with NoteWritten before anything else reads the row.
  Row& RowToWrite(int row) { return cells_[slot_[std::size_t(row)]]; }
  void NoteWritten(int row, int end) {
    int& ink = ink_[std::size_t(row)];
    if (end > ink) ink = end;
  }
  // Every cell of the row from this column on is ErasedBlank(), so scrolling,
  // copying and trimming the row need not look at them (row in range).
  int Ink(int row) const { return std::min(ink_[std::size_t(row)], int(cells_[slot_[std::size_t(row)]].size())); }

 private:
  void blankRow(int row, Color bg = kDefaultBg);
  void inkWhole(int row) { ink_[std::size_t(row)] = kInkWhole; }
  void markRowDirty(int row);
  void markRowsDirty(int from, int to);
  void pushScrollbackLine(int row);
  void extendTabStops(int oldCols, int newCols);

  int rows_ = 0;
  int cols_ = 0;
  // The rows, each where it was made; slot_ maps screen rows to them, so
  // scrolling moves indices instead of rows.
  std::vector<Row> cells_;
  std::vector<std::uint32_t> slot_;
  std::vector<std::uint8_t> wrapped_;
  // Per row: the cells from this column on are ErasedBlank() (see Ink); an
  // upper bound, so whatever writes a row raises it. kInkWhole: the whole
  // row, whatever its size becomes.
  static constexpr int kInkWhole = std::numeric_limits<int>::max();
  std::vector<int> ink_;
  // allDirty_[r] set: every cell of row r is known to carry the dirty mark,
  // so scrolling need not touch its cells again.
  std::vector<std::uint8_t> allDirty_;
  std::vector<std::uint8_t> tabStop_;
  ScrollbackProviderPtr scrollback_;
  WrapScrollbackProvider* wrapScrollback_ = nullptr;
  bool hasDirty_ = false;
};

}  // namespace vormel::headlessterm
