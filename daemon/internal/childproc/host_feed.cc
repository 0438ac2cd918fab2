/*
 * Carries the root's host readings to each child over a pipe, as frames of a 4-byte big-endian
 * length followed by JSON. The root encodes a reading once, and Registry writes that frame to
 * every child's feed outside the registry lock, closing any feed whose write fails.
 * FeedHostSamples samples on a fixed schedule only while some child still has a feed. In the
 * child, AdoptHostFeed claims the inherited pipe and ReadHostFeed runs on a group thread, storing
 * each decoded reading in a HostSampleHolder that serves the latest view until it goes stale.
 */
#include "daemon/internal/childproc/host_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "daemon/internal/childproc/registry.h"

namespace vormel::childproc {

// A variable rather than a constant; the feed tests shorten it to 50 ms.
std::chrono::nanoseconds feedWriteTimeout = std::chrono::seconds(2);

errors::Result<std::string> EncodeHostSample(const os_metrics::FeedSample& s) {
  auto text = json::Marshal(s);
  if (!text) return errors::Fail(errors::Wrap("childproc: host feed: encode", text.error()));
  // Oversized JSON is refused rather than split, since the reader stops at any declared length
  // above 4096.
  if (text->size() > kMaxFeedFrame) {
    return errors::Fail(errors::New(
        fmt::format("childproc: host feed: {}-byte sample exceeds the {}-byte cap", text->size(), kMaxFeedFrame)));
  }
  std::string frame;
  // Most significant byte first: a 300-byte text gets the header bytes 0, 0, 1, 44.
  auto n = static_cast<std::uint32_t>(text->size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += *text;
  return frame;
}

namespace {

// A pipe whose reader is gone raises SIGPIPE on write; the root must get
// EPIPE instead. The signal is blocked for this thread around the write and
// a pending one is taken back before unblocking.
errors::Status WritePipeQuietly(int fd, std::string_view data, const fdpass::Deadline& deadline) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is left alone, since taking it back would swallow a
  // signal this write did not raise. sigtimedwait with a zero timeout only collects the pending
  // signal and never blocks.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  auto w = fdpass::WriteAll(fd, data, deadline);
  if (!w && errors::IsErrno(w.error(), EPIPE) && !was_pending) {
    struct timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

}  // namespace

errors::Status Child::SendHostSample(std::string_view frame) {
  // feedMu_ keeps frames from two broadcasts from interleaving on one pipe, and guards feed_
  // against a Close from another thread.
  std::lock_guard<std::mutex> l(feedMu_);
  // A closed feed counts as success, so one failed child does not fail every later broadcast.
  if (!feed_.valid()) return errors::Ok();
  // The pipe's write end is blocking; the deadline is kept by polling, and a
  // frame (at most 4100 bytes) fits the pipe buffer once there is room.
  auto w = WritePipeQuietly(feed_.fd(), frame, fdpass::After(feedWriteTimeout));
  if (!w) {
    // Any failure, whether the reader is gone or the deadline passed, closes this child's feed for
    // good, and HasFeed then reports false.
    feed_.Close();
    return errors::Fail(errors::Wrap(fmt::format("childproc: host feed: {}", username_), w.error()));
  }
  return errors::Ok();
}

bool Child::HasFeed() {
  std::lock_guard<std::mutex> l(feedMu_);
  return feed_.valid();
}

errors::Status Registry::BroadcastHostSample(const os_metrics::FeedSample& s) {
  auto frame = EncodeHostSample(s);
  if (!frame) return errors::Fail(frame.error());
  // Children are copied out under mu_ and written outside it, so a slow pipe, up to
  // feedWriteTimeout per child, does not hold up registry lookups.
  std::vector<std::shared_ptr<Child>> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, c] : children_) list.push_back(c);
  }
  errors::Status first;
  for (const auto& c : list) {
    auto s = c->SendHostSample(*frame);
    // Every child is tried; the result is the first failure, or success if all writes went
    // through.
    if (!s && first) first = s;
  }
  return first;
}

bool Registry::HasFedChild() {
  std::vector<std::shared_ptr<Child>> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, c] : children_) list.push_back(c);
  }
  for (const auto& c : list) {
    if (c->HasFeed()) return true;
  }
  return false;
}

void Registry::FeedHostSamples(const context::Context& ctx,
                               const std::function<std::pair<os_metrics::FeedSample, bool>()>& sample,
                               std::chrono::nanoseconds interval) {
  if (!sample || interval <= std::chrono::nanoseconds::zero()) return;
  auto next = context::Clock::now();
  for (;;) {
    // The sampler, and the programs behind it, run only while some child
    // listens.
    if (HasFedChild()) {
      auto [s, ok] = sample();
      if (ok && s.ReadsSomething()) {
        if (auto b = BroadcastHostSample(s); !b) log::Warn("childproc: host feed", {{"err", b.error()}});
      }
    }
    next += interval;
    auto left = next - context::Clock::now();
    // The schedule is fixed-rate. If a round overran, say next fell 2 s in the past, the schedule
    // restarts from now with no wait instead of running the missed rounds back to back.
    if (left < std::chrono::nanoseconds::zero()) {
      next = context::Clock::now();
      left = std::chrono::nanoseconds::zero();
    }
    if (ctx.WaitFor(left)) return;
  }
}

// ---- The child's side ----

void HostSampleHolder::StoreFeed(const os_metrics::FeedSample& s) {
  // The view is computed before mu_ is taken, so only the swap is locked. Without a view, disk
  // entries are hidden.
  protocol::HostStats view = view_ ? view_(s) : os_metrics::HideDisks(s);
  std::lock_guard<std::mutex> l(mu_);
  last_ = std::move(view);
  at_ = now();
}

std::pair<protocol::HostStats, bool> HostSampleHolder::Sample() {
  std::lock_guard<std::mutex> l(mu_);
  // Stale means strictly older than kFeedStale: a reading 90 s old still counts, one 91 s old does
  // not.
  if (!at_ || now() - *at_ > kFeedStale) return {protocol::HostStats{}, false};
  return {last_, true};
}

std::optional<fdpass::File> AdoptHostFeed(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // EBADF means nothing is open at that number, which is refused silently; other fstat failures
    // are logged.
    if (errno != EBADF) {
      log::Warn("vormeld: host feed: cannot stat the inherited descriptor",
                {{"fd", fd}, {"err", errors::FromErrno(errno)}});
    }
    return std::nullopt;
  }
  if (!S_ISFIFO(st.st_mode)) {
    log::Warn("vormeld: host feed: descriptor is not the parent's pipe; reporting no metrics",
              {{"fd", fd}, {"mode", fmt::format("{:o}", st.st_mode & S_IFMT)}});
    return std::nullopt;
  }
  // Holders and other programs this child starts must not inherit it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    log::Warn("vormeld: host feed: cannot claim the inherited descriptor",
              {{"fd", fd}, {"err", errors::FromErrno(errno)}});
    return std::nullopt;
  }
  return fdpass::File(fd, "vormeld-host-feed");
}

namespace {

// Reads exactly buf; false at the end of the feed, a read error (logged
// with what) or the context's end.
enum class ReadOutcome { kOk, kEnd, kError };

// Poll comes first in each round, so the context can end a read that would otherwise block. A poll
// that is not ready, EBADF or a zero read counts as the feed's end, and a frame cut short by it is
// dropped.
ReadOutcome ReadExact(const context::Context& ctx, int fd, std::span<char> buf, errors::Error* err) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = context::Poll(ctx, fd, POLLIN);
    if (!r) {
      *err = r.error();
      return ReadOutcome::kError;
    }
    if (*r != context::PollResult::kReady) return ReadOutcome::kEnd;
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EBADF) return ReadOutcome::kEnd;
      *err = errors::FromErrno(errno);
      return ReadOutcome::kError;
    }
    if (n == 0) return ReadOutcome::kEnd;
    got += static_cast<std::size_t>(n);
  }
  return ReadOutcome::kOk;
}

}  // namespace

void ReadHostFeed(const context::Context& ctx, int fd, HostSampleHolder& holder) {
  for (;;) {
    char head[4];
    errors::Error err;
    auto r = ReadExact(ctx, fd, head, &err);
    if (r == ReadOutcome::kError) log::Warn("vormeld: host feed: read", {{"err", err}});
    if (r != ReadOutcome::kOk) return;
    auto b = reinterpret_cast<const unsigned char*>(head);
    std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    // A length of zero or over 4096 (0, 0, 0x10, 0x01 gives 4097) means the framing can no longer
    // be trusted, so reading stops. A body that only fails to parse is skipped below, and the next
    // frame still lines up.
    if (n == 0 || n > kMaxFeedFrame) {
      log::Warn("vormeld: host feed: refusing a framed sample", {{"declared", n}, {"max", kMaxFeedFrame}});
      return;
    }
    std::string body(n, '\0');
    r = ReadExact(ctx, fd, body, &err);
    if (r == ReadOutcome::kError) log::Warn("vormeld: host feed: read sample", {{"err", err}});
    if (r != ReadOutcome::kOk) return;
    os_metrics::FeedSample s;
    if (auto d = json::Unmarshal(body, s); !d) {
      log::Warn("vormeld: host feed: decode", {{"err", d.error()}});
      continue;
    }
    holder.StoreFeed(s);
  }
}

std::shared_ptr<HostSampleHolder> InstallHostSampler(context::Group& group, int fd, HostSampleHolder::View view) {
  auto file = AdoptHostFeed(fd);
  if (!file) return nullptr;
  auto holder = std::make_shared<HostSampleHolder>(std::move(view));
  auto shared_file = std::make_shared<fdpass::File>(std::move(*file));
  // The task shares the holder with the caller and closes the file once ReadHostFeed returns,
  // whatever stopped it.
  auto started = group.Go([holder, shared_file](const context::Context& ctx) {
    ReadHostFeed(ctx, shared_file->fd(), *holder);
    shared_file->Close();
  });
  // A task that cannot start gives no holder, and so no metrics.
  if (!started) return nullptr;
  return holder;
}

}  // namespace vormel::childproc
