/*
 * Tests the host feed from both ends: the frame format, the holder's staleness and default disk
 * hiding, and how the reader treats good, refused and cut frames. It also checks which inherited
 * descriptors are adopted and how one failing write closes only that child's feed. Registry tests
 * check that sampling waits for a fed child. Under root with a real test account, they check that
 * a broadcast reaches a stub child on descriptor 4, while a child whose descriptor 4 is a file
 * reports no metrics.
 */
#include "daemon/internal/childproc/host_feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/childproc/testing.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::childproc {
namespace {

using testing::Pair;
using testing::ReadToEnd;
using testing::Report;

os_metrics::FeedSample Sample(double cpu) {
  // Only the CPU figure is set, and the tests tell readings apart by it.
  os_metrics::FeedSample s = os_metrics::UnknownSample();
  s.host.cpu_percent = cpu;
  return s;
}

// Built with the general protocol frame writer; the feed encoder must produce exactly these bytes.
std::string Frame(std::string_view body) {
  protocol::StringWriter w;
  EXPECT_TRUE(protocol::WriteFrame(w, body).has_value());
  return w.Data();
}

TEST(HostFeed, EncodeBoundsTheFrame) {
  auto f = EncodeHostSample(Sample(12.5));
  ASSERT_TRUE(f.has_value());
  auto text = json::Marshal(Sample(12.5));
  EXPECT_EQ(*f, Frame(*text));
  auto big = Sample(1);
  // A 5000-character mount name alone pushes the JSON past the 4096-byte cap.
  big.host.disks.push_back(protocol::DiskUsage{std::string(5000, 'm'), 1, 2, ""});
  auto refused = EncodeHostSample(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("-byte sample exceeds the 4096-byte cap"), std::string::npos);
}

TEST(HostFeed, HolderGoesStaleAndHidesDisksByDefault) {
  HostSampleHolder h;
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // A fixed clock moved by hand lets the 90 s boundary be checked exactly.
  h.now = [&] { return t; };
  EXPECT_FALSE(h.Sample().second);
  auto s = Sample(5);
  s.host.disks.push_back(protocol::DiskUsage{"/x", 1, 2, ""});
  h.StoreFeed(s);
  auto [got, ok] = h.Sample();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(got.disks.empty());
  EXPECT_EQ(got.disks_omitted, 1);
  t += std::chrono::seconds(90);
  EXPECT_TRUE(h.Sample().second);
  t += std::chrono::seconds(1);
  EXPECT_FALSE(h.Sample().second);
}

TEST(HostFeed, ReaderStopsOnRefusedFramesAndSkipsBadJSON) {
  const std::string good1 = *EncodeHostSample(Sample(1));
  const std::string good2 = *EncodeHostSample(Sample(2));
  struct Case {
    const char* name;
    std::string stream;
    double want_cpu;  // -2: nothing stored
    std::string log;  // a line the log must hold ("" for none)
  };
  // The expected CPU is the last reading stored. A refused length stops reading, so the frame
  // after it is never stored, and a frame cut by end of feed is dropped without a log line.
  const Case cases[] = {
      {"two frames", good1 + good2, 2, ""},
      {"bad json skipped", good1 + Frame("{not json") + good2, 2, "vormeld: host feed: decode"},
      {"length zero stops", good1 + std::string(4, '\0') + good2, 1,
       "vormeld: host feed: refusing a framed sample declared=0 max=4096"},
      {"length 4097 stops", good1 + std::string("\0\0\x10\x01", 4) + good2, 1,
       "vormeld: host feed: refusing a framed sample declared=4097 max=4096"},
      {"cut inside a frame", good1 + good2.substr(0, 10), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    log::Capture logs;
    // The writer closes its end when done so the reader sees end of feed, and running it on a
    // thread does not rely on the pipe buffer holding the whole stream.
    std::thread writer([&] {
      (void)fdpass::WriteAll(p[1], c.stream);
      ::close(p[1]);
    });
    HostSampleHolder h;
    ReadHostFeed(context::Background(), p[0], h);
    writer.join();
    ::close(p[0]);
    auto [got, ok] = h.Sample();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.cpu_percent, c.want_cpu);
    if (c.log.empty()) {
      EXPECT_EQ(logs.Text(), "");
    } else {
      EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
    }
  }
}

TEST(HostFeed, AdoptOnlyThePipe) {
  log::Capture logs;
  EXPECT_FALSE(AdoptHostFeed(900).has_value());  // not open: no word
  EXPECT_EQ(logs.Text(), "");
  testsupport::TempDir dir;
  testsupport::WriteText(dir.Join("f"), "x");
  int f = ::open(dir.Join("f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(AdoptHostFeed(f).has_value());
  EXPECT_NE(logs.Text().find("vormeld: host feed: descriptor is not the parent's pipe; reporting no metrics"),
            std::string::npos);
  ::close(f);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto adopted = AdoptHostFeed(p[0]);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_TRUE(::fcntl(adopted->fd(), F_GETFD) & FD_CLOEXEC);
  ::close(p[1]);
}

TEST(HostFeed, FailedWriteClosesThatFeedOnly) {
  // The write deadline is cut to 50 ms so the stuck-reader case fails quickly.
  osys::Override limit(feedWriteTimeout, std::chrono::milliseconds(50));
  struct Case {
    const char* name;
    bool reader_gone;  // else the reader is there but never reads
  };
  const Case cases[] = {{"reader gone", true}, {"reader stuck", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    Child::Parts parts;
    parts.username = "ann";
    parts.feed = fdpass::File(p[1], "feed");
    auto child = Child::Make(std::move(parts));
    if (c.reader_gone) ::close(p[0]);
    const std::string frame = *EncodeHostSample(Sample(3));
    errors::Status s;
    // With the reader gone, the first write fails with EPIPE and the process must survive the
    // SIGPIPE. With a stuck reader, frames go in until the pipe is full and the deadline passes.
    for (int i = 0; i < 100000 && s; ++i) s = child->SendHostSample(frame);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text().rfind("childproc: host feed: ann: ", 0), 0u) << s.error().Text();
    EXPECT_FALSE(child->HasFeed());
    EXPECT_TRUE(child->SendHostSample(frame).has_value());  // later frames skip it
    if (!c.reader_gone) ::close(p[0]);
  }
}

TEST(HostFeed, NoSamplingWithoutAFedChild) {
  testsupport::TempDir policy;
  // Registry's constructor reads the policy files, so the channel root points at an empty
  // directory during the test and is pointed away afterwards.
  tenant::policy::SetChannelRoot(policy.path());
  {
    Registry reg;
    int calls = 0;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
    // At a 5 ms interval over 100 ms, the sampler would run many times if it were ever called.
    reg.FeedHostSamples(ctx, [&] { return std::pair{Sample(1), (++calls, true)}; }, std::chrono::milliseconds(5));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(reg.HasFedChild());
  }
  tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
}

class FeedWithAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create accounts";
    auto a = testsupport::EnsureTestAccount("vmtest-feed");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    tenant::policy::SetChannelRoot(policy_.path());
  }
  void TearDown() override { tenant::policy::SetChannelRoot("/nonexistent-vormel-policy"); }
  std::map<std::string, std::string> Ask(Registry& reg) {
    auto [client, server] = Pair();
    // Routes a connection with the replay "h" and half-closes the client so the child sees end of
    // input. It then parses the report the child writes back.
    auto r = testing::RouteAndWait(reg, acct_.name, server, "h");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    ::shutdown(client, SHUT_WR);
    auto rep = Report(ReadToEnd(client));
    ::close(client);
    return rep;
  }
  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  testsupport::TempDir policy_;
};

TEST_F(FeedWithAccount, ReadingsReachTheChildOnDescriptorFour) {
  ::unsetenv("VORMEL_TEST_STUB");
  Registry reg{WithPayload(testsupport::ProgramForAccounts(STUB_CHILD_PATH))};
  ASSERT_TRUE(reg.Ensure(context::Background(), acct_.name).has_value());
  EXPECT_TRUE(reg.HasFedChild());
  auto first = Ask(reg);
  // The child has a feed but no reading until the broadcast below.
  EXPECT_EQ(first["hostmetrics"], "1");
  EXPECT_EQ(first["sample"], "none");
  auto s = Sample(42);
  s.host.disks.push_back(protocol::DiskUsage{"/", 5, 10, ""});
  ASSERT_TRUE(reg.BroadcastHostSample(s).has_value());
  std::string sample;
  // Up to 500 polls 10 ms apart, about 5 s, because the reading reaches the child's holder
  // asynchronously.
  for (int i = 0; i < 500; ++i) {
    sample = Ask(reg)["sample"];
    if (sample != "none") break;
    ::usleep(10000);
  }
  protocol::HostStats got;
  ASSERT_TRUE(json::Unmarshal(sample, got).has_value()) << sample;
  EXPECT_EQ(got.cpu_percent, 42);
  ASSERT_EQ(got.disks.size(), 1u);  // "/" belongs to nobody
  EXPECT_EQ(got.disks[0].mount, "/");
}

TEST_F(FeedWithAccount, ChildWhoseDescriptorFourIsNoPipeReportsNoMetrics) {
  std::vector<std::string> lines;
  std::mutex mu;
  {
    // Lines from any thread are gathered under a mutex. The hook is restored at the end of the
    // block, before the lines are counted.
    osys::Override hook(logOut, [&](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
    testsupport::ScopedEnv stub("VORMEL_TEST_STUB", "fd4-file");
    Registry reg{WithPayload(testsupport::ProgramForAccounts(STUB_CHILD_PATH))};
    auto rep = Ask(reg);
    EXPECT_EQ(rep["hostmetrics"], "0");
    EXPECT_EQ(rep.count("sample"), 0u);
  }
  int warned = 0;
  for (const auto& l : lines) {
    warned +=
        l.find("vormeld: host feed: descriptor is not the parent's pipe; reporting no metrics") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace vormel::childproc
