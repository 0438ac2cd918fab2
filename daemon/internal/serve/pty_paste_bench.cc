// A message typed into an agent's terminal, against its peers, in one run
// taking turns so a change in the machine's load hits every side alike:
// - paste: from writing `message.send` on a person's control stream to the
//   last byte of the paste (bracketed text and the submit key) read by the
//   agent program, through the desk, the delivery task and the holder's
//   guarded input; the agent's turn that confirms it is not counted;
// - input: the same bytes as a `session.input` from the same person into a
//   second session of the same kind running the same agent (bound: the
//   paste at most 1.5x at p50);
// - bare: the same bytes written straight to a terminal's master with the
//   same agent on it (the limit).
// The agent is `cat` on a raw terminal, writing what it reads into a FIFO
// that the benchmark reads. Each session has its own holder engine, in its
// own folder, so the broker reads the files the engine writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "core/osys/osys.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/serve/bench_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/testsupport/fake_backend.h"
#include "daemon/internal/testsupport/term_programs.h"

namespace vormel::broker {

// Whether a session's delivery task still runs: a round starts only once
// the last one's task has ended, so every paste is a fresh task's first.
struct AgentTimingTestPeer {
  static bool PTYBusy(Broker& b, const std::string& sid) {
    std::lock_guard lock(b.pty_.mu);
    auto it = b.pty_.busy.find(sid);
    return it != b.pty_.busy.end() && it->second;
  }
};

}  // namespace vormel::broker

namespace vormel::serve {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kUser = "alice";
constexpr int kRounds = 30;
constexpr int kWarmup = 3;
// Bounds against a hang; not timing checks.
constexpr int kReadMillis = 30000;
constexpr int kTries = 3000;
constexpr auto kTry = 10ms;

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * std::size_t(pct) / 100)];
}

template <class F>
bool Within(F&& done) {
  for (int i = 0; i < kTries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kTry);
  }
  return done();
}

// The agent: cat on the raw terminal `slave`, copying what it reads into
// a FIFO; the benchmark reads the other end.
class Agent {
 public:
  Agent(int slave, const std::string& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    // Read and write, so the open does not wait for cat and a read never
    // sees the end of the file.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) std::abort();
    pid_ = testsupport::StartOnSlave(slave, {"/bin/sh", "-c", "exec /bin/cat > '" + fifo + "'"});
    if (pid_ <= 0) std::abort();
  }
  ~Agent() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  // Reads until what came ends with `tail`; false on a read error or when
  // nothing comes for a long while.
  bool ReadThrough(std::string_view tail, std::string* got) {
    got->clear();
    char buf[65536];
    while (!got->ends_with(tail)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kReadMillis) <= 0) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got->append(buf, std::size_t(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// A holder engine on a raw terminal, in the session's folder, with the
// agent in its foreground.
class Terminal {
 public:
  Terminal(const std::string& dir, const std::string& fifo) {
    ring_ = std::move(on_disk_ring::Ring::Open(dir + "/scrollback", 1 << 20).value());
    ln_ = std::move(holder::Listen(dir + "/sock").value());
    auto pair = testsupport::PtyPair::Open({.raw = true, .cols = 80, .rows = 24});
    if (!pair) std::abort();
    pty_ = holder::NewFdPTY(pair->TakeMaster());
    agent_ = std::make_unique<Agent>(pair->TakeSlave(), fifo);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    engine_ = std::thread(
        [this, ctx = ctx, meta = dir + "/meta.json"] { (void)holder::RunWith(ctx, *pty_, *ring_, meta, *ln_, {}); });
  }
  ~Terminal() {
    agent_.reset();
    cancel_();
    engine_.join();
  }
  Agent& agent() { return *agent_; }

 private:
  std::unique_ptr<on_disk_ring::Ring> ring_;
  std::unique_ptr<holder::Listener> ln_;
  std::unique_ptr<holder::PTY> pty_;
  std::unique_ptr<Agent> agent_;
  context::CancelFunc cancel_;
  std::thread engine_;
};

// The in-memory backend whose holder connections reach each session's
// engine on its socket.
class EngineBackend final : public testsupport::FakeBackend {
 public:
  EngineBackend(std::string account, std::string root) : FakeBackend(std::move(account)), root_(std::move(root)) {
    SetSessionRoot(root_);
    SetNewHolderVersion("dev");
  }
  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext& ctx, std::string_view account,
                                            std::string_view sid) override {
    (void)ctx;
    (void)account;
    auto fd = osys::DialUnix(root_ + "/" + std::string(sid) + "/sock", context::Background());
    if (!fd) return errors::Fail(fd.error());
    return spawn::Conn(*fd);
  }

 private:
  std::string root_;
};

struct Fixture {
  testsupport::TempDir sessions, data, prompts, fifos;
  EngineBackend hb{kUser, sessions.path()};
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  broker::AttachIdentity person = bench::Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  std::string pasted, typed;  // the sessions
  std::unique_ptr<Terminal> paste_term, input_term;

  Fixture() {
    {
      int fd = ::open(prompts.Join("claude.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string_view style = R"({"paste":"bracketed","submit":"enter"})";
      if (fd < 0 || ::write(fd, style.data(), style.size()) != ssize_t(style.size())) std::abort();
      ::close(fd);
    }
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    cfg.Limits = messages::testing_support::Roomy;
    // A short pause between passes only ends each task soon after its
    // confirmation; a paste is always a task's first pass.
    b = broker::Broker::New(
        &hb, kUser,
        {broker::WithMessageStore(cfg), broker::WithPTYPromptDir([p = prompts.path()] { return std::optional(p); }),
         broker::WithPTYTimings(5ms, {}, {})});
    hub = std::make_unique<BrokerHub>(*b);
  }
  ~Fixture() {
    b->StopPTY();
    paste_term.reset();
    input_term.reset();
  }
  // A session opened by an agent, its engine, and its agent in front.
  std::string Open(std::unique_ptr<Terminal>& term, const std::string& fifo) {
    auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
    if (!sid) std::abort();
    const std::string dir = sessions.Join(*sid);
    term = std::make_unique<Terminal>(dir, fifo);
    const int pid = term->agent().pid();
    if (!Within([&] {
          auto st = holder_state::Load(dir + "/holder.json");
          return st && st->ForegroundIdentity().first == pid && st->ForegroundCmd == "cat";
        })) {
      std::abort();
    }
    return *sid;
  }
  // The agent's own harness report, bound by the engine to the agent.
  bool Report(const std::string& sid) {
    const std::string dir = sessions.Join(sid);
    if (!harness_report::Save(dir, "claude", "/tmp", "conv", "", std::chrono::system_clock::now())) return false;
    return Within([&] {
      auto rep = harness_report::Load(dir);
      auto st = holder_state::Load(dir + "/holder.json");
      return rep && *rep && st && st->ReportBoundAt == (*rep)->ReceivedAt &&
             st->ReportBoundPID == st->ForegroundIdentity().first;
    });
  }
  bool Signal(const std::string& sid, std::string_view kind) {
    return static_cast<bool>(b->SignalTyped(context::Background(), sid, kind, "", ""));
  }
};

// Reads the reply of request `id` on the stream; false when it ends first.
bool ReplyOf(Stream& s, std::uint64_t id, std::string* payload) {
  for (;;) {
    auto f = protocol::ReadControl(s);
    if (!f) return false;
    if (f->id != id) continue;
    *payload = f->payload.text;
    return true;
  }
}

double Micros(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

constexpr std::string_view kEnd = "\x1b[201~\r";

void BM_PasteLatency(benchmark::State& state) {
  const std::size_t body_bytes = std::size_t(state.range(0));
  Fixture f;
  f.pasted = f.Open(f.paste_term, f.fifos.Join("pasted"));
  f.typed = f.Open(f.input_term, f.fifos.Join("typed"));
  if (!f.Report(f.pasted) || !f.Report(f.typed)) return state.SkipWithError("report not bound");
  // The bare terminal: the same agent, no holder.
  auto bare_pair = testsupport::PtyPair::Open({.raw = true, .cols = 80, .rows = 24});
  if (!bare_pair) return state.SkipWithError("no terminal");
  const int bare_master = bare_pair->TakeMaster();
  Agent bare(bare_pair->TakeSlave(), f.fifos.Join("bare"));

  bench::Served sends(f.hub.get(), kUser, f.data.path(), f.person);
  bench::Served inputs(f.hub.get(), kUser, f.data.path(), f.person);
  std::string body;
  for (std::size_t i = 0; body.size() < body_bytes; ++i) body += fmt::format("line {} of the message\n", i);
  body.resize(body_bytes);
  std::vector<double> paste_us, input_us, bare_us;
  std::uint64_t id = 0;
  std::string got, reply;
  for (auto _ : state) {
    for (int round = 0; round < kWarmup + kRounds; ++round) {
      const bool timed = round >= kWarmup;
      // The agent is ready for input, and the last paste's task has ended.
      if (!f.Signal(f.pasted, "idle")) return state.SkipWithError("idle signal");
      if (!Within([&] { return !broker::AgentTimingTestPeer::PTYBusy(*f.b, f.pasted); })) {
        return state.SkipWithError("the delivery task did not end");
      }
      protocol::MessageSendRequest req;
      req.to = "s:" + f.pasted;
      req.body = body;
      const std::uint64_t send_id = ++id;
      auto t0 = Clock::now();
      if (!protocol::WriteControl(sends.client(), "message.send", send_id, req)) {
        return state.SkipWithError("send failed");
      }
      if (!f.paste_term->agent().ReadThrough(kEnd, &got)) return state.SkipWithError("no paste");
      const double paste = Micros(t0);
      const std::string bytes = got;  // what the agent read, for the other two
      protocol::MessageSendResponse sent;
      if (!ReplyOf(sends.client(), send_id, &reply) || !json::Unmarshal(reply, sent) || sent.id.empty()) {
        return state.SkipWithError("no send reply");
      }
      if (!bytes.starts_with("\x1b[200~[vormel message " + sent.id + " ")) {
        return state.SkipWithError("the agent read something else");
      }
      // The agent takes its turn: the message is delivered.
      if (!f.Signal(f.pasted, "working")) return state.SkipWithError("working signal");
      bool delivered = Within([&] {
        const std::uint64_t status_id = ++id;
        protocol::MessageStatusResponse st;
        return bench::Exchange(sends.client(), "message.status", status_id, R"({"id":")" + sent.id + R"("})", &reply) &&
               json::Unmarshal(reply, st) && st.state == "delivered";
      });
      if (!delivered) return state.SkipWithError(("the paste was not confirmed: " + reply).c_str());

      protocol::SessionInputRequest in;
      in.sid = f.typed;
      in.bytes.assign(bytes.begin(), bytes.end());
      const std::uint64_t input_id = ++id;
      t0 = Clock::now();
      if (!protocol::WriteControl(inputs.client(), "session.input", input_id, in)) {
        return state.SkipWithError("input failed");
      }
      if (!f.input_term->agent().ReadThrough(kEnd, &got) || got != bytes) {
        return state.SkipWithError("the typed agent read something else");
      }
      const double input = Micros(t0);
      if (!ReplyOf(inputs.client(), input_id, &reply) || reply != R"({"ok":true})") {
        return state.SkipWithError(("session.input: " + reply).c_str());
      }

      t0 = Clock::now();
      if (::write(bare_master, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        return state.SkipWithError("bare write");
      }
      if (!bare.ReadThrough(kEnd, &got) || got != bytes) return state.SkipWithError("the bare agent missed bytes");
      const double raw = Micros(t0);
      if (timed) {
        paste_us.push_back(paste);
        input_us.push_back(input);
        bare_us.push_back(raw);
      }
    }
  }
  ::close(bare_master);
  state.counters["paste_over_input_p50"] = Percentile(paste_us, 50) / Percentile(input_us, 50);  // bound: <= 1.5
  state.counters["paste_over_input_p99"] = Percentile(paste_us, 99) / Percentile(input_us, 99);
  state.counters["input_over_bare_p50"] = Percentile(input_us, 50) / Percentile(bare_us, 50);
  state.counters["paste_over_bare_p50"] = Percentile(paste_us, 50) / Percentile(bare_us, 50);
}
BENCHMARK(BM_PasteLatency)->Arg(64)->Arg(4096)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::serve
