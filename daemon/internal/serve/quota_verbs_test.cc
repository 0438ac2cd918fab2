// harness.quota over a real control stream, served by a real broker over
// the in-memory backend, with the audit log on disk and a quota source of
// the test's own.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/handshake.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";

// Callers differ only in role and stamp class; the fingerprint and source address are the same for
// all. The dereference needs the address to parse.
broker::AttachIdentity Caller(std::string role, std::string cls) {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, 'P');
  w.Kind = "cli";
  w.Role = std::move(role);
  w.Stamp.Class = std::move(cls);
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~" + w.FP);
  return w;
}

// Builds a row with no measured time, so the replies in Replies list only kind, auth and state.
protocol::HarnessQuota Row(std::string kind) {
  protocol::HarnessQuota r;
  r.kind = std::move(kind);
  r.auth = "signed_in";
  r.state = "ok";
  return r;
}

// A quota source the tests control. mu guards rows and updates against the serving thread, and
// updates keeps each kinds list Update was given, so a test can count refreshes.
class FakeSource : public broker::HarnessQuotaSource {
 public:
  gotime::Time NextAt() const override { return next; }
  std::vector<protocol::HarnessQuota> Rows() const override {
    std::lock_guard lock(mu);
    return rows;
  }
  errors::Status Update(const context::Context&, const std::vector<std::string>& kinds) override {
    std::lock_guard lock(mu);
    updates.push_back(kinds);
    // A refresh reads every kind before the reply.
    for (auto& r : rows) r.measured_at = "2026-12-13T12:00:00Z";
    return errors::Ok();
  }
  gotime::Time UpdatedAt() const override { return updated; }

  mutable std::mutex mu;
  std::vector<protocol::HarnessQuota> rows = {Row("claude-code"), Row("grok")};
  std::vector<std::vector<std::string>> updates;
  // Both times start at the same fixed value; the refresh test sets its own times before asking.
  gotime::Time next = gotime::Time::Unix(-62135596800);
  gotime::Time updated = gotime::Time::Unix(-62135596800);
};

struct Fixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::vector<std::shared_ptr<audit::Recorder>> recs;
  std::uint64_t id = 0;

  // Passing false leaves the broker with no quota source, which the "no source" case expects to be
  // reported as an error.
  explicit Fixture(bool with_source = true) {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = history;
    b = broker::Broker::New(&hb, kUser,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(protocol::HostFP("instance-1"))});
    if (with_source) b->SetHarnessQuotaSource(src);
    hub = std::make_unique<BrokerHub>(*b);
  }
  // Each call opens a fresh client stream, sends a control init line, asks once and hangs up,
  // returning only the reply payload. Ids keep growing across calls on one fixture.
  std::string Ask(const broker::AttachIdentity& who, std::string_view payload) {
    // The recorder is kept in recs and also passed as recorder_owner, so it lives as long as the
    // fixture and past the serve loop.
    auto rec = recs.emplace_back(std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, ""));
    testing::Client c;
    c.Start([this, rec, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      // No devices registry is passed, so the lapsed-key check never applies here.
      return serve::Serve(ctx, hub.get(), nullptr, kUser, s, opts);
    });
    c.SendInit(R"({"kind":"control"})");
    auto r = c.Ask("harness.quota", ++id, payload);
    c.HangUp();
    return r.payload;
  }
  // Every audit line written under the data folder.
  std::string Audit() {
    std::string out;
    // Every regular file under the data folder is read, so the test need not know where the
    // recorder writes beneath it.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

// The reply without the box, which comes from this machine's identity.
std::string NoBox(std::string reply) {
  protocol::HarnessQuotaResponse r;
  // A reply that does not decode as a quota response is returned unchanged.
  if (!json::Unmarshal(reply, r)) return reply;
  // box must be filled in. Clearing it lets the expected strings carry an empty box on any
  // machine.
  EXPECT_FALSE(r.box.empty());
  r.box.clear();
  return *json::Marshal(r);
}

TEST(QuotaVerb, Replies) {
  struct Case {
    std::string name;
    broker::AttachIdentity who;
    std::string payload, want;
    // Only the "no source" case sets this to false.
    bool source = true;
  } cases[] = {
      {"owner, one kind", Caller("", "human"), R"({"kind":"grok"})",
       R"({"box":"","user":"alice","can_refresh":true,"harnesses":[{"kind":"grok","auth":"signed_in","state":"ok"}]})"},
      {"owner role named, no such kind", Caller("owner", "human"), R"({"kind":"kimi"})",
       R"({"box":"","user":"alice","can_refresh":true,"harnesses":[]})"},
      {"viewer reads", Caller("viewer", "human"), R"({"kind":"grok"})",
       R"({"box":"","user":"alice","harnesses":[{"kind":"grok","auth":"signed_in","state":"ok"}]})"},
      {"bad payload", Caller("", "human"), R"({"refresh":"yes"})",
       R"({"error":"bad harness.quota payload: json: cannot unmarshal string into Go struct field HarnessQuotaRequest.refresh of type bool"})"},
      {"bad kind", Caller("", "human"), R"({"kind":"Grok"})", ""},
      {"no source", Caller("", "human"), "{}", R"({"error":"harness.quota: this daemon keeps no quota record"})",
       false},
      {"agent without a grant", Caller("", "agent"), "{}",
       R"({"error":"harness.quota: no kind of this quota is granted to the caller to read"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.source);
    const std::string got = f.Ask(c.who, c.payload);
    // An empty want means a rejection at the protocol level, as for kind Grok, so only the error
    // prefix is checked.
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with(R"({"error":"protocol: )")) << got;
    } else if (got.starts_with(R"({"error")")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(NoBox(got), c.want);
    }
  }
}

// A refresh is allowed only to human callers whose role is owner or unset. Refused calls never
// reach Update, and every call leaves a harness.quota audit line whose harness is all when no kind
// is named.
TEST(QuotaVerb, RefreshOnlyForOwnerDevices) {
  struct Case {
    std::string name;
    broker::AttachIdentity who;
    std::string payload;
    std::string want_error;  // empty: the rows
    std::string want_audit;
    std::size_t updates;
  } cases[] = {
      {"owner, all kinds", Caller("", "human"), R"({"refresh":true})", "", R"("reason":"ok","harness":"all")", 1},
      {"owner, one kind", Caller("owner", "human"), R"({"refresh":true,"kind":"grok"})", "",
       R"("reason":"ok","harness":"grok")", 1},
      {"agent on an owner key", Caller("", "agent"), R"({"refresh":true})",
       "harness.quota: an agent reads the quota and never refreshes it",
       R"("reason":"harness.quota: an agent reads the quota and never refreshes it","harness":"all")", 0},
      {"viewer", Caller("viewer", "human"), R"({"refresh":true})",
       "read-only device: a quota refresh needs the owner role",
       R"("reason":"read-only device: a quota refresh needs the owner role","harness":"all")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The two times are 300 seconds apart, and the reply renders them five minutes apart:
    // updated_at comes from UpdatedAt and next_at from NextAt.
    f.src->updated = gotime::Time::Unix(1800000000);
    f.src->next = gotime::Time::Unix(1800000300);
    const std::string got = f.Ask(c.who, c.payload);
    if (c.want_error.empty()) {
      protocol::HarnessQuotaResponse r;
      ASSERT_TRUE(json::Unmarshal(got, r)) << got;
      EXPECT_EQ(r.updated_at, "2027-01-15T08:00:00Z");
      EXPECT_EQ(r.next_at, "2027-01-15T08:05:00Z");
      ASSERT_FALSE(r.harnesses.empty());
      EXPECT_EQ(r.harnesses[0].measured_at, "2026-12-13T12:00:00Z");  // read before the reply
    } else {
      // A refusal comes back as a bare error object with exactly this text.
      EXPECT_EQ(got, R"({"error":")" + c.want_error + R"("})");
    }
    // A refused refresh never reaches Update, and an allowed one reaches it exactly once.
    EXPECT_EQ(f.src->updates.size(), c.updates);
    const std::string audit = f.Audit();
    EXPECT_NE(audit.find(R"("ev":"harness.quota")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(c.want_audit), std::string::npos) << audit;
  }
}

TEST(QuotaVerb, NoticesNameTheKindsQuotaAddress) {
  Fixture f;
  // Starts the message side so its history loads; until then publishing returns false.
  f.b->Messages().Start();
  protocol::NoticeFields fields;
  fields["kind"] = json::Value::Str("grok");
  fields["state"] = json::Value::Str("ok");
  fields["worst_percent"] = json::Value::NumberText("25");
  // The board is seeded once the history has loaded.
  bool published = false;
  // Retries every 10 ms, up to 200 times, which is about two seconds.
  for (int i = 0; i < 200 && !published; ++i) {
    published = f.b->PublishHarnessQuota("grok", fields);
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(published);
  // The subject joins the user, the host fingerprint and a q: segment naming the kind.
  const std::string subject = "alice@" + protocol::HostFP("instance-1") + "/q:grok";
  auto n = f.b->Notices().Current("harness.quota", subject);
  ASSERT_TRUE(n);
  // The notice comes from the box's s:box address, with class agent and a ttl of 604800 seconds,
  // which is seven days.
  EXPECT_EQ(n->from.address, "alice@" + protocol::HostFP("instance-1") + "/s:box");
  EXPECT_EQ(n->class_, "agent");
  EXPECT_EQ(n->ttl_s, 604800);
  EXPECT_EQ(n->fields.at("worst_percent").text(), "25");
  f.b->Messages().Stop();
  // Without a box fingerprint nothing is published, and the row is offered again.
  Fixture bare;
  // bare is used only for its backend; this broker is built with no options at all.
  auto plain = broker::Broker::New(&bare.hb, kUser, {});
  EXPECT_FALSE(plain->PublishHarnessQuota("grok", fields));
}

}  // namespace
}  // namespace vormel::serve
