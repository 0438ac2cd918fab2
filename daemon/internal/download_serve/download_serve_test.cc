/*
 * Drives Serve end to end over in-memory streams. The client's frames are joined into one string,
 * the server's output is split back into labeled frames, and a backend over a scratch folder
 * answers stat and read. The cases cover whole and resumed files, each refusal, frame sizes for a
 * large file, a file that shrinks between stat and read, and read failures. Each case checks both
 * the frames sent and the Result returned.
 */
#include "daemon/internal/download_serve/download_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/transfer.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::download_serve {
namespace {

using testsupport::ErrText;

// Reads a real file from an offset; an optional failure replaces the read
// after `fail_after` bytes.
class FileReader final : public spawn::ReadCloser {
 public:
  // A negative fail_after never fails; 0 fails the very first read.
  FileReader(int fd, std::int64_t fail_after) : fd_(fd), fail_after_(fail_after) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (fail_after_ >= 0 && done_ >= fail_after_) return errors::Fail(errors::New("disk went away"));
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return errors::Fail(errors::LastErrno());
    if (n == 0) return errors::Fail(errors::ErrEOF);
    done_ += n;
    return static_cast<std::size_t>(n);
  }
  errors::Status Close() override {
    // closes is shared by all readers, so a test resets it before use. The destructor's close is
    // not counted, so the count shows only closes made by Serve.
    ++closes;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return errors::Ok();
  }
  static inline int closes = 0;

 private:
  int fd_;
  std::int64_t fail_after_;
  std::int64_t done_ = 0;
};

// A download backend over a scratch folder: paths are relative to it.
class DirBackend final : public spawn::DownloadBackend {
 public:
  explicit DirBackend(std::string root) : root_(std::move(root)) {}
  // Records the account and request, then fails with read_error if one is set. Otherwise it opens
  // the file, and seeks only in file mode, so a folder is read from its start.
  errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const spawn::RequestContext&, std::string_view account,
                                                              const tenant_types::ReadRequest& req) override {
    seen_account = std::string(account);
    seen = req;
    if (!read_error.empty()) return errors::Fail(errors::New(read_error));
    int fd = ::open((root_ + "/" + req.Path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::LastErrno());
    if (req.Mode == "file" && ::lseek(fd, req.Offset, SEEK_SET) < 0) return errors::Fail(errors::LastErrno());
    return std::unique_ptr<spawn::ReadCloser>(std::make_unique<FileReader>(fd, fail_after));
  }
  spawn::StatAnswer Stat(const spawn::RequestContext&, std::string_view, std::string_view path) override {
    struct stat st{};
    const std::string full = root_ + "/" + std::string(path);
    // A missing path gives an lstat path error, and Serve forwards its text inside the meta frame.
    if (::lstat(full.c_str(), &st) != 0) return {{}, errors::PathError("lstat", path, errno)};
    tenant_types::StatResult r;
    r.Kind = S_ISDIR(st.st_mode) ? "dir" : "file";
    r.Size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    r.Mtime = st.st_mtime;
    // Folders report a fixed count of 2, which the expected folder meta in the refusal cases
    // repeats.
    r.Entries = S_ISDIR(st.st_mode) ? 2 : 0;
    r.Truncated = truncated;
    // Runs after the stat and before Serve reads, which is the window the shrinking-file test
    // uses.
    if (after_stat) after_stat(full);
    return {r, {}};
  }

  std::string root_;
  std::string read_error;
  std::int64_t fail_after = -1;
  bool truncated = false;
  std::function<void(const std::string&)> after_stat;
  std::string seen_account;
  tenant_types::ReadRequest seen;
};

std::string Frame(std::uint8_t type, std::string_view body) {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteTransfer(w, type, body));
  return w.Data();
}
std::string Init(std::string_view json) { return Frame(protocol::TransferDownloadInit, json); }
std::string Proceed(std::int64_t off) {
  std::string b(8, '\0');
  // The offset as 8 bytes, most significant first: 7 becomes seven zero bytes, then 0x07.
  for (int i = 7; i >= 0; --i, off >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(off & 0xff);
  return Frame(protocol::TransferDownloadProceed, b);
}

struct Reply {
  std::vector<std::string> frames;  // "meta:<json>", "data:<n>", "end", "ack:<json>"
  std::string data;
  std::size_t largest = 0;
};
// Reads frames until one fails, which is how the end of the buffer shows. It also joins the data
// bodies and keeps the size of the largest one.
Reply Parse(const std::string& out) {
  Reply r;
  protocol::StringReader in(out);
  for (;;) {
    auto f = protocol::ReadTransferFrame(in);
    if (!f) return r;
    switch (f->type) {
      case protocol::TransferDownloadMeta: r.frames.push_back("meta:" + f->body); break;
      case protocol::TransferData:
        r.frames.push_back("data");
        r.data += f->body;
        r.largest = std::max(r.largest, f->body.size());
        break;
      case protocol::TransferEnd: r.frames.push_back("end"); break;
      case protocol::TransferDownloadAck: r.frames.push_back("ack:" + f->body); break;
      // Unknown types are labeled with their number, so a stray frame fails the comparison.
      default: r.frames.push_back("?" + std::to_string(f->type));
    }
  }
}

class DownloadServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(tmp_.Join("ten.txt"), "0123456789");
    ASSERT_EQ(::mkdir(tmp_.Join("dir").c_str(), 0700), 0);
    testsupport::WriteText(tmp_.Join("dir/a"), "a");
  }
  Reply Run(const std::string& client, Result* res = nullptr) {
    protocol::StringReader in(client);
    protocol::StringWriter out;
    Result r = Serve(context::Background(), in, out, "alice", &backend_);
    if (res) *res = r;
    return Parse(out.Data());
  }
  // Takes mtime from the scratch file itself, so it matches what DirBackend reports; entries is
  // left out when zero.
  std::string Meta(std::string_view kind, std::string_view name, std::int64_t size, int entries = 0) {
    struct stat st{};
    ::lstat(tmp_.Join(std::string(name)).c_str(), &st);
    std::string s = "meta:{\"kind\":\"" + std::string(kind) + "\",\"name\":\"" + std::string(name) +
                    "\",\"size\":" + std::to_string(size) + ",\"mtime\":" + std::to_string(st.st_mtime);
    if (entries) s += ",\"entries\":" + std::to_string(entries);
    return s + "}";
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so the scratch folder exists before the backend copies its path.
  DirBackend backend_{tmp_.path()};
};

const std::string kOK = R"(ack:{"ok":true})";
std::string Refused(const std::string& why) { return "ack:{\"ok\":false,\"error\":\"" + why + "\"}"; }

TEST_F(DownloadServeTest, WholeFileAndResume) {
  Result r;
  Reply got = Run(Init(R"({"path":"ten.txt","sid":"s9"})") + Proceed(0), &r);
  EXPECT_EQ(got.frames, (std::vector<std::string>{Meta("file", "ten.txt", 10), "data", "end", kOK}));
  EXPECT_EQ(got.data, "0123456789");
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.bytes, 10);
  EXPECT_EQ(r.sid, "s9");
  EXPECT_EQ(r.name, "ten.txt");
  EXPECT_EQ(backend_.seen_account, "alice");
  // Serve passes the account as its own argument and leaves Username empty.
  EXPECT_EQ(backend_.seen.Username, "");
  EXPECT_EQ(backend_.seen.Mode, "file");

  got = Run(Init(R"({"path":"ten.txt"})") + Proceed(7), &r);
  EXPECT_EQ(got.data, "789");
  EXPECT_EQ(r.bytes, 3);
  EXPECT_EQ(backend_.seen.Offset, 7);

  // At the very end: nothing to send, still a clean finish.
  got = Run(Init(R"({"path":"ten.txt"})") + Proceed(10), &r);
  EXPECT_EQ(got.frames, (std::vector<std::string>{Meta("file", "ten.txt", 10), "end", kOK}));
  EXPECT_TRUE(r.completed);
}

TEST_F(DownloadServeTest, Refusals) {
  struct Case {
    std::string name;
    std::string client;
    std::vector<std::string> want;
  };
  const std::string ten = Meta("file", "ten.txt", 10);
  const std::string dir = Meta("dir", "dir", 0, 2);
  // In the last three cases no ack follows: a cancel, input that ends after meta, and a stat
  // failure answered inside meta. A seven-byte proceed and one of all 0xff bytes, a negative
  // offset, are both a bad proceed.
  std::vector<Case> cases = {
      {"not an init", Proceed(0), {Refused("expected init")}},
      {"init not json", Init("[1"), {Refused("bad init")}},
      {"offset past the end", Init(R"({"path":"ten.txt"})") + Proceed(11), {ten, Refused("bad offset")}},
      {"folder from an offset", Init(R"({"path":"dir"})") + Proceed(1), {dir, Refused("bad offset")}},
      {"seven byte proceed",
       Init(R"({"path":"ten.txt"})") + Frame(protocol::TransferDownloadProceed, "1234567"),
       {ten, Refused("bad proceed")}},
      {"negative proceed",
       Init(R"({"path":"ten.txt"})") + Frame(protocol::TransferDownloadProceed, std::string(8, '\xff')),
       {ten, Refused("bad proceed")}},
      {"data instead of proceed",
       Init(R"({"path":"ten.txt"})") + Frame(protocol::TransferData, "x"),
       {ten, Refused("expected proceed")}},
      {"cancel", Init(R"({"path":"ten.txt"})") + Frame(protocol::TransferDownloadCancel, ""), {ten}},
      {"client gone after meta", Init(R"({"path":"ten.txt"})"), {ten}},
      {"missing path",
       Init(R"({"path":"nope"})") + Proceed(0),
       {R"(meta:{"kind":"","name":"","size":0,"mtime":0,"error":"lstat nope: no such file or directory"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Reply got = Run(c.client, &r);
    EXPECT_EQ(got.frames, c.want);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.bytes, 0);
  }
  // With no backend, a valid init is refused before any stat or meta.
  protocol::StringReader in(Init(R"({"path":"ten.txt"})"));
  protocol::StringWriter out;
  Result r = Serve(context::Background(), in, out, "alice", nullptr);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(Parse(out.Data()).frames, std::vector<std::string>{Refused("downloads unavailable")});
}

TEST_F(DownloadServeTest, BigFileGoesInBoundedFrames) {
  // One byte over 3 MiB forces at least four data frames when each carries at most 1 MiB. A letter
  // every 4099 bytes makes a misplaced chunk show in the comparison.
  const std::size_t size = 3 * 1048576 + 1;
  std::string big(size, 'x');
  for (std::size_t i = 0; i < size; i += 4099) big[i] = char('a' + i % 26);
  testsupport::WriteText(tmp_.Join("big"), big);
  Result r;
  Reply got = Run(Init(R"({"path":"big"})") + Proceed(0), &r);
  EXPECT_GE(std::count(got.frames.begin(), got.frames.end(), "data"), 4);
  EXPECT_LE(got.largest, protocol::MaxDownloadChunk);
  // Plain == keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(got.data == big);
  EXPECT_EQ(r.bytes, static_cast<std::int64_t>(size));
  EXPECT_TRUE(r.completed);
}

TEST_F(DownloadServeTest, ShrunkFileEndsWithTheShortReadText) {
  // Cuts the file to 4 bytes after the stat said 10. From offset 2 only "23" arrives against the 8
  // expected, and the refusal comes without an end frame.
  backend_.after_stat = [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4), 0); };
  Result r;
  Reply got = Run(Init(R"({"path":"ten.txt"})") + Proceed(2), &r);
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[1], "data");
  EXPECT_EQ(got.data, "23");
  EXPECT_EQ(got.frames[2], Refused("short read: 2 of 8 byte(s) from offset 2"));
  EXPECT_FALSE(r.completed);
}

TEST_F(DownloadServeTest, ReadFailuresAreAnsweredAndTheReaderClosedOnce) {
  FileReader::closes = 0;
  // 0 fails the first read; the count shows Serve closed the reader exactly once on that path.
  backend_.fail_after = 0;
  Reply got = Run(Init(R"({"path":"ten.txt"})") + Proceed(0));
  EXPECT_EQ(got.frames.back(), Refused("disk went away"));
  EXPECT_EQ(FileReader::closes, 1);

  backend_.fail_after = -1;
  // A ReadBlob failure is refused with the backend's text unchanged.
  backend_.read_error = "tenant/download: read blob: refused";
  got = Run(Init(R"({"path":"ten.txt"})") + Proceed(0));
  EXPECT_EQ(got.frames.back(), Refused("tenant/download: read blob: refused"));
}

TEST(DownloadServe, BaseName) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c :
       std::vector<Case>{{"a/b/c.txt", "c.txt"}, {"c", "c"}, {"dir/", "dir"}, {"/", "/"}, {"", "."}, {"a//", "a"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BaseName(c.in), c.want);
  }
}

}  // namespace
}  // namespace vormel::download_serve
