// Hooks and providers: how an embedding program sees every handler operation
// before it happens, and where the terminal hands out what it cannot act on
// itself (bell, titles, strings, clipboard, notifications, sizes, recording).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless-term/cell.h"

namespace vormel::headlessterm {

// One SGR attribute: what to change and, for colours, the colour (absent
// when the sequence gave none).
enum class AttrKind : std::uint8_t {
  // Reset is also the default kind, so a default-constructed Attribute is a reset.
  Reset,
  Bold,
  Dim,
  Italic,
  Underline,
  DoubleUnderline,
  CurlyUnderline,
  DottedUnderline,
  DashedUnderline,
  CancelUnderline,
  BlinkSlow,
  BlinkFast,
  Reverse,
  Hidden,
  Strike,
  CancelBold,
  CancelBoldDim,
  CancelItalic,
  CancelBlink,
  CancelReverse,
  CancelHidden,
  CancelStrike,
  Foreground,
  Background,
  UnderlineColor,
};

struct Attribute {
  AttrKind kind = AttrKind::Reset;
  Color color;
  // The defaulted equality compares both kind and colour, so two attributes of one kind with
  // different colours are unequal.
  bool operator==(const Attribute&) const = default;
};

// A desktop notification as the parser read it: its identifier, its
// key=value presentation fields and its payload.
struct Notification {
  // Taken from the i field when it is present and empty otherwise; the i field is still kept in
  // Params too.
  std::string ID;
  // Kept in arrival order with duplicates, and a field without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> Params;
  // Everything after the first semicolon, unchanged.
  std::string Payload;
};

// Hook<int, int> is a std::function that takes two ints followed by a next callable over the same
// two ints; with no types, as for Bell, the hook takes only next. The operations forward whatever
// arguments the hook passes to next, so a hook can rewrite them, and a hook that never calls next
// suppresses the operation.
template <class... A>
using Hook = std::function<void(A..., const std::function<void(A...)>&)>;

// Slot list: name, then the argument types before `next`.
#define VORMEL_HEADLESSTERM_HOOKS(X)                          \
  X(Input, std::int32_t)                                      \
  X(Bell)                                                     \
  X(Backspace)                                                \
  X(CarriageReturn)                                           \
  X(LineFeed)                                                 \
  X(Tab, int)                                                 \
  X(ClearLine, int)                                           \
  X(ClearScreen, int)                                         \
  X(ClearTabs, int)                                           \
  X(Goto, int, int)                                           \
  X(GotoLine, int)                                            \
  X(GotoCol, int)                                             \
  X(MoveUp, int)                                              \
  X(MoveDown, int)                                            \
  X(MoveForward, int)                                         \
  X(MoveBackward, int)                                        \
  X(MoveUpCr, int)                                            \
  X(MoveDownCr, int)                                          \
  X(MoveForwardTabs, int)                                     \
  X(MoveBackwardTabs, int)                                    \
  X(InsertBlank, int)                                         \
  X(InsertBlankLines, int)                                    \
  X(DeleteChars, int)                                         \
  X(DeleteLines, int)                                         \
  X(EraseChars, int)                                          \
  X(ScrollUp, int)                                            \
  X(ScrollDown, int)                                          \
  X(SetScrollingRegion, int, int)                             \
  X(SetMode, int)                                             \
  X(UnsetMode, int)                                           \
  X(SetTerminalCharAttribute, Attribute)                      \
  X(SetTitle, std::string_view)                               \
  X(SetCursorStyle, int)                                      \
  X(SaveCursorPosition)                                       \
  X(RestoreCursorPosition)                                    \
  X(ReverseIndex)                                             \
  X(ResetState)                                               \
  X(Substitute)                                               \
  X(Decaln)                                                   \
  X(DeviceStatus, int)                                        \
  X(IdentifyTerminal, std::uint8_t)                           \
  X(ConfigureCharset, int, int)                               \
  X(SetActiveCharset, int)                                    \
  X(SetKeypadApplicationMode)                                 \
  X(UnsetKeypadApplicationMode)                               \
  X(SetColor, int, Color)                                     \
  X(ResetColor, int)                                          \
  X(SetDynamicColor, std::string_view, int, std::string_view) \
  X(ClipboardLoad, std::uint8_t, std::string_view)            \
  X(ClipboardStore, std::uint8_t, std::string_view)           \
  X(SetHyperlink, const Hyperlink*)                           \
  X(PushTitle)                                                \
  X(PopTitle)                                                 \
  X(TextAreaSizeChars)                                        \
  X(TextAreaSizePixels)                                       \
  X(HorizontalTabSet)                                         \
  X(SetKeyboardMode, std::uint8_t, int)                       \
  X(PushKeyboardMode, std::uint8_t)                           \
  X(PopKeyboardMode, int)                                     \
  X(ReportKeyboardMode)                                       \
  X(SetModifyOtherKeys, int)                                  \
  X(ReportModifyOtherKeys)                                    \
  X(ApplicationCommandReceived, std::string_view)             \
  X(PrivacyMessageReceived, std::string_view)                 \
  X(StartOfStringReceived, std::string_view)                  \
  X(SemanticPromptMark, int, int)                             \
  X(SetWorkingDirectory, std::string_view)                    \
  X(SixelReceived, const std::vector<int>&, std::string_view) \
  X(DesktopNotification, const Notification&)                 \
  X(SetUserVar, std::string_view, std::string_view)

// One optional hook per handler operation. A hook receives the operation's
// arguments and `next`, which performs the operation; the hook decides
// whether, when and how often to call it.
struct Middleware {
// Each list entry becomes one Hook member named after its slot, with the entry's remaining types
// as its arguments; an empty std::function means the operation runs unhooked. Adding an entry to
// the list adds both the member and its merge step.
#define VORMEL_HEADLESSTERM_FIELD(name, ...) Hook<__VA_ARGS__> name;
  VORMEL_HEADLESSTERM_HOOKS(VORMEL_HEADLESSTERM_FIELD)
#undef VORMEL_HEADLESSTERM_FIELD

  // Copies every hook set in src over this record's hook of the same slot.
  void Merge(const Middleware* src);
};

// ---- providers ----

class BellProvider {
 public:
  virtual ~BellProvider() = default;
  virtual void Ring() = 0;
};
// PushTitle and PopTitle take no arguments, so any stack of titles is the provider's to keep.
class TitleProvider {
 public:
  virtual ~TitleProvider() = default;
  virtual void PopTitle() = 0;
  virtual void PushTitle() = 0;
  virtual void SetTitle(std::string_view title) = 0;
};
// One interface serves three string kinds. The empty subclasses below give each kind its own type,
// so a receiver can be installed per kind.
class StringProvider {
 public:
  virtual ~StringProvider() = default;
  virtual void Receive(std::string_view data) = 0;
};
class APCProvider : public StringProvider {};
class PMProvider : public StringProvider {};
class SOSProvider : public StringProvider {};
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  // An empty result makes the terminal send no reply to a clipboard query.
  virtual std::string Read(std::uint8_t selector) = 0;
  virtual void Write(std::uint8_t selector, std::string_view data) = 0;
};
class NotificationProvider {
 public:
  virtual ~NotificationProvider() = default;
  // When non-empty, the returned string is written back to the program verbatim as the terminal's
  // response.
  virtual std::string Notify(const Notification& n) = 0;
};
class SizeProvider {
 public:
  virtual ~SizeProvider() = default;
  virtual std::pair<int, int> CellSizePixels() = 0;    // width, height
  virtual std::pair<int, int> WindowSizePixels() = 0;  // width, height
};
class RecordingProvider {
 public:
  virtual ~RecordingProvider() = default;
  virtual void Clear() = 0;
  virtual std::string Data() = 0;
  virtual void Record(std::string_view data) = 0;
};

// Each no-op provider accepts every call and does nothing; those that return a string return an
// empty one.
class NoopBell final : public BellProvider {
 public:
  void Ring() override {}
};
class NoopTitle final : public TitleProvider {
 public:
  void PopTitle() override {}
  void PushTitle() override {}
  void SetTitle(std::string_view) override {}
};
class NoopAPC final : public APCProvider {
 public:
  void Receive(std::string_view) override {}
};
class NoopPM final : public PMProvider {
 public:
  void Receive(std::string_view) override {}
};
class NoopSOS final : public SOSProvider {
 public:
  void Receive(std::string_view) override {}
};
class NoopClipboard final : public ClipboardProvider {
 public:
  // Returns empty, so clipboard queries go unanswered.
  std::string Read(std::uint8_t) override { return {}; }
  void Write(std::uint8_t, std::string_view) override {}
};
class NoopNotification final : public NotificationProvider {
 public:
  // Returns empty, so notifications produce no response.
  std::string Notify(const Notification&) override { return {}; }
};
class NoopRecording final : public RecordingProvider {
 public:
  void Clear() override {}
  std::string Data() override { return {}; }
  void Record(std::string_view) override {}
};

}  // namespace vormel::headlessterm
