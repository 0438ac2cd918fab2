// History appends (marshal, a no-follow open of the month file, one write,
// close) against a plain open, append, write and close of the same lines,
// in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/message_history/message_history.h"

namespace vormel::message_history {
namespace {

protocol::HistoryEntry Entry() {
  protocol::Message m;
  m.v = 1, m.id = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VW", m.kind = "text";
  m.from = {"ann@box/s:build", "0123456789abcdef"}, m.class_ = "agent", m.client = "mcp";
  m.to = {"ann@box/h:2026-03-01-demo/coder", ""};
  m.body = "please look at the failing test in api_test.go and tell me what you find";
  m.at = "2026-03-05T14:07:09Z", m.ttl_s = 86400;
  return {.type = "message", .at = m.at, .message = m};
}

void BM_HistoryAppend(benchmark::State& state) {
  testsupport::TempDir tmp;
  Store store([dir = tmp.path()]() -> errors::Result<std::string> { return dir; });
  const auto e = Entry();
  for (auto _ : state) {
    if (!store.Append(e)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_HistoryAppend);

// The floor: the same line, already encoded, with open, write and close.
void BM_PlainOpenAppendClose(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("03.jsonl");
  auto line = json::Marshal(Entry());
  std::string text = *line + "\n";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_PlainOpenAppendClose);

// The same with the line encoded each time, as the store must.
void BM_PlainMarshalOpenAppendClose(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("03.jsonl");
  const auto e = Entry();
  for (auto _ : state) {
    auto line = json::Marshal(e);
    line->push_back('\n');
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line->data(), line->size()) != ssize_t(line->size())) state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_PlainMarshalOpenAppendClose);

}  // namespace
}  // namespace vormel::message_history
