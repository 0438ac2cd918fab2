#include "daemon/internal/root_serve/link.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/root_serve/link_testing.h"

namespace vormel::root_serve {
namespace {

using testsupport::PermBits;
using testsupport::TempDir;

using testing::Dial;

// A socket file nobody listens on, as a crashed daemon leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(ListenUnix, RecoversAStaleSocketAndLeavesOthersAlone) {
  TempDir dir;
  const std::string path = dir.Join("local.sock");
  LeaveStaleSocket(path);
  auto l = ListenUnix(path);
  ASSERT_OK(l);
  EXPECT_EQ(PermBits(path), 0600);
  int c = Dial(path);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);

  // Somebody answers: the file is not touched and the bind fails.
  auto second = ListenUnix(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "serve: another vormeld is listening on \"" + path + "\"");
  c = Dial(path);
  EXPECT_GE(c, 0) << "the first listener must keep its socket";
  if (c >= 0) ::close(c);

  // Closing removes the socket file.
  (*l)->Close();
  struct stat st{};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(ListenUnix, AFileThatIsNotASocketIsNotRemoved) {
  TempDir dir;
  const std::string path = dir.Join("local.sock");
  testsupport::WriteText(path, "precious");
  auto l = ListenUnix(path);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("serve: remove stale socket"), std::string::npos) << l.error().Text();
  EXPECT_EQ(testsupport::ReadText(path), "precious");
}

// Someone who can write the socket's folder swaps the new socket for a link
// to another file the moment it appears: the listen fails, and the file the
// link names keeps its mode, for every mode a socket is made with.
TEST(ListenUnix, ASwappedPathIsNeverChmodded) {
  for (mode_t mode : {mode_t(0600), mode_t(0666)}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.Join("s.sock");
    const std::string victim = dir.Join("victim");
    testsupport::WriteText(victim, "x");
    ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE), 0);
    std::thread swapper([&] {
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->len > 0 && std::string(e->name) == "s.sock") {
            const std::string aside = dir.Join("aside");
            (void)::symlink(victim.c_str(), aside.c_str());  // checked through the outcome
            (void)::rename(aside.c_str(), path.c_str());
            return;
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
    });
    auto l = ListenUnix(path, mode);
    swapper.join();
    ::close(in);
    EXPECT_EQ(PermBits(victim), 0640);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left where it was put";
    // The swap may land before or after the check that follows the bind;
    // either way nothing reaches the file behind the link.
    if (l) (*l)->Close();
    EXPECT_EQ(PermBits(victim), 0640);
    EXPECT_EQ(testsupport::ReadText(victim), "x");
  }
}

TEST(ListenUnix, PathLengthLimit) {
  TempDir dir;
  std::string base = dir.path() + "/";
  std::string ok = base + std::string(103 - base.size(), 'a');
  std::string too_long = base + std::string(104 - base.size(), 'b');
  ASSERT_EQ(ok.size(), 103u);
  EXPECT_OK(ListenUnix(ok));
  auto l = ListenUnix(too_long);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "serve: local-link socket path \"" + too_long +
                                  "\" is 104 bytes, over the 104-byte AF_UNIX sun_path limit; pass --socket <shorter "
                                  "path>");
}

TEST(ListenLocal, ModesOfTheSocketAndItsDirectory) {
  TempDir dir;
  {
    // The per-user default: the missing directory is made 0700, the socket 0600.
    mode_t old = ::umask(0);
    auto l = ListenLocal(dir.Join("data/deeper/local.sock"), false);
    ::umask(old);
    ASSERT_OK(l);
    EXPECT_EQ(PermBits(dir.Join("data/deeper/local.sock")), 0600);
    EXPECT_EQ(PermBits(dir.Join("data/deeper")), 0700);
    EXPECT_EQ(PermBits(dir.Join("data")), 0700);
  }
  {
    // An existing directory keeps its mode.
    ASSERT_EQ(::mkdir(dir.Join("open").c_str(), 0755), 0);
    auto l = ListenLocal(dir.Join("open/local.sock"), false);
    ASSERT_OK(l);
    EXPECT_EQ(PermBits(dir.Join("open")), 0755);
  }
  {
    auto l = ListenLocal(dir.Join("missing/x.sock"), true);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find("serve: local-link directory \"" + dir.Join("missing") +
                                    "\" must already exist for an operator-named --socket: "),
              std::string::npos)
        << l.error().Text();
  }
}

// A front door that answers one frame and counts its shutdowns.
class EchoDoor final : public FrontDoor {
 public:
  errors::Status Handle(const context::Context&, serve::Stream& s) override {
    auto f = protocol::ReadFrameMax(s, 1024);
    if (!f) return errors::Fail(f.error());
    if (auto st = protocol::WriteFrame(s, "echo:" + *f); !st) return st;
    // Then wait for the client, or for the loop to close this stream.
    char c;
    (void)s.Read(std::span<char>(&c, 1));  // the end is all that matters here
    return errors::Ok();
  }
  void Shutdown() override {
    std::lock_guard lock(mu);
    ++shutdowns;
  }
  std::mutex mu;
  int shutdowns = 0;
};

TEST(ServeLoop, BacksOffOnTransientErrorsAndStartsOverAfterASuccess) {
  TempDir dir;
  auto l = ListenUnix(dir.Join("s.sock"));
  ASSERT_OK(l);
  std::mutex mu;
  int failures_left = 10;
  std::vector<std::chrono::nanoseconds> seen;
  osys::Override acc(accept_conn, std::function<errors::Result<int>(int)>([&](int fd) -> errors::Result<int> {
                       {
                         std::lock_guard lock(mu);
                         if (failures_left > 0) {
                           --failures_left;
                           return errors::Fail(errors::SyscallError("accept", EMFILE));
                         }
                       }
                       int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                       if (c < 0) return errors::Fail(errors::SyscallError("accept", errno));
                       // The next accept fails once more, after a success.
                       std::lock_guard lock(mu);
                       failures_left = 1;
                       return c;
                     }));
  osys::Override note(note_backoff, std::function<void(std::chrono::nanoseconds)>([&](std::chrono::nanoseconds d) {
                        std::lock_guard lock(mu);
                        seen.push_back(d);
                      }));
  EchoDoor door;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Status result = errors::Ok();
  // A connection waiting makes the listener readable for every try.
  int c = Dial(dir.Join("s.sock"));
  ASSERT_GE(c, 0);
  std::thread loop([&] { result = ServeLoop(ctx, **l, Routes{.door = &door}); });
  protocol::FdWriter w(c);
  protocol::FdReader r(c);
  ASSERT_OK(protocol::WriteFrame(w, "hi"));
  auto got = protocol::ReadFrameMax(r, 1024);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "echo:hi");
  int c2 = Dial(dir.Join("s.sock"));
  protocol::FdWriter w2(c2);
  protocol::FdReader r2(c2);
  ASSERT_OK(protocol::WriteFrame(w2, "again"));
  ASSERT_OK(protocol::ReadFrameMax(r2, 1024));
  // Stopping closes the connections still open and shuts the door after them.
  cancel();
  loop.join();
  EXPECT_OK(result);
  char b;
  EXPECT_EQ(::read(c, &b, 1), 0);
  ::close(c);
  ::close(c2);
  EXPECT_EQ(door.shutdowns, 1);
  using ms = std::chrono::milliseconds;
  std::vector<std::chrono::nanoseconds> want = {ms(5),   ms(10),  ms(20),   ms(40),   ms(80), ms(160),
                                                ms(320), ms(640), ms(1000), ms(1000), ms(5)};
  EXPECT_EQ(seen, want);
}

TEST(ServeLoop, APermanentAcceptErrorEndsTheLoop) {
  TempDir dir;
  auto l = ListenUnix(dir.Join("s.sock"));
  ASSERT_OK(l);
  osys::Override acc(accept_conn, std::function<errors::Result<int>(int)>([](int) -> errors::Result<int> {
                       return errors::Fail(errors::SyscallError("accept", EINVAL));
                     }));
  int c = Dial(dir.Join("s.sock"));
  EchoDoor door;
  auto st = ServeLoop(context::Background(), **l, Routes{.door = &door});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "serve: accept: accept: invalid argument");
  EXPECT_EQ(door.shutdowns, 1);
  ::close(c);
}

}  // namespace
}  // namespace vormel::root_serve
