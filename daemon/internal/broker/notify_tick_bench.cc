// The notify loop's and the agent state's costs: one tick (tail, agent
// passes, notice tick) over an account's sessions against the bare
// per-session file work of a tick (a status of notify_sent.jsonl and a read
// of holder.json); the attention derivation of every session against bare
// reads of the files it reads; the latency from a notification's line to
// the attached client's event; the delivery record's append against an
// fsynced atomic write of the same bytes; a terminal delivery pass against
// one listing of the account's sessions; and activity reports at their
// largest against decoding them alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/json/json.h"
#include "core/notify/notify.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {

// The loop's private passes, as the tests reach them.
struct AgentTimingTestPeer {
  static void AgentPasses(Broker& b) { b.AgentPasses(); }
  static int DeliverPTYOnce(Broker& b, const std::string& sid) { return b.DeliverPTYOnce(context::Background(), sid); }
};

namespace {

const std::string kUser = "alice";
const std::string kBox = "0123456789abcdef";

void Write(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::size_t ReadBare(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char buf[4096];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += std::size_t(n);
  ::close(fd);
  return total;
}

[[noreturn]] void Fail(std::string_view what, const errors::Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Text());
  std::abort();
}

notify_store::SentLine Sent(std::string id, std::string_view sid) {
  return notify_store::SentLine{.ID = std::move(id),
                                .Code = "done",
                                .From = kUser + "/" + std::string(sid.substr(0, 8)),
                                .At = notify::FormatAt(std::chrono::system_clock::now()),
                                .Source = "auto"};
}

// An account of n live sessions, each with a few sent notifications, a
// holder record whose program raised attention, and a hook's attention.
struct Account {
  testsupport::TempDir root;
  testsupport::FakeBackend hb{kUser};
  std::unique_ptr<Broker> b;
  std::vector<std::string> sids, dirs;

  explicit Account(int n) {
    hb.SetSessionRoot(root.path());
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = Broker::New(&hb, kUser, {WithHostFP(kBox), WithMessageStore(cfg)});
    const auto now = std::chrono::system_clock::now();
    const std::int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (int i = 0; i < n; ++i) {
      auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
      if (!sid) std::abort();
      const std::string dir = root.Join(*sid);
      for (int k = 0; k < 3; ++k) (void)notify_store::AppendSent(dir, now, Sent(fmt::format("n{}-{}", i, k), *sid));
      holder_state::State st;
      st.ProgramAttention = program_status::Attention{.Kind = "done", .Since = unix - 50};
      st.ProgramGeneration = 2;
      st.Title = "working on the tests";
      (void)holder_state::Save(dir + "/holder.json", st);
      Write(dir + "/attention.json", fmt::format(R"({{"kind":"question","text":"may I?","since":{}}})", unix - 10));
      // Agents working for a project: a session may publish its own state
      // notice (an agent with no project may not, and each of its lines
      // would be refused and logged).
      if (!session_metadata::WriteProject(dir, "2026-01-02-bench")) std::abort();
      sids.push_back(*sid);
      dirs.push_back(dir);
    }
    // The records of a session at rest are older than a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Tick();  // the first pass only marks what is there
  }
  // As the loop runs one.
  void Tick() {
    HolderTickScope once;
    b->TailNotifications();
    AgentTimingTestPeer::AgentPasses(*b);
    b->NoticeTick();
  }
};

Account& AccountOf(int n) {
  static std::map<int, std::unique_ptr<Account>> accounts;
  auto& a = accounts[n];
  if (!a) a = std::make_unique<Account>(n);
  return *a;
}

void BM_NotifyTick(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) a.Tick();
  state.counters["sessions"] = double(state.range(0));
}
BENCHMARK(BM_NotifyTick)->Arg(64)->Arg(100)->Arg(256)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The tick's three parts, for where its time goes.
void BM_TickTail(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) a.b->TailNotifications();
}
BENCHMARK(BM_TickTail)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_TickAgentPasses(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) AgentTimingTestPeer::AgentPasses(*a.b);
}
BENCHMARK(BM_TickAgentPasses)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_TickNotices(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) a.b->NoticeTick();
}
BENCHMARK(BM_TickNotices)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_TickBareFileWork(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& dir : a.dirs) {
      struct stat st{};
      bytes += ::lstat((dir + "/" + std::string(notify_store::kSentFile)).c_str(), &st) == 0 ? 1 : 0;
      bytes += ReadBare(dir + "/holder.json");
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_TickBareFileWork)->Arg(64)->Arg(100)->Arg(256)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Derivation(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < a.sids.size(); ++i) {
      benchmark::DoNotOptimize(a.b->DerivedAttention(a.sids[i], a.dirs[i], 0));
    }
  }
}
BENCHMARK(BM_Derivation)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// What the derivation reads: the holder record, the hook's attention and
// the mute record.
void BM_DerivationBareReads(benchmark::State& state) {
  auto& a = AccountOf(int(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& dir : a.dirs) {
      bytes += ReadBare(dir + "/holder.json");
      bytes += ReadBare(dir + "/attention.json");
      bytes += ReadBare(dir + "/attention_mute.json");
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DerivationBareReads)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// From the line's append to the attached client's "notify" event, with the
// loop running at a 100 ms period (the bound is a period plus 10 ms). The
// appends fall at ten phases of the period: one made right after an event
// (as a loop of appends would make them all) lands just behind the tail's
// pass and waits a whole period, the worst case; the others show the rest.
void BM_NotificationLatency(benchmark::State& state) {
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  osys::Override every(NoticeTickEvery, std::chrono::nanoseconds(kPeriod));
  Account a(int(state.range(0)));
  const std::string& sid = a.sids[0];
  AttachIdentity laptop;
  laptop.FP = "SHA256:laptop";
  laptop.Kind = "tui";
  laptop.Device = "laptop";
  auto viewer = a.b->RegisterViewer(sid, laptop, "pty");
  auto sub = a.b->Events().Subscribe();
  a.b->StartNotify();
  std::vector<double> ms;
  int seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kPeriod * (seq % 10) / 10);
    state.ResumeTiming();
    const std::string id = fmt::format("lat-{}", seq++);
    const auto t0 = std::chrono::steady_clock::now();
    (void)notify_store::AppendSent(a.dirs[0], std::chrono::system_clock::now(), Sent(id, sid));
    for (;;) {
      protocol::SessionEvent ev;
      if (sub.queue->Next(ev, std::chrono::seconds(5)) != EventQueue::Pop::kEvent) std::abort();
      if (ev.event == "notify" && ev.notification && ev.notification->id == id) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  a.b->StopNotify();
  a.b->UnregisterViewer(sid, viewer);
  sub.cancel();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["period_ms"] = 100;
}
BENCHMARK(BM_NotificationLatency)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A delivery file at its bound (1024 lines) gains one line.
struct DeliveryFile {
  testsupport::TempDir dir;
  notify_store::DeliveryLine line;
  std::string bytes;  // the file after an append
  DeliveryFile() {
    line.At = notify::FormatAt(std::chrono::system_clock::now());
    line.Recipients = std::vector<notify_store::Recipient>{
        {.Origin = "laptop", .Route = "", .DeliveredAt = line.At, .Watch = false},
        {.Origin = kUser + "/0123abcd", .Route = "", .DeliveredAt = line.At, .Watch = true}};
    for (int i = 0; i < 1025; ++i) {
      line.ID = fmt::format("n{:06d}", i);
      (void)notify_store::AppendDelivery(dir.path(), std::chrono::system_clock::now(), line);
    }
    int fd = ::open(dir.Join(std::string(notify_store::kDeliveredFile)).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, std::size_t(n));
    ::close(fd);
  }
};

// Through a cache, as the tail appends: the first append reads the file.
void BM_AppendDelivery(benchmark::State& state) {
  DeliveryFile f;
  notify_store::DeliveryCache cache;
  for (auto _ : state) {
    if (!notify_store::AppendDelivery(f.dir.path(), std::chrono::system_clock::now(), f.line, &cache)) std::abort();
  }
  state.counters["file_bytes"] = double(f.bytes.size());
}
BENCHMARK(BM_AppendDelivery)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FsyncedAtomicWrite(benchmark::State& state) {
  DeliveryFile f;
  const std::string path = f.dir.Join("same_bytes.jsonl");
  for (auto _ : state) {
    if (!atomic_file::Write(path, f.bytes, 0600)) std::abort();
  }
  state.counters["file_bytes"] = double(f.bytes.size());
}
BENCHMARK(BM_FsyncedAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 agent sessions whose reports are bound to their foreground programs,
// each with 10 messages queued while its agent works: a pass lists the
// sessions, checks the target, prunes the attempts, builds the queue and
// answers "not now".
struct DeliveryAccount {
  testsupport::TempDir root, prompts;
  testsupport::FakeBackend hb{kUser};
  std::unique_ptr<Broker> b;
  std::vector<std::string> sids;

  DeliveryAccount() {
    hb.SetSessionRoot(root.path());
    hb.SetNewHolderVersion("dev");
    Write(prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"enter"})");
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    cfg.Limits = messages::testing_support::Roomy;
    // The tasks the sends start make one pass and then wait out the run.
    b = Broker::New(&hb, kUser,
                    {WithMessageStore(cfg), WithPTYPromptDir([p = prompts.path()] { return std::optional(p); }),
                     WithPTYTimings(std::chrono::hours(1), {}, {})});
    AttachIdentity person;
    person.FP = "SHA256:" + std::string(43, 'A');
    person.Kind = "tui";
    person.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~SHA256:" + std::string(43, 'A'));
    person.Stamp.Class = "human";
    for (int i = 0; i < 64; ++i) {
      auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
      if (!sid) std::abort();
      const std::string dir = root.Join(*sid);
      (void)harness_report::Save(dir, "claude", "/tmp", "conv", "", std::chrono::system_clock::now());
      auto r = harness_report::Load(dir);
      holder_state::State st;
      st.ForegroundProgram = holder_state::ForegroundProgram{.PID = 4242, .Start = 99};
      st.ReportBoundAt = r && *r ? (*r)->ReceivedAt : 0;
      st.ReportBoundPID = 4242;
      st.ReportBoundStart = 99;
      (void)holder_state::Save(dir + "/holder.json", st);
      (void)b->SignalTyped(context::Background(), *sid, "working", "", "");
      auto sender = b->MessageSender(context::Background(), person);
      auto to = b->MessageTarget(context::Background(), person, "s:" + *sid);
      if (!to) Fail("message target", to.error());
      for (int m = 0; m < 10; ++m) {
        auto sent = b->Messages().Send(sender, *to, {.to = "s:" + *sid, .body = fmt::format("message {}", m)});
        if (!sent) Fail("send", sent.error());
      }
      sids.push_back(*sid);
    }
  }
};

DeliveryAccount& Deliveries() {
  static auto* a = new DeliveryAccount();  // kept for the run
  return *a;
}

void BM_DeliveryPass(benchmark::State& state) {
  auto& a = Deliveries();
  const int lists = a.hb.Calls("ListSessions");
  std::size_t i = 0;
  for (auto _ : state) {
    if (AgentTimingTestPeer::DeliverPTYOnce(*a.b, a.sids[i++ % a.sids.size()]) != 1) std::abort();
  }
  state.counters["listings_per_pass"] = double(a.hb.Calls("ListSessions") - lists) / double(state.iterations());
}
BENCHMARK(BM_DeliveryPass)->Unit(benchmark::kMicrosecond);

void BM_ListSessions64(benchmark::State& state) {
  auto& a = Deliveries();
  for (auto _ : state) benchmark::DoNotOptimize(a.hb.ListSessions(context::Background(), kUser));
}
BENCHMARK(BM_ListSessions64)->Unit(benchmark::kMicrosecond);

// 32 children's reports of 256 rows each, as the verb's payloads.
struct Reports {
  Account account{1};
  AttachIdentity who;
  std::vector<std::string> payloads;
  Reports() {
    const std::string& origin = account.sids[0];
    who.OriginSID = origin;
    for (int c = 0; c < 32; ++c) {
      protocol::ActivityReportRequest r;
      r.origin_sid = origin;
      r.child_created_by = origin;
      r.child.sid = fmt::format("{:012x}{:020d}", c + 1, 0);
      for (int i = 0; i < 256; ++i) {
        protocol::ActivityRecord rec{.path = fmt::format("task{}/step{}", i / 16, i % 16),
                                     .state = i % 5 == 0 ? "blocked" : "working",
                                     .kind = i % 5 == 0 ? "question" : "",
                                     .app = "claude",
                                     .title = fmt::format("step {} of the migration", i),
                                     .msg = "reading api_test.go and the fixtures it loads",
                                     .progress = i % 100};
        rec.session = protocol::ActivitySession{.gateway = "gw.example",
                                                .gateway_fp = "0123456789abcdef",
                                                .box = "box",
                                                .user = kUser,
                                                .sid = r.child.sid,
                                                .name = "worker"};
        r.records.push_back(std::move(rec));
      }
      payloads.push_back(*json::Marshal(r));
    }
  }
};

Reports& ReportsOf() {
  static auto* r = new Reports();  // kept for the run
  return *r;
}

void BM_ActivityReports(benchmark::State& state) {
  auto& r = ReportsOf();
  for (auto _ : state) {
    for (const auto& p : r.payloads) {
      protocol::ActivityReportRequest req;
      if (!json::Unmarshal(p, req)) std::abort();
      if (!r.account.b->ActivityReport(context::Background(), r.who, req)) std::abort();
    }
  }
}
BENCHMARK(BM_ActivityReports)->Unit(benchmark::kMillisecond);

void BM_ActivityDecodeOnly(benchmark::State& state) {
  auto& r = ReportsOf();
  for (auto _ : state) {
    for (const auto& p : r.payloads) {
      protocol::ActivityReportRequest req;
      if (!json::Unmarshal(p, req)) std::abort();
      benchmark::DoNotOptimize(req);
    }
  }
}
BENCHMARK(BM_ActivityDecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::broker
