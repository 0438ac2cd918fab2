// Two throwaway accounts against one root parent (the real program, its
// real per-account children and holders), the way a hostile second account
// meets the service: it holds one of the first account's enrolled keys, or
// none, and tries to act as that account or to crowd it out. Every
// connection is dialled as the account it comes from, so the children see
// the peer uid the kernel reports; keys are ssh-keygen's, signed by a real
// ssh-agent. With Go's smux at hand the parent also serves a register link
// to the tests' gateway peer, and a tunnel through it lets a test speak to
// the parent as a remote client would.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/osys/osys.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/protocol/pty_frame.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/link_testing.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::root_serve {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TestAccount;

// Polls are bounded by tries; the ctest time-out catches a hang.
constexpr int kTries = 3000;
constexpr int kTryMs = 20;

void KillAccountProcesses(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(pid_t(std::stoi(name)), SIGKILL);
  }
}

// The account's per-account child: its process whose command line is
// "vormeld child".
pid_t ChildOf(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(std::string("\0child", 6)) != std::string::npos) return pid_t(std::stoi(name));
  }
  return -1;
}

// A process's resident memory in KiB (0 when it cannot be read).
std::size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string PTYInit(const std::string& sid) { return R"({"kind":"pty","sid":")" + sid + R"(","cols":80,"rows":24})"; }

// One logged-in (or refused) connection.
struct Conn {
  std::unique_ptr<serve::SocketStream> s;
  std::optional<protocol::AuthResult> result;  // none: closed without an answer
  std::uint64_t next_id = 0;

  bool ok() const { return result && result->ok; }
  // One control request and its reply's payload.
  std::string Ask(std::string_view verb, const std::string& payload) {
    const std::uint64_t id = ++next_id;
    if (!protocol::WriteControlEncoded(*s, verb, id, json::Raw{payload})) return "<write failed>";
    auto r = protocol::ReadControl(*s);
    if (!r) return "<" + r.error().Text() + ">";
    if (r->verb != verb || r->id != id) return "<reply to " + r->verb + ">";
    return r->payload.text;
  }
};

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    for (auto [name, acct, lease] : {std::tuple{"vmtest-two-a", &a_, &lease_a_}, {"vmtest-two-b", &b_, &lease_b_}}) {
      auto got = testsupport::EnsureTestAccount(name);
      ASSERT_OK(got);
      *acct = *got;
      // The test clears the account's tree and kills all it runs.
      auto l = testsupport::HoldTestAccount(*acct);
      ASSERT_OK(l);
      *lease = std::move(*l);
      KillAccountProcesses(acct->uid);
    }
    auto data = paths::UserDataDirFor(a_.name, a_.home);
    ASSERT_OK(data);
    data_a_ = *data;
    auto root = paths::UserPathFor(a_.name, a_.home);
    ASSERT_OK(root);
    root_a_ = *root;
    // Cleared as the account, so that nothing it planted is followed.
    ASSERT_EQ(testsupport::RunAsAccount(a_,
                                        [&] {
                                          std::error_code ec;
                                          fs::remove_all(data_a_, ec);
                                          return ec ? 1 : 0;
                                        }),
              0);
    ASSERT_EQ(ClearMessages(), 0);
    ASSERT_EQ(agent_.start_error(), "");
    for (const char* name : {"laptop", "intruder"}) {
      auto made = testsupport::MakeSshKey(keys_.path(), name, "ed25519", 0, name);
      ASSERT_OK(made);
      ASSERT_OK(agent_.Add(made->private_path));
      lines_[name] = made->public_line;
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Join("etc").c_str(), 0755), 0);
    socket_ = dir_.Join("local.sock");
    const auto& go = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
    if (!go.binary.empty()) {
      gateway_ = std::make_unique<stream_mux::testing::GoPeer>(go.binary, dir_.Join("register.sock"), "register");
      if (!gateway_->ready()) gateway_.reset();
    }
    no_gateway_ = gateway_ ? "" : go.why.empty() ? "the gateway peer did not start" : go.why;
    StartParent();
    if (gateway_) {
      ASSERT_EQ(gateway_->Line().rfind("register ", 0), 0u);
      ASSERT_EQ(gateway_->Line(), "session 0");
    }
  }
  void TearDown() override {
    if (parent_ > 0) {
      ::kill(parent_, SIGTERM);
      int status = 0;
      while (::waitpid(parent_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (parent_err_ >= 0) ::close(parent_err_);
    for (const TestAccount* acct : {&a_, &b_}) {
      if (acct->uid != 0) KillAccountProcesses(acct->uid);
    }
    if (!root_a_.empty()) ClearMessages();
  }

  // The account's message history and issued grants, which its child keeps
  // in its user root.
  int ClearMessages() {
    return testsupport::RunAsAccount(a_, [&] {
      std::error_code ec;
      fs::remove_all(root_a_ + "/message", ec);
      if (!ec) fs::remove(root_a_ + "/grants.json", ec);
      return ec ? 1 : 0;
    });
  }
  // The history lines of the account's child.
  std::vector<std::string> HistoryLines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_a_ + "/message/history", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  void StartParent() {
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    osys::ProcAttr attr;
    attr.path = testsupport::ProgramForAccounts(VORMELD_PATH);
    attr.argv = {attr.path, "serve", "--socket", socket_, "--instance-id", "two-accounts"};
    if (gateway_) attr.argv.insert(attr.argv.end(), {"--register-socket", dir_.Join("register.sock")});
    attr.env = {"HOME=" + dir_.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                "VORMEL_SYSTEM_ETC=" + dir_.Join("etc")};
    attr.dir = "/";
    attr.files = {null, null, err[1]};
    auto pid = osys::StartProcess(attr);
    ::close(err[1]);
    ::close(null);
    parent_err_ = err[0];
    ::fcntl(parent_err_, F_SETFL, O_NONBLOCK);
    ASSERT_OK(pid);
    parent_ = *pid;
    bool up = false;
    for (int i = 0; i < kTries && !up; ++i) {
      int fd = testing::Dial(socket_);
      up = fd >= 0;
      if (up) {
        ::close(fd);
      } else {
        ::usleep(kTryMs * 1000);
      }
    }
    ASSERT_TRUE(up) << ParentSaid();
    // An operator-named socket is root's alone; this operator opens it.
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  }
  std::string ParentSaid() {
    char buf[4096];
    for (ssize_t n; (n = ::read(parent_err_, buf, sizeof buf)) > 0;) parent_text_.append(buf, std::size_t(n));
    return parent_text_;
  }
  // The parent's log lines that hold `part`.
  std::size_t ParentLines(std::string_view part) {
    std::size_t n = 0;
    std::size_t at = 0;
    const std::string& text = ParentSaid();
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(at, end - at).find(part) != std::string_view::npos) ++n;
      at = end + 1;
    }
    return n;
  }

  // A socket that reaches the parent through the register link: each
  // connection to it is a gateway stream from a remote client.
  std::string Tunnel() {
    const std::string path = dir_.Join("tunnel.sock");
    if (!tunnel_) {
      OpenTunnel(*gateway_, path);
      tunnel_ = true;
    }
    return path;
  }
  static void OpenTunnel(stream_mux::testing::GoPeer& peer, const std::string& path) {
    peer.Send({"tunnel", "0", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})", path});
    EXPECT_EQ(peer.Line(), "tunnel");
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
  }

  // A program that does not read its input, and 20 MiB of keys pushed at
  // it through the link: that stream alone is shed, while the account is
  // served on `local` and through `link` all along. A local client doing
  // the same only waits on its own connection.
  void StalledStreamIsShed(const std::string& local, const std::string& link_path);

  // A logged-in control connection of the account itself, and its answer
  // to session.list: whether the account was served.
  bool Served(const std::string& path) {
    Conn c = Login(a_, a_.name, {"laptop"}, "tui", path);
    return c.ok() && c.Ask("session.list", "{}").starts_with(R"({"sessions":)");
  }

  // Dialled as the account `from` (the kernel records its uid at connect),
  // a hello for `account` offering the named keys, signed by the agent.
  // On `path` (the local socket when empty), and after the login the init
  // line names the stream's kind.
  Conn Login(const TestAccount& from, const std::string& account, const std::vector<std::string>& keys,
             const std::string& kind, const std::string& path = "", const std::string& init = R"({"kind":"control"})") {
    Conn c;
    EXPECT_EQ(::seteuid(from.uid), 0);
    int fd = testing::Dial(path.empty() ? socket_ : path);
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_GE(fd, 0);
    if (fd < 0) return c;
    c.s = std::make_unique<serve::SocketStream>(fdpass::File(fd, "client"));
    protocol::AuthHello hello;
    hello.user = account;
    hello.v = 1;
    hello.client_kind = kind;
    hello.client_version = "1.0.0";
    for (const auto& k : keys) hello.pubkeys.push_back(lines_[k]);
    if (!protocol::WriteAuth(*c.s, protocol::KindHello, hello)) return c;
    for (;;) {
      auto f = protocol::ReadAuth(*c.s);
      if (!f) return c;
      if (f->kind == protocol::KindResult) {
        protocol::AuthResult res;
        EXPECT_OK(f->Decode(res));
        c.result = res;
        break;
      }
      protocol::AuthSignRequest req;
      EXPECT_OK(f->Decode(req));
      auto key = ssh_key::ParseAuthorizedKey(req.pubkey);
      EXPECT_OK(key);
      if (!key) return c;
      protocol::AuthSignResponse resp;
      auto sig = agent_.Sign(key->key.Wire(), std::string(req.data.begin(), req.data.end()));
      EXPECT_OK(sig);
      if (sig) resp.sig.assign(sig->begin(), sig->end());
      if (!protocol::WriteAuth(*c.s, protocol::KindSignResponse, resp)) return c;
    }
    if (c.ok()) {
      protocol::StringWriter init_line;
      EXPECT_OK(protocol::WriteFrame(init_line, init));
      EXPECT_OK(c.s->Write(init_line.Data()));
    }
    return c;
  }

  // A connection dialled as `from` that sends a hello offering `key` for
  // `account` and reads nothing: whatever it is asked, it never answers.
  int SendHello(const TestAccount& from, const std::string& account, const std::string& key) {
    EXPECT_EQ(::seteuid(from.uid), 0);
    const int fd = testing::Dial(socket_);
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_GE(fd, 0);
    if (fd < 0) return fd;
    protocol::AuthHello hello;
    hello.user = account;
    hello.v = 1;
    hello.pubkeys.push_back(lines_[key]);
    protocol::StringWriter w;
    EXPECT_OK(protocol::WriteAuth(w, protocol::KindHello, hello));
    // Past what its uid may hold the gate may have closed it already.
    (void)::send(fd, w.Data().data(), w.Data().size(), MSG_NOSIGNAL);
    return fd;
  }

  // Every line of the account's audit log of refusals, all days.
  std::vector<std::string> RefusalLines() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& day : fs::directory_iterator(data_a_ + "/audit/unknown", ec)) {
      std::ifstream in(day.path() / "audit.jsonl");
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  TestAccount a_, b_;
  testsupport::AccountLease lease_a_, lease_b_;
  std::string data_a_;
  std::string root_a_;
  TempDir dir_, keys_;
  testsupport::SshAgent agent_{keys_.path()};
  std::map<std::string, std::string> lines_;
  std::string socket_;
  std::unique_ptr<stream_mux::testing::GoPeer> gateway_;
  std::string no_gateway_;  // why there is no link
  bool tunnel_ = false;
  pid_t parent_ = -1;
  int parent_err_ = -1;
  std::string parent_text_;
};

std::string InputOf(const std::string& sid, const std::string& line) {
  return R"({"sid":")" + sid + R"(","bytes":")" + base64::StdEncoding.Encode(line) + R"("})";
}

// A process of another uid that holds the account's enrolled key logs in
// (the key admits it), but it is not the account's own agent: it cannot
// type into the account's sessions, whatever kind it claims, while the
// account's own agent with the same key can.
TEST_F(TwoAccounts, AnotherUidHoldingAnEnrolledKeyCannotTypeIntoTheAccountsSessions) {
  Conn own = Login(a_, a_.name, {"laptop"}, "tui");  // the first login enrols its single key
  ASSERT_TRUE(own.ok()) << (own.result ? own.result->error : "no answer") << ParentSaid();
  const std::string made = own.Ask("session.new", R"({"cols":80,"rows":24})");
  ASSERT_TRUE(made.starts_with(R"({"sid":")")) << made;
  const std::string sid = made.substr(8, 32);
  for (const char* left : {"from-a", "from-b-cli", "from-b-agent", "from-b-app"}) fs::remove(a_.home + "/" + left);

  struct Case {
    std::string name;
    const TestAccount* from;
    std::string kind;
    std::string want;  // a part of the reply
  };
  const Case cases[] = {
      {"another uid as a command-line client", &b_, "cli", "from another account"},
      {"another uid as an agent", &b_, "agent", "from another account"},
      {"another uid as an app", &b_, "app", "from another account"},
      {"the account's own agent", &a_, "cli", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Login(*c.from, a_.name, {"laptop"}, c.kind);
    ASSERT_TRUE(conn.ok()) << (conn.result ? conn.result->error : "no answer");
    const std::string file = c.from == &b_ ? "from-b-" + c.kind : "from-a";
    const std::string reply = conn.Ask("session.input", InputOf(sid, "echo x > \"$HOME/" + file + "\"\n"));
    EXPECT_NE(reply.find(c.want), std::string::npos) << reply;
  }
  // The account's own line runs; once its file is there, the shell has read
  // everything typed before it.
  for (int i = 0; i < kTries && !fs::exists(a_.home + "/from-a"); ++i) ::usleep(kTryMs * 1000);
  EXPECT_TRUE(fs::exists(a_.home + "/from-a"));
  for (const char* kind : {"cli", "agent", "app"}) EXPECT_FALSE(fs::exists(a_.home + "/from-b-" + kind)) << kind;
  fs::remove(a_.home + "/from-a");
  EXPECT_NE(own.Ask("session.list", "{}").find(sid), std::string::npos);

  // Each refusal is in the account's message history.
  int refused = 0;
  for (const auto& line : HistoryLines()) {
    refused += line.find(R"("kind":"session.input")") != std::string::npos &&
               line.find("from another account") != std::string::npos;
  }
  EXPECT_EQ(refused, 3);

  // A session the other uid opens gets no creator record, which would let
  // its address in later; the account's own sessions do get one.
  EXPECT_TRUE(fs::exists(root_a_ + "/sessions/" + sid + "/creator"));
  Conn foreign = Login(b_, a_.name, {"laptop"}, "cli");
  ASSERT_TRUE(foreign.ok());
  const std::string opened = foreign.Ask("session.new", R"({"cols":80,"rows":24})");
  ASSERT_TRUE(opened.starts_with(R"({"sid":")")) << opened;
  const std::string theirs = opened.substr(8, 32);
  EXPECT_TRUE(fs::exists(root_a_ + "/sessions/" + theirs + "/meta.json"));
  EXPECT_FALSE(fs::exists(root_a_ + "/sessions/" + theirs + "/creator"));
}

// The account's person cannot hand a process of another uid reach by a
// grant: the grant naming it is refused (its address is its key's device,
// and devices are people), while one naming an agent is issued; the other
// uid still cannot type into the session, and no grant concerns it.
TEST_F(TwoAccounts, AGrantCannotNameAProcessOfAnotherUid) {
  Conn own = Login(a_, a_.name, {"laptop"}, "tui");  // enrols the key, not approved
  ASSERT_TRUE(own.ok()) << (own.result ? own.result->error : "no answer") << ParentSaid();
  const std::string made = own.Ask("session.new", R"({"cols":80,"rows":24})");
  ASSERT_TRUE(made.starts_with(R"({"sid":")")) << made;
  const std::string sid = made.substr(8, 32);
  Conn foreign = Login(b_, a_.name, {"laptop"}, "cli");
  ASSERT_TRUE(foreign.ok()) << (foreign.result ? foreign.result->error : "no answer");
  const std::string input = InputOf(sid, "echo x > \"$HOME/granted\"\n");
  fs::remove(a_.home + "/granted");
  // The refusal names the caller as the account sees it.
  const std::string refused = foreign.Ask("session.input", input);
  const std::size_t from = refused.find("agent "), to = refused.find(" from another account");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << refused;
  const std::string address = refused.substr(from + 6, to - from - 6);
  ASSERT_TRUE(address.starts_with("d:")) << address;

  const std::string named =
      own.Ask("grant.new", R"({"agent":")" + address + R"(","target":"s:)" + sid + R"(","kinds":["text","read"]})");
  EXPECT_NE(named.find("is a device, and devices are people"), std::string::npos) << named;
  const std::string harness =
      own.Ask("grant.new", R"({"agent":"h:2026-12-16-demo/claude","target":"s:)" + sid + R"("})");
  EXPECT_TRUE(harness.starts_with(R"({"grant":{)")) << harness;
  EXPECT_EQ(foreign.Ask("grant.list", "{}"), R"({"grants":[]})");
  EXPECT_NE(own.Ask("grant.list", "{}").find("h:2026-12-16-demo/claude"), std::string::npos);

  EXPECT_NE(foreign.Ask("session.input", input).find("from another account"), std::string::npos);
  // Once the account's own line has run, the shell has read the other's.
  EXPECT_EQ(own.Ask("session.input", InputOf(sid, "touch \"$HOME/own\"\n")), R"({"ok":true})");
  for (int i = 0; i < kTries && !fs::exists(a_.home + "/own"); ++i) ::usleep(kTryMs * 1000);
  EXPECT_TRUE(fs::exists(a_.home + "/own"));
  EXPECT_FALSE(fs::exists(a_.home + "/granted"));
  fs::remove(a_.home + "/own");

  int grant_refusals = 0;
  for (const auto& line : HistoryLines()) {
    grant_refusals +=
        line.find(R"("kind":"grant.new")") != std::string::npos && line.find("devices are people") != std::string::npos;
  }
  EXPECT_EQ(grant_refusals, 1);
}

// A second account floods the first with hellos that it refuses: the
// refusals name the peer's uid, the audit log takes only the first few of
// them, and the account logs in and lists its sessions all the while.
TEST_F(TwoAccounts, AFloodOfForeignRefusalsLeavesTheAuditLogBoundedAndTheAccountServed) {
  Conn first = Login(a_, a_.name, {"laptop"}, "tui");
  ASSERT_TRUE(first.ok()) << (first.result ? first.result->error : "no answer") << ParentSaid();
  constexpr int kFlood = 60;
  int unanswered = 0, served = 0;
  for (int i = 0; i < kFlood; ++i) {
    Conn refused = Login(b_, a_.name, {"intruder"}, "cli");
    if (!refused.result) ++unanswered;
    if (i % 15 == 14) {
      Conn own = Login(a_, a_.name, {"laptop"}, "tui");
      if (own.ok() && own.Ask("session.list", "{}").starts_with(R"({"sessions":)")) ++served;
    }
  }
  EXPECT_EQ(unanswered, kFlood) << "a key the account does not hold gets no answer";
  EXPECT_EQ(served, kFlood / 15);

  const std::string uid = R"("peer_uid":)" + std::to_string(b_.uid);
  int lines_of_b = 0;
  const auto lines = RefusalLines();
  for (const auto& line : lines) {
    if (line.find(uid) == std::string::npos) continue;
    ++lines_of_b;
    EXPECT_NE(line.find(R"("ev":"auth.refused)"), std::string::npos) << line;
  }
  EXPECT_GE(lines_of_b, 1);
  // A minute's share, and at most one count of the rest should the flood
  // have crossed into a second minute.
  EXPECT_LE(lines_of_b, 2 * 5 + 1);
  EXPECT_LE(lines.size(), std::size_t(lines_of_b + 2));
}

// A storm of handshakes through the link, far past the child's handshake
// slots and the account's hand-off queue: every stream is answered with an
// auth.result (a refusal, since it offers no key, or a busy answer it can
// retry on), never with a bare end; the account is served meanwhile.
TEST_F(TwoAccounts, AThousandHandshakesThroughTheLinkEachGetAnAuthResult) {
  if (!gateway_) GTEST_SKIP() << no_gateway_;
  ASSERT_TRUE(Served("")) << ParentSaid();
  gateway_->Send({"hellos", "0", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})",
                  R"({"kind":"auth.hello","payload":{"v":1,"user":")" + a_.name + R"(","pubkeys":[]}})", "1000"});
  EXPECT_EQ(gateway_->Line(), "hellos result=1000 other=0 eof=0 write-error=0 open-error=0") << ParentSaid();
  EXPECT_TRUE(Served(""));
  EXPECT_TRUE(Served(Tunnel()));
}

void TwoAccounts::StalledStreamIsShed(const std::string& local_path, const std::string& link_path) {
  Conn own = Login(a_, a_.name, {"laptop"}, "tui", local_path);  // enrols the key if need be
  ASSERT_TRUE(own.ok()) << (own.result ? own.result->error : "no answer") << ParentSaid();
  std::vector<std::string> sids;
  for (const char* mark : {"stalled-link", "stalled-local"}) {
    const std::string made = own.Ask("session.new", R"({"cols":80,"rows":24})");
    ASSERT_TRUE(made.starts_with(R"({"sid":")")) << made;
    sids.push_back(made.substr(8, 32));
    fs::remove(a_.home + "/" + mark);
    const std::string typed = own.Ask("session.input", InputOf(sids.back(), std::string("stty -echo; touch \"$HOME/") +
                                                                                mark + "\"; exec sleep 600\n"));
    ASSERT_EQ(typed, R"({"ok":true})");
    for (int i = 0; i < kTries && !fs::exists(a_.home + "/" + mark); ++i) ::usleep(kTryMs * 1000);
    ASSERT_TRUE(fs::exists(a_.home + "/" + mark));
  }
  constexpr std::size_t kFlood = 20u << 20;
  struct Flood {
    Conn conn;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> ended{false};
    std::thread t;
  };
  auto start = [&](Flood& f, const std::string& path, const std::string& sid) {
    f.conn = Login(a_, a_.name, {"laptop"}, "tui", path, PTYInit(sid));
    ASSERT_TRUE(f.conn.ok());
    // Keys sent before the relay holds the holder are dropped: the flood
    // starts once the holder has answered the attach with what the
    // session showed.
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 1000);
      auto fr = protocol::ReadPTYFrame(*f.conn.s);
      ASSERT_TRUE(fr) << fr.error().Text();
      ASSERT_NE(fr->type, protocol::PTYClosed) << fr->payload;
      if (fr->type == protocol::PTYReplay || fr->type == protocol::PTYRepaint) break;
    }
    f.t = std::thread([&f] {
      // Whole lines: a terminal in line mode keeps taking, and dropping,
      // the keys of a line it has no room for.
      std::string keys;
      while (keys.size() < (32u << 10)) keys += std::string(63, 'k') + "\n";
      while (f.sent < kFlood && protocol::WritePTYFrame(*f.conn.s, protocol::PTYInput, keys)) f.sent += keys.size();
      f.ended = true;
    });
  };
  Flood link, local;
  start(link, link_path, sids[0]);
  start(local, local_path, sids[1]);
  ASSERT_TRUE(link.t.joinable() && local.t.joinable());
  // Served while both floods are stuck, and for as long as the shedding
  // takes; tries are bounded, the ctest time-out catches a hang.
  int rounds = 0, served_local = 0, served_link = 0;
  for (; rounds < 10 || (!link.ended && rounds < 2000); ++rounds) {
    served_local += Served(local_path) ? 1 : 0;
    served_link += Served(link_path) ? 1 : 0;
  }
  EXPECT_EQ(served_local, rounds);
  EXPECT_EQ(served_link, rounds);
  link.t.join();
  EXPECT_TRUE(link.ended);
  EXPECT_LT(link.sent, kFlood) << "the stream was read all along";
  // The local client is held back, not cut off: its connection is its own.
  EXPECT_FALSE(local.ended);
  EXPECT_LT(local.sent, kFlood);
  ::shutdown(local.conn.s->fd(), SHUT_RDWR);
  local.t.join();
  EXPECT_TRUE(Served(local_path));
}

// Through the root parent: the stream is relayed to the account's child.
TEST_F(TwoAccounts, AStreamThatNobodyReadsIsShedWhileEveryOtherIsServed) {
  if (!gateway_) GTEST_SKIP() << no_gateway_;
  StalledStreamIsShed(socket_, Tunnel());
}

// In one process, as an account's own serve runs (make run): the gateway
// stream is served where it arrives.
TEST_F(TwoAccounts, AStreamThatNobodyReadsIsShedInAnAccountsOwnServe) {
  if (!gateway_) GTEST_SKIP() << no_gateway_;
  const std::string data = a_.home + "/in-process-data";
  ASSERT_EQ(testsupport::RunAsAccount(a_, [&] { return ::mkdir(data.c_str(), 0700) == 0 || errno == EEXIST ? 0 : 1; }),
            0);
  const std::string reg = dir_.Join("own-register.sock");
  stream_mux::testing::GoPeer peer(stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer").binary, reg,
                                   "register");
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(::chmod(reg.c_str(), 0666), 0);
  const std::string sock = data + "/local.sock";
  osys::ProcAttr attr;
  attr.path = testsupport::ProgramForAccounts(VORMELD_PATH);
  attr.argv = {attr.path,           "serve", "--data-dir",    data,       "--socket", sock,
               "--register-socket", reg,     "--instance-id", "own-serve"};
  attr.env = {"HOME=" + a_.home, "USER=" + a_.name, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
              "VORMEL_SYSTEM_ETC=" + dir_.Join("etc")};
  attr.dir = "/";
  attr.cred = osys::Credential{a_.uid, a_.gid, {}, true};
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  attr.files = {null, null, null};
  auto pid = osys::StartProcess(attr);
  ::close(null);
  ASSERT_OK(pid);
  EXPECT_EQ(peer.Line().rfind("register ", 0), 0u);
  EXPECT_EQ(peer.Line(), "session 0");
  bool up = false;
  for (int i = 0; i < kTries && !up; ++i) {
    int fd = testing::Dial(sock);
    up = fd >= 0;
    if (up) {
      ::close(fd);
    } else {
      ::usleep(kTryMs * 1000);
    }
  }
  EXPECT_TRUE(up);
  const std::string tunnel = dir_.Join("own-tunnel.sock");
  OpenTunnel(peer, tunnel);
  if (up) StalledStreamIsShed(sock, tunnel);
  ::kill(*pid, SIGTERM);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One account opens far more connections than its share of the gate and
// never names an account on them: the other account logs in and lists its
// sessions throughout, and the parent's log takes a bounded number of lines.
TEST_F(TwoAccounts, OneUidsIdleConnectionsLeaveTheOtherServedAndTheLogBounded) {
  ASSERT_TRUE(Served("")) << ParentSaid();
  constexpr int kFlood = 400;
  std::vector<int> held;
  int served = 0;
  for (int i = 0; i < kFlood; ++i) {
    EXPECT_EQ(::seteuid(b_.uid), 0);
    const int fd = testing::Dial(socket_);
    EXPECT_EQ(::seteuid(0), 0);
    if (fd >= 0) held.push_back(fd);
    if (i % 50 == 49) served += Served("") ? 1 : 0;
  }
  EXPECT_EQ(served, kFlood / 50);
  // Past its share the gate closes the flood's connections at once.
  int closed = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GE(closed, kFlood - 64 - 1);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(Served(""));
  // A minute's few lines of each kind and a count of the rest, at most.
  EXPECT_LE(ParentLines("uid=" + std::to_string(b_.uid)), 5u + 1u) << ParentSaid();
}

// The second account stops its own child: its logins wait, the first
// account's do not.
TEST_F(TwoAccounts, AStoppedChildDelaysOnlyItsOwnAccount) {
  ASSERT_TRUE(Served("")) << ParentSaid();
  Conn b = Login(b_, b_.name, {"intruder"}, "tui");  // the account's own first key is enrolled
  ASSERT_TRUE(b.ok()) << (b.result ? b.result->error : "no answer");
  const pid_t child = ChildOf(b_.uid);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // Logins of the stopped account wait in its own lane.
  std::vector<int> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(SendHello(b_, b_.name, "intruder"));
  int served = 0;
  for (int i = 0; i < 10; ++i) served += Served("") ? 1 : 0;
  EXPECT_EQ(served, 10);
  ::kill(child, SIGCONT);
  for (int fd : waiting) ::close(fd);
}

// Processes of the second account offer the first account's enrolled key
// and never answer its sign request, more of them than the child has
// handshake slots: the account's own logins still find theirs.
TEST_F(TwoAccounts, UnansweredSignRequestsOfAnotherUidLeaveTheAccountItsSlots) {
  ASSERT_TRUE(Served("")) << ParentSaid();  // enrols the key
  std::vector<int> stuck;
  for (int i = 0; i < 80; ++i) stuck.push_back(SendHello(b_, a_.name, "laptop"));
  for (int i = 0; i < 10; ++i) {
    Conn c = Login(a_, a_.name, {"laptop"}, "tui");
    EXPECT_TRUE(c.ok()) << i << ": " << (c.result ? c.result->error : "no answer");
    if (c.ok()) EXPECT_TRUE(c.Ask("session.list", "{}").starts_with(R"({"sessions":)"));
  }
  for (int fd : stuck) ::close(fd);
}

// Logged-in connections that each announce a 16 MiB control frame and send
// one byte of it: the child's memory grows by what arrived, not by what
// was announced.
TEST_F(TwoAccounts, AnnouncedLargeFramesDoNotGrowTheChild) {
  ASSERT_TRUE(Served("")) << ParentSaid();
  const pid_t child = ChildOf(a_.uid);
  ASSERT_GT(child, 0);
  const std::size_t before = ResidentKiB(child);
  constexpr std::size_t kConns = 50;
  std::vector<Conn> conns;
  for (std::size_t i = 0; i < kConns; ++i) {
    Conn c = Login(a_, a_.name, {"laptop"}, "tui");
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c.s->Write(std::string("\x01\x00\x00\x00{", 5)));
    conns.push_back(std::move(c));
  }
  // Once the child has read them, a listing goes through.
  EXPECT_TRUE(Served(""));
  const std::size_t after = ResidentKiB(child);
  // Each connection costs its thread and its frame's first room (more so
  // under the sanitizers), far below the 16 MiB it announced.
  EXPECT_LT(after, before + kConns * (4u << 10)) << "KiB before " << before;
}

// Many session.new requests at once, each on its own connection: exactly
// the live-session limit's worth of sessions start (64, the default), the
// others are refused with the limit's text.
TEST_F(TwoAccounts, TheLiveSessionLimitHoldsUnderConcurrentStarts) {
  constexpr int kLimit = 64;
  constexpr int kStarts = 80;
  std::vector<Conn> conns;
  for (int i = 0; i < kStarts; ++i) {
    conns.push_back(Login(a_, a_.name, {"laptop"}, "tui"));
    ASSERT_TRUE(conns.back().ok()) << (conns.back().result ? conns.back().result->error : "no answer") << ParentSaid();
  }
  std::vector<std::string> replies(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] { replies[i] = conns[i].Ask("session.new", R"({"cols":80,"rows":24})"); });
  }
  for (auto& t : starts) t.join();
  int made = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.starts_with(R"({"sid":")")) {
      ++made;
    } else if (r.find("live session ceiling reached") != std::string::npos) {
      ++refused;
    } else {
      ADD_FAILURE() << "other reply: " << r;
    }
  }
  EXPECT_EQ(made, kLimit);
  EXPECT_EQ(refused, kStarts - kLimit);
  const std::string list = conns[0].Ask("session.list", "{}");
  std::size_t listed = 0;  // the live ones
  for (std::size_t at = 0; (at = list.find(R"("alive":true)", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, std::size_t(kLimit)) << list.substr(0, 400);
}

}  // namespace
}  // namespace vormel::root_serve
