// The session against Debian's Go smux on the same bytes: a few hundred
// generated gateway inputs (streams opened twice, data before the open and
// after the end, empty data, keepalives, in any order), each ended by the
// end of every stream and one more open. Both servers must accept the same
// streams in the same order and read the same data from each, then its end.
// A bounded run rather than a fuzz entry: the Go side is a process a case.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon/internal/stream_mux/frame.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"
#include "daemon/internal/stream_mux/session.h"

extern char** environ;

namespace vormel::stream_mux {
namespace {

// Builds testdata/smux_server once, as the gateway peer is built.
const testing::GoBuild& SmuxServer() {
  static const testing::GoBuild built = [] {
    testing::GoBuild b;
    auto go = testing::FindGo();
    if (!go || ::access(testing::kSmuxSource, R_OK) != 0) {
      b.absent = true;
      b.why = "needs golang-go and golang-github-xtaci-smux-dev (scripts/bootstrap)";
      return b;
    }
    char tmpl[] = "/tmp/vormel-smuxserver-XXXXXX";
    char cwd[4096];
    if (!::mkdtemp(tmpl) || !::getcwd(cwd, sizeof cwd)) {
      b.why = "no folder to build in";
      return b;
    }
    const char* home = std::getenv("HOME");
    const std::vector<std::string> env = {"GO111MODULE=off",    std::string("GOPATH=") + testing::kGoPath,
                                          "GOFLAGS=",           "GOPROXY=off",
                                          "CGO_ENABLED=0",      "GOCACHE=/tmp/vormel-gocache",
                                          "PATH=/usr/bin:/bin", std::string("HOME=") + (home ? home : "/tmp")};
    const std::string out = std::string(tmpl) + "/smux_server";
    if (testing::RunWait({*go, "build", "-o", out, std::string(cwd) + "/testdata/smux_server/main.go"}, env) != 0) {
      b.why = "go build of testdata/smux_server failed";
      return b;
    }
    b.binary = out;
    return b;
  }();
  return built;
}

std::string Frame(Cmd cmd, std::uint32_t sid, std::string_view payload = {}) {
  std::string f(kHeaderSize, '\0');
  EncodeHeader({.version = 1, .cmd = cmd, .length = std::uint16_t(payload.size()), .sid = sid},
               std::span<char, kHeaderSize>(f.data(), kHeaderSize));
  return f.append(payload);
}

struct Case {
  std::string wire;
  std::uint32_t last = 0;  // the stream opened after everything else
};

Case Generate(std::mt19937& rng) {
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const std::uint32_t ids[] = {1, 3, 5, 7, 0, 0xffffffff};
  Case c;
  std::set<std::uint32_t> opened;
  const int frames = 1 + pick(30);
  for (int i = 0; i < frames; i++) {
    const std::uint32_t sid = ids[pick(6)];
    switch (pick(4)) {
      case 0:
        c.wire += Frame(Cmd::kSyn, sid);
        opened.insert(sid);
        break;
      case 1: c.wire += Frame(Cmd::kFin, sid); break;
      case 2: {
        std::string data(std::size_t(pick(4) == 0 ? 0 : pick(300)), '\0');
        for (auto& ch : data) ch = char(rng());
        c.wire += Frame(Cmd::kPsh, sid, data);
        break;
      }
      default: c.wire += Frame(Cmd::kNop, sid); break;
    }
  }
  for (std::uint32_t sid : opened) c.wire += Frame(Cmd::kFin, sid);
  while (opened.contains(c.last)) c.last++;
  c.wire += Frame(Cmd::kSyn, c.last);
  return c;
}

std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  std::string out;
  char b[3];
  for (unsigned char ch : s) {
    std::snprintf(b, sizeof b, "%02x", ch);
    out += b;
  }
  return out;
}

// What this session makes of the bytes, in the Go program's lines.
std::string Ours(const Case& c) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(::write(sv[1], c.wire.data(), c.wire.size()), ssize_t(c.wire.size()));
  auto session = Session::Server(sv[0]);
  if (!session) return "server failed";
  std::vector<std::unique_ptr<Stream>> streams;
  for (;;) {
    auto s = (*session)->Accept();
    if (!s) return "ended " + s.error().Text() + "\n";
    if ((*s)->id() == c.last) break;
    streams.push_back(std::move(*s));
  }
  std::string out;
  for (auto& s : streams) {
    std::string got;
    char buf[4096];
    bool eof = false;
    for (;;) {
      auto n = s->Read(buf);
      if (!n) {
        eof = errors::Is(n.error(), errors::ErrEOF);
        break;
      }
      got.append(buf, *n);
    }
    out += "stream " + std::to_string(s->id()) + " " + Hex(got) + (eof ? " eof\n" : " error\n");
  }
  streams.clear();
  session->reset();
  ::close(sv[1]);
  return out + "done\n";
}

// What the Go server prints for the bytes on its standard input.
std::string Theirs(const std::string& binary, const Case& c) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string last = std::to_string(c.last);
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(last.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The cases are small enough for the pipe: write all, then read all. Its
  // input stays open until it is done, as a gateway's connection would: an
  // early end of it could win over the last stream's open.
  EXPECT_EQ(::write(in[1], c.wire.data(), c.wire.size()), ssize_t(c.wire.size()));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return text;
}

TEST(SmuxDifferential, GeneratedInputsReadTheSameAsGoSmux) {
  const auto& b = SmuxServer();
  if (b.absent) GTEST_SKIP() << b.why;
  ASSERT_FALSE(b.binary.empty()) << b.why;
  std::mt19937 rng(20261216);
  for (int i = 0; i < 300; i++) {
    const Case c = Generate(rng);
    ASSERT_LT(c.wire.size(), std::size_t(60000));  // fits the pipe in one write
    SCOPED_TRACE("case " + std::to_string(i));
    // The packaged Go smux can let a stream's FIN overtake its last data
    // when the machine is busy (its reader may see the end before the data
    // it was told of), so a case that reads differently is asked again: a
    // real difference shows every time.
    const std::string ours = Ours(c);
    std::string theirs = Theirs(b.binary, c);
    for (int again = 0; again < 4 && theirs != ours; again++) theirs = Theirs(b.binary, c);
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
}  // namespace vormel::stream_mux
