/*
 * Builds the text written into a session's terminal when it is re-established or downgraded to a
 * plain login shell. On wide terminals this is a coloured band: a fixed-width label cell, a body
 * of items fitted to the width and an optional right-hand note. On terminals of 20 columns or
 * fewer it is a single dimmed line. reestablishText picks the message from the resume decision
 * kind and markerCommand quotes and caps the command shown. usedRows replays saved screen bytes in
 * a terminal model to find the rows in use, so bandLift can scroll them out of view before the
 * band is drawn, while downText and downSince give how long the session was down from the
 * scrollback file's modification time.
 */
#include "daemon/internal/tenant/pty/markers.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/screen/model.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/tenant/pty/resume.h"

namespace vormel::tenant::pty {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kBottomLeft = "\x1b[999;1H";
// Widths at or below this get the single-line marker instead of a band.
constexpr int kLineOnlyCols = 20;
// The label is padded to this many characters, so band bodies line up whatever the label.
constexpr std::size_t kLabelPart = 17;
// Marker text is cut after this many characters, with an ellipsis.
constexpr std::size_t kMarkerCap = 119;

// Counts code points, not bytes or display columns.
int Chars(std::string_view s) { return int(unicode::RuneCount(s)); }

// The first n characters.
std::string FirstChars(std::string_view s, int n) {
  // An undecodable byte counts as one character, so the loop always advances and stops at the end
  // of s.
  std::size_t at = 0;
  for (int i = 0; i < n && at < s.size(); ++i) at += std::size_t(std::max(1, unicode::DecodeRune(s.substr(at)).size));
  return std::string(s.substr(0, at));
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

noticeBand ReestablishedBand() {
  return noticeBand{.body_style = "\x1b[0;48;2;58;63;74;38;2;214;218;226m",
                    .label_style = "\x1b[1;48;2;154;163;178;38;2;30;34;40m",
                    .label = "⇄ re-established"};
}

noticeBand DowngradeBand() {
  return noticeBand{.body_style = "\x1b[0;48;2;74;63;38;38;2;243;230;200m",
                    .label_style = "\x1b[1;48;2;229;192;123;38;2;42;33;16m",
                    .label = "⚠ system shell"};
}

// An empty line also counts as blank.
bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

}  // namespace

// The right-hand note is kept only when every item fits with it plus two spaces: joined chars +
// right chars + 2 <= room. Otherwise items are dropped from the end until the rest fits, keeping
// at least one, and a single item still too long is cut to room - 1 characters plus an ellipsis.
// Example: items {"abc", "defgh"} and room 8 give "abc · defgh" (11 chars), so "defgh" is dropped
// and "abc" is shown.
std::pair<std::string, std::string> fitNotice(const std::vector<std::string>& items, const std::string& right,
                                              int room) {
  std::vector<std::string> kept = items;
  std::string joined = Join(kept, " · ");
  if (!right.empty() && room >= Chars(joined) + Chars(right) + 2) return {joined, right};
  while (kept.size() > 1 && Chars(joined) > room) {
    kept.pop_back();
    joined = Join(kept, " · ");
  }
  if (Chars(joined) <= room) return {joined, ""};
  if (room <= 0) return {"", ""};
  return {FirstChars(joined, room - 1) + std::string(kEllipsis), ""};
}

// The cell is a space, the label padded to 17 characters and a space. For "⇄ re-established" (16
// chars) that is 19, so a width of 80 leaves room 80 - 19 - 2 = 59 for the body. The 2 are the
// spaces around it, and fill pads between the left text and the right note.
std::string noticeBand::render(int width) const {
  std::string cell = " " + label;
  for (int n = Chars(label); n < int(kLabelPart); ++n) cell += ' ';
  cell += ' ';
  int room = std::max(0, width - Chars(cell) - 2);
  auto [left, r] = fitNotice(items, right, room);
  int fill = room - Chars(left) - Chars(r);
  std::string out = label_style + cell + body_style + " " + left;
  if (fill > 0) out.append(std::size_t(fill), ' ');
  out += r;
  out += " ";
  out += kReset;
  return out;
}

// Only words made entirely of these characters are shown unquoted; an empty word is never plain
// and so gets quoted.
bool isPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Control characters, DEL and undecodable bytes are shown as \xNN escapes, each counting four
// characters. The last piece is always kept, so 120 plain characters come out whole. With 121, the
// 120th would pass the 119 cap and is not last, so 119 characters plus an ellipsis are returned.
std::string capMarkerText(std::string_view text) {
  std::string out;
  std::size_t written = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto d = unicode::DecodeRune(text.substr(at));
    std::size_t size = std::size_t(std::max(1, d.size));
    std::string piece;
    if ((d.rune == unicode::kRuneError && d.size <= 1) || d.rune < 0x20 || d.rune == 0x7f) {
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      size = 1;
    } else {
      piece = std::string(text.substr(at, size));
    }
    std::size_t chars = std::size_t(Chars(piece));
    bool last = at + size >= text.size();
    if (!last && written + chars > kMarkerCap) {
      out += kEllipsis;
      return out;
    }
    out += piece;
    written += chars;
    at += size;
  }
  return out;
}

std::string markerCommand(std::string_view shell_name, const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  // Each word that is not plain is quoted on its own for the named shell before the words are
  // joined and capped.
  for (const auto& w : argv) words.push_back(isPlainWord(w) ? w : quoteFor(shell_name, {w}));
  return capMarkerText(Join(words, " "));
}

std::string reestablishText(resume_plan::Kind kind, const std::vector<std::string>& argv, std::string_view text,
                            std::string_view shell_name) {
  using namespace resume_plan;
  switch (kind) {
    case KindResume:
    case KindRestart:
    case KindRestartFolderMissing: {
      std::string c = markerCommand(shell_name, argv);
      // When the shell is not one resume works with, every command kind reports that nothing was
      // restarted on it.
      if (!resumeShell(shell_name)) {
        return fmt::format("not restarted on {}: {}", capMarkerText(shell_name), c);
      }
      if (kind == KindResume) return "resumed: " + c;
      if (kind == KindRestart) return "restarted: " + c;
      return "restarted: " + c + " · conversation folder missing";
    }
    case KindWasRunning: return "was running: " + capMarkerText(text) + ", not restarted";
    // Any other kind has no message; the marker then shows only the label and the downtime.
    default: return "";
  }
}

std::string reestablishMarkerIn(resume_plan::Kind kind, const std::vector<std::string>& argv, std::string_view text,
                                std::string_view shell_name, int cols, int rows, int used, std::chrono::seconds down) {
  std::string t = reestablishText(kind, argv, text, shell_name);
  // Narrow terminals get one dimmed line, with the message added when there is one.
  if (cols <= kLineOnlyCols) {
    if (t.empty()) return "\r\n\x1b[2m── session re-established ──\x1b[0m\r\n";
    return "\r\n\x1b[2m── session re-established · " + t + " ──\x1b[0m\r\n";
  }
  noticeBand band = ReestablishedBand();
  if (!t.empty()) band.items = {t};
  band.right = downText(down);
  // The lift first scrolls the used rows away, so the band lands at the top of a cleared screen;
  // two line breaks follow it.
  return bandLift(rows, used) + band.render(cols) + "\r\n\r\n";
}

std::string reestablishMarkerAfter(std::string_view ring, std::string_view shell_name, int cols, int rows,
                                   std::chrono::seconds down, const resume_plan::Decision& d) {
  // The used rows are measured from the ring bytes at the same size the band will be drawn in.
  return reestablishMarkerIn(d.Kind, d.Argv, d.Text, shell_name, cols, rows, usedRows(ring, cols, rows), down);
}

std::string downgradeMarker(const std::string& user, std::uint16_t cols) {
  if (cols <= kLineOnlyCols) {
    return fmt::format(
        "\r\n\x1b[2m── no desktop session for {}: running as a plain login shell (no Keychain / GUI tools) — "
        "re-attach after desktop login to restore ──\x1b[0m\r\n",
        user);
  }
  // Unlike the re-establish marker, no lift is written before this band.
  noticeBand band = DowngradeBand();
  band.items = {"no desktop session for " + user, "no Keychain / GUI tools"};
  band.right = "re-attach after desktop login to restore";
  return band.render(cols) + "\r\n\r\n";
}

// Returns -1 for sizes too small to measure, which bandLift treats as unknown. A trailing move to
// the bottom-left is stripped so the cursor shows where content ended. used is the cursor row plus
// one when the cursor is past column 0, and any non-blank line at or below it raises the result to
// that line's index plus one.
int usedRows(std::string_view bytes, int cols, int rows) {
  if (cols < 1 || rows < 2) return -1;
  if (bytes.ends_with(kBottomLeft)) bytes.remove_suffix(kBottomLeft.size());
  auto m = screen::NewVTWithTranscript(cols, rows, nullptr);
  m->Feed(bytes);
  auto [row, col, visible] = m->Cursor();
  (void)visible;
  int used = row + (col > 0 ? 1 : 0);
  std::string text = screen::PlainText(*m);
  int last = -1, i = 0;
  for (std::size_t at = 0;; ++i) {
    auto nl = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (i >= used && !IsBlank(line)) last = i;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return last >= 0 ? last + 1 : used;
}

std::string bandLift(int rows, int used) {
  // With unknown sizes it falls back to three line breaks. Otherwise it moves to the last row,
  // writes used + 2 newlines to scroll the used rows off the top, then homes the cursor and clears
  // to the end of the screen. Example: rows 24 and used 5 give a move to row 24 and 7 newlines.
  if (rows < 2 || used < 0) return "\r\n\r\n\r\n";
  return fmt::format("\x1b[{};1H", rows) + std::string(std::size_t(used + 2), '\n') + "\x1b[1;1H\x1b[J";
}

// The largest unit that fits is shown, plus the next smaller unit when it is non-zero. 3725 s
// gives "after 1h 2m", 59 s gives "after 59s", and 0 or a negative value gives "".
std::string downText(std::chrono::seconds d) {
  struct Unit {
    std::int64_t secs;
    char letter;
  };
  static constexpr Unit units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::int64_t s = d.count();
  for (std::size_t i = 0; i < std::size(units); ++i) {
    if (s < units[i].secs) continue;
    std::string out = fmt::format("after {}{}", s / units[i].secs, units[i].letter);
    if (i + 1 < std::size(units)) {
      std::int64_t rest = (s % units[i].secs) / units[i + 1].secs;
      if (rest > 0) out += fmt::format(" {}{}", rest, units[i + 1].letter);
    }
    return out;
  }
  return "";
}

std::chrono::seconds downSince(const std::string& dir, std::int64_t now) {
  struct stat st{};
  // A missing scrollback file gives 0, which downText renders as no note. now is compared in whole
  // seconds with the file's modification time.
  if (::stat((dir + "/scrollback").c_str(), &st) != 0) return std::chrono::seconds(0);
  return std::chrono::seconds(now - st.st_mtim.tv_sec);
}

}  // namespace vormel::tenant::pty
