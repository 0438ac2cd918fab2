/*
 * Tests the message validators and the JSON shape of the message records. Each table case edits a
 * copy of one valid message and compares the exact error text. Other tests check which sentinel
 * errors a refusal matches, that a message and a history line round-trip through JSON, and that
 * the request validators refuse bad input in a fixed order. The last test checks that empty list
 * replies are written as [] and that [], null or a missing key all read back as an empty list.
 */
#include "core/protocol/message.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json.h"
#include "core/protocol/address.h"
#include "core/protocol/grant.h"
#include "core/protocol/notice.h"

namespace vormel::protocol {
namespace {

// A well-formed id shared by the good message and the request cases; the "id" case changes only
// its first character and expects a refusal.
const std::string kID = "01HZY3M4K5N6P7Q8R9S0T1V2W3";
// A whole fingerprint: the "from_fp whole" case passes with it, and it forms the part after '~' in
// the device address that confirmed_by accepts.
const std::string kFP = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Q";

// Every case starts from this message, which must pass on its own. The optional fields (client,
// grant, ref, thread, ttl_s, from_fp) are left empty, so each case changes just one rule and the
// expected text points at that field.
Message Good() {
  Message m;
  m.v = 1;
  m.id = kID;
  m.kind = "text";
  m.from = {"alice@mac/s:build", ""};
  m.class_ = "agent";
  m.to = {"alice@mac/h:2025-01-02-web/claude", ""};
  m.body = "hello";
  m.at = "2026-12-15T03:49:14Z";
  return m;
}

// One table row: edit changes the fresh copy, and want is the whole expected error text.
struct Case {
  std::string name;
  std::function<void(Message&)> edit;
  std::string want;  // empty: passes
};

// Each refusal is checked by its full text, so the wording and the order of the checks are fixed
// by this table.
TEST(Message, Validate) {
  const Case cases[] = {
      {"good", [](Message&) {}, ""},
      {"version", [](Message& m) { m.v = 2; }, "protocol: invalid message: version 2"},
      {"id", [](Message& m) { m.id = "8" + kID.substr(1); },
       "protocol: invalid message: id \"81HZY3M4K5N6P7Q8R9S0T1V2W3\""},
      {"kind", [](Message& m) { m.kind = "note"; }, "protocol: invalid message: kind \"note\""},
      {"at with offset", [](Message& m) { m.at = "2026-12-15T03:49:14+01:00"; },
       "protocol: invalid message: at \"2026-12-15T03:49:14+01:00\""},
      {"empty at", [](Message& m) { m.at = ""; }, "protocol: invalid message: at \"\""},
      {"ttl max", [](Message& m) { m.ttl_s = 604800; }, ""},
      {"ttl over", [](Message& m) { m.ttl_s = 604801; }, "protocol: invalid message: ttl_s 604801 outside 0..604800"},
      {"ttl negative", [](Message& m) { m.ttl_s = -1; }, "protocol: invalid message: ttl_s -1 outside 0..604800"},
      {"from not canonical", [](Message& m) { m.from.address = "s:build"; },
       "protocol: invalid message: from: protocol: canonical address needs user@box: \"s:build\""},
      {"from quota", [](Message& m) { m.from.address = "alice@mac/q:claude"; },
       "protocol: invalid message: from: protocol: a q: address names a quota, not an endpoint: "
       "\"alice@mac/q:claude\""},
      {"to quota", [](Message& m) { m.to.address = "alice@mac/q:claude"; },
       "protocol: invalid message: to: protocol: a q: address names a quota, not an endpoint: "
       "\"alice@mac/q:claude\""},
      {"class", [](Message& m) { m.class_ = "robot"; }, "protocol: invalid message: class \"robot\""},
      {"client upper", [](Message& m) { m.client = "CLI"; }, "protocol: invalid message: client \"CLI\""},
      {"client cli", [](Message& m) { m.client = "cli"; }, ""},
      {"confirmed by device", [](Message& m) { m.confirmed_by = EndpointRef{"alice@mac/d:phone~" + kFP, ""}; }, ""},
      {"confirmed by session", [](Message& m) { m.confirmed_by = EndpointRef{"alice@mac/s:x", ""}; },
       "protocol: invalid message: confirmed_by \"alice@mac/s:x\" is not a device"},
      {"confirmed by short fp", [](Message& m) { m.confirmed_by = EndpointRef{"alice@mac/d:phone~abcdefgh", ""}; },
       "protocol: invalid message: confirmed_by \"alice@mac/d:phone~abcdefgh\" is not a device"},
      {"from_fp", [](Message& m) { m.from_fp = "SHA256:abc"; },
       "protocol: invalid message: from_fp \"SHA256:abc\" is not a whole SHA256 fingerprint"},
      {"from_fp whole", [](Message& m) { m.from_fp = kFP; }, ""},
      {"claimed short form", [](Message& m) { m.claimed = EndpointRef{"s:build", ""}; }, ""},
      {"claimed quota", [](Message& m) { m.claimed = EndpointRef{"q:claude", ""}; },
       "protocol: invalid message: claimed: protocol: a q: address names a quota, not an endpoint: \"q:claude\""},
      {"grant", [](Message& m) { m.grant = "g1"; }, "protocol: invalid message: grant \"g1\""},
      {"ref feature", [](Message& m) { m.ref = "2025-01-02-web/7"; },
       "protocol: invalid message: ref \"2025-01-02-web/7\": feature \"7\" is not <NN>[-<slug>]"},
      {"ref good", [](Message& m) { m.ref = "2025-01-02-web/07-login"; }, ""},
      {"thread", [](Message& m) { m.thread = "t"; }, "protocol: invalid message: thread \"t\""},
      {"body at limit", [](Message& m) { m.body = std::string(16384, 'a'); }, ""},
      {"body over limit", [](Message& m) { m.body = std::string(16385, 'a'); },
       "protocol: invalid message: body over 16384 bytes (16385 bytes)"},
      {"size before utf-8", [](Message& m) { m.body = std::string(16385, '\xff'); },
       "protocol: invalid message: body over 16384 bytes (16385 bytes)"},
      {"body not utf-8", [](Message& m) { m.body = "a\xffz"; }, "protocol: invalid message: body is not UTF-8"},
      {"empty text", [](Message& m) { m.body = ""; }, "protocol: invalid message: empty text body"},
      {"empty notify", [](Message& m) { m.kind = "notify", m.body = ""; },
       "protocol: invalid message: empty notify body"},
      {"empty ack", [](Message& m) { m.kind = "ack", m.body = ""; }, ""},
      // The first failing rule wins, in the order of the groups.
      {"head before stamp", [](Message& m) { m.kind = "x", m.class_ = "x"; }, "protocol: invalid message: kind \"x\""},
  };
  // A fresh copy for each case keeps one case's edit from reaching the next.
  for (const auto& c : cases) {
    Message m = Good();
    c.edit(m);
    auto st = m.Validate();
    if (c.want.empty()) {
      // The streamed text is only evaluated when the check fails, so st.error() is read only on a
      // failure status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    // ASSERT leaves the whole test on an unexpected pass, so later cases don't run and error() is
    // never read from a success.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // Whatever field fails, the error must still match the ErrInvalidMessage family through
    // errors::Is.
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidMessage)) << c.name;
  }
}

// 20000 bytes is over the 16384 limit, and the refusal must match the size sentinel so callers can
// tell it apart from other invalid messages.
TEST(Message, BodyErrorWrapsTheSizeError) {
  Message m = Good();
  m.body.assign(20000, 'x');
  auto st = m.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrMessageBodyTooLarge));
}

TEST(Message, JSONShape) {
  Message m = Good();
  // With confirmed_by absent and the other optional fields empty, only the always-written keys
  // appear. From and to show only "address" because their second member is empty.
  m.confirmed_by.reset();
  auto text = json::Marshal(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\"v\":1,\"id\":\"01HZY3M4K5N6P7Q8R9S0T1V2W3\",\"kind\":\"text\",\"from\":{\"address\":\"alice@mac/s:build\"},"
      "\"class\":\"agent\",\"to\":{\"address\":\"alice@mac/h:2025-01-02-web/claude\"},\"body\":\"hello\","
      "\"at\":\"2026-12-15T03:49:14Z\"}");
  // The round trip shows that the "class" key reads back into class_.
  Message back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.class_, "agent");
  EXPECT_EQ(back.to.address, m.to.address);
}

// A request row: check builds a request and returns its Validate status.
struct RequestCase {
  std::string name;
  std::function<errors::Status()> check;
  std::string want;
};

// Unlike the message table, this loop doesn't check the error family, because the confirm "as"
// refusal lies outside ErrInvalidMessage.
void RunRequests(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    auto st = c.check();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// The short-form target "s:build" is accepted by send validation, as the "send default kind" row
// shows.
MessageSendRequest Send(std::string kind, std::string body) {
  MessageSendRequest r;
  r.to = "s:build";
  r.kind = std::move(kind);
  r.body = std::move(body);
  return r;
}

// An empty kind is treated as text, so an empty body fails as an empty text body. Send refuses
// kind "ack", which the message validator allows with an empty body.
TEST(MessageRequests, Validate) {
  RunRequests({
      {"send default kind", [] { return Send("", "hi").Validate(); }, ""},
      {"send ack", [] { return Send("ack", "").Validate(); }, "protocol: invalid message: kind \"ack\""},
      {"send empty body", [] { return Send("", "").Validate(); }, "protocol: invalid message: empty text body"},
      {"send to quota",
       [] {
         auto r = Send("", "hi");
         // A q: address names a quota, so send refuses it as a target.
         r.to = "mac/q:claude";
         return r.Validate();
       },
       "protocol: invalid message: to: protocol: a q: address names a quota, not an endpoint: \"mac/q:claude\""},
      {"send ttl",
       [] {
         auto r = Send("notify", "hi");
         r.ttl_s = 604801;
         return r.Validate();
       },
       "protocol: invalid message: ttl_s 604801 outside 0..604800"},
      {"send thread before ttl",
       [] {
         // Both thread and ttl_s are bad here; the thread error is reported, which fixes thread as
         // checked before the lifetime.
         auto r = Send("notify", "hi");
         r.thread = "x";
         r.ttl_s = -5;
         return r.Validate();
       },
       "protocol: invalid message: thread \"x\""},
      {"confirm id", [] { return MessageConfirmRequest{"x", "human", {}}.Validate(); },
       "protocol: invalid message: message.confirm: id \"x\""},
      {"confirm as", [] { return MessageConfirmRequest{kID, "robot", {}}.Validate(); },
       "protocol: message.confirm: as must be human or agent, not \"robot\""},
      {"confirm empty replacement", [] { return MessageConfirmRequest{kID, "agent", std::string()}.Validate(); },
       "protocol: invalid message: empty text body"},
      {"confirm no replacement", [] { return MessageConfirmRequest{kID, "agent", {}}.Validate(); }, ""},
      {"handover", [] { return MessageHandoverRequest{"1"}.Validate(); },
       "protocol: invalid message: message.handover: id \"1\""},
      {"wait zero timeout", [] { return MessageWaitRequest{kID, "read", 0}.Validate(); }, ""},
      {"wait until queued", [] { return MessageWaitRequest{kID, "queued", 0}.Validate(); },
       "protocol: invalid message: message.wait: until \"queued\" (want delivered, read or acked)"},
      {"wait negative", [] { return MessageWaitRequest{kID, "acked", -1}.Validate(); },
       "protocol: invalid message: message.wait: negative timeout_ms"},
      {"wait id", [] { return MessageWaitRequest{"", "acked", 0}.Validate(); },
       "protocol: invalid message: message.wait: id \"\""},
      {"claim loop", [] { return MessageClaimRequest{"mac/l:2025-01-02-web"}.Validate(); }, ""},
      {"claim session", [] { return MessageClaimRequest{"mac/s:build"}.Validate(); },
       "protocol: invalid message: message.claim: \"mac/s:build\" is not a loop endpoint"},
      {"claim unparsable", [] { return MessageClaimRequest{"nothing"}.Validate(); },
       "protocol: invalid message: message.claim: protocol: address has no known tag: \"nothing\" has neither a box "
       "nor a tag"},
  });
}

// The "as" refusal carries its own sentinel and is deliberately not wrapped in the invalid-message
// family.
TEST(MessageRequests, ConfirmAsDoesNotWrapTheMessageFamily) {
  auto st = MessageConfirmRequest{kID, "bot", {}}.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrMessageConfirmAs));
  EXPECT_FALSE(errors::Is(st.error(), ErrInvalidMessage));
}

// An empty kind reads as "text", and any other kind is returned as is.
TEST(MessageRequests, SendKind) {
  EXPECT_EQ(Send("", "x").SendKind(), "text");
  EXPECT_EQ(Send("notify", "x").SendKind(), "notify");
}

}  // namespace
}  // namespace vormel::protocol

namespace vormel::protocol {
namespace {

// A refusal line writes only type, at and refusal. After reading it back, the four other optional
// members must stay unset.
TEST(HistoryEntry, CarriesOnlyItsOwnMember) {
  HistoryEntry e;
  e.type = "refusal";
  e.at = "2026-12-15T03:49:14Z";
  e.refusal = Refusal{{"alice@mac/s:build", ""}, "s:other", "text", "no grant"};
  auto text = json::Marshal(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"type\":\"refusal\",\"at\":\"2026-12-15T03:49:14Z\",\"refusal\":{\"from\":{\"address\":"
            "\"alice@mac/s:build\"},\"to\":\"s:other\",\"kind\":\"text\",\"reason\":\"no grant\"}}");
  HistoryEntry back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_FALSE(back.message || back.notice || back.receipt || back.grant);
  ASSERT_TRUE(back.refusal);
  EXPECT_EQ(back.refusal->reason, "no grant");
}

// Peers read every list reply as an array: an empty one must be [], never
// null, while null from older writers still reads as empty.
template <typename R, typename Get>
void CheckEmptyList(const std::string& key, R empty, Get size) {
  // For key "links" the expected text is {"links":[]}, and the empty reply must marshal to exactly
  // that.
  SCOPED_TRACE(key);
  const std::string want = "{\"" + key + "\":[]}";
  EXPECT_EQ(*json::Marshal(empty), want);
  // The three inputs are the array form, an explicit null and a missing key, and each must read
  // back with zero items.
  for (const std::string& in : {want, "{\"" + key + "\":null}", std::string("{}")}) {
    SCOPED_TRACE(in);
    R back;
    ASSERT_TRUE(json::Unmarshal(in, back));
    EXPECT_EQ(size(back), 0u);
  }
}

TEST(ListReplies, EmptyListsAreWrittenAsArrays) {
  CheckEmptyList("messages", MessageInboxResponse{}, [](const auto& r) { return r.messages.size(); });
  CheckEmptyList("entries", MessageHistoryResponse{}, [](const auto& r) { return r.entries.size(); });
  CheckEmptyList("links", LinkListResponse{}, [](const auto& r) { return r.links.size(); });
  // The notice reply from notice.h follows the same list rule as the message replies.
  CheckEmptyList("notices", NotifyLatestResponse{}, [](const auto& r) { return r.notices.size(); });
  // These two tell an absent list from an empty one; the desk and the
  // grant book always hand out a list.
  CheckEmptyList("drafts", MessageDraftsResponse{std::vector<MessageDraft>{}},
                 [](const auto& r) { return r.drafts ? r.drafts->size() : std::size_t{0}; });
  // The optional list is set to an empty vector so it is written as []; on reading, the size
  // lambda counts an unset optional as zero.
  CheckEmptyList("grants", GrantListResponse{std::vector<Grant>{}},
                 [](const auto& r) { return r.grants ? r.grants->size() : std::size_t{0}; });
}

}  // namespace
}  // namespace vormel::protocol
