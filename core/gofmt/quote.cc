// strconv's quoting rules.
#include <cstdint>

#include "core/gofmt/gofmt.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"

namespace vormel::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends the low digits*4 bits of v as lowercase hex, most significant digit first; higher bits
// are dropped.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && unicode::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (unicode::IsPrint(r)) {
    unicode::EncodeRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!unicode::ValidRune(r)) r = unicode::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// An invalid rune is replaced by kRuneError before quoting.
std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (!unicode::ValidRune(r)) r = unicode::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

}  // namespace

// Appends s as a double-quoted literal. ASCII bytes are handled directly and other bytes are
// decoded as UTF-8, so escaping works per rune.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII other than the quote and backslash is copied as is.
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        AppendEscapedRune(out, c, '"', ascii_only);
      }
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    // A one-byte decode of a non-ASCII byte means invalid UTF-8; the raw byte is kept as a \x
    // escape, so byte 0xff becomes \xff.
    if (d.size == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

// Reports whether s can be written between backquotes. That needs no control characters except
// tab, no backquote or DEL, valid UTF-8 throughout, and no U+FEFF rune.
bool CanBackquote(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < ' ' && c != '\t') || c == '`' || c == 0x7f) return false;
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (d.size == 1) return false;  // invalid UTF-8
    if (d.rune == 0xFEFF) return false;
    i += d.size;
  }
  return true;
}

}  // namespace vormel::gofmt
