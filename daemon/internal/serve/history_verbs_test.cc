// message.history over a real control stream: a real broker over the
// in-memory backend, the history in month files on disk, every entry made
// by the verbs themselves, and each kind of reader asking.
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/message_history/message_history.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";
const std::string kDemo = "2026-12-10-demo";
const std::string kOther = "2026-12-11-other";
// The same shape Stamped builds from a letter, so the person stamped with 'P' holds exactly this
// key, and the device address "d:laptop~" plus this key names that person's own device.
const std::string kPersonFP = "SHA256:" + std::string(43, 'P');
// The id of the entry written straight into the month files rather than by a verb; Names is taught
// its body so that the entry's receipt reads as "r:ancient/...".
const std::string kAncientID = "01JF0000000000000000000000";
// Both the broker's HistoryDays limit and the age of the ancient entry come from this value, so
// the entry stays one day outside the span whatever the number is: 30 gives a limit of 30 days and
// an entry 31 days old.
constexpr int kHistoryDays = 30;

// Builds a "cli" identity whose key is "SHA256:" followed by 43 copies of fp, stamped with the
// given class and sender; from must parse as a canonical address, because the parse result is
// dereferenced without a check.
broker::AttachIdentity Stamped(char fp, const std::string& from, std::string_view klass) {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, fp);
  w.Kind = "cli";
  w.Stamp.Class = std::string(klass);
  w.Stamp.From = *protocol::ParseCanonicalAddress(from);
  return w;
}

// The month files on disk, with a count of the reads.
class CountedHistory final : public messages::History {
 public:
  // The store asks for its directory through the function it is given, and this one always answers
  // dir.
  explicit CountedHistory(const std::string& dir) : store_([dir]() -> errors::Result<std::string> { return dir; }) {}
  errors::Status Append(const protocol::HistoryEntry& e) override { return store_.Append(e); }
  // Only reads are counted, so a test can tell whether a request got as far as the files; Append
  // and Sweep pass straight through.
  errors::Result<std::vector<protocol::HistoryEntry>> Entries(messages::TimePoint since) override {
    ++reads;
    return store_.Entries(since);
  }
  message_history::SweepResult Sweep(messages::TimePoint now, int days, const message_history::Archive& a) override {
    return store_.Sweep(now, days, a);
  }

  // Atomic so the increment inside Entries and the test's reads of the count do not race if they
  // come from different threads.
  std::atomic<int> reads{0};

 private:
  message_history::Store store_;
};

// What an entry is called in the tables: a message by its body, a receipt
// by its message's body and state, a refusal by its kind and the party
// refused, a grant by its agent.
class Names {
 public:
  // Seeds a body for a message that no reply shows as a message entry, such as the ancient one
  // whose message left the span.
  void Learn(const std::string& id, const std::string& body) { bodies_[id] = body; }
  // Decodes a history reply and names each entry in order; every message it meets also teaches its
  // body, so a receipt in this or any later reply is named by body, and a receipt of an unknown id
  // falls back to the id. Example: a receipt of the "to-desk" message in state "read" becomes
  // "r:to-desk/read".
  std::vector<std::string> Of(const std::string& reply) {
    protocol::MessageHistoryResponse r;
    EXPECT_TRUE(json::Unmarshal(reply, r)) << reply;
    std::vector<std::string> out;
    for (const auto& e : r.entries) {
      if (e.message) {
        bodies_[e.message->id] = e.message->body;
        out.push_back(e.message->body);
      } else if (e.receipt) {
        auto it = bodies_.find(e.receipt->id);
        out.push_back("r:" + (it == bodies_.end() ? e.receipt->id : it->second) + "/" + e.receipt->state);
      } else if (e.refusal) {
        // A refusal names its kind and the refused sender's short address, for example
        // "x:text:h:2026-12-11-other/y".
        out.push_back("x:" + e.refusal->kind + ":" + Local(e.refusal->from.address));
      } else if (e.grant) {
        out.push_back("g:" + Local(e.grant->agent));
      } else {
        // An entry that has none of the four parts still yields a line, so an unexpected entry
        // makes the comparison fail rather than vanish.
        out.push_back("?" + e.type);
      }
    }
    return out;
  }

 private:
  // Clears user, box and key from a parsed address and prints the rest, so "alice@box/s:desk-sid"
  // prints as "s:desk-sid"; text that does not parse comes back unchanged.
  static std::string Local(std::string_view address) {
    auto a = protocol::ParseAddress(address);
    if (!a) return std::string(address);
    a->User.clear();
    a->Box.clear();
    a->FP.clear();
    return a->String();
  }
  // Message id to body, filled by Learn and by every message that Of decodes.
  std::map<std::string, std::string> bodies_;
};

// One broker whose message history sits in month files under data/history, with sessions under
// their own directory, plus one served control client per identity; each request gets the next id.
struct HistoryFixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb{kUser};
  // Shared so the broker's config holds the same store whose read count the tests inspect.
  std::shared_ptr<CountedHistory> history = std::make_shared<CountedHistory>(data.Join("history"));
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::unique_ptr<Devices> devices;
  std::vector<std::shared_ptr<audit::Recorder>> recs;
  std::vector<std::unique_ptr<testing::Client>> clients;
  std::uint64_t id = 0;

  HistoryFixture() {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = history;
    // Rate limits high enough that no send in these tests is throttled; HistoryDays is the span
    // that every history query is clamped to.
    cfg.Limits = [] { return messages::Limits{.PerMinute = 1000, .PerHour = 10000, .HistoryDays = kHistoryDays}; };
    b = broker::Broker::New(&hb, kUser, {broker::WithMessageStore(cfg)});
    hub = std::make_unique<BrokerHub>(*b);
    devices = std::make_unique<Devices>(data.path());
  }
  ~HistoryFixture() {
    // Every client is hung up before any client is stopped, and each stop must succeed.
    for (auto& c : clients) c->HangUp();
    for (auto& c : clients) EXPECT_OK(c->Stop());
  }
  // Serves one control stream as the given identity, with its own recorder kept alive both by recs
  // and by the options; the reference stays valid because clients holds each client by unique_ptr.
  testing::Client& Serve(const broker::AttachIdentity& who) {
    auto& c = *clients.emplace_back(std::make_unique<testing::Client>());
    auto rec = recs.emplace_back(std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, ""));
    c.Start([this, rec, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      return serve::Serve(ctx, hub.get(), devices.get(), kUser, s, opts);
    });
    c.SendInit(R"({"kind":"control"})");
    return c;
  }
  // Sends with a fresh id and checks that the reply carries the same verb and id, so a reply to
  // another request cannot pass unnoticed.
  std::string Ask(testing::Client& c, std::string_view verb, std::string_view payload) {
    auto r = c.Ask(verb, ++id, payload);
    EXPECT_EQ(r.verb, verb);
    EXPECT_EQ(r.id, id);
    return r.payload;
  }
  // Creates an 80x24 /bin/sh session of the given kind; on failure it records a test failure and
  // returns "", and a non-empty project is written into the session's metadata directory.
  std::string NewSession(const std::string& kind, const std::string& project = "") {
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", kind);
    EXPECT_TRUE(sid) << testsupport::ErrText(sid);
    if (!sid) return "";
    if (!project.empty()) EXPECT_OK(session_metadata::WriteProject(sessions.Join(*sid), project));
    return *sid;
  }
};

// Checks that a send came back "queued" and returns the message id, for the later ack by id.
std::string Sent(const std::string& reply) {
  protocol::MessageSendResponse r;
  EXPECT_TRUE(json::Unmarshal(reply, r)) << reply;
  EXPECT_EQ(r.state, "queued") << reply;
  return r.id;
}

TEST(MessageHistory, FiltersAndEachReaderSeesItsShare) {
  using V = std::vector<std::string>;
  HistoryFixture f;
  const std::string sa = f.NewSession("agent");  // an agent of no project
  const std::string sb = f.NewSession("tui");    // a person's terminal
  // Named "desk", so the agent and the endpoint cases can address this session as "s:desk".
  ASSERT_OK(f.b->Rename(context::Background(), sb, "desk"));
  const auto person = Stamped('P', "alice@box/d:laptop~" + kPersonFP, "human");
  const auto agent = Stamped('A', "alice@box/s:" + sa, "agent");
  const auto at_desk = Stamped('B', "alice@box/s:" + sb, "human");
  const auto harness = Stamped('H', "alice@box/h:" + kDemo + "/x", "agent");
  const auto stranger = Stamped('O', "alice@box/h:" + kOther + "/y", "agent");
  auto& pc = f.Serve(person);
  auto& ac = f.Serve(agent);
  auto& bc = f.Serve(at_desk);
  auto& hc = f.Serve(harness);
  auto& oc = f.Serve(stranger);

  // An entry older than the history limit, left in its month file.
  {
    // A second store on the same directory writes the entry without going through the broker,
    // dated kHistoryDays+1 days back, e.g. 24*31 = 744 hours for 30 days.
    message_history::Store store([dir = f.data.Join("history")]() -> errors::Result<std::string> { return dir; });
    protocol::Message m;
    m.v = 1;
    m.id = kAncientID;
    m.from = {"alice@box/d:laptop~" + kPersonFP, ""};
    m.to = {"alice@box/s:" + sb, ""};
    m.body = "ancient";
    m.at = message_history::Stamp(std::chrono::system_clock::now() - std::chrono::hours(24 * (kHistoryDays + 1)));
    ASSERT_OK(store.Append({.type = "message", .at = m.at, .message = m}));
  }

  // The agent tells the person's terminal (named, so addressed by name);
  // the terminal reads and acknowledges.
  const std::string to_desk = Sent(f.Ask(ac, "message.send", R"({"to":"s:desk","body":"to-desk"})"));
  // The inbox read is what produces the "read" receipt expected in the desk entries.
  EXPECT_EQ(f.Ask(bc, "message.inbox", "{}").find(to_desk) != std::string::npos, true);
  EXPECT_EQ(f.Ask(bc, "message.ack", R"({"id":")" + to_desk + R"("})"), R"({"ok":true})");
  // The person writes to the demo harness about a piece of the project.
  Sent(f.Ask(pc, "message.send",
             R"({"to":"h:)" + kDemo + R"(/x","body":"to-harness","ref":")" + kDemo + R"(/07-cart"})"));
  // The other project's harness may not reach the agent.
  EXPECT_EQ(f.Ask(oc, "message.send", R"({"to":"s:)" + sa + R"(","body":"nope"})").rfind(R"({"error":"agent )", 0), 0u);
  // The agent may speak for the demo loop, not read it: it claims it, and
  // the person writes to the loop.
  EXPECT_EQ(f.Ask(pc, "grant.new", R"({"agent":"s:)" + sa + R"(","target":"l:)" + kDemo + R"(","kinds":["text"]})")
                .rfind(R"({"grant":)", 0),
            0u);
  // With the grant for the demo loop in place, the agent's claim succeeds, so the person's message
  // to the loop is one the agent can see.
  EXPECT_EQ(f.Ask(ac, "message.claim", R"({"loop":"l:)" + kDemo + R"("})"), R"({"ok":true})");
  Sent(f.Ask(pc, "message.send", R"({"to":"l:)" + kDemo + R"(","body":"to-loop"})"));
  // Grants of two projects; neither lets its agent read the terminal.
  for (const auto& agent_of : {"h:" + kDemo + "/x", "h:" + kOther + "/y"}) {
    EXPECT_EQ(f.Ask(pc, "grant.new", R"({"agent":")" + agent_of + R"(","target":"s:desk","kinds":["text"]})")
                  .rfind(R"({"grant":)", 0),
              0u);
  }

  // Its message left the span long ago; the expiry the first send made of
  // it is in the span.
  const std::string expired = "r:ancient/expired";
  // A message followed by its receipts in the order they were made: queued on send, read by the
  // inbox, acked by the ack.
  const V desk = {"to-desk", "r:to-desk/queued", "r:to-desk/read", "r:to-desk/acked"};
  const V harness_msg = {"to-harness", "r:to-harness/queued"}, loop_msg = {"to-loop", "r:to-loop/queued"};
  // The refusal is the other harness's attempt to reach the agent; agent_grant is the grant that
  // lets the agent speak for the demo loop.
  const std::string refusal = "x:text:h:" + kOther + "/y", agent_grant = "g:s:" + sa;
  const std::string demo_grant = "g:h:" + kDemo + "/x", other_grant = "g:h:" + kOther + "/y";
  const auto join = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Entries come back in the order they were written; the expiry comes first because the first
  // send is what made it.
  const V all = join({{expired}, desk, harness_msg, {refusal, agent_grant}, loop_msg, {demo_grant, other_grant}});
  // The harness sees what was sent to it, the message to its project's loop and the grant made for
  // it, but not the desk traffic or the other project's grant.
  const V harness_share = join({harness_msg, loop_msg, {demo_grant}});
  struct Case {
    const char* name;
    testing::Client* caller;
    std::string payload;
    V want;
  };
  // All cases run against one shared history, so each expectation is a slice of all in the same
  // order; for example "limit after the filters" takes the agent's four desk entries and keeps the
  // newest two, read and acked.
  const Case cases[] = {
      {"a person sees every entry in the span", &pc, "{}", all},
      {"a person's terminal is a person", &bc, "{}", all},
      {"an agent: what it sent with its receipts, and its claimed loop's message", &ac, "{}", join({desk, loop_msg})},
      {"a harness: what reached it, its project's loop and its project's grant", &hc, "{}", harness_share},
      {"a refused party: its refusal and its project's grant", &oc, "{}", {refusal, other_grant}},
      {"endpoint by session name", &pc, R"({"endpoint":"s:desk"})", join({desk, {demo_grant, other_grant}})},
      {"endpoint by sid", &pc, R"({"endpoint":"s:)" + sb + R"("})", join({desk, {demo_grant, other_grant}})},
      {"endpoint in full", &pc, R"({"endpoint":"alice@box/s:)" + sb + R"("})", join({desk, {demo_grant, other_grant}})},
      {"endpoint the sender", &pc, R"({"endpoint":"s:)" + sa + R"("})", join({desk, {refusal, agent_grant}})},
      {"endpoint the person's device by its label and key", &pc, R"({"endpoint":"d:laptop~)" + kPersonFP + R"("})",
       join({harness_msg, loop_msg})},
      {"endpoint narrowed by what the reader may see", &hc, R"({"endpoint":"s:desk"})", {demo_grant}},
      {"project", &pc, R"({"project":")" + kDemo + R"("})", join({harness_msg, {agent_grant}, loop_msg, {demo_grant}})},
      {"project and endpoint", &pc, R"({"project":")" + kDemo + R"(","endpoint":"h:)" + kDemo + R"(/x"})",
       join({harness_msg, {demo_grant}})},
      {"since a duration", &pc, R"({"since":"1h"})", all},
      {"since a time to come", &pc, R"({"since":"2999-01-01T00:00:00Z"})", {}},
      {"since a negative duration", &pc, R"({"since":"-1h"})", {}},
      {"a since older than the limit is raised to it", &pc, R"({"since":"2000-01-01T00:00:00Z"})", all},
      {"a long duration is raised to the limit too", &pc, R"({"since":"8760h"})", all},
      {"limit keeps the newest", &pc, R"({"limit":2})", {demo_grant, other_grant}},
      {"limit after the filters", &ac, R"({"limit":2,"endpoint":"s:desk"})", {"r:to-desk/read", "r:to-desk/acked"}},
      {"limit zero is no limit", &hc, R"({"limit":0})", harness_share},
      {"a negative limit is no limit", &hc, R"({"limit":-3})", harness_share},
  };
  Names names;
  // The ancient message is outside the span, so only this call can give its expiry receipt a
  // readable name.
  names.Learn(kAncientID, "ancient");
  (void)names.Of(f.Ask(pc, "message.history", "{}"));  // learns every message's body
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply is compared name by name, so a missing, extra or reordered entry fails the case.
    EXPECT_EQ(names.Of(f.Ask(*c.caller, "message.history", c.payload)), c.want);
  }
}

TEST(MessageHistory, BadRequestsReadNothingAndTheStreamServesOn) {
  HistoryFixture f;
  const auto person = Stamped('P', "alice@box/d:laptop~" + kPersonFP, "human");
  auto& pc = f.Serve(person);
  (void)f.b->Messages();  // loaded before the first request, as the connection manager does
  struct Case {
    const char* name;
    std::string payload, want_prefix;
  };
  const Case cases[] = {
      {"not an object: a list", "[1]", R"({"error":"bad message.history payload: )"},
      {"not an object: a string", R"("s:x")", R"({"error":"bad message.history payload: )"},
      {"not an object: a number", "7", R"({"error":"bad message.history payload: )"},
      {"a field of the wrong type", R"({"limit":"two"})", R"({"error":"bad message.history payload: )"},
      {"an endpoint with an empty name", R"({"endpoint":"s:"})", R"({"error":"protocol: address has an empty part)"},
      {"an endpoint with no known tag", R"({"endpoint":"x:y"})", R"({"error":"protocol: address has no known tag)"},
      {"an endpoint of a bad project", R"({"endpoint":"project:../etc"})", R"({"error":")"},
      {"days are no unit", R"({"since":"7d"})",
       R"({"error":"message.history: since \"7d\" is neither a duration nor RFC3339"})"},
      {"a since that is no time", R"({"since":"yesterday","endpoint":"s:x"})",
       R"({"error":"message.history: since \"yesterday\" is neither a duration nor RFC3339"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each request, so a rise means that request read the files before
    // being refused.
    const int reads = f.history->reads;
    const std::string reply = f.Ask(pc, "message.history", c.payload);
    EXPECT_EQ(reply.rfind(c.want_prefix, 0), 0u) << reply;
    // No refusal may carry entries along with the error.
    EXPECT_EQ(reply.find(R"("entries")"), std::string::npos) << reply;
    EXPECT_EQ(f.history->reads, reads) << "the history was read";
  }
  // Still serving, and a good query reads.
  const int reads = f.history->reads;
  // With nothing written, a good query answers an empty list, and it must read the files exactly
  // once.
  EXPECT_EQ(f.Ask(pc, "message.history", "{}"), R"({"entries":[]})");
  EXPECT_EQ(f.history->reads, reads + 1);
}

TEST(MessageHistory, AViewerDeviceMayReadTheHistory) {
  HistoryFixture f;
  // An approved viewer device with its own tablet key; the test checks that this role can still
  // query history.
  auto viewer = Stamped('V', "alice@box/d:tablet~SHA256:" + std::string(43, 'V'), "human");
  viewer.Role = "viewer";
  viewer.Approved = true;
  auto& vc = f.Serve(viewer);
  EXPECT_EQ(f.Ask(vc, "message.history", "{}"), R"({"entries":[]})");
}

}  // namespace
}  // namespace vormel::serve
