// An ACP harness's transcript as clients see it: pages and last records for
// harness.read, a tail that follows new records while the harness lives,
// and the transcript served to a PTY relay as a holder's output.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/context/context.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/serve/harness_serve.h"

namespace vormel::serve {

const errors::Error ErrNoTranscripts = errors::New("broker: this harness backend reads no acp transcript");

namespace {

// Live output is cut below the frame limit.
constexpr std::size_t kLiveChunk = 0xFF0000;
// The backend is asked whether the harness lives at most this often.
constexpr auto kLiveRecheck = std::chrono::seconds(5);

std::vector<std::string> LinesOf(const tenant_types::HistoryPage& p) {
  std::vector<std::string> out;
  out.reserve(p.Lines.size());
  for (const auto& l : p.Lines) out.emplace_back(l.begin(), l.end());
  return out;
}

errors::Status WriteLiveChunks(Stream& w, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kLiveChunk);
    if (auto st = protocol::WritePTYFrame(w, protocol::PTYLive, bytes.substr(0, n)); !st) return st;
    bytes.remove_prefix(n);
  }
  return errors::Ok();
}

// Replay frames of the bytes, the first led by its start offset, cut to
// the frame limit.
errors::Status WriteReplay(Stream& w, std::int64_t offset, std::string_view bytes) {
  std::string lead(protocol::ReplayOffsetBytes, '\0');
  for (int i = 0; i < 8; i++) lead[std::size_t(i)] = char(std::uint64_t(offset) >> (56 - 8 * i));
  const std::size_t first = std::min(bytes.size(), protocol::MaxReplayFrame - protocol::ReplayOffsetBytes);
  if (auto st = protocol::WritePTYFrame(w, protocol::PTYReplay, lead + std::string(bytes.substr(0, first))); !st) {
    return st;
  }
  for (std::size_t at = first; at < bytes.size(); at += protocol::MaxReplayFrame) {
    if (auto st = protocol::WritePTYFrame(w, protocol::PTYReplay, bytes.substr(at, protocol::MaxReplayFrame)); !st) {
      return st;
    }
  }
  return errors::Ok();
}

}  // namespace

std::string JoinRecords(const std::vector<std::string>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.size() + 1;
  std::string out;
  out.reserve(n);
  for (const auto& r : records) {
    out += r;
    out += '\n';
  }
  return out;
}

errors::Result<tenant_types::HistoryPage> TranscriptView::Page(std::string_view ref, std::int64_t from,
                                                               std::int64_t max) const {
  if (backend_ == nullptr) return errors::Fail(ErrNoTranscripts);
  return backend_->HarnessTranscript(account_, ref, from, max);
}

errors::Result<std::vector<std::string>> TranscriptView::LastRecords(std::string_view ref, std::int64_t n) const {
  if (n <= 0) return std::vector<std::string>{};
  auto head = Page(ref, 0, 0);
  if (!head) return errors::Fail(head.error());
  auto page = Page(ref, std::max<std::int64_t>(head->TotalLines - n, 0), n);
  if (!page) return errors::Fail(page.error());
  const auto count = std::int64_t(page->Lines.size());
  if (count == 0 || page->FirstLine + count >= page->TotalLines) return LinesOf(*page);
  // The transcript grew between the reads: its new end.
  auto again = Page(ref, page->TotalLines - count, count);
  if (!again) return errors::Fail(again.error());
  return LinesOf(*again);
}

errors::Result<acp_transcript::Tail> TranscriptView::NewTail(std::string_view ref, std::int64_t next, int max,
                                                             std::function<bool()> status_live) const {
  if (backend_ == nullptr) return errors::Fail(ErrNoTranscripts);
  auto dir = backend_->HarnessTranscriptDir(account_, ref);
  if (!dir) return errors::Fail(dir.error());
  spawn::HarnessTranscripts* backend = backend_;
  acp_transcript::Tail t;
  t.Read = [backend, dir = *dir](std::int64_t from, int max) -> errors::Result<acp_transcript::PageRead> {
    auto p = backend->HarnessTranscriptPage(dir, from, max);
    if (!p) return errors::Fail(p.error());
    return acp_transcript::PageRead{LinesOf(*p), p->TotalLines, p->FirstLine};
  };
  // The record file is cheap and read at every poll without news; the
  // backend's answer only every few seconds.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  t.Live = [backend, dir = *dir, last, status_live = std::move(status_live)] {
    if (!backend->HarnessRecordLive(dir)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < kLiveRecheck) return true;
    *last = now;
    return status_live ? status_live() : true;
  };
  t.Next = next;
  t.Max = max;
  return t;
}

void ServeACPTranscript(const context::Context& parent, Stream& conn, acp_transcript::Tail tail) {
  auto [ctx, cancel] = context::WithCancel(parent);
  // What the relay writes (its lead, forwarded input) is dropped; its end
  // ends the server.
  auto drain = context::Thread::Start(ctx, [&conn, cancel = cancel](const context::Context&) {
    char buf[4096];
    for (;;) {
      auto n = conn.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
    }
    cancel();
  });
  auto finish = [&] {
    cancel();
    conn.Close();
    if (drain) drain->Join();
  };
  auto first = tail.Poll();
  if (!first) {
    (void)protocol::WriteClosed(conn, first.error().Text());  // the end either way
    return finish();
  }
  if (auto st = WriteReplay(conn, first->First, JoinRecords(first->Lines)); !st) return finish();
  for (;;) {
    auto w = tail.Wait(ctx);
    if (ctx.Done()) return finish();
    if (!w) {
      (void)protocol::WriteClosed(conn, w.error().Text());  // the end either way
      return finish();
    }
    if (w->ended) {
      (void)protocol::WriteClosed(conn, "shell exited");  // the end either way
      return finish();
    }
    if (auto st = WriteLiveChunks(conn, JoinRecords(w->page.Lines)); !st) return finish();
  }
}

}  // namespace vormel::serve
