// libFuzzer entry for the JSON decoder, in the plain and the strict mode. The
// input is decoded as any value and into a record that uses every codec; the
// oracles: the syntax check and the decoder agree, what was decoded encodes
// to valid JSON that decodes back to the same value, and strict mode accepts
// no more than the plain one.
// Built and run by `make fuzz`; seed corpus: core/json/testdata/fuzz/json.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace json = vormel::json;

namespace {

struct Leaf {
  json::Int n = 0;
  std::string s;
  VORMEL_JSON(Leaf, "fuzz.Leaf", json::F(&S::n, "n"), json::F(&S::s, "s", json::OmitEmpty));
};

struct Doc {
  std::string topic;
  uint8_t small = 0;
  int32_t mid = 0;
  json::Uint big = 0;
  double ratio = 0;
  float f = 0;
  bool flag = false;
  json::Int quoted = 0;
  std::vector<std::string> tags;
  std::map<std::string, json::Value> fields;
  std::map<std::string, std::map<std::string, Leaf>> nested;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::vector<uint8_t> data;
  json::Raw raw;
  json::Number num;
  json::Value any;
  std::optional<Leaf> embedded;
  std::optional<std::vector<std::string>> slice;
  std::optional<std::map<std::string, json::Int>> slice_map;
  std::map<std::string, json::Value> floats;
  VORMEL_JSON(Doc, "fuzz.Doc", json::F(&S::topic, "topic"), json::F(&S::small, "small"), json::F(&S::mid, "mid"),
              json::F(&S::big, "big"), json::F(&S::ratio, "ratio"), json::F(&S::f, "f"), json::F(&S::flag, "flag"),
              json::F(&S::quoted, "quoted", json::String), json::F(&S::tags, "tags"), json::F(&S::fields, "fields"),
              json::F(&S::nested, "nested"), json::F(&S::leaf, "leaf"), json::F(&S::leaves, "leaves"),
              json::F(&S::data, "data"), json::F(&S::raw, "raw"), json::F(&S::num, "num"), json::F(&S::any, "any"),
              json::F(&S::slice, "slice", json::OmitEmpty), json::F(&S::slice_map, "slice_map"),
              json::F(&S::floats, "floats", json::Float64Numbers), json::Embed(&S::embedded));
};

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, int(in.size() < 200 ? in.size() : 200), in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<char> buf(data, data + size);
  std::string_view in(buf.data(), buf.size());

  const bool valid = json::Valid(in);
  json::Value v;
  auto st = json::Unmarshal(in, v);
  if (st.has_value() != valid) Fail("decoder and syntax check disagree", in);
  if (valid) {
    auto text = json::Marshal(v);
    if (!text) Fail("a decoded value does not encode", in);
    json::Value again;
    if (!json::Unmarshal(*text, again) || !(again == v)) Fail("a decoded value does not round-trip", in);
    if (!json::Compact(in)) Fail("valid input does not compact", in);
    // A stream decoder reads the same single value and nothing after it.
    json::Value first;
    auto end = json::DecodeFirst(in, first);
    if (!end || !(first == v)) Fail("the stream decoder disagrees with Unmarshal", in);
    for (char c : in.substr(*end)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') Fail("the stream decoder stopped early", in);
    }
  }

  Doc plain;
  auto plain_st = json::Unmarshal(in, plain);
  Doc strict;
  auto strict_st = json::Unmarshal(in, strict, {.strict = true});
  if (strict_st && !plain_st) Fail("strict mode accepts what the plain mode refuses", in);
  if (plain_st) {
    // Decoding yields no NaN or infinities, so encoding must succeed.
    auto text = json::Marshal(plain);
    if (!text) Fail("a decoded record does not encode", in);
    Doc again;
    if (!json::Unmarshal(*text, again)) Fail("an encoded record does not decode", in);
    // Go's float form and sorted members are a fixed point.
    auto text2 = json::Marshal(again.floats);
    if (!text2 || *text2 != *json::Marshal(plain.floats)) Fail("float64 numbers do not round-trip", in);
  }
  return 0;
}
