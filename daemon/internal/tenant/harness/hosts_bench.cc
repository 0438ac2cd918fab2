// Listing an account's harnesses (20 projects of 100 records, 100 of 500,
// none live) against the plain walk that opens and parses every
// harness.json, its physical floor; and Ensure and a Prompt round trip
// against a local host, against one bare request and reply on the same
// socket.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/tenant/harness/fake_host_testing.h"
#include "daemon/internal/tenant/harness/hosts.h"

namespace vormel::tenant::harness {
namespace {

// Only a name for the resolved user and the project folders; Hosts::Of takes the user as given, so
// no such account has to exist on the machine.
constexpr const char* kAccount = "vmbench-hosts";

// Zero-padded so project keys sort in index order: Project(7) is "2026-01-01-p007" and comes
// before Project(10), "2026-01-01-p010".
std::string Project(int i) { return fmt::format("2026-01-01-p{:03d}", i); }

struct Tree {
  testsupport::TempDir home;
  // Hosts has no public default constructor, so the member starts from an empty Of and is
  // reassigned once the scratch home exists.
  Hosts hosts = Hosts::Of({}, "");
  std::string root;
  Tree(int projects, int records) {
    account::ResolvedUser user{.Username = kAccount, .Home = home.path()};
    hosts = Hosts::Of(user, home.path());
    for (int p = 0; p < projects; ++p) {
      auto dir = pty::PrepareHarnessProject(kAccount, home.path(), Project(p));
      // A benchmark set-up has no assertions, so a folder that could not be prepared stops the
      // whole run.
      if (!dir) std::abort();
      for (int r = 0; r < records; ++r) {
        // The first 16 hex digits hold p and r, so each (project, record) pair gets its own
        // folder: p=1, r=2 gives the folder "0000000100000002"; the last 16 digits are the same
        // for every record.
        std::string id = fmt::format("{:08x}{:08x}{:016x}", p, r, 0xbe);
        std::string rd = *dir + "/" + id.substr(0, 16);
        std::filesystem::create_directories(rd);
        // Every record is exited, so List finds nothing live to settle and the timing covers only
        // the walk and decoding; names repeat every 50 records, so one name has several runs.
        pty::HarnessRecord rec{.id = id,
                               .name = fmt::format("h{}", r % 50),
                               .project = Project(p),
                               .argv = {"/usr/bin/claude", "--flag"},
                               .cwd = "/home/someone/src",
                               .state = "exited",
                               .exit_code = 0,
                               .started_at = 1700000000 + r,
                               .ended_at = 1700000100 + r,
                               .host_pid = 1234,
                               .program_pid = 5678};
        // The bytes the record writer leaves, without its flush to disk:
        // 50,000 synced writes would take the set-up minutes.
        auto text = json::MarshalIndent(rec);
        if (!text) std::abort();
        testsupport::WriteText(rd + "/harness.json", *text);
      }
      // The harness root is the parent of each project folder, the same for all of them; the plain
      // walk starts from it.
      root = dir->substr(0, dir->find_last_of('/'));
    }
  }
};

Tree& Shared(int projects, int records) {
  // Trees are kept per (projects, records) pair, so BM_List and BM_PlainWalk read the same files
  // and the costly set-up runs once per shape, outside the timed loops.
  static std::map<std::pair<int, int>, std::unique_ptr<Tree>> trees;
  auto& t = trees[{projects, records}];
  if (!t) t = std::make_unique<Tree>(projects, records);
  return *t;
}

void BM_List(benchmark::State& state) {
  Tree& t = Shared(int(state.range(0)), int(state.range(1)));
  std::size_t n = 0;
  for (auto _ : state) {
    // An empty project asks for every project's records.
    auto list = t.hosts.List("");
    if (!list) state.SkipWithError("list failed");
    n = list ? list->size() : 0;
  }
  // The count is from the last iteration; items processed is iterations times that count, so
  // records per second compare directly with BM_PlainWalk.
  state.counters["records"] = double(n);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_List)->Args({20, 100})->Args({100, 500})->Unit(benchmark::kMillisecond);

// The floor: every harness.json opened, read and decoded, nothing else.
void BM_PlainWalk(benchmark::State& state) {
  Tree& t = Shared(int(state.range(0)), int(state.range(1)));
  std::size_t n = 0;
  for (auto _ : state) {
    n = 0;
    DIR* root = ::opendir(t.root.c_str());
    while (dirent* p = ::readdir(root)) {
      // Skips "." and ".." along with any other dot-named entry; only project folders are expected
      // under the root.
      if (p->d_name[0] == '.') continue;
      std::string pd = t.root + "/" + p->d_name;
      DIR* proj = ::opendir(pd.c_str());
      if (!proj) continue;
      while (dirent* r = ::readdir(proj)) {
        // Record folders have 16-character names; only the length is checked, which is less than
        // the folder test List applies.
        if (std::strlen(r->d_name) != 16) continue;
        std::string file = pd + "/" + r->d_name + "/harness.json";
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // One read of at most 4 KiB, enough for the small records the tree writes; a record is
        // counted only when that read decodes.
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        ::close(fd);
        pty::HarnessRecord rec;
        if (got > 0 && json::Unmarshal(std::string_view(buf, std::size_t(got)), rec)) ++n;
        // Keeps the decoded record observable, so the decode is not optimised away.
        benchmark::DoNotOptimize(rec);
      }
      ::closedir(proj);
    }
    ::closedir(root);
  }
  state.counters["records"] = double(n);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_PlainWalk)->Args({20, 100})->Args({100, 500})->Unit(benchmark::kMillisecond);

// A project with one live ACP harness and a local host that answers.
struct Served {
  // One project whose system-domain host is a fake on host.sock, holding one live ACP record.
  testsupport::TempDir home;
  Hosts hosts = Hosts::Of({}, "");
  std::string sock;
  std::unique_ptr<testing::FakeHost> host;
  Served() {
    account::ResolvedUser user{.Username = kAccount, .Home = home.path()};
    // The build "v1" matches the version the fake host reports, so Ensure reuses it on its fast
    // path instead of starting a next host or upgrading.
    hosts = Hosts::Of(user, home.path()).WithBuild("v1");
    auto dir = pty::PrepareHarnessProject(kAccount, home.path(), Project(0));
    if (!dir) std::abort();
    sock = *dir + "/host.sock";
    // Every request gets the version reply; a prompt instead gets a turn that is already done, so
    // Prompt completes in one exchange.
    host = std::make_unique<testing::FakeHost>(sock, [](const harness_host::Request& r) {
      harness_host::Reply rep = testing::FakeHost::Version("v1")(r);
      if (r.op == "prompt") rep = {.ok = true, .turn_state = "done", .stop_reason = "end_turn"};
      return rep;
    });
    host->KeepNoRequests();
    // A 32-digit id, whose first 16 digits name the record folder.
    std::string id = fmt::format("{:032x}", 0xacb);
    std::string rd = *dir + "/" + id.substr(0, 16);
    std::filesystem::create_directories(rd);
    // Running and transport "acp", so Prompt accepts the record and sends the turn to the host
    // rather than answering from disk.
    pty::HarnessRecord rec{
        .id = id, .name = "agent", .project = Project(0), .state = "running", .transport = "acp", .agent = "x"};
    // Stops the run if the record could not be written or the fake host is not listening.
    if (!pty::saveHarnessRecordFile(rd, rec) || !host->ok()) std::abort();
  }
};

Served& Local() {
  // One Served, built on first use, is shared by BM_Ensure, BM_Prompt and BM_BareCall, so all
  // three talk to the same socket.
  static Served s;
  return s;
}

void BM_Ensure(benchmark::State& state) {
  Served& s = Local();
  for (auto _ : state) {
    // Each Ensure probes host.sock and finds this build there.
    auto r = s.hosts.Ensure(Project(0));
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_Ensure)->Unit(benchmark::kMicrosecond);

void BM_Prompt(benchmark::State& state) {
  Served& s = Local();
  const std::string ref = Project(0) + "/agent";
  for (auto _ : state) {
    // Each Prompt reads and settles the record, finds it live and sends one prompt to the host.
    auto r = s.hosts.Prompt(ref, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "hello");
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_Prompt)->Unit(benchmark::kMicrosecond);

// The floor of both: one request and its reply on the same socket.
void BM_BareCall(benchmark::State& state) {
  Served& s = Local();
  for (auto _ : state) {
    // A bare version exchange with a 2-second limit and no record read: the wire cost that Ensure
    // and Prompt add their work to.
    auto r = harness_host::Call(s.sock, std::chrono::seconds(2), harness_host::Request{.op = "version"});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_BareCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::tenant::harness
