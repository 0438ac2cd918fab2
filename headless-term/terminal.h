// The headless terminal: two screen buffers, the cursor and saved cursor,
// modes, charsets, the scrolling region, providers and hooks, and the parser
// that turns output bytes into handler operations.
//
// Every handler operation is a public method that first offers the call to
// its hook in the Middleware record and otherwise runs the internal
// operation, which holds the terminal's lock for its whole run. Only one task
// may call Write at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless-term/buffer.h"
#include "headless-term/cell.h"
#include "headless-term/middleware.h"
#include "headless-term/oplock.h"
#include "headless-term/parser.h"
#include "headless-term/prompt_marks.h"
#include "headless-term/scrollback.h"
#include "headless-term/user_vars.h"

namespace vormel::headlessterm {

// Image and snapshot records live in their own headers (image_store.h,
// snapshot.h), which pull in the error and JSON machinery.
class ImageManager;
// These records are only declared here, so the signatures below that return them by value or in
// std::optional compile without their definitions. Any code that calls those methods must include
// the headers that define the records.
struct ImageData;
struct ImagePlacement;
struct KittyCommand;
struct Snapshot;
struct ImageSnapshot;

using TerminalMode = std::uint32_t;
// Each mode is a distinct single bit, so a set of modes is one TerminalMode made by OR. A mask
// passed to HasMode can name several modes at once.
inline constexpr TerminalMode ModeCursorKeys = 0x1;
inline constexpr TerminalMode ModeColumn = 0x2;
inline constexpr TerminalMode ModeInsert = 0x4;
inline constexpr TerminalMode ModeOrigin = 0x8;
inline constexpr TerminalMode ModeLineWrap = 0x10;
inline constexpr TerminalMode ModeBlinkingCursor = 0x20;
inline constexpr TerminalMode ModeLineFeedNewLine = 0x40;
inline constexpr TerminalMode ModeShowCursor = 0x80;
inline constexpr TerminalMode ModeReportMouseClicks = 0x100;
inline constexpr TerminalMode ModeReportCellMouseMotion = 0x200;
inline constexpr TerminalMode ModeReportAllMouseMotion = 0x400;
inline constexpr TerminalMode ModeReportFocusInOut = 0x800;
inline constexpr TerminalMode ModeUTF8Mouse = 0x1000;
inline constexpr TerminalMode ModeSGRMouse = 0x2000;
inline constexpr TerminalMode ModeAlternateScroll = 0x4000;
inline constexpr TerminalMode ModeUrgencyHints = 0x8000;
inline constexpr TerminalMode ModeAlternateScreen = 0x10000;
inline constexpr TerminalMode ModeBracketedPaste = 0x20000;
inline constexpr TerminalMode ModeKeypadApplication = 0x40000;
// The starting value of modes_: line wrap plus a visible cursor, 0x10 | 0x80 = 0x90. Every other
// mode starts off.
inline constexpr TerminalMode kDefaultModes = ModeLineWrap | ModeShowCursor;

// The largest screen: a resize or a starting size past it is clamped (and
// logged), so a size from a client costs at most about 100 MB of cells.
inline constexpr int kMaxRows = 1000;
// Together the limits allow at most 1000 × 2000 = 2,000,000 cells on one screen.
inline constexpr int kMaxCols = 2000;

using Charset = int;  // 0 ASCII, 1 DEC line drawing
using CursorStyle = int;

// Row and Col are zero-based. Col may equal the column count: after a character is printed in the
// last column the cursor waits there in the pending-wrap state, and cursorColInRow maps it back
// onto the row.
struct Cursor {
  int Row = 0;
  int Col = 0;
  CursorStyle Style = 0;
  bool Visible = true;
};

// Everything a cursor save captures beyond the position: the pen (Attrs), whether origin mode was
// on, and the four charset slots with the active slot index. A restore puts all of these back
// together.
struct SavedCursor {
  int Row = 0;
  int Col = 0;
  CellTemplate Attrs;
  bool OriginMode = false;
  int CharsetIndex = 0;
  std::array<Charset, 4> Charsets{};
};

// The selection as two positions set together by SetSelection. Active tells a set selection apart
// from the default one, whose Start and End are both default-constructed.
struct Selection {
  Position Start;
  Position End;
  bool Active = false;
};

// Where replies to the program go.
using PTYWriter = std::function<void(std::string_view)>;

// Declared early so that Option can name it. An Option is a function applied to a newly built
// Terminal, and New takes a list of them.
class Terminal;
using Option = std::function<void(Terminal&)>;

// Each factory returns an Option that sets the matching private state. They are friends of
// Terminal, so the returned functions can reach private members.
Option WithSize(int rows, int cols);
Option WithScrollback(std::shared_ptr<ScrollbackProvider> provider);
Option WithMiddleware(const Middleware& middleware);
Option WithReflow(bool on);

// The parser callbacks come from a private base, so outside code can neither call them nor convert
// a Terminal to a ParserHandler. Only decoder_, which is handed this, reaches them, through
// virtual dispatch.
class Terminal final : private ParserHandler {
 public:
  // The constructor is private and copying is deleted, so New is the only way to make a Terminal.
  // The terminal then lives behind a unique_ptr, which keeps the this pointer held by decoder_
  // valid.
  static std::unique_ptr<Terminal> New(std::vector<Option> options = {});
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Feeding: always consumes everything. terminal.cc
  std::pair<std::size_t, bool> Write(std::string_view bytes);
  // Text is fed as raw bytes; this forwards to Write unchanged and returns the same pair.
  std::pair<std::size_t, bool> WriteString(std::string_view text) { return Write(text); }

  // ---- getters (read lock) ---- terminal.cc
  int Rows() const;
  int Cols() const;
  // Inside the class the name Cell means this member function, so the cell type has to be written
  // headlessterm::Cell. The same holds wherever a member shares a type's name: Snapshot, Cursor
  // and SizeProvider.
  const headlessterm::Cell* Cell(int row, int col) const;
  // The cells of a screen row under one lock (empty outside the screen);
  // valid, like Cell's pointer, until the next change of the terminal.
  std::span<const headlessterm::Cell> RowCells(int row) const;
  std::pair<int, int> CursorPos() const;
  bool CursorVisible() const;
  CursorStyle GetCursorStyle() const;
  std::string Title() const;
  bool HasMode(TerminalMode mask) const;
  TerminalMode Modes() const;
  bool IsAlternateScreen() const;
  std::pair<int, int> ScrollRegion() const;
  bool IsWrapped(int row) const;
  std::string LineContent(int row) const;
  std::string String() const;
  std::vector<Position> Search(std::string_view text) const;
  std::vector<Position> SearchScrollback(std::string_view text) const;
  bool HasDirty() const;
  std::vector<Position> DirtyCells() const;
  int ScrollbackLen() const;
  std::vector<headlessterm::Cell> ScrollbackLine(int index) const;
  int MaxScrollback() const;
  std::shared_ptr<ScrollbackProvider> GetScrollbackProvider() const;
  int ViewportRowToAbsolute(int row) const;
  int AbsoluteRowToViewport(int row) const;
  Selection GetSelection() const;
  bool HasSelection() const;
  bool IsSelected(int row, int col) const;
  std::string GetSelectedText() const;
  bool AutoResize() const;
  std::optional<SavedCursor> GetSavedCursor() const;
  // Returns the pointer owned by middleware_, or null when no middleware is set. It stays valid
  // only until SetMiddleware replaces or clears the record.
  const Middleware* GetMiddleware() const { return middleware_.get(); }
  PTYWriter GetPTYWriter() const;
  std::shared_ptr<BellProvider> GetBellProvider() const;
  std::shared_ptr<TitleProvider> GetTitleProvider() const;
  std::shared_ptr<APCProvider> GetAPCProvider() const;
  std::shared_ptr<PMProvider> GetPMProvider() const;
  std::shared_ptr<SOSProvider> GetSOSProvider() const;
  std::shared_ptr<ClipboardProvider> GetClipboardProvider() const;
  std::shared_ptr<NotificationProvider> GetNotificationProvider() const;
  std::shared_ptr<RecordingProvider> GetRecordingProvider() const;
  std::string RecordedData() const;
  CellTemplate Template() const;
  // These return the flags directly, without going through mu_.
  bool SixelEnabled() const { return sixelEnabled_; }
  bool KittyEnabled() const { return kittyEnabled_; }

  // ---- setters and changers (write lock) ---- terminal.cc
  void Resize(int rows, int cols);
  void SetWrapped(int row, bool value);
  void ClearDirty();
  void ClearScrollback();
  void SetMaxScrollback(int n);
  void SetScrollbackProvider(std::shared_ptr<ScrollbackProvider> provider);
  void SetSelection(Position a, Position b);
  void ClearSelection();
  void SetReflow(bool on);
  // The terminal takes ownership. The record passed in replaces the previous one and destroys it.
  void SetMiddleware(std::unique_ptr<Middleware> middleware);
  void SetPTYWriter(PTYWriter w);
  void SetBellProvider(std::shared_ptr<BellProvider> p);
  void SetTitleProvider(std::shared_ptr<TitleProvider> p);
  void SetAPCProvider(std::shared_ptr<APCProvider> p);
  void SetPMProvider(std::shared_ptr<PMProvider> p);
  void SetSOSProvider(std::shared_ptr<SOSProvider> p);
  void SetClipboardProvider(std::shared_ptr<ClipboardProvider> p);
  void SetNotificationProvider(std::shared_ptr<NotificationProvider> p);
  void SetRecordingProvider(std::shared_ptr<RecordingProvider> p);
  void SetSizeProvider(std::shared_ptr<headlessterm::SizeProvider> p);
  void ClearRecording();

  // ---- printing, cursor and tabs ---- terminal.cc
  void Input(std::int32_t cp);
  void LineFeed();
  void CarriageReturn();
  void Backspace();
  void ReverseIndex();
  void Goto(int row, int col);
  void GotoLine(int row);
  void GotoCol(int col);
  void MoveUp(int n);
  void MoveDown(int n);
  void MoveForward(int n);
  void MoveBackward(int n);
  void MoveUpCr(int n);
  void MoveDownCr(int n);
  void Tab(int n);
  void MoveForwardTabs(int n);
  void MoveBackwardTabs(int n);
  void HorizontalTabSet();
  void ClearTabs(int mode);
  void SaveCursorPosition();
  void RestoreCursorPosition();

  // ---- erase, scroll, modes and attributes ---- terminal.cc
  void ClearLine(int mode);
  void ClearScreen(int mode);
  void EraseChars(int n);
  void DeleteChars(int n);
  void InsertBlank(int n);
  void InsertBlankLines(int n);
  void DeleteLines(int n);
  void ScrollUp(int n);
  void ScrollDown(int n);
  void SetScrollingRegion(int top, int bottom);
  void SetMode(int mode);
  void UnsetMode(int mode);
  void SetTerminalCharAttribute(Attribute attr);
  void ConfigureCharset(int slot, int charset);
  void SetActiveCharset(int slot);
  void Decaln();
  void ResetState();

  // ---- reports, titles and strings ---- terminal.cc
  void Bell();
  void Substitute();
  void SetTitle(std::string_view title);
  void PushTitle();
  void PopTitle();
  void SetCursorStyle(int style);
  void DeviceStatus(int n);
  void IdentifyTerminal(std::uint8_t intermediate);
  void SetKeypadApplicationMode();
  void UnsetKeypadApplicationMode();
  void TextAreaSizeChars();
  void TextAreaSizePixels();
  void CellSizePixels();
  void SetKeyboardMode(std::uint8_t flags, int behaviour);
  void PushKeyboardMode(std::uint8_t flags);
  void PopKeyboardMode(int n);
  void ReportKeyboardMode();
  void SetModifyOtherKeys(int level);
  void ReportModifyOtherKeys();
  void ApplicationCommandReceived(std::string_view data);
  void PrivacyMessageReceived(std::string_view data);
  void StartOfStringReceived(std::string_view data);

  // ---- colours, links, clipboard, working directory, user variables ---- osc.cc
  // (SixelReceived: terminal_images.cc)
  void SetColor(int number, Color value);
  void ResetColor(int number);
  void SetDynamicColor(std::string_view prefix, int number, std::string_view terminator);
  void SetHyperlink(const Hyperlink* link);
  void ClipboardStore(std::uint8_t selector, std::string_view data);
  void ClipboardLoad(std::uint8_t selector, std::string_view terminator);
  void DesktopNotification(const Notification& n);
  void SetWorkingDirectory(std::string_view dir);
  void SetUserVar(std::string_view name, std::string_view value);
  std::string WorkingDirectory() const;
  std::string WorkingDirectoryPath() const;
  std::string GetUserVar(std::string_view name) const;
  std::map<std::string, std::string> GetUserVars() const;
  void ClearUserVars();
  void SixelReceived(const std::vector<int>& params, std::string_view data);

  // ---- images: straight to the image store, which has its own lock ---- terminal_images.cc
  std::optional<ImageData> Image(std::uint32_t id) const;
  std::vector<ImagePlacement> ImagePlacements() const;
  std::size_t ImageCount() const;
  std::size_t ImagePlacementCount() const;
  std::int64_t ImageUsedMemory() const;
  void SetImageMaxMemory(std::int64_t bytes);
  void ClearImages();

  // ---- prompt marks and snapshots ---- prompt_marks.cc, snapshot.cc
  void ShellIntegrationMark(int kind, int exitCode);
  std::vector<PromptMark> PromptMarks() const;
  int PromptMarkCount() const;
  void ClearPromptMarks();
  int NextPromptRow(int row, int kind) const;
  int PrevPromptRow(int row, int kind) const;
  std::optional<PromptMark> GetPromptMarkAt(int row) const;
  void SetSemanticPromptHandler(std::shared_ptr<SemanticPromptHandler> handler);
  std::shared_ptr<SemanticPromptHandler> SemanticPromptHandlerValue() const;
  std::string GetLastCommandOutput() const;
  headlessterm::Snapshot Snapshot(std::string_view detail) const;
  std::optional<ImageSnapshot> GetImageData(std::uint32_t id) const;

 private:
  friend Option WithSize(int rows, int cols);
  friend Option WithScrollback(std::shared_ptr<ScrollbackProvider> provider);
  friend Option WithMiddleware(const Middleware& middleware);
  friend Option WithReflow(bool on);
  Terminal();

  // ParserHandler, SGR and printed runs: dispatch.cc
  void Print(std::span<const char32_t> run) override;
  void Execute(std::uint8_t c) override;
  void EscDispatch(std::string_view intermediates, std::uint8_t final) override;
  void CsiDispatch(const Params& p, std::uint8_t prefix, std::string_view intermediates, std::uint8_t final) override;
  // Delivers a printed run and the CSI sequence that ends it in a single call, so the terminal can
  // print the run and then act on the sequence.
  void PrintThenCsiDispatch(std::span<const char32_t> run, const Params& p, std::uint8_t prefix,
                            std::string_view intermediates, std::uint8_t final) override;
  // When overflowed is true, data is not the whole string the program sent.
  void OscDispatch(std::string_view data, std::string_view terminator, bool overflowed) override;
  void DcsDispatch(const Params& p, std::uint8_t prefix, std::string_view intermediates, std::uint8_t final,
                   std::string_view data, bool overflowed) override;
  void StringDispatch(StringKind kind, std::string_view data, bool overflowed) override;
  void dispatchSGR(const Params& p);
  void applySGRLocked(const Params& p);
  // Records the last code point of a run in lastPrinted_, which repeatPreceding later repeats n
  // times.
  void noteLastPrinted(std::span<const char32_t> run);
  template <class Set>
  void parseSGR(const Params& p, Set&& set);
  void setAttributeLocked(Attribute attr);
  void printRunLocked(std::span<const char32_t> run);
  bool fastPrintStateLocked() const;
  headlessterm::Cell printProtoLocked() const;
  std::size_t printOnRowLocked(std::span<const char32_t> run);
  // The noinline attribute keeps this function from being inlined into its callers, so its body is
  // not duplicated at each call site.
  [[gnu::noinline]] void printRestLocked(std::span<const char32_t> run);
  void repeatPreceding(int n);

  // Internal operations: take the lock themselves. terminal.cc; from dispatchOSC on: osc.cc
  void inputInternal(std::int32_t cp);
  void lineFeedInternal();
  void carriageReturnInternal();
  void backspaceInternal();
  void reverseIndexInternal();
  void gotoInternal(int row, int col);
  void gotoLineInternal(int row);
  void gotoColInternal(int col);
  void moveUpInternal(int n);
  void moveDownInternal(int n);
  void moveForwardInternal(int n);
  void moveBackwardInternal(int n);
  void moveUpCrInternal(int n);
  void moveDownCrInternal(int n);
  void tabInternal(int n);
  void moveForwardTabsInternal(int n);
  void moveBackwardTabsInternal(int n);
  void horizontalTabSetInternal();
  void clearTabsInternal(int mode);
  void saveCursorPositionInternal();
  void restoreCursorPositionInternal();
  void clearLineInternal(int mode);
  void clearScreenInternal(int mode);
  void eraseCharsInternal(int n);
  void deleteCharsInternal(int n);
  void insertBlankInternal(int n);
  void insertBlankLinesInternal(int n);
  void deleteLinesInternal(int n);
  void scrollUpInternal(int n);
  void scrollDownInternal(int n);
  void setScrollingRegionInternal(int top, int bottom);
  void setModeInternal(int mode);
  void unsetModeInternal(int mode);
  void setTerminalCharAttributeInternal(Attribute attr);
  void configureCharsetInternal(int slot, int charset);
  void setActiveCharsetInternal(int slot);
  void decalnInternal();
  void resetStateInternal();
  void bellInternal();
  void substituteInternal();
  void setTitleInternal(std::string_view title);
  void pushTitleInternal();
  void popTitleInternal();
  void setCursorStyleInternal(int style);
  void deviceStatusInternal(int n);
  void identifyTerminalInternal(std::uint8_t intermediate);
  void setKeypadApplicationModeInternal();
  void unsetKeypadApplicationModeInternal();
  void textAreaSizeCharsInternal();
  void textAreaSizePixelsInternal();
  void setKeyboardModeInternal(std::uint8_t flags, int behaviour);
  void pushKeyboardModeInternal(std::uint8_t flags);
  void popKeyboardModeInternal(int n);
  void reportKeyboardModeInternal();
  void setModifyOtherKeysInternal(int level);
  void reportModifyOtherKeysInternal();
  void applicationCommandReceivedInternal(std::string_view data);
  void privacyMessageReceivedInternal(std::string_view data);
  void startOfStringReceivedInternal(std::string_view data);
  void dispatchOSC(int code, std::string_view rest, std::string_view terminator);
  void setColorInternal(int number, Color value);
  void resetColorInternal(int number);
  void setDynamicColorInternal(std::string_view prefix, int number, std::string_view terminator);
  void setHyperlinkInternal(const Hyperlink* link);
  void clipboardStoreInternal(std::uint8_t selector, std::string_view data);
  void clipboardLoadInternal(std::uint8_t selector, std::string_view terminator);
  void desktopNotificationInternal(const Notification& n);
  void setWorkingDirectoryInternal(std::string_view dir);
  void setUserVarInternal(std::string_view name, std::string_view value);

  // Bodies that run with the lock held. terminal.cc
  void inputLocked(std::int32_t cp);
  void lineFeedLocked();
  void advanceRowLocked();
  void scrollActiveRegionUp(int n);
  void saveCursorPositionLocked();
  void restoreCursorPositionLocked();
  void setModeLocked(int mode, bool set);
  // Frees the attachments no cell holds any more, once enough were made.
  void sweepAttachmentsIfDueLocked() {
    if (attachments_.SweepDue()) sweepAttachmentsLocked();
  }
  void sweepAttachmentsLocked();
  headlessterm::Cell* previousCellLocked();
  // Image commands and the erase steps that drop placements. terminal_images.cc
  static std::shared_ptr<ImageManager> newImageManager();
  void handleKittyGraphics(std::string_view apc);
  void kittyTransmit(KittyCommand& cmd);
  void kittyDisplay(const KittyCommand& cmd);
  void kittyDelete(const KittyCommand& cmd);
  void assignImageToCells(std::uint32_t imageID, std::uint32_t placementID, ImagePlacement& p, std::uint32_t imageWidth,
                          std::uint32_t imageHeight, int cellWidth, int cellHeight);
  std::pair<int, int> getCellSizePixels() const;
  void sixelReceivedInternal(const std::vector<int>& params, std::string_view data);
  void dispatchSixel(const Params& p, std::string_view data);
  void clearImagePlacementsLocked();
  void deleteImagePlacementsBelowLocked(int row);
  void deleteImagePlacementsAboveLocked(int row);
  void clearImageStoreLocked();
  // Prompt marks (OSC 133): prompt_marks.cc. The rest: terminal.cc (reflowPrimary: reflow.cc).
  void dispatchPromptMark(std::string_view rest);
  void shellIntegrationMarkInternal(int kind, int exitCode);
  void writeResponse(std::string_view bytes);
  // Turns a row addressed by the program into a screen row. In origin mode rows count from the top
  // of the scrolling region: with scrollTop_ = 5, row 2 becomes 7. Outside origin mode row 2 stays
  // 2.
  int effectiveRow(int row) const { return (modes_ & ModeOrigin) ? row + scrollTop_ : row; }
  // The column the cursor stands on: the last one in the pending-wrap state.
  int cursorColInRow() const { return std::min(cursor_.Col, cols_ - 1); }
  int addressRow(int row) const;
  void moveVerticalLocked(long long d);
  void switchScreenLocked(bool alternate);
  void shrinkPrimaryRows(int oldRows, int newRows);
  void growPrimaryRows(int oldRows, int newRows);
  std::vector<std::pair<Row, bool>> popScrollbackLines(int n);
  void reflowPrimary(int newRows, int newCols);
  int* primaryCursorRow();

  // The limit on the depth of titleStack_.
  static constexpr std::size_t kMaxTitleStack = 100;

  // Mutable so that the const getters can take the read lock.
  mutable OpLock mu_;
  // rows_ and cols_ start at 24 × 80, and scrollBottom_ starts at the same 24, so the scrolling
  // region starts out as the whole default screen.
  int rows_ = 24;
  int cols_ = 80;
  std::unique_ptr<Buffer> primaryBuffer_;
  std::unique_ptr<Buffer> alternateBuffer_;
  // Points at primaryBuffer_ or alternateBuffer_, both owned here. It must be switched along with
  // them and never outlive them.
  Buffer* activeBuffer_ = nullptr;
  headlessterm::Cursor cursor_;
  // Empty until the first cursor save, so a restore before any save finds nothing to restore.
  std::optional<SavedCursor> savedCursor_;
  int primaryRowsCutOnAlternate_ = 0;
  CellTemplate template_;
  // Four charset slots, each holding 0 for ASCII or 1 for DEC line drawing. activeCharset_ is the
  // index (0 to 3) of the slot in use.
  std::array<Charset, 4> charsets_{};
  int activeCharset_ = 0;
  int scrollTop_ = 0;
  int scrollBottom_ = 24;
  TerminalMode modes_ = kDefaultModes;
  std::string title_;
  std::vector<std::string> titleStack_;
  // Colour overrides keyed by colour number. ResetColor undoes one override.
  std::map<int, Color> colors_;
  AttachmentTable attachments_;
  // Shared and const, so the cells printed while a link is open can hold the same link record
  // without copying it.
  std::shared_ptr<const Hyperlink> currentHyperlink_;
  std::uint32_t currentLinkID_ = 0;
  // A stack of keyboard-mode flag bytes, pushed and popped by PushKeyboardMode and
  // PopKeyboardMode.
  std::vector<std::uint8_t> keyboardModes_;
  int modifyOtherKeys_ = 0;
  // Built in declaration order with this. Only the pointer is taken here; the members declared
  // after decoder_ are not yet constructed at that point.
  Parser decoder_{this};
  Selection selection_;
  std::shared_ptr<ScrollbackProvider> scrollbackStorage_;
  // Null when no middleware is set. In that case every public operation runs its internal
  // operation.
  std::unique_ptr<Middleware> middleware_;
  // Replies such as device status and size reports are written through this callback.
  PTYWriter ptyWriter_;
  std::shared_ptr<BellProvider> bellProvider_;
  std::shared_ptr<TitleProvider> titleProvider_;
  std::shared_ptr<APCProvider> apcProvider_;
  std::shared_ptr<PMProvider> pmProvider_;
  std::shared_ptr<SOSProvider> sosProvider_;
  std::shared_ptr<ClipboardProvider> clipboardProvider_;
  bool autoResize_ = false;
  bool reflow_ = false;
  std::shared_ptr<RecordingProvider> recordingProvider_;
  std::string workingDir_;
  std::shared_ptr<headlessterm::SizeProvider> sizeProvider_;
  bool sixelEnabled_ = true;
  bool kittyEnabled_ = true;
  std::shared_ptr<NotificationProvider> notificationProvider_;
  UserVars userVars_;
  // Shared so that a holder of the pointer keeps the store alive.
  std::shared_ptr<ImageManager> images_ = newImageManager();
  std::vector<PromptMark> promptMarks_;
  std::shared_ptr<SemanticPromptHandler> semanticPromptHandler_;

  // The last printed character, repeated by REP; parser state, not guarded.
  std::int32_t lastPrinted_ = -1;
};

}  // namespace vormel::headlessterm
