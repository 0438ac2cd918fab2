// JSON with Go's encoding/json behaviour, described once per record.
//
// Describing a record: give the struct a field table. The table serves both
// directions; members are written in table order.
//
//   struct ControlFrame {
//     std::string verb;
//     uint64_t id = 0;
//     json::Raw payload;                       // any JSON value, kept as text
//     std::vector<Item> items;                 // Item has its own table
//     VORMEL_JSON(ControlFrame, "protocol.ControlFrame",
//                 json::F(&S::verb, "verb"),
//                 json::F(&S::id, "id", json::OmitEmpty),
//                 json::F(&S::payload, "payload", json::OmitEmpty),
//                 json::F(&S::items, "items"));
//   };
//   auto text = json::Marshal(frame);                       // Result<std::string>
//   auto st = json::Unmarshal(text, frame);                 // Status
//   auto st2 = json::Unmarshal(text, frame, {.strict = true});
//
// `S` names the struct inside VORMEL_JSON. The quoted name is the Go type name
// that decoding errors print ("protocol.ControlFrame"; the part after the
// last dot names the struct in "Go struct field ControlFrame.id ..."). A type
// that cannot carry the macro can instead get a free function found by ADL:
//   constexpr auto JsonFields(const T*) { using S = T; return json::Fields("pkg.T", json::F(...), ...); }
//
// Field flags (combine with |):
//   OmitEmpty     leave the member out when false, 0, "", an empty list, map,
//                 Raw or Number, or an absent std::optional (Go's omitempty).
//   String        write a number or bool inside a JSON string and read it so
//                 (Go's ",string").
//   EmptyNotNull  write an empty list or map as [] / {} (and an empty byte
//                 vector as "") instead of null.
//   Float64Numbers  a json::Value (also in lists, maps and optionals of them)
//                 is read as Go reads an interface{}: numbers as float64, so
//                 they are held and written back in Go's float form (1.0 is 1,
//                 1e2 is 100, 1e23 is 1e+23) and one out of float64's range is
//                 a type error; objects as Go maps, members sorted by name.
// json::Embed(&S::member) flattens a nested record (or std::optional of one)
// into the enclosing object, as Go's embedded struct pointers do: its members
// are written only when present and it is created when one of them is read.
// Member names must not need escaping (checked at compile time).
//
// Types: bool; every integer width (use json::Int / json::Uint for Go's int
// and uint: same 64 bits, but error texts then say "int" rather than
// "int64"); double and float; std::string; std::vector<T>;
// std::vector<uint8_t> (padded standard base64); std::map<std::string, T>
// (keys sorted on output); std::optional<T> (absent is null or omitted;
// a present value is written even when zero, like a Go pointer); nested
// records; json::Raw (Go's json.RawMessage); json::Number (Go's json.Number);
// json::Value (any JSON; objects keep member order, numbers keep their text).
// An empty std::vector or std::map stands for Go's nil: it is written as null.
// A std::optional of a std::vector or std::map is a Go slice or map that
// tells nil (absent) from empty, as Go does: [] or {} (and "" for bytes) read
// as present and written back so, null read as absent and written as null;
// with OmitEmpty it is left out when absent or empty, as Go leaves out an
// empty slice.
//
// Decoding follows Go: member names match exactly, then ignoring case;
// unknown members are ignored; the last of repeated members wins; invalid
// UTF-8 becomes U+FFFD; null leaves scalars, strings and records unchanged
// and resets lists, maps, optionals and Values (a Raw gets the text "null");
// integers must be integral and in range ("1.0" is refused for an integer).
// The input is checked whole before anything is stored, so a syntax error
// leaves the target untouched; a type error does not stop the decoding of
// other members, and the first one is returned. Options{.strict = true} also
// refuses unknown members (json: unknown field "x") and repeated keys
// (json: duplicate key "x") at every level.
//
// Entry points:
//   errors::Result<std::string> Marshal(const T&);        // compact
//   errors::Result<std::string> MarshalIndent(const T&);  // Go's MarshalIndent(v, "", "  ")
//   errors::Status AppendMarshal(std::string&, const T&);
//   errors::Status Unmarshal(std::string_view, T&, Options = {});
//   errors::Result<size_t> DecodeFirst(std::string_view, T&, Options = {});  // streaming
//   bool Valid(std::string_view); CheckValid, Compact, Indent.
// Encoding fails only for NaN or infinite floats, an invalid Number text and
// a Raw that is not one JSON value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::json {

using Int = long long;
using Uint = unsigned long long;

enum Flags : unsigned {
  OmitEmpty = 1u << 0,
  String = 1u << 1,
  EmptyNotNull = 1u << 2,
  Float64Numbers = 1u << 3,
};
// Flags that a list, map or optional hands on to its elements.
inline constexpr unsigned kElementFlags = Float64Numbers;
inline constexpr unsigned kEmbed = 1u << 8;

// Matched through the chain (errors::Is) by the decoding failures; the texts
// are Go's. Syntax errors: "unexpected end of JSON input", "invalid character
// 'x' looking for beginning of value", ...; type errors: "json: cannot
// unmarshal string into Go struct field T.f of type int"; strict refusals:
// "json: unknown field \"x\"", "json: duplicate key \"x\"".
extern const errors::Error ErrSyntax;
extern const errors::Error ErrType;
extern const errors::Error ErrStrict;

struct Options {
  bool strict = false;
};

// A member kept as its JSON text (Go's json.RawMessage). Empty means absent:
// it is written as null, or left out with OmitEmpty. Text that is set is
// checked and compacted when written.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A number kept as its text (Go's json.Number). Empty is written as 0.
struct Number {
  std::string text;
  bool empty() const { return text.empty(); }
  errors::Result<int64_t> Int64() const;
  errors::Result<double> Float64() const;
  friend bool operator==(const Number&, const Number&) = default;
};

// Any JSON value. Objects keep their member order; a repeated key read from
// input keeps its first position and its last value. A number whose text is
// "NaN", "+Inf" or "-Inf" stands for that float64 (made by code, never read):
// like Go, encoding it fails with "json: unsupported value: NaN".
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Bool(bool b);
  static Value NumberText(std::string text);
  static Value Str(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  // The string, or the number's text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // The member's value, or nullptr when the object has none (or this is not
  // an object).
  const Value* Find(std::string_view key) const;
  // Sets a member, appending it when missing; makes this an object.
  Value& Set(std::string key, Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Checks that data is exactly one JSON value (surrounding white space allowed).
bool Valid(std::string_view data);
// The syntax error Go would report for data, or the empty Error.
errors::Error CheckValid(std::string_view data);
// The first JSON value in data, as Go's json.Decoder reads it from a stream:
// the offset where that value ends (white space before it skipped), or
// errors::ErrEOF ("EOF") when data holds only white space,
// errors::ErrUnexpectedEOF ("unexpected EOF") when data ends inside the
// value, else the syntax error.
errors::Result<size_t> CheckFirst(std::string_view data);
// Go's json.Compact (with HTML escaping off) and json.Indent(dst, src, "", "  ").
errors::Result<std::string> Compact(std::string_view data);
errors::Result<std::string> Indent(std::string_view data);

// ---------------------------------------------------------------------------
// Field tables.

template <class C, class M>
struct Field {
  M C::* member;
  std::string_view name;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(M C::* member, std::string_view name, unsigned flags = 0) {
  return {member, name, flags};
}

template <class C, class M>
constexpr Field<C, M> Embed(M C::* member) {
  return {member, {}, kEmbed};
}

template <class... Fs>
struct FieldList {
  std::string_view type_name;
  std::tuple<Fs...> fields;
};

template <class... Fs>
constexpr FieldList<Fs...> Fields(std::string_view type_name, Fs... fields) {
  return {type_name, std::tuple<Fs...>(fields...)};
}

#define VORMEL_JSON(Type, GoName, ...)                  \
  static constexpr auto JsonFields() {                  \
    using S = Type;                                     \
    return ::vormel::json::Fields(GoName, __VA_ARGS__); \
  }

// ---------------------------------------------------------------------------
// Machinery below: the runtime halves live in json.cc.

namespace detail {

using TypeNameFn = std::string (*)();

enum class Tok : uint8_t { Object, Array, String, Number, True, False, Null };

// Reads input that CheckValid has accepted.
class Decoder {
 public:
  Decoder(std::string_view data, Options opts);

  Tok Peek();
  void SkipValue();
  // Exact text of the next value.
  std::string_view TakeValue();
  // Strings: Str decodes into out; View returns a view of the input when the
  // string needs no change, else of a scratch buffer valid until the next call.
  void Str(std::string& out);
  std::string_view StrView();
  std::string_view NumberText();
  bool TakeBool();  // true or false literal
  void TakeNull();

  void BeginObject();
  // Next member name, or false at the end of the object. The name stays
  // valid while its value is decoded, through nested objects, until the next
  // call for the same object.
  bool NextKey(std::string_view& key);
  void BeginArray();
  bool NextItem();

  // Scalars with Go's checks; on a mismatch the error is saved, the value
  // skipped and false returned.
  bool Signed(int64_t& v, int64_t lo, int64_t hi, TypeNameFn type, unsigned flags);
  bool Unsigned(uint64_t& v, uint64_t hi, TypeNameFn type, unsigned flags);
  bool Float(double& v, TypeNameFn type, unsigned flags, bool f32 = false);
  bool Boolean(bool& v, TypeNameFn type, unsigned flags);
  void StringInto(std::string& v, TypeNameFn type, unsigned flags);
  void BytesInto(std::vector<uint8_t>& v, TypeNameFn type);
  void NumberInto(Number& v, TypeNameFn type, unsigned flags);
  void RawInto(Raw& v);
  void ValueInto(Value& v, bool float64_numbers = false);

  // Saves a "cannot unmarshal" error for the token and skips the value.
  void Mismatch(Tok got, TypeNameFn type);
  void Save(errors::Error err);
  // Strict refusals. They end the decoding: every NextKey and NextItem after
  // them returns false, so the decode unwinds without reading on.
  void UnknownField(std::string_view key);
  void DuplicateKey(std::string_view key);
  bool strict() const { return opts_.strict; }
  const errors::Error& saved() const { return saved_; }

  // Error context: the struct being filled and the path of member names.
  struct Context {
    std::string_view struct_name;
    size_t depth;
  };
  Context Enter(std::string_view struct_name, std::string_view field) {
    Context c{struct_, path_.size()};
    struct_ = struct_name;
    path_.push_back(field);
    return c;
  }
  void Leave(Context c) {
    struct_ = c.struct_name;
    path_.resize(c.depth);
  }

  static bool FoldEqual(std::string_view key, std::string_view name);

 private:
  void SkipSpace();
  std::string_view ScanString(std::string& scratch, bool& copied);
  errors::Error TypeError(std::string_view what, TypeNameFn type) const;

  const char* p_;
  const char* end_;
  Options opts_;
  errors::Error saved_;
  std::string scratch_;
  // One buffer per open object for names that needed unescaping, so that a
  // nested object cannot overwrite the name of the member that holds it. A
  // deque, because growing it must not move the strings (short names live
  // inside the string object itself).
  std::deque<std::string> key_scratch_;
  size_t open_objects_ = 0;
  bool stopped_ = false;
  std::string_view struct_;
  std::vector<std::string_view> path_;
};

class Encoder {
 public:
  std::string out;
  errors::Error err;

  void Str(std::string_view s);
  void Signed(int64_t v);
  void Unsigned(uint64_t v);
  void Float(double v);
  void Float32(float v);
  void Bytes(const std::vector<uint8_t>& v);
  void NumberText(std::string_view s);
  void RawText(std::string_view s);
  void ValueOut(const Value& v);
  void Key(std::string_view quoted_name_colon) { out.append(quoted_name_colon); }
  void Fail(errors::Error e) {
    if (!err) err = std::move(e);
  }
};

std::string IndentCompact(std::string_view compact);

template <class T, class = void>
struct HasMemberFields : std::false_type {};
template <class T>
struct HasMemberFields<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};
void JsonFields();  // lets records in other namespaces supply theirs by ADL

template <class T, class = void>
struct HasFreeFields : std::false_type {};
template <class T>
struct HasFreeFields<T, std::void_t<decltype(JsonFields(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
constexpr bool kIsRecord = HasMemberFields<T>::value || HasFreeFields<T>::value;

template <class T>
constexpr auto FieldsOf() {
  if constexpr (HasMemberFields<T>::value) {
    return T::JsonFields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

consteval bool NameIsPlain(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || u >= 0x80) return false;
  }
  return true;
}

template <size_t N>
struct KeyText {
  char buf[N + 3];
  size_t len;
};

// Per-record static information: names, quoted keys and one decode function
// per field.
template <class C>
struct Record {
  static constexpr auto list = FieldsOf<C>();
  using Tuple = std::remove_cv_t<decltype(list.fields)>;
  static constexpr size_t N = std::tuple_size_v<Tuple>;

  template <size_t I>
  using FieldT = std::tuple_element_t<I, Tuple>;
  template <size_t I>
  static constexpr auto& field() {
    return std::get<I>(list.fields);
  }
  template <size_t I>
  using MemberT = std::remove_cvref_t<decltype(std::declval<C&>().*(std::get<I>(list.fields).member))>;

  static constexpr std::string_view ShortName() {
    std::string_view n = list.type_name;
    size_t dot = n.rfind('.');
    return dot == std::string_view::npos ? n : n.substr(dot + 1);
  }

  template <size_t... I>
  static consteval bool CheckNames(std::index_sequence<I...>) {
    return ((field<I>().flags & kEmbed ? true : NameIsPlain(field<I>().name)) && ...);
  }
  static_assert(CheckNames(std::make_index_sequence<N>{}), "JSON member names must be non-empty and need no escaping");

  static std::string TypeName() { return std::string(list.type_name); }

  // "\"name\":" for every field, built once.
  static const std::string* Keys() {
    static const auto keys = [] {
      std::vector<std::string> k;
      std::apply([&](const auto&... f) { (k.push_back("\"" + std::string(f.name) + "\":"), ...); }, list.fields);
      return k;
    }();
    return keys.data();
  }

  // Lookup result: field index and, for embedded records, the inner index.
  struct Hit {
    int index = -1;
    int inner = -1;
  };

  template <size_t... I>
  static Hit FindImpl(std::string_view key, bool fold, std::index_sequence<I...>) {
    Hit hit;
    // Direct members first, so that they hide embedded ones.
    (void)((!(field<I>().flags & kEmbed) &&
            (fold ? Decoder::FoldEqual(key, field<I>().name) : key == field<I>().name) && (hit.index = int(I), true)) ||
           ...);
    if (hit.index >= 0) return hit;
    (void)(((field<I>().flags & kEmbed) && EmbeddedFind<I>(key, fold, hit)) || ...);
    return hit;
  }

  template <size_t I>
  static bool EmbeddedFind(std::string_view key, bool fold, Hit& hit) {
    if constexpr ((field<I>().flags & kEmbed) != 0) {
      using M = MemberT<I>;
      using Inner = typename OptionalValue<M>::type;
      auto h = Record<Inner>::Find(key, fold);
      if (h.index < 0 || h.inner >= 0) return false;  // one level of embedding
      hit.index = int(I);
      hit.inner = h.index;
      return true;
    } else {
      return false;
    }
  }

  template <class M>
  struct OptionalValue {
    using type = M;
  };
  template <class M>
  struct OptionalValue<std::optional<M>> {
    using type = M;
  };

  static Hit Find(std::string_view key, bool fold) { return FindImpl(key, fold, std::make_index_sequence<N>{}); }

  // Fast exact lookup that starts at the field after the last one matched.
  static int FindExactFrom(std::string_view key, size_t start) {
    static const auto names = [] {
      std::vector<std::string_view> n;
      std::apply([&](const auto&... f) { (n.push_back(f.flags & kEmbed ? std::string_view() : f.name), ...); },
                 list.fields);
      return n;
    }();
    for (size_t k = 0; k < N; k++) {
      size_t i = start + k;
      if (i >= N) i -= N;
      const std::string_view n = names[i];
      if (n.size() == key.size() && !n.empty() && __builtin_memcmp(n.data(), key.data(), n.size()) == 0) return int(i);
    }
    return -1;
  }

  // owner: the struct named in error texts (for embedded members, the
  // outer one, as Go reports promoted fields).
  using DecodeFn = void (*)(Decoder&, C&, int inner, std::string_view owner);

  template <size_t I>
  static void DecodeField(Decoder& d, C& obj, int inner, std::string_view owner) {
    constexpr auto& f = field<I>();
    using M = MemberT<I>;
    M& m = obj.*(f.member);
    if constexpr ((f.flags & kEmbed) != 0) {
      if constexpr (IsOptional<M>::value) {
        if (!m) m.emplace();
        Record<typename M::value_type>::DecodeAt(d, *m, inner, owner);
      } else {
        Record<M>::DecodeAt(d, m, inner, owner);
      }
    } else {
      auto ctx = d.Enter(owner, f.name);
      Codec<M>::Decode(d, m, f.flags);
      d.Leave(ctx);
    }
  }

  template <size_t... I>
  static const DecodeFn* DecodersImpl(std::index_sequence<I...>) {
    static const DecodeFn fns[N > 0 ? N : 1] = {&DecodeField<I>...};
    return fns;
  }
  static const DecodeFn* Decoders() { return DecodersImpl(std::make_index_sequence<N>{}); }

  static void DecodeAt(Decoder& d, C& obj, int index, std::string_view owner) { Decoders()[index](d, obj, -1, owner); }

  static void Decode(Decoder& d, C& obj) {
    Tok t = d.Peek();
    if (t == Tok::Null) return d.TakeNull();
    if (t != Tok::Object) return d.Mismatch(t, &TypeName);
    d.BeginObject();
    std::string_view key;
    size_t next = 0;
    std::vector<uint32_t> seen;
    const bool strict = d.strict();
    const DecodeFn* fns = Decoders();
    while (d.NextKey(key)) {
      Hit hit;
      int i = FindExactFrom(key, next);
      if (i >= 0) {
        hit.index = i;
        next = size_t(i) + 1;
      } else {
        hit = Find(key, false);
        if (hit.index < 0) hit = Find(key, true);
      }
      if (hit.index < 0) {
        if (strict) {
          d.UnknownField(key);
          break;
        }
        d.SkipValue();
        continue;
      }
      if (strict) {
        // Each field can be seen once before the first repeat ends the
        // decoding, so this list stays as short as the record.
        uint32_t id = uint32_t(hit.index) << 16 | uint32_t(hit.inner + 1);
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
          d.DuplicateKey(key);
          break;
        }
        seen.push_back(id);
      }
      fns[hit.index](d, obj, hit.inner, ShortName());
    }
  }

  template <size_t I>
  static void EncodeField(Encoder& e, const C& obj, bool& first) {
    constexpr auto& f = field<I>();
    using M = MemberT<I>;
    const M& m = obj.*(f.member);
    if constexpr ((f.flags & kEmbed) != 0) {
      if constexpr (IsOptional<M>::value) {
        if (m) Record<typename M::value_type>::EncodeMembers(e, *m, first);
      } else {
        Record<M>::EncodeMembers(e, m, first);
      }
    } else {
      if ((f.flags & OmitEmpty) && Codec<M>::Empty(m)) return;
      if (!first) e.out.push_back(',');
      first = false;
      e.Key(Keys()[I]);
      Codec<M>::Encode(e, m, f.flags);
    }
  }

  template <size_t... I>
  static void EncodeMembersImpl(Encoder& e, const C& obj, bool& first, std::index_sequence<I...>) {
    (EncodeField<I>(e, obj, first), ...);
  }
  static void EncodeMembers(Encoder& e, const C& obj, bool& first) {
    EncodeMembersImpl(e, obj, first, std::make_index_sequence<N>{});
  }
  static void Encode(Encoder& e, const C& obj) {
    e.out.push_back('{');
    bool first = true;
    EncodeMembers(e, obj, first);
    e.out.push_back('}');
  }
};

template <class T>
std::string IntName() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (std::is_same_v<T, long long>) return "int";
  if constexpr (std::is_same_v<T, unsigned long long>) return "uint";
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

template <class T>
struct Codec {
  static std::string Name() {
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return IntName<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      return sizeof(T) == 4 ? "float32" : "float64";
    } else {
      return Record<T>::TypeName();
    }
  }
  static void Decode(Decoder& d, T& v, unsigned flags) {
    if constexpr (std::is_same_v<T, bool>) {
      d.Boolean(v, &Name, flags);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x;
      if (d.Signed(x, int64_t(std::numeric_limits<T>::min()), int64_t(std::numeric_limits<T>::max()), &Name, flags))
        v = T(x);
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x;
      if (d.Unsigned(x, uint64_t(std::numeric_limits<T>::max()), &Name, flags)) v = T(x);
    } else if constexpr (std::is_floating_point_v<T>) {
      double x;
      if (d.Float(x, &Name, flags, sizeof(T) == 4)) v = T(x);
    } else {
      static_assert(kIsRecord<T>, "type has no JSON field table");
      Record<T>::Decode(d, v);
    }
  }
  static void Encode(Encoder& e, const T& v, unsigned flags) {
    const bool quote = (flags & String) != 0;
    if constexpr (std::is_same_v<T, bool>) {
      if (quote) e.out.push_back('"');
      e.out.append(v ? "true" : "false");
      if (quote) e.out.push_back('"');
    } else if constexpr (std::is_integral_v<T>) {
      if (quote) e.out.push_back('"');
      if constexpr (std::is_signed_v<T>) {
        e.Signed(v);
      } else {
        e.Unsigned(v);
      }
      if (quote) e.out.push_back('"');
    } else if constexpr (std::is_floating_point_v<T>) {
      if (quote) e.out.push_back('"');
      if constexpr (sizeof(T) == 4) {
        e.Float32(v);
      } else {
        e.Float(double(v));
      }
      if (quote) e.out.push_back('"');
    } else {
      Record<T>::Encode(e, v);
    }
  }
  static bool Empty(const T& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return v == T{};
    } else {
      return false;  // records are never empty (as in Go)
    }
  }
};

template <>
struct Codec<std::string> {
  static std::string Name() { return "string"; }
  static void Decode(Decoder& d, std::string& v, unsigned flags) { d.StringInto(v, &Name, flags); }
  static void Encode(Encoder& e, const std::string& v, unsigned) { e.Str(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static std::string Name() { return "json.RawMessage"; }
  static void Decode(Decoder& d, Raw& v, unsigned) { d.RawInto(v); }
  static void Encode(Encoder& e, const Raw& v, unsigned) { e.RawText(v.text); }
  static bool Empty(const Raw& v) { return v.text.empty(); }
};

template <>
struct Codec<Number> {
  static std::string Name() { return "json.Number"; }
  static void Decode(Decoder& d, Number& v, unsigned flags) { d.NumberInto(v, &Name, flags); }
  static void Encode(Encoder& e, const Number& v, unsigned flags) {
    if (flags & String) e.out.push_back('"');
    e.NumberText(v.text);
    if (flags & String) e.out.push_back('"');
  }
  static bool Empty(const Number& v) { return v.text.empty(); }
};

template <>
struct Codec<Value> {
  static std::string Name() { return "interface {}"; }
  static void Decode(Decoder& d, Value& v, unsigned flags) { d.ValueInto(v, (flags & Float64Numbers) != 0); }
  static void Encode(Encoder& e, const Value& v, unsigned) { e.ValueOut(v); }
  static bool Empty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static std::string Name() { return "[]uint8"; }
  static void Decode(Decoder& d, std::vector<uint8_t>& v, unsigned) { d.BytesInto(v, &Name); }
  static void Encode(Encoder& e, const std::vector<uint8_t>& v, unsigned flags) {
    if (v.empty() && !(flags & EmptyNotNull)) {
      e.out.append("null");
    } else {
      e.Bytes(v);
    }
  }
  static bool Empty(const std::vector<uint8_t>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string Name() { return "[]" + Codec<T>::Name(); }
  static void Decode(Decoder& d, std::vector<T>& v, unsigned flags) {
    Tok t = d.Peek();
    if (t == Tok::Null) {
      d.TakeNull();
      v.clear();
      return;
    }
    if (t != Tok::Array) return d.Mismatch(t, &Name);
    d.BeginArray();
    v.clear();
    while (d.NextItem()) {
      v.emplace_back();
      Codec<T>::Decode(d, v.back(), flags & kElementFlags);
    }
  }
  static void Encode(Encoder& e, const std::vector<T>& v, unsigned flags) {
    if (v.empty() && !(flags & EmptyNotNull)) {
      e.out.append("null");
      return;
    }
    e.out.push_back('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) e.out.push_back(',');
      Codec<T>::Encode(e, v[i], 0);
    }
    e.out.push_back(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
  static void Decode(Decoder& d, M& v, unsigned flags) {
    Tok t = d.Peek();
    if (t == Tok::Null) {
      d.TakeNull();
      v.clear();
      return;
    }
    if (t != Tok::Object) return d.Mismatch(t, &Name);
    d.BeginObject();
    std::string_view key;
    std::unordered_set<std::string> seen;
    while (d.NextKey(key)) {
      if (d.strict() && !seen.emplace(key).second) {
        d.DuplicateKey(key);
        break;
      }
      // Each value is decoded into a fresh element, as Go does.
      T elem{};
      Codec<T>::Decode(d, elem, flags & kElementFlags);
      v.insert_or_assign(std::string(key), std::move(elem));
    }
  }
  static void Encode(Encoder& e, const M& v, unsigned flags) {
    if (v.empty() && !(flags & EmptyNotNull)) {
      e.out.append("null");
      return;
    }
    e.out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) e.out.push_back(',');
      first = false;
      e.Str(k);
      e.out.push_back(':');
      Codec<T>::Encode(e, val, 0);
    }
    e.out.push_back('}');
  }
  static bool Empty(const M& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string Name() { return "*" + Codec<T>::Name(); }
  static void Decode(Decoder& d, std::optional<T>& v, unsigned flags) {
    if (d.Peek() == Tok::Null) {
      d.TakeNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(d, *v, flags);
  }
  static void Encode(Encoder& e, const std::optional<T>& v, unsigned flags) {
    if (!v) {
      e.out.append("null");
    } else {
      Codec<T>::Encode(e, *v, flags);
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Go slices and maps that tell nil from empty (see the head comment).
template <class C>
struct SliceCodec {
  static std::string Name() { return Codec<C>::Name(); }
  static void Decode(Decoder& d, std::optional<C>& v, unsigned flags) {
    Tok t = d.Peek();
    if (t == Tok::Null) {
      d.TakeNull();
      v.reset();
      return;
    }
    if (!v && !Accepts(t)) {
      // A value of the wrong kind is a type error and leaves nil as nil.
      C ignored;
      Codec<C>::Decode(d, ignored, flags);
      return;
    }
    if (!v) v.emplace();
    Codec<C>::Decode(d, *v, flags);
  }
  static bool Accepts(Tok t) {
    if constexpr (std::is_same_v<C, std::vector<uint8_t>>) {
      return t == Tok::String || t == Tok::Array;
    } else if constexpr (requires { typename C::key_type; }) {
      return t == Tok::Object;
    } else {
      return t == Tok::Array;
    }
  }
  static void Encode(Encoder& e, const std::optional<C>& v, unsigned flags) {
    if (!v) {
      e.out.append("null");
    } else {
      Codec<C>::Encode(e, *v, flags | EmptyNotNull);
    }
  }
  static bool Empty(const std::optional<C>& v) { return !v || v->empty(); }
};

template <class T>
struct Codec<std::optional<std::vector<T>>> : SliceCodec<std::vector<T>> {};
template <class T>
struct Codec<std::optional<std::map<std::string, T>>> : SliceCodec<std::map<std::string, T>> {};

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
errors::Status AppendMarshal(std::string& out, const T& v) {
  detail::Encoder e;
  e.out = std::move(out);
  detail::Codec<T>::Encode(e, v, 0);
  out = std::move(e.out);
  if (e.err) return errors::Fail(e.err);
  return errors::Ok();
}

template <class T>
errors::Result<std::string> Marshal(const T& v) {
  detail::Encoder e;
  detail::Codec<T>::Encode(e, v, 0);
  if (e.err) return errors::Fail(e.err);
  return std::move(e.out);
}

template <class T>
errors::Result<std::string> MarshalIndent(const T& v) {
  auto compact = Marshal(v);
  if (!compact) return compact;
  return detail::IndentCompact(*compact);
}

template <class T>
errors::Status Unmarshal(std::string_view data, T& v, Options opts = {}) {
  if (errors::Error err = CheckValid(data)) return errors::Fail(err);
  detail::Decoder d(data, opts);
  detail::Codec<T>::Decode(d, v, 0);
  if (d.saved()) return errors::Fail(d.saved());
  return errors::Ok();
}

// Go's json.NewDecoder(r).Decode(&v) on a stream holding data: decodes the
// first value (errors as CheckFirst gives them, then Unmarshal's) and returns
// where it ends, so the caller can look at what follows.
template <class T>
errors::Result<size_t> DecodeFirst(std::string_view data, T& v, Options opts = {}) {
  auto end = CheckFirst(data);
  if (!end) return end;
  detail::Decoder d(data.substr(0, *end), opts);
  detail::Codec<T>::Decode(d, v, 0);
  if (d.saved()) return errors::Fail(d.saved());
  return *end;
}

}  // namespace vormel::json
