// The notice board of one account: the latest notice of every (topic,
// subject) pair, a per-publisher rate limit whose excess is held back and
// delivered later (newer replacing older), and live subscriptions, with an
// optional named resume buffer collecting what a subscriber missed while it
// was away.
//
// Every connection of the account shares one board, so every operation
// takes the board's one mutex. The Record hook and the viewers run with that
// mutex held and must not call back into the board. Subscribers read their
// frames from their own bounded queue on their own threads; the board never
// waits for them: a subscriber whose queue is full is dropped.
//
// The board validates nothing: callers publish only notices that passed
// protocol::Notice::Validate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/notice.h"

namespace vormel::notice_board {

using Clock = std::chrono::system_clock;

struct Config {
  // Called for each notice just before it becomes the latest of its pair; an
  // error stops that delivery. May be empty.
  std::function<errors::Status(const protocol::Notice&)> Record;
  // The clock; empty means the system clock.
  std::function<Clock::time_point()> Now;
  // Deliveries one publisher may have within any one-second window (10).
  int PerSecond = 0;
  // Missed notices a resume buffer holds (256).
  int KeepBuffer = 0;
  // (topic, subject) pairs the board keeps (4096).
  int MaxLatest = 0;
};

inline constexpr int DefaultPerSecond = 10;
inline constexpr int DefaultKeepBuffer = 256;
inline constexpr int DefaultMaxLatest = 4096;
// Room in each subscription's queue.
inline constexpr std::size_t QueueSize = 256;
// Freshness of a notice without ttl_s.
inline constexpr std::chrono::seconds DefaultLifetime{3600};

// Decides whether one reader may see a notice.
using Viewer = std::function<bool(const protocol::Notice&)>;

struct Selection {
  // Topic patterns: a pattern ending in "*" matches every topic that begins
  // with the rest ("site.*", or "*" for all); any other only the equal topic.
  std::vector<std::string> Topics;
  // When not empty, the notice's subject must be one of these.
  std::vector<std::string> Subjects;

  bool Matches(const protocol::Notice& n) const;
};

namespace detail {
struct BoardState;
struct SubState;
}  // namespace detail

// A bounded queue of frames with one writer (the board) and one reader.
// Closing keeps the frames already queued readable.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : cap_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  enum class Pop { kFrame, kClosed, kTimeout };
  // Waits for the next frame; kClosed once the queue is closed and drained.
  Pop Next(protocol::NoticeFrame& out);
  // As Next, giving up after timeout.
  Pop NextFor(protocol::NoticeFrame& out, std::chrono::nanoseconds timeout);
  // Takes a frame without waiting; kTimeout when there is none yet.
  Pop TryNext(protocol::NoticeFrame& out);
  bool Closed() const;

 private:
  friend struct detail::BoardState;
  // Never waits: false when the queue is full or closed.
  bool TryPush(protocol::NoticeFrame frame);
  // Returns false when it was already closed.
  bool Close();
  Pop TakeLocked(protocol::NoticeFrame& out);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::NoticeFrame> frames_;
  bool closed_ = false;
};

class Board;

// A live subscription. Closing it (or letting it go) ends it; the board may
// have ended it already when the subscriber fell behind.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // The queue of frames; the board closes it when it drops the subscriber.
  FrameQueue& Frames() const;
  // Whether the board dropped this subscriber because its queue was full.
  bool Overflowed() const;
  // Safe to call more than once and after the board dropped it.
  void Close();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Board;
  Subscription(std::shared_ptr<detail::BoardState> board, std::shared_ptr<detail::SubState> state)
      : board_(std::move(board)), state_(std::move(state)) {}
  std::shared_ptr<detail::BoardState> board_;
  std::shared_ptr<detail::SubState> state_;
};

class Board {
 public:
  // Fills the defaults of cfg.
  static Board New(Config cfg);

  // Delivers n at once when its publisher is under the rate limit (false,
  // the Record error if any); otherwise holds it back for Flush (true).
  errors::Result<bool> Publish(const protocol::Notice& n);
  // Delivers held-back notices whose publishers are under the limit now.
  void Flush();
  // Loads notices into the latest pairs without recording or fanning out;
  // an older or equally old copy never replaces the present notice.
  void Seed(const std::vector<protocol::Notice>& notices);
  // The held-back notice of the pair, else the latest; freshness aside.
  std::optional<protocol::Notice> Current(std::string_view topic, std::string_view subject) const;
  // The fresh latest notices that match and that the viewer accepts, oldest
  // first (by at, then id).
  std::vector<protocol::Notice> Latest(const Selection& sel, const Viewer& see) const;
  // A live subscription and the frames to send before reading its queue:
  // the fresh latest notices, then (with a resume name) what the last
  // subscription under that name missed.
  std::pair<Subscription, std::vector<protocol::NoticeFrame>> Subscribe(Selection sel, Viewer see,
                                                                        std::string resume_name);

 private:
  explicit Board(std::shared_ptr<detail::BoardState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BoardState> s_;
};

// Whether now is at or after the notice's at plus half its lifetime, or its
// at does not parse: time to publish it again before it goes stale.
bool RefreshDue(Clock::time_point now, const protocol::Notice& n);

// Both maps encode as JSON and the encodings are equal.
bool SameFields(const protocol::NoticeFields& a, const protocol::NoticeFields& b);

}  // namespace vormel::notice_board
