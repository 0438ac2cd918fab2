/*
 * Splits the values of a unit's ExecStart= lines into argument words, either bare or in the
 * renderer's double-quoted form. ExecStartLines picks and numbers the lines, and SplitExecStart
 * walks one value, handing each opening quote to QuotedWord. ExecStartArgvs and ExecStartProblems
 * run both steps over a whole unit. Each failure is built by ParseError as "<reason> (byte N)"
 * wrapping one of five kinds. ExecStartReason finds that node again in a wrapped chain and drops
 * the offset.
 */
#include "daemon/internal/service_unit/exec_start.h"

#include <fmt/format.h>

#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/paths/text.h"

namespace vormel::service_unit {

const errors::Error ErrUnterminatedQuote = errors::New("unterminated quote");
const errors::Error ErrUnsupportedEscape = errors::New("unsupported escape");
const errors::Error ErrTextAfterQuote = errors::New("text after closing quote");
const errors::Error ErrUnescapedPercent = errors::New("unescaped %");
const errors::Error ErrUnescapedDollar = errors::New("unescaped $");

namespace {

constexpr std::string_view kPrefix = "ExecStart=";

// The kinds FindParseError recognises; a kind missing from this list makes ExecStartReason return
// the whole wrapped text instead of the reason.
const errors::Error* const kKinds[] = {&ErrUnterminatedQuote, &ErrUnsupportedEscape, &ErrTextAfterQuote,
                                       &ErrUnescapedPercent, &ErrUnescapedDollar};

std::string OffsetSuffix(std::size_t offset) { return fmt::format(" (byte {})", offset); }

// Keeping the offset in the text leaves the kind itself comparable with errors::Is;
// ErrUnescapedDollar at 1 gives "unescaped $ (byte 1)".
errors::Error ParseError(const errors::Error& kind, std::size_t offset, std::string reason) {
  return errors::WrapAll(reason + OffsetSuffix(offset), {kind});
}

bool IsKind(const errors::Error& e) {
  for (const errors::Error* k : kKinds) {
    if (e.SameAs(*k)) return true;
  }
  return false;
}

// The ExecStart error in err's chain: the node that wraps a kind directly.
const errors::Error* FindParseError(const errors::Error& err) {
  // Direct causes are checked before any descent, so the outermost node that wraps a kind wins;
  // the returned pointer lives only as long as err.
  for (const errors::Error& c : err.Causes()) {
    if (IsKind(c)) return &err;
  }
  for (const errors::Error& c : err.Causes()) {
    if (const errors::Error* found = FindParseError(c)) return found;
  }
  return nullptr;
}

std::size_t CharSize(std::string_view text, std::size_t offset) {
  int n = unicode::DecodeRune(text.substr(offset)).size;
  // A non-positive size is taken as 1, so callers always move forward.
  return n > 0 ? std::size_t(n) : 1;
}

// One quoted word from the opening quote at `start`; `end` is set to the
// offset after the closing quote.
errors::Result<std::string> QuotedWord(std::string_view v, std::size_t start, std::size_t& end) {
  std::string word;
  std::size_t i = start + 1;
  while (i < v.size()) {
    char c = v[i];
    if (c == '"') {
      // A closing quote must be followed by white space or the end of the value; `"/bin/x"y` fails
      // here with the offset of y, 8.
      if (i + 1 < v.size() && !IsSpaceAt(v, i + 1)) {
        return errors::Fail(ParseError(ErrTextAfterQuote, i + 1, ErrTextAfterQuote.Text()));
      }
      end = i + 1;
      return word;
    }
    if (c == '\\') {
      if (i + 1 >= v.size()) {
        return errors::Fail(ParseError(ErrUnsupportedEscape, i, "unsupported escape at end of line"));
      }
      char next = v[i + 1];
      if (next != '"' && next != '\\') {
        std::string reason = "unsupported escape \\";
        unicode::EncodeRune(reason, unicode::DecodeRune(v.substr(i + 1)).rune);
        return errors::Fail(ParseError(ErrUnsupportedEscape, i, std::move(reason)));
      }
      word += next;
      i += 2;
      continue;
    }
    if (c == '$' || c == '%') {
      // A doubled `$` or `%` stands for one, so "50%%" yields 50%. A single one, even at the very
      // end, is an error at its own offset.
      if (i + 1 < v.size() && v[i + 1] == c) {
        word += c;
        i += 2;
        continue;
      }
      const errors::Error& kind = c == '$' ? ErrUnescapedDollar : ErrUnescapedPercent;
      return errors::Fail(ParseError(kind, i, kind.Text()));
    }
    word += c;
    ++i;
  }
  // Running out of text reports the opening quote's offset, e.g. byte 2 for `a "bc`.
  return errors::Fail(ParseError(ErrUnterminatedQuote, start, ErrUnterminatedQuote.Text()));
}

}  // namespace

bool IsSpaceAt(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return false;
  unsigned char b = static_cast<unsigned char>(text[offset]);
  if (b < 0x80) return b == ' ' || (b >= '\t' && b <= '\r');
  unicode::Decoded d = unicode::DecodeRune(text.substr(offset));
  // A lone invalid byte decodes as the error rune with size 1 and counts as text, so a stray 0x85
  // byte is never taken for U+0085.
  if (d.rune == unicode::kRuneError && d.size == 1) return false;
  return unicode::IsWhiteSpace(d.rune);
}

std::vector<ExecStartLine> ExecStartLines(std::string_view unit) {
  std::vector<ExecStartLine> out;
  int number = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = unit.find('\n', pos);
    // The last piece runs to the end of unit, so a final line without a newline is still read; a
    // trailing newline yields one more empty piece that only raises the count.
    std::string_view piece = unit.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++number;
    // Trimming lets indented lines match and removes the carriage return of a CRLF line; the
    // prefix match stays case-sensitive, so execstart= is skipped.
    piece = paths::TrimSpace(piece);
    if (piece.starts_with(kPrefix)) out.push_back({number, std::string(piece.substr(kPrefix.size()))});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

errors::Result<std::vector<std::string>> SplitExecStart(std::string_view value) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < value.size()) {
    if (IsSpaceAt(value, i)) {
      i += CharSize(value, i);
      continue;
    }
    // A quote opens a quoted word only at a word's start; inside a bare word it is a literal byte,
    // like `%`, `$` and `\`.
    if (value[i] == '"') {
      std::size_t end = 0;
      auto word = QuotedWord(value, i, end);
      if (!word) return errors::Fail(word.error());
      words.push_back(std::move(*word));
      i = end;
      continue;
    }
    // The bare word runs to the next white space, stepping by whole characters so a multi-byte
    // blank such as U+00A0 ends it.
    std::size_t start = i;
    while (i < value.size() && !IsSpaceAt(value, i)) i += CharSize(value, i);
    words.emplace_back(value.substr(start, i - start));
  }
  return words;
}

std::vector<std::vector<std::string>> ExecStartArgvs(std::string_view unit) {
  std::vector<std::vector<std::string>> out;
  for (const ExecStartLine& line : ExecStartLines(unit)) {
    // A failing line is dropped whole, never kept in part; ExecStartProblems reports it instead.
    if (auto words = SplitExecStart(line.value)) out.push_back(std::move(*words));
  }
  return out;
}

std::vector<ExecStartProblem> ExecStartProblems(std::string_view unit) {
  std::vector<ExecStartProblem> out;
  for (const ExecStartLine& line : ExecStartLines(unit)) {
    if (auto words = SplitExecStart(line.value); !words) out.push_back({line.number, words.error()});
  }
  return out;
}

std::string ExecStartReason(const errors::Error& err) {
  if (!err) return {};
  const errors::Error* found = FindParseError(err);
  if (!found) return err.Text();
  // The text is the reason and " (byte N)"; N is the last parenthesis.
  const std::string& text = found->Text();
  std::size_t cut = text.rfind(" (byte ");
  return cut == std::string::npos ? text : text.substr(0, cut);
}

}  // namespace vormel::service_unit
