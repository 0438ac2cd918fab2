// ACP relay and turns, each against its peer in the same run:
//   - session/update lines of 1 KB and 10 KB read by a Conn and written by
//     the transcript sink, against `cat` copying the same lines from a pipe
//     into a file, and a pipe drained into nothing (the limit);
//   - a prompt turn (Conn::Prompt with its transcript marks) with an agent
//     that answers at once, against a bare line round trip to the same
//     agent over the same pipes;
//   - viewer writes through a StallGuard against plain writes to the same
//     socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/acp.h"

extern char** environ;

namespace vormel::harness_host {
namespace {

constexpr int kLinesPerRun = 2000;

std::string UpdateLines(std::size_t text_size, int n) {
  std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                     R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                     std::string(text_size, 'x') + "\"}}}}\n";
  std::string all;
  all.reserve(line.size() * std::size_t(n));
  for (int i = 0; i < n; ++i) all += line;
  return all;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

// Starts argv with stdin and stdout as given; its pid.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Counts the updates it hands the sink.
class countingHandler : public acp_client::Handler {
 public:
  explicit countingHandler(std::shared_ptr<acpTranscript> s) : sink(std::move(s)) {}
  void Notification(std::string_view, const json::Raw& params) override {
    sink->update(params);
    std::lock_guard lk(mu);
    ++got;
    cv.notify_all();
  }
  acp_client::Answer Request(const context::Context&, std::string_view, const json::Raw&) override { return {}; }
  void waitFor(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got >= n; });
    got -= n;
  }
  std::shared_ptr<acpTranscript> sink;
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
};

void BM_ACPRelayToTranscript(benchmark::State& state) {
  const std::string lines = UpdateLines(std::size_t(state.range(0)), kLinesPerRun);
  testsupport::TempDir dir;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  auto sink = acpTranscript::open(dir.path(), [](const std::string&) {});
  auto h = std::make_shared<countingHandler>(sink);
  int sink_in = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto conn = acp_client::Conn::New(p[0], sink_in, h);
  for (auto _ : state) {
    WriteAll(p[1], lines);
    h->waitFor(kLinesPerRun);
  }
  ::close(p[1]);
  conn.reset();
  sink->close();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(lines.size()));
}
BENCHMARK(BM_ACPRelayToTranscript)->Arg(1024)->Arg(10240)->UseRealTime();

// Peer: cat from a pipe into a file. Each run ends when cat has written it.
void BM_CatPipeToFile(benchmark::State& state) {
  const std::string lines = UpdateLines(std::size_t(state.range(0)), kLinesPerRun);
  testsupport::TempDir dir;
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    int out = ::open(dir.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn({"cat"}, p[0], out);
    ::close(p[0]);
    ::close(out);
    WriteAll(p[1], lines);
    ::close(p[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(lines.size()));
}
BENCHMARK(BM_CatPipeToFile)->Arg(1024)->Arg(10240)->UseRealTime();

// The limit: the same bytes through a pipe into nothing.
void BM_PipeDrainLimit(benchmark::State& state) {
  const std::string lines = UpdateLines(std::size_t(state.range(0)), kLinesPerRun);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got += std::size_t(n);
  });
  std::size_t want = 0;
  for (auto _ : state) {
    WriteAll(p[1], lines);
    want += lines.size();
    while (got.load() < want) std::this_thread::yield();
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(lines.size()));
}
BENCHMARK(BM_PipeDrainLimit)->Arg(1024)->Arg(10240)->UseRealTime();

// The scripted agent on two pipes.
struct agentPipes {
  int to_agent = -1, from_agent = -1;
  pid_t pid = -1;
  bool start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid = Spawn({"node", SCRIPTED_AGENT}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_agent = in[1];
    from_agent = out[0];
    return pid > 0;
  }
  void stop() {
    if (to_agent >= 0) ::close(to_agent);
    if (from_agent >= 0) ::close(from_agent);
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

void BM_ACPPromptTurn(benchmark::State& state) {
  agentPipes a;
  if (!a.start()) return state.SkipWithError("agent");
  testsupport::TempDir dir;
  auto sink = acpTranscript::open(dir.path(), [](const std::string&) {});
  auto conn = acp_client::Conn::New(std::exchange(a.from_agent, -1), std::exchange(a.to_agent, -1),
                                    std::make_shared<acpHandler>(sink));
  std::vector<acp_client::ContentBlock> blocks{{.type = "text", .text = "hello"}};
  // One turn before the clock runs: node's start is not part of a turn.
  if (auto r = conn->Prompt(context::Background(), "scripted-1", blocks); !r) {
    return state.SkipWithError(r.error().Text().c_str());
  }
  std::int64_t turn = 0;
  for (auto _ : state) {
    ++turn;
    sink->mark(turn, TurnMark{.Kind = "turn-start", .Message = "m", .Prompt = "hello"});
    auto r = conn->Prompt(context::Background(), "scripted-1", blocks);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
    sink->mark(turn, TurnMark{.Kind = "turn-end", .Message = "m", .State = "done", .StopReason = *r});
  }
  conn->CloseInput();
  sink->close();
  conn.reset();
  a.stop();
}
BENCHMARK(BM_ACPPromptTurn)->UseRealTime();

// Peer: one request line out, its answer line back, without the client.
void BM_BareLineRoundTrip(benchmark::State& state) {
  agentPipes a;
  if (!a.start()) return state.SkipWithError("agent");
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"scripted-1","prompt":[{"type":"text","text":"hello"}]}})"
      "\n";
  std::string buf;
  char chunk[4096];
  auto round_trip = [&] {
    WriteAll(a.to_agent, line);
    for (;;) {
      if (auto lf = buf.find('\n'); lf != std::string::npos) {
        buf.erase(0, lf + 1);
        return true;
      }
      ssize_t n = ::read(a.from_agent, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, std::size_t(n));
    }
  };
  // As for the turn: the first answer waits for node to start.
  if (!round_trip()) return state.SkipWithError("agent gone");
  for (auto _ : state) {
    if (!round_trip()) return state.SkipWithError("agent gone");
  }
  a.stop();
}
BENCHMARK(BM_BareLineRoundTrip)->UseRealTime();

// Viewer writes of 16 KiB to a socket a thread drains, guarded or plain.
void ViewerWrites(benchmark::State& state, bool guarded) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return state.SkipWithError("socketpair");
  std::thread reader([&] {
    char buf[65536];
    while (::read(sp[1], buf, sizeof buf) > 0) {
    }
  });
  const std::string chunk(16384, 'v');
  acp_transcript::StallGuard g(sp[0], std::chrono::seconds(10), [] {});
  for (auto _ : state) {
    if (guarded) {
      if (!g.Write(chunk)) return state.SkipWithError("stalled");
    } else {
      WriteAll(sp[0], chunk);
    }
  }
  ::shutdown(sp[0], SHUT_WR);
  reader.join();
  ::close(sp[0]);
  ::close(sp[1]);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(chunk.size()));
}
void BM_GuardedViewerWrites(benchmark::State& state) { ViewerWrites(state, true); }
void BM_PlainViewerWrites(benchmark::State& state) { ViewerWrites(state, false); }
BENCHMARK(BM_GuardedViewerWrites)->UseRealTime();
BENCHMARK(BM_PlainViewerWrites)->UseRealTime();

}  // namespace
}  // namespace vormel::harness_host
