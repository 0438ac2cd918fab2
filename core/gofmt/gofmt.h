// Go-compatible text formatting: strconv quoting and the printf verbs the
// system's messages use (%q %v %s %d %x %o %U %c %t %w ...), so texts match
// their specification byte for byte.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::gofmt {

// strconv.Quote: double-quoted, printable Unicode kept, invalid bytes as \x80.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: single-quoted character; an invalid rune becomes U+FFFD.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Appending forms of Quote and QuoteToASCII.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
// strconv.CanBackquote: s can be a raw `...` literal.
bool CanBackquote(std::string_view s);

// fs.FileMode.String of a POSIX st_mode: "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw--w----".
std::string FileModeString(mode_t mode);
// The fs.FileMode bits Go derives from a POSIX st_mode (for %o or %v of a full mode).
std::uint32_t GoFileMode(mode_t mode);

// One formatting argument, type-erased. It refers to the caller's value, so it
// only lives for the duration of the call it is passed to.
class Arg {
 public:
  enum class Kind : std::uint8_t { Nil, Bool, Int, Uint, Float, String, Error, Stringer };

  Arg() = default;  // behaves as Go's nil
  Arg(std::nullptr_t) {}
  template <class T>
    requires std::same_as<T, bool>
  Arg(T v) : kind_(Kind::Bool), type_("bool") {
    u_.b = v;
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : type_(IntTypeName<T>()) {
    // char is a byte, as in Go.
    if constexpr (std::same_as<T, char>) {
      kind_ = Kind::Uint;
      u_.u = static_cast<unsigned char>(v);
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      u_.i = v;
    } else {
      kind_ = Kind::Uint;
      u_.u = v;
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  Arg(double v) : kind_(Kind::Float), type_("float64") { u_.f = v; }
  Arg(float v) : kind_(Kind::Float), type_("float32"), f32_(true) { u_.f = v; }
  Arg(std::string_view s) : kind_(Kind::String), type_("string") { SetString(s); }
  Arg(const std::string& s) : Arg(std::string_view(s)) {}
  Arg(const char* s) {
    if (s) *this = Arg(std::string_view(s));
  }
  Arg(const errors::Error& e) {
    if (e) {
      kind_ = Kind::Error;
      type_ = "error";
      u_.e = &e;
    }
  }
  // Values with a String() method print through it for %v %s %q %x %X.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Arg(const T& v) : kind_(Kind::Stringer), type_("stringer") {
    u_.st.obj = &v;
    u_.st.fn = [](const void* p, std::string& out) { out = static_cast<const T*>(p)->String(); };
  }

  Kind kind() const { return kind_; }
  const char* type_name() const { return type_; }
  bool is_float32() const { return f32_; }
  bool b() const { return u_.b; }
  std::int64_t i() const { return u_.i; }
  std::uint64_t u() const { return u_.u; }
  double f() const { return u_.f; }
  std::string_view str() const { return {u_.s.p, u_.s.n}; }
  const errors::Error& error() const { return *u_.e; }
  std::string StringerText() const {
    std::string s;
    u_.st.fn(u_.st.obj, s);
    return s;
  }

 private:
  template <class T>
  static constexpr const char* IntTypeName() {
    if constexpr (std::same_as<T, char> || std::same_as<T, unsigned char> || std::same_as<T, char8_t>) {
      return "uint8";
    } else if constexpr (std::same_as<T, char32_t>) {
      return "int32";
    } else if constexpr (std::same_as<T, int>) {
      return "int";
    } else if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    } else {
      return sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    }
  }
  void SetString(std::string_view s) {
    u_.s.p = s.data();
    u_.s.n = s.size();
  }

  Kind kind_ = Kind::Nil;
  const char* type_ = nullptr;
  bool f32_ = false;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    struct {
      const char* p;
      std::size_t n;
    } s;
    const errors::Error* e;
    struct {
      const void* obj;
      void (*fn)(const void*, std::string&);
    } st;
  } u_{};
};

// fmt.Sprintf over a prepared argument list. `wrapped`, when given, receives
// the indexes of the arguments consumed by %w.
std::string Vsprintf(std::string_view format, std::span<const Arg> args, std::vector<std::size_t>* wrapped = nullptr);
// fmt.Errorf: the formatted text, wrapping every error given to %w.
errors::Error Verrorf(std::string_view format, std::span<const Arg> args);

// fmt.Sprintf. %w prints the error's text, as in Errorf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg()};
  return Vsprintf(format, std::span<const Arg>(list, sizeof...(A)));
}

// fmt.Errorf: Errorf("open %q: %w", path, err) wraps err; "%w: %w" wraps both.
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg()};
  return Verrorf(format, std::span<const Arg>(list, sizeof...(A)));
}

}  // namespace vormel::gofmt
