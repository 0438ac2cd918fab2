// The main paths against real holders: each session is a folder with
// meta.json, an output ring and a session socket served by the holder
// engine over a PTY running /bin/sh. A holder "crash" stops the engine and
// closes its listener, leaving the socket file behind, as a killed holder
// process would.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::broker {
namespace {

class RealHolders final : public spawn::HolderBackend, public spawn::SessionDirResolver {
 public:
  explicit RealHolders(std::string root) : root_(std::move(root)) {}
  ~RealHolders() override {
    std::lock_guard lock(mu_);
    for (auto& [sid, h] : live_) Stop(*h);
  }

  // Stops a session's engine as a crash would.
  void Crash(std::string_view sid) {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(std::string(sid)); it != live_.end()) {
      Stop(*it->second);
      live_.erase(it);
    }
  }

  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext& ctx, std::string_view,
                                            std::string_view sid) override {
    auto fd = osys::DialUnix(SessionDirOf(sid) + "/sock", ctx.ctx());
    if (!fd) {
      if (errors::IsErrno(fd.error(), ENOENT) || errors::IsErrno(fd.error(), ECONNREFUSED)) {
        return errors::Fail(errors::WrapAll(fmt::format("test: dial {}: {}", sid, spawn::ErrNoHolder.Text()),
                                            {spawn::ErrNoHolder, fd.error()}));
      }
      return errors::Fail(fd.error());
    }
    return spawn::Conn(*fd);
  }
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext&,
                                                                          std::string_view) override {
    std::vector<session_metadata::SessionInfo> out;
    for (const auto& name : testsupport::ListDir(root_)) {
      auto meta = session_metadata::Load(SessionDirOf(name) + "/meta.json");
      if (!meta) continue;
      session_metadata::SessionInfo info;
      info.Meta = *meta;
      auto probe = tenant::session::probeHolder(SessionDirOf(name) + "/sock");
      info.Alive = probe.alive;
      info.HolderGone = probe.gone;
      info.Dir = SessionDirOf(name);
      out.push_back(std::move(info));
    }
    return out;
  }
  errors::Status MarkInterrupted(const spawn::RequestContext&, std::string_view, std::string_view sid) override {
    auto path = SessionDirOf(sid) + "/meta.json";
    auto meta = session_metadata::Load(path);
    if (!meta) return errors::Fail(meta.error());
    if (meta->Status != "live") return errors::Ok();
    meta->Status = "interrupted";
    return session_metadata::Save(path, *meta);
  }
  errors::Result<int> PersistSpawn(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                   tenant_types::WinSize size, const tenant_types::TermEnv&,
                                   const tenant_types::TermColors&, bool, std::string_view,
                                   std::string_view opened_kind) override {
    std::string dir = SessionDirOf(sid);
    if (::mkdir(dir.c_str(), 0700) != 0) return errors::Fail(errors::LastErrno());
    session_metadata::Meta m{.Sid = std::string(sid),
                             .CreatedAt = 1,
                             .Cols = size.Cols,
                             .Rows = size.Rows,
                             .Status = "live",
                             .HolderVersion = "dev",
                             .OpenedKind = std::string(opened_kind)};
    if (auto st = session_metadata::Save(dir + "/meta.json", m); !st) return errors::Fail(st.error());
    return Start(sid);
  }
  errors::Result<int> Reestablish(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                  tenant_types::WinSize, const tenant_types::TermEnv&, bool) override {
    std::string path = SessionDirOf(sid) + "/meta.json";
    auto meta = session_metadata::Load(path);
    if (!meta) return errors::Fail(meta.error());
    meta->Status = "live";
    if (auto st = session_metadata::Save(path, *meta); !st) return errors::Fail(st.error());
    ::unlink((SessionDirOf(sid) + "/sock").c_str());
    starts_++;
    return Start(sid);
  }
  errors::Result<std::string> SessionDir(std::string_view, std::string_view sid) override { return SessionDirOf(sid); }

  // Not on the paths tried here.
  errors::Status EndShell(const spawn::RequestContext&, std::string_view, std::string_view, std::uint8_t) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Status PurgeSession(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext&, std::string_view,
                                                        std::string_view, std::int64_t,
                                                        std::optional<std::int64_t>) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Result<spawn::Bytes> ReadScrollback(const spawn::RequestContext&, std::string_view,
                                              std::string_view) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Status RenameSession(const spawn::RequestContext&, std::string_view, std::string_view,
                               std::string_view) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext&, std::string_view,
                                                        std::string_view) override {
    return errors::Fail(errors::New("test: unsupported"));
  }
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext&, std::string_view,
                                                              std::string_view, std::int64_t) override {
    return errors::Fail(errors::New("test: unsupported"));
  }

  int reestablished() const { return starts_; }

 private:
  struct Live {
    std::unique_ptr<on_disk_ring::Ring> ring;
    std::unique_ptr<holder::Listener> ln;
    std::unique_ptr<holder::PTY> pty;
    std::unique_ptr<testsupport::PtyShell> shell;
    context::Thread engine;
  };

  std::string SessionDirOf(std::string_view sid) const { return root_ + "/" + std::string(sid); }

  errors::Result<int> Start(std::string_view sid) {
    std::string dir = SessionDirOf(sid);
    auto h = std::make_unique<Live>();
    auto ring = on_disk_ring::Ring::Open(dir + "/scrollback", 1 << 20);
    if (!ring) return errors::Fail(ring.error());
    h->ring = std::move(*ring);
    auto ln = holder::Listen(dir + "/sock");
    if (!ln) return errors::Fail(ln.error());
    h->ln = std::move(*ln);
    h->shell = std::make_unique<testsupport::PtyShell>(dir);
    if (h->shell->pid() <= 0) return errors::Fail(errors::New("shell on a terminal did not start"));
    h->pty = holder::NewFdPTY(h->shell->TakeMaster());
    Live* raw = h.get();
    std::string meta = dir + "/meta.json";
    auto t = context::Thread::Start(context::Background(), [raw, meta](const context::Context& ctx) {
      (void)holder::RunWith(ctx, *raw->pty, *raw->ring, meta, *raw->ln, {});
    });
    if (!t) return errors::Fail(t.error());
    h->engine = std::move(*t);
    int pid = int(h->shell->pid());
    std::lock_guard lock(mu_);
    live_[std::string(sid)] = std::move(h);
    return pid;
  }

  static void Stop(Live& h) {
    h.engine.Stop();
    h.engine.Join();
    h.ln.reset();     // the socket file stays behind, refusing dials
    h.shell.reset();  // kills the shell's session and reaps it
  }

  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Live>> live_;
  int starts_ = 0;
};

// Types a command through an attached stream and reads until its output.
std::string RoundTrip(Stream& s, std::string_view cmd, std::string_view want) {
  std::string lead(8, '\0');
  EXPECT_TRUE(s.Write(lead));
  EXPECT_TRUE(protocol::WritePTYFrame(s, protocol::PTYResize, std::string{0, 80, 0, 24}));
  EXPECT_TRUE(protocol::WritePTYFrame(s, protocol::PTYInput, cmd));
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(s);
    if (!f) break;
    if (f->type == protocol::PTYLive || f->type == protocol::PTYReplay) out += f->payload;
  }
  return out;
}

TEST(RealHolders, CreateListAttachCrashAndReestablish) {
  testsupport::TempDir dir;
  RealHolders hb(dir.path());
  auto sink = std::make_shared<LinesSink>();
  auto b = Broker::New(&hb, kUser, {WithConnLog(conn_log::New(sink))});
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid) << sid.error().Text();

  auto rows = b->List(context::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].alive);
  EXPECT_EQ((*rows)[0].state, "live");

  {
    auto s = b->Attach(context::Background(), *sid, {80, 24});
    ASSERT_TRUE(s) << s.error().Text();
    auto id = b->RegisterAttach(*sid, Who("SHA256:k", "tui", "laptop"), [] {});
    EXPECT_NE(RoundTrip(**s, "echo fir''st\n", "first\r\n").find("first\r\n"), std::string::npos);
    b->UnregisterAttach(*sid, id);
  }
  auto lines = sink->Entries();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].Event, "attach");
  EXPECT_EQ(lines[0].Plan, "A");

  auto sub = b->Events().Subscribe();
  hb.Crash(*sid);
  rows = b->List(context::Background());
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].alive);
  EXPECT_EQ((*rows)[0].state, "interrupted");
  EXPECT_EQ(session_metadata::Load(dir.Join(*sid) + "/meta.json")->Status, "interrupted");
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"dead"});

  auto s = b->Attach(context::Background(), *sid, {80, 24});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(hb.reestablished(), 1);
  EXPECT_NE(RoundTrip(**s, "echo seco''nd\n", "second\r\n").find("second\r\n"), std::string::npos);
  sub.cancel();
}

}  // namespace
}  // namespace vormel::broker
