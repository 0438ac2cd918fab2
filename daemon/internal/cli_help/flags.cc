/*
 * Implements FlagSet and the string-to-number and string-to-boolean parsers it relies on. Each
 * definition appends one Flag whose value starts as its default. Parse walks the words left to
 * right, finds each named flag by linear search and overwrites its value, so a repeated flag keeps
 * its last value, and marks it set. It then keeps the unparsed tail for Args(). Integer values go
 * through ParseInt64, which strips a sign and hands the digits to ParseUint64 for base detection,
 * overflow checks and a final underscore check. Every fault Parse returns is ErrHelp or an error
 * wrapping ErrFlagUsage; only a duplicate definition aborts.
 */
#include "daemon/internal/cli_help/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/gofmt/gofmt.h"

namespace vormel::cli_help {

const errors::Error ErrHelp = errors::New("flag: help requested");
const errors::Error ErrFlagUsage = errors::New("flag: usage");

namespace {

// The two reasons whose text ends the integer-flag messages, as in "invalid value \"1.5\" for flag
// -n: parse error".
const errors::Error ErrParse = errors::New("parse error");
const errors::Error ErrRange = errors::New("value out of range");

// Wrapping ErrFlagUsage lets callers match every usage fault with errors::Is while the text stays
// exactly the message given.
errors::Error Usage(std::string text) { return errors::WrapAll(std::move(text), {ErrFlagUsage}); }

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged; other characters may
// change, so callers compare the result only against letter ranges.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores only between digits, or after a base prefix (Go's literal
// syntax, which ParseInt with base 0 accepts).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' for a digit or a base prefix,
  // '_' for an underscore, '!' for anything else. "1_000" and "0x_1F" pass, while "_1", "1_" and
  // "1__0" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Only a 0x prefix makes a through f count as digits for the underscore rule.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
errors::Result<std::uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return errors::Fail(ErrParse);
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Each prefix needs at least one character after it, so "0x" falls to the octal branch, and
    // its 'x' then fails as a digit of base 8. A lone "0" becomes base 8 with no digits left and
    // yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Once n reaches cutoff, n * base would exceed 64 bits. For "99999999999999999999x" the
  // twentieth nine meets n >= cutoff, so the range error comes before the 'x' is read.
  const std::uint64_t cutoff = max / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped here and judged afterwards by UnderscoreOK against the whole text,
    // prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return errors::Fail(ErrParse);
    }
    if (d >= base) return errors::Fail(ErrParse);
    if (n >= cutoff) return errors::Fail(ErrRange);
    n *= base;
    std::uint64_t n1 = n + d;
    // Adding the digit can still wrap even when the multiplication did not; a result smaller than
    // n shows the wrap.
    if (n1 < n) return errors::Fail(ErrRange);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return errors::Fail(ErrParse);
  return n;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

errors::Result<std::int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return errors::Fail(ErrParse);
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+') {
    digits.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  auto un = ParseUint64(digits);
  // An empty string after the sign ("+" or "-") fails here as a parse error from ParseUint64.
  if (!un) return errors::Fail(un.error());
  // A positive value must stay below 2^63, while a negative one may equal it. The value 2^63 maps
  // to the int64 minimum directly because negating it as int64 would overflow;
  // "-9223372036854775808" takes that path.
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return errors::Fail(ErrRange);
  if (neg && *un > cutoff) return errors::Fail(ErrRange);
  if (neg) return *un == cutoff ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*un);
  return static_cast<std::int64_t>(*un);
}

void FlagSet::Define(std::string name, Kind kind, Value def, std::string usage) {
  // Duplicates are refused at definition time, so Find and Lookup can return the first match as
  // the only one.
  if (Find(name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // Both def and value start from the default; Parse changes only value.
  flags_.push_back(Flag{std::move(name), kind, std::move(usage), def, def, false});
}

void FlagSet::Bool(std::string name, bool def, std::string usage) {
  Define(std::move(name), Kind::Bool, def, std::move(usage));
}
void FlagSet::String(std::string name, std::string def, std::string usage) {
  Define(std::move(name), Kind::String, std::move(def), std::move(usage));
}
void FlagSet::Int64(std::string name, std::int64_t def, std::string usage) {
  Define(std::move(name), Kind::Int64, def, std::move(usage));
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The pointers point into flags_, so they stay valid only until another flag is defined.
std::vector<const FlagSet::Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// A missing name or a flag of another kind yields the zero value (false, empty string, 0) rather
// than an error.
bool FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->kind == Kind::Bool && std::get<bool>(f->value);
}
std::string FlagSet::GetString(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->kind == Kind::String ? std::get<std::string>(f->value) : std::string();
}
std::int64_t FlagSet::GetInt64(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->kind == Kind::Int64 ? std::get<std::int64_t>(f->value) : 0;
}

errors::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A single "-" or any word not starting with '-' ends the flags and is left, with everything
    // after it, for Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // "---v" gives name "-v" and "-=x" gives name "=x"; both are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return errors::Fail(Usage("bad flag syntax: " + s));
    i++;
    bool has_value = false;
    std::string value;
    // The search starts at 1 because the first character is already known not to be '='. Only the
    // first '=' splits, so "-cc=a=b" sets cc to "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // A defined flag named help or h is found above and handled like any other flag; only an
      // undefined one asks for help.
      if (name == "help" || name == "h") return errors::Fail(ErrHelp);
      return errors::Fail(Usage("flag provided but not defined: -" + name));
    }
    switch (f->kind) {
      case Kind::Bool: {
        // A boolean never takes the next word, so "-v false" sets v and leaves "false" in Args().
        if (has_value) {
          auto b = ParseBool(value);
          if (!b) {
            return errors::Fail(
                Usage("invalid boolean value " + gofmt::Quote(value) + " for -" + name + ": " + ErrParse.Text()));
          }
          f->value = *b;
        } else {
          f->value = true;
        }
        break;
      }
      case Kind::String:
      case Kind::Int64: {
        // The next word is taken even if it looks like a flag: "-cc -v" sets cc to "-v".
        if (!has_value && i < args.size()) {
          has_value = true;
          value = args[i++];
        }
        if (!has_value) return errors::Fail(Usage("flag needs an argument: -" + name));
        if (f->kind == Kind::String) {
          f->value = value;
        } else {
          auto n = ParseInt64(value);
          if (!n) {
            return errors::Fail(
                Usage("invalid value " + gofmt::Quote(value) + " for flag -" + name + ": " + n.error().Text()));
          }
          f->value = *n;
        }
        break;
      }
    }
    f->set = true;
  }
  // On a fault, rest_ is left as it was and values of flags already parsed in this call stay
  // changed.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return errors::Ok();
}

}  // namespace vormel::cli_help
