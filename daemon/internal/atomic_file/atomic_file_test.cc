#include "daemon/internal/atomic_file/atomic_file.h"
#include "core/testsupport/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vormel::atomic_file {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, WritesWholeFileWithModeAndLeavesNothingElse) {
  std::string target = dir_ + "/meta.json";
  Put(target, "old");
  ASSERT_TRUE(Write(target, "new content", 0600));
  EXPECT_EQ(testsupport::ReadText(target), "new content");
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::set<std::string>{"meta.json"});
}

TEST_F(AtomicFileTest, PrepareStepSeesTheTemporaryFile) {
  std::string target = dir_ + "/box_name";
  std::string seen;
  auto st = WriteWith(target, "kitchen", 0600, [&](int fd) -> errors::Status {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n > 0) seen.assign(buf, size_t(n));
    if (fchmod(fd, 0644) != 0) return errors::Fail(errors::LastErrno());
    return errors::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, "kitchen");
  struct stat sb{};
  ASSERT_EQ(stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST_F(AtomicFileTest, RemovesOwnLegacyTemporary) {
  std::string legacy = fmt::format("{}/.meta.json.{}.tmp", dir_, getpid());
  std::string other = fmt::format("{}/.meta.json.{}.tmp", dir_, getpid() + 1);
  Put(legacy, "stale");
  Put(other, "someone else's");
  ASSERT_TRUE(Write(dir_ + "/meta.json", "{}", 0600));
  EXPECT_EQ(Entries(), (std::set<std::string>{"meta.json", fs::path(other).filename().string()}));
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtCreate) {
  std::string target = dir_ + "/absent/meta.json";
  auto st = Write(target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("atomic_file: create temp: open " + dir_ + "/absent/.meta.json."))
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(".tmp: no such file or directory")) << st.error().Text();
  EXPECT_TRUE(errors::IsErrno(st.error(), ENOENT));
  EXPECT_TRUE(Entries().empty());
}

// Every failure after the temporary exists must remove it and keep the old
// target as it was.
TEST_F(AtomicFileTest, FailuresLeaveTargetAndNoTemporary) {
  const errors::Error boom = errors::New("boom");
  struct Case {
    const char* name;
    bool target_is_dir;
    PrepareFunc prepare;
    SyncFunc sync;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"prepare fails", false, [&](int) -> errors::Status { return errors::Fail(boom); }, nullptr,
       "atomic_file: prepare: boom"},
      {"sync fails", false, nullptr, [&](int) -> errors::Status { return errors::Fail(boom); },
       "atomic_file: sync: boom"},
      {"target is a directory", true, nullptr, nullptr, "atomic_file: rename: rename " + dir_ + "/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir_ + "/record";
    fs::remove_all(target);
    if (c.target_is_dir) {
      ASSERT_TRUE(fs::create_directory(target));
      Put(target + "/inside", "kept");
    } else {
      Put(target, "old");
    }
    SyncFunc prev;
    if (c.sync) prev = SetSyncFunc(c.sync);
    auto st = WriteWith(target, "new", 0600, c.prepare);
    if (c.sync) SetSyncFunc(prev);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << st.error().Text();
    if (c.target_is_dir) {
      EXPECT_TRUE(errors::IsErrno(st.error(), EISDIR)) << st.error().Text();
      EXPECT_EQ(testsupport::ReadText(target + "/inside"), "kept");
    } else {
      EXPECT_EQ(testsupport::ReadText(target), "old");
      EXPECT_TRUE(errors::Is(st.error(), boom));
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"record"});
  }
}

// A write error needs a real short write: a file-size limit in a child.
TEST_F(AtomicFileTest, WriteErrorLeavesNoTemporary) {
  std::string target = dir_ + "/big";
  Put(target, "old");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto st = Write(target, std::string(64 * 1024, 'x'), 0600);
    if (st) _exit(2);
    if (!st.error().Text().starts_with("atomic_file: write: ")) _exit(3);
    if (!errors::IsErrno(st.error(), EFBIG)) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::ReadText(target), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"big"});
}

TEST_F(AtomicFileTest, EightTakenNamesEndTheWrite) {
  auto prev = randomBytes;
  int calls = 0;
  randomBytes = [&](std::span<unsigned char> out) -> errors::Status {
    calls++;
    for (auto& b : out) b = 0xab;
    return errors::Ok();
  };
  std::string taken = fmt::format("{}/.rec.{}.abababababababab.tmp", dir_, getpid());
  Put(taken, "");
  auto st = Write(dir_ + "/rec", "x", 0600);
  randomBytes = prev;
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(st.error().Text(), "atomic_file: create temp: open " + taken + ": file exists");
  EXPECT_EQ(Entries(), std::set<std::string>{fs::path(taken).filename().string()});
}

TEST_F(AtomicFileTest, RandomSourceFailureEndsTheWrite) {
  auto prev = randomBytes;
  randomBytes = [](std::span<unsigned char>) -> errors::Status { return errors::Fail(errors::New("no entropy")); };
  auto st = Write(dir_ + "/rec", "x", 0600);
  randomBytes = prev;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "atomic_file: create temp: no entropy");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AtomicFileTest, TemporaryNameFormat) {
  std::string seen;
  ASSERT_TRUE(WriteWith(dir_ + "/meta.json", "{}", 0600, [&](int fd) -> errors::Status {
    seen = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)).filename().string();
    return errors::Ok();
  }));
  std::string prefix = fmt::format(".meta.json.{}.", getpid());
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  std::string hex = seen.substr(prefix.size());
  ASSERT_EQ(hex.size(), 16u + 4u) << seen;
  EXPECT_TRUE(hex.ends_with(".tmp"));
  EXPECT_EQ(hex.substr(0, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vormel::atomic_file
