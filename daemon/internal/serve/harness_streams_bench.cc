// The harness streams against their peers, in one run, taking turns so a
// change in the machine's load hits every side alike:
// - PTY harness output: `cat` of a 32 MiB file until the client has every
//   byte, through the `harness` stream kind (serve loop, broker, relay), the
//   same through a session's `pty` stream with the same holder engine
//   behind it, and drained from a bare PTY (the limit); bound: the harness
//   stream at least 0.95x the session's rate;
// - key echo through both streams, p50; bound: at most 1.1x the session's;
// - ACP records from append to client frame, per second, through the
//   stream kind's transcript view, against `tail -f` on the same file;
//   bound: at least 0.5x;
// - the p99 from one record's append to its frame against the 100 ms poll
//   period; bound: at most 1.1x;
// - a fresh view of a 1e6-record transcript (its last 2000 records) against
//   reading those lines through the index directly; bound: at most 2x.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "core/osys/osys.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/bench_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/testsupport/fake_backend.h"
#include "daemon/internal/testsupport/term_programs.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::serve {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUser = "alice";
constexpr std::string_view kPTYRef = "2026-12-10-bench/cat";
constexpr std::string_view kACPRef = "2026-12-10-bench/agent";
constexpr std::size_t kFileBytes = 32 << 20;
constexpr int kCatRounds = 5;
constexpr int kEchoRounds = 2000;
constexpr int kEchoWarmup = 20;
constexpr auto kPoll = std::chrono::milliseconds(100);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * std::size_t(pct) / 100)];
}

// A holder engine whose program waits until Run is called; a terminal
// harness's engine in its host is the same engine.
struct Holder {
  testsupport::TempDir dir;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<holder::Listener> ln;
  std::unique_ptr<holder::PTY> pty;
  std::thread engine;
  int slave = -1;
  pid_t pid = -1;

  Holder(int cols, int rows) {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef",
                             .Cols = std::uint16_t(cols),
                             .Rows = std::uint16_t(rows),
                             .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 0).value());
    ln = std::move(holder::Listen(dir.Join("sock")).value());
    auto pair = testsupport::PtyPair::Open({.cols = cols, .rows = rows});
    slave = pair ? pair->TakeSlave() : -1;
    pty = holder::NewFdPTY(pair ? pair->TakeMaster() : -1);
    engine = std::thread(
        [this] { (void)holder::RunWith(context::Background(), *pty, *ring, dir.Join("meta.json"), *ln, {}); });
  }
  void Run(std::vector<std::string> argv) {
    pid = testsupport::StartOnSlave(std::exchange(slave, -1), std::move(argv));
  }
  errors::Result<spawn::Conn> Dial() {
    auto fd = osys::DialUnix(dir.Join("sock"), context::Background());
    if (!fd) return errors::Fail(fd.error());
    return spawn::Conn(*fd);
  }
  ~Holder() {
    if (slave >= 0) ::close(slave);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (engine.joinable()) engine.join();
  }
};

// The in-memory backend whose session and harness connections reach the
// bench's holder engine, and whose ACP transcript is a real one on disk.
class BenchBackend final : public testsupport::FakeBackend, public spawn::HarnessTranscripts {
 public:
  using FakeBackend::FakeBackend;
  std::atomic<Holder*> holder{nullptr};
  std::string acp_dir;

  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return holder.load()->Dial();
  }
  errors::Result<spawn::Conn> HarnessConnect(std::string_view, const spawn::HarnessRecord&) override {
    return holder.load()->Dial();
  }
  bool HarnessRecordLive(std::string_view) override { return true; }
  errors::Result<tenant_types::HistoryPage> HarnessTranscript(std::string_view, std::string_view, std::int64_t first,
                                                              std::int64_t count) override {
    return tenant::harness::TranscriptPage(acp_dir, first, count);
  }
  errors::Result<std::string> HarnessTranscriptDir(std::string_view, std::string_view) override { return acp_dir; }
  errors::Result<tenant_types::HistoryPage> HarnessTranscriptPage(std::string_view dir, std::int64_t first,
                                                                  std::int64_t count) override {
    return tenant::harness::TranscriptPage(dir, first, count);
  }
};

struct Fixture {
  testsupport::TempDir data, sessions;
  BenchBackend hb{kUser};
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::shared_ptr<audit::Recorder> rec;
  broker::AttachIdentity who = bench::Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human");
  std::string sid;

  Fixture() {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = broker::Broker::New(&hb, kUser,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(protocol::HostFP("instance-1")),
                             broker::WithHarnessBackend(&hb)});
    hub = std::make_unique<BrokerHub>(*b);
    rec = std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, "");
    spawn::HarnessStart pty;
    pty.Ref = std::string(kPTYRef);
    pty.Argv = {"/bin/cat"};
    if (!hb.HarnessStart(kUser, pty)) std::abort();
    spawn::HarnessStart acp;
    acp.Ref = std::string(kACPRef);
    acp.Transport = "acp";
    acp.Agent = "claude";
    acp.AgentArgv = {"/bin/agent"};
    if (!hb.HarnessStart(kUser, acp)) std::abort();
    // A session of the account, for the pty stream.
    bench::Served ctl(hub.get(), kUser, data.path(), who);
    std::string reply;
    if (!bench::Exchange(ctl.client(), "session.new", 1, R"({"cols":80,"rows":24})", &reply)) std::abort();
    protocol::SessionNewResponse made;
    if (!json::Unmarshal(reply, made)) std::abort();
    sid = made.sid;
  }
};

// One client stream of the serve loop, on a socket pair.
class Streamed {
 public:
  Streamed(Fixture& f, const std::string& init) : ends_(Ends::Make()), r_(ends_.client), w_(ends_.client) {
    loop_ = std::thread([this, &f] {
      ServeOptions opts;
      opts.identity = f.who;
      opts.recorder = f.rec.get();
      opts.recorder_owner = f.rec;
      opts.transcripts = &f.hb;
      opts.harness = ServeHarness;
      opts.harness_stream = HarnessStreamLoop;
      (void)serve::Serve(context::Background(), f.hub.get(), nullptr, kUser, *ends_.server, opts);
      ends_.server->Close();
    });
    protocol::StringWriter w;
    if (!protocol::WriteFrame(w, init) || !w_.Write(w.Data())) std::abort();
  }
  ~Streamed() {
    ::shutdown(ends_.client, SHUT_RDWR);
    loop_.join();
    ::close(ends_.client);
  }
  protocol::Reader& r() { return r_; }
  protocol::Writer& w() { return w_; }

 private:
  struct Ends {
    std::unique_ptr<SocketStream> server;
    int client = -1;
    static Ends Make() {
      auto p = fdpass::SocketpairCloexec();
      if (!p) std::abort();
      return Ends{std::make_unique<SocketStream>(fdpass::File(p->first, "server")), p->second};
    }
  };
  Ends ends_;
  protocol::FdReader r_;
  protocol::FdWriter w_;
  std::thread loop_;
};

std::string HarnessInit(std::string_view ref, int cols, int rows, bool view = false) {
  return fmt::format(R"({{"kind":"harness","harness":"{}","cols":{},"rows":{}{}}})", ref, cols, rows,
                     view ? R"(,"view":true)" : "");
}
std::string SessionInit(const std::string& sid, int cols, int rows) {
  return fmt::format(R"({{"kind":"pty","sid":"{}","cols":{},"rows":{}}})", sid, cols, rows);
}

// Waits for the attach's replay, so the program's output all comes live.
bool AwaitReplay(protocol::Reader& r) {
  for (;;) {
    auto f = protocol::ReadPTYFrame(r);
    if (!f || f->type == protocol::PTYClosed) return false;
    if (f->type == protocol::PTYReplay) return true;
  }
}

// Seconds until the stream's client has all of cat's output from a fresh
// engine; negative when it missed some.
double StreamCat(Fixture& f, const std::string& init, int cols, int rows) {
  const auto& big = testsupport::BigLinesFile(kFileBytes);
  Holder h(cols, rows);
  f.hb.holder = &h;
  Streamed s(f, init);
  if (!AwaitReplay(s.r())) return -1;
  auto t0 = Clock::now();
  h.Run({"/bin/cat", big.path});
  std::size_t got = 0;
  while (got < big.Printed()) {
    auto fr = protocol::ReadPTYFrame(s.r());
    if (!fr || fr->type == protocol::PTYClosed) break;
    if (fr->type == protocol::PTYLive) got += fr->payload.size();
  }
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  return got < big.Printed() ? -1 : sec;
}

double BareCat(int cols, int rows) {
  const auto& big = testsupport::BigLinesFile(kFileBytes);
  auto t0 = Clock::now();
  pid_t pid;
  int master = testsupport::StartOnPTY(&pid, cols, rows, {"/bin/cat", big.path});
  char buf[32768];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return got < big.Printed() ? -1 : sec;
}

void BM_HarnessCat(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  Fixture f;
  const double mb = double(testsupport::BigLinesFile(kFileBytes).Printed()) / 1e6;
  std::vector<double> harness, session, pty, ratio;
  for (auto _ : state) {
    for (int i = 0; i < kCatRounds; ++i) {
      double hs = 0, ss = 0;
      if (i % 2 == 0) {
        hs = StreamCat(f, HarnessInit(kPTYRef, cols, rows), cols, rows);
        ss = StreamCat(f, SessionInit(f.sid, cols, rows), cols, rows);
      } else {
        ss = StreamCat(f, SessionInit(f.sid, cols, rows), cols, rows);
        hs = StreamCat(f, HarnessInit(kPTYRef, cols, rows), cols, rows);
      }
      const double p = BareCat(cols, rows);
      if (hs <= 0 || ss <= 0 || p <= 0) return state.SkipWithError("a client missed output");
      harness.push_back(mb / hs);
      session.push_back(mb / ss);
      pty.push_back(mb / p);
      ratio.push_back(ss / hs);
    }
  }
  f.hb.holder = nullptr;
  state.counters["harness_MBps"] = Median(harness);
  state.counters["session_MBps"] = Median(session);
  state.counters["pty_MBps"] = Median(pty);
  state.counters["harness_over_session"] = Median(ratio);  // bound: >= 0.95
}
BENCHMARK(BM_HarnessCat)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A key typed on a stream until its echo comes back, cat on the terminal.
class Echo {
 public:
  Echo(Fixture& f, const std::string& init, int cols, int rows) : h_(cols, rows) {
    f.hb.holder = &h_;
    s_ = std::make_unique<Streamed>(f, init);
    ok_ = AwaitReplay(s_->r());
    h_.Run({"/bin/cat"});
  }
  bool RoundTrip() {
    if (!ok_ || !protocol::WritePTYFrame(s_->w(), protocol::PTYInput, "x")) return false;
    for (;;) {
      auto f = protocol::ReadPTYFrame(s_->r());
      if (!f || f->type == protocol::PTYClosed) return false;
      if (f->type == protocol::PTYLive && f->payload.find('x') != std::string::npos) return true;
    }
  }
  std::vector<double> us;

 private:
  Holder h_;
  std::unique_ptr<Streamed> s_;
  bool ok_ = false;
};

void BM_HarnessEcho(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  Fixture f;
  // Each path keeps its own engine; the backend dials the one made last,
  // so each stream is opened right after its engine.
  Echo harness(f, HarnessInit(kPTYRef, cols, rows), cols, rows);
  Echo session(f, SessionInit(f.sid, cols, rows), cols, rows);
  Echo* paths[] = {&harness, &session};
  for (auto _ : state) {
    for (int i = 0; i < kEchoWarmup + kEchoRounds; ++i) {
      for (int k = 0; k < 2; ++k) {
        Echo* p = paths[(i + k) % 2];
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        auto t0 = Clock::now();
        if (!p->RoundTrip()) return state.SkipWithError("no echo");
        if (i >= kEchoWarmup) p->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  f.hb.holder = nullptr;
  state.counters["harness_p50_us"] = Percentile(harness.us, 50);
  state.counters["session_p50_us"] = Percentile(session.us, 50);
  state.counters["harness_p99_us"] = Percentile(harness.us, 99);
  state.counters["session_p99_us"] = Percentile(session.us, 99);
  state.counters["harness_over_session_p50"] = Percentile(harness.us, 50) / Percentile(session.us, 50);  // <= 1.1
}
BENCHMARK(BM_HarnessEcho)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime();

// ---- ACP transcripts ----

// An ACP transcript folder and its writer, flushed per record as the host's
// sink flushes.
struct Transcript {
  testsupport::TempDir dir;
  std::unique_ptr<transcript::Writer> w = std::move(transcript::Writer::Create(dir.Join("transcript")).value());
  std::string Record(std::int64_t i) const {
    return fmt::format(
        R"({{"at":"2026-12-10T10:00:00.000000001Z","kind":"update","update":{{"sessionId":"s-1","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"chunk {}"}}}}}}}})",
        i);
  }
  void Append(std::int64_t i, bool flush = true) {
    if (!w->AppendRecord(Record(i))) std::abort();
    if (flush && !w->Flush()) std::abort();
  }
};

// Newlines seen on a stream's live frames (the view's records), after its
// replay.
class ACPView {
 public:
  ACPView(Fixture& f, Transcript& t) {
    f.hb.acp_dir = t.dir.path();
    s_ = std::make_unique<Streamed>(f, HarnessInit(kACPRef, 80, 24, true));
    ok_ = AwaitReplay(s_->r());
  }
  bool ok() const { return ok_; }
  // Reads until n more records arrived.
  bool Records(std::int64_t n) {
    while (n > 0) {
      auto f = protocol::ReadPTYFrame(s_->r());
      if (!f || f->type == protocol::PTYClosed) return false;
      if (f->type == protocol::PTYLive) n -= std::count(f->payload.begin(), f->payload.end(), '\n');
    }
    return true;
  }

 private:
  std::unique_ptr<Streamed> s_;
  bool ok_ = false;
};

// `tail -f` on the transcript's lines file, its output counted by lines.
class Tail {
 public:
  explicit Tail(const std::string& file) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    osys::ProcAttr attr;
    attr.path = "/usr/bin/tail";
    attr.argv = {attr.path, "-c", "+1", "-f", "-s", "0.1", file};
    attr.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    attr.dir = "/";
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    attr.files = {null, p[1], null};
    auto pid = osys::StartProcess(attr);
    ::close(null);
    ::close(p[1]);
    fd_ = p[0];
    pid_ = pid ? *pid : -1;
  }
  ~Tail() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  bool ok() const { return pid_ > 0; }
  bool Records(std::int64_t n) {
    char buf[65536];
    while (n > 0) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return false;
      n -= std::count(buf, buf + got, '\n');
    }
    return true;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Records appended as fast as the writer goes while the reader follows;
// records per second until the reader has them all.
template <class Reader>
double RecordRate(Transcript& t, Reader& r, std::int64_t from, std::int64_t n) {
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::int64_t i = 0; i < n; i++) t.Append(from + i);
  });
  const bool all = r.Records(n);
  writer.join();
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  return all ? double(n) / sec : -1;
}

void BM_ACPRecordRate(benchmark::State& state) {
  constexpr std::int64_t kRecords = 200000;
  Fixture f;
  std::vector<double> ours, tails, ratio;
  for (auto _ : state) {
    for (int i = 0; i < 5; i++) {
      double o = 0, p = 0;
      for (int side = 0; side < 2; side++) {
        Transcript t;
        t.Append(0);
        if ((side + i) % 2 == 0) {
          ACPView v(f, t);
          if (!v.ok()) return state.SkipWithError("no view");
          o = RecordRate(t, v, 1, kRecords);
        } else {
          Tail tail(t.dir.Join("transcript"));
          if (!tail.ok() || !tail.Records(1)) return state.SkipWithError("no tail");
          p = RecordRate(t, tail, 1, kRecords);
        }
      }
      if (o <= 0 || p <= 0) return state.SkipWithError("a reader missed records");
      ours.push_back(o);
      tails.push_back(p);
      ratio.push_back(o / p);
    }
  }
  state.counters["view_records_per_s"] = Median(ours);
  state.counters["tail_records_per_s"] = Median(tails);
  state.counters["view_over_tail"] = Median(ratio);  // bound: >= 0.5
}
BENCHMARK(BM_ACPRecordRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ACPAppendToFrame(benchmark::State& state) {
  constexpr int kSamples = 200;
  Fixture f;
  Transcript t;
  t.Append(0);
  ACPView v(f, t);
  if (!v.ok()) return state.SkipWithError("no view");
  std::mt19937 rnd(7);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 1; i <= kSamples; i++) {
      // Appends fall anywhere in the poll period.
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 100000));
      auto t0 = Clock::now();
      t.Append(i);
      if (!v.Records(1)) return state.SkipWithError("no frame");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 50);
  state.counters["p99_ms"] = Percentile(ms, 99);
  state.counters["p99_over_poll"] = Percentile(ms, 99) / double(kPoll.count());  // bound: <= 1.1
}
BENCHMARK(BM_ACPAppendToFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fresh view's first replay (the last 2000 records) of a 1e6-record
// transcript: the transcript connection read on its own, and the whole
// stream (serve loop, decision, relay); against the two index reads that
// give the same lines directly.
void BM_ACPFreshView(benchmark::State& state) {
  constexpr std::int64_t kTotal = 1000000;
  constexpr int kRounds = 50;
  Fixture f;
  Transcript t;
  for (std::int64_t i = 0; i < kTotal; i++) t.Append(i, i % 4096 == 0);
  if (!t.w->Flush()) std::abort();
  f.hb.acp_dir = t.dir.path();
  const TranscriptView view(&f.hb, kUser);
  // The replay's records, other frames skipped, the first frame's lead
  // left out.
  auto replayed = [](protocol::Reader& r) {
    std::int64_t lines = 0;
    bool first = true;
    while (lines < 2000) {
      auto fr = protocol::ReadPTYFrame(r);
      if (!fr || fr->type == protocol::PTYClosed || fr->type == protocol::PTYLive) return false;
      if (fr->type != protocol::PTYReplay) continue;
      const std::size_t skip = std::exchange(first, false) ? std::min<std::size_t>(8, fr->payload.size()) : 0;
      lines += std::count(fr->payload.begin() + std::ptrdiff_t(skip), fr->payload.end(), '\n');
    }
    return true;
  };
  std::vector<double> conn_us, stream_us, index_us;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; i++) {
      // The index directly: the total, then the last 2000 lines.
      auto t0 = Clock::now();
      auto head = tenant::session::ReadTranscriptPage(t.dir.path(), 0, 0);
      if (!head) return state.SkipWithError(head.error().Text().c_str());
      auto page = tenant::session::ReadTranscriptPage(t.dir.path(), head->total - 2000, 2000);
      if (!page || page->lines.size() != 2000) return state.SkipWithError("index read");
      index_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

      // The transcript connection, as a fresh view opens and reads it.
      t0 = Clock::now();
      TranscriptPages pages;
      auto tail = view.NewTail(kACPRef, 0, 0, [] { return true; }, &pages);
      if (!tail) return state.SkipWithError(tail.error().Text().c_str());
      auto total = tail->Poll();
      if (!total) return state.SkipWithError(total.error().Text().c_str());
      tail->Next = total->Total - 2000;
      tail->Max = kTranscriptPage;
      auto conn = NewTranscriptConn(context::Background(), std::move(*tail), std::move(pages));
      const bool ok = replayed(*conn);
      conn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      conn->Close();
      if (!ok) return state.SkipWithError("no replay");

      // The whole stream.
      t0 = Clock::now();
      {
        Streamed s(f, HarnessInit(kACPRef, 80, 24, true));
        if (!replayed(s.r())) return state.SkipWithError("no stream replay");
        stream_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["index_us"] = Median(index_us);
  state.counters["view_conn_us"] = Median(conn_us);
  state.counters["view_stream_us"] = Median(stream_us);
  state.counters["view_conn_over_index"] = Median(conn_us) / Median(index_us);
  state.counters["view_stream_over_index"] = Median(stream_us) / Median(index_us);  // bound: <= 2
}
BENCHMARK(BM_ACPFreshView)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::serve
