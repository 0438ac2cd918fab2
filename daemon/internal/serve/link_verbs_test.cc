// The link verbs over a real control stream, served by a real broker over
// the in-memory backend, with the message history in memory.
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";
// Given to the broker as its host key and used as the box in every address here, so the addresses
// built by these tests match the ones the links carry.
const std::string kBox = "0123456789abcdef";
const std::string kFP = "SHA256:" + std::string(43, 'P');
// The person's canonical device address, which the links from the person's sends carry as their
// "from".
const std::string kPerson = kUser + "@" + kBox + "/d:laptop~" + kFP;

// A human cli identity on the person's device; role may be "" or "viewer", so the same tests run
// for both.
broker::AttachIdentity Person(std::string role = "") {
  broker::AttachIdentity w;
  w.FP = kFP;
  w.Kind = "cli";
  w.Role = std::move(role);
  w.Stamp.Class = "human";
  w.Stamp.From = *protocol::ParseCanonicalAddress(kPerson);
  return w;
}

// An agent speaking from its session; it shares the person's key, so the two differ only in kind,
// class and sender address.
broker::AttachIdentity Agent(const std::string& sid) {
  broker::AttachIdentity w;
  w.FP = kFP;
  w.Kind = "agent";
  w.Stamp.Class = "agent";
  w.Stamp.From = *protocol::ParseCanonicalAddress(kUser + "@" + kBox + "/s:" + sid);
  return w;
}

// The full address of a session on this box, in the form link events carry.
std::string Own(const std::string& sid) { return kUser + "@" + kBox + "/s:" + sid; }

protocol::Grant GrantIn(const std::string& reply) {
  protocol::GrantNewResponse r;
  EXPECT_TRUE(json::Unmarshal(reply, r)) << reply;
  return r.grant;
}

// Unlike the history fixture, history lives in memory, the broker carries a host key, the caller
// owns each client, and no devices are passed to Serve.
struct LinkFixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb{kUser};
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::vector<std::shared_ptr<audit::Recorder>> recs;
  std::uint64_t id = 0;

  LinkFixture() {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = broker::Broker::New(&hb, kUser, {broker::WithMessageStore(cfg), broker::WithHostFP(kBox)});
    hub = std::make_unique<BrokerHub>(*b);
  }
  void Serve(testing::Client& c, const broker::AttachIdentity& who) {
    auto rec = recs.emplace_back(std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, ""));
    c.Start([this, rec, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      // The watch verb runs only through this option, so without it the stream would not serve
      // link.watch.
      opts.link_watch = LinkWatchLoop;
      return serve::Serve(ctx, hub.get(), nullptr, kUser, s, opts);
    });
    c.SendInit(R"({"kind":"control"})");
  }
  std::string Ask(testing::Client& c, std::string_view verb, std::string_view payload) {
    auto r = c.Ask(verb, ++id, payload);
    EXPECT_EQ(r.verb, verb);
    EXPECT_EQ(r.id, id);
    return r.payload;
  }
  std::string NewSession() {
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
    EXPECT_TRUE(sid) << testsupport::ErrText(sid);
    return sid ? *sid : std::string();
  }
  // Sends link.list and decodes the reply, failing the test if the reply is not a list response,
  // such as an error.
  protocol::LinkListResponse List(testing::Client& c, std::string_view payload) {
    protocol::LinkListResponse r;
    auto got = Ask(c, "link.list", payload);
    EXPECT_TRUE(json::Unmarshal(got, r)) << got;
    return r;
  }
};

TEST(LinkVerbs, ListRequestsAndRefusals) {
  LinkFixture f;
  const std::string sid = f.NewSession();
  struct Case {
    std::string name, payload, want;
  };
  const std::vector<Case> cases = {
      {"empty book", "{}", R"({"links":[]})"},
      {"since neither", R"({"since":"7d"})",
       R"({"error":"link.list: since \"7d\" is neither a duration nor RFC3339"})"},
      {"since a duration", R"({"since":"90m"})", R"({"links":[]})"},
      {"since RFC 3339", R"({"since":"2026-01-02T03:04:05Z"})", R"({"links":[]})"},
      {"a short endpoint", R"({"endpoint":"s:)" + sid + R"("})", R"({"links":[]})"},
  };
  // Every case runs once for a plain person and once for a viewer, and both must get the same
  // answers.
  for (const auto* who : {"person", "viewer"}) {
    testing::Client c;
    f.Serve(c, Person(std::string(who) == "viewer" ? "viewer" : ""));
    SCOPED_TRACE(who);
    // An empty payload is not JSON, so the decode step refuses it before anything is looked up.
    EXPECT_TRUE(f.Ask(c, "link.list", "").starts_with(R"({"error":"bad link.list payload: )"));
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(f.Ask(c, "link.list", k.payload), k.want);
    }
    // An endpoint that resolves to nothing is refused; only the error shape is checked, not its
    // text.
    EXPECT_TRUE(f.Ask(c, "link.list", R"({"endpoint":"no such thing at all"})").starts_with(R"({"error":)"));
    c.HangUp();
    EXPECT_OK(c.Stop());
  }
}

TEST(LinkVerbs, AMessageRoundTripIsAMessagedLink) {
  LinkFixture f;
  const std::string b = f.NewSession();
  testing::Client sender;
  f.Serve(sender, Person());
  // One message from the person to session b should leave exactly one "messaged" link behind.
  auto sent = f.Ask(sender, "message.send", R"({"to":"s:)" + b + R"(","body":"hello"})");
  EXPECT_TRUE(sent.find("error") == std::string::npos) << sent;
  sender.HangUp();
  EXPECT_OK(sender.Stop());

  testing::Client c;
  f.Serve(c, Person());
  auto got = f.List(c, "{}");
  ASSERT_EQ(got.links.size(), 1u);
  EXPECT_EQ(got.links[0].kind, "messaged");
  EXPECT_EQ(got.links[0].from.address, kPerson);
  EXPECT_EQ(got.links[0].to.address, Own(b));
  // At least one, since the count is not pinned to a single send.
  EXPECT_GE(got.links[0].count, 1);
  EXPECT_EQ(got.links[0].last_kind, "text");
  EXPECT_EQ(f.List(c, R"({"since":"24h","endpoint":"s:)" + b + R"("})").links.size(), 1u);
  // A fresh session has no links, so the endpoint filter leaves the list empty.
  EXPECT_TRUE(f.List(c, R"({"endpoint":"s:)" + f.NewSession() + R"("})").links.empty());
  c.HangUp();
  EXPECT_OK(c.Stop());
}

TEST(LinkVerbs, AnAgentSeesItsOwnLinksThroughBothVerbs) {
  LinkFixture f;
  const std::string mine = f.NewSession(), x = f.NewSession(), y = f.NewSession();
  // Links are opened straight on the book before the agent connects; only the one ending at the
  // agent's session is the agent's.
  f.b->Links().Open("follows", Own(x), Own(y), "");
  f.b->Links().Open("follows", Own(x), Own(mine), "");
  testing::Client c;
  f.Serve(c, Agent(mine));
  auto listed = f.List(c, "{}");
  ASSERT_EQ(listed.links.size(), 1u);
  EXPECT_EQ(listed.links[0].to.address, Own(mine));

  // The watch answers ok once, and from then on the stream carries only link events.
  EXPECT_EQ(f.Ask(c, "link.watch", "{}"), R"({"ok":true})");
  f.b->Links().End("follows", Own(x), Own(y));     // not visible
  f.b->Links().End("follows", Own(x), Own(mine));  // visible
  auto r = c.Next();
  EXPECT_EQ(r.verb, "link.watch");
  // Watch events carry id 0, not the id of the request that opened the watch.
  EXPECT_EQ(r.id, 0u);
  protocol::LinkEvent ev;
  ASSERT_TRUE(json::Unmarshal(r.payload, ev)) << r.payload;
  EXPECT_EQ(ev.link.to.address, Own(mine));
  // Ending a link shows as an event whose link has an end time.
  EXPECT_FALSE(ev.link.ended_at.empty());
  // Closing the sending side ends the watch without an error frame.
  c.HangUp();
  EXPECT_OK(c.Stop());
}

// The watch decides each event with the grants of the moment it takes it
// from the queue: a link between two sessions the agent may not read is
// hidden until a person grants it the read of one end, shows from the
// next event on, and hides again once the grant is revoked. Events come in
// the book's order, so a visible event after a hidden one shows that the
// hidden one was taken and dropped.
TEST(LinkVerbs, AGrantMadeDuringAWatchShowsItsLinksFromTheNextEvent) {
  LinkFixture f;
  const std::string mine = f.NewSession(), y = f.NewSession(), z = f.NewSession();
  testing::Client person, agent;
  f.Serve(person, Person());
  f.Serve(agent, Agent(mine));
  // The agent watches with no endpoint, so only visibility decides which events it gets.
  EXPECT_EQ(f.Ask(agent, "link.watch", "{}"), R"({"ok":true})");
  auto next = [&agent] {
    auto r = agent.Next();
    EXPECT_EQ(r.verb, "link.watch");
    EXPECT_EQ(r.id, 0u);
    protocol::LinkEvent ev;
    EXPECT_TRUE(json::Unmarshal(r.payload, ev)) << r.payload;
    return ev;
  };
  auto expect = [](const protocol::LinkEvent& ev, std::string_view op, std::string_view kind, const std::string& from,
                   const std::string& to) {
    EXPECT_EQ(ev.op, op);
    EXPECT_EQ(ev.link.kind, kind);
    EXPECT_EQ(ev.link.from.address, from);
    EXPECT_EQ(ev.link.to.address, to);
  };

  f.b->Links().Open("follows", Own(y), Own(z), "");  // hidden: nothing lets the agent read y or z
  f.b->Links().Open("follows", Own(z), Own(mine), "");
  // The first frame is the link into the agent's own session, which shows that the hidden y to z
  // event was taken and dropped.
  expect(next(), "added", "follows", Own(z), Own(mine));

  auto made = GrantIn(
      f.Ask(person, "grant.new", R"({"agent":"s:)" + mine + R"(","target":"s:)" + y + R"(","kinds":["read"]})"));
  ASSERT_FALSE(made.id.empty());
  expect(next(), "added", "granted", Own(mine), Own(y));  // the grant's own link names the agent
  f.b->Links().End("follows", Own(y), Own(z));
  f.b->Links().Open("follows", Own(mine), Own(z), "");  // shown either way: a hidden end would show this first
  auto ended = next();
  expect(ended, "changed", "follows", Own(y), Own(z));
  EXPECT_FALSE(ended.link.ended_at.empty());
  expect(next(), "added", "follows", Own(mine), Own(z));

  // Revoking shows as the grant link changing, with an end time, and from then on y's links are
  // hidden again.
  EXPECT_EQ(f.Ask(person, "grant.revoke", R"({"id":")" + made.id + R"("})"), R"({"ok":true})");
  auto revoked = next();
  expect(revoked, "changed", "granted", Own(mine), Own(y));
  EXPECT_FALSE(revoked.link.ended_at.empty());
  f.b->Links().Open("follows", Own(y), Own(z), "");  // hidden again
  f.b->Links().End("follows", Own(z), Own(mine));
  // Coming right after the hidden reopening of y to z, this shows that the reopening was dropped.
  expect(next(), "changed", "follows", Own(z), Own(mine));

  agent.HangUp();
  person.HangUp();
  EXPECT_OK(agent.Stop());
  EXPECT_OK(person.Stop());
}

TEST(LinkVerbs, WatchFiltersByEndpointAndRefusesBadRequests) {
  LinkFixture f;
  const std::string a = f.NewSession(), b = f.NewSession();
  {
    testing::Client c;
    f.Serve(c, Person());
    // An empty payload is refused as bad, as it is for link.list.
    EXPECT_TRUE(f.Ask(c, "link.watch", "").starts_with(R"({"error":"bad link.watch payload: )"));
    EXPECT_TRUE(f.Ask(c, "link.watch", R"({"endpoint":"no such thing at all"})").starts_with(R"({"error":)"));
    c.HangUp();
    EXPECT_OK(c.Stop());
  }
  testing::Client c;
  f.Serve(c, Person());
  // The watch is bound to session b, so the link to a, opened first, must not arrive.
  EXPECT_EQ(f.Ask(c, "link.watch", R"({"endpoint":"s:)" + b + R"("})"), R"({"ok":true})");
  f.b->Links().Open("follows", kPerson, Own(a), "");
  f.b->Links().Open("follows", kPerson, Own(b), "");
  protocol::LinkEvent ev;
  ASSERT_TRUE(json::Unmarshal(c.Next().payload, ev));
  EXPECT_EQ(ev.op, "added");
  EXPECT_EQ(ev.link.to.address, Own(b));
  c.HangUp();
  EXPECT_OK(c.Stop());
}

TEST(LinkVerbs, AWatcherThatFallsBehindGetsTheOverflowFrame) {
  LinkFixture f;
  testing::Client c;
  f.Serve(c, Person());
  EXPECT_EQ(f.Ask(c, "link.watch", "{}"), R"({"ok":true})");
  // Far more than the socket's buffer and the queue's 256 events hold.
  const std::string pad(400, 'p');
  // Each opening adds a link whose address carries 400 padding bytes while the client reads
  // nothing, so events pile up until the queue overflows and the watch is closed.
  for (int i = 0; i < 4000; i++) {
    f.b->Links().Open("follows", kPerson, Own(std::to_string(i) + pad), "");
  }
  std::string last;
  // Reads every frame until an error frame or the end of the stream (an empty verb), keeping the
  // last one.
  for (;;) {
    auto r = c.Next();
    if (r.verb.empty()) break;
    EXPECT_EQ(r.verb, "link.watch");
    last = r.payload;
    if (last.starts_with(R"({"error")")) break;
  }
  // The final frame must be the overflow notice, not a silent end.
  EXPECT_EQ(last, R"({"error":"link stream fell behind and was closed; list and watch again"})");
  EXPECT_OK(c.Stop());
}

TEST(LinkVerbs, ParseLinkSince) {
  // A fixed now of 1,800,000,000 unix seconds, so each expected value is plain arithmetic.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;  // unix seconds; none: refused
  };
  // An empty since means no bound (the epoch); "1h30m" gives now minus 5400; "-1h" gives now plus
  // 3600, a bound in the future; "7d" is refused because days are not a duration unit.
  const std::vector<Case> cases = {
      {"", 0},
      {"1h30m", 1'800'000'000 - 5400},
      {"-1h", 1'800'000'000 + 3600},
      {"2027-01-15T08:00:00Z", 1'800'000'000},
      {"7d", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLinkSince(c.text, now);
    // A refused text must fail, and an accepted one must succeed.
    ASSERT_EQ(bool(got), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.want);
    }
  }
}

}  // namespace
}  // namespace vormel::serve
