// The usage walk runs before every blob write, append and first folder
// member, so its cost over a large tree is the cost of every upload. Beside
// it, in the same run: du (the usual tool for the same sum) and a bare
// directory read that stats nothing (the floor for visiting every entry).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "daemon/internal/tenant/blob/blob.h"

namespace vormel::tenant::blob {
namespace {

constexpr int kFiles = 100000;
constexpr int kDirs = 100;

// A tree of kFiles small files in kDirs folders below uploads, made once.
const std::string& Tree() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/vormel-ceiling-bench.XXXXXX";
    std::string r = ::mkdtemp(tmpl);
    std::string uploads = r + "/uploads";
    ::mkdir(uploads.c_str(), 0700);
    for (int d = 0; d < kDirs; ++d) ::mkdir(fmt::format("{}/{}", uploads, d).c_str(), 0700);
    for (int i = 0; i < kFiles; ++i) {
      int fd = ::open(fmt::format("{}/{}/f{}", uploads, i % kDirs, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::write(fd, "0123456789", 10);
        ::close(fd);
      }
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Tree(), ec);
    });
    return r;
  }();
  return root;
}

void BM_CeilingWalk(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    auto used = TenantBlobUsage(root);
    if (!used || *used != std::int64_t(kFiles) * 10) state.SkipWithError("wrong usage");
    benchmark::DoNotOptimize(used);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CeilingWalk)->Unit(benchmark::kMillisecond);

void BM_PeerDu(benchmark::State& state) {
  const std::string& root = Tree();
  std::string cmd = "du -sb " + root + "/uploads";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (::fread(buf, 1, sizeof buf, p) > 0) {
    }
    ::pclose(p);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PeerDu)->Unit(benchmark::kMillisecond);

// Every entry read, none stat'ed.
void BM_FloorReaddir(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    std::int64_t n = 0;
    for (int d = 0; d < kDirs; ++d) {
      DIR* dir = ::opendir(fmt::format("{}/uploads/{}", root, d).c_str());
      while (struct dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
      ::closedir(dir);
    }
    if (n != kFiles) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FloorReaddir)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::tenant::blob
