// libFuzzer entry for the tar reader: the input is read as an uncompressed
// tar stream, every member's data read whole. Oracles: no member hands out
// more bytes than its header's size, and once an error comes it stays.
// Built by hand with a clang whose standard library has std::expected, from
// the repository root:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     core/archive/tar_fuzz.cc core/archive/tar.cc core/protocol/stream.cc core/errors/errors.cc -lfmt
// Seed corpus: the decompressed archives of core/archive/testdata/hostile.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/archive/tar.h"
#include "core/protocol/stream.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  protocol::StringReader src(std::string(reinterpret_cast<const char*>(data), size));
  archive::TarReader tr(src);
  char buf[700];
  for (int members = 0; members < 10000; members++) {
    auto hdr = tr.Next();
    if (!hdr) {
      if (!hdr.error().SameAs(errors::ErrEOF) && tr.Next()) {
        std::fprintf(stderr, "an error did not stay\n");
        std::abort();
      }
      return 0;
    }
    std::int64_t got = 0;
    for (;;) {
      auto n = tr.Read(buf);
      if (!n) break;
      got += std::int64_t(*n);
    }
    if (got > hdr->size) {
      std::fprintf(stderr, "member %s gave %lld bytes for size %lld\n", hdr->name.c_str(), (long long)got,
                   (long long)hdr->size);
      std::abort();
    }
  }
  return 0;
}
