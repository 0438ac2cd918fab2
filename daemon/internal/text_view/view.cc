/*
 * Turns a headless terminal's output into plain text lines and hands them out incrementally. A
 * snapshot is the log of rows scrolled off the top plus the screen rows above the cursor, with the
 * cursor row as the unfinished line. emittedLines_ and emittedPending_ record what Delta, Tail and
 * MarkEmitted have handed out. Resize records the emitted text as ink before reflow, and
 * rebaseEmitted finds the same point afterwards; inside the alternate screen that step waits until
 * the screen is left.
 */
#include "daemon/internal/text_view/view.h"

#include <algorithm>

#include "headless-term/cell.h"

namespace vormel::text_view {

namespace {

constexpr std::size_t kKeepLines = 256;

// Wide-character spacers are skipped, empty cells become spaces and trailing spaces are cut, so a
// blank row yields an empty string.
std::u32string rowText(const screen::Row& row) {
  std::u32string s;
  s.reserve(row.size());
  for (const screen::Cell& c : row) {
    if (c.WideSpacer) continue;
    s.push_back(c.Rune == 0 ? U' ' : char32_t(c.Rune));
  }
  while (!s.empty() && s.back() == U' ') s.pop_back();
  return s;
}

void appendText(std::string& out, std::u32string_view s) {
  for (char32_t c : s) headlessterm::AppendUTF8(out, std::int32_t(c));
}

bool startsWith(const std::u32string& s, const std::u32string& prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

}  // namespace

View::View(int cols, int rows) {
  // The first callback logs each row scrolled off the top; the second drops the newest logged row
  // again.
  vt_ = screen::NewVTWithScrollLog(
      cols, rows, [this](screen::Row r) { scrolled_.push_back(rowText(r)); },
      [this] {
        if (!scrolled_.empty()) scrolled_.pop_back();
      });
}

void View::Feed(std::string_view bytes) { vt_->Feed(bytes); }

View::Snapshot View::rawSnapshot() {
  if (auto* f = dynamic_cast<screen::TranscriptDurableFlusher*>(vt_.get()))
    f->FlushTranscriptDurable();
  else if (auto* f2 = dynamic_cast<screen::TranscriptFlusher*>(vt_.get()))
    f2->FlushTranscript();
  Snapshot s;
  // In the alternate screen only already emitted text is returned, so output stays frozen there.
  if (vt_->InAltScreen()) {
    std::size_t k = std::min(emittedLines_, scrolled_.size());
    s.lines.assign(scrolled_.begin(), scrolled_.begin() + std::ptrdiff_t(k));
    s.cur = emittedPending_;
    return s;
  }
  std::vector<screen::Row> screen = vt_->Screen();
  int rows = int(screen.size());
  // A cursor row clamped to rows means there is no cursor line, and the first OwedRows screen rows
  // are skipped. For example, 3 logged rows, none owed and the cursor on row 2 give 5 lines.
  int c = std::clamp(std::get<0>(vt_->Cursor()), 0, rows);
  int owed = 0;
  if (auto* o = dynamic_cast<screen::OwedRowsReader*>(vt_.get())) owed = o->OwedRows();
  s.lines = scrolled_;
  for (int r = owed; r < c; r++) s.lines.push_back(rowText(screen[std::size_t(r)]));
  if (c < rows) s.cur = rowText(screen[std::size_t(c)]);
  return s;
}

View::Snapshot View::snapshot() {
  // A mark taken by a resize in the alternate screen is rebased once, on the first snapshot after
  // leaving it.
  if (altMark_ && !vt_->InAltScreen()) {
    Mark m = std::move(*altMark_);
    altMark_.reset();
    Snapshot raw = rawSnapshot();
    rebaseEmitted(raw.lines, raw.cur, std::move(m));
    return raw;
  }
  return rawSnapshot();
}

// Ink: the characters other than space, each with how it follows the
// previous one.
static std::vector<std::pair<char32_t, int>> inkOf(const std::u32string& s) {
  std::vector<std::pair<char32_t, int>> ink;
  bool any = false;
  bool prevInk = false;
  for (char32_t c : s) {
    if (c == U' ') {
      prevInk = false;
      continue;
    }
    // Gap 0 starts the string, 1 follows ink directly, and 2 follows spaces: "ab c" gives a/0,
    // b/1, c/2.
    ink.emplace_back(c, !any ? 0 : (prevInk ? 1 : 2));
    any = true;
    prevInk = true;
  }
  return ink;
}

View::Mark View::markEmitted(const std::vector<std::u32string>& lines) const {
  Mark m;
  std::size_t k = std::min(lines.size(), emittedLines_);
  for (std::size_t i = 0; i < k; i++)
    for (auto [r, g] : inkOf(lines[i])) m.ink.push_back(InkRune{r, g});
  m.pendingAt = m.ink.size();
  for (auto [r, g] : inkOf(emittedPending_)) m.ink.push_back(InkRune{r, g});
  m.pending = emittedPending_;
  // Trailing blank lines are counted only when nothing is pending, since ink cannot show them.
  if (emittedPending_.empty()) {
    for (std::size_t i = k; i > 0 && lines[i - 1].empty(); i--) m.blanks++;
  }
  return m;
}

// p counts the mark ink consumed so far. Lines that fall within the mark count as emitted, and the
// first line running past it becomes pending, cut after the last emitted ink. With 3 runes left,
// "ab cde" leaves "ab c".
void View::rebaseEmitted(const std::vector<std::u32string>& lines, const std::u32string& cur, Mark mark) {
  emittedLines_ = 0;
  emittedPending_.clear();
  std::size_t p = 0;
  std::vector<InkRune> prev;
  bool hasPrev = false;
  std::size_t markLen = mark.ink.size();

  auto toInk = [](const std::u32string& s) {
    std::vector<InkRune> out;
    for (auto [r, g] : inkOf(s)) out.push_back(InkRune{r, g});
    return out;
  };
  // Agreement over the shorter of the two; a line start in one may be a
  // wrap point in the other.
  auto agree = [](const std::vector<InkRune>& a, const InkRune* b, std::size_t bn) {
    std::size_t n = std::min(a.size(), bn);
    for (std::size_t i = 0; i < n; i++) {
      if (a[i].r != b[i].r) return false;
      if (a[i].gap != 0 && b[i].gap != 0 && a[i].gap != b[i].gap) return false;
    }
    return true;
  };
  auto unconsumed = [&](std::size_t at) {
    // At pendingAt the old pending text returns verbatim; anywhere else only its runes come back,
    // without spaces.
    if (at == mark.pendingAt) return mark.pending;
    std::u32string s;
    for (std::size_t i = at; i < markLen; i++) s.push_back(mark.ink[i].r);
    return s;
  };
  auto inkPrefix = [](const std::u32string& s, std::size_t r) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); i++) {
      if (s[i] != U' ' && ++seen == r) return s.substr(0, i + 1);
    }
    return s;
  };
  auto stopAt = [&](const std::u32string& s) {
    if (markLen <= p) {
      emittedPending_.clear();
      return;
    }
    emittedPending_ = inkPrefix(s, markLen - p);
  };

  for (const std::u32string& line : lines) {
    std::vector<InkRune> ink = toInk(line);
    // Blank lines count as emitted while mark ink remains, then only up to mark.blanks. The next
    // blank line after that stops the walk with nothing pending.
    if (ink.empty()) {
      if (p < markLen) {
        emittedLines_++;
        continue;
      }
      if (mark.blanks > 0) {
        if (p == markLen) mark.blanks--;
        emittedLines_++;
        continue;
      }
      stopAt(line);
      return;
    }
    if (p < markLen && !agree(ink, mark.ink.data() + p, markLen - p)) {
      // A mismatch is excused only for a row repeating the previous one; otherwise the rest of the
      // mark becomes the pending text.
      if (hasPrev && ink.size() == prev.size() && agree(ink, prev.data(), prev.size())) {
        emittedLines_++;  // a repeated row, already handed out
        continue;
      }
      emittedPending_ = unconsumed(p);
      return;
    }
    if (p + ink.size() <= markLen) {
      emittedLines_++;
      p += ink.size();
      prev = std::move(ink);
      hasPrev = true;
      continue;
    }
    stopAt(line);
    return;
  }
  std::vector<InkRune> curInk = toInk(cur);
  if (p < markLen && !agree(curInk, mark.ink.data() + p, markLen - p)) {
    emittedPending_ = unconsumed(p);
    return;
  }
  stopAt(cur);
}

void View::remember(const std::vector<std::u32string>& lines) {
  // The lines are kept outside the alternate screen for a resize made inside it, whose snapshot
  // lacks the emitted screen rows.
  if (!vt_->InAltScreen()) emittedRows_ = lines;
}

void View::trim() {
  // Trimming waits while an alternate-screen mark is pending, since the mark's ink starts at the
  // first emitted line. Otherwise, emittedLines_ 300 with 280 logged drops 44 lines, leaving 256.
  if (emittedLines_ <= kKeepLines || altMark_) return;
  std::size_t k = std::min(scrolled_.size(), emittedLines_ - kKeepLines);
  if (k == 0) return;
  scrolled_.erase(scrolled_.begin(), scrolled_.begin() + std::ptrdiff_t(k));
  emittedRows_.erase(emittedRows_.begin(), emittedRows_.begin() + std::ptrdiff_t(std::min(k, emittedRows_.size())));
  emittedLines_ -= k;
}

std::string View::Delta() {
  Snapshot s = snapshot();
  std::string out;
  // The first new line continues the pending text when it starts with it; otherwise a line feed
  // closes the pending text first. For example, pending "$ ec" and line "$ echo hi" write "ho hi"
  // and a line feed.
  if (emittedLines_ < s.lines.size()) {
    const std::u32string& line = s.lines[emittedLines_];
    if (startsWith(line, emittedPending_)) {
      appendText(out, std::u32string_view(line).substr(emittedPending_.size()));
    } else {
      if (!emittedPending_.empty()) out.push_back('\n');
      appendText(out, line);
    }
    out.push_back('\n');
    for (std::size_t i = emittedLines_ + 1; i < s.lines.size(); i++) {
      appendText(out, s.lines[i]);
      out.push_back('\n');
    }
    emittedLines_ = s.lines.size();
    emittedPending_.clear();
  }
  // A cursor row that no longer starts with the pending text writes nothing and keeps pending as
  // it was.
  if (startsWith(s.cur, emittedPending_)) {
    appendText(out, std::u32string_view(s.cur).substr(emittedPending_.size()));
    emittedPending_ = s.cur;
  }
  remember(s.lines);
  trim();
  return out;
}

std::string View::Tail(int n) {
  Snapshot s = snapshot();
  std::vector<const std::u32string*> items;
  for (const auto& l : s.lines) items.push_back(&l);
  bool withCur = !s.cur.empty();
  if (withCur) items.push_back(&s.cur);
  std::size_t from = 0;
  // A negative n, or one at least the item count, keeps every item. The cursor line gets no line
  // feed.
  if (n >= 0 && std::size_t(n) < items.size()) from = items.size() - std::size_t(n);
  std::string out;
  for (std::size_t i = from; i < items.size(); i++) {
    appendText(out, *items[i]);
    if (!(withCur && i + 1 == items.size())) out.push_back('\n');
  }
  emittedLines_ = s.lines.size();
  emittedPending_ = s.cur;
  remember(s.lines);
  trim();
  return out;
}

void View::MarkEmitted() {
  Snapshot s = snapshot();
  emittedLines_ = s.lines.size();
  emittedPending_ = s.cur;
  remember(s.lines);
  trim();
}

void View::Resize(int cols, int rows) {
  Snapshot s = snapshot();
  if (vt_->InAltScreen()) {
    // Only the first resize in the alternate screen takes a mark. The rebase waits for the first
    // snapshot after leaving.
    if (!altMark_) altMark_ = markEmitted(emittedRows_);
    vt_->Resize(cols, rows);
    return;
  }
  Mark mark = markEmitted(s.lines);
  vt_->Resize(cols, rows);
  Snapshot raw = rawSnapshot();
  rebaseEmitted(raw.lines, raw.cur, std::move(mark));
}

}  // namespace vormel::text_view
