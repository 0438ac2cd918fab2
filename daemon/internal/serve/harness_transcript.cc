// An ACP harness's transcript as clients see it: pages and last records for
// harness.read, a tail that follows new records while the harness lives,
// and the transcript served to a PTY relay as a holder's output.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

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

void AppendHead(std::string& out, std::uint8_t type, std::size_t n) {
  out.push_back(char(type));
  for (int i = 3; i >= 0; i--) out.push_back(char(std::uint32_t(n) >> (8 * i)));
}

// The records each followed by a line feed, appended.
template <class Lines>
void AppendRecords(std::string& out, const Lines& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.size() + 1;
  out.reserve(out.size() + n);
  for (const auto& r : records) {
    out.append(reinterpret_cast<const char*>(r.data()), r.size());
    out += '\n';
  }
}

// Frames of type over bytes, each at most limit bytes, the first led by
// lead; at least one frame even when both are empty.
void AppendCut(std::string& out, std::uint8_t type, std::string_view lead, std::string_view bytes, std::size_t limit) {
  const std::size_t first = std::min(bytes.size(), limit - lead.size());
  AppendHead(out, type, lead.size() + first);
  out += lead;
  out += bytes.substr(0, first);
  for (std::size_t at = first; at < bytes.size(); at += limit) {
    const std::string_view part = bytes.substr(at, limit);
    AppendHead(out, type, part.size());
    out += part;
  }
}

// The frames of records: written straight after their head when they fit
// in one frame (a fresh view's page nearly always does), else cut.
template <class Lines>
void AppendFramed(std::string& out, std::uint8_t type, std::string_view lead, const Lines& records, std::size_t limit) {
  const std::size_t at = out.size();
  AppendHead(out, type, 0);
  out += lead;
  AppendRecords(out, records);
  const std::size_t n = out.size() - at - protocol::PTYHeadBytes;
  if (n <= limit) {
    for (int i = 0; i < 4; i++) out[at + 1 + std::size_t(i)] = char(std::uint32_t(n) >> (8 * (3 - i)));
    return;
  }
  const std::string bytes = out.substr(at + protocol::PTYHeadBytes + lead.size());
  out.resize(at);
  AppendCut(out, type, lead, bytes, limit);
}

void AppendClosed(std::string& out, std::string_view reason) {
  protocol::StringWriter w;
  (void)protocol::WriteClosed(w, reason);  // a string takes every write
  out += w.Data();
}

// The transcript's frames as a holder sends them, made on the reader's
// thread: the first page as a replay led by its first line's number, each
// later page as live frames, a closed frame at the end; what is written to
// it (the relay's lead, forwarded input) is dropped. Close ends a read that
// waits for the next page.
class TranscriptConn final : public pty_serve::Conn {
 public:
  TranscriptConn(const context::Context& parent, acp_transcript::Tail tail, TranscriptPages first_page)
      : tail_(std::move(tail)), first_page_(std::move(first_page)) {
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TranscriptConn() override { cancel_(); }

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto next = Next();
    if (!next) return errors::Fail(errors::ErrEOF);
    const std::size_t n = std::min(buf.size(), next->size());
    std::copy_n(next->data(), n, buf.data());
    at_ += n;
    return n;
  }
  errors::Status Write(std::string_view) override { return errors::Ok(); }
  void Close() override { cancel_(); }
  bool Swap(std::string& buf) override {
    if (!Next() || at_ != 0) return false;
    buf.swap(pending_);
    pending_.clear();
    at_ = 0;
    return true;
  }

  // The bytes not read yet, whole frames when none of them were, waiting
  // for the next page when there are none; none at the end.
  std::optional<std::string_view> Next() {
    while (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
      if (!Produce()) return std::nullopt;
    }
    return std::string_view(pending_).substr(at_);
  }
  void Consumed(std::size_t n) { at_ += n; }

 private:
  // The next frames into pending_; false once nothing follows.
  bool Produce() {
    if (ended_ || ctx_.Done()) return false;
    if (!replayed_) {
      replayed_ = true;
      if (first_page_) return Replay();
      auto first = tail_.Poll();
      if (!first) return Closing(first.error().Text());
      AppendFramed(pending_, protocol::PTYReplay, Lead(first->First), first->Lines, protocol::MaxReplayFrame);
      return true;
    }
    auto w = tail_.Wait(ctx_);
    if (ctx_.Done()) return false;
    if (!w) return Closing(w.error().Text());
    if (w->ended) return Closing("shell exited");
    AppendFramed(pending_, protocol::PTYLive, {}, w->page.Lines, kLiveChunk);
    return true;
  }
  static std::string Lead(std::int64_t first) {
    std::string lead(protocol::ReplayOffsetBytes, '\0');
    for (int i = 0; i < 8; i++) lead[std::size_t(i)] = char(std::uint64_t(first) >> (56 - 8 * i));
    return lead;
  }
  // The first page framed from the lines as read, the tail moved past them
  // as its own poll would.
  bool Replay() {
    auto p = first_page_(tail_.Next, tail_.Max);
    if (!p) return Closing(p.error().Text());
    if (!p->Lines.empty()) tail_.Next = p->FirstLine + std::int64_t(p->Lines.size());
    AppendFramed(pending_, protocol::PTYReplay, Lead(p->FirstLine), p->Lines, protocol::MaxReplayFrame);
    return true;
  }
  bool Closing(std::string_view reason) {
    ended_ = true;
    AppendClosed(pending_, reason);
    return true;
  }

  acp_transcript::Tail tail_;
  TranscriptPages first_page_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::string pending_;
  std::size_t at_ = 0;
  bool replayed_ = false, ended_ = false;
};

}  // namespace

std::string JoinRecords(const std::vector<std::string>& records) {
  std::string out;
  AppendRecords(out, records);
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
                                                             std::function<bool()> status_live,
                                                             TranscriptPages* pages) const {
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
  if (pages != nullptr) {
    *pages = [backend, dir = *dir](std::int64_t from, int max) {
      return backend->HarnessTranscriptPage(dir, from, max);
    };
  }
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

std::shared_ptr<pty_serve::Conn> NewTranscriptConn(const context::Context& ctx, acp_transcript::Tail tail,
                                                   TranscriptPages first_page) {
  return std::make_shared<TranscriptConn>(ctx, std::move(tail), std::move(first_page));
}

void ServeACPTranscript(const context::Context& parent, Stream& conn, acp_transcript::Tail tail) {
  auto [ctx, cancel] = context::WithCancel(parent);
  TranscriptConn frames(ctx, std::move(tail), {});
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
  if (!drain) {
    // Nothing would see the other end go: a view that never ends.
    conn.Close();
    return;
  }
  for (;;) {
    auto next = frames.Next();
    if (!next || !conn.Write(*next)) break;
    frames.Consumed(next->size());
  }
  cancel();
  conn.Close();
  drain->Join();
}

}  // namespace vormel::serve
