// libFuzzer entry for a session's output ring as the holder reopens it: the
// input is the ring file left on disk (a flag byte can give its header a
// valid magic and checksum, so that inputs reach what lies behind them),
// then bytes the holder appends. Oracles: a read never holds more than the
// file can, and ends at the total; an open that keeps the file, or starts it
// afresh, takes the appended bytes at its total and gives them back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/on_disk_ring/ring.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

std::string RingFile(std::string_view in, bool valid) {
  std::string ring(in);
  if (valid && ring.size() >= 28) {
    ring.replace(0, 8, std::string_view("VRNG\0\0\0\1", 8));
    const auto crc = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(ring.data()), 24));
    for (int i = 0; i < 4; ++i) ring[std::size_t(24 + i)] = char(crc >> (24 - 8 * i));
  }
  return ring;
}

void CheckSnapshot(const on_disk_ring::Ring& r, std::int64_t since, std::size_t file_size) {
  const on_disk_ring::Snapshot s = r.SnapshotSince(since);
  if (std::int64_t(s.data.size()) > r.Cap() || s.data.size() > file_size) std::abort();
  if (s.start < 0 || s.start + std::int64_t(s.data.size()) > r.Total()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t flags = in.Byte();
  const auto since = std::int64_t(in.Number(8) >> 1);
  const std::string file = RingFile(in.Part(), flags & 1);
  const std::string append(in.Rest());
  const std::string path = Scratch().Fresh() + "/scrollback";
  testsupport::PutFile(path, file);

  (void)on_disk_ring::ReadTotal(path);  // only its survival is checked
  if (auto ro = on_disk_ring::Ring::OpenReadOnly(path)) {
    CheckSnapshot(**ro, since, file.size());
    CheckSnapshot(**ro, 0, file.size());
  }
  // The holder's open: a capacity of its own choosing, or the file's.
  auto rw = on_disk_ring::Ring::Open(path, (flags & 2) ? 64 : 0);
  if (!rw) return 0;
  on_disk_ring::Ring& r = **rw;
  const std::int64_t before = r.Total();
  auto n = r.Write(append);
  if (!n) return 0;
  if (*n != append.size() || r.Total() != before + std::int64_t(append.size())) std::abort();
  const on_disk_ring::Snapshot tail = r.SnapshotSince(before);
  const std::size_t kept = std::min<std::size_t>(append.size(), std::size_t(r.Cap()));
  if (tail.data.size() != kept || std::string_view(append).substr(append.size() - kept) != tail.data) std::abort();
  return 0;
}
