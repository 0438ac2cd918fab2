/*
 * Implements Terminal, an in-memory terminal emulator with two screen buffers. Only the primary
 * has scrollback; activeBuffer_ points at whichever one is shown. New applies the Option functors
 * first and builds the buffers from the resulting size. Write records the bytes and feeds them to
 * decoder_. Each public operation such as Input or LineFeed first offers itself to a same-named
 * Middleware hook, then reaches its *Internal method. That method takes the exclusive lock on mu_
 * and edits the cursor, modes and active buffer, often through *Locked helpers that expect the
 * lock held. Getters take the shared lock. Replies to the host go out through the PTY writer after
 * the lock is released.
 */
#include "headless-term/terminal.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/log/log.h"

namespace vormel::headlessterm {

using ReadLock = std::shared_lock<OpLock>;
using WriteLock = std::unique_lock<OpLock>;

// ---- construction ----

namespace {
// Only caps the size: values above kMaxRows or kMaxCols are lowered to them and a warning logs the
// requested size. Lower bounds are not checked here. Resize rejects sizes below 1 before calling
// this.
void clampSize(int& rows, int& cols) {
  if (rows <= kMaxRows && cols <= kMaxCols) return;
  log::Warn("headlessterm: terminal size clamped",
            {{"rows", rows}, {"cols", cols}, {"max_rows", kMaxRows}, {"max_cols", kMaxCols}});
  rows = std::min(rows, kMaxRows);
  cols = std::min(cols, kMaxCols);
}
}  // namespace

// Only records the size. New clamps it and builds the buffers after every option has run, so the
// order of options does not matter for the size.
Option WithSize(int rows, int cols) {
  return [rows, cols](Terminal& t) {
    t.rows_ = rows;
    t.cols_ = cols;
  };
}

// A null provider is allowed here. New replaces a missing scrollback with NoopScrollback after all
// options run.
Option WithScrollback(std::shared_ptr<ScrollbackProvider> provider) {
  return [provider = std::move(provider)](Terminal& t) { t.scrollbackStorage_ = provider; };
}

// Several WithMiddleware options accumulate: the first creates the Middleware and each one merges
// its hooks into it. The lambda holds its own copy of the argument, so the caller's object need
// not outlive the call.
Option WithMiddleware(const Middleware& middleware) {
  return [middleware](Terminal& t) {
    if (!t.middleware_) t.middleware_ = std::make_unique<Middleware>();
    t.middleware_->Merge(&middleware);
  };
}

Option WithReflow(bool on) {
  return [on](Terminal& t) { t.reflow_ = on; };
}

// Every provider starts as a no-op, so the provider calls below work before any Set call.
Terminal::Terminal()
    : bellProvider_(std::make_shared<NoopBell>()),
      titleProvider_(std::make_shared<NoopTitle>()),
      apcProvider_(std::make_shared<NoopAPC>()),
      pmProvider_(std::make_shared<NoopPM>()),
      sosProvider_(std::make_shared<NoopSOS>()),
      clipboardProvider_(std::make_shared<NoopClipboard>()),
      recordingProvider_(std::make_shared<NoopRecording>()),
      notificationProvider_(std::make_shared<NoopNotification>()) {}

Terminal::~Terminal() = default;

// Null options are skipped. The alternate buffer gets its own NoopScrollback, so lines scrolled
// off it are not stored. The scroll region is kept half-open, with scrollBottom_ one past the last
// row, so here it spans the whole screen.
std::unique_ptr<Terminal> Terminal::New(std::vector<Option> options) {
  std::unique_ptr<Terminal> t(new Terminal());
  for (auto& o : options)
    if (o) o(*t);
  if (!t->scrollbackStorage_) t->scrollbackStorage_ = std::make_shared<NoopScrollback>();
  clampSize(t->rows_, t->cols_);
  t->primaryBuffer_ = std::make_unique<Buffer>(t->rows_, t->cols_, t->scrollbackStorage_);
  t->alternateBuffer_ = std::make_unique<Buffer>(t->rows_, t->cols_, std::make_shared<NoopScrollback>());
  t->activeBuffer_ = t->primaryBuffer_.get();
  t->scrollTop_ = 0;
  t->scrollBottom_ = t->rows_;
  t->modes_ = kDefaultModes;
  return t;
}

// ---- feeding and replies ----

std::pair<std::size_t, bool> Terminal::Write(std::string_view bytes) {
  // Empty input returns at once without recording. Otherwise the bytes are recorded before
  // decoding. Both paths return false as the second value.
  if (bytes.empty()) return {0, false};
  recordingProvider_->Record(bytes);
  decoder_.Feed(bytes);
  return {bytes.size(), false};
}

// The writer is copied under the shared lock and called after the lock is released. A writer that
// itself takes mu_ therefore does not wait on this thread's lock.
void Terminal::writeResponse(std::string_view bytes) {
  PTYWriter w;
  {
    ReadLock lock(mu_);
    w = ptyWriter_;
  }
  if (w) w(bytes);
}

// ---- getters ----

int Terminal::Rows() const {
  ReadLock l(mu_);
  return rows_;
}
int Terminal::Cols() const {
  ReadLock l(mu_);
  return cols_;
}
const headlessterm::Cell* Terminal::Cell(int row, int col) const {
  ReadLock l(mu_);
  return std::as_const(*activeBuffer_).Cell(row, col);  // reading must not touch row state
}
std::span<const headlessterm::Cell> Terminal::RowCells(int row) const {
  ReadLock l(mu_);
  const Buffer& b = *activeBuffer_;
  if (row < 0 || row >= b.Rows()) return {};
  return b.RowAt(row);
}
std::pair<int, int> Terminal::CursorPos() const {
  ReadLock l(mu_);
  return {cursor_.Row, cursor_.Col};
}
bool Terminal::CursorVisible() const {
  ReadLock l(mu_);
  return cursor_.Visible;
}
CursorStyle Terminal::GetCursorStyle() const {
  ReadLock l(mu_);
  return cursor_.Style;
}
std::string Terminal::Title() const {
  ReadLock l(mu_);
  return title_;
}
bool Terminal::HasMode(TerminalMode mask) const {
  ReadLock l(mu_);
  return (modes_ & mask) != 0;
}
TerminalMode Terminal::Modes() const {
  ReadLock l(mu_);
  return modes_;
}
bool Terminal::IsAlternateScreen() const {
  ReadLock l(mu_);
  return activeBuffer_ == alternateBuffer_.get();
}
// Zero-based, top inclusive, bottom exclusive: a full 24-row screen gives {0, 24}.
std::pair<int, int> Terminal::ScrollRegion() const {
  ReadLock l(mu_);
  return {scrollTop_, scrollBottom_};
}
bool Terminal::IsWrapped(int row) const {
  ReadLock l(mu_);
  return activeBuffer_->IsWrapped(row);
}
std::string Terminal::LineContent(int row) const {
  ReadLock l(mu_);
  return activeBuffer_->LineContent(row);
}
std::string Terminal::String() const {
  // Rows are joined with '\n', and trailing rows whose content is empty are dropped. Empty rows
  // between text rows are kept: rows "a", "", "b", "" give "a\n\nb".
  ReadLock l(mu_);
  std::vector<std::string> lines;
  int last = -1;
  for (int r = 0; r < activeBuffer_->Rows(); r++) {
    lines.push_back(activeBuffer_->LineContent(r));
    if (!lines.back().empty()) last = r;
  }
  std::string out;
  for (int r = 0; r <= last; r++) {
    if (r > 0) out.push_back('\n');
    out += lines[std::size_t(r)];
  }
  return out;
}

namespace {

// Runs the text through a Parser whose sink keeps printed runs and C0 controls and drops every
// escape, control or string sequence. A search text holding escape sequences therefore matches
// only its printable part and any bare controls.
std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  struct Sink final : ParserHandler {
    std::u32string* out;
    void Print(std::span<const char32_t> run) override { out->append(run.begin(), run.end()); }
    void Execute(std::uint8_t c) override { out->push_back(c); }
    void EscDispatch(std::string_view, std::uint8_t) override {}
    void CsiDispatch(const Params&, std::uint8_t, std::string_view, std::uint8_t) override {}
    void OscDispatch(std::string_view, std::string_view, bool) override {}
    void DcsDispatch(const Params&, std::uint8_t, std::string_view, std::uint8_t, std::string_view, bool) override {}
    void StringDispatch(StringKind, std::string_view, bool) override {}
  } sink;
  sink.out = &out;
  Parser p(&sink);
  p.Feed(s);
  return out;
}

// With trim, trailing blanks, NULs and wide spacers are cut first. Spacers are then skipped, so a
// wide character is one rune, and NUL reads as a space. Rune indices therefore count characters,
// not columns.
std::u32string cellRunes(std::span<const Cell> cells, bool trim) {
  std::u32string out;
  std::size_t end = cells.size();
  if (trim) {
    while (end > 0) {
      const Cell& c = cells[end - 1];
      if (!c.IsWideSpacer() && c.Char != ' ' && c.Char != 0) break;
      end--;
    }
  }
  for (std::size_t i = 0; i < end; i++) {
    if (cells[i].IsWideSpacer()) continue;
    out.push_back(cells[i].Char == 0 ? U' ' : char32_t(cells[i].Char));
  }
  return out;
}

// Matches may overlap: needle "aa" in "aaa" yields columns 0 and 1. The reported column is the
// index into the rune string.
void findAll(const std::u32string& hay, const std::u32string& needle, int row, std::vector<Position>& out) {
  if (needle.empty() || hay.size() < needle.size()) return;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); i++)
    if (hay.compare(i, needle.size(), needle) == 0) out.push_back(Position{row, int(i)});
}

}  // namespace

// An empty text finds nothing. The needle is decoded before the lock is taken, and rows are
// compared with trailing blanks trimmed.
std::vector<Position> Terminal::Search(std::string_view text) const {
  std::vector<Position> out;
  if (text.empty()) return out;
  std::u32string needle = decodeUTF8(text);
  ReadLock l(mu_);
  const Buffer& b = *activeBuffer_;  // reading must not touch row state
  for (int r = 0; r < b.Rows(); r++) findAll(cellRunes(b.RowAt(r), true), needle, r, out);
  return out;
}

// Scrollback indices 0 to n-1 are reported as rows -n to -1, so they never collide with viewport
// rows. Scrollback lines are compared untrimmed.
std::vector<Position> Terminal::SearchScrollback(std::string_view text) const {
  std::vector<Position> out;
  if (text.empty()) return out;
  std::u32string needle = decodeUTF8(text);
  ReadLock l(mu_);
  int n = primaryBuffer_->ScrollbackLen();
  for (int i = 0; i < n; i++) findAll(cellRunes(primaryBuffer_->ScrollbackLine(i), false), needle, i - n, out);
  return out;
}

bool Terminal::HasDirty() const {
  ReadLock l(mu_);
  return activeBuffer_->HasDirty();
}
std::vector<Position> Terminal::DirtyCells() const {
  ReadLock l(mu_);
  return activeBuffer_->DirtyCells();
}
int Terminal::ScrollbackLen() const {
  ReadLock l(mu_);
  return primaryBuffer_->ScrollbackLen();
}
std::vector<headlessterm::Cell> Terminal::ScrollbackLine(int index) const {
  ReadLock l(mu_);
  auto s = primaryBuffer_->ScrollbackLine(index);
  return {s.begin(), s.end()};
}
int Terminal::MaxScrollback() const {
  ReadLock l(mu_);
  return primaryBuffer_->MaxScrollback();
}
std::shared_ptr<ScrollbackProvider> Terminal::GetScrollbackProvider() const {
  ReadLock l(mu_);
  return primaryBuffer_->ScrollbackProvider();
}
int Terminal::ViewportRowToAbsolute(int row) const {
  // Absolute rows count the scrollback first: with 100 scrollback lines, viewport row 0 is
  // absolute row 100.
  ReadLock l(mu_);
  return row + primaryBuffer_->ScrollbackLen();
}
int Terminal::AbsoluteRowToViewport(int row) const {
  // The inverse of ViewportRowToAbsolute. It returns -1 for rows still in scrollback or below the
  // screen.
  ReadLock l(mu_);
  int v = row - primaryBuffer_->ScrollbackLen();
  return v < 0 || v >= rows_ ? -1 : v;
}
Selection Terminal::GetSelection() const {
  ReadLock l(mu_);
  return selection_;
}
bool Terminal::HasSelection() const {
  ReadLock l(mu_);
  return selection_.Active;
}
bool Terminal::IsSelected(int row, int col) const {
  // Both selection ends are inclusive, in row-major order via Before. SetSelection keeps Start not
  // after End.
  ReadLock l(mu_);
  if (!selection_.Active) return false;
  Position p{row, col};
  return !p.Before(selection_.Start) && !selection_.End.Before(p);
}
std::string Terminal::GetSelectedText() const {
  // The first row runs from Start.Col, middle rows are taken whole, and the last row ends at
  // End.Col inclusive. Columns are capped at cols_, and rows at rows_. Rows are separated by '\n'
  // with none after the last. Wide spacers are skipped and NUL cells give spaces.
  ReadLock l(mu_);
  if (!selection_.Active) return {};
  std::u32string text;
  const Position& s = selection_.Start;
  const Position& e = selection_.End;
  for (int r = s.Row; r <= e.Row && r < rows_; r++) {
    int from = r == s.Row ? s.Col : 0;
    int to = r == e.Row ? e.Col + 1 : cols_;
    to = std::min(to, cols_);
    for (int c = std::max(from, 0); c < to; c++) {
      const headlessterm::Cell* cell = std::as_const(*activeBuffer_).Cell(r, c);
      if (cell == nullptr || cell->IsWideSpacer()) continue;
      text.push_back(cell->Char == 0 ? U' ' : char32_t(cell->Char));
    }
    if (r < e.Row) text.push_back(U'\n');
  }
  std::string out;
  for (char32_t c : text) AppendUTF8(out, std::int32_t(c));
  return out;
}
bool Terminal::AutoResize() const {
  ReadLock l(mu_);
  return autoResize_;
}
std::optional<SavedCursor> Terminal::GetSavedCursor() const {
  ReadLock l(mu_);
  return savedCursor_;
}
PTYWriter Terminal::GetPTYWriter() const {
  ReadLock l(mu_);
  return ptyWriter_;
}
// Each provider gets a getter that copies the shared_ptr under the shared lock and a setter that
// swaps it under the exclusive lock. Callers then use the copy without mu_ held. Unlike
// SetScrollbackProvider, these setters store a null pointer as given.
#define VORMEL_PROVIDER_ACCESSORS(Type, field)        \
  std::shared_ptr<Type> Terminal::Get##Type() const { \
    ReadLock l(mu_);                                  \
    return field;                                     \
  }                                                   \
  void Terminal::Set##Type(std::shared_ptr<Type> p) { \
    WriteLock l(mu_);                                 \
    field = std::move(p);                             \
  }
VORMEL_PROVIDER_ACCESSORS(BellProvider, bellProvider_)
VORMEL_PROVIDER_ACCESSORS(TitleProvider, titleProvider_)
VORMEL_PROVIDER_ACCESSORS(APCProvider, apcProvider_)
VORMEL_PROVIDER_ACCESSORS(PMProvider, pmProvider_)
VORMEL_PROVIDER_ACCESSORS(SOSProvider, sosProvider_)
VORMEL_PROVIDER_ACCESSORS(ClipboardProvider, clipboardProvider_)
VORMEL_PROVIDER_ACCESSORS(NotificationProvider, notificationProvider_)
VORMEL_PROVIDER_ACCESSORS(RecordingProvider, recordingProvider_)
#undef VORMEL_PROVIDER_ACCESSORS

std::string Terminal::RecordedData() const {
  // The provider is fetched through the getter, so Data runs without mu_ held.
  std::shared_ptr<RecordingProvider> r = GetRecordingProvider();
  return r->Data();
}
CellTemplate Terminal::Template() const {
  ReadLock l(mu_);
  return template_;
}

// ---- setters ----

void Terminal::SetWrapped(int row, bool value) {
  WriteLock l(mu_);
  activeBuffer_->SetWrapped(row, value);
}
void Terminal::ClearDirty() {
  WriteLock l(mu_);
  activeBuffer_->ClearAllDirty();
}
void Terminal::ClearScrollback() {
  WriteLock l(mu_);
  primaryBuffer_->ClearScrollback();
}
void Terminal::SetMaxScrollback(int n) {
  WriteLock l(mu_);
  primaryBuffer_->SetMaxScrollback(n);
}
void Terminal::SetScrollbackProvider(std::shared_ptr<ScrollbackProvider> provider) {
  // A null provider becomes NoopScrollback, stored both here and in the primary buffer so the two
  // stay the same.
  WriteLock l(mu_);
  if (!provider) provider = std::make_shared<NoopScrollback>();
  scrollbackStorage_ = provider;
  primaryBuffer_->SetScrollbackProvider(std::move(provider));
}
void Terminal::SetSelection(Position a, Position b) {
  // The ends are swapped when needed so Start never follows End, which IsSelected and
  // GetSelectedText depend on.
  WriteLock l(mu_);
  if (b.Before(a)) std::swap(a, b);
  selection_ = Selection{a, b, true};
}
void Terminal::ClearSelection() {
  WriteLock l(mu_);
  selection_.Active = false;
}
void Terminal::SetReflow(bool on) {
  WriteLock l(mu_);
  reflow_ = on;
}
void Terminal::SetMiddleware(std::unique_ptr<Middleware> middleware) {
  WriteLock l(mu_);
  middleware_ = std::move(middleware);
}
void Terminal::SetPTYWriter(PTYWriter w) {
  WriteLock l(mu_);
  ptyWriter_ = std::move(w);
}
void Terminal::SetSizeProvider(std::shared_ptr<headlessterm::SizeProvider> p) {
  WriteLock l(mu_);
  sizeProvider_ = std::move(p);
}
void Terminal::ClearRecording() { GetRecordingProvider()->Clear(); }

// ---- resize ----

int* Terminal::primaryCursorRow() {
  // While the alternate screen is shown, the primary screen's cursor row lives in the saved
  // cursor, stored on entering mode 1049. The result is null when nothing was saved.
  if (activeBuffer_ == primaryBuffer_.get()) return &cursor_.Row;
  return savedCursor_ ? &savedCursor_->Row : nullptr;
}

// If the primary cursor would fall below the new last row, the primary is scrolled up by the
// difference so the cursor's line stays visible. For example, 24 to 20 rows with the cursor on row
// 22 scrolls 4 and moves it to 18. Otherwise, while the alternate screen is shown, the cut rows
// are counted so a later grow restores them before drawing on scrollback.
void Terminal::shrinkPrimaryRows(int oldRows, int newRows) {
  int d = oldRows - newRows;
  int* row = primaryCursorRow();
  if (row != nullptr && *row >= newRows) {
    primaryBuffer_->ScrollUp(0, oldRows, d);
    *row = std::max(*row - d, 0);
  } else if (activeBuffer_ == alternateBuffer_.get()) {
    primaryRowsCutOnAlternate_ += d;
  }
}

// Pops up to n lines. With reflow on and a WrapScrollbackProvider, each line keeps its wrapped
// flag; otherwise the flag is false. An empty row ends the loop. After the reverse, the first
// popped line is last, so growPrimaryRows places it directly above the former top row.
std::vector<std::pair<Row, bool>> Terminal::popScrollbackLines(int n) {
  std::vector<std::pair<Row, bool>> out;
  const auto& sb = primaryBuffer_->ScrollbackProvider();
  if (!sb || n < 1) return out;
  auto* wrap = dynamic_cast<WrapScrollbackProvider*>(sb.get());
  int count = std::min(sb->Len(), n);
  for (int i = 0; i < count; i++) {
    std::pair<Row, bool> line;
    if (reflow_ && wrap != nullptr)
      line = wrap->PopWrapped();
    else
      line = {sb->Pop(), false};
    if (line.first.empty()) break;
    out.push_back(std::move(line));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Rows counted as cut while on the alternate screen come back first without touching scrollback,
// and only the rest are pulled. For example, 3 rows cut and a grow of 5 gives m = 3 and pops 2.
// The screen shifts down by the number actually popped, each line is copied up to the narrower
// width, and the primary cursor moves down with its text.
void Terminal::growPrimaryRows(int oldRows, int newRows) {
  int g = newRows - oldRows;
  int m = std::min(primaryRowsCutOnAlternate_, g);
  primaryRowsCutOnAlternate_ -= m;
  auto lines = popScrollbackLines(g - m);
  if (lines.empty()) return;
  int k = int(lines.size());
  Buffer& b = *primaryBuffer_;
  b.ScrollDown(0, newRows, k);
  for (int j = 0; j < k; j++) {
    Row& dst = b.RowAt(j);
    const Row& src = lines[std::size_t(j)].first;
    std::size_t n = std::min(src.size(), dst.size());
    for (std::size_t c = 0; c < n; c++) {
      dst[c] = src[c];
      dst[c].MarkDirty();
    }
    b.SetWrapped(j, lines[std::size_t(j)].second);
  }
  if (int* row = primaryCursorRow()) *row += k;
}

// Sizes below 1 are ignored, and clamping happens before the lock. The shrink runs before rows_
// changes because it scrolls the old row count. The grow runs after the buffers are resized, so
// the new rows exist to shift into. The scroll region is always reset to the full screen.
void Terminal::Resize(int newRows, int newCols) {
  if (newRows < 1 || newCols < 1) return;
  clampSize(newRows, newCols);
  WriteLock l(mu_);
  int oldRows = rows_;
  int oldCols = cols_;
  // A column change with reflow on rewraps the primary screen and its
  // scrollback, which also settles the row count and places the cursors.
  bool reflowNow = reflow_ && newCols != cols_;
  if (newRows < rows_ && !reflowNow) shrinkPrimaryRows(oldRows, newRows);
  rows_ = newRows;
  cols_ = newCols;
  if (reflowNow)
    reflowPrimary(newRows, newCols);
  else
    primaryBuffer_->Resize(newRows, newCols);
  alternateBuffer_->Resize(newRows, newCols);
  if (newRows > oldRows && !reflowNow) growPrimaryRows(oldRows, newRows);
  // With the width unchanged a pending wrap stays pending: pulled back onto
  // the last column, the next character would overwrite the one there.
  int maxCol = newCols == oldCols ? newCols : newCols - 1;
  // After a reflow, reflowPrimary has already placed the primary cursor, so the live cursor is
  // clamped only when the alternate screen is shown.
  if (!reflowNow || activeBuffer_ != primaryBuffer_.get()) {
    cursor_.Row = std::clamp(cursor_.Row, 0, newRows - 1);
    cursor_.Col = std::clamp(cursor_.Col, 0, maxCol);
  }
  // While on the alternate screen the saved cursor holds the primary position, so it is clamped to
  // the new size like the live one.
  if (activeBuffer_ == alternateBuffer_.get() && savedCursor_ && !reflowNow) {
    savedCursor_->Row = std::clamp(savedCursor_->Row, 0, newRows - 1);
    savedCursor_->Col = std::clamp(savedCursor_->Col, 0, maxCol);
  }
  scrollTop_ = 0;
  scrollBottom_ = newRows;
}

// ---- operation protocol ----

#define VORMEL_OP0(Name, internal)                         \
  void Terminal::Name() {                                  \
    if (Middleware* m = middleware_.get(); m && m->Name) { \
      m->Name([this] { internal(); });                     \
      return;                                              \
    }                                                      \
    internal();                                            \
  }
// Each operation macro checks for a Middleware hook with the same name. If one is set, the hook
// gets the arguments and a continuation that runs the internal method, and it decides whether and
// with what arguments that runs. No lock is held while the hook runs.
#define VORMEL_OP1(Name, internal, T1)                     \
  void Terminal::Name(T1 a) {                              \
    if (Middleware* m = middleware_.get(); m && m->Name) { \
      m->Name(a, [this](T1 x) { internal(x); });           \
      return;                                              \
    }                                                      \
    internal(a);                                           \
  }
#define VORMEL_OP2(Name, internal, T1, T2)                   \
  void Terminal::Name(T1 a, T2 b) {                          \
    if (Middleware* m = middleware_.get(); m && m->Name) {   \
      m->Name(a, b, [this](T1 x, T2 y) { internal(x, y); }); \
      return;                                                \
    }                                                        \
    internal(a, b);                                          \
  }

// Input is the printing path; every name in this list must also exist as a Middleware hook member.
VORMEL_OP1(Input, inputInternal, std::int32_t)
VORMEL_OP0(LineFeed, lineFeedInternal)
VORMEL_OP0(CarriageReturn, carriageReturnInternal)
VORMEL_OP0(Backspace, backspaceInternal)
VORMEL_OP0(ReverseIndex, reverseIndexInternal)
VORMEL_OP2(Goto, gotoInternal, int, int)
VORMEL_OP1(GotoLine, gotoLineInternal, int)
VORMEL_OP1(GotoCol, gotoColInternal, int)
VORMEL_OP1(MoveUp, moveUpInternal, int)
VORMEL_OP1(MoveDown, moveDownInternal, int)
VORMEL_OP1(MoveForward, moveForwardInternal, int)
VORMEL_OP1(MoveBackward, moveBackwardInternal, int)
VORMEL_OP1(MoveUpCr, moveUpCrInternal, int)
VORMEL_OP1(MoveDownCr, moveDownCrInternal, int)
VORMEL_OP1(Tab, tabInternal, int)
VORMEL_OP1(MoveForwardTabs, moveForwardTabsInternal, int)
VORMEL_OP1(MoveBackwardTabs, moveBackwardTabsInternal, int)
VORMEL_OP0(HorizontalTabSet, horizontalTabSetInternal)
VORMEL_OP1(ClearTabs, clearTabsInternal, int)
VORMEL_OP0(SaveCursorPosition, saveCursorPositionInternal)
VORMEL_OP0(RestoreCursorPosition, restoreCursorPositionInternal)
VORMEL_OP1(ClearLine, clearLineInternal, int)
VORMEL_OP1(ClearScreen, clearScreenInternal, int)
VORMEL_OP1(EraseChars, eraseCharsInternal, int)
VORMEL_OP1(DeleteChars, deleteCharsInternal, int)
VORMEL_OP1(InsertBlank, insertBlankInternal, int)
VORMEL_OP1(InsertBlankLines, insertBlankLinesInternal, int)
VORMEL_OP1(DeleteLines, deleteLinesInternal, int)
VORMEL_OP1(ScrollUp, scrollUpInternal, int)
VORMEL_OP1(ScrollDown, scrollDownInternal, int)
VORMEL_OP2(SetScrollingRegion, setScrollingRegionInternal, int, int)
VORMEL_OP1(SetMode, setModeInternal, int)
VORMEL_OP1(UnsetMode, unsetModeInternal, int)
VORMEL_OP1(SetTerminalCharAttribute, setTerminalCharAttributeInternal, Attribute)
VORMEL_OP2(ConfigureCharset, configureCharsetInternal, int, int)
VORMEL_OP1(SetActiveCharset, setActiveCharsetInternal, int)
VORMEL_OP0(Decaln, decalnInternal)
VORMEL_OP0(ResetState, resetStateInternal)
VORMEL_OP0(Bell, bellInternal)
VORMEL_OP0(Substitute, substituteInternal)
VORMEL_OP1(SetTitle, setTitleInternal, std::string_view)
VORMEL_OP0(PushTitle, pushTitleInternal)
VORMEL_OP0(PopTitle, popTitleInternal)
VORMEL_OP1(SetCursorStyle, setCursorStyleInternal, int)
VORMEL_OP1(DeviceStatus, deviceStatusInternal, int)
VORMEL_OP1(IdentifyTerminal, identifyTerminalInternal, std::uint8_t)
VORMEL_OP0(SetKeypadApplicationMode, setKeypadApplicationModeInternal)
VORMEL_OP0(UnsetKeypadApplicationMode, unsetKeypadApplicationModeInternal)
VORMEL_OP0(TextAreaSizeChars, textAreaSizeCharsInternal)
VORMEL_OP0(TextAreaSizePixels, textAreaSizePixelsInternal)
VORMEL_OP2(SetKeyboardMode, setKeyboardModeInternal, std::uint8_t, int)
VORMEL_OP1(PushKeyboardMode, pushKeyboardModeInternal, std::uint8_t)
VORMEL_OP1(PopKeyboardMode, popKeyboardModeInternal, int)
VORMEL_OP0(ReportKeyboardMode, reportKeyboardModeInternal)
VORMEL_OP1(SetModifyOtherKeys, setModifyOtherKeysInternal, int)
VORMEL_OP0(ReportModifyOtherKeys, reportModifyOtherKeysInternal)
VORMEL_OP1(ApplicationCommandReceived, applicationCommandReceivedInternal, std::string_view)
VORMEL_OP1(PrivacyMessageReceived, privacyMessageReceivedInternal, std::string_view)
VORMEL_OP1(StartOfStringReceived, startOfStringReceivedInternal, std::string_view)

#undef VORMEL_OP0
#undef VORMEL_OP1
#undef VORMEL_OP2

// ---- printing ----

namespace {

// DEC special graphics: the 32 glyphs of 0x5f-0x7e, as xterm shows them.
std::int32_t translateLineDrawing(std::int32_t cp) {
  // Code points outside 0x5f to 0x7e pass through unchanged. Inside that range the index is cp -
  // 0x5f, so 'q' (0x71) reads entry 18. Every entry fits in char16_t.
  static constexpr char16_t kGlyphs[32] = {
      u' ',      u'\u25C6', u'\u2592', u'\u2409', u'\u240C', u'\u240D', u'\u240A', u'\u00B0',  // _ ` a-f
      u'\u00B1', u'\u2424', u'\u240B', u'\u2518', u'\u2510', u'\u250C', u'\u2514', u'\u253C',  // g-n
      u'\u23BA', u'\u23BB', u'\u2500', u'\u23BC', u'\u23BD', u'\u251C', u'\u2524', u'\u2534',  // o-v
      u'\u252C', u'\u2502', u'\u2264', u'\u2265', u'\u03C0', u'\u2260', u'\u00A3', u'\u00B7',  // w-~
  };
  if (cp < 0x5f || cp > 0x7e) return cp;
  return std::int32_t(kGlyphs[cp - 0x5f]);
}

}  // namespace

// Before printing, sweepAttachmentsIfDueLocked runs under the same exclusive lock as the write.
void Terminal::inputInternal(std::int32_t cp) {
  WriteLock l(mu_);
  sweepAttachmentsIfDueLocked();
  inputLocked(cp);
}

// The cell the last character went to: left of the cursor, or the last
// column in the pending-wrap state; the first half of a wide character.
headlessterm::Cell* Terminal::previousCellLocked() {
  // For example, with 80 columns, a cursor at col 80 (pending wrap) looks at col 79. If that cell
  // is a wide spacer, the cell before it is used instead.
  int col = cursor_.Col >= cols_ ? cols_ - 1 : cursor_.Col - 1;
  headlessterm::Cell* c = activeBuffer_->Cell(cursor_.Row, col);
  if (c != nullptr && c->IsWideSpacer() && col > 0) c = activeBuffer_->Cell(cursor_.Row, col - 1);
  return c;
}

// A charset slot holding 1 switches printing to the line-drawing table. A zero-width code point is
// attached to the previous cell without moving the cursor, and is dropped when there is none. If
// the character does not fit, there are three cases. Auto-resize widens the row, line-wrap mode
// marks the row wrapped and moves to the next row, and otherwise a wide character is dropped while
// a narrow one overwrites the last column. For example, with 80 columns, a wide character at col
// 79 needs 81 and wraps.
void Terminal::inputLocked(std::int32_t cp) {
  if (activeCharset_ >= 0 && activeCharset_ < 4 && charsets_[std::size_t(activeCharset_)] == 1)
    cp = translateLineDrawing(cp);
  int w = runeWidth(char32_t(cp));
  Buffer& b = *activeBuffer_;
  // A combining mark belongs to the character before it.
  if (w == 0) {
    if (headlessterm::Cell* prev = previousCellLocked()) {
      prev->AddMark(char32_t(cp), attachments_);
      prev->MarkDirty();
      b.SetHasDirty();
    }
    return;
  }

  if (cursor_.Col + w > cols_) {
    if (autoResize_) {
      b.GrowCols(cursor_.Row, cursor_.Col + w);
      cols_ = b.Cols();
      if (cursor_.Col >= cols_) cursor_.Col = cols_ - 1;
    } else if (modes_ & ModeLineWrap) {
      // The column a wide character left empty is a pad, which joining the
      // rows skips. One that shows something (earlier text, a colour) is
      // left as it is, as terminals leave it.
      if (reflow_ && w == 2 && cursor_.Col < cols_)
        if (headlessterm::Cell* c = b.Cell(cursor_.Row, cursor_.Col); c && c->IsBlankDefault()) c->SetWrapPad(true);
      b.SetWrapped(cursor_.Row, true);
      cursor_.Col = 0;
      advanceRowLocked();
    } else {
      if (w == 2) return;
      cursor_.Col = cols_ - 1;
    }
  }

  // Insert mode shifts the rest of the row right by the character's width before the write, so
  // nothing is overwritten.
  if (modes_ & ModeInsert) b.InsertBlanks(cursor_.Row, cursor_.Col, w);

  if (cursor_.Row < 0 || cursor_.Row >= rows_ || cursor_.Col < 0) return;
  if (cursor_.Row >= b.Rows()) return;

  // Cells are written through the row so the row's all-dirty state holds:
  // every write below sets the dirty mark.
  Row& row = b.RowToWrite(cursor_.Row);
  // At most this cell and a wide character's spacer after it change.
  b.NoteWritten(cursor_.Row, std::min(cursor_.Col + 2, int(row.size())));
  if (cursor_.Col < cols_ && std::size_t(cursor_.Col) < row.size()) {
    headlessterm::Cell& c = row[std::size_t(cursor_.Col)];
    const headlessterm::Cell& t = template_.cell;
    c.Char = cp;
    c.Fg = t.Fg;
    c.Bg = t.Bg;
    c.UnderlineColor = t.UnderlineColor;
    // Width flags from the template are discarded and set from this character: FlagWide for width
    // 2. FlagDirty is added so the change is reported.
    c.Flags = CellFlags((t.Flags & ~(FlagWide | FlagWideSpacer)) | (w == 2 ? FlagWide : 0) | FlagDirty);
    c.SetPrintedLink(currentLinkID_, attachments_);
    c.SetWrapPad(false);
    b.SetHasDirty();
  }
  // The cursor may now equal cols_, which is the pending-wrap state. The next printed character
  // wraps, while moves and erases act on the last column.
  cursor_.Col++;

  if (w == 2 && cursor_.Col < cols_) {
    if (std::size_t(cursor_.Col) < row.size()) {
      headlessterm::Cell& s = row[std::size_t(cursor_.Col)];
      s.Reset();
      s.Fg = template_.cell.Fg;
      s.Bg = template_.cell.Bg;
      s.Flags = FlagWideSpacer | FlagDirty;
    }
    cursor_.Col++;
  }

  // Without line wrap there is no pending-wrap state, so the cursor stays on the last column.
  if (cursor_.Col >= cols_ && !autoResize_ && !(modes_ & ModeLineWrap)) cursor_.Col = cols_ - 1;
  if (cursor_.Row >= rows_ && !autoResize_ && cursor_.Row > b.Rows() - 1) cursor_.Row = b.Rows() - 1;
  if (cursor_.Col < 0) cursor_.Col = 0;
  if (cursor_.Row < 0) cursor_.Row = 0;
}

// The cursor moves down one row. Only a cursor on the region's bottom margin
// scrolls the region; elsewhere it moves down and stops at the screen's last
// row, as VT terminals do (a cursor below the region never scrolls it).
void Terminal::advanceRowLocked() {
  // With auto-resize and a region covering the whole screen, the screen grows by one row instead
  // of scrolling, so no line leaves the screen.
  if (cursor_.Row == scrollBottom_ - 1) {
    if (autoResize_ && scrollBottom_ == rows_) {
      activeBuffer_->GrowRows(1);
      rows_ = activeBuffer_->Rows();
      scrollBottom_ = rows_;
      cursor_.Row++;
      return;
    }
    scrollActiveRegionUp(1);
    return;
  }
  if (cursor_.Row < rows_ - 1) cursor_.Row++;
}

// A full-screen scroll on the primary also lowers the count of rows cut on the alternate screen by
// n, at most the region height and never below 0. For example, 3 cut rows and a scroll of 2 leave
// 1.
void Terminal::scrollActiveRegionUp(int n) {
  activeBuffer_->ScrollUp(scrollTop_, scrollBottom_, n, template_.cell.Bg);
  if (activeBuffer_ == primaryBuffer_.get() && scrollTop_ == 0 && scrollBottom_ == rows_ && n > 0)
    primaryRowsCutOnAlternate_ = std::max(0, primaryRowsCutOnAlternate_ - std::min(scrollBottom_, n));
}

void Terminal::lineFeedInternal() {
  WriteLock l(mu_);
  lineFeedLocked();
}

// A line feed clears the wrapped mark on the row it leaves, so rows joined by output are not
// joined across an explicit newline. In newline mode it also returns to col 0.
void Terminal::lineFeedLocked() {
  cursor_.Col = cursorColInRow();
  if (cursor_.Row >= 0 && cursor_.Row < activeBuffer_->Rows()) activeBuffer_->SetWrapped(cursor_.Row, false);
  if (modes_ & ModeLineFeedNewLine) cursor_.Col = 0;
  advanceRowLocked();
}

void Terminal::carriageReturnInternal() {
  WriteLock l(mu_);
  cursor_.Col = 0;
}

void Terminal::backspaceInternal() {
  WriteLock l(mu_);
  if (cursor_.Col > 0) cursor_.Col = std::max(cursorColInRow() - 1, 0);
}

// At the region's top margin the region scrolls down and the cursor stays. Elsewhere it moves up
// one row, stopping at row 0.
void Terminal::reverseIndexInternal() {
  WriteLock l(mu_);
  cursor_.Col = cursorColInRow();
  if (cursor_.Row == scrollTop_)
    activeBuffer_->ScrollDown(scrollTop_, scrollBottom_, 1, template_.cell.Bg);
  else if (cursor_.Row > 0)
    cursor_.Row--;
}

// Builds the list of every attachment ID still in use and hands it to attachments_.Sweep. That
// covers cells in both buffers and the scrollback, the current link, the template cell and the
// saved cursor's template. A run of cells sharing an ID adds it once.
void Terminal::sweepAttachmentsLocked() {
  std::vector<std::uint32_t> held;
  auto cells = [&held](std::span<const headlessterm::Cell> row) {
    std::uint32_t last = attachments::kNone;
    for (const headlessterm::Cell& c : row) {
      std::uint32_t id = c.AttachmentID();
      if (id != attachments::kNone && id != last) held.push_back(id);
      last = id;
    }
  };
  for (const Buffer* b : {primaryBuffer_.get(), alternateBuffer_.get()})
    for (int r = 0; r < b->Rows(); r++) cells(b->RowAt(r));
  if (const auto& sb = primaryBuffer_->ScrollbackProvider()) sb->VisitCells(cells);
  held.push_back(currentLinkID_);
  held.push_back(template_.cell.AttachmentID());
  if (savedCursor_) held.push_back(savedCursor_->Attrs.cell.AttachmentID());
  attachments_.Sweep(std::move(held));
}

// ---- cursor moves ----

// With origin mode on, rows count from the region's top and stay inside it.
int Terminal::addressRow(int row) const {
  // In origin mode, row 0 is the region's top. For example, with a region of 5 to 10 (bottom
  // exclusive), row 7 becomes 12 and is clamped to 9. The sum is taken in long long so a huge row
  // cannot overflow.
  if (modes_ & ModeOrigin)
    return int(std::clamp<long long>((long long)row + scrollTop_, scrollTop_, scrollBottom_ - 1));
  return std::clamp(row, 0, rows_ - 1);
}

// The column is clamped to cols_ - 1, so a goto always ends a pending wrap.
void Terminal::gotoInternal(int row, int col) {
  WriteLock l(mu_);
  cursor_.Row = addressRow(row);
  cursor_.Col = std::clamp(col, 0, cols_ - 1);
}
void Terminal::gotoLineInternal(int row) {
  WriteLock l(mu_);
  cursor_.Row = addressRow(row);
  cursor_.Col = cursorColInRow();
}
void Terminal::gotoColInternal(int col) {
  WriteLock l(mu_);
  cursor_.Col = std::clamp(col, 0, cols_ - 1);
}

namespace {
// Row and column arithmetic that cannot overflow whatever count arrives.
int addClamped(int v, long long d, int lo, int hi) { return int(std::clamp<long long>(v + d, lo, hi)); }
}  // namespace

// Vertical moves stop at the region's margin when they start inside it (a
// cursor below the top margin stops there going up, one above the bottom
// margin going down), else at the screen's edge. Every move ends a pending
// wrap: the cursor is on the last column.
void Terminal::moveVerticalLocked(long long d) {
  // For example, with a region of 5 to 10: going up 10 from row 7 stops at 5, from row 3 it stops
  // at 0. Going down 10 from row 7 stops at 9, and from row 12 it stops at the last screen row.
  if (d < 0) {
    int top = cursor_.Row >= scrollTop_ ? scrollTop_ : 0;
    cursor_.Row = addClamped(cursor_.Row, d, top, rows_ - 1);
  } else {
    int bottom = cursor_.Row < scrollBottom_ ? scrollBottom_ - 1 : rows_ - 1;
    cursor_.Row = addClamped(cursor_.Row, d, 0, bottom);
  }
}
// The column is recomputed with cursorColInRow, which ends any pending wrap.
void Terminal::moveUpInternal(int n) {
  WriteLock l(mu_);
  moveVerticalLocked(-(long long)n);
  cursor_.Col = cursorColInRow();
}
void Terminal::moveDownInternal(int n) {
  WriteLock l(mu_);
  moveVerticalLocked(n);
  cursor_.Col = cursorColInRow();
}
// addClamped keeps a huge count from overflowing and stops at the screen edge, so n = 1000 on 80
// columns lands on col 79.
void Terminal::moveForwardInternal(int n) {
  WriteLock l(mu_);
  cursor_.Col = addClamped(cursorColInRow(), n, 0, cols_ - 1);
}
void Terminal::moveBackwardInternal(int n) {
  WriteLock l(mu_);
  cursor_.Col = addClamped(cursorColInRow(), -(long long)n, 0, cols_ - 1);
}
void Terminal::moveUpCrInternal(int n) {
  WriteLock l(mu_);
  moveVerticalLocked(-(long long)n);
  cursor_.Col = 0;
}
void Terminal::moveDownCrInternal(int n) {
  WriteLock l(mu_);
  moveVerticalLocked(n);
  cursor_.Col = 0;
}

// ---- tabs ----

void Terminal::tabInternal(int n) {
  // Each step jumps to the next tab stop, and the cursor never passes the last column. A count of
  // zero or less leaves the cursor where it is.
  WriteLock l(mu_);
  if (cursor_.Col >= cols_) return;  // a pending wrap stays pending
  for (int i = 0; i < n && cursor_.Col < cols_ - 1; i++) cursor_.Col = activeBuffer_->NextTabStop(cursor_.Col);
  if (n > 0 && cursor_.Col > cols_ - 1) cursor_.Col = cols_ - 1;
}
// This calls tabInternal directly, so a Tab middleware hook is not consulted for this operation.
void Terminal::moveForwardTabsInternal(int n) { tabInternal(n); }
// PrevTabStop is applied once per count and stops at col 0.
void Terminal::moveBackwardTabsInternal(int n) {
  WriteLock l(mu_);
  for (int i = 0; i < n && cursor_.Col > 0; i++) cursor_.Col = activeBuffer_->PrevTabStop(cursor_.Col);
}
void Terminal::horizontalTabSetInternal() {
  WriteLock l(mu_);
  if (cursor_.Col >= 0 && cursor_.Col < cols_) activeBuffer_->SetTabStop(cursor_.Col);
}
// Mode 0 clears the stop at the cursor column, and mode 1 clears all stops. Any other mode is
// ignored.
void Terminal::clearTabsInternal(int mode) {
  WriteLock l(mu_);
  if (mode == 0) {
    if (cursor_.Col >= 0 && cursor_.Col < cols_) activeBuffer_->ClearTabStop(cursor_.Col);
  } else if (mode == 1) {
    activeBuffer_->ClearAllTabStops();
  }
}

// ---- save and restore ----

void Terminal::saveCursorPositionLocked() {
  // There is one slot: position, template, origin mode and charsets are stored together, and a
  // second save replaces the first.
  SavedCursor s;
  s.Row = cursor_.Row;
  s.Col = cursor_.Col;
  s.Attrs = template_;
  s.OriginMode = (modes_ & ModeOrigin) != 0;
  s.CharsetIndex = activeCharset_;
  s.Charsets = charsets_;
  savedCursor_ = s;
}

// Does nothing without a saved cursor, and the saved state stays after a restore so it can be
// restored again.
void Terminal::restoreCursorPositionLocked() {
  if (!savedCursor_) return;
  const SavedCursor& s = *savedCursor_;
  // A position saved on a larger screen lands on the nearest cell, as on a
  // real terminal; left outside, later output would be lost.
  cursor_.Row = std::clamp(s.Row, 0, rows_ - 1);
  // A saved col equal to cols_ stays, so a pending wrap survives. A larger one goes to the last
  // column: with 80 columns, 80 stays 80 and 95 becomes 79.
  cursor_.Col = s.Col > cols_ ? cols_ - 1 : std::max(s.Col, 0);
  template_ = s.Attrs;
  if (s.OriginMode)
    modes_ |= ModeOrigin;
  else
    modes_ &= ~ModeOrigin;
  activeCharset_ = s.CharsetIndex;
  charsets_ = s.Charsets;
}

void Terminal::saveCursorPositionInternal() {
  WriteLock l(mu_);
  saveCursorPositionLocked();
}
void Terminal::restoreCursorPositionInternal() {
  WriteLock l(mu_);
  restoreCursorPositionLocked();
}

// ---- erase ----

// Erases fill with the current background (xterm's background colour
// erase), and in the pending-wrap state act on the last column, where the
// cursor really is.
void Terminal::clearLineInternal(int mode) {
  // Mode 0 erases from the cursor to the line's end, 1 from the start through the cursor, and 2
  // the whole line. Other modes do nothing.
  WriteLock l(mu_);
  Buffer& b = *activeBuffer_;
  int row = cursor_.Row;
  int col = cursorColInRow();
  Color bg = template_.cell.Bg;
  switch (mode) {
    case 0: b.ClearRowRange(row, col, cols_, bg); break;
    case 1: b.ClearRowRange(row, 0, col + 1, bg); break;
    case 2: b.ClearRow(row, bg); break;
    default: break;
  }
}

// Image placements are removed along with the text: those below the cursor row for mode 0, those
// above it for mode 1, all for modes 2 and 3. Modes 2 and 3 take the same path.
void Terminal::clearScreenInternal(int mode) {
  WriteLock l(mu_);
  Buffer& b = *activeBuffer_;
  int row = cursor_.Row;
  int col = cursorColInRow();
  Color bg = template_.cell.Bg;
  switch (mode) {
    case 0:
      b.ClearRowRange(row, col, cols_, bg);
      for (int r = std::max(row + 1, 0); r < b.Rows(); r++) b.ClearRow(r, bg);
      deleteImagePlacementsBelowLocked(row);
      break;
    case 1:
      for (int r = 0; r < std::min(row, b.Rows()); r++) b.ClearRow(r, bg);
      b.ClearRowRange(row, 0, col + 1, bg);
      deleteImagePlacementsAboveLocked(row);
      break;
    case 2:
    case 3:
      b.ClearAll(bg);
      clearImagePlacementsLocked();
      break;
    default: break;
  }
}

// Cells are blanked in place without shifting the rest of the line. The end is capped by cols_ and
// the row length: with 80 columns, col 78 and n = 5 erase cols 78 and 79. The sum is taken in long
// long so a huge n cannot overflow.
void Terminal::eraseCharsInternal(int n) {
  WriteLock l(mu_);
  int col = cursorColInRow();
  if (n <= 0 || cursor_.Row < 0 || cursor_.Row >= activeBuffer_->Rows() || col < 0) return;
  Row& r = activeBuffer_->RowAt(cursor_.Row);
  activeBuffer_->RowMayBeClean(cursor_.Row);
  long long end = std::min<long long>(std::min<long long>(cols_, (long long)r.size()), (long long)col + n);
  for (int c = col; c < end; c++) {
    r[std::size_t(c)].Reset();
    r[std::size_t(c)].Bg = template_.cell.Bg;
  }
}

void Terminal::deleteCharsInternal(int n) {
  WriteLock l(mu_);
  activeBuffer_->DeleteChars(cursor_.Row, cursorColInRow(), n, template_.cell.Bg);
}
void Terminal::insertBlankInternal(int n) {
  WriteLock l(mu_);
  activeBuffer_->InsertBlanks(cursor_.Row, cursorColInRow(), n, template_.cell.Bg);
}
// Acts only when the cursor is inside the scroll region. Lines pushed past the bottom margin are
// discarded.
void Terminal::insertBlankLinesInternal(int n) {
  WriteLock l(mu_);
  if (n <= 0 || cursor_.Row < scrollTop_ || cursor_.Row >= scrollBottom_) return;
  activeBuffer_->InsertLines(cursor_.Row, n, scrollBottom_, template_.cell.Bg);
}
void Terminal::deleteLinesInternal(int n) {
  WriteLock l(mu_);
  if (n <= 0 || cursor_.Row < scrollTop_ || cursor_.Row >= scrollBottom_) return;
  activeBuffer_->DeleteLines(cursor_.Row, n, scrollBottom_, template_.cell.Bg);
}
// The scroll goes through scrollActiveRegionUp so the cut-row count stays in step, which scrolling
// down does not touch.
void Terminal::scrollUpInternal(int n) {
  WriteLock l(mu_);
  if (n > 0) scrollActiveRegionUp(n);
}
void Terminal::scrollDownInternal(int n) {
  WriteLock l(mu_);
  activeBuffer_->ScrollDown(scrollTop_, scrollBottom_, n, template_.cell.Bg);
}

// Parameters are 1-based. A bottom of 0 or 1, or one beyond the screen, means the last row. A
// region must hold at least two rows, or the call is ignored. For example, top 5 and bottom 10
// give scrollTop_ 4 and scrollBottom_ 10, then the cursor goes home.
void Terminal::setScrollingRegionInternal(int top, int bottom) {
  WriteLock l(mu_);
  int t = std::max(top - 1, 0);
  int b = (bottom <= 1 || bottom > rows_) ? rows_ : bottom;
  if (t >= b - 1) return;
  scrollTop_ = t;
  scrollBottom_ = b;
  cursor_.Row = (modes_ & ModeOrigin) ? scrollTop_ : 0;
  cursor_.Col = 0;
}

// ---- modes ----

namespace {
// DEC private and ANSI mode numbers share one switch, so, for example, 4 (insert) and 20 (newline)
// are looked up here just like the private ones. Unknown numbers give 0.
TerminalMode modeBit(int mode) {
  switch (mode) {
    case 1: return ModeCursorKeys;
    case 3: return ModeColumn;
    case 4: return ModeInsert;
    case 6: return ModeOrigin;
    case 7: return ModeLineWrap;
    case 12: return ModeBlinkingCursor;
    case 20: return ModeLineFeedNewLine;
    case 25: return ModeShowCursor;
    case 1000: return ModeReportMouseClicks;
    case 1002: return ModeReportCellMouseMotion;
    case 1003: return ModeReportAllMouseMotion;
    case 1004: return ModeReportFocusInOut;
    case 1005: return ModeUTF8Mouse;
    case 1006: return ModeSGRMouse;
    case 1007: return ModeAlternateScroll;
    case 1042: return ModeUrgencyHints;
    case 1049: return ModeAlternateScreen;
    case 2004: return ModeBracketedPaste;
    default: return 0;
  }
}
}  // namespace

// Any switch drops every image placement and keeps the ModeAlternateScreen bit in step with
// activeBuffer_.
void Terminal::switchScreenLocked(bool alternate) {
  activeBuffer_ = alternate ? alternateBuffer_.get() : primaryBuffer_.get();
  clearImagePlacementsLocked();
  if (alternate)
    modes_ |= ModeAlternateScreen;
  else
    modes_ &= ~ModeAlternateScreen;
}

// Modes 47, 1047 and 1048 are handled before the bit lookup and leave no bit of their own. Mode
// 1049 saves the cursor and clears the alternate screen on entry, then restores the cursor on
// leaving. Setting origin mode homes the cursor to the region's top, while clearing it leaves the
// cursor in place.
void Terminal::setModeLocked(int mode, bool set) {
  switch (mode) {
    case 47:  // the alternate screen as it is
      switchScreenLocked(set);
      return;
    case 1047:  // the same, cleared on leaving
      if (!set && activeBuffer_ == alternateBuffer_.get()) activeBuffer_->ClearAll();
      switchScreenLocked(set);
      return;
    case 1048:  // the cursor alone
      if (set)
        saveCursorPositionLocked();
      else
        restoreCursorPositionLocked();
      return;
    default: break;
  }
  TerminalMode bit = modeBit(mode);
  if (bit == 0) return;
  if (bit == ModeOrigin && set) {
    cursor_.Row = scrollTop_;
    cursor_.Col = 0;
  } else if (bit == ModeShowCursor) {
    cursor_.Visible = set;
  } else if (bit == ModeAlternateScreen) {
    if (set) {
      saveCursorPositionLocked();
      activeBuffer_ = alternateBuffer_.get();
      activeBuffer_->ClearAll();
    } else {
      activeBuffer_ = primaryBuffer_.get();
      restoreCursorPositionLocked();
    }
    clearImagePlacementsLocked();
  }
  if (set)
    modes_ |= bit;
  else
    modes_ &= ~bit;
}

void Terminal::setModeInternal(int mode) {
  WriteLock l(mu_);
  setModeLocked(mode, true);
}
void Terminal::unsetModeInternal(int mode) {
  WriteLock l(mu_);
  setModeLocked(mode, false);
}

// ---- attributes ----

void Terminal::setTerminalCharAttributeInternal(Attribute a) {
  WriteLock l(mu_);
  setAttributeLocked(a);
}

// ---- charsets, alignment, reset ----

void Terminal::configureCharsetInternal(int slot, int charset) {
  // Slots outside 0 to 3 are ignored. A charset value of 1 is the one inputLocked treats as line
  // drawing.
  WriteLock l(mu_);
  if (slot >= 0 && slot < 4) charsets_[std::size_t(slot)] = charset;
}
void Terminal::setActiveCharsetInternal(int slot) {
  WriteLock l(mu_);
  if (slot >= 0 && slot < 4) activeCharset_ = slot;
}
void Terminal::decalnInternal() {
  WriteLock l(mu_);
  activeBuffer_->FillWithE();
}

// The primary screen is cleared and modes, charsets, colours, keyboard modes, the current link and
// the image store are reset. The title, its stack, the saved cursor and the selection stay as they
// are.
void Terminal::resetStateInternal() {
  WriteLock l(mu_);
  // A full reset returns to the primary screen, as xterm does; staying on the
  // alternate screen would hide every later line from the scrollback.
  activeBuffer_ = primaryBuffer_.get();
  activeBuffer_->ClearAll();
  cursor_ = headlessterm::Cursor{};
  template_ = CellTemplate{};
  scrollTop_ = 0;
  scrollBottom_ = rows_;
  modes_ = kDefaultModes;
  charsets_ = {};
  activeCharset_ = 0;
  colors_.clear();
  keyboardModes_.clear();
  currentHyperlink_.reset();
  currentLinkID_ = 0;
  clearImageStoreLocked();
}

// ---- reports, titles and strings ----

void Terminal::bellInternal() { GetBellProvider()->Ring(); }

// The cell under the cursor becomes '?' and the cursor does not move. In the pending-wrap state,
// with the cursor at cols_, nothing changes.
void Terminal::substituteInternal() {
  WriteLock l(mu_);
  if (cursor_.Col < cols_)
    if (headlessterm::Cell* c = activeBuffer_->Cell(cursor_.Row, cursor_.Col)) c->Char = '?';
}

// The provider is told of the new title while the exclusive lock is still held.
void Terminal::setTitleInternal(std::string_view title) {
  WriteLock l(mu_);
  title_ = std::string(title);
  titleProvider_->SetTitle(title_);
}
void Terminal::pushTitleInternal() {
  WriteLock l(mu_);
  // Bounded, so a program that pushes without popping cannot grow us
  // without end; the oldest entry goes first.
  if (titleStack_.size() >= kMaxTitleStack) titleStack_.erase(titleStack_.begin());
  titleStack_.push_back(title_);
  titleProvider_->PushTitle();
}
// An empty stack leaves the title unchanged, but the provider is still told of the pop.
void Terminal::popTitleInternal() {
  WriteLock l(mu_);
  if (!titleStack_.empty()) {
    title_ = std::move(titleStack_.back());
    titleStack_.pop_back();
  }
  titleProvider_->PopTitle();
}
void Terminal::setCursorStyleInternal(int style) {
  WriteLock l(mu_);
  cursor_.Style = style;
}

// The position is read under the shared lock and the reply goes out after it is released. Status 5
// answers "\x1b[0n". Status 6 reports 1-based coordinates: row 2, col 4 without origin mode gives
// "\x1b[3;5R". Other values send nothing.
void Terminal::deviceStatusInternal(int n) {
  int row, col;
  {
    ReadLock l(mu_);
    // With origin mode on, the row counts from the region's top.
    row = (modes_ & ModeOrigin) ? cursor_.Row - scrollTop_ : cursor_.Row;
    col = cursor_.Col;
  }
  if (n == 5)
    writeResponse("\x1b[0n");
  else if (n == 6)
    writeResponse(fmt::format("\x1b[{};{}R", row + 1, col + 1));
}
// The reply is the same whatever argument arrives.
void Terminal::identifyTerminalInternal(std::uint8_t) { writeResponse("\x1b[?62;c"); }
void Terminal::setKeypadApplicationModeInternal() {
  WriteLock l(mu_);
  modes_ |= ModeKeypadApplication;
}
void Terminal::unsetKeypadApplicationModeInternal() {
  WriteLock l(mu_);
  modes_ &= ~ModeKeypadApplication;
}
void Terminal::textAreaSizeCharsInternal() {
  int r, c;
  {
    ReadLock l(mu_);
    r = rows_;
    c = cols_;
  }
  writeResponse(fmt::format("\x1b[8;{};{}t", r, c));
}
// A cell is taken as 20 pixels high and 10 wide, so a 24x80 screen reports "\x1b[4;480;800t".
void Terminal::textAreaSizePixelsInternal() {
  int r, c;
  {
    ReadLock l(mu_);
    r = rows_;
    c = cols_;
  }
  writeResponse(fmt::format("\x1b[4;{};{}t", r * 20, c * 10));
}
// The size provider, if set, overrides the default 10 by 20 pixels. The reply gives the height
// before the width.
void Terminal::CellSizePixels() {
  std::shared_ptr<headlessterm::SizeProvider> p;
  {
    ReadLock l(mu_);
    p = sizeProvider_;
  }
  int w = 10, h = 20;
  if (p) std::tie(w, h) = p->CellSizePixels();
  writeResponse(fmt::format("\x1b[6;{};{}t", h, w));
}
// Behaviour 0 replaces the top flags, 1 adds bits to them, and 2 removes bits. Any other value
// stores 0. For example, a top of 0b101 with flags 0b100 and behaviour 2 gives 0b001. An empty
// stack gets the value pushed as its first entry.
void Terminal::setKeyboardModeInternal(std::uint8_t flags, int behaviour) {
  WriteLock l(mu_);
  std::uint8_t top = keyboardModes_.empty() ? 0 : keyboardModes_.back();
  std::uint8_t v = 0;
  if (behaviour == 0)
    v = flags;
  else if (behaviour == 1)
    v = flags | top;
  else if (behaviour == 2)
    v = std::uint8_t(top & ~flags);
  if (keyboardModes_.empty())
    keyboardModes_.push_back(v);
  else
    keyboardModes_.back() = v;
}
void Terminal::pushKeyboardModeInternal(std::uint8_t flags) {
  WriteLock l(mu_);
  // A program that pushes without ever popping must not grow us without end.
  if (keyboardModes_.size() >= 4096) keyboardModes_.erase(keyboardModes_.begin());
  keyboardModes_.push_back(flags);
}
// Pops up to n entries, so a count larger than the stack simply empties it.
void Terminal::popKeyboardModeInternal(int n) {
  WriteLock l(mu_);
  for (int i = 0; i < n && !keyboardModes_.empty(); i++) keyboardModes_.pop_back();
}
// With an empty stack the reported flags are 0.
void Terminal::reportKeyboardModeInternal() {
  int top;
  {
    ReadLock l(mu_);
    top = keyboardModes_.empty() ? 0 : keyboardModes_.back();
  }
  writeResponse(fmt::format("\x1b[?{}u", top));
}
void Terminal::setModifyOtherKeysInternal(int level) {
  WriteLock l(mu_);
  modifyOtherKeys_ = level;
}
void Terminal::reportModifyOtherKeysInternal() {
  int level;
  {
    ReadLock l(mu_);
    level = modifyOtherKeys_;
  }
  writeResponse(fmt::format("\x1b[>4;{}m", level));
}
// An APC payload starting with 'G' is a graphics command. When kittyEnabled_ is off, such a
// payload is dropped rather than passed to the APC provider.
void Terminal::applicationCommandReceivedInternal(std::string_view data) {
  if (!data.empty() && data[0] == 'G') {
    if (kittyEnabled_) handleKittyGraphics(data);
    return;
  }
  GetAPCProvider()->Receive(data);
}
void Terminal::privacyMessageReceivedInternal(std::string_view data) { GetPMProvider()->Receive(data); }
void Terminal::startOfStringReceivedInternal(std::string_view data) { GetSOSProvider()->Receive(data); }

}  // namespace vormel::headlessterm
