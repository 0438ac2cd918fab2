/*
 * Tests the safe_file calls against what an unprivileged account can leave in a folder it owns,
 * and against writers and rewriters racing a reader. The HostileFolder fixture runs only as root:
 * it gets a throwaway account, holds it for the test, makes the account's folder and writes a
 * root-owned secret beside it. Each of its tests plants entries as the account (or as root where
 * the account cannot), calls the root-side readers and creators by path and by folder descriptor,
 * then checks the error kind and that the secret's content and owner are unchanged. The SafeFile
 * tests need no root.
 */
#include "core/safe_file/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::safe_file {
namespace {

using testsupport::TempDir;
using testsupport::TestAccount;

// The owner and permission bits of one entry; the mask 07777 drops the file-type bits so modes
// compare as plain octal.
struct Stat {
  uid_t uid = 0;
  mode_t mode = 0;
};

// lstat describes a link itself, not its target.
Stat LStat(const std::string& path) {
  struct stat st{};
  // A failed lstat yields uid_t(-1) and mode 0, so a missing entry fails every owner or mode
  // expectation below.
  if (::lstat(path.c_str(), &st) != 0) return {uid_t(-1), 0};
  return {st.st_uid, mode_t(st.st_mode & 07777)};
}

// A scratch folder owned by a throwaway account, in a root folder the
// account may pass through: the place where the account plants things.
class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running on hosts without root.
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a throwaway account";
    auto acct = testsupport::EnsureTestAccount("vmtest-safefile");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    dir_ = testsupport::MakeAccountFolder(tmp_.path(), acct_, "acct");
    ASSERT_FALSE(dir_.empty());
    // A root file the account must never get, read or change.
    secret_ = tmp_.Join("secret");
    // Written by the root test process, so the secret is owned by uid 0.
    testsupport::WriteText(secret_, "root only\n");
  }

  // Runs fn as the account and expects it to succeed.
  void AsAccount(const std::function<int()>& fn) { ASSERT_EQ(testsupport::RunAsAccount(acct_, fn), 0); }

  std::string In(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // On failure this records a non-fatal failure and returns an empty Fd whose get() is -1.
  Fd Dir() {
    auto d = OpenTrustedDir(dir_);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : Fd();
  }

  // Declared first, so the temporary tree is removed only after the lease and the paths are gone.
  TempDir tmp_;
  TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  std::string dir_, secret_;
};

// What an account can leave at a name root is about to read.
enum class Plant { None, Good, Symlink, DevZeroLink, HardLink, Fifo, Huge, Folder, RootOwned };

struct ReadCase {
  const char* name;
  Plant plant;
  const errors::Error* want;  // nullptr: read succeeds
};

// Every case plants at the same name "record" and reads it twice, by path and below the opened
// folder, expecting the same outcome from both.
TEST_F(HostileFolder, ReadRefusesWhatAnAccountPlants) {
  const ReadCase cases[] = {
      {"a regular file of the account", Plant::Good, nullptr},
      {"a link to a root file", Plant::Symlink, &ErrSymlink},
      {"a link to /dev/zero", Plant::DevZeroLink, &ErrSymlink},
      {"a hard link to a root file", Plant::HardLink, &ErrLinked},
      {"a FIFO", Plant::Fifo, &ErrNotRegular},
      {"a 300 MB record", Plant::Huge, &ErrTooLarge},
      {"a folder", Plant::Folder, &ErrNotRegular},
      {"a file of another owner", Plant::RootOwned, &ErrOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = In("record");
    (void)::unlink(path.c_str());
    (void)::rmdir(path.c_str());
    switch (c.plant) {
      case Plant::None: break;
      // The comma expression makes the lambda return 0 whatever WriteText returns.
      case Plant::Good: AsAccount([&] { return testsupport::WriteText(path, "{\"a\":1}\n"), 0; }); break;
      case Plant::Symlink: AsAccount([&] { return ::symlink(secret_.c_str(), path.c_str()); }); break;
      // If followed, /dev/zero would be an endless stream; the link is refused before any byte is
      // read.
      case Plant::DevZeroLink: AsAccount([&] { return ::symlink("/dev/zero", path.c_str()); }); break;
      case Plant::HardLink:
        // Planted as root: this host protects hard links, others do not.
        ASSERT_EQ(::link(secret_.c_str(), path.c_str()), 0);
        break;
      case Plant::Fifo: AsAccount([&] { return ::mkfifo(path.c_str(), 0600); }); break;
      // 300 << 20 is 314572800 bytes, far past kRecordMax (16 << 20 = 16777216), so the size check
      // alone refuses it.
      case Plant::Huge: AsAccount([&] { return testsupport::MakeSparseFile(path, off_t(300) << 20); }); break;
      case Plant::Folder: AsAccount([&] { return ::mkdir(path.c_str(), 0700); }); break;
      // Written as root, so its owner 0 is outside the account-only owner list in opts.
      case Plant::RootOwned: testsupport::WriteText(path, "{}\n"); break;
    }
    ReadOptions opts{Owners::Of({acct_.uid}), kRecordMax};
    auto by_path = ReadFile(path, opts);
    Fd dir = Dir();
    auto by_dir = ReadFileAt(dir.get(), "record", opts);
    for (const auto* got : {&by_path, &by_dir}) {
      if (c.want == nullptr) {
        ASSERT_TRUE(*got) << got->error().Text();
        EXPECT_EQ(**got, "{\"a\":1}\n");
      } else {
        ASSERT_FALSE(*got);
        EXPECT_TRUE(errors::Is(got->error(), *c.want)) << got->error().Text();
        // A refusal must name the file it refused.
        EXPECT_NE(got->error().Text().find("record"), std::string::npos) << got->error().Text();
      }
    }
    EXPECT_EQ(testsupport::ReadText(secret_), "root only\n");
    EXPECT_EQ(LStat(secret_).uid, 0u);
  }
}

// "up" points at the root temp folder that holds the secret, so "up/secret" reaches the root file
// only if a walked link is followed.
TEST_F(HostileFolder, WalkRefusesALinkedFolderAndClimbingNames) {
  AsAccount([&] { return ::symlink(tmp_.path().c_str(), In("up").c_str()); });
  AsAccount([&] { return ::mkdir(In("sub").c_str(), 0700); });
  Fd dir = Dir();
  struct Case {
    const char* name;
    std::string rel;
    const errors::Error* want;
  };
  const Case cases[] = {
      {"a linked folder in the walk", "up/secret", &ErrSymlink},
      {"a climbing element", "sub/../../secret", &ErrBadName},
      {"a dot element", "./secret", &ErrBadName},
      {"an empty element", "sub//secret", &ErrBadName},
      {"an absolute path", "/etc/passwd", &ErrBadName},
      {"a missing file", "sub/none", &errors::ErrNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default ReadOptions accept any owner, so each refusal comes from the walk or the name rules,
    // not the owner check.
    auto got = ReadFileAt(dir.get(), c.rel);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Text();
  }
  // The linked folder is refused as the last element of a walk too, not only in the middle.
  auto linked = OpenDirAt(dir.get(), "up");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), ErrSymlink)) << linked.error().Text();
}

TEST_F(HostileFolder, EnsureDirHandsOverOnlyWhatItCreated) {
  // A root folder the account points a link at, hoping root will give it away.
  std::string root_dir = tmp_.Join("rootdir");
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0755), 0);
  AsAccount([&] { return ::symlink(root_dir.c_str(), In("linked").c_str()); });
  // A folder root made earlier at the name keeps its owner.
  ASSERT_EQ(::mkdir(In("existing").c_str(), 0700), 0);
  Fd dir = Dir();
  // Owner list root or account, so the root-made "existing" folder is accepted here and refused
  // only under the stricter list at the end.
  CreateOptions opts{0700, HandTo{acct_.uid, acct_.gid}, Owners::Of({0, acct_.uid})};

  auto made = EnsureDirAt(dir.get(), "fresh", opts);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(LStat(In("fresh")).uid, acct_.uid);
  EXPECT_EQ(LStat(In("fresh")).mode, 0700u);

  auto again = EnsureDirAt(dir.get(), "existing", opts);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(LStat(In("existing")).uid, 0u);

  auto linked = EnsureDirAt(dir.get(), "linked", opts);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), ErrSymlink)) << linked.error().Text();
  EXPECT_EQ(LStat(root_dir).uid, 0u);
  // Mode 0755 unchanged shows fchmod did not reach the link target either.
  EXPECT_EQ(LStat(root_dir).mode, 0755u);

  CreateOptions strict = opts;
  strict.owners = Owners::Of({acct_.uid});
  auto foreign = EnsureDirAt(dir.get(), "existing", strict);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(errors::Is(foreign.error(), ErrOwner)) << foreign.error().Text();
}

// Each case opens the name twice, first O_RDWR then O_WRONLY | O_APPEND, so created must be true
// only on the first open of the empty case.
TEST_F(HostileFolder, OpenOrCreateRefusesPlantsAndChownsOnlyItsOwnFile) {
  struct Case {
    const char* name;
    Plant plant;
    const errors::Error* want;
    bool created;  // by the first open
  };
  const Case cases[] = {
      {"nothing there: created and handed over", Plant::None, nullptr, true},
      {"the account's own file: opened, owner kept", Plant::Good, nullptr, false},
      {"a hard link to a root file", Plant::HardLink, &ErrLinked, false},
      {"a link to a root file", Plant::Symlink, &ErrSymlink, false},
      {"a FIFO without a reader", Plant::Fifo, &ErrNotRegular, false},
  };
  Fd dir = Dir();
  CreateOptions opts{0600, HandTo{acct_.uid, acct_.gid}, Owners::Of({0, acct_.uid})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = In(".lock");
    (void)::unlink(path.c_str());
    switch (c.plant) {
      case Plant::Good: AsAccount([&] { return testsupport::WriteText(path, ""), 0; }); break;
      case Plant::HardLink: ASSERT_EQ(::link(secret_.c_str(), path.c_str()), 0); break;
      case Plant::Symlink: AsAccount([&] { return ::symlink(secret_.c_str(), path.c_str()); }); break;
      case Plant::Fifo: AsAccount([&] { return ::mkfifo(path.c_str(), 0600); }); break;
      default: break;
    }
    bool first = true;
    for (int access : {O_RDWR, O_WRONLY | O_APPEND}) {
      auto got = OpenOrCreateFileAt(dir.get(), ".lock", access, opts);
      if (c.want == nullptr) {
        ASSERT_TRUE(got) << got.error().Text();
        // For the Good case c.created is false, so both opens expect false; for None only the
        // first does.
        EXPECT_EQ(got->created, first && c.created);
        first = false;
        EXPECT_EQ(LStat(path).uid, acct_.uid);
        EXPECT_EQ(LStat(path).mode, 0600u);
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Text();
      }
    }
    // The planted hard link shares the secret's inode, so any chown or fchmod made through it
    // would show in these checks.
    EXPECT_EQ(LStat(secret_).uid, 0u);
    EXPECT_EQ(LStat(secret_).mode, 0600u);
    EXPECT_EQ(testsupport::ReadText(secret_), "root only\n");
  }
}

TEST_F(HostileFolder, CreatedFlagTellsWhoMadeTheFile) {
  Fd dir = Dir();
  CreateOptions opts{0640, HandTo{acct_.uid, acct_.gid}, Owners::Of({0, acct_.uid})};
  auto first = OpenOrCreateFileAt(dir.get(), "f", O_RDWR, opts);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  // 0640 differs from the default 0600, so a mode left to the umask or the default would fail
  // here.
  EXPECT_EQ(LStat(In("f")).mode, 0640u);  // exact, whatever the umask
  // Giving the file back to root makes a second hand-over visible as uid changing again.
  ASSERT_EQ(::chown(In("f").c_str(), 0, 0), 0);
  auto second = OpenOrCreateFileAt(dir.get(), "f", O_RDWR, opts);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(LStat(In("f")).uid, 0u);  // not handed over a second time
  auto excl = CreateFileAt(dir.get(), "f", O_WRONLY, opts);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(errors::Is(excl.error(), errors::ErrExist)) << excl.error().Text();
}

TEST_F(HostileFolder, AppendRefusesALinkedLogFile) {
  AsAccount([&] { return ::symlink(secret_.c_str(), In("day.log").c_str()); });
  // The empty options give no hand_to and accept any owner, so only the link check refuses.
  auto st = AppendLine(In("day.log"), "{\"event\":\"x\"}", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSymlink)) << st.error().Text();
  EXPECT_EQ(testsupport::ReadText(secret_), "root only\n");
}

// Two child processes each append 1000 lines through separate AppendLine calls on one path.
TEST(SafeFile, ConcurrentAppendsKeepEveryLineWhole) {
  TempDir tmp;
  std::string path = tmp.Join("notify_sent.jsonl");
  constexpr int kLines = 1000;
  // Lines long enough that a torn write would show.
  auto line_of = [](int writer, int i) {
    // The pad is 200 copies of 'a' for writer 0 and 'b' for writer 1, so interleaved bytes of a
    // torn write would not match any wanted line.
    return fmt::format("{{\"w\":{},\"i\":{},\"pad\":\"{}\"}}", writer, i, std::string(200, char('a' + writer)));
  };
  ASSERT_TRUE(testsupport::RunChildren(2, [&](int w) {
    for (int i = 0; i < kLines; ++i) {
      if (!AppendLine(path, line_of(w, i), {})) return 1;
    }
    return 0;
  }));
  // About 2000 lines of roughly 230 bytes is far below kRecordMax, so the default cap does not
  // interfere.
  auto data = ReadFile(path);
  ASSERT_TRUE(data) << data.error().Text();
  std::set<std::string> want;
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kLines; ++i) want.insert(line_of(w, i));
  }
  std::set<std::string> got;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < data->size()) {
    auto nl = data->find('\n', start);
    // WriteLine adds the newline when missing, so every line, the last included, must end with
    // one.
    ASSERT_NE(nl, std::string::npos) << "last line has no newline";
    got.insert(data->substr(start, nl - start));
    ++lines;
    start = nl + 1;
  }
  // The count catches duplicated lines that the set comparison would collapse; 2000 lines plus an
  // equal set of 2000 distinct wants means each line appears once, whole.
  EXPECT_EQ(lines, std::size_t(2 * kLines));
  EXPECT_EQ(got, want);
}

// A record rewritten atomically (a new file renamed over the name) while it
// is read: every read gets one whole version, never "0 links".
TEST(SafeFile, AReadDuringAnAtomicRewriteGetsAWholeVersion) {
  TempDir tmp;
  const std::string path = tmp.Join("harness.json");
  const std::string temp = tmp.Join("harness.json.tmp");
  // i % 2 alternates between two versions of equal length, so a read mixing them matches neither.
  auto version = [](int i) { return fmt::format("{{\"v\":{},\"pad\":\"{}\"}}", i % 2, std::string(100, 'a' + i % 2)); };
  testsupport::WriteText(path, version(0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      testsupport::WriteText(temp, version(i));
      ::rename(temp.c_str(), path.c_str());
    }
  });
  // Only the first failure's text is kept, so the message stays short when many reads fail.
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < 20000; ++i) {
    auto got = ReadFile(path);
    if (!got || (*got != version(0) && *got != version(1))) {
      if (failed++ == 0) first_failure = got ? *got : got.error().Text();
    }
  }
  // The writer loops until this flag, so join would wait forever without it.
  stop.store(true);
  writer.join();
  EXPECT_EQ(failed, 0) << first_failure;
}

TEST(SafeFile, ReadAllStopsAtTheCapOfAnEndlessStream) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    // Chunks of 65536 bytes; the child writes until a write fails.
    std::string chunk(65536, 'x');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    _exit(0);
  }
  ::close(p[1]);
  auto got = ReadAll(p[0], "stream", 1 << 20);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrTooLarge));
  // The cap 1 << 20 is 1048576 bytes, and the error text names the stream and that number.
  EXPECT_EQ(got.error().Text(), "safe_file: stream holds more than the 1048576 bytes a record may hold");
}

TEST(SafeFile, NamesAndPaths) {
  struct Case {
    const char* name;
    std::string_view in;
    bool ok;
  };
  const Case names[] = {
      {"plain", "meta.json", true}, {"dot file", ".lock", true}, {"empty", "", false},
      {"dot", ".", false},          {"dot dot", "..", false},    {"slash", "../bob", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(CheckName(c.in)), c.ok);
  }
  EXPECT_EQ(SplitPath("/a/b/c"), (std::pair<std::string, std::string>{"/a/b", "c"}));
  // A last element directly under the root keeps "/" as its folder rather than an empty string.
  EXPECT_EQ(SplitPath("/c"), (std::pair<std::string, std::string>{"/", "c"}));
  EXPECT_EQ(SplitPath("c"), (std::pair<std::string, std::string>{".", "c"}));
  // A trailing slash is dropped, while an empty element in the middle (as "sub//secret" above) is
  // refused.
  auto parts = SplitRelative("a/b/");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace vormel::safe_file
