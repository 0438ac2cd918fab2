// The program status table: the latest status of every program that reports
// in one session, keyed by status id, with the session's summary status and
// the attention value derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/json/time.h"
#include "core/program_status/program_status.h"
#include "core/protocol/activity_records.h"

namespace vormel::program_status {

// The status of one program.
struct Record {
  std::string ID;     // empty: the session's main program
  std::string State;  // "working", "blocked", "done", "idle" or "error"
  std::string Kind;
  std::string App;
  std::string Msg;
  std::string Title;
  std::optional<json::Int> Progress;
  gotime::Time UpdatedAt;  // when the report was applied
  std::uint64_t Seq = 0;

  bool operator==(const Record&) const = default;

  VORMEL_JSON(Record, "program_status.Record", json::F(&S::ID, "id", json::OmitEmpty), json::F(&S::State, "state"),
              json::F(&S::Kind, "kind", json::OmitEmpty), json::F(&S::App, "app", json::OmitEmpty),
              json::F(&S::Msg, "msg", json::OmitEmpty), json::F(&S::Title, "title", json::OmitEmpty),
              json::F(&S::Progress, "progress", json::OmitEmpty), json::F(&S::UpdatedAt, "updated_at"),
              json::F(&S::Seq, "seq"));
};

// The earlier spelling of protocol::Attention, with capitalised members,
// kept for code written against it before the protocol record existed. It
// converts both ways and has the protocol record's JSON form; new code uses
// protocol::Attention.
struct Attention {
  std::string Kind;
  std::string Text;
  std::int64_t Since = 0;
  std::string Source;
  std::string App;
  std::optional<json::Int> Progress;

  bool operator==(const Attention&) const = default;

  operator protocol::Attention() const { return {Kind, Text, Since, Source, App, Progress}; }
  static Attention From(const protocol::Attention& a) { return {a.kind, a.text, a.since, a.source, a.app, a.progress}; }
};

// Not safe for concurrent use.
struct Table {
  static constexpr std::size_t kMaxRecords = 256;

  std::map<std::string, Record> Records;
  std::uint64_t Seq = 0;  // counter of stored reports

  // Stores a status report (a "clear" removes the id and everything below
  // it instead; a query changes nothing).
  void Apply(const Report& report, gotime::Time now);
  // Both drop the live ("working" or "blocked") statuses.
  void ProgramExited();
  void PromptStarted();
  // Drops every status; the counter keeps counting.
  void Reset();
  // The highest-ranked status, with the app of the nearest record on its id
  // path that names one.
  std::optional<Record> Summary() const;
  bool IsLive() const;

  bool operator==(const Table&) const = default;

  VORMEL_JSON(Table, "program_status.Table", json::F(&S::Records, "records", json::OmitEmpty),
              json::F(&S::Seq, "seq", json::OmitEmpty));
};

// The rank of a state: blocked 5, error 4, working 3, done 2, idle 1, else 0.
int StateRank(std::string_view state);

// Whether a ranks above b: higher state rank, then the main program over a
// sub-program, then the newer record.
bool Outranks(const Record& a, const Record& b);

// The attention a summary record asks for.
protocol::Attention AttentionOf(const Record& record);

}  // namespace vormel::program_status

namespace vormel::json::detail {

// Encoded and decoded as the protocol record, so both spellings share one
// JSON form.
template <>
struct Codec<program_status::Attention> {
  using Protocol = Codec<protocol::Attention>;
  static std::string Name() { return Protocol::Name(); }
  static void Decode(Decoder& d, program_status::Attention& v, unsigned flags) {
    protocol::Attention a = v;
    Protocol::Decode(d, a, flags);
    v = program_status::Attention::From(a);
  }
  static void Encode(Encoder& e, const program_status::Attention& v, unsigned flags) {
    Protocol::Encode(e, protocol::Attention(v), flags);
  }
  static bool Empty(const program_status::Attention& v) { return Protocol::Empty(protocol::Attention(v)); }
};

}  // namespace vormel::json::detail
