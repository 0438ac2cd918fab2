// The process-wide structured logger. One line per record on standard error:
//   2026/12/15 03:31:07 INFO broker: attached sid=abc uid=501
// local date and time, level, a message that begins with the component, then
// key=value attributes, values quoted when they hold spaces, '=', quotes or
// anything unprintable. Each line goes out in one write, so lines from
// several threads never mix.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::log {

enum class Level { kInfo, kWarn, kError };

// One key=value attribute; the value is kept as its text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  // An error's text; "<nil>" for the empty error.
  Attr(std::string_view k, const errors::Error& e) : key(k), value(e ? e.Text() : "<nil>") {}
  // Go's duration text, such as "1.5s".
  Attr(std::string_view k, std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

// Writes prefix + line as one line of its own, without date or level: for
// relaying lines another process already stamped.
void Relay(std::string_view prefix, std::string_view line);

// Receives each finished line, newline included.
using Sink = std::function<void(std::string_view line)>;
// Replaces where lines go; returns the previous sink.
Sink SetSink(Sink sink);
// Lines go to this descriptor (the default is 2).
void SetOutputFd(int fd);
// Text put in front of every line (empty: none).
void SetPrefix(std::string prefix);

// The attribute text as the line shows it: quoted with Go's strconv.Quote
// when needed, as is otherwise.
std::string FormatValue(std::string_view v);

// Bounds how often one kind of line is written, so that a flood of the same
// event (a peer opening connections it never uses, a child writing without
// pause) cannot fill the log or hide other lines. Each key lets `burst`
// lines through per `window`; what it holds back is counted, and one line
// with the count goes out when that window is over (at the key's next line,
// at any later line of this limiter, or at Flush and destruction).
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A key's window that ended with lines held back.
  struct Summary {
    std::string key;
    Level level = Level::kWarn;
    std::string msg;  // the message of the first line held back
    std::uint64_t suppressed = 0;
    std::chrono::nanoseconds window{};
  };
  struct Options {
    std::size_t burst = 5;
    std::chrono::nanoseconds window = std::chrono::minutes(1);
    // Keys past this many share one window (key "*"), so the table stays
    // bounded whatever the keys are.
    std::size_t max_keys = 256;
    std::function<Clock::time_point()> now;  // empty: the steady clock
    // Where counts go; empty: one line at the held-back line's level,
    // "<msg>" with suppressed=<n> and window=<d>.
    std::function<void(const Summary&)> report;
  };

  RateLimiter();
  explicit RateLimiter(Options opts);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether a line of this key may go out now; a held-back one is counted
  // (msg and level are what its count line will say).
  bool Allow(std::string_view key, Level level = Level::kWarn, std::string_view msg = {});

  // Logs the line unless its key has used its share.
  void Log(Level level, std::string_view key, std::string_view msg, std::span<const Attr> attrs);
  void Warn(std::string_view key, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, key, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view key, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, key, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }

  // Writes every pending count now.
  void Flush();

 private:
  struct Window {
    Clock::time_point start;
    std::size_t passed = 0;
    std::uint64_t held = 0;
    Level level = Level::kWarn;
    std::string msg;
  };
  Clock::time_point Now() const;
  void DueLocked(Clock::time_point now, std::vector<Summary>& out);
  void Report(const std::vector<Summary>& due);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> keys_;
  Clock::time_point next_due_{Clock::time_point::max()};
};

// A process-wide limiter (5 lines a key a minute) for warnings that a peer
// can make repeat.
RateLimiter& Repeated();

// Collects every line logged during its lifetime (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;
  // The lines without their newlines.
  std::vector<std::string> Lines() const;

 private:
  struct Buffer;
  std::shared_ptr<Buffer> buf_;
  Sink saved_;
};

}  // namespace vormel::log
