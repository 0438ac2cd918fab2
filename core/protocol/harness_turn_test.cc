/*
 * Table tests for harness turn and permission body validation, the message-size cap on encoded
 * bodies, and decoding of reply bodies. Validation tests start from one valid value, apply one
 * edit per case and compare the whole error text, where an empty text means the value must pass.
 * The size test grows a request until its encoding is one byte over MaxMessageBody to pin the
 * boundary, and the parse test sends every accepted body through Body and ParsePermissionReply
 * again.
 */
#include "core/protocol/harness_turn.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/protocol/message.h"
#include "core/protocol/validate_testing.h"

namespace vormel::protocol {
namespace {

// Two distinct valid message ids, for places that need one id and a different one, such as a
// request's id and its turn.
const std::string kID = "01HZY3M4K5N6P7Q8R9S0T1V2W3";
const std::string kID2 = "01HZY3M4K5N6P7Q8R9S0T1V2W4";

using validate_testing::Case;
using validate_testing::RunCases;

// The cases cover each state's stamp rules, stamp order and format, and the reason rules.
TEST(HarnessTurn, Validate) {
  // Aggregate order fills harness, message, state and queued_at; started_at, ended_at and both
  // reasons stay empty, which is a valid queued turn.
  HarnessTurn base{"2025-01-02-web/claude", kID, "queued", "2026-12-15T03:00:00Z"};
  // Every failing case expects this prefix, because Validate puts the inner error under
  // ErrInvalidHarnessTurn, the sentinel passed last to RunCases.
  const std::string p = "protocol: invalid harness turn: ";
  RunCases<HarnessTurn>(
      base,
      {
          {"queued", [](HarnessTurn&) {}, ""},
          {"ref", [](HarnessTurn& t) { t.harness = "x/../y"; },
           p + "protocol: harness reference needs exactly one /: \"x/../y\""},
          {"message", [](HarnessTurn& t) { t.message = "m1"; }, p + "message \"m1\" is not a message id"},
          {"state", [](HarnessTurn& t) { t.state = "waiting"; }, p + "state \"waiting\""},
          {"queued started", [](HarnessTurn& t) { t.started_at = "2026-12-15T03:00:01Z"; },
           p + "a queued turn has not started"},
          {"running", [](HarnessTurn& t) { t.state = "running", t.started_at = "2026-12-15T03:00:01Z"; }, ""},
          {"running unstarted", [](HarnessTurn& t) { t.state = "running"; },
           p + "a running turn has started_at and no ended_at"},
          {"done open", [](HarnessTurn& t) { t.state = "done"; }, p + "a done turn has ended_at"},
          {"cancelled unstarted",
           [](HarnessTurn& t) { t.state = "cancelled", t.ended_at = "2026-12-15T03:00:02Z", t.reason = "user"; }, ""},
          {"cancelled without reason",
           [](HarnessTurn& t) { t.state = "cancelled", t.ended_at = "2026-12-15T03:00:02Z"; },
           p + "a cancelled turn gives its reason"},
          {"ended before queued", [](HarnessTurn& t) { t.state = "done", t.ended_at = "2026-12-15T02:59:59Z"; },
           p + "ended_at 2026-12-15T02:59:59Z is before an earlier stamp"},
          {"equal stamps",
           [](HarnessTurn& t) { t.state = "done", t.started_at = t.queued_at, t.ended_at = t.queued_at; }, ""},
          {"empty queued_at", [](HarnessTurn& t) { t.queued_at = ""; }, p + "queued_at \"\""},
          {"offset stamp", [](HarnessTurn& t) { t.state = "running", t.started_at = "2026-12-15T04:00:01+01:00"; },
           p + "started_at \"2026-12-15T04:00:01+01:00\""},
          {"reason control",
           [](HarnessTurn& t) {
             // reason is set and free of control bytes, so the failure can only come from
             // stop_reason.
             t.state = "failed", t.ended_at = "2026-12-15T03:00:02Z", t.reason = "x", t.stop_reason = "a\x85";
           },
           p + "reason or stop_reason holds a control byte"},
      },
      ErrInvalidHarnessTurn);
}

TEST(HarnessTurn, NoticeFields) {
  // Aggregate order puts started_at fifth, which makes a valid running turn with no reasons, so
  // only message and state appear.
  HarnessTurn t{"2025-01-02-web/claude", kID, "running", "2026-12-15T03:00:00Z", "2026-12-15T03:00:01Z"};
  auto f = t.NoticeFields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("message"), json::Value::Str(kID));
  EXPECT_EQ(f.at("state"), json::Value::Str("running"));
  // Setting both optional fields brings the notice to four entries.
  t.reason = "r";
  t.stop_reason = "end_turn";
  f = t.NoticeFields();
  EXPECT_EQ(f.size(), 4u);
  EXPECT_EQ(f.at("stop_reason"), json::Value::Str("end_turn"));
}

// Returns a fresh request that passes validation, so each case and the size test can edit their
// own copy.
PermissionRequest GoodRequest() {
  PermissionRequest r;
  r.id = kID;
  r.harness = "2025-01-02-web/claude";
  r.turn = kID2;
  r.tool = "bash";
  r.title = "Run make test";
  // Two options with distinct ids, so the "option twice" case only has to rename the second one to
  // "allow".
  r.options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}};
  r.deadline_at = "2026-12-15T03:10:00Z";
  return r;
}

// Title bounds are probed at 0, 512 and 513 bytes, and each option rule gets its own case.
TEST(Permission, Request) {
  const std::string p = "protocol: invalid permission body: ";
  RunCases<PermissionRequest>(
      GoodRequest(),
      {
          {"good", [](PermissionRequest&) {}, ""},
          {"type", [](PermissionRequest& r) { r.type = "permission_reply"; }, p + "type \"permission_reply\""},
          {"turn", [](PermissionRequest& r) { r.turn = ""; }, p + "turn \"\" is not a message id"},
          {"title 512", [](PermissionRequest& r) { r.title.assign(512, 't'); }, ""},
          {"title 513", [](PermissionRequest& r) { r.title.assign(513, 't'); },
           p + "title of 513 bytes outside 1..512"},
          {"title empty", [](PermissionRequest& r) { r.title.clear(); }, p + "title of 0 bytes outside 1..512"},
          {"tool control", [](PermissionRequest& r) { r.tool = "b\ta"; }, p + "title or tool holds a control byte"},
          {"deadline", [](PermissionRequest& r) { r.deadline_at = "soon"; }, p + "deadline_at \"soon\""},
          {"no options", [](PermissionRequest& r) { r.options.clear(); }, p + "no options"},
          {"option kind", [](PermissionRequest& r) { r.options[1].kind = ""; },
           p + "options[1] needs id, name and kind"},
          {"option control", [](PermissionRequest& r) { r.options[0].name = "A\x1b"; },
           p + "options[0] holds a control byte"},
          {"option twice", [](PermissionRequest& r) { r.options[1].id = "allow"; },
           p + "option id \"allow\" listed twice"},
      },
      ErrInvalidPermissionBody);
}

TEST(Permission, RequestBodyIsCappedAtTheMessageLimit) {
  PermissionRequest r = GoodRequest();
  auto body = r.Body();
  ASSERT_TRUE(body) << body.error().Text();
  // The type field is encoded first, in the order the JSON mapping declares its fields.
  EXPECT_EQ(body->substr(0, 30), "{\"type\":\"permission_request\",\"");
  // Grow the option names until the encoding is exactly one byte over.
  const std::size_t base = body->size();
  // Only the name is sized to fill the gap, so the keys, quotes and commas of the added option
  // push the encoding past the limit.
  r.options.push_back({"o", std::string(MaxMessageBody - base, 'n'), "k"});
  // Each pushed option adds its own JSON punctuation; trim the name to land
  // on 16385 exactly.
  std::size_t len = json::Marshal(r)->size();
  // Trims exactly the overshoot: if the encoding came to 16400 bytes, 15 bytes come off the name,
  // leaving 16385.
  r.options.back().name.resize(r.options.back().name.size() - (len - (MaxMessageBody + 1)));
  ASSERT_EQ(json::Marshal(r)->size(), MaxMessageBody + 1);
  // Validate does not look at the encoded size, so the request is still valid and only Body
  // refuses it.
  EXPECT_TRUE(r.Validate());
  body = r.Body();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "protocol: invalid permission body: encoded body of 16385 bytes over 16384");
  // One byte less gives exactly MaxMessageBody, which Body accepts, so the limit is inclusive.
  r.options.back().name.pop_back();
  EXPECT_TRUE(r.Body());
}

TEST(Permission, Reply) {
  const std::string p = "protocol: invalid permission body: ";
  // Aggregate order fills type, id, option and refused, making a reply that picks "allow".
  RunCases<PermissionReply>(
      {"permission_reply", kID, "allow", false},
      {
          {"option", [](PermissionReply&) {}, ""},
          {"refused", [](PermissionReply& r) { r.option.clear(), r.refused = true; }, ""},
          {"both", [](PermissionReply& r) { r.refused = true; }, p + "a reply holds exactly one of option and refused"},
          {"neither", [](PermissionReply& r) { r.option.clear(); },
           p + "a reply holds exactly one of option and refused"},
          {"type", [](PermissionReply& r) { r.type = ""; }, p + "type \"\""},
          {"id", [](PermissionReply& r) { r.id = "x"; }, p + "id \"x\""},
          {"control", [](PermissionReply& r) { r.option = "a\nb"; }, p + "option holds a control byte"},
      },
      ErrInvalidPermissionBody);
}

// The wording of syntax and type errors follows a Go decoder, and type errors name the type as
// protocol.PermissionReply, the name the JSON mapping declares.
TEST(Permission, ParseReply) {
  const std::string good = "{\"type\":\"permission_reply\",\"id\":\"" + kID + "\",\"option\":\"allow\"}";
  struct C {
    std::string text;
    std::string want;  // empty: parses
  };
  // "[1] [2]" and "123abc" fail on the type of their first value before any trailing check runs,
  // and the "}" inside the extra field's string does not end the object.
  const C cases[] = {
      {good, ""},
      {good + " \n\t", ""},
      {"  " + good, ""},
      {good + "{\"type\":\"permission_reply\"}", "protocol: invalid permission body: trailing data after the body"},
      {good + " x", "protocol: invalid permission body: trailing data after the body"},
      {"[1] [2]",
       "protocol: invalid permission body: json: cannot unmarshal array into Go value of type "
       "protocol.PermissionReply"},
      {"{\"type\":\"permission_reply\",\"id\":\"" + kID + "\",\"refused\":true,\"extra\":[1,\"}\"]}", ""},
      {"{\"type\":\"permission_reply\",\"id\":\"" + kID + "\"}",
       "protocol: invalid permission body: a reply holds exactly one of option and refused"},
      {"{}", "protocol: invalid permission body: type \"\""},
      // A streaming decode, as a Go peer reads the body: the end of the text
      // is "EOF" before a value and "unexpected EOF" inside one.
      {"{\"type\":", "protocol: invalid permission body: unexpected EOF"},
      {"", "protocol: invalid permission body: EOF"},
      {" \n", "protocol: invalid permission body: EOF"},
      {"{", "protocol: invalid permission body: unexpected EOF"},
      {"tru", "protocol: invalid permission body: unexpected EOF"},
      {"123abc",
       "protocol: invalid permission body: json: cannot unmarshal number into Go value of type "
       "protocol.PermissionReply"},
      {"{\"type\" 1}", "protocol: invalid permission body: invalid character '1' after object key"},
      {"nul}", "protocol: invalid permission body: invalid character '}' in literal null (expecting 'l')"},
  };
  // Each accepted body is encoded again with Body and parsed a second time, checking that option
  // and refused come back unchanged.
  for (const auto& c : cases) {
    auto r = ParsePermissionReply(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->id, kID);
      auto body = r->Body();
      ASSERT_TRUE(body);
      auto again = ParsePermissionReply(*body);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->option, r->option);
      EXPECT_EQ(again->refused, r->refused);
    } else {
      // A rejected text must give exactly the expected message, sentinel prefix included.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace vormel::protocol
