/*
 * Tests Stat and ReadBlob by running each call as a test account through AsTenant, on files and
 * folders that SetUp and File make owned by that account. Results are flattened to strings
 * (StatText, Txt, ReadAll, Open), so one comparison checks kind, size, error text and close status
 * together. Case tables pair an input with the wanted text. The Stat tests cover kinds, the folder
 * walk bound and the account check. The ReadBlob tests cover request refusals, file offsets, the
 * tar listing of a folder, early close, a failing pack and cancellation.
 */
#include "daemon/internal/tenant/download/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/account_fixture.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::download {
namespace {

constexpr const char* kTenant = "vmtest-dl";

// "ok" for a successful status, otherwise the error's text, so Close results compare as plain
// strings.
std::string Txt(const errors::Status& s) { return s ? "ok" : s.error().Text(); }

std::string StatText(const std::string& path) {
  auto r = Stat(context::Background(), kTenant, path);
  if (!r) return "error: " + r.error().Text();
  // Every field goes on one line, so a failed comparison shows a wrong field beside all the
  // others.
  return fmt::format("kind={} size={} entries={} truncated={} err={}", r->Kind, r->Size, r->Entries, r->Truncated,
                     r->Err);
}

// Reads the whole stream; the text of the first failure ends it.
std::string ReadAll(spawn::ReadCloser& r, std::string* data) {
  std::vector<char> buf(7000);
  for (;;) {
    auto n = r.Read(buf);
    // A clean end is reported as "eof" so tests can tell it from a failure; any other error ends
    // the loop with its own text.
    if (!n) return errors::Is(n.error(), errors::ErrEOF) ? "eof" : n.error().Text();
    data->append(buf.data(), *n);
  }
}

tenant_types::ReadRequest Req(std::string path, std::string mode, std::int64_t offset = 0) {
  tenant_types::ReadRequest r;
  r.Path = std::move(path);
  r.Mode = std::move(mode);
  r.Offset = offset;
  return r;
}

// Opens and closes at once without reading: the open error, or else the Close status. This is
// enough for the refusal cases, which all fail at open.
std::string Open(const tenant_types::ReadRequest& req) {
  auto r = ReadBlob(context::Background(), kTenant, req);
  if (!r) return r.error().Text();
  return Txt((*r)->Close());
}

class DownloadTest : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    // When Account reports false, SetUp returns before dir_ is made.
    if (!Account(kTenant, &tenant_)) return;
    dir_ = OwnedDir("d", tenant_, 0755);
    ASSERT_FALSE(dir_.empty());
  }
  std::string AsTenant(const std::function<std::string()>& fn) { return testsupport::RunAs(tenant_, fn); }
  // A file the tenant owns.
  void File(const std::string& path, const std::string& text, mode_t mode = 0644) {
    testsupport::WriteText(path, text);
    // The file is written as the test's user and then handed to the tenant; the mode is set last,
    // so 0000 (used in the failed-pack test) leaves a file the tenant owns but cannot read.
    ASSERT_EQ(::chown(path.c_str(), tenant_.uid, tenant_.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  testsupport::TestAccount tenant_;
  std::string dir_;
};

TEST_F(DownloadTest, StatDescribesFilesAndFoldersAndNamesEverythingElse) {
  File(dir_ + "/f.txt", "hello");
  std::filesystem::create_directories(dir_ + "/tree/sub/deeper");
  File(dir_ + "/tree/a", "1");
  File(dir_ + "/tree/sub/b", "2");
  File(dir_ + "/tree/sub/deeper/c", "3");
  ASSERT_EQ(::symlink((dir_ + "/f.txt").c_str(), (dir_ + "/tree/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/f.txt").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
  // A sub-folder the tenant cannot read is passed over.
  ASSERT_EQ(::mkdir((dir_ + "/tree/closed").c_str(), 0700), 0);
  File(dir_ + "/tree/closed/hidden", "x");

  struct Case {
    std::string path;
    std::string want;
  };
  // "tree" counts 3 files (a, sub/b, sub/deeper/c): its link is not a regular file, and
  // closed/hidden sits in a folder the tenant cannot read. A bad path is answered in err, but an
  // empty path is a returned error.
  std::vector<Case> cases = {
      {dir_ + "/f.txt", "kind=file size=5 entries=0 truncated=false err="},
      {dir_ + "/tree", "kind=dir size=0 entries=3 truncated=false err="},
      {dir_ + "/link", "kind= size=0 entries=0 truncated=false err=not a regular file or directory"},
      {dir_ + "/fifo", "kind= size=0 entries=0 truncated=false err=not a regular file or directory"},
      {dir_ + "/missing",
       "kind= size=0 entries=0 truncated=false err=stat: lstat " + dir_ + "/missing: no such file or directory"},
      {"", "error: tenant/download: stat empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AsTenant([&] { return StatText(c.path); }), c.want);
  }
  // Called without AsTenant, so it runs as root (euid 0 in the wanted text), and the account check
  // refuses before the path is looked at.
  EXPECT_EQ(
      StatText(dir_ + "/f.txt"),
      fmt::format("error: tenant/account: \"{}\" is uid {}, not this child's user (euid 0)", kTenant, tenant_.uid));
  std::string mtime = AsTenant([&] {
    auto r = Stat(context::Background(), kTenant, dir_ + "/tree");
    return r ? std::to_string(r->Mtime) : r.error().Text();
  });
  // Mtime is compared with the whole seconds of lstat's st_mtime for the same folder.
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ + "/tree").c_str(), &st), 0);
  EXPECT_EQ(mtime, std::to_string(st.st_mtime));
}

TEST_F(DownloadTest, FolderCountStopsAtTheBound) {
  std::string big = dir_ + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((big + "/sub").c_str(), 0755), 0);
  auto make = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Odd i goes to big/sub and even i to big/./, which is big itself, so the count must span
      // both folders.
      std::string p = fmt::format("{}/{}/f{}", big, i % 2 ? "sub" : ".", i);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  make(0, kStatWalkBound - 1);
  // 99999 files, one under the bound: the full count, not truncated.
  EXPECT_EQ(AsTenant([&] { return StatText(big); }), "kind=dir size=0 entries=99999 truncated=false err=");
  make(kStatWalkBound - 1, kStatWalkBound);
  // Exactly 100000 files already reports truncated=true, even though no file was left uncounted.
  EXPECT_EQ(AsTenant([&] { return StatText(big); }), "kind=dir size=0 entries=100000 truncated=true err=");
  make(kStatWalkBound, kStatWalkBound + 2);
  // Two more files leave the count capped at 100000.
  EXPECT_EQ(AsTenant([&] { return StatText(big); }), "kind=dir size=0 entries=100000 truncated=true err=");
}

TEST_F(DownloadTest, ReadRefusals) {
  File(dir_ + "/f", "x");
  std::filesystem::create_directories(dir_ + "/folder");
  ASSERT_EQ(::symlink((dir_ + "/f").c_str(), (dir_ + "/flink").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/folder").c_str(), (dir_ + "/dlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0666), 0);
  // 4096 bytes: "/" plus 4095 'p'. It passes the length rule and fails only at open, which is why
  // the wanted text is the prefix "open /ppp".
  std::string p4096 = "/" + std::string(4095, 'p');
  struct Case {
    std::string name;
    tenant_types::ReadRequest req;
    std::string want;  // a prefix of the answer
  };
  // flink fails in file mode with a symbolic link error, and dlink fails in dir mode as not a
  // directory: the last element is never followed. Mode names are matched case-sensitively.
  std::vector<Case> cases = {
      {"4096-byte path passes the length rule", Req(p4096, "file"), "open /ppp"},
      {"4097-byte path", Req(p4096 + "p", "file"), "tenant/download: read path length must be 1..4096, got 4097"},
      {"empty path", Req("", "file"), "tenant/download: read path length must be 1..4096, got 0"},
      {"negative offset", Req(dir_ + "/f", "file", -1), "tenant/download: read offset must be >= 0, got -1"},
      {"mode in capitals", Req(dir_ + "/f", "FILE"), "proto: read mode must be \"file\" or \"dir\", got \"FILE\""},
      {"another mode", Req(dir_ + "/f", "tar"), "proto: read mode must be \"file\" or \"dir\", got \"tar\""},
      {"dir mode on a file", Req(dir_ + "/f", "dir"), "proto: not a directory"},
      {"file mode on a folder", Req(dir_ + "/folder", "file"), "proto: not a regular file"},
      {"file mode on a link", Req(dir_ + "/flink", "file"),
       "open " + dir_ + "/flink: too many levels of symbolic links"},
      {"dir mode on a link", Req(dir_ + "/dlink", "dir"), "proto: not a directory"},
      {"file mode on a FIFO", Req(dir_ + "/fifo", "file"), "proto: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = AsTenant([&] { return Open(c.req); });
    // Only a prefix is compared, because the tail carries system error text or long paths.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST_F(DownloadTest, AFileIsReadFromItsOffset) {
  File(dir_ + "/f", "0123456789abcde");
  struct Case {
    std::int64_t offset;
    std::string want;
  };
  // Offset 15 equals the file's size and 99 is past it: both give no data and a clean EOF, not an
  // error.
  std::vector<Case> cases = {{0, "0123456789abcde|eof|ok"}, {10, "abcde|eof|ok"}, {15, "|eof|ok"}, {99, "|eof|ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(AsTenant([&] {
                auto r = ReadBlob(context::Background(), kTenant, Req(dir_ + "/f", "file", c.offset));
                if (!r) return r.error().Text();
                std::string data;
                std::string end = ReadAll(**r, &data);
                // A second ReadAll after EOF is added to the result only when it differs, so the
                // wanted strings also show that a read after EOF gives EOF again.
                std::string again = ReadAll(**r, &data);
                return data + "|" + end + (again == end ? "" : "/" + again) + "|" + Txt((*r)->Close());
              }),
              c.want);
  }
}

TEST_F(DownloadTest, AFolderIsOneGzipTarUnderItsOwnName) {
  std::string src = dir_ + "/photos";
  std::filesystem::create_directories(src + "/sub");
  File(src + "/a.txt", "alpha");
  File(src + "/sub/b.bin", std::string(200000, 'b'));
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/sub/link").c_str()), 0);
  std::string out = dir_ + "/out.tgz";
  EXPECT_EQ(AsTenant([&] {
              // Offset 123 is ignored in dir mode; the stream is the same as at offset 0.
              auto r = ReadBlob(context::Background(), kTenant, Req(src, "dir", 123));
              if (!r) return r.error().Text();
              std::string data;
              std::string end = ReadAll(**r, &data);
              std::string closed = Txt((*r)->Close());
              FILE* f = ::fopen(out.c_str(), "w");
              if (f == nullptr) return std::string("fopen");
              ::fwrite(data.data(), 1, data.size(), f);
              ::fclose(f);
              return end + "|" + closed;
            }),
            "eof|ok");
  // tar runs as the test's own user on the archive the tenant wrote, and lists every entry in it.
  FILE* p = ::popen(("tar tzf " + out).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[256];
  while (std::size_t n = ::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  // Every name starts with the folder's own name "photos/". sub/link, which points at /etc/passwd,
  // is not in the archive.
  EXPECT_EQ(listing, "photos/\nphotos/a.txt\nphotos/sub/\nphotos/sub/b.bin\n");
}

TEST_F(DownloadTest, ClosingEarlyEndsThePackerAndIsNoFailure) {
  std::string src = dir_ + "/big";
  std::filesystem::create_directories(src);
  // Random-looking content, so that the stream outgrows many reads.
  std::string noise;
  std::uint32_t x = 12345;
  // 2,000,000 bytes, each the top byte of a linear congruential step, so gzip cannot shrink the
  // stream into a few 100-byte reads.
  for (int i = 0; i < 2000000; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(char(x >> 24));
  }
  File(src + "/noise", noise);
  EXPECT_EQ(AsTenant([&] {
              auto r = ReadBlob(context::Background(), kTenant, Req(src, "dir"));
              if (!r) return r.error().Text();
              std::vector<char> buf(100);
              auto n = (*r)->Read(buf);
              if (!n) return n.error().Text();
              // Closing after a single 100-byte read, while the packer still has data, returns ok,
              // and so does a second Close. A Read after close fails, and the Close after that
              // failed Read reports the same error.
              std::string first = Txt((*r)->Close());
              std::string again = Txt((*r)->Close());
              auto late = (*r)->Read(buf);
              std::string after = late ? "read" : late.error().Text();
              return first + "|" + again + "|" + after + "|" + Txt((*r)->Close());
            }),
            "ok|ok|tenant/download: read blob: read after close|tenant/download: read blob: read after close");
}

TEST_F(DownloadTest, AFailedPackIsReportedByReadAndClose) {
  std::string src = dir_ + "/locked";
  std::filesystem::create_directories(src);
  File(src + "/a", "readable");
  // Mode 0000 lets the tenant list b but not open it, so packing starts and fails midway.
  File(src + "/b", "not for reading", 0000);
  EXPECT_EQ(AsTenant([&] {
              auto r = ReadBlob(context::Background(), kTenant, Req(src, "dir"));
              if (!r) return r.error().Text();
              std::string data;
              // ReadAll stops at the packer's error, and Close then returns the same text.
              std::string end = ReadAll(**r, &data);
              return end + "|" + Txt((*r)->Close());
            }),
            fmt::format("tenant/download: read blob: open {0}/b: permission denied|tenant/download: read blob: open "
                        "{0}/b: permission denied",
                        src));
}

TEST_F(DownloadTest, ACancelledContextFailsTheNextRead) {
  File(dir_ + "/f", "0123456789");
  std::filesystem::create_directories(dir_ + "/folder");
  File(dir_ + "/folder/f", std::string(100000, 'f'));
  for (const char* mode : {"file", "dir"}) {
    SCOPED_TRACE(mode);
    std::string path = std::string(mode) == "file" ? dir_ + "/f" : dir_ + "/folder";
    EXPECT_EQ(AsTenant([&] {
                auto [ctx, cancel] = context::WithCancel(context::Background());
                auto r = ReadBlob(ctx, kTenant, Req(path, mode));
                if (!r) return r.error().Text();
                // 4 bytes, so the first read leaves data behind in both modes (10-byte file,
                // 100000-byte folder) and cancellation is met by a read that still has data to
                // return.
                std::vector<char> buf(4);
                auto n = (*r)->Read(buf);
                if (!n) return n.error().Text();
                cancel();
                // Once ctx is cancelled, both the next Read and the Close report context canceled,
                // in file and dir mode alike.
                auto late = (*r)->Read(buf);
                std::string after = late ? "read" : late.error().Text();
                return after + "|" + Txt((*r)->Close());
              }),
              "tenant/download: read blob: context canceled|tenant/download: read blob: context canceled");
  }
}

}  // namespace
}  // namespace vormel::tenant::download
