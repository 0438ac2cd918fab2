/*
 * Tests the point readings of account.cc, mostly by replacing the statFs, nprocLimit, sources and
 * readMemory hooks through osys::Override and checking both the figures and the exact error text.
 * Cases on the real system check only loose bounds, since disk space, process counts and memory
 * differ between machines. The process-limit case lowers RLIMIT_NPROC in a forked child, so the
 * test process keeps its own limit.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::os_metrics {
namespace {

using testsupport::ErrText;

TEST(AccountReadings, DiskFromCounts) {
  struct Case {
    const char* name;
    FsCounts counts;
    std::optional<std::uint64_t> want;  // none: the "no usable size" error
  };
  // 250 blocks of 4096 bytes; 5000 free blocks over 1000 capped at the total; then three inputs
  // that are rejected, the last being 2^62 blocks times 4096, which passes 2^64.
  const Case cases[] = {
      {"plain", {1000, 250, 4096}, 250 * 4096ull},
      {"available above the total", {1000, 5000, 512}, 1000 * 512ull},
      {"no blocks", {0, 10, 4096}, std::nullopt},
      {"no block size", {10, 10, 0}, std::nullopt},
      {"overflows 64 bits", {std::uint64_t(1) << 62, 1, 4096}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    osys::Override fake(statFs, [&](const std::string&) -> errors::Result<FsCounts> { return c.counts; });
    auto got = AvailableDisk("/data");
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The expected text is rebuilt from the case's own counts, so the printed numbers are
      // checked as well as the wording.
      EXPECT_EQ(got.error().Text(), "os_metrics: statfs /data: no usable size (blocks " +
                                        std::to_string(c.counts.blocks) + ", block size " +
                                        std::to_string(c.counts.bsize) + ")");
    }
  }
}

TEST(AccountReadings, DiskOfRealPaths) {
  testsupport::TempDir tmp;
  auto got = AvailableDisk(tmp.path());
  ASSERT_OK(got);
  EXPECT_GT(*got, 0u);
  // A path never created inside the fresh folder, so statvfs fails with ENOENT; the wrapped error
  // must still match ErrNotExist and start with the path.
  auto missing = AvailableDisk(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  // rfind(prefix, 0) == 0 holds exactly when the text starts with the prefix.
  EXPECT_EQ(missing.error().Text().rfind("os_metrics: statfs " + tmp.Join("missing") + ": ", 0), 0u);
}

TEST(AccountReadings, ProcessLimit) {
  {
    osys::Override unlimited(nprocLimit, []() -> errors::Result<std::uint64_t> { return RLIM_INFINITY; });
    auto got = ProcessLimit();
    ASSERT_OK(got);
    EXPECT_TRUE(got->unlimited);
    EXPECT_EQ(got->limit, 0u);
  }
  // The real limit, lowered in a child of this process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child sets the soft and hard limit to 77 and sends one byte through the pipe: '1' when
  // ProcessLimit reads exactly 77, '2' when it reads anything else, '0' when setrlimit fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl{77, 77};
    char ok = '0';
    if (::setrlimit(RLIMIT_NPROC, &rl) == 0) {
      auto got = ProcessLimit();
      ok = got && !got->unlimited && got->limit == 77 ? '1' : '2';
    }
    (void)!::write(fds[1], &ok, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char ok = 0;
  // With the parent's write end closed, a child that exits without writing makes read return 0
  // instead of blocking.
  EXPECT_EQ(::read(fds[0], &ok, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(ok, '1');
  {
    osys::Override broken(nprocLimit,
                          []() -> errors::Result<std::uint64_t> { return errors::Fail(errors::FromErrno(EINVAL)); });
    auto got = ProcessLimit();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind("os_metrics: getrlimit RLIMIT_NPROC: ", 0), 0u);
  }
}

TEST(AccountReadings, TasksOfAUid) {
  testsupport::TempDir proc;
  auto put = [&](const std::string& pid, const std::string& uids) {
    std::filesystem::create_directories(proc.Join(pid));
    testsupport::WriteText(proc.Join(pid + "/status"), "Name:\tsh\nState:\tS\nUid:\t" + uids + "\nGid:\t0\t0\t0\t0\n");
  };
  // For uid 1000 the count is 2: pids 10 and 11 have effective uid 1000, pid 12 only a real uid of
  // 1000, and pid 13 another uid; "self" is no pid and 14 has no status file.
  put("10", "1000\t1000\t1000\t1000");
  put("11", "0\t1000\t0\t1000");  // set-uid: the effective uid counts
  put("12", "1000\t0\t0\t0");
  put("13", "2000\t2000\t2000\t2000");
  std::filesystem::create_directories(proc.Join("self"));
  std::filesystem::create_directories(proc.Join("14"));  // ended before its status was read
  auto p = sources;
  p.proc = proc.path();
  osys::Override fake(sources, p);
  auto got = AccountTasks(1000);
  ASSERT_OK(got);
  EXPECT_EQ(*got, 2u);
  // A proc folder that does not exist makes opendir fail, the only failure AccountTasks reports.
  p.proc = proc.Join("missing");
  osys::Override gone(sources, p);
  auto failed = AccountTasks(1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("os_metrics: list processes of uid 1000: ", 0), 0u);
}

TEST(AccountReadings, TasksOfThisProcess) {
  // This test process runs with its own effective uid, so at least one entry must match.
  auto got = AccountTasks(int(::geteuid()));
  ASSERT_OK(got);
  EXPECT_GE(*got, 1u);
}

TEST(AccountReadings, Memory) {
  auto real = AvailableMemory();
  ASSERT_OK(real);
  EXPECT_GT(*real, 0u);
  osys::Override none(readMemory, [] { return std::optional<MemReading>(); });
  auto got = AvailableMemory();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNoReading));
  // Used 300 of a total of 1000 leaves 700; value_or(0) turns a failure into a mismatch instead of
  // an access to an empty result.
  osys::Override some(readMemory, [] { return std::optional<MemReading>(MemReading{300, 1000}); });
  EXPECT_EQ(AvailableMemory().value_or(0), 700u);
}

}  // namespace
}  // namespace vormel::os_metrics
