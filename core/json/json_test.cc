#include "core/json/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::json {
namespace {

// Nested record. Its s member is left out when empty, so Inner{} encodes as {"x":0}.
struct Inner {
  int64_t x = 0;
  std::string s;
  VORMEL_JSON(Inner, "test.Inner", json::F(&S::x, "x"), json::F(&S::s, "s", json::OmitEmpty));
};

// Every member except verb carries OmitEmpty, so a default Rec encodes as {"verb":""}. The name
// "test.Rec" and Go type names such as int or uint8 appear in decode error texts.
struct Rec {
  std::string verb;
  uint64_t id = 0;
  Raw payload;
  Int n = 0;
  uint8_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, Int> counts;
  std::optional<Int> maybe;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::vector<uint8_t> data;
  Number num;
  VORMEL_JSON(Rec, "test.Rec", json::F(&S::verb, "verb"), json::F(&S::id, "id", json::OmitEmpty),
              json::F(&S::payload, "payload", json::OmitEmpty), json::F(&S::n, "n", json::OmitEmpty),
              json::F(&S::small, "small", json::OmitEmpty), json::F(&S::flag, "flag", json::OmitEmpty),
              json::F(&S::ratio, "ratio", json::OmitEmpty), json::F(&S::tags, "tags", json::OmitEmpty),
              json::F(&S::counts, "counts", json::OmitEmpty), json::F(&S::maybe, "maybe", json::OmitEmpty),
              json::F(&S::inner, "inner", json::OmitEmpty), json::F(&S::items, "items", json::OmitEmpty),
              json::F(&S::data, "data", json::OmitEmpty), json::F(&S::num, "num", json::OmitEmpty));
};

// A failed Marshal is reported as a non-fatal failure with its error text, and an empty string is
// returned. The caller's comparison then fails with a readable diff instead of stopping the test.
template <class T>
std::string Enc(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// Returns "" on success, so an expected "" means the input was accepted. Each call decodes into a
// fresh Rec, so earlier cases leave nothing behind.
std::string DecErr(std::string_view in, Options o = {}) {
  Rec r;
  auto st = Unmarshal(in, r, o);
  return st ? "" : st.error().Text();
}

// A byte that needs escaping or checking is found wherever it sits in a long
// run of plain text, including inside and across eight-byte words.
TEST(Json, EscapesAreFoundAtEveryPosition) {
  // The set mixes bytes the encoder escapes with bytes it passes through. Control bytes 0 to 0x1f
  // are appended next. Each special is checked against its own encoding when it stands alone.
  std::vector<std::string> specials = {"\"", "\\", "<", ">", "&", "\x7f", "\xe2\x80\xa8", "\xc3\xa9", "\xff"};
  for (int c = 0; c < 0x20; c++) specials.push_back(std::string(1, char(c)));
  for (const auto& special : specials) {
    const std::string alone = Enc(special);
    // The escaped form of the special without its quotes. Embedding it among plain letters must
    // change nothing else in the output.
    const std::string inner = alone.substr(1, alone.size() - 2);
    // 19 plain letters surround the special, so every offset from 0 to 19 is tried. This crosses
    // the word boundaries at 8 and 16. For at=3 the text is "aaa", the special, then 16 'b's.
    for (std::size_t at = 0; at < 20; at++) {
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at);
      EXPECT_EQ(Enc(text), "\"" + std::string(at, 'a') + inner + std::string(19 - at, 'b') + "\"");
    }
  }
}

TEST(Json, MemberNamesMatchExactlyThenIgnoringCase) {
  Rec r;
  // "VERB" and "Id" reach verb and id only through the case-insensitive fallback. The unknown
  // member and its nested value are skipped without error outside strict mode.
  ASSERT_TRUE(Unmarshal(R"({"VERB":"x","Id":7,"unknown":{"a":[1,2]}})", r));
  EXPECT_EQ(r.verb, "x");
  EXPECT_EQ(r.id, 7u);

  // KELVIN SIGN folds onto k, LONG S onto s.
  struct K {
    Int kind = 0;
    Int size = 0;
    VORMEL_JSON(K, "test.K", json::F(&S::kind, "kind"), json::F(&S::size, "size"));
  } k;
  ASSERT_TRUE(Unmarshal("{\"\xE2\x84\xAAind\":1,\"\xC5\xBFize\":2}", k));
  EXPECT_EQ(k.kind, 1);
  EXPECT_EQ(k.size, 2);

  // An exact match wins over a case-insensitive one.
  struct Two {
    Int lower = 0;
    Int upper = 0;
    VORMEL_JSON(Two, "test.Two", json::F(&S::lower, "a"), json::F(&S::upper, "A"));
  } two;
  // Each name has an exact match here, so neither falls back. "A" goes to upper and "a" goes to
  // lower, even though either would fold onto the other.
  ASSERT_TRUE(Unmarshal(R"({"A":1,"a":2})", two));
  EXPECT_EQ(two.lower, 2);
  EXPECT_EQ(two.upper, 1);
}

TEST(Json, RepeatedMembersAndStrictMode) {
  Rec r;
  // Outside strict mode a repeated member is allowed, and the last value wins.
  ASSERT_TRUE(Unmarshal(R"({"n":1,"n":2})", r));
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(DecErr(R"({"n":1,"n":2})", {.strict = true}), R"(json: duplicate key "n")");
  // Duplicate detection also folds case. The error names the second spelling it meets, "N".
  EXPECT_EQ(DecErr(R"({"n":1,"N":2})", {.strict = true}), R"(json: duplicate key "N")");
  EXPECT_EQ(DecErr(R"({"verb":"a","x":1})", {.strict = true}), R"(json: unknown field "x")");
  // Unknown members are refused in strict mode inside nested records too.
  EXPECT_EQ(DecErr(R"({"inner":{"x":1,"y":2}})", {.strict = true}), R"(json: unknown field "y")");
  EXPECT_EQ(DecErr(R"({"counts":{"a":1,"a":2}})", {.strict = true}), R"(json: duplicate key "a")");
  EXPECT_EQ(DecErr(R"({"verb":"a","x":1})"), "");
  Value v;
  // A dynamic Value refuses repeated keys in strict mode as well.
  EXPECT_FALSE(Unmarshal(R"({"a":1,"a":2})", v, {.strict = true}));
}

TEST(Json, NullLeavesScalarsAndResetsContainers) {
  Rec r;
  r.verb = "keep";
  r.n = 5;
  r.tags = {"a"};
  r.maybe = 3;
  r.inner = Inner{1, "s"};
  r.counts = {{"a", 1}};
  ASSERT_TRUE(
      Unmarshal(R"({"verb":null,"n":null,"tags":null,"maybe":null,"inner":null,"counts":null,"payload":null})", r));
  EXPECT_EQ(r.verb, "keep");
  EXPECT_EQ(r.n, 5);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.maybe);
  EXPECT_FALSE(r.inner);
  EXPECT_TRUE(r.counts.empty());
  EXPECT_EQ(r.payload.text, "null");
}

// Number text appears in the message only when a number is refused for its form or range. Plain
// kind mismatches name just the JSON kind. For a nested record the message names the innermost
// struct, then the full dotted path from the top, as in Inner.inner.x. A list element reports the
// element type.
TEST(Json, DecodeErrorsAsGoWordsThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"n":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Rec.n of type int"},
      {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.n of type int"},
      {R"({"n":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Rec.n of type int"},
      {R"({"n":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.n of type int"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into Go struct field Rec.small of type uint8"},
      {R"({"id":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.id of type uint64"},
      {R"({"n":"5"})", "json: cannot unmarshal string into Go struct field Rec.n of type int"},
      {R"({"verb":5})", "json: cannot unmarshal number into Go struct field Rec.verb of type string"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Rec.flag of type bool"},
      {R"({"verb":true})", "json: cannot unmarshal bool into Go struct field Rec.verb of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Rec.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Rec.tags of type string"},
      {R"({"counts":[]})", "json: cannot unmarshal array into Go struct field Rec.counts of type map[string]int"},
      {R"({"inner":{"x":"s"}})", "json: cannot unmarshal string into Go struct field Inner.inner.x of type int64"},
      {R"({"items":[{"x":1},{"x":[]}]})",
       "json: cannot unmarshal array into Go struct field Inner.items.x of type int64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Rec.ratio of type float64"},
      {R"({"data":"QQ="})", "illegal base64 data at input byte 3"},
      {R"({"num":"abc"})", R"(json: invalid number literal, trying to unmarshal "\"abc\"" into Number)"},
      {R"([1])", "json: cannot unmarshal array into Go value of type test.Rec"},
      // The first type error is returned.
      {R"({"n":"a","verb":1})", "json: cannot unmarshal string into Go struct field Rec.n of type int"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecErr(c.in), c.want) << c.in;

  Rec r;
  auto type_err = Unmarshal(R"({"n":"x"})", r);
  ASSERT_FALSE(type_err);
  // errors::Is tells the three failure classes apart: a type mismatch, malformed text, and a
  // strict-mode refusal.
  EXPECT_TRUE(errors::Is(type_err.error(), ErrType));
  auto syntax_err = Unmarshal(R"({"n":)", r);
  ASSERT_FALSE(syntax_err);
  EXPECT_TRUE(errors::Is(syntax_err.error(), ErrSyntax));
  auto strict_err = Unmarshal(R"({"zz":1})", r, {.strict = true});
  ASSERT_FALSE(strict_err);
  EXPECT_TRUE(errors::Is(strict_err.error(), ErrStrict));

  int32_t top = 0;
  // A failure at the top level says "Go value" instead of naming a struct field.
  auto st = Unmarshal("\"x\"", top);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into Go value of type int32");
  std::map<std::string, int> m;
  st = Unmarshal(R"({"a":true})", m);
  ASSERT_FALSE(st);
  // The C++ int in the map is named int32 in the message.
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal bool into Go value of type int32");
}

TEST(Json, TypeErrorKeepsDecodingOtherMembers) {
  Rec r;
  // A type error is recorded and decoding goes on, so later members are still stored. The error
  // returned is the first one met, as the last case of the table above also shows.
  EXPECT_FALSE(Unmarshal(R"({"n":"a","verb":"v","small":3})", r));
  EXPECT_EQ(r.verb, "v");
  EXPECT_EQ(r.small, 3);
}

TEST(Json, IntegerLimits) {
  Rec r;
  // The full range of each integer width is accepted. "-0" decodes as integer 0.
  ASSERT_TRUE(Unmarshal(R"({"n":-9223372036854775808,"id":18446744073709551615,"small":255})", r));
  EXPECT_EQ(r.n, std::numeric_limits<Int>::min());
  EXPECT_EQ(r.id, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.small, 255);
  ASSERT_TRUE(Unmarshal(R"({"n":-0})", r));
  EXPECT_EQ(r.n, 0);
}

TEST(Json, SyntaxErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"01", "invalid character '1' after top-level value"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  // CheckValid returns an error object that is true when the text is invalid. Valid must agree
  // with it on every case.
  for (const auto& c : cases) {
    auto err = CheckValid(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want) << c.in;
    EXPECT_FALSE(Valid(c.in));
  }
  // 10000 nested arrays are accepted. The 10001 in the table above are refused, so the depth limit
  // is exactly 10000.
  EXPECT_TRUE(Valid(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_TRUE(Valid(R"( {"a":[1,-0.5e+3,true,false,null,"\u00e9\n"]} )"));

  // A syntax error anywhere leaves the target untouched.
  Rec r;
  // The whole text is checked before anything is stored. verb stays empty although it comes before
  // the error.
  EXPECT_FALSE(Unmarshal(R"({"verb":"x","n":})", r));
  EXPECT_EQ(r.verb, "");
}

TEST(Json, StringDecoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xc0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\"\xe4\xb8x\"", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                // truncated
      {"\"\xe4\xb8\x80\"", "\xe4\xb8\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\"\\\/\b\f\n\r\t\u0000")", std::string("\"\\/\b\f\n\r\t\0", 9)},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(Json, StringEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xff", R"("a\ufffd")"},
      {"\"\\\b\f\n\r\t\x01\x1f\x7f", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"é😀", "\"é😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.in;
}

TEST(Json, Floats) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-8, "-2.5e-8"},
  };
  // Plain decimal form is used from 1e-6 up to just below 1e21, and exponent form outside that
  // range. The exponent is written with no padding, as in 1e-7. Digits are the shortest that
  // round-trip, so 0.1 stays "0.1".
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << c.want;
  auto r = Marshal(std::nan(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  r = Marshal(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: -Inf");

  // A float is written with the shortest digits for float precision, so 0.1f gives "0.1", not the
  // longer double expansion.
  EXPECT_EQ(Enc(0.1f), "0.1");
  EXPECT_EQ(Enc(1e-7f), "1e-7");
  float f = 0;
  // 1e39 is beyond float's range, so it is a type error. A double underflowing to zero, as in the
  // next case, is accepted.
  auto st = Unmarshal("1e39", f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number 1e39 into Go value of type float32");

  double d = 0;
  ASSERT_TRUE(Unmarshal("1e-400", d));  // underflow is no error
  EXPECT_EQ(d, 0);
  ASSERT_TRUE(Unmarshal("-12.5E+1", d));
  EXPECT_EQ(d, -125);
}

TEST(Json, EncodingOmitsEmptyMembers) {
  Rec r;
  EXPECT_EQ(Enc(r), R"({"verb":""})");
  r.verb = "session.new";
  r.id = 7;
  r.payload.text = R"( { "a" : [1, 2], "h": "<x>" } )";
  r.maybe = 0;  // present: written even though zero
  r.inner = Inner{};
  r.counts = {{"b", 2}, {"a", 1}};
  r.data = {0xfb, 0xff};
  r.num.text = "12.50";
  // Output order follows the field table. Map keys are sorted. Raw payload text is compacted and
  // HTML-escaped. A present optional is written even when zero. Bytes become padded standard
  // base64. Number text is written verbatim, keeping "12.50".
  EXPECT_EQ(Enc(r), R"({"verb":"session.new","id":7,"payload":{"a":[1,2],"h":"\u003cx\u003e"},"counts":{"a":1,"b":2},)"
                    R"("maybe":0,"inner":{"x":0},"data":"+/8=","num":12.50})");
}

TEST(Json, EmptyContainersAndFlags) {
  struct L {
    std::vector<Int> plain;
    std::vector<Int> never_null;
    std::map<std::string, std::string> m;
    std::map<std::string, std::string> m2;
    std::vector<uint8_t> b;
    std::optional<std::string> o;
    Raw raw;
    Number num;
    Value any;
    VORMEL_JSON(L, "test.L", json::F(&S::plain, "plain"), json::F(&S::never_null, "never_null", json::EmptyNotNull),
                json::F(&S::m, "m"), json::F(&S::m2, "m2", json::EmptyNotNull), json::F(&S::b, "b"),
                json::F(&S::o, "o"), json::F(&S::raw, "raw"), json::F(&S::num, "num"), json::F(&S::any, "any"));
  } l;
  // Without flags, an empty vector, map, byte list or optional is written as null. EmptyNotNull
  // gives [] and {} instead. An empty Raw writes null, an empty Number writes 0, and a default
  // Value writes null.
  EXPECT_EQ(Enc(l),
            R"({"plain":null,"never_null":[],"m":null,"m2":{},"b":null,"o":null,"raw":null,"num":0,"any":null})");
}

TEST(Json, StringOption) {
  struct Q {
    Int n = 0;
    bool b = false;
    uint16_t u = 0;
    VORMEL_JSON(Q, "test.Q", json::F(&S::n, "n", json::String), json::F(&S::b, "b", json::String),
                json::F(&S::u, "u", json::String | json::OmitEmpty));
  } q;
  q.n = -3;
  q.b = true;
  // The String flag quotes numbers and bools on output. u is zero, and OmitEmpty, combined with |,
  // drops it.
  EXPECT_EQ(Enc(q), R"({"n":"-3","b":"true"})");
  ASSERT_TRUE(Unmarshal(R"({"n":"42","b":"false","u":"9"})", q));
  EXPECT_EQ(q.n, 42);
  EXPECT_FALSE(q.b);
  EXPECT_EQ(q.u, 9);
  // With the String flag an unquoted value is refused. So is a quoted value that does not parse as
  // the field's type.
  auto st = Unmarshal(R"({"n":42})", q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int");
  st = Unmarshal(R"({"n":"abc"})", q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into int)");
}

TEST(Json, RawNumberAndBytes) {
  Rec r;
  // Raw keeps the value's own bytes, inner spacing included, without the surrounding blanks.
  // Number accepts a bare number, and below also a quoted one. Bytes accept a base64 string here
  // and an array of numbers below.
  ASSERT_TRUE(Unmarshal(R"({"payload": {"a" : 1} ,"num":-1.5e3,"data":"QUJD"})", r));
  EXPECT_EQ(r.payload.text, R"({"a" : 1})");
  EXPECT_EQ(r.num.text, "-1.5e3");
  EXPECT_EQ(r.data, (std::vector<uint8_t>{'A', 'B', 'C'}));
  ASSERT_TRUE(Unmarshal(R"({"num":"17","data":[1,2]})", r));
  EXPECT_EQ(r.num.text, "17");
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*r.num.Int64(), 17);
  // Int64 refuses a number with a fraction and gives Go's strconv wording.
  EXPECT_EQ(Number{"1.5"}.Int64().error().Text(), R"(strconv.ParseInt: parsing "1.5": invalid syntax)");

  Rec bad;
  bad.payload.text = "{oops}";
  // Marshal checks Raw text before writing it and wraps the syntax error the way Go reports a
  // failing MarshalJSON.
  auto e = Marshal(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' looking for beginning "
            "of object key string");
  // With payload cleared, OmitEmpty drops it, so the next error comes from the malformed Number
  // alone.
  bad.payload.text.clear();
  bad.num.text = "1.";
  e = Marshal(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), R"(json: invalid number literal "1.")");
}

// Fg's members are flattened into the record that embeds it.
struct Fg {
  std::vector<std::string> argv;
  Int pid = 0;
  VORMEL_JSON(Fg, "test.Fg", json::F(&S::argv, "fg_argv", json::OmitEmpty),
              json::F(&S::pid, "fg_pid", json::OmitEmpty));
};

// fg is embedded as an optional. On encode it adds nothing while empty. On decode it is created
// only when one of its members appears.
struct State {
  std::string cmd;
  std::optional<Fg> fg;
  uint16_t cols = 0;
  VORMEL_JSON(State, "test.State", json::F(&S::cmd, "foreground_cmd", json::OmitEmpty), json::Embed(&S::fg),
              json::F(&S::cols, "cols", json::OmitEmpty));
};

TEST(Json, EmbeddedRecords) {
  State s;
  s.cols = 80;
  EXPECT_EQ(Enc(s), R"({"cols":80})");
  s.fg = Fg{{"vim"}, 42};
  EXPECT_EQ(Enc(s), R"({"fg_argv":["vim"],"fg_pid":42,"cols":80})");
  State back;
  ASSERT_TRUE(Unmarshal(R"({"cols":3})", back));
  EXPECT_FALSE(back.fg);
  // The case-insensitive fallback also reaches members of the embedded record, and it creates fg.
  ASSERT_TRUE(Unmarshal(R"({"FG_PID":9,"cols":3})", back));
  ASSERT_TRUE(back.fg);
  EXPECT_EQ(back.fg->pid, 9);
  auto st = Unmarshal(R"({"fg_pid":"x"})", back);
  ASSERT_FALSE(st);
  // Errors inside an embedded record name the outer struct: State.fg_pid.
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into Go struct field State.fg_pid of type int");
  State strict;
  // Strict mode counts embedded members as known fields.
  EXPECT_TRUE(Unmarshal(R"({"fg_pid":1,"cols":2})", strict, {.strict = true}));
}

TEST(Json, Values) {
  Value v;
  // Members keep first-appearance order. A repeated key replaces its value in place, so "z" stays
  // first but holds 2e3. Number text is kept verbatim.
  ASSERT_TRUE(Unmarshal(R"({"z":1,"a":[true,null,"s",{"k":-0.5}],"z":2e3,"m":{}})", v));
  ASSERT_EQ(v.kind(), Value::Kind::Object);
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].first, "z");
  EXPECT_EQ(v.Find("z")->text(), "2e3");
  EXPECT_EQ(Enc(v), R"({"z":2e3,"a":[true,null,"s",{"k":-0.5}],"m":{}})");
  Value big;
  std::string in = "{";
  // 40 members cycle through 30 names. k5 is written at i=5 and again at i=35, so it ends as "35"
  // and 30 members remain.
  for (int i = 0; i < 40; i++) in += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  in.back() = '}';
  ASSERT_TRUE(Unmarshal(in, big));
  EXPECT_EQ(big.members().size(), 30u);
  EXPECT_EQ(big.Find("k5")->text(), "35");
}

TEST(Json, MarshalIndentMatchesGo) {
  Rec r;
  r.verb = "v";
  r.payload.text = R"({"a":[],"b":{},"c":[1,{"d":null}]})";
  r.tags = {"x", "y"};
  r.items = {Inner{1, ""}};
  auto out = MarshalIndent(r);
  ASSERT_TRUE(out);
  // MarshalIndent uses two spaces per level and puts each element on its own line. Empty
  // containers stay inline as [] and {}.
  EXPECT_EQ(*out, R"({
  "verb": "v",
  "payload": {
    "a": [],
    "b": {},
    "c": [
      1,
      {
        "d": null
      }
    ]
  },
  "tags": [
    "x",
    "y"
  ],
  "items": [
    {
      "x": 1
    }
  ]
})");
  Inner empty_obj_holder;
  EXPECT_EQ(*MarshalIndent(Value::Object()), "{}");
  EXPECT_EQ(*MarshalIndent(Value::Array()), "[]");
  EXPECT_EQ(*MarshalIndent(empty_obj_holder), "{\n  \"x\": 0\n}");
  // Indent reformats existing text. The colon, comma and brace inside the string value are left
  // alone.
  EXPECT_EQ(*Indent(R"( {"a" : "b:,{"} )"), "{\n  \"a\": \"b:,{\"\n}");
}

TEST(Json, RoundTrip) {
  Rec r;
  r.verb = "a\"b";
  r.n = -42;
  r.ratio = 0.25;
  r.flag = true;
  r.tags = {"t"};
  r.items = {Inner{1, "one"}, Inner{2, ""}};
  r.maybe = 9;
  auto text = Enc(r);
  Rec back;
  ASSERT_TRUE(Unmarshal(text, back));
  // Encoding the decoded record must give the same text, so field order and escaping are stable.
  EXPECT_EQ(Enc(back), text);
}

}  // namespace
}  // namespace vormel::json

namespace other {
// A record described outside the struct, found by argument-dependent lookup.
struct Point {
  int x = 0;
  int y = 0;
};
// A free JsonFields overload, found by argument-dependent lookup, describes Point in place of the
// in-struct macro. The pointer parameter serves only to pick the overload.
constexpr auto JsonFields(const Point*) {
  using S = Point;
  return vormel::json::Fields("other.Point", vormel::json::F(&S::x, "x"),
                              vormel::json::F(&S::y, "y", vormel::json::OmitEmpty));
}
}  // namespace other

namespace vormel::json {
namespace {

TEST(Json, FreeFieldTable) {
  other::Point p{3, 0};
  // y is zero and carries OmitEmpty, so only x is written.
  EXPECT_EQ(Enc(p), R"({"x":3})");
  // x is absent from the input and keeps 3. "Y" reaches y through the case-insensitive fallback.
  ASSERT_TRUE(Unmarshal(R"({"Y":4})", p));
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 4);
}

// A member name that needed unescaping must survive the decoding of its
// value, however deep that value nests objects with escaped names of their
// own (the names' buffers once were shared across levels).
TEST(Json, EscapedNamesSurviveNestedObjects) {
  // The 20- and 60-character names, each ending in an escape, make the unescaped names longer than
  // in the short cases.
  const std::string long_a = std::string(20, 'a');
  const std::string long_b = std::string(60, 'b');
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // re-encoded
  };
  const std::vector<Case> cases = {
      {"short names in maps of maps", R"({"\u0061":{"\u0062":1},"\u0063":{"\u0064":2}})",
       R"({"a":{"b":1},"c":{"d":2}})"},
      {"long names in maps of maps", "{\"" + long_a + "\\u0041\":{\"" + long_b + "\\u0042\":1}}",
       "{\"" + long_a + "A\":{\"" + long_b + "B\":1}}"},
      {"three levels, the deepest first", R"({"\u0078":{"\u0079":{"\u007a":3}},"\u0077":{"v":{"u":4}}})",
       R"({"w":{"v":{"u":4}},"x":{"y":{"z":3}}})"},
      {"names with invalid UTF-8", "{\"\xff\":{\"\xfe\":{\"x\":5}}}",
       "{\"\xef\xbf\xbd\":{\"\xef\xbf\xbd\":{\"x\":5}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Maps of maps re-encode with keys sorted at each level. So in the third case "w" comes before
    // "x", although the input is in the opposite order.
    std::map<std::string, std::map<std::string, Value>> m;
    ASSERT_TRUE(Unmarshal(c.in, m));
    EXPECT_EQ(Enc(m), c.want);
    // Values keep member order; re-encoded through a sorted map they must agree.
    std::map<std::string, Value> v;
    ASSERT_TRUE(Unmarshal(c.in, v));
    EXPECT_EQ(Enc(v), c.want);
  }

  // A map member of a record, as a client's field map arrives.
  struct WithFields {
    std::string topic;
    std::map<std::string, Value> fields;
    VORMEL_JSON(WithFields, "test.WithFields", json::F(&S::topic, "topic"), json::F(&S::fields, "fields"));
  } w;
  // The path is relative to the working directory. An empty result means the file was not read,
  // which the next assertion catches.
  const std::string in = testsupport::ReadText("testdata/fuzz/json/notify-publish-fields-uaf.json");
  ASSERT_FALSE(in.empty());
  ASSERT_TRUE(Unmarshal(in, w));
  ASSERT_EQ(w.fields.size(), 1u);
  EXPECT_EQ(w.fields.begin()->first, long_a + "A");
  EXPECT_EQ(Enc(w.fields.begin()->second), "{\"" + long_b + "B\":1}");
}

// Mutated inputs must either be refused by the check or decode without
// touching memory outside the input (run under the sanitizers).
TEST(Json, MutatedInputsAreSafe) {
  // The seed sets every Rec member, so mutations reach each decoding path.
  const std::string seed =
      R"({"verb":"s\u00e9\ud83d\ude00","id":7,"payload":{"a":[1,-2.5e3,true,null]},"n":-3,"tags":["x","y"],)"
      R"("counts":{"a":1},"maybe":2,"inner":{"x":1,"s":"\n"},"items":[{"x":2}],"data":"QUJD","num":"5"})";
  // Structural characters, escape letters, number parts and two high bytes. sizeof minus one
  // leaves out the terminating NUL.
  const char alphabet[] = "{}[]\",:\\u0e-.tfn \x80\xff";
  uint32_t rng = 12345;
  // A fixed-seed linear congruential generator makes every run mutate alike, so failures
  // reproduce. The low eight bits are dropped.
  auto next = [&] { return rng = rng * 1103515245 + 12345, rng >> 8; };
  int accepted = 0;
  for (int i = 0; i < 4000; i++) {
    std::string s = seed;
    // Each input gets one to three edits: a replaced byte, a removed run of one to four bytes, or
    // an inserted byte.
    for (int k = int(next() % 3) + 1; k > 0; k--) {
      size_t pos = next() % s.size();
      switch (next() % 3) {
        case 0: s[pos] = alphabet[next() % (sizeof(alphabet) - 1)]; break;
        case 1: s.erase(pos, 1 + next() % 4); break;
        default: s.insert(pos, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
      }
    }
    // About one input in four is cut to a random length, which may be zero.
    s.resize(next() % 4 == 0 ? next() % (s.size() + 1) : s.size());
    // Decode from an exact-size heap copy so a read past the end is caught.
    std::vector<char> buf(s.begin(), s.end());
    std::string_view in(buf.data(), buf.size());
    Rec r;
    Value v;
    bool ok = Valid(in);
    auto st = Unmarshal(in, v);
    EXPECT_EQ(ok, st.has_value()) << s;
    // Any outcome will do here, as long as decoding into a record survives.
    (void)Unmarshal(in, r);
    (void)Unmarshal(in, r, {.strict = true});
    accepted += ok;
  }
  // This guards against mutations so heavy that almost nothing valid is left to decode.
  EXPECT_GT(accepted, 100);
  Value deep;
  // Depth 10000 is the limit, and both decoding and re-encoding must handle it.
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');
  ASSERT_TRUE(Unmarshal(nested, deep));
  EXPECT_EQ(Enc(deep), nested);
}

// Go's encoding/json on the same inputs (testdata/go_fixtures.json, made by
// testdata/gen/main.go).
struct GoSyntax {
  std::string in;
  std::string err;
  VORMEL_JSON(GoSyntax, "main.syntaxCase", json::F(&S::in, "in"), json::F(&S::err, "err"));
};
struct GoFloat {
  std::string bits;
  std::string text;
  VORMEL_JSON(GoFloat, "main.floatCase", json::F(&S::bits, "bits"), json::F(&S::text, "text"));
};
struct GoRoundTrip {
  std::string in;
  std::string out;
  VORMEL_JSON(GoRoundTrip, "main.roundTrip", json::F(&S::in, "in"), json::F(&S::out, "out"));
};
struct GoFixtures {
  std::vector<GoSyntax> syntax;
  std::vector<GoFloat> floats;
  std::vector<GoRoundTrip> lists;
  VORMEL_JSON(GoFixtures, "main.fixtures", json::F(&S::syntax, "syntax"), json::F(&S::floats, "floats"),
              json::F(&S::lists, "lists"));
};

// Loaded on first use through a function-local static. If the load fails, the failure is reported
// and empty fixtures are kept. Each JsonGo test then asserts that its list is non-empty.
const GoFixtures& Go() {
  static const GoFixtures f = [] {
    GoFixtures g;
    auto st = Unmarshal(testsupport::ReadText("testdata/go_fixtures.json"), g);
    EXPECT_TRUE(st) << st.error().Text();
    return g;
  }();
  return f;
}

// Input cut off inside a token gets that token's complaint about the blank Go
// feeds at the end; elsewhere it is "unexpected end of JSON input".
TEST(JsonGo, SyntaxErrorsAsGoWordsThem) {
  ASSERT_FALSE(Go().syntax.empty());
  for (const auto& c : Go().syntax) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CheckValid(c.in).Text(), c.err);
    Value v;
    auto st = Unmarshal(c.in, v);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
  }
}

TEST(JsonGo, FloatsInGoForm) {
  ASSERT_FALSE(Go().floats.empty());
  for (const auto& c : Go().floats) {
    SCOPED_TRACE(c.text);
    uint64_t bits = 0;
    // Each fixture gives a double's bit pattern as a decimal string. It is parsed to an integer
    // and reinterpreted, so the check covers exact bits, not just equal values.
    std::from_chars(c.bits.data(), c.bits.data() + c.bits.size(), bits);
    const double d = std::bit_cast<double>(bits);
    EXPECT_EQ(Enc(d), c.text);
    double back = 0;
    ASSERT_TRUE(Unmarshal(c.text, back));
    EXPECT_EQ(std::bit_cast<uint64_t>(back), bits);
  }
}

// Optional lists, byte strings and maps are Go slices and maps that tell nil
// from empty.
TEST(JsonGo, EmptyIsNotNil) {
  // Each optional container tells a null or absent value from an empty one. The fixtures give Go's
  // re-encoding for each input.
  struct Lists {
    std::optional<std::vector<std::string>> list;
    std::optional<std::vector<uint8_t>> bytes;
    std::optional<std::map<std::string, int64_t>> map;
    VORMEL_JSON(Lists, "main.lists", json::F(&S::list, "list"), json::F(&S::bytes, "bytes"), json::F(&S::map, "map"));
  };
  ASSERT_FALSE(Go().lists.empty());
  for (const auto& c : Go().lists) {
    SCOPED_TRACE(c.in);
    Lists l;
    ASSERT_TRUE(Unmarshal(c.in, l));
    EXPECT_EQ(Enc(l), c.out);
  }
  // A value of the wrong kind leaves nil as nil.
  Lists l;
  // Values of the wrong kind leave all three optionals unset, so they re-encode as null. The error
  // returned is the first one, for list.
  auto st = Unmarshal(R"({"list":"x","bytes":true,"map":[]})", l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into Go struct field lists.list of type []string");
  EXPECT_EQ(Enc(l), R"({"list":null,"bytes":null,"map":null})");
  // With OmitEmpty an empty slice is left out, as Go leaves it out.
  struct Omit {
    std::optional<std::vector<std::string>> args;
    VORMEL_JSON(Omit, "main.omit", json::F(&S::args, "args", json::OmitEmpty));
  } o;
  // emplace makes the list present but empty, and OmitEmpty still drops it.
  o.args.emplace();
  EXPECT_EQ(Enc(o), "{}");
}

// Go's json.Decoder reading the first value of a stream.
TEST(Json, DecodeFirstReadsOneValueOfAStream) {
  struct Case {
    std::string name;
    std::string in;
    std::string err;
    size_t end = 0;
  };
  // end is the offset just past the first value, counting any leading blanks. In " {"n":2}
  // {"n":3}" it is 8: one blank plus seven characters. Text after the value is not read, so
  // trailing garbage is no error. "123abc" fails on the number's type before the letters matter.
  const std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"blank", " \n\t", "EOF"},
      {"cut object", R"({"n":)", "unexpected EOF"},
      {"cut literal", "tru", "unexpected EOF"},
      {"cut number", "1.", "unexpected EOF"},
      {"bad object", R"({"n" 1})", "invalid character '1' after object key"},
      {"number then letters", "123abc", "json: cannot unmarshal number into Go value of type test.Rec"},
      {"object then more", R"( {"n":2} {"n":3})", "", 8},
      {"object then garbage", R"({"n":2}x)", "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto end = DecodeFirst(c.in, r);
    EXPECT_EQ(end ? std::string() : end.error().Text(), c.err);
    if (end) {
      EXPECT_EQ(*end, c.end);
      EXPECT_EQ(r.n, 2);
    }
  }
  Rec r;
  // A clean end of input and a value cut short are different errors.
  EXPECT_TRUE(errors::Is(DecodeFirst("", r).error(), errors::ErrEOF));
  EXPECT_TRUE(errors::Is(DecodeFirst("[", r).error(), errors::ErrUnexpectedEOF));
}

// Strict mode ends at the first refusal: nothing after it is read or stored.
TEST(Json, StrictModeStopsAtTheFirstRefusal) {
  struct Case {
    std::string name;
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"repeated member", R"({"n":1,"n":2,"verb":"late"})", R"(json: duplicate key "n")"},
      {"unknown member", R"({"x":1,"verb":"late"})", R"(json: unknown field "x")"},
      {"repeated map key", R"({"counts":{"a":1,"a":2},"verb":"late"})", R"(json: duplicate key "a")"},
      {"repeat in a value", R"({"payload":1,"inner":{"x":1,"x":2},"verb":"late"})", R"(json: duplicate key "x")"},
      {"type error first", R"({"n":"s","n":1,"verb":"late"})",
       "json: cannot unmarshal string into Go struct field Rec.n of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    // The first refusal ends decoding, so the later "verb" is never stored. In strict mode a type
    // error stops decoding too, unlike plain mode, where other members are still decoded.
    auto st = Unmarshal(c.in, r, {.strict = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(r.verb, "");
  }
  // Many distinct keys are checked once each.
  std::string big = "{";
  // The first key has no leading comma. The keys run from k0 to k49999, all distinct.
  for (int i = 0; i < 50000; i++) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  big += "}";
  std::map<std::string, Int> m;
  ASSERT_TRUE(Unmarshal(big, m, {.strict = true}));
  EXPECT_EQ(m.size(), 50000u);
}

}  // namespace
}  // namespace vormel::json
