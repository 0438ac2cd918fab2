/*
 * Checks and encodes transcript records as one-line JSON, keeps a viewer socket from hanging on a
 * reader that stopped reading, and pages through a growing transcript. Encode runs
 * Record::Validate before marshalling, so only valid records become lines. StallGuard's Write and
 * Stalled share an atomic stalled flag: once a write overruns its limit, stall sets it and runs
 * the callback once, and every later Write fails before touching the socket. Tail::Poll moves Next
 * past each page it reads, and Tail::Wait repeats Poll until lines arrive, Live reports the
 * harness stopped, or the context ends.
 */
#include "daemon/internal/acp_transcript/acp_transcript.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"

namespace vormel::acp_transcript {

const errors::Error ErrInvalidRecord = errors::New("acp_transcript: invalid record");
const errors::Error ErrViewerStalled = errors::New("acp_transcript: the viewer stopped reading");

namespace {

// A kind is 1 to 64 characters, starts with a lowercase letter and then holds only lowercase
// letters, digits and hyphens; "turn-end" passes, "Turn" and "1turn" fail.
bool kindOK(std::string_view k) {
  if (k.empty() || k.size() > 64 || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string Stamp(std::chrono::system_clock::time_point t) {
  return gotime::FormatRFC3339Nano(gotime::Time::FromSystem(t).UTC());
}

errors::Status Record::Validate() const {
  // at only has to parse as RFC 3339, so a time with any offset is accepted, not just the UTC form
  // that Stamp writes.
  if (!gotime::ParseRFC3339(at)) {
    return errors::Fail(gofmt::Errorf("%w: at %q is not an RFC 3339 time", ErrInvalidRecord, at));
  }
  if (!kindOK(kind)) return errors::Fail(gofmt::Errorf("%w: kind %q", ErrInvalidRecord, kind));
  if (kind == "update" && update.empty()) {
    return errors::Fail(gofmt::Errorf("%w: an update record carries the update", ErrInvalidRecord));
  }
  if (replayed < 0 || turn < 0) {
    return errors::Fail(gofmt::Errorf("%w: replayed %d, turn %d", ErrInvalidRecord, replayed, turn));
  }
  if (kind == "permission-request" && (permission.empty() || options.empty())) {
    return errors::Fail(gofmt::Errorf("%w: a permission request names its request and its options", ErrInvalidRecord));
  }
  if (kind == "permission-answer") {
    if (permission.empty())
      return errors::Fail(gofmt::Errorf("%w: a permission answer names its request", ErrInvalidRecord));
    // "cancelled" needs no option, "selected" needs a non-empty one, and any other outcome fails.
    if (!(outcome == "cancelled" || (outcome == "selected" && !option.empty()))) {
      return errors::Fail(gofmt::Errorf("%w: outcome %q, option %q", ErrInvalidRecord, outcome, option));
    }
  }
  return errors::Ok();
}

errors::Result<std::string> Encode(const Record& r) {
  // Validation comes first, so an invalid record never reaches the marshaller; both kinds of
  // failure carry ErrInvalidRecord through %w.
  if (auto st = r.Validate(); !st) return errors::Fail(st.error());
  auto text = json::Marshal(r);
  if (!text) return errors::Fail(gofmt::Errorf("%w: %v", ErrInvalidRecord, text.error()));
  return text;
}

StallGuard::StallGuard(int fd, std::chrono::nanoseconds limit, std::function<void()> on_stall)
    : fd_(fd), limit_(limit), on_stall_(std::move(on_stall)) {
  // A blocking send then waits in the kernel for at most the limit.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit_).count();
  // The limit is split into seconds and microseconds, e.g. 1500 ms gives 1500000 us, so tv_sec 1
  // and tv_usec 500000.
  timeval tv{.tv_sec = us / 1000000, .tv_usec = us % 1000000};
  // An all-zero SO_SNDTIMEO means no timeout, so a limit under one microsecond is raised to 1 us
  // instead of letting send block forever.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void StallGuard::stall() {
  // The flag is set before call_once, so other writers fail at once even while the callback is
  // still running; call_once keeps the callback to one run.
  stalled_.store(true);
  std::call_once(once_, [&] {
    if (on_stall_) on_stall_();
  });
}

errors::Result<std::size_t> StallGuard::Write(std::string_view data) {
  // The first check lets writers after a stall fail without queueing behind a writer blocked in
  // send; the second catches a stall that happened while this one waited for the lock.
  if (stalled_.load()) return errors::Fail(ErrViewerStalled);
  std::lock_guard lk(mu_);
  if (stalled_.load()) return errors::Fail(ErrViewerStalled);
  // One deadline covers the whole data, not each send call.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::size_t done = 0;
  while (done < data.size()) {
    // Blocking (within the send timeout) unless the socket is non-blocking.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      // A partial send past the deadline still stalls, even though bytes moved; a send that
      // finishes the data succeeds even if late.
      if (done < data.size() && std::chrono::steady_clock::now() >= deadline) {
        stall();
        return errors::Fail(ErrViewerStalled);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Hard socket errors come back as errno errors and do not mark the guard stalled.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errors::Fail(errors::FromErrno(errno));
    // Reached on EAGAIN, either a blocking send that hit its timeout or a full non-blocking
    // buffer; no time left means stalled.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stall();
      return errors::Fail(ErrViewerStalled);
    }
    pollfd p{fd_, POLLOUT, 0};
    // The extra millisecond keeps poll's whole-millisecond timeout from waking just before the
    // deadline, and the cap keeps it within int. A poll that times out only sends the loop back to
    // send and the deadline check.
    if (::poll(&p, 1, int(std::min<std::int64_t>(left.count() + 1, 1 << 30))) < 0 && errno != EINTR) {
      return errors::Fail(errors::SyscallError("poll", errno));
    }
  }
  return done;
}

errors::Result<Page> Tail::Poll() {
  // A failed read returns before Next changes, so the position is kept.
  auto r = Read(Next, Max);
  if (!r) return errors::Fail(r.error());
  Page p{.First = r->first, .Lines = std::move(r->lines), .Total = r->total};
  // An empty page leaves Next unchanged and Gap false. Otherwise, with Next 10, First 40 and 4
  // lines: Gap is true and Next becomes 44.
  if (!p.Lines.empty()) {
    p.Gap = Next < p.First;
    Next = p.First + std::int64_t(p.Lines.size());
  }
  return p;
}

errors::Result<Waited> Tail::Wait(const context::Context& ctx) {
  const auto every = Every > std::chrono::nanoseconds(0) ? Every : std::chrono::milliseconds(100);
  for (;;) {
    auto p = Poll();
    if (!p) return errors::Fail(p.error());
    if (!p->Lines.empty()) return Waited{.page = std::move(*p)};
    // Live is asked only after an empty poll. If the harness stopped, one more poll collects lines
    // written as it stopped; ended is set only when that poll is empty too, so the caller gets the
    // last lines first and the end on a later Wait. Without Live, only lines or the context end
    // the loop.
    if (Live && !Live()) {
      auto last = Poll();
      if (!last) return errors::Fail(last.error());
      const bool ended = last->Lines.empty();
      return Waited{.page = std::move(*last), .ended = ended};
    }
    // When the wait ends through the context, its error is returned.
    if (ctx.WaitFor(every)) return errors::Fail(ctx.Err());
  }
}

}  // namespace vormel::acp_transcript
