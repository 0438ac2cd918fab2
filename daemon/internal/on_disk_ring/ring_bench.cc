// Ring appends against the physical limit: plain pwrite(2) of the same
// 32 KiB chunks cycling over a file of the ring's size, in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/on_disk_ring/ring.h"

namespace vormel::on_disk_ring {
namespace {

constexpr std::int64_t kCap = kDefaultCapacity;
constexpr std::size_t kChunk = 32 << 10;

void BM_RingWrite32K(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto ring = Ring::Open(tmp.Join("scrollback"), kCap);
  if (!ring) {
    state.SkipWithError(ring.error().Text().c_str());
    return;
  }
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    if (!(*ring)->Write(chunk)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_RingWrite32K);

// The holder's path while a client is attached: the chunk's offsets are
// reserved on disk before the client gets it, then the chunk is stored.
void BM_RingReserveWrite32K(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto ring = Ring::Open(tmp.Join("scrollback"), kCap);
  if (!ring) {
    state.SkipWithError(ring.error().Text().c_str());
    return;
  }
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    if (!(*ring)->Reserve(std::int64_t(kChunk))) state.SkipWithError("reserve failed");
    if (!(*ring)->Write(chunk)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_RingReserveWrite32K);

void BM_PlainPwrite32K(benchmark::State& state) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("plain");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, kCap) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string chunk(kChunk, 'x');
  std::int64_t pos = 0;
  for (auto _ : state) {
    if (::pwrite(fd, chunk.data(), chunk.size(), pos) != ssize_t(chunk.size())) state.SkipWithError("write failed");
    pos = (pos + std::int64_t(kChunk)) % kCap;
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_PlainPwrite32K);

// The same plus a 64-byte positioned write at the front of the file per
// chunk: the floor for any format that publishes its total in place.
void BM_PlainPwrite32KAndHeader(benchmark::State& state) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("plain");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, kCap + kHeaderSize) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string chunk(kChunk, 'x');
  char header[kHeaderSize] = {};
  std::int64_t pos = 0;
  for (auto _ : state) {
    if (::pwrite(fd, chunk.data(), chunk.size(), kHeaderSize + pos) != ssize_t(chunk.size())) {
      state.SkipWithError("write failed");
    }
    if (::pwrite(fd, header, sizeof header, 0) != ssize_t(sizeof header)) state.SkipWithError("write failed");
    pos = (pos + std::int64_t(kChunk)) % kCap;
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_PlainPwrite32KAndHeader);

}  // namespace
}  // namespace vormel::on_disk_ring
