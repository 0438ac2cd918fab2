// libFuzzer entry for the big files of a session folder as the daemon reads
// them without the holder: the output ring ("scrollback"), the transcript's
// lines, index and time files, a page of the transcript, a search, and the
// writer's repair of a transcript it reopens. Layout: a choice byte, a flag
// byte, then the ring file, the lines file, the index and the time file
// (each a two-byte length and the bytes), an offset, a count and the search
// text. Flags put a valid magic and checksum on the ring header, an origin
// of 0 on the index, and small read windows on the search, so the inputs
// get past the checks they could not guess. Oracles: nothing read comes
// from outside the files (what comes back is bounded by their sizes and by
// the request), spans lie within their line, and a record the writer
// appends after its repair is the one a page read finds at its number.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/osys/osys.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/history_search/search.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/transcript/transcript.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

constexpr std::uint8_t kValidRing = 1, kOriginZero = 2, kSmallWindows = 4;

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

std::string RingFile(std::string_view in, std::uint8_t flags) {
  std::string ring(in);
  if ((flags & kValidRing) && ring.size() >= 28) {
    ring.replace(0, 8, std::string_view("VRNG\0\0\0\1", 8));
    const auto crc = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(ring.data()), 24));
    for (int i = 0; i < 4; ++i) ring[std::size_t(24 + i)] = char(crc >> (24 - 8 * i));
  }
  return ring;
}

std::string IndexFile(std::string_view in, std::uint8_t flags) {
  std::string idx(in);
  if ((flags & kOriginZero) && idx.size() >= 8) idx.replace(0, 8, std::string(8, '\0'));
  return idx;
}

std::size_t Sum(const std::vector<tenant::session::Bytes>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::uint8_t flags = in.Byte();
  const std::string folder = Scratch().Fresh();
  const std::string ring = RingFile(in.Part(), flags);
  const std::string lines(in.Part());
  const std::string index = IndexFile(in.Part(), flags);
  const std::string times(in.Part());
  const auto offset = std::int64_t(in.Number(8));
  const auto count = std::int64_t(in.Number(2));
  const std::string text(in.Rest());
  testsupport::PutFile(folder + "/scrollback", ring);
  testsupport::PutFile(folder + "/transcript", lines);
  testsupport::PutFile(folder + "/transcript.idx", index);
  if (!times.empty()) testsupport::PutFile(folder + "/transcript.times", times);

  switch (pick % 5) {
    case 0: {
      auto tail = tenant::session::ReadRingTail(folder);
      if (tail && tail->size() + 64 > ring.size() && !tail->empty()) std::abort();
      break;
    }
    case 1: {
      auto snap = tenant::session::ReadRingSince(folder, offset);
      if (!snap) break;
      if (!snap->Data.empty() && snap->Data.size() + 64 > ring.size()) std::abort();
      if (snap->Baseline < 0 || snap->Baseline > snap->Total) std::abort();
      break;
    }
    case 2: {
      auto page = tenant::session::ReadTranscriptPage(folder, offset, count);
      if (!page) break;
      if (std::int64_t(page->lines.size()) > count || Sum(page->lines) > lines.size()) std::abort();
      break;
    }
    case 3: {
      history_search::Limits limits = history_search::DefaultLimits;
      if (flags & kSmallWindows) {
        limits = {.ChunkBytes = 64, .RecordBytes = 128, .ScanBytes = 4096, .WireBytes = 4096, .LineBytes = 48};
      }
      osys::Override<decltype(tenant::session::searchLimits)> small(tenant::session::searchLimits, limits);
      protocol::SessionSearchRequest req{.sid = "s", .query = text, .max_matches = count % 64};
      if (req.query.empty() || !req.Validate()) break;
      auto res = tenant::session::searchTranscript(context::Background(), folder, req);
      if (!res) break;
      if (std::int64_t(res->matches.size()) > req.Limit()) std::abort();
      for (const auto& m : res->matches) {
        if (std::int64_t(m.text.size()) > limits.LineBytes || m.text.size() > lines.size()) std::abort();
        for (const auto& s : m.spans) {
          if (s.size() != 2 || s[0] < 0 || s[0] > s[1] || std::size_t(s[1]) > m.text.size()) std::abort();
        }
      }
      break;
    }
    case 4: {
      auto w = transcript::Writer::Create(folder + "/transcript");
      if (!w) break;
      const std::int64_t line = (*w)->Origin() + (*w)->Lines();
      if (!(*w)->AppendRecord("fuzz-marker") || !(*w)->Close()) break;
      auto page = tenant::session::ReadTranscriptPage(folder, line, 1);
      if (!page || page->first != line || page->lines.size() != 1) std::abort();
      if (std::string_view(reinterpret_cast<const char*>(page->lines[0].data()), page->lines[0].size()) !=
          "fuzz-marker") {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
