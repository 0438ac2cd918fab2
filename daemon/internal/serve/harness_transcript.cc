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

// Replay frames of the records, each followed by a line feed, the first
// frame led by its start offset, cut to the frame limit: built in one
// buffer, so a fresh view's page is copied once before the socket.
std::string ReplayFrames(std::int64_t offset, const std::vector<std::string>& records) {
  std::size_t total = protocol::ReplayOffsetBytes;
  for (const auto& r : records) total += r.size() + 1;
  const std::size_t frames = (total + protocol::MaxReplayFrame - 1) / protocol::MaxReplayFrame;
  std::string out;
  out.reserve(total + frames * protocol::PTYHeadBytes);
  std::size_t remaining = total, room = 0;
  auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (room == 0) {
        room = std::min(remaining, protocol::MaxReplayFrame);
        remaining -= room;
        out.push_back(char(protocol::PTYReplay));
        for (int i = 3; i >= 0; i--) out.push_back(char(std::uint32_t(room) >> (8 * i)));
      }
      const std::size_t n = std::min(room, bytes.size());
      out.append(bytes.substr(0, n));
      room -= n;
      bytes.remove_prefix(n);
    }
  };
  char lead[protocol::ReplayOffsetBytes];
  for (int i = 0; i < 8; i++) lead[i] = char(std::uint64_t(offset) >> (56 - 8 * i));
  put(std::string_view(lead, sizeof lead));
  for (const auto& r : records) {
    put(r);
    put("\n");
  }
  return out;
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
  ServeACPTranscriptHanding(parent, conn, std::move(tail), nullptr);
}

void ServeACPTranscriptHanding(const context::Context& parent, Stream& conn, acp_transcript::Tail tail,
                               const std::function<void(std::string)>& hand) {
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
  // The first page, or the closed frame of its failure.
  auto first = tail.Poll();
  std::string frames;
  if (first) {
    frames = ReplayFrames(first->First, first->Lines);
  } else {
    protocol::StringWriter w;
    (void)protocol::WriteClosed(w, first.error().Text());  // a string takes every frame
    frames = w.Data();
  }
  if (hand) {
    hand(std::move(frames));
  } else if (auto st = conn.Write(frames); !st) {
    return finish();
  }
  if (!first) return finish();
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
