// libFuzzer entry for what the quota readers take from outside: an account's
// harness-quota.json, Claude Code's usage answer, Kimi's usage body, Grok's
// log and the stamps in them. The first byte picks the reader. Oracles: no
// reader yields a number that is not finite or a negative share; a record
// the writer wrote reads back and writes again the same; printable text has no
// control byte and at most 300 runes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/harness_quota/readers.h"
#include "daemon/internal/harness_quota/record.h"

using namespace vormel;
namespace hq = vormel::harness_quota;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckWindows(const std::vector<hq::window>& ws) {
  for (const auto& w : ws) {
    if (!std::isfinite(w.Percent) || w.Percent < 0) Fail("a window's share is not a finite share");
  }
}

void CheckRow(const protocol::HarnessQuota& row) {
  for (const auto& w : row.windows) {
    if (!std::isfinite(w.percent) || w.percent < 0) Fail("a row's share is not a finite share");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view rest = in.Rest();
  switch (pick % 5) {
    case 0: {
      const std::string dir = Scratch().Fresh();
      const std::string path = dir + "/harness-quota.json";
      testsupport::PutFile(path, rest);
      auto rec = hq::ReadRecord(path);
      (void)hq::RecordDueAt(path, hq::ZeroTime());
      if (!rec) break;
      for (const auto& row : rec->harnesses) CheckRow(row);
      (void)hq::DueAt(*rec);
      const std::string again = dir + "/again.json";
      if (!hq::WriteRecord(again, *rec)) break;  // a record the writer refuses is not written
      // The writer orders and caps what it writes, so the test is that its
      // own output reads back and writes again unchanged.
      auto back = hq::ReadRecord(again);
      if (!back) Fail("a written record does not read back");
      const std::string twice = dir + "/twice.json";
      if (!hq::WriteRecord(twice, *back)) Fail("a record read back from the writer is refused");
      auto back2 = hq::ReadRecord(twice);
      if (!back2 || *json::Marshal(*back2) != *json::Marshal(*back)) Fail("a written record reads back differently");
      break;
    }
    case 1: {
      CheckRow(hq::parseUsage(rest));
      if (auto ws = hq::parseRateLimits(rest)) CheckWindows(*ws);
      break;
    }
    case 2: {
      if (auto ws = hq::KimiWindows(rest)) CheckWindows(*ws);
      break;
    }
    case 3: {
      const std::string path = Scratch().Fresh() + "/grok.log";
      testsupport::PutFile(path, rest);
      if (auto line = hq::NewestGrokLine(path, hq::ZeroTime())) {
        if (!std::isfinite(line->Used) || !std::isfinite(line->Cap))
          Fail("a Grok line holds a number that is not finite");
      }
      break;
    }
    default: {
      (void)hq::ParseStamp(rest);
      (void)hq::ParseTime(rest);
      const std::string p = hq::printable(rest);
      std::size_t runes = 0;
      for (unsigned char c : p) {
        if (c < 0x20 || c == 0x7f) Fail("printable text holds a control byte");
        if ((c & 0xc0) != 0x80) runes++;
      }
      if (runes > 300) Fail("printable text is over 300 runes");
      break;
    }
  }
  return 0;
}
