// JSON form of gotime::Time as Go's time.Time speaks it: an RFC 3339 string
// with up to nine fractional digits and the zone offset. Include it wherever
// a record with a gotime::Time member is encoded or decoded.
#pragma once

#include <string>

#include "core/gotime/gotime.h"
#include "core/json/json.h"

namespace vormel::json::detail {

template <>
struct Codec<gotime::Time> {
  static std::string Name() { return "time.Time"; }
  static void Decode(Decoder& d, gotime::Time& v, unsigned) {
    const Tok t = d.Peek();
    if (t == Tok::Null) return d.TakeNull();
    if (t != Tok::String) {
      d.SkipValue();
      d.Save(errors::New("Time.UnmarshalJSON: input is not a JSON string"));
      return;
    }
    std::string text;
    d.Str(text);
    errors::Result<gotime::Time> parsed = gotime::ParseRFC3339(text);
    if (!parsed) return d.Save(parsed.error());
    v = *parsed;
  }
  static void Encode(Encoder& e, const gotime::Time& v, unsigned) {
    const std::int64_t year = gotime::ToCivil(v).year;
    if (year < 0 || year > 9999) return e.Fail(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
    e.Str(gotime::FormatRFC3339Nano(v));
  }
  static bool Empty(const gotime::Time&) { return false; }  // a struct, never empty
};

}  // namespace vormel::json::detail
