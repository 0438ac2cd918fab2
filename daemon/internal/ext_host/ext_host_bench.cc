// The extension host's hot paths against their limits, in one run:
// - a call's output relay (100 MB through call frames to a socket) against
//   reading the same program's output pipe directly;
// - a stream's splice (100 MB each way's worth through both legs) against a
//   direct copy between the same unix sockets;
// - a stream's admission (a call refused after admission) of a 100 KiB,
//   4 MiB and 64 MiB copy against the copy's Check alone;
// - Advertise, the time a handshake spends listing 0, 10 and 50 copies.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/exec_serve/exec_serve.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_host/internal.h"
#include "daemon/internal/serve/stream.h"

namespace ext = vormel::extension;
using namespace vormel;

namespace {

// 100 MB in decimal, the exact count that kProducer's head -c writes.
constexpr std::size_t kRelayBytes = 100 * 1000 * 1000;
constexpr uid_t kOwner = 65534;  // the registry's owner: any uid but root

// Reads fd to its end; the byte count.
std::size_t Drain(int fd) {
  // Retries on EINTR, stops at end of file or any other error, and returns the bytes read so far.
  std::vector<char> buf(1 << 16);
  std::size_t n = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return n;
    n += static_cast<std::size_t>(r);
  }
}

// Writes exactly kRelayBytes zero bytes to stdout; both relay benchmarks run this same program.
const std::vector<std::string> kProducer = {"/bin/sh", "-c", "head -c 100000000 /dev/zero"};

// The program's output passes through CallSink's framing onto sv[0] while a thread drains sv[1].
// got counts framed bytes, so it exceeds kRelayBytes. The bytes processed reported are the payload
// only.
void BM_CallRelay(benchmark::State& state) {
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::size_t got = 0;
    std::thread reader([&] { got = Drain(sv[1]); });
    {
      serve::SocketStream s(fdpass::File(sv[0], "host"));
      ext_host::internal::CallSink sink(s);
      auto st = exec_serve::RunProgram(context::Background(), sink, kProducer[0], kProducer, {"PATH=/usr/bin:/bin"},
                                       "/", std::nullopt);
      if (!st) state.SkipWithError(st.error().Text().c_str());
      // Closing the host end gives the draining thread its end of file; without it, join would
      // wait forever.
      s.Close();
    }
    reader.join();
    ::close(sv[1]);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBytes));
}
BENCHMARK(BM_CallRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline uses the same program with stdout on a pipe. files {-1, p[1], 2} leaves stdin
// unset, sends stdout to the pipe and keeps stderr. The parent closes p[1] at once so Drain sees
// end of file when the child exits.
void BM_PipeDirect(benchmark::State& state) {
  for (auto _ : state) {
    int p[2];
    ::pipe2(p, O_CLOEXEC);
    osys::ProcAttr attr;
    attr.path = kProducer[0];
    attr.argv = kProducer;
    attr.files = {-1, p[1], 2};
    auto pid = osys::StartProcess(attr);
    ::close(p[1]);
    benchmark::DoNotOptimize(Drain(p[0]));
    ::close(p[0]);
    int status = 0;
    // Reaps the child so each iteration leaves no zombie.
    if (pid) ::waitpid(*pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBytes));
}
BENCHMARK(BM_PipeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// client_far -> [stream | service] -> service_far, then back the same way.
void Pump(int fd, std::size_t total) {
  std::vector<char> buf(1 << 16, 'x');
  while (total > 0) {
    ssize_t w = ::send(fd, buf.data(), std::min(total, buf.size()), MSG_NOSIGNAL);
    if (w <= 0) return;
    total -= static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

// The client thread pumps into a[1]. Splice joins the stream on a[0] to the service's b[0]. The
// service drains b[1] and closes it, which ends the splice. An iteration whose service got fewer
// than kRelayBytes is an error.
void BM_Splice(benchmark::State& state) {
  for (auto _ : state) {
    int a[2], b[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    std::size_t got = 0;
    // The service drains what arrives; its end of stream ends the splice.
    std::thread service([&] {
      got = Drain(b[1]);
      ::close(b[1]);
    });
    std::thread client([&] { Pump(a[1], kRelayBytes); });
    {
      serve::SocketStream s(fdpass::File(a[0], "client"));
      auto r = ext_host::internal::Splice(context::Background(), s, b[0]);
      benchmark::DoNotOptimize(r);
    }
    client.join();
    service.join();
    ::close(a[1]);
    ::close(b[0]);
    if (got != kRelayBytes) state.SkipWithError("short splice");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBytes));
}
BENCHMARK(BM_Splice)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline uses the same two socket pairs. This thread copies a[0] to b[0] in 32 KiB reads
// until the client's half-close, then half-closes b[0] so the service's Drain ends.
void BM_DirectCopy(benchmark::State& state) {
  for (auto _ : state) {
    int a[2], b[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    std::size_t got = 0;
    std::thread service([&] { got = Drain(b[1]); });
    std::thread client([&] { Pump(a[1], kRelayBytes); });
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = ::read(a[0], buf.data(), buf.size());
      if (n <= 0) break;
      ::send(b[0], buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::shutdown(b[0], SHUT_WR);
    client.join();
    service.join();
    for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRelayBytes));
}
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Account copies of three sizes, and 50 small ones for Advertise, in a
// registry owned by kOwner.
struct Copies {
  ext::testing::PackageMaker maker;
  testsupport::TempDir home;
  ext_registry::Roots roots;
  std::map<std::string, ext::Installed> copies;
  bool ok = false;
};

// lchown changes symlinks themselves rather than their targets; failures are ignored.
void ChownTree(const std::string& root) {
  ::lchown(root.c_str(), kOwner, kOwner);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ::lchown(e.path().c_str(), kOwner, kOwner);
  }
}

// A function-local static, so the packages are built once, by whichever benchmark asks first. It
// needs root to chown the tree and a working maker. Copies are placed by a registry of owner 0,
// chowned to kOwner, then reread through a registry of that owner.
Copies& TheCopies() {
  static std::unique_ptr<Copies> c = [] {
    auto c = std::make_unique<Copies>();
    if (::geteuid() != 0 || !c->maker.ok()) {
      std::fprintf(stderr, "no maker\n");
      return c;
    }
    c->roots.names = channel::For("production");
    c->roots.machine_root = c->home.Join("no-machine");
    c->roots.allow_path = c->home.Join("no-allow");
    ext::Registry reg{c->home.Join(".vormel/extensions"), "account", 0, nullptr};
    std::filesystem::create_directories(reg.root);
    ::chmod(c->home.path().c_str(), 0700);
    ::chmod(c->home.Join(".vormel").c_str(), 0700);
    ::chmod(reg.root.c_str(), 0700);
    // A fixed seed gives the same random, hard-to-compress blobs in every run.
    std::mt19937_64 rng(7);
    auto place = [&](const std::string& name, std::size_t size, bool box) {
      ext::testing::PackageOptions o;
      o.name = name;
      // Files of at most 16 MiB each, the most a package file may hold.
      o.files = {{"bin/run", "#!/bin/sh\n", 0755}};
      std::string listed = R"("bin/run")";
      for (std::size_t left = size, i = 0; left > 0; ++i) {
        // Each blob holds at most 16 MiB less 4096. The 64 MiB copy (67108864 bytes) becomes four
        // blobs of 16773120 bytes plus one of 16384; 4 MiB and 100 KiB fit in one blob each.
        const std::size_t part = std::min<std::size_t>(left, 16 * 1024 * 1024 - 4096);
        std::string blob(part, '\0');
        // Fills eight bytes at a time; every part size here is a multiple of 8, so no zero tail is
        // left.
        for (std::size_t j = 0; j + 8 <= blob.size(); j += 8) {
          std::uint64_t v = rng();
          std::memcpy(blob.data() + j, &v, 8);
        }
        o.files.push_back({"share/blob" + std::to_string(i), std::move(blob), 0644});
        listed += R"(,"share/blob)" + std::to_string(i) + "\"";
        left -= part;
      }
      // The box lists bin/run and every blob, with one owner-role action "run" on bin/run; the
      // entry's api and min_vormeld are set to match the manifest.
      if (box) {
        o.manifest = R"({"api":1,"name":")" + name +
                     R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],"min_vormeld":"0.4.0",)"
                     R"("box":{"files":[)" +
                     listed +
                     "],"
                     R"("actions":[{"name":"run","file":"bin/run","run":"exec","role":"owner"}]}})";
      }
      ext::Input in = c->maker.Make(o);
      if (box) {
        in.entry.api = 1;
        in.entry.min_vormeld = "0.4.0";
      }
      auto v = ext::Verify(c->maker.TrustSet(), in);
      if (!v) {
        std::fprintf(stderr, "verify %s: %s\n", name.c_str(), v.error().Text().c_str());
        return false;
      }
      // The receipt gets a fixed time, and SetCurrent makes this version the copy in use.
      auto placed = reg.Place(*v, v->Receipt("account", "", gotime::Time::Unix(1767225600)));
      if (!placed) {
        std::fprintf(stderr, "place %s: %s\n", name.c_str(), placed.error().Text().c_str());
        return false;
      }
      if (auto st = reg.SetCurrent(placed->name, placed->version); !st) {
        std::fprintf(stderr, "current %s: %s\n", name.c_str(), st.error().Text().c_str());
        return false;
      }
      c->copies[name] = *placed;
      return true;
    };
    // Any failure returns early with ok still false, so the benchmarks skip.
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"k100", 100 * 1024}, {"m4", 4 * 1024 * 1024}, {"m64", 64 * 1024 * 1024}}) {
      if (!place(name, size, true)) return c;
    }
    ChownTree(c->home.Join(".vormel"));
    const ext::Registry owned{reg.root, "account", kOwner, nullptr};
    for (auto& [name, copy] : c->copies) {
      auto got = owned.Get(name);
      if (!got) return c;
      copy = *got;
    }
    c->ok = true;
    return c;
  }();
  return *c;
}

// trust parses the key text on every call, so admission pays the parse cost just as the daemon
// does. Every account resolves to kOwner at the given home, and every key is found with the owner
// role. euid is kOwner so PrepareCall's uid test passes; code_sign stays unset.
ext_host::Config HostConfig(Copies& c, const std::string& home) {
  ext_host::Config cfg;
  cfg.roots = c.roots;
  // As the daemon's own trust: a key held as text, parsed for each stream
  // (the key file is read once, here).
  cfg.trust = [key = c.maker.KeyText()](std::string_view, const ext_registry::Account&) -> errors::Result<ext::Trust> {
    auto pk = ext::minisign::ParsePublicKey(key);
    if (!pk) return errors::Fail(pk.error());
    return ext::Trust({*pk});
  };
  cfg.account = [home](std::string_view name) -> errors::Result<tenant::account::ResolvedUser> {
    tenant::account::ResolvedUser u;
    u.Username = std::string(name);
    u.UID = kOwner;
    u.Home = home;
    u.Shell = "/bin/sh";
    return u;
  };
  cfg.key_standing = [](std::string_view, std::string_view) -> errors::Result<ext_host::Standing> {
    return ext_host::Standing{"", true};
  };
  cfg.euid = [] { return kOwner; };
  return cfg;
}

// Asks for action "nope". The stream passes the whole admission, including proving the copy again,
// and is then refused by PrepareCall. Reading the reply and finding "no such action" confirms that
// the measured time covered the full admission.
void BM_Admission(benchmark::State& state, const char* name) {
  Copies& c = TheCopies();
  if (!c.ok) return state.SkipWithError("needs root, zip and minisign");
  ext_host::Host host(HostConfig(c, c.home.path()));
  ext_host::Host::Request req;
  req.User = "bench";
  req.FP = "SHA256:bench";
  req.Init.kind = "ext";
  req.Init.ext = name;
  req.Init.op = "call";
  req.Init.action = "nope";  // refused right after admission
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    serve::SocketStream s(fdpass::File(sv[0], "host"));
    auto st = host.Serve(context::Background(), req, s);
    char buf[512];
    // A single read of up to 512 bytes; the refusal reply is expected to arrive whole.
    ssize_t n = ::read(sv[1], buf, sizeof(buf));
    ::close(sv[1]);
    if (!st || n <= 0 ||
        std::string_view(buf, static_cast<std::size_t>(n)).find("no such action") == std::string_view::npos) {
      state.SkipWithError("admission did not reach the action");
    }
  }
}
BENCHMARK_CAPTURE(BM_Admission, k100, "k100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Admission, m4, "m4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Admission, m64, "m64")->Unit(benchmark::kMillisecond);

// Only the copy's Check against the trust set, the baseline for each admission / Check ratio.
void BM_Check(benchmark::State& state, const char* name) {
  Copies& c = TheCopies();
  if (!c.ok) return state.SkipWithError("needs root, zip and minisign");
  const ext::Installed& in = c.copies.at(name);
  const ext::Trust trust = c.maker.TrustSet();
  for (auto _ : state) {
    auto v = in.Check(trust);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_Check, k100, "k100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, m4, "m4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, m64, "m64")->Unit(benchmark::kMillisecond);

// A registry of n small box copies.
struct Listed {
  ext::testing::PackageMaker maker;
  testsupport::TempDir home;
  bool ok = false;
};
// One registry per n, kept in a static map. Each holds n box copies named x100, x101 and so on,
// each with only bin/run. Any failure leaves ok false.
Listed& ListedCopies(int n) {
  static std::map<int, std::unique_ptr<Listed>> all;
  auto& slot = all[n];
  if (slot) return *slot;
  slot = std::make_unique<Listed>();
  Listed& l = *slot;
  if (::geteuid() != 0 || !l.maker.ok()) return l;
  ext::Registry reg{l.home.Join(".vormel/extensions"), "account", 0, nullptr};
  std::filesystem::create_directories(reg.root);
  for (const std::string& d : {l.home.path(), l.home.Join(".vormel"), reg.root}) ::chmod(d.c_str(), 0700);
  for (int i = 0; i < n; ++i) {
    ext::testing::PackageOptions o;
    o.name = "x" + std::to_string(100 + i);
    o.files = {{"bin/run", "#!/bin/sh\n", 0755}};
    o.manifest =
        R"({"api":1,"name":")" + o.name +
        R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],"min_vormeld":"0.4.0",)"
        R"("box":{"files":["bin/run"],"actions":[{"name":"run","file":"bin/run","run":"exec","role":"owner"}]}})";
    ext::Input in = l.maker.Make(o);
    in.entry.api = 1;
    in.entry.min_vormeld = "0.4.0";
    auto v = ext::Verify(l.maker.TrustSet(), in);
    if (!v) return l;
    auto placed = reg.Place(*v, v->Receipt("account", "", gotime::Time::Unix(1767225600)));
    if (!placed || !reg.SetCurrent(placed->name, placed->version)) return l;
  }
  ChownTree(l.home.Join(".vormel"));
  l.ok = true;
  return l;
}

// Each handshake listing must hold min(n, 16) entries, so 50 copies list 16; the count is checked
// from the last iteration only.
void BM_Advertise(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Listed& l = ListedCopies(n);
  if (!l.ok) return state.SkipWithError("needs root, zip and minisign");
  // A fresh Copies gives the config its roots; its maker and home are unused, and accounts resolve
  // to the listed registry's home.
  Copies none;  // only its roots are used
  none.roots.names = channel::For("production");
  none.roots.machine_root = l.home.Join("no-machine");
  none.roots.allow_path = l.home.Join("no-allow");
  ext_host::Host host(HostConfig(none, l.home.path()));
  std::size_t listed = 0;
  for (auto _ : state) listed = host.Advertise("bench").size();
  if (listed != std::min<std::size_t>(static_cast<std::size_t>(n), 16)) state.SkipWithError("wrong listing");
}
BENCHMARK(BM_Advertise)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

// RatioReporter collects each result, and each Ratio pairs two named results, such as relay time
// over pipe time, and admission over Check for each copy size.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testsupport::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.Ratio("relay / pipe (time)", "BM_CallRelay/real_time", "BM_PipeDirect/real_time");
  rep.Ratio("splice / direct copy (time)", "BM_Splice/real_time", "BM_DirectCopy/real_time");
  for (const char* n : {"k100", "m4", "m64"}) {
    rep.Ratio((std::string("admission / Check ") + n).c_str(), std::string("BM_Admission/") + n,
              std::string("BM_Check/") + n);
  }
  benchmark::Shutdown();
  return 0;
}
