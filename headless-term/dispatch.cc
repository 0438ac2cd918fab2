// The parser's mapping: which handler operation each control, escape and
// control sequence reaches, and with which arguments.
#include <algorithm>
#include <cctype>

#include <mutex>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {

using WriteLock = std::unique_lock<OpLock>;

namespace {

// Counts: missing, or 0 as real terminals read it, count as 1.
int countParam(const Params& p, int i) {
  int v = p.Get(i, 1);
  return v == 0 ? 1 : v;
}

// 1-based positions arrive 0-based; 0 counts as 1.
int posParam(const Params& p, int i) {
  int v = p.Get(i, 1);
  return (v == 0 ? 1 : v) - 1;
}

// ED and EL, also reached by their selective forms: an undefined mode does
// nothing.
void eraseInDisplay(Terminal& t, const Params& p) {
  int m = p.Get(0, 0);
  if (m >= 0 && m <= 3) t.ClearScreen(m);
}

void eraseInLine(Terminal& t, const Params& p) {
  int m = p.Get(0, 0);
  if (m >= 0 && m <= 2) t.ClearLine(m);
}

}  // namespace

inline bool Terminal::fastPrintStateLocked() const {
  return (modes_ & (ModeLineWrap | ModeInsert)) == ModeLineWrap && !autoResize_ &&
         (activeCharset_ < 0 || activeCharset_ > 3 || charsets_[std::size_t(activeCharset_)] == 0);
}

// The current cell template as a printed character takes it.
inline headlessterm::Cell Terminal::printProtoLocked() const {
  headlessterm::Cell proto = template_.cell;
  proto.Flags = CellFlags((proto.Flags & ~(FlagWide | FlagWideSpacer)) | FlagDirty);
  proto.SetWrapPad(false);
  proto.SetAttachmentIDNoImage(currentLinkID_);
  return proto;
}

// Writes the leading printable ASCII of run that fits on the cursor's row
// from the cursor on, stopping at a cell with an image; returns how many.
[[gnu::always_inline]] inline std::size_t Terminal::printOnRowLocked(std::span<const char32_t> run) {
  Buffer& b = *activeBuffer_;
  const int col = cursor_.Col;
  const int rowIdx = cursor_.Row;
  if (col < 0 || col >= cols_ || rowIdx < 0 || rowIdx >= b.Rows()) return 0;
  Row& row = b.RowToWrite(rowIdx);
  const std::size_t limit = std::min(std::size_t(cols_), row.size());
  if (std::size_t(col) >= limit) return 0;
  const std::size_t n = std::min(run.size(), limit - std::size_t(col));
  const headlessterm::Cell proto = printProtoLocked();
  headlessterm::Cell* cells = row.data() + col;
  std::size_t i = 0;
  for (; i < n; i++) {
    const char32_t ch = run[i];
    if (ch - 0x20u >= 0x5Fu || cells[i].HasImage()) break;
    cells[i] = proto;
    cells[i].Char = std::int32_t(ch);
  }
  if (i > 0) {
    cursor_.Col = col + int(i);
    b.NoteWritten(rowIdx, cursor_.Col);
    b.SetHasDirty();
  }
  return i;
}

// Printable ASCII in the common state (auto-wrap on, no insert mode, ASCII
// charset) is written straight into the row; everything else, and every
// wrap, goes through inputLocked. The first stretch that fits on the row
// takes a path without calls: with coloured output most runs are one
// character long and end there.
[[gnu::always_inline]] inline void Terminal::printRunLocked(std::span<const char32_t> run) {
  sweepAttachmentsIfDueLocked();
  std::size_t done = 0;
  if (fastPrintStateLocked()) {
    done = printOnRowLocked(run);
    if (done == run.size()) return;
  }
  printRestLocked(run.subspan(done));
}

void Terminal::Print(std::span<const char32_t> run) {
  if (run.empty()) return;
  if (Middleware* m = middleware_.get(); m && m->Input) {
    for (char32_t c : run) Input(std::int32_t(c));
  } else {
    // One lock for the run: without an input hook this is the same as one
    // Input per character.
    WriteLock l(mu_);
    printRunLocked(run);
  }
  noteLastPrinted(run);
}

void Terminal::noteLastPrinted(std::span<const char32_t> run) {
  for (auto it = run.rbegin(); it != run.rend(); ++it)
    if (runeWidth(*it) > 0) {
      lastPrinted_ = std::int32_t(*it);
      break;
    }
}

// Text followed by a change of attributes, the pattern of coloured output:
// when neither step has a hook that must run between them, both happen under
// one lock, which is most of the cost of a one-character run.
void Terminal::PrintThenCsiDispatch(std::span<const char32_t> run, const Params& p, std::uint8_t prefix,
                                    std::string_view inter, std::uint8_t final) {
  if (!run.empty() && final == 'm' && prefix == 0 && inter.empty()) {
    Middleware* m = middleware_.get();
    if (!(m && (m->Input || m->SetTerminalCharAttribute))) {
      {
        WriteLock l(mu_);
        printRunLocked(run);
        applySGRLocked(p);
      }
      noteLastPrinted(run);
      return;
    }
  }
  if (!run.empty()) Print(run);
  CsiDispatch(p, prefix, inter, final);
}

// The general path for what printOnRowLocked left.
void Terminal::printRestLocked(std::span<const char32_t> run) {
  if (!fastPrintStateLocked()) {
    for (char32_t c : run) inputLocked(std::int32_t(c));
    return;
  }
  Buffer& b = *activeBuffer_;
  const headlessterm::Cell proto = printProtoLocked();
  bool wrote = false;
  std::size_t i = 0;
  while (i < run.size()) {
    const int col = cursor_.Col;
    const int rowIdx = cursor_.Row;
    if (run[i] >= 0x20 && run[i] < 0x7F && col >= 0 && col < cols_ && rowIdx >= 0 && rowIdx < b.Rows()) {
      // The ASCII characters that fit on this row are written in one loop;
      // the row and its bounds stay in registers.
      Row& row = b.RowToWrite(rowIdx);
      headlessterm::Cell* cells = row.data();
      const std::size_t limit = std::min(std::size_t(cols_), row.size());
      std::size_t c = std::size_t(col);
      while (i < run.size() && c < limit) {
        const char32_t ch = run[i];
        if (ch < 0x20 || ch >= 0x7F || cells[c].HasImage()) break;
        cells[c] = proto;
        cells[c].Char = std::int32_t(ch);
        c++;
        i++;
      }
      if (c != std::size_t(col)) {
        cursor_.Col = int(c);
        b.NoteWritten(rowIdx, cursor_.Col);
        wrote = true;
        continue;
      }
    }
    inputLocked(std::int32_t(run[i]));
    i++;
  }
  if (wrote) b.SetHasDirty();
}

void Terminal::repeatPreceding(int n) {
  if (lastPrinted_ < 0 || n <= 0) return;
  if (Middleware* m = middleware_.get(); m && m->Input) {
    for (int i = 0; i < n; i++) Input(lastPrinted_);
    return;
  }
  WriteLock l(mu_);
  for (int i = 0; i < n; i++) inputLocked(lastPrinted_);
}

void Terminal::Execute(std::uint8_t c) {
  switch (c) {
    case 0x07: Bell(); break;
    case 0x08: Backspace(); break;
    case 0x09: Tab(1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C: LineFeed(); break;
    case 0x0D: CarriageReturn(); break;
    case 0x0E: SetActiveCharset(1); break;
    case 0x0F: SetActiveCharset(0); break;
    case 0x1A: Substitute(); break;
    default: break;
  }
}

void Terminal::EscDispatch(std::string_view inter, std::uint8_t final) {
  if (inter.empty()) {
    switch (final) {
      case '7': SaveCursorPosition(); break;
      case '8': RestoreCursorPosition(); break;
      case 'D': LineFeed(); break;
      case 'E':
        LineFeed();
        CarriageReturn();
        break;
      case 'H': HorizontalTabSet(); break;
      case 'M': ReverseIndex(); break;
      case 'c':
        lastPrinted_ = -1;
        ResetState();
        break;
      case '=': SetKeypadApplicationMode(); break;
      case '>': UnsetKeypadApplicationMode(); break;
      case 'Z': IdentifyTerminal(0); break;
      default: break;
    }
    return;
  }
  if (inter.size() != 1) return;
  if (inter[0] == '#' && final == '8') {
    Decaln();
    return;
  }
  int slot = -1;
  switch (inter[0]) {
    case '(': slot = 0; break;
    case ')': slot = 1; break;
    case '*': slot = 2; break;
    case '+': slot = 3; break;
    default: return;
  }
  if (final == 'B')
    ConfigureCharset(slot, 0);
  else if (final == '0')
    ConfigureCharset(slot, 1);
}

void Terminal::CsiDispatch(const Params& p, std::uint8_t prefix, std::string_view inter, std::uint8_t final) {
  if (!inter.empty()) {
    if (inter == " " && final == 'q' && prefix == 0) {
      int ps = p.Get(0, 0);
      if (ps >= 0 && ps <= 6) SetCursorStyle(ps == 0 ? 0 : ps - 1);
    }
    return;
  }
  if (prefix == '?') {
    switch (final) {
      case 'h':
      case 'l':
        for (int i = 0; i < p.count; i++) {
          int mode = p.value[i];
          // 4 and 20 name the ANSI modes; their DEC private namesakes are others.
          if (mode < 0 || mode == 4 || mode == 20) continue;
          if (final == 'h')
            SetMode(mode);
          else
            UnsetMode(mode);
        }
        break;
      case 'J': eraseInDisplay(*this, p); break;  // selective erase: with no protected cells, the plain erase
      case 'K': eraseInLine(*this, p); break;
      case 'u':
        if (p.count == 0) ReportKeyboardMode();
        break;
      case 'm':
        if (p.Get(0, -1) == 4) ReportModifyOtherKeys();
        break;
      default: break;
    }
    return;
  }
  if (prefix == '>') {
    switch (final) {
      case 'c':
        if (p.Get(0, 0) == 0) IdentifyTerminal('>');
        break;
      case 'u': PushKeyboardMode(std::uint8_t(p.Get(0, 0) & 0x1F)); break;
      case 'm':
        if (p.Get(0, -1) == 4) SetModifyOtherKeys(p.Get(1, 0));
        break;
      default: break;
    }
    return;
  }
  if (prefix == '=') {
    if (final == 'u') SetKeyboardMode(std::uint8_t(p.Get(0, 0) & 0x1F), p.Get(1, 1) - 1);
    return;
  }
  if (prefix == '<') {
    if (final == 'u') PopKeyboardMode(p.Get(0, 1));
    return;
  }
  if (prefix != 0) return;

  switch (final) {
    case '@': InsertBlank(countParam(p, 0)); break;
    case 'A': MoveUp(countParam(p, 0)); break;
    case 'B':
    case 'e': MoveDown(countParam(p, 0)); break;
    case 'C':
    case 'a': MoveForward(countParam(p, 0)); break;
    case 'D': MoveBackward(countParam(p, 0)); break;
    case 'E': MoveDownCr(countParam(p, 0)); break;
    case 'F': MoveUpCr(countParam(p, 0)); break;
    case 'G':
    case '`': GotoCol(posParam(p, 0)); break;
    case 'H':
    case 'f': Goto(posParam(p, 0), posParam(p, 1)); break;
    case 'I': MoveForwardTabs(countParam(p, 0)); break;
    case 'J': eraseInDisplay(*this, p); break;
    case 'K': eraseInLine(*this, p); break;
    case 'L': InsertBlankLines(countParam(p, 0)); break;
    case 'M': DeleteLines(countParam(p, 0)); break;
    case 'P': DeleteChars(countParam(p, 0)); break;
    case 'S': ScrollUp(countParam(p, 0)); break;
    case 'T':
      if (p.count <= 1) ScrollDown(countParam(p, 0));  // with more it is mouse tracking
      break;
    case 'X': EraseChars(countParam(p, 0)); break;
    case 'Z': MoveBackwardTabs(countParam(p, 0)); break;
    case 'b': repeatPreceding(countParam(p, 0)); break;
    case 'c':
      if (p.Get(0, 0) == 0) IdentifyTerminal(0);
      break;
    case 'd': GotoLine(posParam(p, 0)); break;
    case 'g': {
      int m = p.Get(0, 0);
      if (m == 0)
        ClearTabs(0);
      else if (m == 3)
        ClearTabs(1);
      break;
    }
    case 'h':
    case 'l':
      for (int i = 0; i < p.count; i++) {
        int mode = p.value[i];
        if (mode != 4 && mode != 20) continue;
        if (final == 'h')
          SetMode(mode);
        else
          UnsetMode(mode);
      }
      break;
    case 'm': dispatchSGR(p); break;
    case 'n': DeviceStatus(p.Get(0, 0)); break;
    case 'r': SetScrollingRegion(p.Get(0, 1), p.Get(1, 1)); break;
    case 's': SaveCursorPosition(); break;
    case 'u': RestoreCursorPosition(); break;
    case 't':
      switch (p.Get(0, 0)) {
        case 14: TextAreaSizePixels(); break;
        case 16: CellSizePixels(); break;
        case 18: TextAreaSizeChars(); break;
        case 22: PushTitle(); break;
        case 23: PopTitle(); break;
        default: break;
      }
      break;
    default: break;
  }
}

// SGR: one attribute call per parameter, colours taking their arguments
// either as colon sub-parameters (38:2::r:g:b, 38:5:n) or as the following
// semicolon parameters (38;2;r;g;b, 38;5;n).
void Terminal::dispatchSGR(const Params& p) {
  if (Middleware* m = middleware_.get(); m && m->SetTerminalCharAttribute) {
    Attribute attrs[Params::kMax];
    int n = 0;
    auto set = [&](AttrKind k, Color c = {}) { attrs[n++] = Attribute{k, c}; };
    if (p.count == 0) set(AttrKind::Reset);
    parseSGR(p, set);
    for (int i = 0; i < n; i++) SetTerminalCharAttribute(attrs[i]);
    return;
  }
  // Without a hook, one lock for the whole sequence gives the same template.
  WriteLock l(mu_);
  applySGRLocked(p);
}

namespace {

// One attribute onto the current template. Always inlined: in the SGR path
// each call site passes a constant kind, so the choice folds away and the
// sequence costs one branch on its parameter instead of two.
[[gnu::always_inline]] inline void applyAttribute(Cell& t, AttrKind kind, Color color) {
  switch (kind) {
    case AttrKind::Reset: t = Cell(); break;
    case AttrKind::Bold: t.SetFlag(FlagBold); break;
    case AttrKind::Dim: t.SetFlag(FlagDim); break;
    case AttrKind::Italic: t.SetFlag(FlagItalic); break;
    case AttrKind::Underline: t.ClearFlag(kUnderlineFlags), t.SetFlag(FlagUnderline); break;
    case AttrKind::DoubleUnderline: t.ClearFlag(kUnderlineFlags), t.SetFlag(FlagDoubleUnderline); break;
    case AttrKind::CurlyUnderline: t.ClearFlag(kUnderlineFlags), t.SetFlag(FlagCurlyUnderline); break;
    case AttrKind::DottedUnderline: t.ClearFlag(kUnderlineFlags), t.SetFlag(FlagDottedUnderline); break;
    case AttrKind::DashedUnderline: t.ClearFlag(kUnderlineFlags), t.SetFlag(FlagDashedUnderline); break;
    case AttrKind::CancelUnderline: t.ClearFlag(kUnderlineFlags); break;
    case AttrKind::BlinkSlow: t.SetFlag(FlagBlinkSlow); break;
    case AttrKind::BlinkFast: t.SetFlag(FlagBlinkFast); break;
    case AttrKind::Reverse: t.SetFlag(FlagReverse); break;
    case AttrKind::Hidden: t.SetFlag(FlagHidden); break;
    case AttrKind::Strike: t.SetFlag(FlagStrikethrough); break;
    case AttrKind::CancelBold: t.ClearFlag(FlagBold); break;
    case AttrKind::CancelBoldDim: t.ClearFlag(FlagBold | FlagDim); break;
    case AttrKind::CancelItalic: t.ClearFlag(FlagItalic); break;
    case AttrKind::CancelBlink: t.ClearFlag(FlagBlinkSlow | FlagBlinkFast); break;
    case AttrKind::CancelReverse: t.ClearFlag(FlagReverse); break;
    case AttrKind::CancelHidden: t.ClearFlag(FlagHidden); break;
    case AttrKind::CancelStrike: t.ClearFlag(FlagStrikethrough); break;
    case AttrKind::Foreground: t.Fg = color.IsNone() ? Color::Named(kNamedForeground) : color; break;
    case AttrKind::Background: t.Bg = color.IsNone() ? Color::Named(kNamedBackground) : color; break;
    case AttrKind::UnderlineColor: t.UnderlineColor = color; break;
  }
}

}  // namespace

void Terminal::setAttributeLocked(Attribute a) { applyAttribute(template_.cell, a.kind, a.color); }

// Each attribute is applied as it is read.
void Terminal::applySGRLocked(const Params& p) {
  headlessterm::Cell& t = template_.cell;
  auto apply = [&t](AttrKind k, Color c = {}) { applyAttribute(t, k, c); };
  if (p.count == 0) apply(AttrKind::Reset);
  parseSGR(p, apply);
}

template <class Set>
void Terminal::parseSGR(const Params& p, Set&& set) {
  int i = 0;
  while (i < p.count) {
    int v = std::max(p.value[i], 0);
    int j = i + 1;  // first parameter after this one and its sub-parameters
    while (j < p.count && p.IsSub(j)) j++;
    int nsub = j - i - 1;
    auto sub = [&](int k) { return k < nsub ? p.value[i + 1 + k] : -1; };
    int next = j;
    switch (v) {
      case 0: set(AttrKind::Reset); break;
      case 1: set(AttrKind::Bold); break;
      case 2: set(AttrKind::Dim); break;
      case 3: set(AttrKind::Italic); break;
      case 4:
        switch (nsub > 0 ? sub(0) : -1) {
          case 0: set(AttrKind::CancelUnderline); break;
          case 2: set(AttrKind::DoubleUnderline); break;
          case 3: set(AttrKind::CurlyUnderline); break;
          case 4: set(AttrKind::DottedUnderline); break;
          case 5: set(AttrKind::DashedUnderline); break;
          default: set(AttrKind::Underline); break;
        }
        break;
      case 5: set(AttrKind::BlinkSlow); break;
      case 6: set(AttrKind::BlinkFast); break;
      case 7: set(AttrKind::Reverse); break;
      case 8: set(AttrKind::Hidden); break;
      case 9: set(AttrKind::Strike); break;
      case 21: set(AttrKind::CancelBold); break;
      case 22: set(AttrKind::CancelBoldDim); break;
      case 23: set(AttrKind::CancelItalic); break;
      case 24: set(AttrKind::CancelUnderline); break;
      case 25: set(AttrKind::CancelBlink); break;
      case 27: set(AttrKind::CancelReverse); break;
      case 28: set(AttrKind::CancelHidden); break;
      case 29: set(AttrKind::CancelStrike); break;
      case 39: set(AttrKind::Foreground, Color::Named(kNamedForeground)); break;
      case 49: set(AttrKind::Background, Color::Named(kNamedBackground)); break;
      case 59: set(AttrKind::UnderlineColor); break;
      case 38:
      case 48:
      case 58: {
        AttrKind kind = v == 38 ? AttrKind::Foreground : v == 48 ? AttrKind::Background : AttrKind::UnderlineColor;
        bool ok = false;
        Color c;
        auto byte = [](int x) { return x < 0 ? 0 : x; };
        if (nsub > 0) {
          int sel = sub(0);
          if (sel == 5 && nsub >= 2 && sub(1) >= 0 && sub(1) <= 255) {
            c = Color::Indexed(sub(1));
            ok = true;
          } else if (sel == 2 && nsub >= 4) {
            // 38:2:r:g:b or 38:2:colourspace:r:g:b
            int base = nsub >= 5 ? 2 : 1;
            int r = byte(sub(base)), g = byte(sub(base + 1)), b = byte(sub(base + 2));
            if (r <= 255 && g <= 255 && b <= 255) {
              c = Color::RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
              ok = true;
            }
          }
        } else if (j >= p.count) {
          ok = true;  // no colour at all: the default
        } else {
          int sel = p.value[j];
          if (sel == 5) {
            next = std::min(j + 2, p.count);
            int n = j + 1 < p.count ? p.value[j + 1] : -1;
            if (n >= 0 && n <= 255) {
              c = Color::Indexed(n);
              ok = true;
            }
          } else if (sel == 2) {
            next = std::min(j + 4, p.count);
            if (j + 3 < p.count) {
              int r = byte(p.value[j + 1]), g = byte(p.value[j + 2]), b = byte(p.value[j + 3]);
              if (r <= 255 && g <= 255 && b <= 255) {
                c = Color::RGB(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b));
                ok = true;
              }
            }
          } else {
            // An unknown colour form: the rest of the sequence cannot be read.
            return;
          }
          while (next < p.count && p.IsSub(next)) next++;
        }
        if (ok) set(kind, c);
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          set(AttrKind::Foreground, Color::Named(v - 30));
        } else if (v >= 40 && v <= 47) {
          set(AttrKind::Background, Color::Named(v - 40));
        } else if (v >= 90 && v <= 97) {
          set(AttrKind::Foreground, Color::Named(v - 90 + 8));
        } else if (v >= 100 && v <= 107) {
          set(AttrKind::Background, Color::Named(v - 100 + 8));
        }
        break;
    }
    i = next;
  }
}

void Terminal::OscDispatch(std::string_view data, std::string_view terminator, bool overflowed) {
  (void)terminator;
  if (overflowed) return;  // a cut-off string would carry a wrong value
  std::size_t semi = data.find(';');
  std::string_view num = data.substr(0, semi);
  if (num.empty() || num.size() > 5 ||
      !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  int code = std::stoi(std::string(num));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : data.substr(semi + 1);
  switch (code) {
    case 0:
    case 2: {
      std::string title;
      for (char c : rest)
        if (c != ';') title.push_back(c);
      auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      std::size_t b = 0, e = title.size();
      while (b < e && isSpace(title[b])) b++;
      while (e > b && isSpace(title[e - 1])) e--;
      SetTitle(std::string_view(title).substr(b, e - b));
      break;
    }
    case 133: dispatchPromptMark(rest); break;
    default: dispatchOSC(code, rest, terminator); break;
  }
}

void Terminal::DcsDispatch(const Params& p, std::uint8_t prefix, std::string_view inter, std::uint8_t final,
                           std::string_view data, bool overflowed) {
  // A cut-off sixel string would draw a wrong image.
  if (final == 'q' && prefix == 0 && inter.empty() && !overflowed) dispatchSixel(p, data);
}

void Terminal::StringDispatch(StringKind kind, std::string_view data, bool overflowed) {
  if (overflowed) return;
  switch (kind) {
    case StringKind::APC: ApplicationCommandReceived(data); break;
    case StringKind::PM: PrivacyMessageReceived(data); break;
    case StringKind::SOS: StartOfStringReceived(data); break;
    default: break;
  }
}

}  // namespace vormel::headlessterm
