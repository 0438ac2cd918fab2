// Folder downloads: ReadBlob packing a tree to the end, against `tar czf` of
// the same tree in the same run (the usual tool for the same stream) and a
// plain read of every file (the floor: the bytes must at least be read).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/download/download.h"

namespace vormel::tenant::download {
namespace {

constexpr int kFiles = 64;
constexpr int kFileBytes = 1 << 20;

// Text-like content (compresses as source trees do), made once.
const std::string& Tree() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vormel-download-bench.XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    std::string d = base + "/tree";
    ::mkdir(d.c_str(), 0755);
    std::uint32_t x = 7;
    std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "{ return x; }\n", "0x1f ", "int ", "void "};
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      while (text.size() < std::size_t(kFileBytes)) {
        x = x * 1103515245 + 12345;
        text += words[(x >> 16) % 8];
      }
      text.resize(kFileBytes);
      FILE* f = ::fopen(fmt::format("{}/f{}.txt", d, i).c_str(), "w");
      ::fwrite(text.data(), 1, text.size(), f);
      ::fclose(f);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(Tree()).parent_path(), ec);
    });
    return d;
  }();
  return dir;
}

// The benchmark runs as whoever starts it; it stands in for an account with
// its own uid so the account check passes.
void AsAccount() {
  static bool done = [] {
    account::lookupAccount = [](const std::string& name) -> errors::Result<account::AccountRecord> {
      return account::AccountRecord{name, "4242", "4242", "/tmp"};
    };
    account::groupIDs = [](const account::AccountRecord&) -> errors::Result<std::vector<std::string>> {
      return std::vector<std::string>{"4242"};
    };
    account::effectiveUID = [] { return int64_t(4242); };
    return true;
  }();
  (void)done;
}

void BM_FolderDownload(benchmark::State& state) {
  AsAccount();
  const std::string& dir = Tree();
  tenant_types::ReadRequest req;
  req.Path = dir;
  req.Mode = "dir";
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto r = ReadBlob(context::Background(), "vmbench", req);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) break;
    }
    (void)(*r)->Close();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kFiles) * kFileBytes);
}
BENCHMARK(BM_FolderDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerTarCzf(benchmark::State& state) {
  const std::string& dir = Tree();
  std::string cmd = fmt::format("tar czf - -C {} tree", std::filesystem::path(dir).parent_path().string());
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    while (::fread(buf.data(), 1, buf.size(), p) > 0) {
    }
    ::pclose(p);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kFiles) * kFileBytes);
}
BENCHMARK(BM_PeerTarCzf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorReadFiles(benchmark::State& state) {
  const std::string& dir = Tree();
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      int fd = ::open(fmt::format("{}/f{}.txt", dir, i).c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kFiles) * kFileBytes);
}
BENCHMARK(BM_FloorReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vormel::tenant::download
