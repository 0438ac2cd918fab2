// fmt.Sprintf and fmt.Errorf for the verbs the system's messages use,
// following Go's fmt package: flags, widths and precisions, and the
// "%!verb(type=value)" forms for mismatched, missing and extra arguments.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"

namespace vormel::gofmt {
namespace {

// Digit tables indexed by digit value. Index 16 holds the letter of the 0x/0X prefix, which
// FmtIntegerBase and FmtSx read as digits[16], so the prefix letter matches the case of the
// digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Formatting state for one directive, reset to defaults by Vsprintf before each verb. For %v and
// %w, Vsprintf moves '#' and '+' into sharp_v and plus_v and clears sharp and plus, so the value
// formatters do not treat them as prefix or sign requests. wid and prec mean something only when
// the matching *_present flag is set.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Appends formatted values to a string owned by the caller. buf_ is a reference, so that string
// must outlive the Printer. f is public so Vsprintf can fill it before each PrintArg.
class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) {}

  Flags f;

  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(char32_t verb, const Arg& a);
  void WriteRune(char32_t r) { unicode::EncodeRune(buf_, r); }

 private:
  // Writes n copies of '0' or ' ', chosen by the zero flag. A zero or negative n, meaning the text
  // already fills the width, writes nothing.
  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<std::size_t>(n), f.zero ? '0' : ' ');
  }
  // Width counts runes, not bytes: %5s of "né" (3 bytes, 2 runes) adds three pad characters. The
  // minus flag moves the padding to the right.
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf_ += s;
      return;
    }
    int width = f.wid - static_cast<int>(unicode::RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  // Pad with the zero flag ignored (numbers that have their own zero rule).
  void PadNoZero(std::string_view s) {
    // The zero flag is restored afterwards so later output in the same directive, such as
    // BadVerb's nested value, still sees the caller's flags.
    bool z = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = z;
  }
  // Cuts s to at most prec runes, stepping over ASCII bytes one at a time and decoding other
  // bytes. Precision 2 on "héllo" returns "hé", which is 3 bytes. Without a precision, s is
  // returned whole.
  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    int n = f.prec;
    std::size_t i = 0;
    while (i < s.size()) {
      if (--n < 0) return s.substr(0, i);
      auto c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : unicode::DecodeRune(s.substr(i)).size;
    }
    return s;
  }

  void FmtBool(const Arg& a, char32_t verb);
  void FmtInteger(const Arg& a, std::uint64_t v, bool is_signed, char32_t verb);
  void FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtUnicode(std::uint64_t u);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtFloatVerb(const Arg& a, char32_t verb);
  void FmtFloat(double v, bool f32, char verb, int prec);
  void FmtString(const Arg& a, std::string_view s, char32_t verb);
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);

  std::string& buf_;
};

// Writes the %!verb(type=value) form and prints the value with 'v' under the current flags; a nil
// argument shows only <nil>. Every kind accepts 'v', so the nested PrintArg never comes back here.
void Printer::BadVerb(char32_t verb, const Arg& a) {
  buf_ += "%!";
  WriteRune(verb);
  buf_.push_back('(');
  if (a.kind() == Arg::Kind::Nil) {
    buf_ += "<nil>";
  } else {
    buf_ += a.type_name();
    buf_.push_back('=');
    PrintArg(a, 'v');
  }
  buf_.push_back(')');
}

// Dispatches on the argument's kind. %T prints the type name, or <nil>, for any kind, with the
// same padding and truncation as %s. Each formatter decides which verbs it accepts and falls back
// to BadVerb for the rest.
void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (verb == 'T') {
    FmtS(a.kind() == Arg::Kind::Nil ? "<nil>" : a.type_name());
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::Nil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, a);
      }
      return;
    case Arg::Kind::Bool: FmtBool(a, verb); return;
    // A signed value travels as its two's-complement bit pattern in a uint64; is_signed lets
    // FmtIntegerBase recover the sign.
    case Arg::Kind::Int: FmtInteger(a, static_cast<std::uint64_t>(a.i()), true, verb); return;
    case Arg::Kind::Uint: FmtInteger(a, a.u(), false, verb); return;
    case Arg::Kind::Float: FmtFloatVerb(a, verb); return;
    case Arg::Kind::String: FmtString(a, a.str(), verb); return;
    case Arg::Kind::Error:
    case Arg::Kind::Stringer: {
      // Go prints errors and Stringers through their text for the string verbs.
      if (verb == 'w') verb = 'v';
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        if (a.kind() == Arg::Kind::Error) {
          FmtString(a, a.error().Text(), verb);
        } else {
          FmtString(a, a.StringerText(), verb);
        }
      } else {
        BadVerb(verb, a);
      }
      return;
    }
  }
}

void Printer::FmtBool(const Arg& a, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(a.b() ? "true" : "false");
  } else {
    BadVerb(verb, a);
  }
}

// Maps each verb to a base and a digit table. %#v on an unsigned value prints hex with a 0x prefix
// by setting sharp for this one call only. Signed values under %#v stay decimal. 'O' shares base 8
// with 'o' and gets its 0o prefix in FmtIntegerBase.
void Printer::FmtInteger(const Arg& a, std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharp_v && !is_signed) {
        bool s = f.sharp;
        f.sharp = true;
        FmtIntegerBase(v, 16, false, 'v', kLower);
        f.sharp = s;
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, kLower);
      }
      return;
    case 'd': FmtIntegerBase(v, 10, is_signed, verb, kLower); return;
    case 'b': FmtIntegerBase(v, 2, is_signed, verb, kLower); return;
    case 'o':
    case 'O': FmtIntegerBase(v, 8, is_signed, verb, kLower); return;
    case 'x': FmtIntegerBase(v, 16, is_signed, verb, kLower); return;
    case 'X': FmtIntegerBase(v, 16, is_signed, verb, kUpper); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb, a); return;
  }
}

void Printer::FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  // A negative signed value is turned into its magnitude by unsigned negation. This also yields
  // 2^63 for the most negative int64 without overflowing.
  bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = -u;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of zero prints nothing for a zero value, only space padding to the
    // width: %3.0d of 0 gives three spaces.
    if (prec == 0 && u == 0) {
      bool z = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = z;
      return;
    }
  } else if (f.zero && !f.minus && f.wid_present) {
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  // Right to left into a buffer big enough for 64 binary digits, the
  // requested precision, a prefix and a sign.
  char small[96];
  std::string big;
  std::size_t size = sizeof small;
  char* tmp = small;
  // A precision above 90 would not fit the 96-byte array, so a heap buffer with 70 spare bytes
  // holds the digits, prefix and sign.
  if (prec > 90) {
    big.resize(static_cast<std::size_t>(prec) + 70);
    tmp = big.data();
    size = big.size();
  }
  // The buffer fills from the end backwards; i is always the index of the first byte written so
  // far.
  std::size_t i = size;
  switch (base) {
    case 10:
      while (u >= 10) {
        tmp[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        tmp[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        tmp[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        tmp[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The most significant digit. It is written even when u started at zero, so zero prints as "0".
  tmp[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) tmp[--i] = '0';
  if (f.sharp) {
    switch (base) {
      case 2:
        tmp[--i] = 'b';
        tmp[--i] = '0';
        break;
      case 8:
        // For octal, '#' adds a leading 0 only when the digits do not already start with one,
        // which happens through the precision or for the value zero.
        if (tmp[i] != '0') tmp[--i] = '0';
        break;
      case 16:
        tmp[--i] = digits[16];
        tmp[--i] = '0';
        break;
    }
  }
  // %O always gets the 0o prefix, with or without '#'.
  if (verb == 'O') {
    tmp[--i] = 'o';
    tmp[--i] = '0';
  }
  // The sign is '-' for negatives, otherwise '+' or ' ' according to the flags. Vsprintf clears
  // plus for %v and %w, so those verbs get no '+' here.
  if (negative) {
    tmp[--i] = '-';
  } else if (f.plus) {
    tmp[--i] = '+';
  } else if (f.space) {
    tmp[--i] = ' ';
  }
  // Zero padding has already become precision digits above, so any remaining width is filled with
  // spaces.
  PadNoZero(std::string_view(tmp + i, size - i));
}

// Prints U+ and at least four uppercase hex digits, or more when the precision is larger. '#'
// appends the printable character in single quotes: %#U of 0x41 gives "U+0041 'A'".
void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f.prec_present && f.prec > 4) prec = f.prec;
  std::string digits;
  std::uint64_t v = u;
  do {
    digits.insert(digits.begin(), kUpper[v & 0xF]);
    v >>= 4;
  } while (v);
  std::string out = "U+";
  if (static_cast<int>(digits.size()) < prec) out.append(prec - digits.size(), '0');
  out += digits;
  if (f.sharp && u <= unicode::kMaxRune && unicode::IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    unicode::EncodeRune(out, static_cast<char32_t>(u));
    out += "'";
  }
  PadNoZero(out);
}

void Printer::FmtC(std::uint64_t c) {
  // Any value above kMaxRune prints as kRuneError.
  char32_t r = c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c);
  Pad(unicode::RuneString(r));
}

void Printer::FmtQc(std::uint64_t c) {
  char32_t r = c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c);
  // The '+' flag selects quoting that uses only ASCII.
  Pad(f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

// Under %v, a '#' (held in sharp_v) asks for a quoted string. 'w' arrives here only for arguments
// of kind String, because errors and Stringers turn 'w' into 'v' first.
void Printer::FmtString(const Arg& a, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 'w':  // Errorf with a non-error argument: Go reports the mismatch
      BadVerb(verb, a);
      return;
    case 's': FmtS(s); return;
    case 'x': FmtSx(s, kLower); return;
    case 'X': FmtSx(s, kUpper); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb, a); return;
  }
}

// The precision truncates by runes before quoting. '#' chooses a raw backquoted string when
// CanBackquote allows it. Otherwise AppendQuote escapes the text, using only ASCII when '+' is
// set.
void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f.sharp && CanBackquote(s)) {
    std::string t = "`";
    t += s;
    t += '`';
    Pad(t);
    return;
  }
  std::string q;
  AppendQuote(q, s, f.plus);
  Pad(q);
}

// Hex-dumps the bytes of s; the precision limits bytes, not runes. The total output width is
// computed first so padding can go before or after the digits without an extra buffer. For "ab"
// with "% #x", length is 2 and width is 4, doubled to 8, plus 1 separator, giving 9, which matches
// "0x61 0x62".
void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // Empty input, or a precision of 0, prints only the padding up to the width.
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      buf_.push_back(' ');
      if (f.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

// %v, %g and %G use the shortest digits (precision -1); %e, %E and %f default to six places; %F is
// printed as %f.
void Printer::FmtFloatVerb(const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(a.f(), a.is_float32(), 'g', -1); return;
    case 'g':
    case 'G': FmtFloat(a.f(), a.is_float32(), static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloat(a.f(), a.is_float32(), static_cast<char>(verb), 6); return;
    case 'F': FmtFloat(a.f(), a.is_float32(), 'f', 6); return;
    default: BadVerb(verb, a); return;
  }
}

// Shortest round-trip digits of v (no sign) and its decimal point position:
// v = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, bool f32, std::string& digits, int& dp) {
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // value. For 150 the text is 1.5e+02, giving digits "15", exponent 2 and dp 3, since 150 = 0.15
  // * 10^3. A float32 value is formatted as a float, so its shortest digits follow float
  // precision.
  char tmp[64];
  auto res = f32 ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
  // The sign is dropped here because FormatFloat adds its own.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  // The '+' is removed first because from_chars for integers does not accept a leading plus sign.
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {  // zero has no digits, as in strconv
    digits.clear();
    dp = 0;
    return;
  }
  dp = exp + 1;
}

// Writes d[0], then prec more digits padded with zeros, then the exponent dp-1 with a sign and at
// least two digits. Digits "15" with dp 3 and prec 1 give "1.5e+02". Zero, which has no digits,
// prints 0 with exponent +00.
void AppendE(std::string& out, const std::string& d, int dp, int prec, char e) {
  out.push_back(d.empty() ? '0' : d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(i < static_cast<int>(d.size()) ? d[i] : '0');
  }
  out.push_back(e);
  int exp = d.empty() ? 0 : dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// The integer part is the first dp digits, padded with zeros, or a single 0 when dp <= 0. The
// fraction then takes prec digits starting at index dp. Digits "15" with dp -1 and prec 3 give
// "0.015".
void AppendF(std::string& out, const std::string& d, int dp, int prec) {
  int nd = static_cast<int>(d.size());
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d[j] : '0');
    }
  }
}

// strconv.FormatFloat with a leading sign always present ('+' or '-').
std::string FormatFloat(double v, bool f32, char fmt, int prec) {
  // The sign is taken before the NaN check, so -0 keeps its '-'. NaN always gets '+', which
  // FmtFloat removes unless a sign flag asks for one.
  std::string out(1, std::signbit(v) ? '-' : '+');
  if (std::isnan(v)) return "+NaN";
  if (std::isinf(v)) return out + "Inf";
  // Precision -1 selects shortest digits. For 'e', every digit after the first goes in the
  // fraction; for 'f', the fraction gets just enough places to show every digit.
  if (prec < 0) {
    std::string d;
    int dp = 0;
    ShortestDigits(v, f32, d, dp);
    int nd = static_cast<int>(d.size());
    switch (fmt) {
      case 'e':
      case 'E': AppendE(out, d, dp, nd > 0 ? nd - 1 : 0, fmt); break;
      case 'f': AppendF(out, d, dp, nd - dp > 0 ? nd - dp : 0); break;
      default: {  // g, G: exponent form outside [1e-4, 1e6) as in strconv
        int exp = dp - 1;
        // 1234567 has digits "1234567" and exp 6, so it takes the exponent form 1.234567e+06.
        // 0.0001 has exp -4 and stays plain as 0.0001.
        if (nd > 0 && (exp < -4 || exp >= 6)) {
          AppendE(out, d, dp, nd - 1, fmt == 'G' ? 'E' : 'e');
        } else {
          AppendF(out, d, dp, nd - dp > 0 ? nd - dp : 0);
        }
        break;
      }
    }
    return out;
  }
  // With an explicit precision, correctly rounded C formatting agrees with Go.
  char spec[8] = {'%', '.', '*', fmt, 0};
  char tmp[512];
  // Formats into the stack buffer first. A result of 512 bytes or more is formatted again into a
  // heap string of the reported length plus the terminator.
  int n = std::snprintf(tmp, sizeof tmp, spec, prec, std::fabs(v));
  // A negative return means snprintf failed; only the sign and a 0 are returned then.
  if (n < 0) return out + "0";
  if (static_cast<std::size_t>(n) < sizeof tmp) return out + tmp;
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, prec, std::fabs(v));
  big.resize(static_cast<std::size_t>(n));
  return out + big;
}

// A precision in the format overrides the verb's default and is capped at 1000. The number always
// arrives with a sign so the sign can go in front of zero padding: %08.2f of -3.5 gives
// "-0003.50".
void Printer::FmtFloat(double v, bool f32, char verb, int prec) {
  if (f.prec_present) prec = f.prec;
  if (prec > 1000) prec = 1000;
  std::string num = FormatFloat(v, f32, verb, prec);
  // With the space flag and no '+', a leading '+' becomes a space.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are padded with spaces only. NaN loses its sign unless '+' or ' ' was
  // given, while infinities keep theirs, so positive infinity prints as +Inf.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view s = num;
    if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
    PadNoZero(s);
    return;
  }
  if (f.plus || num[0] != '+') {
    if (f.zero && !f.minus && f.wid_present && f.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A non-negative number without the plus flag drops its '+'.
  Pad(std::string_view(num).substr(1));
}

// Parses a decimal number at format[i]; Go caps it to keep widths sane.
bool ParseNum(std::string_view format, std::size_t& i, int& num) {
  // Reads digits starting at format[i] and advances i past them. Returns false when no digit was
  // read.
  std::size_t start = i;
  num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Once the number passes a million, the rest of the format is consumed and false is returned,
    // so Vsprintf then reports %!(NOVERB).
    if (num > 1000000) {  // absurdly long: Go gives up on the verb
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    ++i;
  }
  return i > start;
}

// Takes the next argument as a '*' width or precision. The argument is consumed even when it
// cannot be used; only integers within ±1000000 are accepted, so a string or a larger value gives
// false.
bool IntFromArg(std::span<const Arg> args, std::size_t& arg_num, int& num) {
  if (arg_num >= args.size()) return false;
  const Arg& a = args[arg_num++];
  if (a.kind() == Arg::Kind::Int) {
    if (a.i() < -1000000 || a.i() > 1000000) return false;
    num = static_cast<int>(a.i());
    return true;
  }
  if (a.kind() == Arg::Kind::Uint) {
    if (a.u() > 1000000) return false;
    num = static_cast<int>(a.u());
    return true;
  }
  return false;
}

}  // namespace

// Scans the format once, copying literal runs and handling each directive in order: flags, width
// (digits or '*'), optional precision, then the verb. Arguments are consumed left to right, and
// arg_num also advances for each '*'. When wrapped is given, the index of every %w argument is
// recorded. Arguments left over at the end are listed in a trailing %!(EXTRA type=value, ...).
std::string Vsprintf(std::string_view format, std::span<const Arg> args, std::vector<std::size_t>* wrapped) {
  std::string buf;
  buf.reserve(format.size() + 16 * args.size());
  Printer p(buf);
  std::size_t arg_num = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    p.f = Flags{};
    Flags& f = p.f;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // A '0' that follows '-' is ignored, and a later '-' clears zero, so zero padding never
        // goes on the right.
        f.zero = !f.minus;  // zero padding only to the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      // An unusable '*' width writes %!(BADWIDTH), and the directive still goes on to its verb.
      f.wid_present = IntFromArg(args, arg_num, f.wid);
      if (!f.wid_present) buf += "%!(BADWIDTH)";
      // A negative '*' width means left alignment: %*d with -5 pads on the right to five
      // characters.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else {
      f.wid_present = ParseNum(format, i, f.wid);
    }
    // A '.' starts a precision only when another byte follows it.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present = IntFromArg(args, arg_num, f.prec);
        // A negative '*' precision counts as no precision and is reported as %!(BADPREC).
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) buf += "%!(BADPREC)";
      } else {
        f.prec_present = ParseNum(format, i, f.prec);
        // A bare '.' with no digits means precision zero: %.f of 2.7 prints "3".
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    // Verbs of more than one byte are decoded so that the error forms can echo them.
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb < 0x80) {
      ++i;
    } else {
      unicode::Decoded d = unicode::DecodeRune(format.substr(i));
      verb = d.rune;
      i += d.size;
    }
    // "%%" writes one percent sign without consuming an argument; any flags given before it are
    // ignored.
    if (verb == '%') {
      buf.push_back('%');
      continue;
    }
    // A verb with no argument left writes %!verb(MISSING), and scanning continues with the rest of
    // the format.
    if (arg_num >= args.size()) {
      buf += "%!";
      p.WriteRune(verb);
      buf += "(MISSING)";
      continue;
    }
    if (verb == 'w' || verb == 'v') {
      if (verb == 'w' && wrapped) wrapped->push_back(arg_num);
      f.sharp_v = f.sharp;
      f.sharp = false;
      f.plus_v = f.plus;
      f.plus = false;
    }
    p.PrintArg(args[arg_num], verb);
    ++arg_num;
  }
  if (arg_num < args.size()) {
    // Flags are reset so the extra values print with no padding or precision.
    p.f = Flags{};
    buf += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (args[k].kind() == Arg::Kind::Nil) {
        buf += "<nil>";
      } else {
        buf += args[k].type_name();
        buf.push_back('=');
        p.PrintArg(args[k], 'v');
      }
    }
    buf.push_back(')');
  }
  return buf;
}

// Builds the text with Vsprintf and takes each %w argument of kind Error as a cause. With no
// causes it makes a plain error; otherwise WrapAll keeps them all. A Stringer under %w prints its
// text but adds no cause.
errors::Error Verrorf(std::string_view format, std::span<const Arg> args) {
  std::vector<std::size_t> wrapped;
  std::string text = Vsprintf(format, args, &wrapped);
  std::vector<errors::Error> causes;
  for (std::size_t k : wrapped) {
    if (args[k].kind() == Arg::Kind::Error) causes.push_back(args[k].error());
  }
  if (causes.empty()) return errors::New(std::move(text));
  return errors::WrapAll(std::move(text), std::move(causes));
}

}  // namespace vormel::gofmt
