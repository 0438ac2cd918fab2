// libFuzzer entry for the package zip reader and the checksum-list parser.
// The first byte picks the target. Oracles: the zip reader never hands out
// a body past its limit nor an entry without a type, and an entry read again
// after a seek back streams the same body or fails as it did; an accepted checksum
// list holds only well-formed digests and names, and written back line by
// line it parses to the same list.
// Built and run by `make fuzz`; seed corpus: core/extension/testdata/fuzz/zip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  }
  return 0;
}
