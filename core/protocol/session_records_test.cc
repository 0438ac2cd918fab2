/*
 * Tests the session protocol's request and record types: validation of search, sync, takes,
 * signal, screen, chat-send and device-label requests; the take-how, device-name, device-role and
 * label checkers; the search cursor codec; JSON output shapes; and Attention's source fallback.
 * Most validation checks run through a table of named closures, each compared with an exact error
 * text, where an empty string means success. Several tests also match errors against sentinels
 * with errors::Is, so callers can branch on the category rather than the message. The tests share
 * no state and can run in any order.
 */
#include "core/protocol/session_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/protocol/device_records.h"
#include "core/testsupport/status.h"

namespace vormel::protocol {
namespace {

using testsupport::ErrText;

// One table row holds a label printed on failure, a closure that performs a single validation, and
// the exact text ErrText should produce.
struct ValidateCase {
  std::string_view what;
  std::function<errors::Status()> run;
  std::string_view err;  // empty: valid
};

// EXPECT_EQ, rather than an assertion, lets a failing row report its label while the loop goes on
// through the remaining rows.
void runCases(const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(ErrText(c.run()), c.err) << c.what;
}

// The sid is fixed to "sid1", and max 0 with an empty cursor are the defaults, so a bare call
// tests only the query checks; the test below shows that max 0 is accepted and that Limit()
// reports 50 for it.
SessionSearchRequest search(std::string query, json::Int max = 0, std::string cursor = "") {
  return {"sid1", std::move(query), max, std::move(cursor)};
}

// Boundaries are tested on both sides: 256 query bytes pass and 257 fail, and max 200 passes while
// 201 and -1 fail. Tab, DEL and the two-byte C1 character U+0085 are all rejected, yet U+00E9
// passes, so the check concerns control code points, not bytes above 0x7F. Invalid UTF-8 shares
// the same message. The "no sid" row also has a non-empty query, which shows that the sid check is
// reported.
TEST(SessionRequestTest, SearchValidate) {
  runCases({
      {"good", [] { return search("error").Validate(); }, ""},
      {"no sid", [] { return SessionSearchRequest{"", "x"}.Validate(); }, "proto: session.search: sid required"},
      {"empty query", [] { return search("").Validate(); }, "proto: session.search: empty query"},
      {"256 bytes", [] { return search(std::string(256, 'q')).Validate(); }, ""},
      {"257 bytes", [] { return search(std::string(257, 'q')).Validate(); },
       "proto: session.search: query over 256 bytes"},
      {"tab", [] { return search("a\tb").Validate(); }, "proto: session.search: query is not control-free UTF-8"},
      {"U+0085", [] { return search("a\xc2\x85").Validate(); },
       "proto: session.search: query is not control-free UTF-8"},
      {"DEL", [] { return search("a\x7f").Validate(); }, "proto: session.search: query is not control-free UTF-8"},
      {"invalid UTF-8", [] { return search("a\xff").Validate(); },
       "proto: session.search: query is not control-free UTF-8"},
      {"U+00E9", [] { return search("caf\xc3\xa9").Validate(); }, ""},
      {"max 200", [] { return search("x", 200).Validate(); }, ""},
      {"max 201", [] { return search("x", 201).Validate(); }, "proto: session.search: max_matches outside 1-200"},
      {"max -1", [] { return search("x", -1).Validate(); }, "proto: session.search: max_matches outside 1-200"},
      {"cursor", [] { return search("x", 0, "rAIA").Validate(); }, ""},
      {"cursor 33", [] { return search("x", 0, std::string(33, 'A')).Validate(); },
       "proto: session.search: malformed cursor"},
      {"cursor padding", [] { return search("x", 0, "rAI=").Validate(); }, "proto: session.search: malformed cursor"},
  });
  // An empty query yields an error that matches ErrSessionSearch, so callers can test the category
  // without parsing the text.
  auto st = search("").Validate();
  EXPECT_TRUE(errors::Is(st.error(), ErrSessionSearch));
  // Limit() maps the default max of 0 to 50 and returns an explicit value unchanged, so 7 stays 7.
  EXPECT_EQ(search("x").Limit(), 50);
  EXPECT_EQ(search("x", 7).Limit(), 7);
}

// Rows with several bad fields show which check wins: an empty sid is reported even when takes max
// is -1, and an unknown kind is reported before 2000-byte text for signal. Kind matching is
// case-sensitive, since "Permission" fails. Screen format may be empty, "ansi" or "text". Chat
// text must be 1 to 8192 bytes, and signal text at most 1024.
TEST(SessionRequestTest, OtherValidators) {
  runCases({
      {"sync good", [] { return SessionSyncRequest{"s", 0, 0, false}.Validate(); }, ""},
      {"sync no sid", [] { return SessionSyncRequest{"", -1, -1, false}.Validate(); },
       "proto: session.sync: sid is required"},
      {"sync from", [] { return SessionSyncRequest{"s", -2, -1, false}.Validate(); },
       "proto: session.sync: transcript_from_line must be >= 0, got -2"},
      {"sync max", [] { return SessionSyncRequest{"s", 0, -3, false}.Validate(); },
       "proto: session.sync: transcript_max_lines must be >= 0, got -3"},
      {"takes good", [] { return SessionTakesRequest{"s", 0}.Validate(); }, ""},
      {"takes no sid", [] { return SessionTakesRequest{"", -1}.Validate(); }, "proto: session.takes: sid is empty"},
      {"takes max", [] { return SessionTakesRequest{"s", -1}.Validate(); },
       "proto: session.takes: max must not be negative, got -1"},
      {"signal permission 1024",
       [] { return SessionSignalRequest{"s", "permission", std::string(1024, 't'), ""}.Validate(); }, ""},
      {"signal 1025", [] { return SessionSignalRequest{"s", "done", std::string(1025, 't'), ""}.Validate(); },
       "proto: session.signal: text exceeds 1024 bytes (1025)"},
      {"signal Permission", [] { return SessionSignalRequest{"s", "Permission", "", ""}.Validate(); },
       "proto: session.signal: unknown kind \"Permission\""},
      {"signal kind first", [] { return SessionSignalRequest{"s", "", std::string(2000, 't'), ""}.Validate(); },
       "proto: session.signal: unknown kind \"\""},
      {"screen empty", [] { return SessionScreenRequest{"s", "", false}.Validate(); }, ""},
      {"screen text", [] { return SessionScreenRequest{"s", "text", true}.Validate(); }, ""},
      {"screen html", [] { return SessionScreenRequest{"s", "html", false}.Validate(); },
       "proto: session.screen: format must be \"ansi\" or \"text\", got \"html\""},
      {"chat 8192", [] { return SessionChatSendRequest{"s", std::string(8192, 'c'), false}.Validate(); }, ""},
      {"chat 8193", [] { return SessionChatSendRequest{"s", std::string(8193, 'c'), false}.Validate(); },
       "proto: session.chat.send: text exceeds 8192 bytes (8193)"},
      {"chat empty", [] { return SessionChatSendRequest{"s", "", false}.Validate(); },
       "proto: session.chat.send: text is empty"},
      {"label good", [] { return DevicesLabelRequest{"SHA256:x", "laptop-1"}.Validate(); }, ""},
      {"label empty fp", [] { return DevicesLabelRequest{"", "bad label"}.Validate(); },
       "proto: devices.label: fp is empty"},
      {"label with @", [] { return DevicesLabelRequest{"SHA256:x", "me@home"}.Validate(); },
       "proto: devices.label: protocol: invalid device label: byte 0x40 at index 2"},
  });
  // The label error carries the devices.label prefix around a nested "protocol:" message, yet
  // errors::Is still finds the inner ErrInvalidDeviceLabel sentinel.
  auto label = DevicesLabelRequest{"fp", "me@home"}.Validate();
  EXPECT_TRUE(errors::Is(label.error(), ErrInvalidDeviceLabel));
}

// Inputs of up to 64 bytes made of letters, hyphen, underscore, dot and digits come back
// unchanged. At 65 bytes, or with a space or a slash, the whole value becomes empty instead of
// being trimmed.
TEST(SessionRequestTest, CleanNotificationType) {
  struct Case {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"agent-turn_complete.v2", "agent-turn_complete.v2"},
      {std::string(64, 'a'), std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")},
      {std::string(65, 'a'), ""},
      {"idle prompt", ""},
      {"x/y", ""},
  };
  // Only the fourth field changes between cases; the other fields stay fixed.
  for (const auto& c : cases) {
    SessionSignalRequest r{"s", "done", "", c.in};
    EXPECT_EQ(r.CleanNotificationType(), c.want) << c.in;
  }
}

// All seven listed values give a truthy result.
TEST(SessionRecordsTest, TakeHowAndDeviceChecks) {
  for (auto how : {"accept", "release", "restore", "timeout", "auto", "free", "take"}) {
    EXPECT_TRUE(ValidateTakeHow(how)) << how;
  }
  // An unknown value is quoted in the message and matches ErrInvalidTakeHow.
  auto bad = ValidateTakeHow("steal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "protocol: invalid take how: \"steal\"");
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidTakeHow));

  // ValidateDevice accepts an empty name and names of up to 64 bytes, and "@" is allowed. An error
  // reports either the length or the first bad byte in hex with its zero-based index: the space in
  // "my phone" is 0x20 at index 2. Non-ASCII is judged byte by byte, so "té" fails on 0xc3 at
  // index 1, the first byte of its UTF-8 encoding. Roles must be exactly "owner" or "viewer".
  runCases({
      {"device empty", [] { return ValidateDevice(""); }, ""},
      {"device with @", [] { return ValidateDevice("alice@Laptop-2.local_x"); }, ""},
      {"device 64", [] { return ValidateDevice(std::string(64, 'd')); }, ""},
      {"device 65", [] { return ValidateDevice(std::string(65, 'd')); },
       "protocol: invalid device name: 65 bytes exceeds 64"},
      {"device space", [] { return ValidateDevice("my phone"); },
       "protocol: invalid device name: byte 0x20 at index 2"},
      {"device non-ASCII", [] { return ValidateDevice("t\xc3\xa9"); },
       "protocol: invalid device name: byte 0xc3 at index 1"},
      {"role owner", [] { return ValidateDeviceRole("owner"); }, ""},
      {"role viewer", [] { return ValidateDeviceRole("viewer"); }, ""},
      {"role admin", [] { return ValidateDeviceRole("admin"); },
       "protocol: invalid device role: \"admin\" (want \"owner\" or \"viewer\")"},
  });
  // A single space and an empty role are enough to reach the name and role sentinels.
  EXPECT_TRUE(errors::Is(ValidateDevice(" ").error(), ErrInvalidDeviceName));
  EXPECT_TRUE(errors::Is(ValidateDeviceRole("").error(), ErrInvalidDeviceRole));
  // "@" is a device-name byte but not a label byte.
  EXPECT_TRUE(ValidateDevice("a@b"));
  EXPECT_FALSE(ValidateLabel("a@b"));
}

// The loop pairs each first value with 42. It covers 0, then 127 and 128 on either side of a
// varint byte boundary, and 2^63-1 as the largest value a cursor may carry.
TEST(SearchCursorTest, EncodeDecode) {
  EXPECT_EQ(EncodeSearchCursor(300, 0), "rAIA");
  auto c = DecodeSearchCursor("rAIA");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (SearchCursor{300, 0}));
  for (std::uint64_t next : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, (std::uint64_t{1} << 63) - 1}) {
    auto text = EncodeSearchCursor(next, 42);
    auto back = DecodeSearchCursor(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, (SearchCursor{next, 42}));
  }
  // 2^63 encodes, but no cursor may carry it.
  std::string tooBig = EncodeSearchCursor(std::uint64_t{1} << 63, 0);
  // The rejected forms are trailing bytes, a non-minimal varint, base64 padding, a missing second
  // value, empty input, a '+' character, and a first value of 2^63.
  for (std::string_view bad : {std::string_view("rAIAAA"),  // a trailing zero byte
                               std::string_view("gAAA"),    // 80 00 00: 0 in two bytes, then 0
                               std::string_view("rAI="),    // padding
                               std::string_view("rAI"),     // one varint only
                               std::string_view(""), std::string_view("rA+A"), std::string_view(tooBig)}) {
    // Every malformed input gives the same message and matches ErrSessionSearch, the same text the
    // search validator reports for a bad cursor.
    auto got = DecodeSearchCursor(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "proto: session.search: malformed cursor") << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrSessionSearch));
  }
  // Unused trailing bits must be zero: "AAA" is the bytes 00 00, "AAB" the
  // same with a stray bit after them.
  EXPECT_EQ(*DecodeSearchCursor("AAA"), (SearchCursor{0, 0}));
  EXPECT_FALSE(DecodeSearchCursor("AAB"));
}

// Empty lists serialize as [] rather than being dropped. The unset optional fourth entry field is
// left out of the output.
TEST(SessionRecordsTest, JSONShapes) {
  EXPECT_EQ(*json::Marshal(SessionTakesResponse{}), R"({"entries":[]})");
  EXPECT_EQ(*json::Marshal(SessionChatHistoryResponse{}), R"({"messages":[]})");
  SessionTakesResponse takes;
  takes.entries.push_back({1765353600, "take", SessionWriter{.device = "phone", .mode = "write"}, std::nullopt});
  EXPECT_EQ(*json::Marshal(takes),
            R"({"entries":[{"at":1765353600,"how":"take","by":{"device":"phone","mode":"write"}}]})");

  // cols and rows appear even as 0. An unset shell is omitted, but one set to an empty string is
  // written, so presence rather than content decides.
  EXPECT_EQ(*json::Marshal(SessionNewRequest{}), R"({"cols":0,"rows":0})");
  SessionNewRequest nr;
  nr.shell = "";
  nr.cols = 80;
  nr.rows = 24;
  nr.aqua = true;
  EXPECT_EQ(*json::Marshal(nr), R"({"shell":"","cols":80,"rows":24,"aqua":true})");

  // An empty stats request writes nothing, while an empty stats response writes every field, with
  // the heatmap's unset series as null.
  EXPECT_EQ(*json::Marshal(SessionStatsRequest{}), "{}");
  EXPECT_EQ(*json::Marshal(SessionStatsResponse{}),
            R"({"heatmap":{"year":null,"last_30_days":null},"has_stats":false,"reestablish_count":0,)"
            R"("shell_exits":0,"last_exit_code":0,"bytes_total":0,"created_at":0,"updated_at":0})");
  // Raw input bytes are written as base64, so {'h','i'} becomes "aGk=".
  EXPECT_EQ(*json::Marshal(SessionInputRequest{"s", {'h', 'i'}}), R"({"sid":"s","bytes":"aGk="})");
  EXPECT_EQ(*json::Marshal(SessionScreenChunk{}), R"({"cursor_x":0,"cursor_y":0,"offset":0})");
  // A sync chunk with only kind set writes just kind, while the screen and follow chunks keep
  // their numeric fields at 0.
  EXPECT_EQ(*json::Marshal(SessionSyncChunk{.kind = "end"}), R"({"kind":"end"})");
  EXPECT_EQ(*json::Marshal(SessionFollowChunk{}), R"({"offset":0})");

  // Unset name and state still serialize as empty strings. In notifications.last, the empty fourth
  // field and the zero final field do not appear.
  SessionInfo info;
  info.sid = "abc";
  info.shell = "/bin/bash";
  info.shell_info = shell::Identity{"shell", "bash", "5.2.15", "/bin/bash"};
  info.alive = true;
  info.notifications = SessionNotifications{
      2, NotifyPush{"01JF0000000000000000000000", "done", "u@h/01234567", "", "2026-12-10T08:30:00Z", 0}};
  EXPECT_EQ(*json::Marshal(info),
            R"({"sid":"abc","name":"","shell":"/bin/bash",)"
            R"("shell_info":{"kind":"shell","name":"bash","version":"5.2.15","path":"/bin/bash"},)"
            R"("cols":0,"rows":0,"created_at":0,"last_interact_at":0,"state":"","restart_count":0,"alive":true,)"
            R"("notifications":{"queued":2,"last":{"id":"01JF0000000000000000000000","code":"done",)"
            R"("from":"u@h/01234567","at":"2026-12-10T08:30:00Z"}}})");
  // Unmarshaling the marshaled text restores shell_info equal to the original.
  SessionInfo back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(info), back));
  EXPECT_EQ(back.shell_info, info.shell_info);

  // progress is written when set, even to 0, while the unset source is left out.
  Attention a;
  a.kind = "waiting";
  a.progress = 0;
  EXPECT_EQ(*json::Marshal(a), R"({"kind":"waiting","progress":0})");
  ActivityRecord rec;
  rec.state = "working";
  // since is written as 0 and session as an empty object even though neither was set.
  EXPECT_EQ(*json::Marshal(rec), R"({"state":"working","since":0,"session":{}})");
}

// An explicit source is returned as is. Without one, the result falls back by kind: "waiting"
// gives "heuristic" and "done" gives "hook".
TEST(AttentionTest, EffectiveSource) {
  EXPECT_EQ((Attention{.kind = "waiting"}).EffectiveSource(), "heuristic");
  EXPECT_EQ((Attention{.kind = "done"}).EffectiveSource(), "hook");
  EXPECT_EQ((Attention{.kind = "waiting", .source = "osc7501"}).EffectiveSource(), "osc7501");
  EXPECT_EQ((Attention{.kind = "done", .source = "user"}).EffectiveSource(), "user");
}

}  // namespace
}  // namespace vormel::protocol
