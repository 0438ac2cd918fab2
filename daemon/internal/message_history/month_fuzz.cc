// libFuzzer entry for reading a month file back, whatever the account's
// file holds. The input is the file. Oracles: a read that succeeds returns
// at most one entry per line; every entry encodes, and the encoding read
// again encodes to the same bytes; a file without a line at the bound
// never fails to read.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/message_history/message_history.h"

using namespace vormel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testsupport::FuzzFolder folder;
  const std::string dir = folder.Fresh("history");
  if (::mkdir((dir + "/2026").c_str(), 0700) != 0) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  testsupport::PutFile(dir + "/2026/03.jsonl", text);
  message_history::Store store([dir]() -> errors::Result<std::string> { return dir; });
  auto got = store.Entries(std::chrono::system_clock::time_point{});
  if (!got) {
    if (size < message_history::kMaxLine) std::abort();  // only an overlong line may fail
    return 0;
  }
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (got->size() > lines) std::abort();
  for (const auto& e : *got) {
    auto once = json::Marshal(e);
    if (!once) std::abort();
    protocol::HistoryEntry back;
    if (!json::Unmarshal(*once, back)) std::abort();
    auto twice = json::Marshal(back);
    if (!twice || *twice != *once) std::abort();
  }
  return 0;
}
