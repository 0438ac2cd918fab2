/*
 * Tests the server's authentication handshake end to end. Each case runs Handshake on one end of a
 * socketpair in its own thread while RunClient plays the client on the other end, answering sign
 * requests through a real ssh-agent that holds keys made once for the suite. The fixture enrolls
 * two of the four keys into a fresh tenant store and writes register and box_names files into an
 * etc folder. Config wires the trust, knock, box-name and refusal hooks to that state. Run returns
 * what the client saw beside what Handshake returned, then writes that run's refusals into the
 * audit log, and PreAuthLimit's slot sharing and waiting queue are also tested on their own.
 */
#include "daemon/internal/serve/handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/key_proof/key_proof.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::serve {
namespace {

using testsupport::ErrText;
using testsupport::TempDir;

// kBoxFP matches the box_fp that SetUp writes into etc/register and the short_names key in
// etc/box_names, so results for this box carry the short name "studio".
constexpr std::string_view kUser = "alice";
constexpr std::string_view kInstance = "inst-7f3a";
constexpr std::string_view kBoxFP = "0123abcd";

// Wall-clock time as gotime::Time, used to stamp key comments, pending knocks and the listings
// that read them back.
gotime::Time Now() { return gotime::Time::FromSystem(std::chrono::system_clock::now()); }

// What the client saw of one handshake.
struct Seen {
  // Every sign request, in arrival order; tests count them to know how many proof rounds the
  // server asked for.
  std::vector<protocol::AuthSignRequest> requests;
  std::vector<std::string> sigs;  // what it answered
  std::optional<protocol::AuthResult> result;
  // Set only when ReadAuth fails before any result frame; the foreign-peer test expects EOF here.
  errors::Error end;  // why its reading stopped, when no result came
};

// How the test client behaves. Its keys sit in a real ssh-agent.
struct Plan {
  protocol::AuthHello hello;
  std::string first_frame;  // sent raw instead of the hello, then the client stops writing
  // Runs on the agent's signature before it is sent; tests flip a bit in its last byte.
  std::function<void(std::string& sig)> tamper;
  // Applied after tamper, so it wins over it; an empty string sends an empty signature.
  std::optional<std::string> replay;  // sent instead of the agent's signature
  // When non-empty, the client answers with this error and never asks the agent.
  std::string sign_err;
  bool cut_response = false;  // half a sign-response, then the client stops writing
};

// Frames the payload by hand, so tests can send raw or cut frames that WriteAuth would never
// produce.
std::string Frame(std::string_view payload) {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteFrame(w, payload));
  return w.Data();
}

// Reads auth frames until a result or a read error, answering each sign request exactly once.
// Every non-result frame must be a sign request, which is decoded, recorded, checked as a
// challenge and then signed by the agent, refused, or cut, as the plan says.
Seen RunClient(testsupport::SshAgent& agent, SocketStream& s, const Plan& plan) {
  Seen seen;
  // A raw first frame replaces the hello, and the write side is half-closed at once, so the
  // server's read of a short frame ends in EOF.
  if (!plan.first_frame.empty()) {
    EXPECT_OK(s.Write(plan.first_frame));
    ::shutdown(s.fd(), SHUT_WR);
  } else {
    EXPECT_OK(protocol::WriteAuth(s, protocol::KindHello, plan.hello));
  }
  for (;;) {
    auto f = protocol::ReadAuth(s);
    if (!f) {
      seen.end = f.error();
      return seen;
    }
    if (f->kind == protocol::KindResult) {
      protocol::AuthResult res;
      EXPECT_OK(f->Decode(res));
      seen.result = res;
      return seen;
    }
    EXPECT_EQ(f->kind, protocol::KindSignRequest);
    protocol::AuthSignRequest req;
    EXPECT_OK(f->Decode(req));
    seen.requests.push_back(req);
    // The challenge bytes, both checked as a parsed challenge and handed to the agent to sign.
    const std::string data(req.data.begin(), req.data.end());
    // What a careful client checks before it lets its agent sign.
    auto c = key_proof::ParseChallenge(data);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(c->user, plan.hello.user);
      EXPECT_EQ(c->instance_id, kInstance);
    }
    protocol::AuthSignResponse resp;
    if (!plan.sign_err.empty()) {
      resp.err = plan.sign_err;
    } else {
      // The request's pubkey is parsed back to get the wire form the agent finds its key by; a
      // parse failure becomes a Fail so the branch below sends it as an error response.
      auto key = ssh_key::ParseAuthorizedKey(req.pubkey);
      EXPECT_TRUE(key);
      auto got = key ? agent.Sign(key->key.Wire(), data, testsupport::kAgentRsaSha256)
                     : errors::Result<std::string>(errors::Fail(key.error()));
      if (!got) {
        // The "outside" key lands here, since it was never added to the agent.
        resp.err = "agent: " + got.error().Text();  // a key the agent does not hold
      } else {
        std::string sig = *got;
        if (plan.tamper) plan.tamper(sig);
        if (plan.replay) sig = *plan.replay;
        // Records what was really sent, so a later test can replay the first run's signature.
        seen.sigs.push_back(sig);
        resp.sig.assign(sig.begin(), sig.end());
      }
    }
    // Builds a whole sign-response auth frame and sends only its first half, e.g. 25 of a 50-byte
    // frame, then half-closes so the server sees EOF mid-frame.
    if (plan.cut_response) {
      auto text = json::Marshal(
          protocol::AuthFrame{std::string(protocol::KindSignResponse), json::Raw{json::Marshal(resp).value_or("")}});
      const std::string whole = Frame(text.value_or(""));
      EXPECT_OK(s.Write(std::string_view(whole).substr(0, whole.size() / 2)));
      ::shutdown(s.fd(), SHUT_WR);
    } else {
      EXPECT_OK(protocol::WriteAuth(s, protocol::KindSignResponse, resp));
    }
  }
}

// The child's per-account box name record, as the connection handling keeps it.
class TenantBoxNames final : public BoxNames {
 public:
  explicit TenantBoxNames(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  box_identity::Identity Load(std::string_view user) override {
    auto n = tenant_store::ReadBoxName(data_dir_, user);
    return {n.fp, n.name};
  }
  errors::Status Store(std::string_view user, const box_identity::Identity& id) override {
    // Counts every Store call, including failing ones, so ClientsNameForThisBox can tell exactly
    // when a write was attempted.
    ++stores;
    return tenant_store::WriteBoxName(data_dir_, user, id.BoxFP, id.BoxName);
  }
  int stores = 0;

 private:
  std::string data_dir_;
};

// Keys made once for the suite by ssh-keygen, held by one real ssh-agent.
struct Peers {
  TempDir dir;
  testsupport::SshAgent agent{dir.path()};
  std::map<std::string, std::string> lines;
  std::map<std::string, ssh_key::PublicKey> keys;
};

class Handshakes : public ::testing::Test {
 protected:
  // Returns early on any failure and leaves lines partly filled; SetUp then fails each test with a
  // readable message, because the count is not four.
  static void SetUpTestSuite() {
    peers_ = new Peers;
    if (!peers_->agent.start_error().empty()) return;
    struct K {
      const char* name;
      const char* type;
      const char* comment;
      bool in_agent;
    };
    // laptop and work are enrolled in SetUp; stranger is in the agent but not enrolled, so it can
    // knock and still prove possession; outside is in neither, so no signature can come for it.
    // The comments feed OfferedDevice: "bad/device" gives no device name, while "phone@home" is
    // kept.
    for (const K& k : {K{"laptop", "ed25519", "laptop extra words", true}, K{"work", "rsa", "bad/device", true},
                       K{"stranger", "ed25519", "phone@home", true}, K{"outside", "ecdsa", "x", false}}) {
      auto made = testsupport::MakeSshKey(peers_->dir.path(), k.name, k.type, 0, k.comment);
      auto parsed = made ? ssh_key::ParseAuthorizedKey(made->public_line)
                         : errors::Result<ssh_key::AuthorizedKey>(errors::Fail(made.error()));
      // Keys with in_agent false skip agent.Add; a failed Add stops the whole setup.
      if (!parsed || (k.in_agent && !peers_->agent.Add(made->private_path))) return;
      peers_->lines[k.name] = made->public_line;
      peers_->keys[k.name] = parsed->key;
    }
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // Each test gets a fresh tmp_, so enrollments, pending queues and audit lines never carry over
  // from one test to another.
  void SetUp() override {
    ASSERT_EQ(agent_.start_error(), "");
    ASSERT_EQ(lines_.size(), 4u) << "ssh-keygen or ssh-add failed";
    // Only laptop and work are trusted; each gets a comment naming it as its device, stamped now.
    for (const char* enrolled : {"laptop", "work"}) {
      ASSERT_OK(
          tenant_store::AddKey(data_, kUser, lines_[enrolled], tenant_store::FormatComment(enrolled, enrolled, Now())));
    }
    std::filesystem::create_directories(etc_);
    // register names the box by fingerprint plus the name mac-mini; box_names gives it the short
    // name studio, which results report as the default name, with aliases studio then mac-mini.
    testsupport::WriteText(etc_ + "/register", R"({"state":"up","box_fp":"0123abcd","box_name":"mac-mini"})");
    testsupport::WriteText(etc_ + "/box_names", R"({"short_names":{"0123abcd":"studio"}})");
  }

  AuthConfig Config() {
    AuthConfig cfg;
    cfg.trust = [this](std::string_view user) -> errors::Result<Trust> {
      // trust_override_ lets a test replace the key source. Otherwise an account with no store
      // (ErrNotExist) trusts nothing instead of failing, and any other store error is passed on.
      if (trust_override_) return trust_override_(user);
      auto keys = tenant_store::LoadTrustKeys(data_, user);
      if (!keys && errors::Is(keys.error(), errors::ErrNotExist)) return Trust{};
      if (!keys) return errors::Fail(keys.error());
      return Trust{*keys, std::nullopt};
    };
    cfg.instance_id = kInstance;
    cfg.server_version = "v0.4.22.2026.12.10.32c5a9c6";
    // The device is pushed before RecordPending runs, so knocks_ counts calls even when the queue
    // refuses them.
    cfg.knock = [this](std::string_view user, const ssh_key::PublicKey& key, std::string_view device) {
      knocks_.push_back(std::string(device));
      return tenant_store::RecordPending(data_, user, key.AuthorizedForm(), device, Now());
    };
    cfg.upload_root = [](std::string_view user) { return "/srv/up/" + std::string(user); };
    cfg.aqua_first = [](std::string_view) { return true; };
    cfg.advertise = [](std::string_view) {
      // The second entry's name is invalid; the first test expects it trimmed from the result.
      return std::vector<protocol::ExtensionInfo>{{"notes", "1.2.0", true, {"open"}}, {"Bad Name", "1.0.0"}};
    };
    cfg.box_names = &box_names_;
    cfg.config_dir = etc_;
    // Only collected here; Run writes each one to the audit log after the handshake ends.
    cfg.refused = [this](const Refusal& r) { refusals_.push_back(r); };
    return cfg;
  }

  protocol::AuthHello Hello(std::vector<std::string> names) {
    protocol::AuthHello h;
    h.user = kUser;
    h.v = 1;
    h.client_kind = "tui";
    for (const auto& n : names) h.pubkeys.push_back(lines_[n]);
    return h;
  }

  struct Outcome {
    Seen seen;
    errors::Result<Authenticated> got;
  };
  // The handshake runs on its own thread because both ends block on the socketpair; the client
  // runs on the test thread and Join waits for the server.
  Outcome Run(const Plan& plan, const AuthConfig& cfg) {
    auto pair = fdpass::SocketpairCloexec();
    EXPECT_TRUE(pair);
    SocketStream server(fdpass::File(pair->first, "server"));
    SocketStream client(fdpass::File(pair->second, "client"));
    errors::Result<Authenticated> got = errors::Fail(errors::New("not run"));
    {
      auto t = context::Thread::Start(context::Background(),
                                      [&](const context::Context& ctx) { got = Handshake(ctx, server, limit_, cfg); });
      EXPECT_TRUE(t);
      // Marks where this run's refusals begin, so only they are audited below.
      const std::size_t before = refusals_.size();
      Outcome out{RunClient(agent_, client, plan), errors::Fail(errors::New("not run"))};
      t->Join();
      // got is read only after Join, once the server thread has stopped writing it.
      out.got = std::move(got);
      // The audit log is written as the process really is (the account
      // view above pretends another uid, which the audit's folder checks
      // would refuse); on this thread, so no hook is swapped under another.
      osys::Override real_euid(osys::Geteuid, [] { return ::geteuid(); });
      // Refusals recorded by this run go to the audit log in the order they arrived.
      for (std::size_t i = before; i < refusals_.size(); ++i) audit_(refusals_[i]);
      return out;
    }
  }

  // The auth.refused lines of the audit log, all days.
  std::vector<std::string> AuditLines() {
    std::vector<std::string> out;
    const std::string dir = data_ + "/audit/unknown";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& day : std::filesystem::directory_iterator(dir)) {
      for (auto& line : testing::FileLines(day.path().string() + "/audit.jsonl")) out.push_back(std::move(line));
    }
    return out;
  }

  TempDir tmp_;
  // Held for the whole test; the comment in Run depends on it pretending another uid while a test
  // runs.
  tenant_store::testing::AccountView view_{tmp_.path()};
  // The reference members below bind to the suite's Peers at construction, so SetUpTestSuite must
  // already have run.
  static inline Peers* peers_ = nullptr;
  testsupport::SshAgent& agent_ = peers_->agent;
  const std::string& keys_dir_ = peers_->dir.path();
  std::string data_ = tmp_.Join("data");
  std::string etc_ = tmp_.Join("etc");
  std::map<std::string, std::string>& lines_ = peers_->lines;
  std::map<std::string, ssh_key::PublicKey>& keys_ = peers_->keys;
  TenantBoxNames box_names_{data_};
  // Default limits, shared by every Run in one test; tests check that InUse falls back to 0, so
  // each handshake gives its slot back.
  PreAuthLimit limit_;
  std::function<errors::Result<Trust>(std::string_view)> trust_override_;
  std::vector<std::string> knocks_;
  std::vector<Refusal> refusals_;
  // Built from data_, which is declared above it and so is initialized first.
  std::function<void(const Refusal&)> audit_ = AuditRefusals(data_, "203.0.113.9");
};

TEST_F(Handshakes, AgentSignedLoginGetsTheWholeResult) {
  // Only work is enrolled, so the server asks for exactly one signature, for work, and passes over
  // stranger.
  Plan plan{Hello({"stranger", "work"})};  // only the second is enrolled
  // The client asks for version 5; the result and the login both report 1.
  plan.hello.v = 5;
  auto out = Run(plan, Config());
  ASSERT_TRUE(out.got) << ErrText(out.got);
  ASSERT_EQ(out.seen.requests.size(), 1u);
  EXPECT_EQ(out.seen.requests[0].pubkey, keys_["work"].AuthorizedForm());  // no comment, no options
  ASSERT_TRUE(out.seen.result);
  const auto& r = *out.seen.result;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.v, 1);
  EXPECT_EQ(r.server_version, "v0.4.22.2026.12.10.32c5a9c6");
  EXPECT_EQ(r.upload_root, "/srv/up/alice");
  EXPECT_TRUE(r.aqua_first);
  EXPECT_EQ(r.box_fp, kBoxFP);
  EXPECT_EQ(r.box_name, "studio");
  // The host fingerprint comes from the instance id, as 16 characters.
  EXPECT_EQ(r.host_fp, protocol::HostFP(kInstance));
  EXPECT_EQ(r.host_fp.size(), 16u);
  ASSERT_EQ(r.extensions.size(), 1u);  // the invalid entry is trimmed
  EXPECT_EQ(r.extensions[0].name, "notes");
  EXPECT_EQ(r.box_default_name, "studio");
  EXPECT_EQ(r.box_aliases, (std::vector<std::string>{"studio", "mac-mini"}));

  EXPECT_EQ(out.got->user, kUser);
  EXPECT_EQ(out.got->version, 1);
  EXPECT_EQ(out.got->key, keys_["work"]);
  EXPECT_EQ(out.got->hello.client_kind, "tui");
  EXPECT_EQ(OfferedDevice(out.got->key, out.got->hello), "");  // "bad/device" is no device name
  EXPECT_EQ(OfferedDevice(keys_["stranger"], out.got->hello), "phone@home");
  EXPECT_EQ(OfferedDevice(keys_["laptop"], out.got->hello), "");  // not offered
  EXPECT_TRUE(refusals_.empty());
  EXPECT_EQ(limit_.InUse(), 0u);

  // Version 0 stays 0; sixteen offered keys are still taken.
  Plan sixteen{Hello({})};
  sixteen.hello.v = 0;
  for (int i = 0; i < 15; ++i) sixteen.hello.pubkeys.push_back(lines_["outside"]);
  sixteen.hello.pubkeys.push_back(lines_["laptop"] + " ");
  auto out16 = Run(sixteen, Config());
  ASSERT_TRUE(out16.got) << ErrText(out16.got);
  EXPECT_EQ(out16.got->version, 0);
  EXPECT_EQ(out16.got->key, keys_["laptop"]);
  EXPECT_EQ(out16.seen.requests.size(), 1u);
  // The device name is taken from the offered laptop line's comment, "laptop extra words".
  EXPECT_EQ(OfferedDevice(out16.got->key, out16.got->hello), "laptop");
}

TEST_F(Handshakes, RefusalsAnswerAndAudit) {
  // A signature the agent made for an earlier handshake.
  auto first = Run(Plan{Hello({"laptop"})}, Config());
  ASSERT_TRUE(first.got) << ErrText(first.got);
  ASSERT_EQ(first.seen.sigs.size(), 1u);
  const std::string old_sig = first.seen.sigs[0];

  // A whole framed hello, kept so a case can cut off its last nine bytes.
  const std::string hello_frame = [&] {
    auto text = json::Marshal(protocol::AuthFrame{std::string(protocol::KindHello),
                                                  json::Raw{json::Marshal(Hello({"laptop"})).value_or("")}});
    return Frame(text.value_or(""));
  }();

  struct Case {
    std::string name;
    std::function<void(Plan&)> setup;
    std::string answer;  // empty: no auth.result at all
    std::string err;     // the returned error's text
    std::size_t sign_requests;
    std::string audit_key;  // the key named in the audit line
  };
  const std::string laptop_fp = keys_["laptop"].Fingerprint();
  const std::vector<Case> cases = {
      {"first frame is not a hello",
       [](Plan& p) { p.first_frame = Frame(R"({"kind":"auth.sign-response","payload":{}})"); }, "bad auth hello",
       "serve: read auth hello: ", 0, ""},
      {"truncated hello frame", [&](Plan& p) { p.first_frame = hello_frame.substr(0, hello_frame.size() - 9); },
       "bad auth hello", "serve: read auth hello: unexpected EOF", 0, ""},
      {"hello frame above the size limit",
       [](Plan& p) { p.first_frame = std::string("\x00\x00\x20\x01", 4) + std::string(8193, ' '); }, "bad auth hello",
       "serve: read auth hello: ", 0, ""},
      {"seventeen keys, before the name is looked at",
       [&](Plan& p) {
         // Both the account name and the key count are bad; the error names the 17 keys, which
         // shows the count is checked first.
         p.hello.user = "-bad";
         p.hello.pubkeys.assign(17, lines_["laptop"]);
       },
       "too many offered keys", "serve: hello offered 17 keys, max 16", 0, ""},
      {"bad account name", [](Plan& p) { p.hello.user = "../root"; }, "authentication failed",
       "serve: validate hello user: ", 0, ""},
      {"wrong signature", [](Plan& p) { p.tamper = [](std::string& sig) { sig.back() ^= 1; }; },
       "authentication failed", "serve: authenticate \"alice\": tenant_auth: signature does not verify the challenge",
       1, laptop_fp},
      {"replayed signature of an earlier challenge", [&](Plan& p) { p.replay = old_sig; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: signature does not verify the challenge", 1, laptop_fp},
      {"client refuses to sign", [](Plan& p) { p.sign_err = "agent refused operation"; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle sign: serve: client sign error: agent refused operation", 1,
       laptop_fp},
      {"empty signature", [](Plan& p) { p.replay = ""; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle sign: serve: client returned an empty signature", 1,
       laptop_fp},
      {"truncated sign response", [](Plan& p) { p.cut_response = true; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle sign: serve: read sign response: unexpected EOF", 1,
       laptop_fp},
      {"an offered line that does not parse, beside an enrolled one",
       [&](Plan& p) { p.hello.pubkeys = {lines_["laptop"], "ssh-ed25519 AAAA-not-base64"}; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle public keys: serve: parse offered pubkey: ", 0, ""},
      {"an offered entry carrying a second line",
       [&](Plan& p) { p.hello.pubkeys = {"# comment\n" + lines_["laptop"]}; }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle public keys: serve: parse offered pubkey: ", 0, ""},
      {"no keys offered", [](Plan& p) { p.hello.pubkeys.clear(); }, "authentication failed",
       "serve: authenticate \"alice\": tenant_auth: oracle offered no public key", 0, ""},
      {"two unknown keys cannot knock", [&](Plan& p) { p.hello.pubkeys = {lines_["stranger"], lines_["outside"]}; },
       "authentication failed", "serve: knock refused: hello offered 2 keys, knock requires exactly 1", 0, ""},
      {"a knock whose signature is bad",
       [&](Plan& p) {
         // A knock from a key outside the trust list with a broken proof: the audit line names
         // stranger's fingerprint, and nothing is queued.
         p.hello.pubkeys = {lines_["stranger"]};
         p.tamper = [](std::string& sig) { sig.back() ^= 1; };
       },
       "authentication failed", "serve: authenticate \"alice\": tenant_auth: offered key not in user's trust list", 1,
       keys_["stranger"].Fingerprint()},
  };
  // Each case starts from a hello offering laptop. refusals_ is cleared per case while the audit
  // log keeps growing, so only its last line is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusals_.clear();
    Plan plan{Hello({"laptop"})};
    c.setup(plan);
    auto out = Run(plan, Config());
    ASSERT_FALSE(out.got);
    // A prefix match, since some errors end in parser text the test does not pin down.
    EXPECT_TRUE(ErrText(out.got).starts_with(c.err)) << ErrText(out.got);
    EXPECT_EQ(out.seen.requests.size(), c.sign_requests);
    ASSERT_TRUE(out.seen.result);
    EXPECT_FALSE(out.seen.result->ok);
    EXPECT_EQ(out.seen.result->error, c.answer);
    // A refusal carries nothing but ok=false and its error: no version and no box or host facts.
    EXPECT_EQ(out.seen.result->v, 0);  // nothing but the refusal
    EXPECT_EQ(out.seen.result->box_fp, "");
    EXPECT_EQ(out.seen.result->host_fp, "");
    ASSERT_EQ(refusals_.size(), 1u);
    EXPECT_EQ(refusals_[0].key_fp, c.audit_key);
    EXPECT_EQ(refusals_[0].answer, c.answer);
    auto lines = AuditLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("ev":"auth.refused")"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(R"("client_ip":"203.0.113.9")"), std::string::npos) << lines.back();
    // The error is JSON-escaped as the audit log would store it, and 20 characters after its
    // opening quote must appear in the last line.
    EXPECT_NE(lines.back().find(json::Marshal(ErrText(out.got)).value_or("").substr(1, 20)), std::string::npos)
        << lines.back();
  }
  // The knock that failed its proof left nothing in the queue.
  EXPECT_TRUE(knocks_.empty());
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  const auto lines = AuditLines();
  // The last case's audit line says the possession proof failed, though the client only saw
  // "authentication failed".
  EXPECT_NE(lines.back().find("possession proof: tenant_auth: signature does not verify"), std::string::npos);
  EXPECT_EQ(limit_.InUse(), 0u);
}

TEST_F(Handshakes, UnknownKeyKnocksAndWaits) {
  const std::string fp = keys_["stranger"].Fingerprint();
  // Each round proves possession with one sign request and knocks again with the same key; both
  // land on one pending entry, whose Count reaches 2.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto out = Run(Plan{Hello({"stranger"})}, Config());
    ASSERT_FALSE(out.got);
    EXPECT_EQ(ErrText(out.got), "serve: untrusted key " + fp + " recorded pending for \"alice\"");
    EXPECT_EQ(out.seen.requests.size(), 1u);  // the possession proof
    ASSERT_TRUE(out.seen.result);
    EXPECT_EQ(out.seen.result->error, "key " + fp + " pending approval");
  }
  EXPECT_EQ(knocks_, (std::vector<std::string>{"phone@home", "phone@home"}));
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].FP, fp);
  EXPECT_EQ((*pending)[0].Device, "phone@home");
  EXPECT_EQ((*pending)[0].Count, 2);

  // A full queue still refreshes a key it holds; a new key is refused.
  for (int n = 1; n < int(tenant_store::kPendingLimit); ++n) {
    ASSERT_OK(tenant_store::RecordPending(data_, kUser, tenant_store::testing::EdLine(n), "", Now()));
  }
  // stranger is already queued, so its knock still refreshes its entry and gets the pending
  // answer.
  auto again = Run(Plan{Hello({"stranger"})}, Config());
  ASSERT_TRUE(again.seen.result);
  EXPECT_EQ(again.seen.result->error, "key " + fp + " pending approval");
  auto fresh = Run(Plan{Hello({"outside"})}, Config());  // "outside" is not in the agent: the proof fails
  ASSERT_TRUE(fresh.seen.result);
  EXPECT_EQ(fresh.seen.result->error, "authentication failed");

  // An ECDSA key the agent does hold, new to a full queue.
  auto extra = testsupport::MakeSshKey(keys_dir_, "extra", "ecdsa", 0, "tablet");
  ASSERT_TRUE(extra);
  ASSERT_OK(agent_.Add(extra->private_path));
  Plan full{Hello({})};
  full.hello.pubkeys = {extra->public_line};
  auto refused = Run(full, Config());
  ASSERT_FALSE(refused.got);
  EXPECT_TRUE(ErrText(refused.got).find("not recorded: tenant_store: pending knock queue full") != std::string::npos)
      << ErrText(refused.got);
  ASSERT_TRUE(refused.seen.result);
  EXPECT_EQ(refused.seen.result->error, "authentication failed");

  // Without a knock hook an unknown key is refused with no sign request.
  auto cfg = Config();
  // With no knock hook an unknown key gets a plain refusal, and no possession proof is asked for.
  cfg.knock = nullptr;
  auto plain = Run(Plan{Hello({"stranger"})}, cfg);
  EXPECT_EQ(plain.seen.requests.size(), 0u);
  ASSERT_TRUE(plain.seen.result);
  EXPECT_EQ(plain.seen.result->error, "authentication failed");
}

TEST_F(Handshakes, AccountsOwnProcessEnrollsAndLogsIn) {
  auto cfg = Config();
  // This hook enrolls the key itself and then returns ErrKnockEnrolled, which the handshake turns
  // into a successful login within the same single proof round.
  cfg.knock = [this](std::string_view user, const ssh_key::PublicKey& key, std::string_view device) -> errors::Status {
    if (auto st =
            tenant_store::AddKey(data_, user, key.AuthorizedForm(), tenant_store::FormatComment("", device, Now()));
        !st) {
      return st;
    }
    return errors::Fail(ErrKnockEnrolled);
  };
  Plan plan{Hello({"stranger"})};
  plan.hello.box_fp = std::string(kBoxFP);
  plan.hello.box_name = "my-mac";  // not stored on this path
  auto out = Run(plan, cfg);
  ASSERT_TRUE(out.got) << ErrText(out.got);
  EXPECT_EQ(out.got->key, keys_["stranger"]);
  EXPECT_EQ(out.seen.requests.size(), 1u);
  ASSERT_TRUE(out.seen.result);
  EXPECT_TRUE(out.seen.result->ok);
  EXPECT_EQ(out.seen.result->box_name, "studio");
  // No box name is stored on this path; the result still reports the register's short name.
  EXPECT_EQ(box_names_.stores, 0);

  // From now on the key is enrolled: an ordinary login, still one round.
  auto next = Run(Plan{Hello({"stranger"})}, Config());
  ASSERT_TRUE(next.got) << ErrText(next.got);
  EXPECT_EQ(next.seen.requests.size(), 1u);
  auto keys = tenant_store::ListKeys(data_, kUser);
  ASSERT_TRUE(keys);
  // laptop and work from SetUp, then stranger appended last with the device from its knock.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[2].Device, "phone@home");
  EXPECT_FALSE((*keys)[2].IsApproved());
}

TEST_F(Handshakes, ForeignPeerNeedsAnEnrolledKey) {
  // No locally trusted keys; the foreign peer, uid 4321, names the account and trusts only work.
  trust_override_ = [this](std::string_view user) -> errors::Result<Trust> {
    return Trust{{}, ForeignPeer{4321, std::string(user), {keys_["work"]}}};
  };
  // Neither offered key is work, so the stream is closed without any reply and the refusal is
  // logged with an empty answer.
  auto out = Run(Plan{Hello({"laptop", "stranger"})}, Config());
  ASSERT_FALSE(out.got);
  EXPECT_EQ(ErrText(out.got),
            "serve: refuse \"alice\" with no reply, no trusted key offered: serve: the peer is not the account it "
            "names: serve: peer uid 4321 is not account \"alice\"");
  EXPECT_TRUE(errors::Is(out.got.error(), ErrPeerNotAccount));
  EXPECT_FALSE(out.seen.result);  // the stream just ends
  EXPECT_TRUE(errors::Is(out.seen.end, errors::ErrEOF)) << ErrText(out.seen.end);
  EXPECT_TRUE(out.seen.requests.empty());
  EXPECT_TRUE(knocks_.empty());
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0].answer, "");

  // Unparsable lines are passed over when looking for the peer's key.
  Plan with{Hello({"stranger", "work"})};
  // An unparsable first line is passed over while looking for work, but the oracle that parses
  // every offered line still refuses the login.
  with.hello.pubkeys.insert(with.hello.pubkeys.begin(), "not a key");
  auto ok = Run(with, Config());
  ASSERT_FALSE(ok.got);  // the oracle still refuses the unparsable line
  ASSERT_TRUE(ok.seen.result);
  EXPECT_EQ(ok.seen.result->error, "authentication failed");
  auto good = Run(Plan{Hello({"stranger", "work"})}, Config());
  ASSERT_TRUE(good.got) << ErrText(good.got);
  EXPECT_EQ(good.got->key, keys_["work"]);
}

TEST_F(Handshakes, TrustSourceFailure) {
  // A failing trust source is answered with a refusal before any sign request is sent.
  trust_override_ = [](std::string_view) -> errors::Result<Trust> { return errors::Fail(errors::New("no such")); };
  auto out = Run(Plan{Hello({"laptop"})}, Config());
  EXPECT_EQ(ErrText(out.got), "serve: resolve trust for \"alice\": no such");
  ASSERT_TRUE(out.seen.result);
  EXPECT_EQ(out.seen.result->error, "authentication failed");
  EXPECT_TRUE(out.seen.requests.empty());
}

TEST_F(Handshakes, ClientsNameForThisBox) {
  struct Step {
    const char* name;
    std::string box_fp, box_name;
    std::string want_name;
    int want_stores;
  };
  // The steps share one store and run in order, so the stores count and the stored name carry
  // forward from step to step.
  const Step steps[] = {
      {"no claim: the box's own name", "", "", "studio", 0},
      {"claims this box: stored and echoed", std::string(kBoxFP), "den", "den", 1},
      {"the same claim again: nothing written", std::string(kBoxFP), "den", "den", 1},
      {"no claim later: the stored name", "", "", "den", 1},
      {"another box's fp: nothing stored", "ffff0000", "other", "den", 1},
      {"an ill-shaped name is no claim", std::string(kBoxFP), "-bad name", "den", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Plan plan{Hello({"laptop"})};
    plan.hello.box_fp = s.box_fp;
    plan.hello.box_name = s.box_name;
    auto out = Run(plan, Config());
    ASSERT_TRUE(out.got) << ErrText(out.got);
    ASSERT_TRUE(out.seen.result);
    EXPECT_EQ(out.seen.result->box_fp, kBoxFP);
    EXPECT_EQ(out.seen.result->box_name, s.want_name);
    EXPECT_EQ(out.seen.result->box_default_name, "studio");
    EXPECT_EQ(box_names_.stores, s.want_stores);
  }
  // The claim from the second step is what stays on disk at the end.
  EXPECT_EQ(tenant_store::ReadBoxName(data_, kUser).name, "den");

  // Not registered with a gateway yet: no box facts at all.
  std::filesystem::remove(etc_ + "/register");
  auto bare = Run(Plan{Hello({"laptop"})}, Config());
  ASSERT_TRUE(bare.seen.result);
  EXPECT_TRUE(bare.seen.result->ok);
  auto text = json::Marshal(*bare.seen.result);
  ASSERT_TRUE(text);
  for (const char* key : {"box_fp", "box_name", "box_default_name", "box_aliases"}) {
    EXPECT_EQ(text->find(std::string("\"") + key + "\""), std::string::npos) << key << " in " << *text;
  }
  EXPECT_NE(text->find("\"host_fp\""), std::string::npos);
}

// Pre-authentication work is bounded: idle connections hold slots only up
// to the cap, and each is cut off by the time limit.
TEST_F(Handshakes, IdleConnectionsAreCappedAndTimedOut) {
  // Two slots, no owner reserve, two per source, and a 50 ms wait for a free slot.
  PreAuthOptions opts;
  opts.max = 2;
  opts.reserved = 0;
  opts.per_source = 2;
  opts.wait = std::chrono::milliseconds(50);
  PreAuthLimit limit(opts);
  const AuthConfig cfg = Config();
  // A local peer: its slot is taken before anything is read.
  static constexpr std::uint32_t kPeer = 4321;
  struct Conn {
    std::unique_ptr<SocketStream> server, client;
    errors::Result<Authenticated> got = errors::Fail(errors::New("not run"));
    context::Thread t;
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 2; ++i) {
    auto pair = fdpass::SocketpairCloexec();
    ASSERT_TRUE(pair);
    auto c = std::make_unique<Conn>();
    c->server = std::make_unique<SocketStream>(fdpass::File(pair->first, "s"));
    c->client = std::make_unique<SocketStream>(fdpass::File(pair->second, "c"));
    Conn* raw = c.get();
    // A long limit: these two are ended by the test, not by the clock.
    auto t = context::Thread::Start(context::Background(), [raw, &limit, &cfg](const context::Context& ctx) {
      raw->got = Handshake(ctx, *raw->server, limit, cfg, std::chrono::hours(1), kPeer);
    });
    ASSERT_TRUE(t);
    c->t = std::move(*t);
    conns.push_back(std::move(c));
  }
  while (limit.InUse() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A third waits its turn, and with none coming free is told so in a
  // result it can read, never a bare close.
  auto pair = fdpass::SocketpairCloexec();
  ASSERT_TRUE(pair);
  SocketStream server(fdpass::File(pair->first, "s")), client(fdpass::File(pair->second, "c"));
  ASSERT_OK(protocol::WriteAuth(client, protocol::KindHello, Hello({"laptop"})));
  // Both slots are held; after the 50 ms wait this handshake answers with a kBusy result the
  // client can read, and fails with ErrTooManyUnauthenticated.
  auto third = Handshake(context::Background(), server, limit, cfg, kHandshakeTimeout, kPeer);
  EXPECT_TRUE(!third && errors::Is(third.error(), ErrTooManyUnauthenticated)) << ErrText(third);
  protocol::AuthResult busy;
  ASSERT_OK(protocol::ReadAuthExpect(client, protocol::KindResult, &busy));
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.error, kBusy);

  // The first two leave when their clients go away; slots come back.
  for (auto& c : conns) {
    // Closing the client gives the server EOF, so its handshake fails and its slot is released.
    c->client->Close();
    c->t.Join();
    EXPECT_FALSE(c->got);
  }
  EXPECT_EQ(limit.InUse(), 0u);

  // A client that sends its hello and then stalls at the sign request is
  // cut off by the time limit.
  auto pair2 = fdpass::SocketpairCloexec();
  ASSERT_TRUE(pair2);
  SocketStream s2(fdpass::File(pair2->first, "s")), c2(fdpass::File(pair2->second, "c"));
  ASSERT_OK(protocol::WriteAuth(c2, protocol::KindHello, Hello({"laptop"})));
  // The server sends its sign request, then gives up at 200 ms; the request stays buffered, so the
  // client can still read it afterwards.
  auto stalled = Handshake(context::Background(), s2, limit, cfg, std::chrono::milliseconds(200), kPeer);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(errors::Is(stalled.error(), fdpass::ErrDeadline)) << ErrText(stalled);
  auto req = protocol::ReadAuthKind(c2, protocol::KindSignRequest);
  EXPECT_TRUE(req) << ErrText(req);
  EXPECT_EQ(limit.InUse(), 0u);
}

TEST(PreAuthLimit, SharesSlotsOutBySourceAndKeepsTheOwnersReserve) {
  struct Take {
    std::string source;
    bool owner;
    bool want;
  };
  struct Case {
    std::string name;
    PreAuthOptions opts;
    std::vector<Take> takes;
  };
  const auto opts = [](std::size_t max, std::size_t reserved, std::size_t per_source) {
    PreAuthOptions o;
    o.max = max;
    o.reserved = reserved;
    o.per_source = per_source;
    return o;
  };
  // The second case, traced: max 6 with reserved 2 leaves 4 shared slots; uid 7 and uid 8 take two
  // each, uid 9 is refused, and the owner takes its 2 reserved slots before per_source stops it at
  // a third. In the third case the owner holds three slots with reserved 1 and per_source 2, and
  // only its fourth is refused.
  const Case cases[] = {
      {"one source stops at its share",
       opts(10, 2, 3),
       {{"uid 7", false, true},
        {"uid 7", false, true},
        {"uid 7", false, true},
        {"uid 7", false, false},
        {"uid 8", false, true}}},
      {"other sources cannot take the owner's reserve",
       opts(6, 2, 2),
       {{"uid 7", false, true},
        {"uid 7", false, true},
        {"uid 8", false, true},
        {"uid 8", false, true},
        {"uid 9", false, false},
        {"uid 1000", true, true},
        {"uid 1000", true, true},
        {"uid 1000", true, false}}},
      {"the owner uses the shared slots too, within its share",
       opts(6, 1, 2),
       {{"uid 1000", true, true},
        {"uid 1000", true, true},
        {"uid 1000", true, true},
        {"uid 1000", true, false},
        {"uid 7", false, true}}},
      {"gateway streams share by account",
       opts(10, 0, 2),
       {{"account ann", false, true},
        {"account ann", false, true},
        {"account ann", false, false},
        {"account bob", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreAuthLimit limit(c.opts);
    std::vector<PreAuthLimit::Slot> held;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& t = c.takes[i];
      auto slot = limit.TryTake(PreAuthSource{t.source, t.owner});
      EXPECT_EQ(slot.has_value(), t.want);
      if (slot) held.push_back(std::move(*slot));
    }
    // Dropping the held Slot objects is what gives their slots back, so InUse falls to 0.
    held.clear();
    EXPECT_EQ(limit.InUse(), 0u);
  }
}

TEST(PreAuthLimit, AWaiterGetsTheNextFreeSlotAndTheQueueIsBounded) {
  PreAuthOptions o;
  o.max = 1;
  o.reserved = 0;
  o.per_source = 1;
  // One waiter at most; the wait runs for an hour, so only a freed slot can end it.
  o.max_waiting = 1;
  o.wait = std::chrono::hours(1);  // ended by the free slot, not the clock
  PreAuthLimit limit(o);
  const PreAuthSource a{"uid 7", false};
  auto first = limit.TryTake(a);
  ASSERT_TRUE(first.has_value());
  std::optional<PreAuthLimit::Slot> second;
  std::thread waiter([&] {
    if (auto s = limit.Take(context::Background(), a, context::Clock::now() + std::chrono::hours(1))) {
      second.emplace(std::move(*s));
    }
  });
  // Once one waits, the queue is full: the next is turned away at once.
  while (limit.Waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queue already holds the waiter, so this Take is refused at once instead of waiting.
  EXPECT_FALSE(limit.Take(context::Background(), a, context::Clock::now() + std::chrono::hours(1)).has_value());
  // Freeing the first slot hands it to the waiter, which then holds the only slot in use.
  first.reset();
  waiter.join();
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(limit.InUse(), 1u);
}

}  // namespace
}  // namespace vormel::serve
