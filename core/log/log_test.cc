/*
 * Pins the clock at 2026-12-15T03:31:07.9Z and TZ at UTC. Checks exact line text, Go-style
 * quoting, prefixes and relayed lines, and whole lines from many threads on one descriptor. Also
 * checks the rate limiter's bursts, count lines, key bound and thread safety. Most tests read
 * output through a Capture, while the descriptor test writes to a temporary file.
 */
#include "core/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"

namespace vormel::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T03:31:07Z, shown in UTC.
class LogTest : public ::testing::Test {
 protected:
  // TZ is forced to UTC so localtime_r prints the pinned instant as 03:31:07. TearDown restores
  // the earlier value or unsets it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Every stamp shows 03:31:07, because the 900 ms fraction is not printed.
  osys::Override<decltype(osys::Now)> now_{osys::Now,
                                           [] { return std::chrono::system_clock::time_point(1797305467s + 900ms); }};
  std::optional<std::string> saved_tz_;
};

TEST_F(LogTest, LineShape) {
  Capture cap;
  Info("broker: attached", {{"sid", "01JF3Z"}, {"uid", 501}, {"user", "alice"}});
  Warn("childproc: relay ended", {{"err", errors::New("read |0: file already closed")}});
  // An empty error prints as <nil>, and 1500ms prints as Go's 1.5s.
  Error("vormeld: serve", {{"err", errors::Error{}}, {"took", 1500ms}, {"ok", false}});
  Info("holder: started");
  EXPECT_EQ(cap.Text(),
            "2026/12/15 03:31:07 INFO broker: attached sid=01JF3Z uid=501 user=alice\n"
            "2026/12/15 03:31:07 WARN childproc: relay ended err=\"read |0: file already closed\"\n"
            "2026/12/15 03:31:07 ERROR vormeld: serve err=<nil> took=1.5s ok=false\n"
            "2026/12/15 03:31:07 INFO holder: started\n");
}

TEST_F(LogTest, ValuesQuotedAsGoTextHandler) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},  // a lone backslash stays bare
      {"a\"b", "\"a\\\"b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"/home/alice/.vormel", "/home/alice/.vormel"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},      // a Unicode space
      {"zw\xE2\x80\x8Bsp", "\"zw\\u200bsp\""},  // unprintable
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;

  Capture cap;
  Info("x: y", {{"odd key", "v"}, {"path", "/tmp/a b"}});
  EXPECT_EQ(cap.Lines().at(0), "2026/12/15 03:31:07 INFO x: y \"odd key\"=v path=\"/tmp/a b\"");
}

TEST_F(LogTest, PrefixAndRelay) {
  Capture cap;
  SetPrefix("vormeld[child alice]: ");
  Info("child: up", {{"pid", 42}});
  // Relay gets the global prefix but no stamp or level.
  Relay("", "raw line");
  SetPrefix("");
  Relay("vormeld[child bob]: ", "2026/12/15 03:31:06 INFO child: ready");
  Info("after");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "vormeld[child alice]: 2026/12/15 03:31:07 INFO child: up pid=42");
  EXPECT_EQ(lines[1], "vormeld[child alice]: raw line");
  EXPECT_EQ(lines[2], "vormeld[child bob]: 2026/12/15 03:31:06 INFO child: ready");
  EXPECT_EQ(lines[3], "2026/12/15 03:31:07 INFO after");
}

TEST_F(LogTest, ConcurrentLinesStayWholeOnADescriptor) {
  char path[] = "/tmp/log-test-XXXXXX";
  // The file is unlinked right away, so it lives only through fd and goes away on close.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // Passing nullptr installs a drop-everything sink just long enough to get the current sink back
  // for restoring.
  Sink saved = SetSink(nullptr);
  SetOutputFd(fd);
  constexpr int kThreads = 6, kEach = 200;
  {
    // The jthreads join when this scope ends, so every line is written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("test: line", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
      });
    }
  }
  SetSink(std::move(saved));
  std::string all;
  char buf[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const std::string head = "2026/12/15 03:31:07 INFO test: line thread=";
  const std::string tail = " pad=" + std::string(300, 'x');
  int count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(start, nl - start);
    // A line split by another thread's write would fail either the head check or the tail check.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

// A limiter on a clock the test moves by hand.
struct FakeClock {
  RateLimiter::Clock::time_point t{std::chrono::hours(1)};
  RateLimiter::Options Opts(std::size_t burst, std::size_t max_keys = 256) {
    RateLimiter::Options o;
    o.burst = burst;
    o.window = 60s;
    o.max_keys = max_keys;
    // The lambda captures this, so the clock must outlive any limiter built from these options;
    // each case declares the clock first.
    o.now = [this] { return t; };
    return o;
  }
};

TEST_F(LogTest, RateLimiterLetsABurstThroughThenOneCountLine) {
  struct Step {
    std::string key;  // empty: move the clock by `advance`
    std::chrono::seconds advance{0};
  };
  struct Case {
    std::string name;
    std::size_t burst;
    std::vector<Step> steps;
    bool flush;  // flush before the limiter goes
    std::vector<std::string> want;
  } cases[] = {
      {"under the burst everything passes", 3, {{"a"}, {"a"}, {"a"}}, false, {"WARN m:a", "WARN m:a", "WARN m:a"}},
      {"held back lines are counted once the window is over",
       2,
       {{"a"}, {"a"}, {"a"}, {"a"}, {"a"}, {"", 61s}, {"a"}},
       false,
       {"WARN m:a", "WARN m:a", "WARN m:a suppressed=3 window=1m0s", "WARN m:a"}},
      {"another key's line brings the due count out",
       1,
       {{"a"}, {"a"}, {"", 30s}, {"b"}, {"", 31s}, {"c"}},
       false,
       {"WARN m:a", "WARN m:b", "WARN m:a suppressed=1 window=1m0s", "WARN m:c"}},
      {"keys do not share a window",
       1,
       {{"a"}, {"b"}, {"a"}, {"b"}, {"c"}},
       true,
       {"WARN m:a", "WARN m:b", "WARN m:c", "WARN m:a suppressed=1 window=1m0s", "WARN m:b suppressed=1 window=1m0s"}},
      {"the count goes out when the limiter ends",
       1,
       {{"a"}, {"a"}, {"a"}},
       false,
       {"WARN m:a", "WARN m:a suppressed=2 window=1m0s"}},
      {"a window that held nothing back writes no count", 2, {{"a"}, {"", 61s}, {"a"}}, true, {"WARN m:a", "WARN m:a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    {
      FakeClock clock;
      RateLimiter lim(clock.Opts(c.burst));
      // In the second case, burst 2 lets two "a" lines out and holds three. After 61s, the next
      // Allow finds the window over and writes suppressed=3 with the 60s window as 1m0s. It then
      // opens a new window, which passes that line.
      for (const auto& s : c.steps) {
        if (s.key.empty()) {
          // In the third case, 30s is short of a full window, so "b" brings nothing out. After 31s
          // more, "c" finds a's window over, and a's count line precedes c's line.
          clock.t += s.advance;
          continue;
        }
        lim.Warn(s.key, "m:" + s.key);
      }
      if (c.flush) lim.Flush();
    }
    std::vector<std::string> got;
    // Strips the 20-character stamp, which is the same on every line.
    for (const auto& l : cap.Lines()) got.push_back(l.substr(std::string("2026/12/15 03:31:07 ").size()));
    // After Flush, the last two count lines come from unordered_map iteration, whose order is not
    // fixed, so only that tail is sorted. Without Flush, the sort start is at or past the end, so
    // nothing moves.
    std::sort(got.begin() + std::min(got.size(), c.want.size() - (c.flush ? 2 : 0)), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LogTest, RateLimiterBoundsItsKeysAndTheLinesOfAFlood) {
  // 100000 lines under 10000 distinct keys: the table stays at its bound and
  // the log gets at most one burst per key it keeps, plus the count lines.
  std::vector<RateLimiter::Summary> counts;
  FakeClock clock;
  // With max_keys 16, keys k0 to k14 get their own windows and all later keys share "*". That
  // makes at most 16 windows, each passing 2 lines.
  auto opts = clock.Opts(2, 16);
  opts.report = [&](const RateLimiter::Summary& s) { counts.push_back(s); };
  Capture cap;
  std::uint64_t passed = 0;
  {
    RateLimiter lim(opts);
    for (int i = 0; i < 100000; ++i) {
      // The clock never moves, so no window ends, and every held count reaches the hook through
      // the destructor's Flush.
      if (lim.Allow("k" + std::to_string(i % 10000), Level::kWarn, "flood")) ++passed;
    }
  }
  EXPECT_LE(passed, 16u * 2u);
  std::uint64_t held = 0;
  for (const auto& s : counts) held += s.suppressed;
  // Every call is either passed or held, so the two add up to the 100000 calls.
  EXPECT_EQ(passed + held, 100000u);
  EXPECT_LE(counts.size(), 16u);
  EXPECT_TRUE(cap.Text().empty());  // a report hook replaces the count lines
}

TEST_F(LogTest, RateLimiterCountsEveryLineFromManyThreads) {
  std::atomic<std::uint64_t> passed{0}, held{0};
  RateLimiter::Options opts;
  opts.burst = 10;
  opts.report = [&](const RateLimiter::Summary& s) { held += s.suppressed; };
  {
    // lim is declared before the threads, so the jthreads join before it is destroyed, and its
    // final Flush sees every count.
    RateLimiter lim(opts);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (lim.Allow("same")) ++passed;
        }
      });
    }
  }
  // The real steady clock is used, so a run longer than a minute could open new windows. Only a
  // lower bound on passed lines is certain.
  EXPECT_GE(passed.load(), 10u);
  EXPECT_EQ(passed + held, 8000u);
}

}  // namespace
}  // namespace vormel::log
