// The screen model over the headless emulator, the counting scrollback and
// the middleware that keeps the tee's owed rows in step with erases, line
// insertions and deletions and scrolling-region changes.
#include <algorithm>
#include <climits>

#include "core/screen/convert.h"
#include "core/screen/model.h"
#include "core/screen/tee.h"
#include "headless-term/terminal.h"

namespace vormel::screen {

namespace {

// Capacity of the in-memory scrollback under each emulator. With a tee, the tee takes over
// trimming; without one, ReplaceWrapped trims to it.
constexpr int kScrollbackLines = 2000;

// Counts rows that left the primary screen, including those the wrapped
// provider already dropped past its limit.
class CountingScrollback final : public ht::WrapScrollbackProvider {
 public:
  // When the wrapped provider is a tee, tee_ keeps a raw pointer to it so ReplaceWrapped can hand
  // it the whole layout; otherwise tee_ is null. inner_ keeps the tee alive.
  explicit CountingScrollback(std::shared_ptr<ht::WrapScrollbackProvider> inner)
      : inner_(std::move(inner)), tee_(dynamic_cast<TeeScrollback*>(inner_.get())) {}

  // Net count of rows pushed minus rows taken back. It is never decremented below zero, and it is
  // kept past the inner provider's own trimming.
  std::uint64_t rows() const { return rows_; }
  ht::WrapScrollbackProvider& inner() { return *inner_; }

  void Clear() override { inner_->Clear(); }
  int Len() const override { return inner_->Len(); }
  std::span<const ht::Cell> Line(int index) const override { return inner_->Line(index); }
  void VisitCells(const std::function<void(std::span<const ht::Cell>)>& visit) const override {
    inner_->VisitCells(visit);
  }
  // Unlimited, so the emulator never trims on its own and hands everything
  // to ReplaceWrapped, where the count can follow it.
  int MaxLines() const override { return INT_MAX; }
  // Len is read before popping so that a pop from an empty provider does not lower the count.
  ht::Row Pop() override {
    bool present = inner_->Len() > 0;
    ht::Row r = inner_->Pop();
    if (present) unpush();
    return r;
  }
  // Every push variant raises the count by one before forwarding, whether or not the inner
  // provider later drops the row.
  void Push(std::span<const ht::Cell> row) override {
    rows_++;
    inner_->Push(row);
  }
  void SetMaxLines(int n) override { inner_->SetMaxLines(n); }
  bool LineWrapped(int index) const override { return inner_->LineWrapped(index); }
  // Same guard as Pop: the count drops only if a row was present to take back.
  std::pair<ht::Row, bool> PopWrapped() override {
    bool present = inner_->Len() > 0;
    auto r = inner_->PopWrapped();
    if (present) unpush();
    return r;
  }
  void PushWrapped(std::span<const ht::Cell> row, bool wrapped) override {
    rows_++;
    inner_->PushWrapped(row, wrapped);
  }
  void PushWrappedInk(std::span<const ht::Cell> row, bool wrapped, std::size_t ink) override {
    rows_++;
    inner_->PushWrappedInk(row, wrapped, ink);
  }
  std::size_t PushWrappedTaking(ht::Row& row, bool wrapped, std::size_t ink) override {
    rows_++;
    return inner_->PushWrappedTaking(row, wrapped, ink);
  }
  // Reflow replaces the whole scrollback, so the count moves by the change in length. Example: Len
  // 10 becoming 12 rows adds 2. Len 10 becoming 7 rows with rows_ at 5 subtracts min(5, 3) = 3,
  // leaving 2. The min keeps the unsigned count from wrapping below zero.
  void ReplaceWrapped(const std::vector<ht::Row>& rows, const std::vector<bool>& flags) override {
    std::uint64_t n = std::uint64_t(std::max(inner_->Len(), 0));
    std::uint64_t size = rows.size();
    if (size > n)
      rows_ += size - n;
    else
      rows_ -= std::min(rows_, n - size);
    if (tee_) {
      // The tee sees the whole new layout, whose text begins where the old
      // scrollback began, and drops the rows past its limit itself: cut here,
      // the front would no longer line up with the old text.
      tee_->ReplaceWrapped(rows, flags);
      return;
    }
    // Without a tee, the limit is applied here because MaxLines reports no limit to the emulator.
    int m = inner_->MaxLines();
    if (m <= 0) {
      inner_->ReplaceWrapped({}, {});
      return;
    }
    // Keeps only the newest m rows. Example: 2500 rows with m = 2000 gives from = 500, so rows 500
    // to 2499 are kept. A flag missing past the end of flags counts as false.
    if (std::uint64_t(m) < size) {
      std::size_t from = size - std::size_t(m);
      std::vector<ht::Row> last(rows.begin() + std::ptrdiff_t(from), rows.end());
      std::vector<bool> lastFlags;
      lastFlags.reserve(std::size_t(m));
      for (std::size_t i = from; i < size; i++) lastFlags.push_back(i < flags.size() && flags[i]);
      inner_->ReplaceWrapped(last, lastFlags);
      return;
    }
    inner_->ReplaceWrapped(rows, flags);
  }

 private:
  // Clamped at zero so that unsigned underflow cannot occur.
  void unpush() {
    if (rows_ > 0) rows_--;
  }
  std::shared_ptr<ht::WrapScrollbackProvider> inner_;
  TeeScrollback* tee_;
  std::uint64_t rows_ = 0;
};

// One emulator behind each model. Its scrollback chain runs emulator, counter, optional tee,
// memory store. The middleware reports erases and line moves to the tee before the emulator
// applies them. Region and mode changes are reported after.
class VTModel final : public Model,
                      public WrappedScrollback,
                      public TranscriptFlusher,
                      public TranscriptDurableFlusher,
                      public OwedRowsReader,
                      public EmulatorRows {
 public:
  VTModel(int cols, int rows, LineSink sink, Withdraw withdraw)
      : sink_(std::move(sink)), withdraw_(std::move(withdraw)) {
    // The factory takes columns first, but newTerminal and the emulator take rows first.
    newTerminal(rows, cols);
  }

  // Returns row, column, visibility, in that order.
  std::tuple<int, int, bool> Cursor() const override {
    auto [r, c] = t_->CursorPos();
    return {r, c, t_->CursorVisible()};
  }
  void Feed(std::string_view bytes) override { t_->Write(bytes); }
  bool InAltScreen() const override { return t_->IsAlternateScreen(); }
  // Owed rows are flushed to the sink before the terminal and tee are rebuilt; without that they
  // would be lost with the old tee. The rebuild also restarts ScrolledRows at zero.
  void Reset() override {
    if (tee_) tee_->Flush();
    int rows = t_->Rows(), cols = t_->Cols();
    newTerminal(rows, cols);
  }
  void Resize(int cols, int rows) override {
    int oldCols = t_->Cols();
    t_->Resize(rows, cols);
    // Uses the size the emulator actually took, not the requested one, and passes whether the
    // primary screen is active.
    if (tee_) tee_->settleOwed(t_->Rows(), !t_->IsAlternateScreen(), reader());
    if (cols != oldCols && t_->IsAlternateScreen()) {
      // Rows cut at a new width no longer continue on the next row.
      for (int r = 0; r < t_->Rows(); r++) t_->SetWrapped(r, false);
    }
  }
  // Each row is padded to exactly the column count; cells past a short emulator row are read as
  // null.
  std::vector<Row> Screen() const override {
    int rows = t_->Rows(), cols = t_->Cols();
    std::vector<Row> out;
    out.reserve(std::size_t(rows));
    for (int r = 0; r < rows; r++) {
      std::span<const ht::Cell> cells = t_->RowCells(r);
      out.push_back(
          convertCells(std::size_t(cols), [&](std::size_t c) { return c < cells.size() ? &cells[c] : nullptr; }, true));
    }
    return out;
  }
  std::vector<Row> Scrollback(int n) const override { return ScrollbackWrapped(n).first; }
  std::pair<std::vector<Row>, std::vector<bool>> ScrollbackWrapped(int n) const override {
    std::pair<std::vector<Row>, std::vector<bool>> out;
    for (auto [line, wrapped] : ScrollbackCells(n)) {
      out.first.push_back(convertRow(line));
      out.second.push_back(lineJoinsNext(line, wrapped));
    }
    return out;
  }
  // Empty on the alternate screen or for n <= 0. Lines with no cells are skipped, so fewer than n
  // entries can come back.
  std::vector<std::pair<std::span<const ht::Cell>, bool>> ScrollbackCells(int n) const override {
    std::vector<std::pair<std::span<const ht::Cell>, bool>> out;
    if (n <= 0 || t_->IsAlternateScreen()) return out;
    int len = counter_->Len();
    for (int i = std::max(len - n, 0); i < len; i++) {
      std::span<const ht::Cell> line = counter_->Line(i);
      if (!line.empty()) out.emplace_back(line, counter_->LineWrapped(i));
    }
    return out;
  }
  std::span<const ht::Cell> ScreenRowCells(int r) const override { return t_->RowCells(r); }
  std::uint64_t ScrolledRows() const override { return counter_ ? counter_->rows() : 0; }
  std::pair<int, int> Size() const override { return {t_->Cols(), t_->Rows()}; }
  // A row counts as wrapped only if the emulator flags it and its last column holds ink or a wide
  // spacer; a blank last cell reads as a hard break.
  bool Wrapped(int row) const override {
    if (row < 0 || row >= t_->Rows() || !t_->IsWrapped(row)) return false;
    const ht::Cell* c = t_->Cell(row, t_->Cols() - 1);
    Cell last = c ? convert(*c) : Cell{};
    return last.WideSpacer || (last.Rune != 0 && last.Rune != ' ');
  }

  // Colors and attributes come from the emulator's template cell. The scroll region and the
  // origin, autowrap and insert bits are read from its current modes.
  WriteState Writing() const override {
    const ht::Cell pen = t_->Template().cell;
    PenConverter pens;
    const PenConverter::Pen p = pens.Of(pen);
    WriteState w;
    w.FG = p.FG;
    w.BG = p.BG;
    w.Attrs = p.Attrs;
    std::tie(w.Top, w.Bottom) = t_->ScrollRegion();
    const ht::TerminalMode modes = t_->Modes();
    w.Origin = (modes & ht::ModeOrigin) != 0;
    w.AutoWrap = (modes & ht::ModeLineWrap) != 0;
    w.Insert = (modes & ht::ModeInsert) != 0;
    return w;
  }

  void FlushTranscript() override {
    if (tee_) tee_->Flush();
  }
  void FlushTranscriptDurable() override {
    if (tee_) tee_->FlushDurable();
  }
  // No rows are owed without a tee, or while the alternate screen is shown.
  int OwedRows() const override {
    if (!tee_ || t_->IsAlternateScreen()) return 0;
    return tee_->owedTopRows(reader());
  }

 private:
  // The closure captures this, so it must not outlive the model. Each row is cut or padded to
  // exactly Cols() cells. Padded cells get Char 0, so that the tee sees no text there.
  RowReader reader() const {
    return [this](int j) {
      std::size_t cols = std::size_t(t_->Cols());
      std::span<const ht::Cell> cells = t_->RowCells(j);
      ht::Row row(cells.begin(), cells.begin() + std::ptrdiff_t(std::min(cols, cells.size())));
      // Positions past a short row hold no cell.
      row.resize(cols);
      for (std::size_t c = cells.size(); c < cols; c++) row[c].Char = 0;
      return std::pair<ht::Row, bool>{std::move(row), t_->IsWrapped(j)};
    };
  }

  void newTerminal(int rows, int cols) {
    // Non-positive sizes fall back to 24 rows by 80 columns.
    if (rows < 1) rows = 24;
    if (cols < 1) cols = 80;
    auto mem = std::make_shared<ht::MemoryScrollback>(kScrollbackLines);
    std::shared_ptr<ht::WrapScrollbackProvider> provider = mem;
    tee_.reset();
    // A tee is built only when a sink was given. The withdraw callback is passed only when
    // present, which selects the scroll-log kind of tee.
    if (sink_) {
      LineSink sink = sink_;
      auto teeSink = [sink](std::span<const ht::Cell> line, std::size_t ink) { sink(Line(line, ink)); };
      if (withdraw_)
        tee_ = std::make_shared<TeeScrollback>(mem, teeSink, withdraw_);
      else
        tee_ = std::make_shared<TeeScrollback>(mem, teeSink);
      provider = tee_;
    }
    // The counter sits directly under the emulator, so it sees every push and pop whether or not a
    // tee is present.
    counter_ = std::make_shared<CountingScrollback>(provider);
    t_ = ht::Terminal::New({ht::WithSize(rows, cols), ht::WithScrollback(counter_), ht::WithReflow(true),
                            ht::WithMiddleware(owedMiddleware())});
  }

  // The tee when one exists and the primary screen is active.
  TeeScrollback* onPrimary() const { return tee_ && !t_->IsAlternateScreen() ? tee_.get() : nullptr; }

  // Gives the tee the current region and whether the primary screen is active; callers run it
  // after the emulator has applied a change.
  void syncOwedRegion() {
    if (!tee_) return;
    auto [top, bottom] = t_->ScrollRegion();
    tee_->setRegion(top, bottom, !t_->IsAlternateScreen());
  }

  ht::Middleware owedMiddleware() {
    ht::Middleware m;
    // Runs before next so that the cursor row is the one the erase starts from. Mode 0 drops owed
    // rows from the cursor, mode 1 drops them through it, and any other mode drops them all.
    m.ClearScreen = [this](int mode, const std::function<void(int)>& next) {
      if (TeeScrollback* tee = onPrimary()) {
        int row = t_->CursorPos().first;
        if (mode == 0)
          tee->dropOwedFrom(row);
        else if (mode == 1)
          tee->dropOwedThrough(row);
        else
          tee->dropAllOwed();
      }
      next(mode);
    };
    auto atCursor = [this](int n, const std::function<void(int)>& next) {
      if (TeeScrollback* tee = onPrimary()) tee->dropOwedRow(t_->CursorPos().first);
      next(n);
    };
    m.ClearLine = atCursor;
    m.EraseChars = atCursor;
    m.DeleteChars = atCursor;
    // The region is resynced after the reset, because the reset itself changes it.
    m.ResetState = [this](const std::function<void()>& next) {
      if (TeeScrollback* tee = onPrimary()) tee->dropAllOwed();
      next();
      syncOwedRegion();
    };
    // Owed lines shift only when the cursor is at row 1 or below and inside the region, with
    // bottom excluded by this check. A count of 0 is treated as 1.
    m.DeleteLines = [this](int n, const std::function<void(int)>& next) {
      if (TeeScrollback* tee = onPrimary()) {
        int row = t_->CursorPos().first;
        auto [top, bottom] = t_->ScrollRegion();
        if (row >= 1 && row >= top && row < bottom) tee->deleteOwedLines(row, std::max(n, 1), bottom);
      }
      next(n);
    };
    m.InsertBlankLines = [this](int n, const std::function<void(int)>& next) {
      if (TeeScrollback* tee = onPrimary()) {
        int row = t_->CursorPos().first;
        auto [top, bottom] = t_->ScrollRegion();
        if (row >= top && row < bottom) tee->insertOwedLines(row, std::max(n, 1), bottom);
      }
      next(n);
    };
    // Scrolling down opens n blank lines at the top of the region, so the owed rows below it shift
    // by the same count.
    m.ScrollDown = [this](int n, const std::function<void(int)>& next) {
      if (TeeScrollback* tee = onPrimary()) {
        auto [top, bottom] = t_->ScrollRegion();
        tee->insertOwedLines(top, std::max(n, 1), bottom);
      }
      next(n);
    };
    // A reverse index scrolls only when the cursor is on the region's top row; elsewhere it just
    // moves the cursor, and owed rows stay put.
    m.ReverseIndex = [this](const std::function<void()>& next) {
      if (TeeScrollback* tee = onPrimary()) {
        int row = t_->CursorPos().first;
        auto [top, bottom] = t_->ScrollRegion();
        if (row == top) tee->insertOwedLines(top, 1, bottom);
      }
      next();
    };
    m.SetScrollingRegion = [this](int top, int bottom, const std::function<void(int, int)>& next) {
      next(top, bottom);
      syncOwedRegion();
    };
    // Modes are synced after next, because a mode change can switch screens and change how the
    // region is read.
    m.SetMode = [this](int mode, const std::function<void(int)>& next) {
      next(mode);
      syncOwedRegion();
    };
    m.UnsetMode = [this](int mode, const std::function<void(int)>& next) {
      next(mode);
      syncOwedRegion();
    };
    return m;
  }

  LineSink sink_;
  Withdraw withdraw_;
  std::unique_ptr<ht::Terminal> t_;
  std::shared_ptr<TeeScrollback> tee_;
  std::shared_ptr<CountingScrollback> counter_;
};

}  // namespace

// No sink, so no tee: lines only count toward ScrolledRows and are never delivered.
std::unique_ptr<Model> NewVT(int cols, int rows) { return NewVTWithTranscript(cols, rows, nullptr); }

std::unique_ptr<Model> NewVTWithTranscript(int cols, int rows, LineSink sink) {
  return std::make_unique<VTModel>(cols, rows, std::move(sink), nullptr);
}

// Same chain as the transcript model, plus a callback that takes back the last line given when
// scrollback rows are popped.
std::unique_ptr<Model> NewVTWithScrollLog(int cols, int rows, LineSink log, Withdraw withdraw) {
  return std::make_unique<VTModel>(cols, rows, std::move(log), std::move(withdraw));
}

}  // namespace vormel::screen
