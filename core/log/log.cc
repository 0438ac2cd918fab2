/*
 * Builds each log line in full (local time stamp, level, message, and key=value attributes quoted
 * by Go's slog text rules) and passes it to one process-wide sink under a mutex. The sink, prefix
 * and mutex live in a global that is never freed, and SetSink, SetOutputFd and SetPrefix change it
 * under that same mutex. RateLimiter keeps a window per key, counts the lines it holds back, and
 * turns ended windows into Summary reports, emitted only after its own lock is released. Capture
 * swaps in a sink that appends to a shared buffer, and restores the previous sink when destroyed.
 */
#include "core/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"

namespace vormel::log {
namespace {

// Loops until every byte is written, because write may take only part of the line or be
// interrupted. Any other error drops the rest of the line.
void WriteFd(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

struct Global {
  std::mutex mu;
  Sink sink = [](std::string_view line) { WriteFd(2, line); };
  std::string prefix;
};

// Never destroyed, so logging from late destructors stays safe.
Global& G() {
  static Global* g = new Global();
  return *g;
}

// Go's slog text rule: quote the empty text, spaces, '=', what JSON would
// escape (but not a lone backslash), invalid UTF-8, Unicode spaces and
// unprintable runes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = (b >= 0x20 && b != '"' && b != '\\');  // includes DEL, as Go's table does
      // A backslash alone never forces quotes. A quote, a space, '=' or a control byte below 0x20
      // always does.
      if (b != '\\' && (b == ' ' || b == '=' || !safe)) return true;
      ++i;
      continue;
    }
    // Non-ASCII bytes are decoded as runes. For "nb" + U+00A0 + "sp" the rune U+00A0 is white
    // space, so the value is quoted.
    auto d = unicode::DecodeRune(s.substr(i));
    if (d.rune == unicode::kRuneError || unicode::IsWhiteSpace(d.rune) || !unicode::IsPrint(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    gofmt::AppendQuote(out, s);
  } else {
    out += s;
  }
}

void AppendStamp(std::string& out) {
  auto t = gotime::Time::FromSystem(osys::Now());
  std::time_t tt = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // localtime_r follows TZ. Only whole seconds are printed, so a fraction such as .900 never
  // shows.
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(buf, n);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

Attr::Attr(std::string_view k, std::chrono::nanoseconds d) : key(k), value(gotime::DurationString(d)) {}

std::string FormatValue(std::string_view v) {
  std::string out;
  AppendText(out, v);
  return out;
}

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  AppendStamp(line);
  line += LevelName(level);
  line.push_back(' ');
  line += msg;
  for (const auto& a : attrs) {
    line.push_back(' ');
    AppendText(line, a.key);
    line.push_back('=');
    AppendText(line, a.value);
  }
  line.push_back('\n');
  auto& g = G();
  // The line is built before the lock is taken. Only the prefix and the sink call are guarded,
  // which keeps lines from different threads whole.
  std::lock_guard l(g.mu);
  if (g.prefix.empty()) {
    g.sink(line);
  } else {
    g.sink(g.prefix + line);
  }
}

void Relay(std::string_view prefix, std::string_view line) {
  auto& g = G();
  std::string out;
  out.reserve(g.prefix.size() + prefix.size() + line.size() + 1);
  std::lock_guard l(g.mu);
  out += g.prefix;
  out += prefix;
  out += line;
  out.push_back('\n');
  g.sink(out);
}

Sink SetSink(Sink sink) {
  auto& g = G();
  std::lock_guard l(g.mu);
  Sink old = std::move(g.sink);
  // A null sink becomes one that drops every line, so Log never calls an empty function.
  g.sink = sink ? std::move(sink) : Sink([](std::string_view) {});
  return old;
}

void SetOutputFd(int fd) {
  SetSink([fd](std::string_view line) { WriteFd(fd, line); });
}

void SetPrefix(std::string prefix) {
  auto& g = G();
  std::lock_guard l(g.mu);
  g.prefix = std::move(prefix);
}

// ---- RateLimiter ----

RateLimiter::RateLimiter() : RateLimiter(Options{}) {}

RateLimiter::RateLimiter(Options opts) : opts_(std::move(opts)) {
  // Each key lets at least one line through per window. With max_keys 1, every key shares the "*"
  // window.
  if (opts_.burst == 0) opts_.burst = 1;
  if (opts_.max_keys == 0) opts_.max_keys = 1;
}

RateLimiter::~RateLimiter() { Flush(); }

RateLimiter::Clock::time_point RateLimiter::Now() const { return opts_.now ? opts_.now() : Clock::now(); }

void RateLimiter::DueLocked(Clock::time_point now, std::vector<Summary>& out) {
  // next_due_ holds the earliest end among open windows, so calls made before it skip the scan.
  if (now < next_due_) return;
  next_due_ = Clock::time_point::max();
  for (auto it = keys_.begin(); it != keys_.end();) {
    Window& w = it->second;
    // An ended window is erased, and a count is reported only if it held lines back. The key's
    // next line opens a fresh window.
    if (now - w.start >= opts_.window) {
      if (w.held > 0) out.push_back(Summary{it->first, w.level, w.msg, w.held, opts_.window});
      it = keys_.erase(it);
      continue;
    }
    next_due_ = std::min(next_due_, w.start + opts_.window);
    ++it;
  }
}

void RateLimiter::Report(const std::vector<Summary>& due) {
  for (const auto& s : due) {
    if (opts_.report) {
      opts_.report(s);
      continue;
    }
    log::Log(s.level, s.msg, {{"suppressed", s.suppressed}, {"window", s.window}});
  }
}

bool RateLimiter::Allow(std::string_view key, Level level, std::string_view msg) {
  std::vector<Summary> due;
  bool allowed = false;
  {
    std::lock_guard l(mu_);
    const auto now = Now();
    DueLocked(now, due);
    auto it = keys_.find(std::string(key));
    // With max_keys 16, new keys get their own entry while the table holds 0 to 14 entries. From
    // 15 on, every new key maps to "*", so the table never exceeds 16 entries.
    if (it == keys_.end()) {
      // The last place of the table is the shared one.
      std::string k = keys_.size() + 1 >= opts_.max_keys ? std::string("*") : std::string(key);
      auto [at, fresh] = keys_.try_emplace(std::move(k), Window{now});
      // Only a newly made window can move the next due time earlier. An existing "*" entry keeps
      // its own start.
      if (fresh) next_due_ = std::min(next_due_, now + opts_.window);
      it = at;
    }
    Window& w = it->second;
    if (w.passed < opts_.burst) {
      ++w.passed;
      allowed = true;
    } else {
      // The first held line sets the level and message of the count line. The key stands in when
      // the message is empty.
      if (w.held++ == 0) {
        w.level = level;
        w.msg = std::string(msg.empty() ? key : msg);
      }
    }
  }
  // Reports go out after mu_ is released, so a report hook or log::Log never runs under the
  // limiter's lock. A hook may therefore call this limiter again without deadlocking.
  Report(due);
  return allowed;
}

void RateLimiter::Log(Level level, std::string_view key, std::string_view msg, std::span<const Attr> attrs) {
  if (Allow(key, level, msg)) log::Log(level, msg, attrs);
}

void RateLimiter::Flush() {
  std::vector<Summary> due;
  {
    std::lock_guard l(mu_);
    for (auto& [key, w] : keys_) {
      if (w.held == 0) continue;
      due.push_back(Summary{key, w.level, w.msg, w.held, opts_.window});
      // Flush only zeroes the counts. The windows stay open, so lines already passed still count
      // toward the burst.
      w.held = 0;
    }
  }
  Report(due);
}

RateLimiter& Repeated() {
  // Its destructor never runs, so counts still pending at exit are written only by an explicit
  // Flush.
  static RateLimiter* r = new RateLimiter();  // never destroyed, as the logger
  return *r;
}

struct Capture::Buffer {
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : buf_(std::make_shared<Buffer>()) {
  // The sink holds its own reference to the buffer. The previous sink is put back on destruction,
  // so nested captures unwind in order.
  saved_ = SetSink([b = buf_](std::string_view line) {
    std::lock_guard l(b->mu);
    b->text += line;
  });
}

Capture::~Capture() { SetSink(std::move(saved_)); }

std::string Capture::Text() const {
  std::lock_guard l(buf_->mu);
  return buf_->text;
}

std::vector<std::string> Capture::Lines() const {
  std::string t = Text();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    if (nl == std::string::npos) nl = t.size();
    out.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vormel::log
