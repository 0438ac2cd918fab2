#include "daemon/internal/register_client/register_client.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/gateway.h"
#include "daemon/internal/peer_cred/peer_cred.h"

namespace vormel::register_client {

using namespace std::chrono_literals;

const errors::Error ErrRegisterSocketForbidden =
    errors::New("register_client: permission denied on the register socket");
const errors::Error ErrConsecutiveDialFailures = errors::New("register_client: consecutive dial failures exceeded");
const errors::Error ErrRegisterPeerNotRoot = errors::New("register_client: register socket peer is not root");

std::function<errors::Result<int>(const context::Context&, const std::string&)> dial =
    [](const context::Context& ctx, const std::string& path) { return osys::DialUnix(path, ctx); };
std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
std::function<errors::Status(const context::Context&, std::chrono::nanoseconds)> waitRedial =
    [](const context::Context& ctx, std::chrono::nanoseconds d) -> errors::Status {
  if (ctx.WaitFor(d)) return errors::Fail(ctx.Err());
  return errors::Ok();
};
std::function<errors::Result<uid_t>(int fd)> peerUID = [](int fd) { return peer_cred::PeerUID(fd); };
std::chrono::nanoseconds header_timeout = 30s;

stream_mux::Config MuxConfig() {
  stream_mux::Config c;
  c.version = 1;
  c.keepalive_interval = 10s;
  c.keepalive_timeout = 30s;
  c.max_frame_size = 32768;
  c.max_receive_buffer = 4u << 20;
  c.max_stream_buffer = 64u << 10;
  return c;
}

std::string SanitizeClientIP(std::string_view ip) {
  std::string out;
  for (char c : ip) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e) out += c;
  }
  if (out.size() > 255) return "";
  return out;
}

namespace {

constexpr auto kLongSession = 30s;

std::chrono::milliseconds Ms(std::chrono::nanoseconds d) { return std::chrono::round<std::chrono::milliseconds>(d); }

// One dialled connection.
struct RegisterSession {
  std::mutex mu;  // guards successor_raised and result
  std::condition_variable cv;
  bool successor_raised = false;
  std::optional<std::chrono::nanoseconds> result;
  // Under the tracker's mutex.
  bool registered = false;
  bool superseded = false;
  bool done = false;

  // True only for the call that raised it.
  bool RequestSuccessor() {
    std::lock_guard lk(mu);
    if (successor_raised) return false;
    successor_raised = true;
    cv.notify_all();
    return true;
  }
};

class Runner {
 public:
  Runner(const context::Context& ctx, std::string socket, std::string name, const HandleFunc& handler,
         const RunOptions& opts)
      : ctx_(ctx),
        socket_(std::move(socket)),
        name_(std::move(name)),
        handler_(handler),
        opts_(opts),
        sessions_(ctx),
        streams_(ctx) {}

  ~Runner() {
    // Sessions have ended by now (Loop returns only then, or with the
    // context, whose end closes their multiplexers); the stream tasks of
    // ended sessions are told to stop.
    sessions_.Wait();
    streams_.Stop();
    streams_.Wait();
  }

  errors::Status Loop() {
    auto backoff = std::chrono::nanoseconds(500ms);
    int failures = 0;
    for (;;) {
      auto fd = dial(ctx_, socket_);
      std::chrono::nanoseconds uptime{0};
      if (!fd) {
        if (!ctx_.Done()) {
          if (auto st = DialFailed(fd.error(), &failures); !st) return st;
        }
      } else {
        failures = 0;
        auto [up, superseded] = RunSession(*fd);
        if (superseded) continue;
        uptime = up;
      }
      backoff = uptime >= kLongSession ? std::chrono::nanoseconds(500ms)
                                       : std::min<std::chrono::nanoseconds>(backoff * 2, 30s);
      if (ctx_.Done()) return errors::Fail(ctx_.Err());
      if (auto st = waitRedial(ctx_, backoff); !st) return st;
      if (ctx_.Done()) return errors::Fail(ctx_.Err());
    }
  }

 private:
  errors::Status DialFailed(const errors::Error& err, int* failures) {
    {
      std::lock_guard lk(mu_);
      if (superseded_ > 0) {
        log::Warn("register_client: successor dial failed; the superseded session still serves",
                  {{"sock", socket_}, {"err", err}});
        return errors::Ok();
      }
    }
    ++*failures;
    if (errors::Is(err, errors::ErrPermission)) {
      return errors::Fail(
          errors::WrapAll(fmt::format("{}: {}: {} (the vormeld daemon must run as root; see `vormeld doctor`)",
                                      ErrRegisterSocketForbidden.Text(), socket_, err.Text()),
                          {ErrRegisterSocketForbidden, err}));
    }
    log::Warn("register_client: dial failed", {{"sock", socket_}, {"err", err}});
    if (opts_.MaxConsecutiveDialFailures > 0 && *failures >= opts_.MaxConsecutiveDialFailures) {
      return errors::Fail(errors::WrapAll(
          fmt::format("{}: {} dials of {}: {}", ErrConsecutiveDialFailures.Text(), *failures, socket_, err.Text()),
          {ErrConsecutiveDialFailures, err}));
    }
    return errors::Ok();
  }

  // (uptime, superseded)
  std::pair<std::chrono::nanoseconds, bool> RunSession(int fd) {
    auto sess = std::make_shared<RegisterSession>();
    auto st = sessions_.Go([this, sess, fd](const context::Context&) {
      auto start = now();
      errors::Error err;
      if (auto r = RunWith(fd, sess); !r) err = r.error();
      auto uptime = now() - start;
      Ended(*sess, uptime, err);
      std::lock_guard lk(sess->mu);
      sess->result = uptime;
      sess->cv.notify_all();
    });
    if (!st) {
      ::close(fd);
      return {0ns, false};
    }
    std::unique_lock lk(sess->mu);
    sess->cv.wait(lk, [&] { return sess->result.has_value() || sess->successor_raised; });
    if (sess->result) return {*sess->result, false};
    lk.unlock();
    {
      std::lock_guard tl(mu_);
      if (!sess->done) {
        sess->superseded = true;
        ++superseded_;
        return {0ns, true};
      }
    }
    lk.lock();
    sess->cv.wait(lk, [&] { return sess->result.has_value(); });
    return {*sess->result, false};
  }

  void OnRegistered(RegisterSession& s) {
    std::lock_guard lk(mu_);
    s.registered = true;
    ++registered_;
    if (opts_.OnRegistered) opts_.OnRegistered();
  }

  void Ended(RegisterSession& s, std::chrono::nanoseconds uptime, const errors::Error& err) {
    std::lock_guard lk(mu_);
    s.done = true;
    if (s.superseded) --superseded_;
    if (s.registered) --registered_;
    if (ctx_.Done()) return;
    if (err && uptime < kLongSession) {
      log::Warn("register_client: register session ended early", {{"uptime", Ms(uptime)}, {"err", err}});
    }
    if (s.registered && registered_ == 0 && opts_.OnSessionEnded) opts_.OnSessionEnded(uptime, err);
  }

  errors::Status RunWith(int fd, const std::shared_ptr<RegisterSession>& sess) {
    // Only root may hear the register frame: any other listener could hand
    // the daemon forged client addresses and a forged box identity.
    auto uid = peerUID(fd);
    if (!uid || *uid != 0) {
      ::close(fd);
      if (!uid) return errors::Fail(errors::Wrap("register_client: register socket peer", uid.error()));
      return errors::Fail(errors::WrapSuffix(ErrRegisterPeerNotRoot, fmt::format("uid {}", *uid)));
    }
    {
      protocol::FdWriter w(fd);
      if (auto st = protocol::WriteRegister(w, name_, true, true); !st) {
        ::close(fd);
        return errors::Fail(errors::Wrap("register_client: register", st.error()));
      }
    }
    auto mux = stream_mux::Session::Server(fd, MuxConfig());
    if (!mux) return errors::Fail(errors::Wrap("register_client: smux", mux.error()));
    stream_mux::Session& session = **mux;
    OnRegistered(*sess);
    auto watcher = context::Thread::Start(ctx_, [&session](const context::Context& c) {
      c.Wait();
      session.Close();
    });
    errors::Status result;
    for (;;) {
      auto s = session.Accept();
      if (!s) {
        if (!ctx_.Done()) result = errors::Fail(errors::Wrap("register_client: accept", s.error()));
        break;
      }
      std::shared_ptr<stream_mux::Stream> st(std::move(*s));
      auto go = streams_.Go([this, st, sess](const context::Context& c) { ServeStream(c, st, sess); });
      if (!go) st->Close();
    }
    if (watcher) {
      watcher->Stop();
      watcher->Join();
    }
    session.Close();
    return result;
  }

  void ServeStream(const context::Context& c, const std::shared_ptr<stream_mux::Stream>& st,
                   const std::shared_ptr<RegisterSession>& sess) {
    st->SetReadDeadline(context::Clock::now() + header_timeout);
    protocol::StreamHeader h;
    auto hs = protocol::ReadStreamHeader(*st, &h);
    st->SetReadDeadline(std::nullopt);
    if (!hs) {
      log::Warn("register_client: drop stream: bad header", {{"err", hs.error()}});
      st->Close();
      return;
    }
    if (!h.control.empty()) {
      ServeControl(h, *sess);
      st->Close();
      return;
    }
    std::string ip = SanitizeClientIP(h.client_ip);
    Stream stream(st, ip, socket_);
    try {
      auto r = handler_(c, stream);
      if (!r && !c.Done() && !errors::Is(r.error(), errors::ErrEOF) && !errors::Is(r.error(), errors::ErrClosed) &&
          !errors::Is(r.error(), stream_mux::ErrClosedPipe)) {
        log::Warn("register_client: stream handler error", {{"client_ip", ip}, {"err", r.error()}});
      }
    } catch (const std::exception& e) {
      log::Error("register_client: recovered from stream-handler panic; stream dropped",
                 {{"panic", e.what()}, {"stack", "not captured"}});
    } catch (...) {
      log::Error("register_client: recovered from stream-handler panic; stream dropped",
                 {{"panic", "unknown exception"}, {"stack", "not captured"}});
    }
    stream.Close();
  }

  void ServeControl(const protocol::StreamHeader& h, RegisterSession& sess) {
    if (h.control == "identity") {
      log::Info("register_client: gateway identity", {{"gateway_fp", h.gateway_fp}, {"gateway_name", h.gateway_name}});
      if (opts_.OnIdentity) opts_.OnIdentity(h.gateway_fp, h.gateway_name);
    } else if (h.control == "reregister") {
      if (sess.RequestSuccessor()) {
        log::Info("register_client: gateway asked for a new register session");
      } else {
        log::Info("register_client: reregister ignored; a successor was already started for this session");
      }
    } else {
      log::Warn("register_client: unknown control stream", {{"control", h.control}});
    }
  }

  context::Context ctx_;
  const std::string socket_;
  const std::string name_;
  const HandleFunc& handler_;
  const RunOptions& opts_;
  std::mutex mu_;  // the tracker: counts and session flags; held around OnRegistered/OnSessionEnded
  int registered_ = 0;
  int superseded_ = 0;
  context::Group sessions_;
  context::Group streams_;
};

}  // namespace

errors::Status Run(const context::Context& ctx, const std::string& socket, const std::string& name,
                   const HandleFunc& handler, const RunOptions& opts) {
  errors::Status result;
  {
    Runner r(ctx, socket, name, handler, opts);
    result = r.Loop();
  }  // waits for every task it started
  return result;
}

}  // namespace vormel::register_client
