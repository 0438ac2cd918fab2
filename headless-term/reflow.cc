// Rewrapping the primary screen and its scrollback on a column change.
//
// Source rows (scrollback lines, then screen rows) are joined into logical
// lines while a row is wrapped, trimmed, and laid out again at the new width;
// the cursor and the saved cursor are carried by their offset in their
// logical line. Logical lines refer to the source cells in place (spans of
// scrollback lines and screen rows, neither of which changes until the
// layout is done), so the only copies are the laid-out rows and the one the
// scrollback provider makes of its new content.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {

namespace {

// One cursor carried through a reflow.
struct ReflowPoint {
  int* row = nullptr;
  int* col = nullptr;
  int oldRow = 0;
  int oldCol = 0;
  std::size_t srcRow = 0;
  int line = -1;
  std::size_t offset = 0;
  bool placed = false;
  std::size_t newRow = 0;
  int newCol = 0;
};

// A logical line: consecutive pieces of source rows, then `blanks` blank
// cells appended to reach a cursor beyond its text.
struct LogicalLine {
  std::size_t firstSeg = 0;
  std::size_t endSeg = 0;
  std::size_t len = 0;  // cells in the pieces, blanks excluded
  std::size_t blanks = 0;
};

const Cell kBlank{};

class Reflower {
 public:
  Reflower(int newCols, std::vector<ReflowPoint>& points) : cols_(newCols), points_(points) {}

  // Source rows arrive in order, oldest first.
  void AddRow(std::span<const Cell> cells, bool wrapped) {
    std::size_t src = srcRows_++;
    if (src == 0 || !prevWrapped_) {
      lines_.push_back(LogicalLine{segs_.size(), segs_.size(), 0, 0});
    } else if (LogicalLine& cur = lines_.back(); cur.len > 0 && !cells.empty() && cells[0].IsWide()) {
      // The pad left where this wide character did not fit goes away again.
      std::span<const Cell>& last = lastNonEmptySeg(cur);
      const Cell& pad = last.back();
      if (pad.IsWrapPad() && pad.IsBlankDefault()) {
        last = last.first(last.size() - 1);
        cur.len--;
      }
    }
    LogicalLine& cur = lines_.back();
    for (ReflowPoint& p : points_)
      if (p.srcRow == src) {
        p.line = int(lines_.size() - 1);
        p.offset = cur.len + std::size_t(std::max(p.oldCol, 0));
      }
    segs_.push_back(cells);
    cur.endSeg = segs_.size();
    cur.len += cells.size();
    prevWrapped_ = wrapped;
  }

  // Trims trailing blanks (never below a cursor on the line), drops the
  // lines after the last one that matters, and lays the rest out.
  void Layout(const ReflowPoint* anchor) {
    int last = -1;
    for (std::size_t i = 0; i < lines_.size(); i++) {
      fit(i);
      if (lines_[i].len + lines_[i].blanks > 0) last = int(i);
    }
    if (anchor != nullptr && anchor->line > last) last = anchor->line;
    for (int i = 0; i <= last; i++) layoutLine(std::size_t(i));
  }

  std::vector<Row>& Rows() { return rows_; }
  std::vector<bool>& Flags() { return flags_; }

 private:
  std::span<const Cell>& lastNonEmptySeg(LogicalLine& l) {
    std::size_t i = l.endSeg;
    while (i > l.firstSeg + 1 && segs_[i - 1].empty()) i--;
    return segs_[i - 1];
  }

  void fit(std::size_t index) {
    LogicalLine& l = lines_[index];
    std::size_t need = 0;
    for (const ReflowPoint& p : points_)
      if (p.line == int(index)) need = std::max(need, p.offset);
    std::size_t s = l.endSeg;
    while (l.len > need && s > l.firstSeg) {
      std::span<const Cell>& seg = segs_[s - 1];
      if (seg.empty()) {
        s--;
        continue;
      }
      if (!seg.back().IsBlankDefault()) break;
      seg = seg.first(seg.size() - 1);
      l.len--;
    }
    if (l.len < need) l.blanks = need - l.len;
  }

  void newRow() {
    rows_.emplace_back(std::size_t(cols_), kBlank);
    flags_.push_back(false);
  }

  void land(std::size_t lineIndex, std::size_t offset, std::size_t cells, int col) {
    for (ReflowPoint& p : points_)
      if (p.line == int(lineIndex) && p.offset >= offset && p.offset < offset + cells) {
        p.placed = true;
        p.newRow = rows_.size() - 1;
        p.newCol = std::min(col + int(p.offset - offset), cols_ - 1);
      }
  }

  void layoutLine(std::size_t index) {
    const LogicalLine& l = lines_[index];
    bool hasPoint = false;
    for (const ReflowPoint& p : points_) hasPoint |= p.line == int(index);
    newRow();
    int c = 0;
    std::size_t offset = 0;
    const std::size_t total = l.len + l.blanks;
    // The cells of the line in order (the pieces, then the appended blanks),
    // read through a segment index and a position inside it.
    std::size_t seg = l.firstSeg, pos = 0;
    auto skipEmpty = [&] {
      while (seg < l.endSeg && pos >= segs_[seg].size()) {
        pos = 0;
        seg++;
      }
    };
    skipEmpty();
    while (offset < total) {
      const Cell* cell = offset < l.len ? &segs_[seg][pos] : &kBlank;
      const Cell* spacer = nullptr;
      if (offset + 1 < l.len && cell->IsWide()) {
        // A spacer always sits in the same row as its wide cell.
        if (pos + 1 < segs_[seg].size() && segs_[seg][pos + 1].IsWideSpacer()) spacer = &segs_[seg][pos + 1];
      }
      const std::size_t unitCells = spacer != nullptr ? 2 : 1;
      const int unitCols = spacer != nullptr ? std::min(cols_, 2) : 1;
      if (c + unitCols > cols_) {
        if (unitCols == 2 && c < cols_) rows_.back()[std::size_t(c)].SetWrapPad(true);
        flags_.back() = true;
        newRow();
        c = 0;
      }
      Row& row = rows_.back();
      if (spacer != nullptr && cols_ == 1) {
        Cell first = cell->Copy();
        first.ClearFlag(FlagWide);
        row[0] = first;
      } else {
        row[std::size_t(c)] = cell->Copy();
        if (spacer != nullptr) row[std::size_t(c) + 1] = spacer->Copy();
      }
      if (hasPoint) land(index, offset, unitCells, c);
      c += unitCols;
      offset += unitCells;
      if (offset <= l.len) {
        pos += unitCells;
        skipEmpty();
      }
    }
    // A cursor just past the end, which may be the pending-wrap column.
    for (ReflowPoint& p : points_)
      if (p.line == int(index) && p.offset == total) {
        p.placed = true;
        p.newRow = rows_.size() - 1;
        p.newCol = c;
      }
  }

  int cols_;
  std::vector<ReflowPoint>& points_;
  std::vector<std::span<const Cell>> segs_;
  std::vector<LogicalLine> lines_;
  std::size_t srcRows_ = 0;
  bool prevWrapped_ = false;
  std::vector<Row> rows_;
  std::vector<bool> flags_;
};

}  // namespace

void Terminal::reflowPrimary(int newRows, int newCols) {
  Buffer& b = *primaryBuffer_;
  const ScrollbackProviderPtr& sb = b.ScrollbackProvider();
  auto* wrapSB = dynamic_cast<WrapScrollbackProvider*>(sb.get());

  // Points: the cursor when the primary is active, then the saved cursor.
  std::vector<ReflowPoint> points;
  std::size_t s = 0;
  if (wrapSB != nullptr) s = std::size_t(std::max(wrapSB->Len(), 0));
  auto addPoint = [&](int* row, int* col) {
    ReflowPoint p;
    p.row = row;
    p.col = col;
    p.oldRow = *row;
    p.oldCol = *col;
    p.srcRow = *row >= 0 ? s + std::size_t(*row) : std::size_t(-1);
    points.push_back(p);
  };
  if (activeBuffer_ == primaryBuffer_.get()) addPoint(&cursor_.Row, &cursor_.Col);
  if (savedCursor_) addPoint(&savedCursor_->Row, &savedCursor_->Col);

  Reflower rf(newCols, points);
  if (wrapSB != nullptr)
    for (std::size_t i = 0; i < s; i++) {
      std::span<const headlessterm::Cell> line = wrapSB->Line(int(i));
      rf.AddRow(line, wrapSB->LineWrapped(int(i)));
    }
  for (int r = 0; r < b.Rows(); r++) rf.AddRow(b.RowAt(r), b.IsWrapped(r));
  rf.Layout(points.empty() ? nullptr : &points.front());

  std::vector<Row>& placed = rf.Rows();
  std::vector<bool>& flags = rf.Flags();
  std::size_t total = placed.size();
  std::size_t k = total > std::size_t(newRows) ? total - std::size_t(newRows) : 0;

  // The layout no longer refers to the old rows: the screen may change now.
  b.Resize(newRows, newCols);
  for (int r = 0; r < newRows; r++) {
    std::size_t src = k + std::size_t(r);
    Row& dst = b.RowAt(r);
    if (src < total) {
      dst = std::move(placed[src]);
      b.SetWrapped(r, flags[src]);
    } else {
      dst.assign(std::size_t(newCols), kBlank);
      b.SetWrapped(r, false);
    }
    for (headlessterm::Cell& c : dst) c.MarkDirty();
  }
  b.SetHasDirty();

  if (wrapSB != nullptr) {
    int maxLines = wrapSB->MaxLines();
    std::size_t from = 0;
    if (maxLines <= 0)
      from = k;
    else if (k > std::size_t(maxLines))
      from = k - std::size_t(maxLines);
    std::vector<Row> lines(std::make_move_iterator(placed.begin() + std::ptrdiff_t(from)),
                           std::make_move_iterator(placed.begin() + std::ptrdiff_t(k)));
    std::vector<bool> lineFlags(flags.begin() + std::ptrdiff_t(from), flags.begin() + std::ptrdiff_t(k));
    wrapSB->ReplaceWrapped(lines, lineFlags);
  } else if (sb) {
    for (std::size_t i = 0; i < k; i++) sb->Push(placed[i]);
  }

  for (ReflowPoint& p : points) {
    int row, col;
    if (p.placed) {
      row = int(p.newRow) - int(k);
      col = p.newCol;
    } else {
      row = std::min(newRows - 1, p.oldRow);
      col = std::min(newCols - 1, p.oldCol);
    }
    if (row < 0) {
      row = 0;
      col = 0;
    }
    *p.row = row;
    *p.col = std::clamp(col, 0, newCols);
  }
  primaryRowsCutOnAlternate_ = 0;
}

}  // namespace vormel::headlessterm
