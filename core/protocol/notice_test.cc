/*
 * Pins the notice rules by example: the order and contents of the built-in schema table and its
 * topic lookup, the checks Notice::Validate runs and their order, topic, subject and field-value
 * rules seen through NotifyPublishRequest::Validate and ValidateNoticeFields, the 2048-byte field
 * budget, the selection rules the latest and subscribe requests share, and the exact JSON text of
 * the records. Most tests are case tables that compare the whole error text, with an empty string
 * meaning success. A change to an error's wording or to the order of checks therefore shows up
 * here. Each Notice case starts from a fresh goodNotice and applies one edit.
 */
#include "core/protocol/notice.h"
#include "core/testsupport/status.h"

#include <gtest/gtest.h>

#include <functional>

namespace vormel::protocol {
namespace {

using testsupport::ErrText;

// A fingerprint of the full length that Validate wants for from_fp; the "from_fp short" case shows
// that a shorter one is refused.
const std::string kFP = "SHA256:" + std::string(43, 'A');

// A notice that passes Validate. Each Validate case changes one thing in it, so the error seen
// belongs to that edit. exit_code is built with NoticeInt so that its text is the integer form.
Notice goodNotice() {
  Notice n;
  n.v = 1;
  n.id = "01JF0000000000000000000000";
  n.from = EndpointRef{"alice@box1/s:work", ""};
  n.class_ = "agent";
  n.topic = "session.state";
  n.subject = "alice@box1/s:work";
  n.fields = {{"state", json::Value::Str("running")}, {"exit_code", NoticeInt(0)}};
  n.at = "2026-12-10T08:30:00Z";
  return n;
}

// Builds a publish request in member order. Fields default to empty and the TTL to 0, which the
// ttl_s OmitEmpty flag leaves out of the JSON.
NotifyPublishRequest publish(std::string topic, std::string subject, NoticeFields fields = {}, std::int64_t ttl = 0) {
  return {std::move(topic), std::move(subject), std::move(fields), ttl};
}

TEST(NoticeSchemaTest, TableOrderAndLookup) {
  auto table = NoticeSchemas();
  std::vector<std::string> topics;
  for (const auto& s : table) topics.push_back(s.topic);
  // The table's order is part of the contract: indexes 0, 4, 7 and 8 used below name
  // session.state, session.wake, harness.quota and box.health.
  EXPECT_EQ(topics,
            (std::vector<std::string>{"session.state", "session.conn", "harness.state", "harness.turn", "session.wake",
                                      "project.state", "site.*", "harness.quota", "box.health"}));
  ASSERT_EQ(table[0].fields.size(), 4u);
  EXPECT_EQ(table[0].fields[0], (NoticeField{"state", "enum", {"starting", "running", "exited", "interrupted"}}));
  EXPECT_EQ(table[0].fields[1], (NoticeField{"attention", "enum", {"done", "blocked", "error", "idle", "working"}}));
  EXPECT_EQ(table[7].fields[2],
            (NoticeField{"state", "enum", {"ok", "not_logged_in", "old_harness", "timeout", "failed", "no_reader"}}));
  // A field of type number lists no allowed values, so values is empty.
  EXPECT_EQ(table[8].fields[0], (NoticeField{"load", "number", {}}));

  // A fresh copy every time.
  table[0].topic = "changed";
  EXPECT_EQ(NoticeSchemas()[0].topic, "session.state");

  // Any "site." suffix resolves to the shared row "site.*". "x." topics and unknown "session."
  // names resolve to nothing.
  auto site = NoticeSchemaFor("site.example-com");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->topic, "site.*");
  EXPECT_FALSE(NoticeSchemaFor("x.mine"));
  EXPECT_FALSE(NoticeSchemaFor("session.unknown"));
  EXPECT_EQ(NoticeSchemaFor("session.wake")->fields.size(), 1u);

  // Enum values reach the topics reply in table order, and values is written because it is not
  // empty.
  auto topicsJSON = json::Marshal(NotifyTopicsResponse{{NoticeSchemas()[4]}});
  ASSERT_TRUE(topicsJSON);
  EXPECT_EQ(*topicsJSON, R"({"topics":[{"topic":"session.wake","fields":[{"key":"wakeable","type":"enum",)"
                         R"("values":["push","pending","pull"]}]}]})");
}

TEST(NoticeTest, Validate) {
  struct Case {
    std::string_view what;
    std::function<void(Notice&)> edit;
    std::string err;
  } cases[] = {
      {"good", [](Notice&) {}, ""},
      {"version", [](Notice& n) { n.v = 2; }, "protocol: invalid notice: version 2"},
      {"id", [](Notice& n) { n.id = "nope"; }, "protocol: invalid notice: id \"nope\""},
      {"class", [](Notice& n) { n.class_ = "robot"; }, "protocol: invalid notice: class \"robot\""},
      {"at offset", [](Notice& n) { n.at = "2026-12-10T08:30:00+01:00"; },
       "protocol: invalid notice: at \"2026-12-10T08:30:00+01:00\""},
      {"at empty", [](Notice& n) { n.at = ""; }, "protocol: invalid notice: at \"\""},
      {"from_fp whole", [](Notice& n) { n.from_fp = kFP; }, ""},
      {"from_fp short", [](Notice& n) { n.from_fp = "SHA256:abc"; },
       "protocol: invalid notice: from_fp \"SHA256:abc\" is not a whole SHA256 fingerprint"},
      {"from not canonical", [](Notice& n) { n.from.address = "s:work"; },
       "protocol: invalid notice: from: protocol: canonical address needs user@box: \"s:work\""},
      {"ttl max", [](Notice& n) { n.ttl_s = 604800; }, ""},
      {"ttl over", [](Notice& n) { n.ttl_s = 604801; }, "protocol: invalid notice: ttl_s 604801 outside 0..604800"},
      {"ttl negative", [](Notice& n) { n.ttl_s = -1; }, "protocol: invalid notice: ttl_s -1 outside 0..604800"},
      {"body after header",
       [](Notice& n) {
         // Both the topic and the version are wrong, yet the reported error names the version, so
         // the version check runs before the topic check.
         n.topic = "nope";
         n.v = 0;
       },
       "protocol: invalid notice: version 0"},
  };
  for (const auto& c : cases) {
    Notice n = goodNotice();
    c.edit(n);
    auto st = n.Validate();
    EXPECT_EQ(ErrText(st), c.err) << c.what;
    // Every failure, whichever field it names, must still match ErrInvalidNotice through
    // errors::Is.
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidNotice)) << c.what;
    }
  }
  // The from error also wraps the address error, so callers can match either sentinel on the same
  // chain.
  Notice bad = goodNotice();
  bad.from.address = "s:work";
  auto st = bad.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanonicalNeedsUserBox));
}

// Checks topic names, subject forms and the subject kinds each topic allows, through the publish
// request's Validate. A 64-byte suffix after "x." passes and 65 fails. A suffix must start with
// a-z or 0-9, so "site._x" and a bare "site." fail. "site.*" is only a selection pattern, not a
// topic anyone can publish on. harness.turn takes only h: subjects, session.wake takes s: or h:,
// harness.quota takes only q:, and every other topic refuses q:.
TEST(NoticeTest, TopicsAndSubjects) {
  struct Case {
    NotifyPublishRequest req;
    std::string err;
  } cases[] = {
      {publish("session.state", "alice@box1/s:work"), ""},
      {publish("session.state", "2026-12-10-vormel/07-notices"), ""},
      {publish("x.my-topic_1", "s:work"), ""},
      {publish("site.example", "d:laptop"), ""},
      {publish("site.", "s:work"), "protocol: invalid notice: topic \"site.\""},
      {publish("site.Example", "s:work"), "protocol: invalid notice: topic \"site.Example\""},
      {publish("site._x", "s:work"), "protocol: invalid notice: topic \"site._x\""},
      {publish("x." + std::string(64, 'a'), "s:work"), ""},
      {publish("x." + std::string(65, 'a'), "s:work"),
       "protocol: invalid notice: topic \"x." + std::string(65, 'a') + "\""},
      {publish("site.*", "s:work"), "protocol: invalid notice: topic \"site.*\""},
      {publish("session.state", "not an address"),
       "protocol: invalid notice: subject \"not an address\" is neither an address nor a project ref"},
      {publish("harness.turn", "h:2026-12-10-vormel/coder"), ""},
      {publish("harness.turn", "s:work"),
       "protocol: invalid notice: harness.turn subject \"s:work\" is not a h address"},
      {publish("harness.turn", "2026-12-10-vormel"),
       "protocol: invalid notice: harness.turn subject \"2026-12-10-vormel\" is not a h address"},
      {publish("session.wake", "s:work"), ""},
      {publish("session.wake", "h:2026-12-10-vormel/coder"), ""},
      {publish("session.wake", "d:laptop"),
       "protocol: invalid notice: session.wake subject \"d:laptop\" is not a s or h address"},
      {publish("harness.quota", "q:claude"), ""},
      {publish("harness.quota", "s:work"),
       "protocol: invalid notice: harness.quota subject \"s:work\" is not a q address"},
      {publish("box.health", "q:claude"),
       "protocol: invalid notice: box.health subject \"q:claude\": q: is only a harness.quota subject"},
      {publish("x.mine", "q:claude"),
       "protocol: invalid notice: x.mine subject \"q:claude\": q: is only a harness.quota subject"},
  };
  // The topic and subject are printed with a failure so that the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(c.req.Validate()), c.err) << c.req.topic << " " << c.req.subject;
  }
}

// Checks field values against the schema types. The number text "3.0" is whole and passes as int,
// but "3.5" and the string "3" do not, so strings and numbers are never converted into each other.
// Numbers in errors print in Go's float64 form: 1e3 shows as 1000. Unlisted keys and "x." topics
// accept any scalar, but null, arrays, a number beyond float64 range such as 1e400, and strings
// with a control byte such as a tab are refused. Keys must be lowercase and must not start with a
// digit, and 33 bytes is already too long.
TEST(NoticeTest, FieldValues) {
  // Makes a number straight from its JSON text, so each case controls the exact text, such as
  // "3.0" or "1e400".
  auto num = [](std::string text) { return json::Value::NumberText(std::move(text)); };
  struct Case {
    std::string topic;
    NoticeFields fields;
    std::string err;
  } cases[] = {
      {"session.state", {}, ""},
      {"session.state", {{"exit_code", num("3.0")}}, ""},
      {"session.state", {{"exit_code", num("3.5")}}, "protocol: invalid notice: field exit_code = 3.5 is not int"},
      {"session.state",
       {{"exit_code", json::Value::Str("3")}},
       "protocol: invalid notice: field exit_code = 3 is not int"},
      {"box.health", {{"load", num("3.5")}, {"harnesses", num("2")}}, ""},
      {"box.health", {{"load", num("2")}}, ""},
      {"box.health", {{"load", json::Value::Bool(true)}}, "protocol: invalid notice: field load = true is not number"},
      {"session.state", {{"state", json::Value::Str("running")}}, ""},
      {"session.state",
       {{"state", json::Value::Str("paused")}},
       "protocol: invalid notice: field state = paused is not enum"},
      {"session.wake", {{"wakeable", num("1")}}, "protocol: invalid notice: field wakeable = 1 is not enum"},
      {"site.example", {{"up", json::Value::Bool(true)}, {"status", num("200")}}, ""},
      {"site.example", {{"up", json::Value::Str("yes")}}, "protocol: invalid notice: field up = yes is not bool"},
      {"session.state", {{"program", num("1e3")}}, "protocol: invalid notice: field program = 1000 is not string"},
      // Keys the schema does not list, and topics without schema, take any clean scalar.
      {"session.state", {{"extra", num("1.5")}}, ""},
      {"x.mine", {{"up", json::Value::Str("yes")}}, ""},
      {"x.mine", {{"list", json::Value::Array({})}}, "protocol: invalid notice: field list is not a scalar"},
      {"session.state", {{"extra", json::Value()}}, "protocol: invalid notice: field extra is not a scalar"},
      {"x.mine", {{"huge", num("1e400")}}, "protocol: invalid notice: field huge is not a scalar"},
      {"x.mine",
       {{"text", json::Value::Str("a\tb")}},
       "protocol: invalid notice: field text holds a control byte or invalid UTF-8"},
      {"x.mine", {{"Upper", json::Value::Bool(true)}}, "protocol: invalid notice: field key \"Upper\""},
      {"x.mine", {{"1st", json::Value::Bool(true)}}, "protocol: invalid notice: field key \"1st\""},
      {"x.mine",
       {{std::string(33, 'k'), json::Value::Bool(true)}},
       "protocol: invalid notice: field key \"" + std::string(33, 'k') + "\""},
      {"x.mine", {{"nan", NoticeNumber(0.0 / 0.0)}}, "protocol: invalid notice: fields: "},
  };
  for (const auto& c : cases) {
    auto st = ValidateNoticeFields(c.topic, c.fields);
    // NaN has no JSON number form. For this case only the error's prefix is compared and the rest
    // of the text is left free.
    if (c.err == "protocol: invalid notice: fields: ") {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
      continue;
    }
    EXPECT_EQ(ErrText(st), c.err) << c.topic;
  }
  // NoticeInt and NoticeNumber keep plain decimal text: -7 and 0.25.
  EXPECT_EQ(NoticeInt(-7).text(), "-7");
  EXPECT_EQ(NoticeNumber(0.25).text(), "0.25");
}

// The budget is measured on the marshalled map. 2040 v's plus the 8 bytes around them make exactly
// 2048 and pass; one more makes 2049 and fails, with the size shown in the message.
TEST(NoticeTest, FieldsSizeLimit) {
  // {"s":"..."} is 8 bytes around the text.
  NoticeFields exact{{"s", json::Value::Str(std::string(2048 - 8, 'v'))}};
  EXPECT_EQ(json::Marshal(exact)->size(), 2048u);
  EXPECT_TRUE(ValidateNoticeFields("x.mine", exact));
  NoticeFields over{{"s", json::Value::Str(std::string(2048 - 8 + 1, 'v'))}};
  auto st = ValidateNoticeFields("x.mine", over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: invalid notice: fields over 2048 bytes (2049 bytes)");
  EXPECT_TRUE(errors::Is(st.error(), ErrInvalidNotice));
  // Escapes count as written: each "<" takes six bytes.
  NoticeFields escaped{{"s", json::Value::Str(std::string(400, '<'))}};
  // 400 '<' written as escapes come to 2400 bytes plus 8, well past 2048, though the raw string is
  // only 400 bytes.
  EXPECT_FALSE(ValidateNoticeFields("x.mine", escaped));
}

// Latest and subscribe requests share one rule set: at least one topic, each either a publishable
// topic or one of the wildcards "site.*" and "x.*" ("session.*" is not one), and optional subjects
// checked as on publish. Setting keep does not change the outcome.
TEST(NoticeTest, Selections) {
  struct Case {
    std::vector<std::string> topics;
    std::vector<std::string> subjects;
    std::string err;
  } cases[] = {
      {{"site.*", "x.*"}, {}, ""},
      {{"session.state"}, {"s:work", "2026-12-10-vormel"}, ""},
      {{}, {}, "protocol: invalid notice: no topic"},
      {{"session.state", "bogus"}, {}, "protocol: invalid notice: topic \"bogus\""},
      {{"session.*"}, {}, "protocol: invalid notice: topic \"session.*\""},
      {{"x.*"}, {"??"}, "protocol: invalid notice: subject \"??\" is neither an address nor a project ref"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(NotifyLatestRequest{c.topics, c.subjects}.Validate()), c.err);
    EXPECT_EQ(ErrText(NotifySubscribeRequest{c.topics, c.subjects, true}.Validate()), c.err);
  }
}

TEST(NoticeTest, JSONRoundTrip) {
  Notice n = goodNotice();
  n.from_fp = kFP;
  // Keys come out in the VORMEL_JSON field order. Field entries are sorted by key because
  // NoticeFields is a std::map. ttl_s of 0 is left out, and from carries only its address.
  auto text = json::Marshal(n);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":1,"id":"01JF0000000000000000000000","from":{"address":"alice@box1/s:work"},"from_fp":")" +
                       kFP +
                       R"(","class":"agent","topic":"session.state","subject":"alice@box1/s:work",)"
                       R"("fields":{"exit_code":0,"state":"running"},"at":"2026-12-10T08:30:00Z"})");
  Notice back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  // The record reads back equal, field map included, and still validates.
  EXPECT_EQ(back, n);
  EXPECT_TRUE(back.Validate());

  // Field numbers read from the wire are float64, as a Go peer reads them:
  // 3.0 is the whole number 3.
  NotifyPublishRequest req;
  ASSERT_TRUE(json::Unmarshal(R"({"topic":"session.state","subject":"s:w","fields":{"exit_code":3.0}})", req));
  EXPECT_TRUE(req.Validate());
  // The kept text is "3", not the "3.0" that was sent, so the value marshals again in Go's form.
  EXPECT_EQ(req.fields.at("exit_code").text(), "3");
  // 3.5 stays fractional and fails the int type of exit_code.
  ASSERT_TRUE(json::Unmarshal(R"({"topic":"session.state","subject":"s:w","fields":{"exit_code":3.5}})", req));
  EXPECT_EQ(ErrText(req.Validate()), "protocol: invalid notice: field exit_code = 3.5 is not int");

  // Empty optional parts are omitted: a frame with no notice and no error is just its kind, a push
  // with an empty ref and version 0 drops both, and a latest request without subjects drops that
  // key.
  EXPECT_EQ(*json::Marshal(NoticeFrame{"end", std::nullopt, ""}), R"({"kind":"end"})");
  EXPECT_EQ(
      *json::Marshal(NotifyPush{"01JF0000000000000000000000", "done", "u@h/01234567", "", "2026-12-10T08:30:00Z", 0}),
      R"({"id":"01JF0000000000000000000000","code":"done","from":"u@h/01234567","at":"2026-12-10T08:30:00Z"})");
  EXPECT_EQ(*json::Marshal(NotifyLatestRequest{{"x.*"}, {}}), R"({"topics":["x.*"]})");
}

}  // namespace
}  // namespace vormel::protocol
