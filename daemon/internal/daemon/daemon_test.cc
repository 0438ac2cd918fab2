/*
 * Tests the daemon's handshake and session handling over in-process socket pairs. Connect runs
 * Daemon::Handle on its own thread while the test plays the client: it sends the hello, answers
 * sign requests through a real ssh agent, then opens one control stream and hangs up. The fixture
 * shares one agent and two generated keys across the suite, and builds a fresh data directory and
 * Manager for each test. RecordingHub, installed through the NewHub override, captures the
 * identity the daemon resolves. Further tests call Manager, BuildIdentity and AccountLinkFile
 * directly.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/key_proof/key_proof.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/fake_backend.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::daemon {
namespace {

using testsupport::ErrText;
using testsupport::TempDir;

// The account every hello names. view_ makes it resolve to this process's own uid.
constexpr std::string_view kUser = "alice";

// Wall-clock time, passed wherever the tenant store stamps or lists records by time.
gotime::Time Now() { return gotime::Time::FromSystem(std::chrono::system_clock::now()); }

// The serving view: remembers who subscribed, serves nothing.
class RecordingHub final : public serve::Hub {
 public:
  // The callback runs on the Handle thread, so the caller must synchronise what it writes.
  explicit RecordingHub(std::function<void(const broker::AttachIdentity&)> seen) : seen_(std::move(seen)) {}
  errors::Result<Watch> SubscribeWatch(const broker::AttachIdentity& who) override {
    seen_(who);
    // The identity is recorded before the failure. The failure only makes the control reply an
    // error, with no watch to close.
    return errors::Fail(errors::New("no watch here"));
  }
  void CloseWatch(std::uint64_t) override {}
  errors::Result<std::optional<Reach>> ReachSession(const context::Context&, const broker::AttachIdentity&,
                                                    std::string_view) override {
    return std::optional<Reach>();
  }
  errors::Result<Party> CallerParty(const broker::AttachIdentity&) override { return Party{}; }
  void RecordRefusal(std::string_view, std::string_view, std::string_view, std::string_view) override {}
  errors::Result<std::optional<std::string>> SessionInputTarget(std::string_view) override {
    return std::optional<std::string>();
  }
  errors::Result<protocol::SessionDeliverResponse> SetDeliver(std::string_view, bool) override {
    return errors::Fail(errors::New("no"));
  }
  std::optional<std::string> LiveHostedHarnessOfSid(std::string_view) override { return std::nullopt; }
  errors::Result<Reach> ReachHostedHarness(const context::Context&, const broker::AttachIdentity&, std::string_view,
                                           std::string_view) override {
    return errors::Fail(errors::New("no"));
  }
  errors::Status ReportHostedHarness(std::string_view, const protocol::SessionHarnessRequest&) override {
    return errors::Ok();
  }
  errors::Status ReportHarness(std::string_view, const protocol::SessionHarnessRequest&) override {
    return errors::Ok();
  }
  errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(std::string_view, std::int64_t) override {
    return std::vector<protocol::SessionTakeLogEntry>{};
  }
  errors::Status RequestJoin(std::string_view, const broker::AttachIdentity&) override { return errors::Ok(); }
  errors::Result<protocol::SessionSearchResponse> Search(const context::Context&, std::string_view,
                                                         const protocol::SessionSearchRequest&) override {
    return protocol::SessionSearchResponse{};
  }
  int CloseForeignConns(std::string_view) override { return 0; }

 private:
  std::function<void(const broker::AttachIdentity&)> seen_;
};

// A stream as the root parent or the gateway hands it over.
class HandedStream final : public serve::Stream, public PeerKnown, public Relayed {
 public:
  // A uid of nullopt with an IP stands for a connection handed over by the gateway. A uid with an
  // empty IP stands for one handed over by the root parent.
  HandedStream(fdpass::File fd, std::optional<std::uint32_t> uid, std::string ip)
      : s_(std::move(fd)), uid_(uid), ip_(std::move(ip)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view data) override { return s_.Write(data); }
  void Close() override { s_.Close(); }
  void SetDeadline(std::optional<context::Clock::time_point> t) override { s_.SetDeadline(t); }
  std::optional<std::uint32_t> PeerUID() const override { return uid_; }
  std::optional<std::uint32_t> PeerPID() const override { return std::nullopt; }
  std::string ClientIP() const override { return ip_; }

 private:
  serve::SocketStream s_;
  std::optional<std::uint32_t> uid_;
  std::string ip_;
};

// Built once per suite: the agent's socket lives in dir, and lines and keys map each key name to
// its public line and parsed key.
struct Peers {
  TempDir dir;
  testsupport::SshAgent agent{dir.path()};
  std::map<std::string, std::string> lines;
  std::map<std::string, ssh_key::PublicKey> keys;
};

// What the client saw.
struct Seen {
  std::optional<protocol::AuthResult> result;
  bool got_eof = false;
  std::optional<broker::AttachIdentity> who;
  std::string reply;  // the payload of the control stream's first reply
};

class Handling : public ::testing::Test {
 protected:
  // Any failure returns early and leaves fewer than two lines. SetUp then fails each test with a
  // message instead of the suite crashing here.
  static void SetUpTestSuite() {
    peers_ = new Peers;
    if (!peers_->agent.start_error().empty()) return;
    for (const char* name : {"laptop", "phone"}) {
      auto made = testsupport::MakeSshKey(peers_->dir.path(), name, "ed25519", 0, std::string(name) + " extra");
      // A failed key generation is turned into a failed parse, so one check covers both.
      auto parsed = made ? ssh_key::ParseAuthorizedKey(made->public_line)
                         : errors::Result<ssh_key::AuthorizedKey>(errors::Fail(made.error()));
      if (!parsed || !peers_->agent.Add(made->private_path)) return;
      peers_->lines[name] = made->public_line;
      peers_->keys[name] = parsed->key;
    }
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(peers_->agent.start_error(), "");
    ASSERT_EQ(peers_->lines.size(), 2u) << "ssh-keygen or ssh-add failed";
    // Handle reads and writes the tenant store under data_, which must already exist.
    std::filesystem::create_directories(data_);
  }

  // Writes the key straight into the enrolled list with a formatted label and device comment,
  // bypassing any knock.
  void Enrol(const std::string& name, const std::string& label) {
    ASSERT_OK(tenant_store::AddKey(data_, kUser, peers_->lines[name], tenant_store::FormatComment(label, name, Now())));
  }

  // Offers exactly one key line. The kind and version set here are what CallerByAndVia expects
  // back in the identity.
  protocol::AuthHello Hello(const std::string& key) {
    protocol::AuthHello h;
    h.user = kUser;
    h.v = 1;
    h.client_kind = "tui";
    h.client_version = "1.2.3";
    h.pubkeys = {peers_->lines[key]};
    return h;
  }

  // The client's side of the handshake, signing with the agent's keys.
  void Login(serve::SocketStream& client, const protocol::AuthHello& hello, Seen& seen) {
    EXPECT_OK(protocol::WriteAuth(client, protocol::KindHello, hello));
    for (;;) {
      auto f = protocol::ReadAuth(client);
      if (!f) {
        // A read error other than end of input leaves both result and got_eof unset.
        seen.got_eof = errors::Is(f.error(), errors::ErrEOF);
        break;
      }
      if (f->kind == protocol::KindResult) {
        protocol::AuthResult res;
        EXPECT_OK(f->Decode(res));
        seen.result = res;
        break;
      }
      protocol::AuthSignRequest req;
      EXPECT_OK(f->Decode(req));
      auto key = ssh_key::ParseAuthorizedKey(req.pubkey);
      EXPECT_TRUE(key);
      protocol::AuthSignResponse resp;
      // Signs the challenge bytes with whichever agent key the request names.
      auto sig = peers_->agent.Sign(key->key.Wire(), std::string(req.data.begin(), req.data.end()));
      EXPECT_TRUE(sig) << ErrText(sig);
      // When signing fails, a response with an empty signature is still sent, so the exchange
      // keeps moving.
      if (sig) resp.sig.assign(sig->begin(), sig->end());
      EXPECT_OK(protocol::WriteAuth(client, protocol::KindSignResponse, resp));
    }
  }

  // One connection: the handshake, then a control stream that asks for a
  // watch (which shows the caller's identity) and hangs up.
  Seen Connect(const protocol::AuthHello& hello, std::function<std::unique_ptr<serve::Stream>(fdpass::File)> wrap,
               std::string_view verb = "session.watch", bool process_hub = false) {
    // The override of NewHub lasts until Connect returns, and the identity is written under mu
    // from the Handle thread. Handle's status lands in last_ once the thread ends.
    Seen seen;
    auto pair = fdpass::SocketpairCloexec();
    EXPECT_TRUE(pair);
    auto server = wrap(fdpass::File(pair->first, "server"));
    serve::SocketStream client(fdpass::File(pair->second, "client"));
    std::mutex mu;
    std::optional<osys::Override<decltype(NewHub)>> hub;
    if (!process_hub) {
      hub.emplace(NewHub, [&](broker::Broker&) {
        return std::make_unique<RecordingHub>([&](const broker::AttachIdentity& who) {
          std::lock_guard lock(mu);
          seen.who = who;
        });
      });
    }
    auto t = context::Thread::Start(context::Background(),
                                    [&](const context::Context& ctx) { last_ = daemon_.Handle(ctx, *server); });
    EXPECT_TRUE(t);
    Login(client, hello, seen);
    // Only an accepted login opens a control stream. A refused one goes straight to the join.
    if (seen.result && seen.result->ok) {
      protocol::StringWriter init;
      EXPECT_OK(protocol::WriteFrame(init, R"({"kind":"control"})"));
      EXPECT_OK(client.Write(init.Data()));
      // One control request with id 1 and an empty object as payload. Only its first reply is
      // read.
      EXPECT_OK(protocol::WriteControlEncoded(client, verb, 1, json::Raw{"{}"}));
      auto r = protocol::ReadControl(client);
      EXPECT_TRUE(r) << ErrText(r);
      if (r) seen.reply = r->payload.text;
      ::shutdown(client.fd(), SHUT_WR);
    }
    t->Join();
    return seen;
  }

  // A plain socket stream with no handed-over uid or IP.
  static std::unique_ptr<serve::Stream> Local(fdpass::File fd) {
    return std::make_unique<serve::SocketStream>(std::move(fd));
  }
  static std::function<std::unique_ptr<serve::Stream>(fdpass::File)> Handed(std::optional<std::uint32_t> uid,
                                                                            std::string ip) {
    return [uid, ip](fdpass::File fd) { return std::make_unique<HandedStream>(std::move(fd), uid, ip); };
  }

  // Matches by the fingerprint of the named test key. A failed listing and an absent key both give
  // nullopt.
  std::optional<tenant_store::KeyInfo> KeyOf(const std::string& name) {
    auto keys = tenant_store::ListKeys(data_, kUser);
    if (!keys) return std::nullopt;
    for (const auto& k : *keys) {
      if (k.FP == peers_->keys[name].Fingerprint()) return k;
    }
    return std::nullopt;
  }

  // Declaration order matters: data_, view_, backend_ and manager_ are each built from members
  // declared above them.
  TempDir tmp_;
  // "alice" looks up to this process's own uid: a plain socket pair's peer
  // is the account itself.
  tenant_store::testing::AccountView view_{tmp_.path()};
  std::string data_ = tmp_.Join("data");
  testsupport::FakeHolderBackend backend_{std::string(kUser)};
  // Only the holder backend is set. The three other slots stay null.
  Manager manager_{data_, Backends{&backend_, nullptr, nullptr, nullptr}, "inst-1", "v0.4.1"};
  Daemon daemon_{&manager_};
  // The status of the latest Handle call that Connect ran.
  errors::Status last_;
  static inline Peers* peers_ = nullptr;
};

// A local peer is the account itself, so its offered key is enrolled at once with no label and no
// approval. The enrolment is logged with its fingerprint, and no pending record is left.
TEST_F(Handling, KnockFromTheAccountItselfEnrolsTheKey) {
  log::Capture logs;
  auto seen = Connect(Hello("laptop"), Local);
  ASSERT_TRUE(seen.result);
  EXPECT_TRUE(seen.result->ok) << seen.result->error;
  auto k = KeyOf("laptop");
  ASSERT_TRUE(k) << "the key was not enrolled";
  EXPECT_EQ(k->Label, "");
  EXPECT_EQ(k->Device, "laptop");
  EXPECT_TRUE(k->AddedAt.has_value());
  EXPECT_FALSE(k->IsApproved());
  EXPECT_NE(logs.Text().find("vormeld: enrolled a local peer's key without an operator approval"), std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("fp=" + peers_->keys["laptop"].Fingerprint()), std::string::npos) << logs.Text();
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  EXPECT_TRUE(!pending || pending->empty());
  // A key enrolled without a label is known by its fingerprint, cut short.
  ASSERT_TRUE(seen.who);
  // With no label, By is the shortened fingerprint, 12 characters long.
  EXPECT_EQ(seen.who->By, ShortFP(peers_->keys["laptop"].Fingerprint()));
  EXPECT_EQ(seen.who->By.size(), 12u);
  EXPECT_FALSE(seen.who->Approved);
  EXPECT_EQ(seen.who->Device, "laptop");
}

TEST_F(Handling, GatewayKnockOnlyRecordsAPendingKey) {
  // No uid and an IP means a gateway relay. The login is refused and the key only becomes a
  // pending record.
  auto seen = Connect(Hello("laptop"), Handed(std::nullopt, "203.0.113.9"));
  ASSERT_TRUE(seen.result);
  EXPECT_FALSE(seen.result->ok);
  EXPECT_FALSE(KeyOf("laptop"));
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].FP, peers_->keys["laptop"].Fingerprint());
  EXPECT_EQ((*pending)[0].Device, "laptop");
}

TEST_F(Handling, KnockHookOfAnotherUidOnlyRecordsAPendingKey) {
  // One uid above this process's own is a foreign caller, so the hook only records a pending key.
  auto hook = manager_.KnockHookFor(::geteuid() + 1);
  ASSERT_OK(hook(kUser, peers_->keys["laptop"], "laptop"));
  EXPECT_FALSE(KeyOf("laptop"));
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 1u);
  // The account's own uid enrols, and says so to the handshake.
  auto own = manager_.KnockHookFor(::geteuid())(kUser, peers_->keys["laptop"], "bad/device");
  ASSERT_FALSE(own);
  EXPECT_TRUE(errors::Is(own.error(), serve::ErrKnockEnrolled));
  auto k = KeyOf("laptop");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Device, "");  // an invalid device name is not kept
  pending = tenant_store::ListPending(data_, kUser, Now());
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());  // its pending record went
}

TEST_F(Handling, ForeignPeerWithoutAnEnrolledKeyGetsNoReply) {
  Enrol("phone", "phone");
  // A foreign uid offering an unenrolled key gets no result frame at all. The daemon just hangs
  // up, so the client sees end of input and Handle returns an error.
  auto seen = Connect(Hello("laptop"), Handed(::geteuid() + 1, ""));
  EXPECT_FALSE(seen.result);
  EXPECT_TRUE(seen.got_eof);
  EXPECT_FALSE(KeyOf("laptop"));
  auto pending = tenant_store::ListPending(data_, kUser, Now());
  EXPECT_TRUE(!pending || pending->empty());
  EXPECT_FALSE(last_);
}

TEST_F(Handling, ForeignPeerWithAnEnrolledKeyIsServed) {
  Enrol("phone", "phone");
  auto seen = Connect(Hello("phone"), Handed(::geteuid() + 1, ""));
  ASSERT_TRUE(seen.result);
  EXPECT_TRUE(seen.result->ok) << seen.result->error;
  ASSERT_TRUE(seen.who);
  // The foreign uid is marked on the identity's stamp.
  EXPECT_TRUE(seen.who->Stamp.ForeignUID);
}

TEST_F(Handling, CallerByAndVia) {
  Enrol("phone", "work-phone");
  struct Case {
    const char* name;
    std::string via;
    std::string ip;
    std::string want_via;
  };
  // The first four cases come from the account's own uid with no IP. Only "ssh" and "local"
  // survive as Via there. The last case is relayed, and Via is forced to the gateway's name
  // whatever the hello says.
  const Case cases[] = {
      {"ssh passes", "ssh", "", "ssh"},
      {"local passes", "local", "", "local"},
      {"a direct caller claiming the gateway gets nothing", "quendrix", "", ""},
      {"anything else is dropped", "carrier-pigeon", "", ""},
      {"a relayed caller is the gateway whatever it says", "local", "198.51.100.4", "quendrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = Hello("phone");
    hello.client_via = c.via;
    auto seen = Connect(hello, c.ip.empty() ? Handed(::geteuid(), "") : Handed(std::nullopt, c.ip));
    ASSERT_TRUE(seen.result);
    ASSERT_TRUE(seen.result->ok) << seen.result->error;
    ASSERT_TRUE(seen.who);
    EXPECT_EQ(seen.who->Via, c.want_via);
    // An enrolled label is used for By and Label in place of the short fingerprint.
    EXPECT_EQ(seen.who->By, "work-phone");
    EXPECT_EQ(seen.who->Label, "work-phone");
    EXPECT_EQ(seen.who->ClientIP, c.ip);
    EXPECT_EQ(seen.who->FP, peers_->keys["phone"].Fingerprint());
    EXPECT_EQ(seen.who->Kind, "tui");
    EXPECT_EQ(seen.who->Version, "1.2.3");
    EXPECT_EQ(seen.who->Device, "phone");  // the offered line's comment
  }
}

TEST_F(Handling, OneBrokerPerAccount) {
  Enrol("phone", "phone");
  std::vector<broker::Broker*> seen;
  // afterAuth is called after each successful authentication with the broker serving it, the
  // account and the key's fingerprint.
  osys::Override hook(afterAuth, [&](broker::Broker& b, std::string_view account, std::string_view fp) {
    EXPECT_EQ(account, kUser);
    EXPECT_EQ(fp, peers_->keys["phone"].Fingerprint());
    seen.push_back(&b);
  });
  for (int i = 0; i < 2; ++i) {
    auto s = Connect(Hello("phone"), Local);
    ASSERT_TRUE(s.result && s.result->ok);
  }
  ASSERT_EQ(seen.size(), 2u);
  // Two connections get the same broker object, and Manager::Broker returns that object too.
  EXPECT_EQ(seen[0], seen[1]);
  auto direct = manager_.Broker(kUser);
  ASSERT_OK(direct);
  EXPECT_EQ(*direct, seen[0]);
  manager_.Shutdown();
  manager_.Shutdown();  // the second call has no further effect
  auto again = manager_.Broker(kUser);
  ASSERT_OK(again);
  // After Shutdown, Broker still returns the broker built before.
  EXPECT_EQ(*again, seen[0]);
}

TEST_F(Handling, AHelloForAnotherAccountIsRefusedByAChild) {
  Enrol("phone", "phone");
  // A daemon made for another account refuses a hello for kUser with a failed result, and its
  // Handle returns an error.
  Daemon child(&manager_, "bob");
  // The hub factory returns no hub here.
  osys::Override hub(NewHub, [](broker::Broker&) { return std::unique_ptr<serve::Hub>(); });
  auto pair = fdpass::SocketpairCloexec();
  ASSERT_TRUE(pair);
  serve::SocketStream server(fdpass::File(pair->first, "server"));
  serve::SocketStream client(fdpass::File(pair->second, "client"));
  errors::Status got;
  auto t = context::Thread::Start(context::Background(),
                                  [&](const context::Context& ctx) { got = child.Handle(ctx, server); });
  ASSERT_TRUE(t);
  ASSERT_OK(protocol::WriteAuth(client, protocol::KindHello, Hello("phone")));
  auto f = protocol::ReadAuth(client);
  ASSERT_TRUE(f) << ErrText(f);
  ASSERT_EQ(f->kind, protocol::KindResult);
  protocol::AuthResult res;
  ASSERT_OK(f->Decode(res));
  EXPECT_FALSE(res.ok);
  t->Join();
  EXPECT_FALSE(got);
}

TEST(Manager, TrustList) {
  TempDir tmp;
  tenant_store::testing::AccountView view(tmp.path());
  Manager m(tmp.path(), {}, "inst", "dev");
  // Only kUser counts as an existing account.
  m.account_exists = [](std::string_view a) { return a == "alice"; };
  auto none = m.TrustList("alice");
  ASSERT_OK(none);
  // An existing account with nothing enrolled has an empty trust list, not an error.
  EXPECT_TRUE(none->empty());
  auto missing = m.TrustList("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text().rfind("daemon: resolve trust for \"nobody\": no such account and nothing enrolled: ", 0),
      0u)
      << missing.error().Text();
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(Manager, ForeignTrustCarriesTheAccountsKeysEvenWhenNone) {
  TempDir tmp;
  tenant_store::testing::AccountView view(tmp.path());
  Manager m(tmp.path(), {}, "inst", "dev");
  // A peer with the process's own uid is not foreign. One with uid+7 is foreign and carries that
  // uid, the account and the account's keys, here none.
  auto own = m.TrustFor(PeerCreds{::geteuid(), std::nullopt})("alice");
  ASSERT_OK(own);
  EXPECT_FALSE(own->foreign);
  auto other = m.TrustFor(PeerCreds{::geteuid() + 7, std::nullopt})("alice");
  ASSERT_OK(other);
  ASSERT_TRUE(other->foreign);
  EXPECT_EQ(other->foreign->UID, int(::geteuid() + 7));
  EXPECT_EQ(other->foreign->Account, "alice");
  EXPECT_TRUE(other->foreign->Keys.empty());
}

TEST(Manager, BrokersNeedAValidNameAndABackend) {
  TempDir tmp;
  Manager root(tmp.path(), {}, "inst", "dev");
  // A name that is not valid fails with the "daemon: " prefix.
  auto bad = root.Broker("../etc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("daemon: ", 0), 0u);
  EXPECT_FALSE(root.Broker("alice"));  // the root parent serves no sessions
  root.Shutdown();                     // nothing built: returns at once
  root.Shutdown();
}

TEST(Identity, FactsOfTheKeyAndTheHello) {
  protocol::AuthHello h;
  h.client_kind = "agent";
  tenant_store::KeyInfo k;
  k.FP = "SHA256:abcdefghijklmnopqrstuvwxyz";
  k.Label = "";
  k.Device = "desk";
  k.Role = "viewer";
  // An approval entry is set on the key, so the enrolled cases expect Approved to be true.
  k.approval.By = "alice@box/s:0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<std::vector<tenant_store::KeyInfo>> keys;
    std::string origin_sid, gateway, gateway_fp, relay;
    std::string want_role, want_device, want_sid, want_gateway, want_gateway_fp, want_relay;
    bool want_approved;
  };
  const std::string sid = "0123456789abcdef0123456789abcdef";
  // When the key list is unreadable, the caller is still a viewer but unapproved. When it is read
  // but lacks the key, the role is empty. In the last case the uppercase sid and fingerprint and
  // the gateway name starting with '-' are each dropped, while role, device and approval still
  // come from the key.
  const Case cases[] = {
      {"enrolled", std::vector{k}, sid, "gw-1.example", "00ff00ff", "r1", "viewer", "desk", sid, "gw-1.example",
       "00ff00ff", "r1", true},
      {"key list unreadable: a viewer", std::nullopt, "", "", "", "", "viewer", "", "", "", "", "", false},
      {"not enrolled", std::vector<tenant_store::KeyInfo>{}, "", "", "", "", "", "", "", "", "", "", false},
      {"bad origin texts dropped", std::vector{k}, "0123456789ABCDEF0123456789ABCDEF", "-gw", "00FF00FF", "", "viewer",
       "desk", "", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.origin_sid = c.origin_sid;
    h.origin_gateway = c.gateway;
    h.origin_gateway_fp = c.gateway_fp;
    h.client_relay = c.relay;
    auto id = BuildIdentity({k.FP, &h, "", "", c.keys}, "alice");
    // By is the first 12 characters after "SHA256:" in every case, whether or not the key is
    // enrolled.
    EXPECT_EQ(id.By, "abcdefghijkl");
    EXPECT_EQ(id.Role, c.want_role);
    EXPECT_EQ(id.Device, c.want_device);
    EXPECT_EQ(id.Approved, c.want_approved);
    EXPECT_EQ(id.OriginSID, c.want_sid);
    EXPECT_EQ(id.OriginGateway, c.want_gateway);
    EXPECT_EQ(id.OriginGatewayFP, c.want_gateway_fp);
    EXPECT_EQ(id.RelayID, c.want_relay);
  }
}

// Without a stand-in, a connection is served by the account's own broker:
// the session verbs answer from it instead of saying there is none.
TEST_F(Handling, SessionVerbsReachTheAccountsBroker) {
  // Passing true skips the RecordingHub, so the daemon builds its own hub.
  auto seen = Connect(Hello("laptop"), Local, "session.list", true);
  ASSERT_TRUE(seen.result);
  ASSERT_TRUE(seen.result->ok) << seen.result->error;
  EXPECT_EQ(seen.reply.find("no session broker"), std::string::npos) << seen.reply;
  EXPECT_EQ(seen.reply.find("\"error\""), std::string::npos) << seen.reply;
}

// Resident memory of this process, in bytes.
std::size_t Resident() {
  // The second field of statm counts resident pages, multiplied by the page size below. A missing
  // file or an unparsable line gives 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE));
}

// Logged-in clients that each announce the largest control frame and send
// one byte of it cost the daemon room for what they sent, not for what they
// announced: its memory stays near where it was while they wait.
TEST_F(Handling, AnnouncedLargeControlFramesCostOnlyWhatArrived) {
  // Sixteen clients each log in and open a control stream, one at a time. Resident memory is
  // sampled only after all of them are waiting.
  constexpr int kConns = 16;
  struct Conn {
    std::unique_ptr<serve::Stream> server;
    int server_fd = -1;
    std::unique_ptr<serve::SocketStream> client;
    std::optional<context::Thread> served;
  };
  std::vector<Conn> conns(kConns);
  for (auto& c : conns) {
    auto pair = fdpass::SocketpairCloexec();
    ASSERT_TRUE(pair);
    c.server_fd = pair->first;
    c.server = Local(fdpass::File(pair->first, "server"));
    c.client = std::make_unique<serve::SocketStream>(fdpass::File(pair->second, "client"));
    auto t = context::Thread::Start(context::Background(), [this, s = c.server.get()](const context::Context& ctx) {
      (void)daemon_.Handle(ctx, *s);  // ends with the client's hang-up
    });
    ASSERT_TRUE(t);
    c.served = std::move(*t);
    Seen seen;
    Login(*c.client, Hello("laptop"), seen);
    ASSERT_TRUE(seen.result && seen.result->ok);
    protocol::StringWriter init;
    ASSERT_OK(protocol::WriteFrame(init, R"({"kind":"control"})"));
    ASSERT_OK(c.client->Write(init.Data()));
  }
  const std::size_t before = Resident();
  // A four-byte big-endian length of MaxFrame, then one byte of the body.
  const char head[] = {char(protocol::MaxFrame >> 24), char(protocol::MaxFrame >> 16), char(protocol::MaxFrame >> 8),
                       char(protocol::MaxFrame), 'x'};
  for (auto& c : conns) ASSERT_OK(c.client->Write(std::string_view(head, sizeof head)));
  // Each server has taken in everything it was sent: the head, so its room
  // for the frame is made, and the one byte.
  for (auto& c : conns) {
    int queued = 1;
    // Polls each server socket's unread byte count every 2 ms, up to 3000 times, until the server
    // has read everything it was sent.
    for (int i = 0; i < 3000 && queued > 0; i++) {
      if (::ioctl(c.server_fd, FIONREAD, &queued) != 0) break;
      if (queued > 0) ::usleep(2000);
    }
    EXPECT_EQ(queued, 0);
  }
  const std::size_t after = Resident();
  // Room for every announced frame would be 256 MiB.
  EXPECT_LT(after, before + (64u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
  for (auto& c : conns) {
    ::shutdown(c.client->fd(), SHUT_RDWR);
    c.served->Join();
  }
}

TEST(AccountLinkFile, TheAccountsOwnFileBesideItsGrants) {
  // Skipped unless the test can create real accounts.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-links");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  // Root is not the account: no file is located for it.
  auto refused = AccountLinkFile(acct->name)->Load();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), link_book::ErrUnavailable)) << refused.error().Text();

  // Runs as the account, so the file is created and owned by it. One saved link must load back as
  // exactly one entry.
  const std::string got = testsupport::RunAs(*acct, [&]() -> std::string {
    auto file = AccountLinkFile(acct->name);
    link_book::Saved e;
    e.link.kind = "messaged";
    e.link.from.address = acct->name + "@0123456789abcdef/d:laptop";
    e.link.to.address = acct->name + "@0123456789abcdef/s:" + std::string(32, 'a');
    e.link.at = "2026-12-14T06:20:00Z";
    if (auto st = file->Save({e}); !st) return "save: " + st.error().Text();
    auto back = file->Load();
    if (!back) return "load: " + back.error().Text();
    return std::to_string(back->size());
  });
  EXPECT_EQ(got, "1");
  auto links = paths::UserPathFor(acct->name, acct->home, {"links.json"});
  auto grants = paths::UserPathFor(acct->name, acct->home, {"grants.json"});
  ASSERT_TRUE(links && grants);
  // links.json and grants.json lie in the same directory of the account's user root.
  EXPECT_EQ(std::filesystem::path(*links).parent_path(), std::filesystem::path(*grants).parent_path());
  struct stat st{};
  ASSERT_EQ(::lstat(links->c_str(), &st), 0) << *links;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The file is a regular file, mode 0600 and owned by the account. It is removed afterwards,
  // because the account itself is kept.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, acct->uid);
  std::filesystem::remove(*links);
}

}  // namespace
}  // namespace vormel::daemon
