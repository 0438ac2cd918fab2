// The transcript tee: a wrap-aware scrollback provider between the emulator
// and a memory scrollback that hands every logical line leaving the primary
// screen to a sink, once. Soft-wrapped rows are joined; the last 8 pushed
// lines are held back so that a line the emulator pops back never reaches
// the sink. Across a reflow the tee compares the old and new scrollback as
// text streams, keeps a record mask per row and "owed rows" at the top of
// the screen, so that nothing is recorded twice or lost.
//
// No lock: it runs on the thread that feeds the model, mostly inside the
// emulator's own provider calls (with the emulator's lock held), so the sink
// must not call back into the model.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "headless-term/scrollback.h"

namespace vormel::screen {

namespace ht = vormel::headlessterm;

// Reads a screen row: a copy of its emulator cells and its soft-wrap flag.
using RowReader = std::function<std::pair<ht::Row, bool>(int)>;

// Elements of a row: the runes the transcript compares, with their cells.
// They are the row's ink, every character other than a space; the last row
// of a logical line without any ink stands as one line feed. Spaces are left
// out because where a reflow cuts a line decides whether they trail a row
// (and are trimmed) or not, so only the ink reads the same at every width.
struct RowElems {
  std::vector<std::int32_t> runes;
  std::vector<int> cells;  // -1 for the line feed standing for a blank line
};
// inkBefore: the rows above, of the same logical line, hold ink.
RowElems rowElements(std::span<const ht::Cell> row, bool wrapped, bool inkBefore);
// Whether the logical line going on below a row holds ink so far.
inline bool inkBelow(const RowElems& e, bool wrapped, bool inkBefore) {
  return wrapped && (inkBefore || !e.runes.empty());
}

class TeeScrollback final : public ht::WrapScrollbackProvider {
 public:
  // Sees each line once; the view is valid during the call only. Its cells
  // from ink on are ht::ErasedBlank(), which a reader that trims may skip.
  using Sink = std::function<void(std::span<const ht::Cell> line, std::size_t ink)>;
  using WithdrawFn = std::function<void()>;

  TeeScrollback(std::shared_ptr<ht::ScrollbackProvider> inner, Sink sink);
  TeeScrollback(std::shared_ptr<ht::ScrollbackProvider> inner, Sink sink, WithdrawFn withdraw);

  // ScrollbackProvider
  void Clear() override;
  // ReplaceWrapped may be given more rows than MaxLines: the tee lines the
  // whole layout up with the old text and keeps the last MaxLines rows.
  int Len() const override { return inner_->Len(); }
  std::span<const ht::Cell> Line(int index) const override { return inner_->Line(index); }
  // The rows held back for the sink keep their cell attachments in use too.
  void VisitCells(const std::function<void(std::span<const ht::Cell>)>& visit) const override {
    inner_->VisitCells(visit);
    for (std::size_t i = 0; i < pendingCount_; i++)
      if (const PendingLine& p = pendingAt(i); p.held) visit(p.cells);
    visit(runCells_);
    for (const auto& r : reclaimed_) visit(r.first);
    for (const OwedRow& o : owed_)
      if (o.cells) visit(*o.cells);
  }
  int MaxLines() const override { return inner_->MaxLines(); }
  ht::Row Pop() override;
  void Push(std::span<const ht::Cell> row) override;
  void SetMaxLines(int n) override;
  // WrapScrollbackProvider
  bool LineWrapped(int index) const override { return wrapInner_ ? wrapInner_->LineWrapped(index) : false; }
  std::pair<ht::Row, bool> PopWrapped() override;
  void PushWrapped(std::span<const ht::Cell> row, bool wrapped) override { PushWrappedInk(row, wrapped, row.size()); }
  void PushWrappedInk(std::span<const ht::Cell> row, bool wrapped, std::size_t ink) override;
  // The inner scrollback may take the row; the line is then read back from
  // it.
  std::size_t PushWrappedTaking(ht::Row& row, bool wrapped, std::size_t ink) override;
  void ReplaceWrapped(const std::vector<ht::Row>& rows, const std::vector<bool>& flags) override;

  // Hands over everything held (pending lines, carried parts, open run).
  void Flush();
  // Hands over the pending lines; an open logical line stays open.
  void FlushDurable();

  // Realignment, called by the screen model.
  void settleOwed(int n, bool primary, const RowReader& read);
  int owedTopRows(const RowReader& read) const;
  void dropOwedRow(int r);
  void dropOwedFrom(int r);
  void dropOwedThrough(int r);
  void dropAllOwed();
  void deleteOwedLines(int at, int n, int bottom);
  void insertOwedLines(int at, int n, int bottom);
  void setRegion(int top, int bottom, bool primary);

 private:
  struct Piece {
    int from = 0;  // first cell
    int to = 0;    // one past the last cell
  };
  // Scrollback rows are numbered as they are pushed (0: no scrollback row),
  // so that a popped row can be told from others: only the line that the
  // popped row ended can be withdrawn.
  using RowID = std::uint64_t;
  // A pushed line held back from the sink. Its cells are scrollback row id,
  // read from the inner scrollback, which keeps more rows than are pending;
  // held: they are copied into cells instead (an inner scrollback that
  // keeps too few rows, or one about to drop the row).
  struct PendingLine {
    ht::Row cells;
    std::vector<Piece> sinks;
    bool held = false;
    bool recorded = false;
    bool wrapped = false;
    RowID id = 0;
    std::size_t ink = 0;  // as the row was pushed
  };
  static constexpr std::size_t kMaxPending = 8;
  struct EmittedLine {
    int rows = 0;
    bool whole = false;
    RowID last = 0;  // the row whose piece ended the line
  };
  // One bool per cell, true where the text is recorded; absent = all recorded.
  using RowMask = std::optional<std::vector<bool>>;
  struct Stream {
    std::vector<std::int32_t> runes;
    std::vector<bool> rec;
  };
  struct OwedRow {
    int row = 0;
    std::vector<std::int32_t> text;
    std::vector<bool> rec;
    std::vector<bool> carry;
    std::optional<ht::Row> cells;  // kept only while some carry flag is set
    bool wrapped = false;
    bool inkBefore = false;  // the rows above it, of its logical line, hold ink
  };
  struct OwedMatch {
    bool matched = false;
    std::vector<Piece> pieces;
    bool recorded = false;
  };

  void record(std::span<const ht::Cell> row, bool wrapped, std::size_t ink);
  void settlePop(const ht::Row* line, bool wrapped);
  void accept(std::span<const ht::Cell> row, const std::vector<Piece>& pieces, bool wrapped, RowID id = 0,
              std::size_t ink = SIZE_MAX);
  void hold(std::span<const ht::Cell> row, Piece p, bool whole, RowID id = 0);
  // The id of scrollback line i.
  RowID lineID(int i) const;
  void recordRun(bool trim);
  void emitRun() { recordRun(false); }
  void completeRun() { recordRun(true); }
  void reclaim(ht::Row row, bool wrapped);
  // Row k of the open run.
  std::span<const ht::Cell> runRow(std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : runEnds_[k - 1];
    return std::span<const ht::Cell>(runCells_).subspan(from, runEnds_[k] - from);
  }
  // The pending lines, oldest first, in a ring whose slots keep their
  // storage.
  PendingLine& pendingAt(std::size_t i) { return pending_[(pendingHead_ + i) % pending_.size()]; }
  const PendingLine& pendingAt(std::size_t i) const { return pending_[(pendingHead_ + i) % pending_.size()]; }
  PendingLine& pushPending();
  std::span<const ht::Cell> pendingCells(const PendingLine& p) const;
  // Copies the cells of every pending line that still reads them from the
  // inner scrollback.
  void holdPending();
  void returnUnrecorded(std::span<const ht::Cell> line, bool wrapped, const std::vector<bool>& mask);

  // Realignment helpers.
  void alignMask();
  Stream scrollbackStream();
  void carryRun();
  void armOwed(const std::vector<ht::Row>& rows, const std::vector<bool>& flags);
  void dropFront(const std::vector<ht::Row>& rows, const std::vector<bool>& flags, std::size_t n);
  OwedMatch takeOwed(std::span<const ht::Cell> row, bool wrapped);
  void sinkUnrecorded();
  void recordOwed(const std::function<bool(const OwedRow&)>& pred);
  void dropOwedWhere(const std::function<bool(const OwedRow&)>& pred);
  int leadingOwedRows() const;
  static std::vector<Piece> unrecordedRuns(std::span<const ht::Cell> row, const std::vector<int>& cells,
                                           const std::vector<bool>& rec);
  bool lineWrappedInner(int i) const { return wrapInner_ ? wrapInner_->LineWrapped(i) : false; }
  // The scrollback lines above line i, of its logical line, hold ink (i may
  // be Len: the top screen row).
  bool inkBefore(int i) const;

  std::shared_ptr<ht::ScrollbackProvider> inner_;
  ht::WrapScrollbackProvider* wrapInner_ = nullptr;
  Sink sink_;
  WithdrawFn withdraw_;

  std::array<PendingLine, kMaxPending + 1> pending_;
  std::size_t pendingHead_ = 0;
  std::size_t pendingCount_ = 0;
  // The open run of one logical line: its rows' cells joined, as the sink
  // gets them, and where each row ends. The storage is reused across lines,
  // so the steady state allocates nothing per scrolled line.
  ht::Row runCells_;
  std::vector<std::size_t> runEnds_;
  ht::Row sinking_;            // the run being handed to the sink
  std::vector<RowID> runIDs_;  // one per row of the run
  RowID pushed_ = 0;           // the id of the newest scrollback row
  std::size_t runBytes_ = 0;
  bool runWhole_ = true;
  std::deque<EmittedLine> emitted_;
  // Recorded lines the emulator took back; the newest (at the back) is the
  // top screen row.
  std::deque<std::pair<ht::Row, bool>> reclaimed_;

  std::deque<RowMask> mask_;
  bool hasUnrecorded_ = false;
  bool carried_ = false;
  std::vector<bool> carryFlags_;
  bool armed_ = false;
  Stream taken_;
  std::vector<bool> takenCarry_;
  std::vector<OwedRow> owed_;
  int regionEnd_ = 0;
};

}  // namespace vormel::screen
