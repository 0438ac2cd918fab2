#include "core/log/log.h"

#include <fcntl.h>
#include <unistd.h>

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
  osys::Override<decltype(osys::Now)> now_{osys::Now,
                                           [] { return std::chrono::system_clock::time_point(1797305467s + 900ms); }};
  std::optional<std::string> saved_tz_;
};

TEST_F(LogTest, LineShape) {
  Capture cap;
  Info("broker: attached", {{"sid", "01JF3Z"}, {"uid", 501}, {"user", "alice"}});
  Warn("childproc: relay ended", {{"err", errors::New("read |0: file already closed")}});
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
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  Sink saved = SetSink(nullptr);
  SetOutputFd(fd);
  constexpr int kThreads = 6, kEach = 200;
  {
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
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace vormel::log
