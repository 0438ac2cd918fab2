// The relay's small machines: the notice lifter, blob assembly, the input
// gate and the holder link.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/pty_serve/gate.h"
#include "daemon/internal/pty_serve/lifter.h"

namespace vormel::pty_serve {
namespace {

struct Found {
  std::string kind, raw, at;
  bool operator==(const Found&) const = default;
};

// Feeds every payload in order to one lifter, so a sequence split across payloads is still found,
// and collects each report.
std::vector<Found> Lift(NoticeLifter& l, const std::vector<std::string>& payloads) {
  std::vector<Found> out;
  for (const auto& p : payloads) {
    l.Feed(p, [&](std::string_view kind, std::string_view raw, std::string_view at) {
      out.push_back({std::string(kind), std::string(raw), std::string(at)});
    });
  }
  return out;
}

TEST(NoticeLifter, FindsTheTerminalsNotifications) {
  const std::string osc9 = "\x1b]9;hello\x07";
  const std::string status = "\x1b]7501;state=working\x1b\\";
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::vector<std::pair<std::string, std::string>> want;  // kind, raw
  };
  // The oversized case has 4 lead bytes plus 5000 plus BEL, over kMaxOSC, so only the later bell
  // reports. The limit case has 4 + 4091 + 1 = 4096 bytes, which is reported.
  const std::vector<Case> cases = {
      {"osc 9 with bel", {"out " + osc9 + " more"}, {{"osc9", osc9}}},
      {"status report with st", {status}, {{"osc7501", status}}},
      {"osc 99 and 777",
       {"\x1b]99;i=1;x\x07\x1b]777;notify;a;b\x07"},
       {{"osc99", "\x1b]99;i=1;x\x07"}, {"osc777", "\x1b]777;notify;a;b\x07"}}},
      {"a title is no notice", {"\x1b]0;title\x07"}, {}},
      {"split over payloads", {"\x1b]", "9;hel", "lo\x07"}, {{"osc9", osc9}}},
      {"oversized osc, then a bell", {"\x1b]9;" + std::string(5000, 'x') + "\x07", "\x07"}, {{"bel", "\x07"}}},
      {"osc of exactly the limit",
       {"\x1b]9;" + std::string(4096 - 5, 'x') + "\x07"},
       {{"osc9", "\x1b]9;" + std::string(4096 - 5, 'x') + "\x07"}}},
      {"bel ends an osc and is not a bell", {"\x1b]2;t\x07"}, {}},
      {"bel ends a dcs string", {"\x1bPq#0\x07 x"}, {}},
      {"bell after a dcs string", {"\x1bPq\x1b\\\x07"}, {{"bel", "\x07"}}},
      {"esc inside an osc drops it", {"\x1b]9;a\x1bx\x07"}, {{"bel", "\x07"}}},
      {"esc inside an osc starts a new sequence", {"\x1b]9;a\x1b]9;b\x07"}, {{"osc9", "\x1b]9;b\x07"}}},
      {"csi is skipped", {"\x1b[31m\x07"}, {{"bel", "\x07"}}},
  };
  // A fixed clock with a 250 ms fraction makes every report's timestamp predictable, including its
  // millisecond field.
  auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1796890530250)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeLifter l(clock);
    auto got = Lift(l, c.payloads);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].first);
      EXPECT_EQ(got[i].raw, c.want[i].second);
      EXPECT_EQ(got[i].at, "2026-12-10T08:15:30.250Z");
    }
  }
}

TEST(NoticeLifter, ResetForgetsAHalfReadSequence) {
  NoticeLifter l;
  // Half an OSC reports nothing. Reset drops it, so the BEL in "done\x07" is read in the ground
  // state as a bell rather than as an OSC terminator.
  EXPECT_TRUE(Lift(l, {"\x1b]9;half"}).empty());
  l.Reset();
  auto got = Lift(l, {"done\x07"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "bel");
  // Every notice passes the away-notice codec.
  protocol::StringWriter w;
  EXPECT_TRUE(protocol::WriteAwayNotice(w, got[0].kind, got[0].raw, got[0].at));
}

// Builds a header payload: the sub-type byte, a two-byte big-endian name length, the name, and a
// four-byte big-endian size. Header("a.txt", 5) is 1 + 2 + 5 + 4 = 12 bytes.
std::string Header(std::string_view name, std::uint32_t size) {
  std::string p(1, char(protocol::BlobHeader));
  p += char(name.size() >> 8);
  p += char(name.size());
  p += name;
  for (int i = 3; i >= 0; --i) p += char(size >> (8 * i));
  return p;
}
std::string Data(std::string_view d) { return std::string(1, char(protocol::BlobData)) + std::string(d); }
std::string End() { return std::string(1, char(protocol::BlobEnd)); }

// The acknowledgements written, as {ok, error}.
std::vector<std::string> Acks(const protocol::StringWriter& w) {
  // Reads PTY frames until none is left. Each must be a blob ack whose JSON decodes; a success is
  // recorded as "ok", a failure as its error text.
  std::vector<std::string> out;
  protocol::StringReader r(w.Data());
  for (;;) {
    auto f = protocol::ReadPTYFrame(r);
    if (!f) break;
    EXPECT_EQ(f->type, protocol::PTYBlobAck);
    protocol::BlobAck ack;
    EXPECT_TRUE(json::Unmarshal(f->payload, ack));
    out.push_back(ack.ok ? "ok" : ack.error);
  }
  return out;
}

TEST(BlobAssembler, Drops) {
  struct Written {
    std::string name, data;
  };
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<std::string> acks;
    std::vector<std::string> files;  // names written
    bool writer = true;
    bool writer_fails = false;
  };
  const std::string big_name = "big.bin";
  // An accepted header sends no ack, so the limit case expects none. A frame too short to decode
  // is answered only mid-upload. The last case shows that a failure resets the assembler, so the
  // next header is accepted.
  const std::vector<Case> cases = {
      {"whole file", {Header("a.txt", 5), Data("he"), Data("llo"), End()}, {"ok"}, {"a.txt"}},
      {"dated and paste destinations",
       {Header("uploads/2026-12-14/x.png", 1), Data("x"), End(), Header(".tmp/2026-12-14/paste-1.png", 0), End()},
       {"ok", "ok"},
       {"uploads/2026-12-14/x.png", ".tmp/2026-12-14/paste-1.png"}},
      {"declared size at the limit", {Header(big_name, kMaxBlob)}, {}, {}},
      {"declared size above the limit", {Header(big_name, kMaxBlob + 1)}, {"declared size exceeds limit"}, {}},
      {"data and end without a header", {Data("x"), End()}, {}, {}},
      {"malformed while idle", {std::string(1, char(protocol::BlobHeader))}, {}, {}},
      {"malformed mid-upload",
       {Header("a", 1), std::string(1, char(protocol::BlobHeader))},
       {"malformed blob frame"},
       {}},
      {"second header mid-upload",
       {Header("a", 1), Header("b", 1), Data("x"), End()},
       {"unexpected header mid-upload"},
       {}},
      {"short end", {Header("a", 3), Data("xy"), End()}, {"size mismatch"}, {}},
      {"no writer", {Header("a", 0), End()}, {"uploads unavailable"}, {}, false},
      {"writer fails", {Header("a", 0), End()}, {"write failed"}, {}, true, true},
      {"parent directory", {Header("../x", 0)}, {"rejected filename"}, {}},
      {"dotfile", {Header(".x", 0)}, {"rejected filename"}, {}},
      {"space", {Header("a b", 0)}, {"rejected filename"}, {}},
      {"directory part", {Header("d/x", 0)}, {"rejected filename"}, {}},
      {"one-digit month", {Header("uploads/2026-1-14/x", 0)}, {"rejected filename"}, {}},
      {"again after a failure",
       {Header("a", 3), Data("xy"), End(), Header("a", 2), Data("xy"), End()},
       {"size mismatch", "ok"},
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Written> written;
    BlobWriter writer;
    if (c.writer) {
      // A failing writer makes Feed answer "write failed" and record no file.
      writer = [&](const context::Context&, std::string_view name, std::string_view data) -> errors::Status {
        if (c.writer_fails) return errors::Fail(errors::New("disk full"));
        written.push_back({std::string(name), std::string(data)});
        return errors::Ok();
      };
    }
    BlobAssembler a;
    protocol::StringWriter client;
    // All frames of a case go to one assembler, so state carries from frame to frame.
    for (const auto& f : c.frames) a.Feed(context::Background(), client, writer, f);
    EXPECT_EQ(Acks(client), c.acks);
    std::vector<std::string> names;
    for (const auto& w : written) names.push_back(w.name);
    EXPECT_EQ(names, c.files);
  }
}

TEST(BlobAssembler, ReceivedBytesAreBounded) {
  BlobAssembler a;
  protocol::StringWriter client;
  BlobWriter writer = [](const context::Context&, std::string_view, std::string_view) { return errors::Ok(); };
  a.Feed(context::Background(), client, writer, Header("f", kMaxBlob));
  // Ten 1 MiB chunks make 10,485,760 bytes, exactly kMaxBlob, so they are taken silently. The
  // single extra byte then exceeds the limit and ends the upload.
  std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 10; ++i) a.Feed(context::Background(), client, writer, Data(chunk));
  EXPECT_TRUE(Acks(client).empty());
  a.Feed(context::Background(), client, writer, Data("!"));
  EXPECT_EQ(Acks(client), std::vector<std::string>{"upload exceeds limit"});
  EXPECT_FALSE(a.Active());
}

// Setting the current value fires nothing. Each real change sets the old Changes signal and
// installs a fresh one, and closing replaces Opened with a fresh unset signal, so handles must be
// fetched again after a change.
TEST(Gate, ChangesOnlyWhenTheValueChanges) {
  Gate g(false);
  auto changed = g.Changes();
  auto opened = g.Opened();
  EXPECT_FALSE(opened->IsSet());
  g.Set(false);
  EXPECT_FALSE(changed->IsSet());
  g.Set(true);
  EXPECT_TRUE(changed->IsSet());
  EXPECT_TRUE(opened->IsSet());
  EXPECT_TRUE(g.Opened()->IsSet());
  auto next = g.Changes();
  EXPECT_FALSE(next->IsSet());
  g.Set(false);
  EXPECT_TRUE(next->IsSet());
  EXPECT_FALSE(g.Opened()->IsSet());
  EXPECT_TRUE(Gate(true).Opened()->IsSet());
}

// One end of a socket pair as a holder connection.
class PairConn final : public Conn {
 public:
  // The fd is closed only on destruction. Close merely shuts the socket down and counts calls, so
  // tests can check how often the link closed it.
  explicit PairConn(int fd) : fd_(fd) {}
  ~PairConn() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override {
    closes++;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::atomic<int> closes = 0;

 private:
  int fd_;
};

// The far end plays the holder: the test reads the frames the link wrote there.
struct Pair {
  std::shared_ptr<PairConn> conn;
  int far = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_shared<PairConn>(fds[0]);
    far = fds[1];
  }
  ~Pair() { ::close(far); }
  // Reads one PTY frame as "type:payload". It returns empty when no frame can be read, such as
  // after the near end was shut down.
  std::string Frame() {
    protocol::FdReader r(far);
    auto f = protocol::ReadPTYFrame(r);
    return f ? std::to_string(f->type) + ":" + f->payload : "";
  }
};

TEST(HolderLink, AClosedLinkRefusesConnections) {
  HolderLink link;
  link.Close();
  Pair p;
  // Attaching to a closed link fails and closes the offered connection exactly once.
  EXPECT_FALSE(link.Attach(p.conn));
  EXPECT_EQ(p.conn->closes, 1);
  EXPECT_TRUE(link.Done()->IsSet());
}

TEST(HolderLink, AWritersFrameWaitsForTheNextConnectionAViewersIsDropped) {
  HolderLink link;
  Pair first;
  ASSERT_TRUE(link.Attach(first.conn));
  ASSERT_TRUE(link.Write(protocol::PTYInput, "a", true));
  EXPECT_EQ(first.Frame(), "1:a");
  link.Detach();
  EXPECT_EQ(first.conn->closes, 1);
  EXPECT_FALSE(link.Current());

  // With no connection and wait false, the frame is dropped and Ok is returned.
  ASSERT_TRUE(link.Write(protocol::PTYInput, "viewer", false));  // dropped
  errors::Status waited;
  // This write blocks on the ready signal until the Attach below sets it, then goes to the new
  // connection.
  std::thread writer([&] { waited = link.Write(protocol::PTYInput, "writer", true); });
  Pair second;
  ASSERT_TRUE(link.Attach(second.conn));
  writer.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(second.Frame(), "1:writer");

  // Ping goes to the connection attached now, as eight zero bytes.
  ASSERT_TRUE(link.Ping());
  EXPECT_EQ(second.Frame(), "21:" + std::string(8, '\0'));

  // A waiting frame is dropped when the link closes.
  link.Detach();
  // With no connection this write waits. Close sets the done signal, which ends the wait, and the
  // frame is dropped with Ok.
  std::thread late([&] { waited = link.Write(protocol::PTYInput, "late", true); });
  link.Close();
  late.join();
  EXPECT_TRUE(waited);
}

// A drained detach says bye after the last frame and waits for the holder to
// close its end (or for its limit, when the holder never does); frames sent
// meanwhile go to the next connection.
TEST(HolderLink, ADrainedDetachSaysByeAndWaitsForTheHoldersEnd) {
  struct Case {
    std::string name;
    bool holder_closes;
  } cases[] = {{"the holder closes after the bye", true}, {"the holder never answers", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HolderLink link;
    Pair first;
    ASSERT_TRUE(link.Attach(first.conn));
    ASSERT_TRUE(link.Write(protocol::PTYInput, "a", true));
    std::thread holder;
    if (c.holder_closes) {
      // Reading the input and the bye, then shutting down its end, is what ends DetachDrained's
      // read loop before its limit.
      holder = std::thread([&] {
        EXPECT_EQ(first.Frame(), "1:a");
        EXPECT_EQ(first.Frame(), "7:" + std::string(1, '\0'));
        ::shutdown(first.far, SHUT_RDWR);
      });
    }
    // The long limit means that when the holder closes, the return comes from its end; the short
    // limit means that otherwise the deadline ends the wait.
    link.DetachDrained(c.holder_closes ? std::chrono::seconds(60) : std::chrono::milliseconds(50));
    if (holder.joinable()) holder.join();
    EXPECT_GE(first.conn->closes, 1);
    EXPECT_FALSE(link.Current());
    if (!c.holder_closes) {
      // When no holder read them, the input and the bye stay buffered in the socket in that order.
      EXPECT_EQ(first.Frame(), "1:a");
      EXPECT_EQ(first.Frame(), "7:" + std::string(1, '\0'));
    }
    // After the link closed its end, the far end reads end of stream, so no frame follows the bye.
    EXPECT_EQ(first.Frame(), "");  // nothing after the bye
    // Returns Ok without writing, since a detached link has no current connection.
    ASSERT_TRUE(link.Ping());      // none while detached

    errors::Status waited;
    // A frame sent after a drained detach waits and goes only to the next connection.
    std::thread writer([&] { waited = link.Write(protocol::PTYInput, "b", true); });
    Pair second;
    ASSERT_TRUE(link.Attach(second.conn));
    writer.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(second.Frame(), "1:b");
  }
}

}  // namespace
}  // namespace vormel::pty_serve
