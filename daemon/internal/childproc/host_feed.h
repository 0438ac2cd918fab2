// The host feed: the root parent's latest host reading, framed on a pipe
// that every child inherits as descriptor 4 (a 4-byte big-endian length of
// 1 to 4096, then the reading's JSON). The root side writes one frame per
// reading to each child; the child side keeps the latest reading, reduced
// to what its account may see, and lets it go stale after 90 s.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::childproc {

inline constexpr std::size_t kMaxFeedFrame = 4096;
inline constexpr std::chrono::seconds kFeedStale{90};
extern std::chrono::nanoseconds feedWriteTimeout;  // 2 s

// One frame, or an error for a reading too large for one.
errors::Result<std::string> EncodeHostSample(const os_metrics::FeedSample& s);

// Keeps the latest reading of the feed in a child.
class HostSampleHolder {
 public:
  using View = std::function<protocol::HostStats(const os_metrics::FeedSample&)>;
  explicit HostSampleHolder(View view = nullptr) : view_(std::move(view)) {}

  void StoreFeed(const os_metrics::FeedSample& s);
  // Nothing stored yet, or the latest is over 90 s old: (zero, false).
  std::pair<protocol::HostStats, bool> Sample();

  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  View view_;
  std::mutex mu_;
  protocol::HostStats last_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Takes over the inherited descriptor when it is a pipe (marked
// close-on-exec); logs and refuses anything else. A descriptor that does
// not exist gives none without a word.
std::optional<fdpass::File> AdoptHostFeed(int fd);

// Reads frames into the holder until the feed ends, a frame is refused or
// the context ends.
void ReadHostFeed(const context::Context& ctx, int fd, HostSampleHolder& holder);

// The child's side in one step: adopt descriptor fd and start reading it on
// a thread of the group. Empty when there is no feed (no metrics then).
std::shared_ptr<HostSampleHolder> InstallHostSampler(context::Group& group, int fd,
                                                     HostSampleHolder::View view = os_metrics::TenantHostView);

}  // namespace vormel::childproc
