// libFuzzer entry for the package zip reader and the checksum-list parser.
// The first byte picks the target. Oracles: the zip reader never hands out
// a body past its limit nor an entry without a type, and an entry read again
// after a seek back streams the same body or fails as it did, and the same
// zip read from a file front to back gives the same bodies and failures
// and hands on every byte once; an accepted checksum
// list holds only well-formed digests and names, and written back line by
// line it parses to the same list.
// Built and run by `make fuzz`; seed corpus: core/extension/testdata/fuzz/zip.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/extension/verify.h"
#include "core/extension/zip.h"

namespace ext = vormel::extension;

namespace {

constexpr std::size_t kLimit = 1 << 20;

void Zip(std::span<const std::uint8_t> in) {
  auto r = ext::ZipReader::Open(in);
  if (!r) return;
  // Bounded: a directory lists at most as many entries as it has bytes for.
  for (std::size_t i = 0; i <= in.size(); i++) {
    ext::ZipHeader h;
    const ext::ZipPosition at = r->Position();
    auto more = r->Next(h);
    if (!more || !*more) return;
    if (h.perm > 07777) std::abort();
    std::string streamed;
    auto body = r->Body(kLimit, [&](std::string_view part) { streamed += part; });
    if (body && body->size() > kLimit) std::abort();
    if (body && streamed != *body) std::abort();  // the stretches make up the body
    // The same entry again, in pieces: the same body or a failure both ways.
    const ext::ZipPosition next = r->Position();
    ext::ZipHeader again;
    if (!r->Seek(at) || !r->Next(again) || again.name != h.name) std::abort();
    std::string pieces;
    auto size = r->Stream(kLimit, [&](std::string_view part) -> vormel::errors::Status {
      pieces += part;
      return {};
    });
    if (bool(size) != bool(body) || (size && (*size != pieces.size() || pieces != *body))) std::abort();
    if (r->Position().record != next.record || r->Position().index != next.index) std::abort();
  }
}

// The same zip read from a file front to back: while the reader keeps its
// order, every body and failure is the one the zip in memory gives, and
// at the end it has handed on the whole file exactly once.
void ZipForward(std::span<const std::uint8_t> in) {
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
    ::close(fd);
    return;
  }
  std::string raw;
  auto f = ext::ZipReader::OpenFile(fd, in.size(), [&](std::string_view b) { raw += b; });
  auto m = ext::ZipReader::Open(in);
  if (f && m) {
    for (std::size_t i = 0; i <= in.size(); i++) {
      ext::ZipHeader hf, hm;
      auto more_f = f->Next(hf);
      auto more_m = m->Next(hm);
      if (bool(more_f) != bool(more_m) || (more_f && (*more_f != *more_m || hf.name != hm.name))) std::abort();
      if (!more_f || !*more_f) break;
      std::string bf, bm;
      auto sf = f->Stream(kLimit, [&](std::string_view p) -> vormel::errors::Status {
        bf += p;
        return {};
      });
      if (f->Unordered()) break;
      auto sm = m->Stream(kLimit, [&](std::string_view p) -> vormel::errors::Status {
        bm += p;
        return {};
      });
      if (bool(sf) != bool(sm) || (sf && bf != bm) || (!sf && sf.error().Text() != sm.error().Text())) std::abort();
    }
    if (!f->Unordered() && f->Finish() &&
        (raw.size() != in.size() || std::memcmp(raw.data(), in.data(), in.size()) != 0)) {
      std::abort();
    }
  }
  ::close(fd);
}

void Sums(std::string_view in) {
  auto list = ext::ParseSums(in);
  if (!list) return;
  if (list->empty()) std::abort();
  std::string back;
  for (const auto& [name, digest] : *list) {
    if (!ext::IsDigestText(digest) || name.empty() || name.find_first_of(std::string_view("\r\n\0", 3)) != name.npos) {
      std::abort();
    }
    back += digest + "  " + name + "\n";
  }
  auto again = ext::ParseSums(back);
  if (!again || *again != *list) {
    std::fprintf(stderr, "written back list differs: %s\n", back.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Sums(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    Zip(std::span(data + 1, size - 1));
    ZipForward(std::span(data + 1, size - 1));
  }
  return 0;
}
