/*
 * Connects the daemon to the gateway's register socket and serves the streams the gateway opens
 * over it. Runner::Loop dials and accepts only a listener whose peer uid is 0, then RunSession
 * runs each connection as a task: RunWith writes one register frame, starts a multiplexer server
 * and hands every accepted stream to one HeaderReader thread. That thread reads each stream's
 * length-prefixed header without blocking, using an eventfd and per-stream notify callbacks, then
 * calls Dispatch, which answers control streams and gives client streams to Adopt or to a handler
 * task. A "reregister" control wakes RunSession, so Loop dials a successor at once while the old
 * session keeps serving. A mutex-guarded tracker counts registered and superseded sessions, which
 * decides when OnSessionEnded fires and whether a failed dial is counted.
 */
#include "daemon/internal/register_client/register_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>
#include <vector>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/gateway.h"
#include "daemon/internal/peer_cred/peer_cred.h"

namespace vormel::register_client {

using namespace std::chrono_literals;

// Returned by DialFailed on the first permission refusal, without calling OnDialFailed or waiting
// to redial.
const errors::Error ErrRegisterSocketForbidden =
    errors::New("register_client: permission denied on the register socket");
const errors::Error ErrConsecutiveDialFailures = errors::New("register_client: consecutive dial failures exceeded");
const errors::Error ErrRegisterPeerNotRoot = errors::New("register_client: register socket peer is not root");

// These steps are globals read on every use, so a replacement applies to every run's later calls.
std::function<errors::Result<int>(const context::Context&, const std::string&)> dial =
    [](const context::Context& ctx, const std::string& path) { return osys::DialUnix(path, ctx); };
std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
// A true WaitFor is taken as the context ending before d passed, and its error is returned.
std::function<errors::Status(const context::Context&, std::chrono::nanoseconds)> waitRedial =
    [](const context::Context& ctx, std::chrono::nanoseconds d) -> errors::Status {
  if (ctx.WaitFor(d)) return errors::Fail(ctx.Err());
  return errors::Ok();
};
std::function<errors::Result<uid_t>(int fd)> peerUID = [](int fd) { return peer_cred::PeerUID(fd); };
// Read in HeaderReader::Add, so each stream's deadline is fixed when the stream is queued.
std::chrono::nanoseconds header_timeout = 30s;

stream_mux::Config MuxConfig() {
  stream_mux::Config c;
  c.version = 1;
  c.keepalive_interval = 10s;
  c.keepalive_timeout = 30s;
  c.max_frame_size = 32768;
  // 4u << 20 is 4 MiB for the whole session; 64u << 10 is 64 KiB per stream.
  c.max_receive_buffer = 4u << 20;
  c.max_stream_buffer = 64u << 10;
  return c;
}

// The length is checked after filtering, so "\x01::1\x7f\xff" gives "::1", while 256 printable
// bytes give "".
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

// Sessions lasting at least this long reset the back-off to 500 ms and are not logged as ended
// early.
constexpr auto kLongSession = 30s;

// Shared by every HeaderReader: raised once per queued stream in Add and lowered once when the
// stream leaves by header, timeout or shutdown.
std::atomic<std::size_t> waiting_for_header{0};

// Reads the headers of new streams, all of them on one thread: a stream
// that waits for its header holds its few bytes and no thread. Each stream
// is read only as far as its header goes, so what follows stays in the
// stream for whoever serves it.
class HeaderReader {
 public:
  // Called with the header read, on this reader's thread.
  using Done = std::function<void(std::shared_ptr<stream_mux::Stream> st, std::shared_ptr<void> tag,
                                  errors::Result<protocol::StreamHeader> header)>;

  explicit HeaderReader(Done done) : done_(std::move(done)) {}
  ~HeaderReader() { Stop(); }

  // The eventfd must exist before the thread starts, because Loop polls it. It is non-blocking, so
  // Loop's read returns when nothing is pending.
  errors::Status Start(const context::Context& ctx) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return errors::Fail(errors::LastErrno());
    auto t = context::Thread::Start(ctx, [this](const context::Context& c) { Loop(c); });
    if (!t) return errors::Fail(t.error());
    thread_ = std::move(*t);
    return errors::Ok();
  }

  // Wake after Stop makes a poll with no deadline return, so Loop rechecks its context. The
  // eventfd is closed only after Join, because Loop uses it until it returns.
  void Stop() {
    if (thread_.Joinable()) {
      thread_.Stop();
      Wake();
      thread_.Join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  // False once stopped: the stream was closed.
  bool Add(std::shared_ptr<stream_mux::Stream> st, std::shared_ptr<void> tag) {
    {
      // stopped_ is checked under mu_, so once Loop has drained incoming_ for the last time, no
      // stream can be queued and left unclosed.
      std::lock_guard lk(mu_);
      if (!stopped_) {
        incoming_.push_back(Entry{std::move(st), std::move(tag), {}, context::Clock::now() + header_timeout});
        ++waiting_for_header;
        // Emptying st marks the stream as queued; a stream still held here is closed outside the
        // lock.
        st = nullptr;
      }
    }
    if (st) {
      st->Close();
      return false;
    }
    Wake();
    return true;
  }

 private:
  // buf holds only the bytes read so far of the 4-byte length and the header.
  struct Entry {
    std::shared_ptr<stream_mux::Stream> st;
    std::shared_ptr<void> tag;
    std::string buf;
    context::Clock::time_point deadline;
  };

  // Several writes before one read fold into a single wakeup, because the read takes the whole
  // counter.
  void Wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  void Loop(const context::Context& ctx) {
    // Keys are never reused, so stale ready keys or deadline entries of finished streams are
    // skipped by lookup.
    std::unordered_map<std::uint64_t, Entry> waiting;
    std::deque<std::pair<context::Clock::time_point, std::uint64_t>> by_deadline;  // one timeout: in order
    std::uint64_t next_key = 0;
    while (!ctx.Done()) {
      std::vector<Entry> fresh;
      std::vector<std::uint64_t> ready;
      {
        std::lock_guard lk(mu_);
        // The whole batch is taken under the lock, so streams are read without holding mu_.
        fresh.swap(incoming_);
        ready.swap(ready_);
      }
      for (auto& e : fresh) {
        const std::uint64_t key = next_key++;
        by_deadline.emplace_back(e.deadline, key);
        auto st = e.st;
        waiting.emplace(key, std::move(e));
        // Called under the stream's session lock: only take note.
        st->SetNotify([this, key] {
          // Wake only for the first key since the last swap; a non-empty ready_ already has a
          // wakeup pending.
          std::lock_guard lk(mu_);
          if (ready_.empty()) Wake();
          ready_.push_back(key);
        });
      }
      // A key may repeat or belong to a finished entry. nullopt from Advance leaves the entry
      // waiting for its next notify.
      for (std::uint64_t key : ready) {
        auto it = waiting.find(key);
        if (it == waiting.end()) continue;
        if (auto h = Advance(it->second)) {
          Entry e = std::move(it->second);
          waiting.erase(it);
          --waiting_for_header;
          // The notify is cleared before done_, so a stream handed on no longer queues keys here.
          e.st->SetNotify(nullptr);
          done_(std::move(e.st), std::move(e.tag), std::move(*h));
        }
      }
      const auto now = context::Clock::now();
      // Deadlines are pushed in arrival order with one timeout, so the scan stops at the first
      // front that has not expired.
      while (!by_deadline.empty() && by_deadline.front().first <= now) {
        auto it = waiting.find(by_deadline.front().second);
        by_deadline.pop_front();
        if (it == waiting.end()) continue;
        Entry e = std::move(it->second);
        waiting.erase(it);
        --waiting_for_header;
        e.st->SetNotify(nullptr);
        done_(std::move(e.st), std::move(e.tag), errors::Fail(stream_mux::ErrTimeout));
      }
      while (!by_deadline.empty() && !waiting.contains(by_deadline.front().second)) by_deadline.pop_front();
      int timeout = -1;
      if (!by_deadline.empty()) {
        // Rounded up so poll does not wake just before the deadline and spin. For example, 1.2 ms
        // left gives 2, and a passed deadline gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(by_deadline.front().first - now).count();
        timeout = int(std::clamp<long long>(left, 0, 60000));
      }
      // Only the eventfd is polled when the context has no fd (-1).
      pollfd p[2] = {{wake_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      (void)::poll(p, ctx.Fd() >= 0 ? 2 : 1, timeout);
      // Drains the eventfd counter. After a timeout or a context wake this read finds nothing and
      // is ignored.
      std::uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    // On shutdown, queued and waiting streams are closed and uncounted, and done_ is not called
    // for them.
    std::vector<Entry> left;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      left.swap(incoming_);
    }
    for (auto& [key, e] : waiting) left.push_back(std::move(e));
    for (auto& e : left) {
      e.st->SetNotify(nullptr);
      e.st->Close();
      --waiting_for_header;
    }
  }

  // Reads what the header still needs; its outcome once there is one.
  std::optional<errors::Result<protocol::StreamHeader>> Advance(Entry& e) {
    // The first pass wants the 4 length bytes (big-endian). Once they are in, it wants 4 + n; for
    // example, 00 00 01 00 means 260 bytes in all.
    for (;;) {
      std::size_t want = 4;
      if (e.buf.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(e.buf.data());
        const std::uint32_t n = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        // An oversized length is refused before any of the body is read.
        if (n > protocol::MaxStreamHeader) {
          return errors::Result<protocol::StreamHeader>(errors::Fail(errors::WrapSuffix(
              protocol::ErrFrameTooLarge, fmt::format("{} bytes (max {})", n, protocol::MaxStreamHeader))));
        }
        want = 4 + n;
      }
      // Reads never go past want, so any bytes after the header stay in the stream for its
      // consumer.
      if (e.buf.size() == want) {
        protocol::StreamHeader h;
        if (auto st = protocol::DecodeStreamHeader(std::string_view(e.buf).substr(4), &h); !st) {
          return errors::Result<protocol::StreamHeader>(errors::Fail(st.error()));
        }
        return errors::Result<protocol::StreamHeader>(std::move(h));
      }
      // Read into scratch room, so a stream holds only what it sent.
      auto n = e.st->TryRead(std::span<char>(scratch_, std::min(sizeof scratch_, want - e.buf.size())));
      if (!n) {
        auto err = n.error();
        // EOF before any byte stays ErrEOF; EOF in the middle of a header becomes
        // ErrUnexpectedEOF.
        if (errors::Is(err, errors::ErrEOF) && !e.buf.empty()) err = errors::ErrUnexpectedEOF;
        return errors::Result<protocol::StreamHeader>(errors::Fail(err));
      }
      // Zero means no data yet: the entry waits for its next notify.
      if (*n == 0) return std::nullopt;
      e.buf.append(scratch_, *n);
    }
  }

  Done done_;
  // Large enough for the longest allowed prefix and header together.
  char scratch_[4 + protocol::MaxStreamHeader];
  int wake_ = -1;
  std::mutex mu_;
  std::vector<Entry> incoming_;
  std::vector<std::uint64_t> ready_;
  bool stopped_ = false;
  context::Thread thread_;
};

std::chrono::milliseconds Ms(std::chrono::nanoseconds d) { return std::chrono::round<std::chrono::milliseconds>(d); }

// One dialled connection.
struct RegisterSession {
  // Shared by RunSession, the session's task and every stream tag of that session.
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
        streams_(ctx),
        headers_([this](std::shared_ptr<stream_mux::Stream> st, std::shared_ptr<void> tag,
                        errors::Result<protocol::StreamHeader> h) {
          Dispatch(std::move(st), std::static_pointer_cast<RegisterSession>(tag), std::move(h));
        }) {
    // A failure here is returned by Loop before any dial.
    headers_ok_ = headers_.Start(ctx_);
  }

  ~Runner() {
    // Sessions have ended by now (Loop returns only then, or with the
    // context, whose end closes their multiplexers); the stream tasks of
    // ended sessions are told to stop.
    sessions_.Wait();
    // Sessions end first so no more streams are added. Header reading then stops, so Dispatch can
    // no longer start stream tasks before streams_ is stopped.
    headers_.Stop();
    streams_.Stop();
    streams_.Wait();
  }

  errors::Status Loop() {
    if (!headers_ok_) return headers_ok_;
    // Doubled before the first wait, so failed dials wait 1, 2, 4, 8, 16 s, then 30 s each time.
    auto backoff = std::chrono::nanoseconds(500ms);
    int failures = 0;
    for (;;) {
      auto fd = DialRoot();
      std::chrono::nanoseconds uptime{0};
      if (!fd) {
        // Dial errors after the context ended are neither counted nor reported.
        if (!ctx_.Done()) {
          if (auto st = DialFailed(fd.error(), &failures); !st) return st;
        }
      } else {
        failures = 0;
        auto [up, superseded] = RunSession(*fd);
        // The superseded session keeps running in sessions_; the successor is dialled with no
        // wait.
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
  // A connection whose listener is root, or why not. Only root may hear the
  // register frame: any other listener could hand the daemon forged client
  // addresses and a forged box identity. Such a listener counts as a failed
  // dial, so its reason reaches the caller like any other.
  errors::Result<int> DialRoot() {
    // The fd is closed before returning any error, so a listener that is not uid 0, or whose uid
    // cannot be read, gets EOF and no register frame.
    auto fd = dial(ctx_, socket_);
    if (!fd) return fd;
    auto uid = peerUID(*fd);
    if (uid && *uid == 0) return fd;
    ::close(*fd);
    if (!uid) return errors::Fail(errors::Wrap("register_client: register socket peer", uid.error()));
    return errors::Fail(errors::WrapSuffix(ErrRegisterPeerNotRoot, fmt::format("uid {}", *uid)));
  }

  // While a superseded session still serves, a failed successor dial is only logged: it is not
  // counted or passed to OnDialFailed.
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
    if (opts_.OnDialFailed) opts_.OnDialFailed(err);
    // With a limit of 3, the third failure in a row ends Run after waits of 1 s and 2 s.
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
    // The task never ran, so the fd is closed here. Zero uptime makes Loop back off.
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
      // If Ended already ran, the session is not marked superseded, and the wait continues so Loop
      // gets its uptime.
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

  // Counts each session whose multiplexer started, successors included.
  void OnRegistered(RegisterSession& s) {
    std::lock_guard lk(mu_);
    s.registered = true;
    ++registered_;
    if (opts_.OnRegistered) opts_.OnRegistered();
  }

  // Undoes this session's counts. After the context ends, nothing is logged or reported.
  void Ended(RegisterSession& s, std::chrono::nanoseconds uptime, const errors::Error& err) {
    std::lock_guard lk(mu_);
    s.done = true;
    if (s.superseded) --superseded_;
    if (s.registered) --registered_;
    if (ctx_.Done()) return;
    if (err && uptime < kLongSession) {
      log::Warn("register_client: register session ended early", {{"uptime", Ms(uptime)}, {"err", err}});
    }
    // Fires only when the last registered session ends: two dropped sessions, one superseding the
    // other, report once.
    if (s.registered && registered_ == 0 && opts_.OnSessionEnded) opts_.OnSessionEnded(uptime, err);
  }

  // The register frame goes out on the plain fd before the multiplexer takes it over. If the write
  // fails, the fd is closed here.
  errors::Status RunWith(int fd, const std::shared_ptr<RegisterSession>& sess) {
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
    // Closing the session on context end makes a blocked Accept return.
    auto watcher = context::Thread::Start(ctx_, [&session](const context::Context& c) {
      c.Wait();
      session.Close();
    });
    errors::Status result;
    for (;;) {
      auto s = session.Accept();
      if (!s) {
        // An Accept error after the context ended is not reported.
        if (!ctx_.Done()) result = errors::Fail(errors::Wrap("register_client: accept", s.error()));
        break;
      }
      (void)headers_.Add(std::shared_ptr<stream_mux::Stream>(std::move(*s)), sess);  // closed if stopped
    }
    // The watcher holds a reference to session, so it is joined before mux goes out of scope.
    if (watcher) {
      watcher->Stop();
      watcher->Join();
    }
    session.Close();
    return result;
  }

  // A stream whose header was read (or could not be): control streams are
  // answered here, client streams adopted or given a handler thread.
  void Dispatch(std::shared_ptr<stream_mux::Stream> st, const std::shared_ptr<RegisterSession>& sess,
                errors::Result<protocol::StreamHeader> h) {
    // Runs on the header reader's thread. Repeated logging folds many bad headers into a few lines
    // and a count.
    if (!h) {
      log::Repeated().Warn("register_client: drop stream", "register_client: drop stream: bad header",
                           {{"err", h.error()}});
      st->Close();
      return;
    }
    // Any non-empty control takes this path, even with a name, and the stream is closed
    // afterwards.
    if (!h->control.empty()) {
      ServeControl(*h, *sess);
      st->Close();
      return;
    }
    std::string ip = SanitizeClientIP(h->client_ip);
    if (opts_.Adopt) {
      opts_.Adopt(std::make_unique<Stream>(std::move(st), std::move(ip), socket_));
      return;
    }
    auto go = streams_.Go([this, st, ip](const context::Context& c) { ServeStream(c, st, ip); });
    // The stream is closed here when no task could be started for it.
    if (!go) st->Close();
  }

  void ServeStream(const context::Context& c, const std::shared_ptr<stream_mux::Stream>& st, const std::string& ip) {
    Stream stream(st, ip, socket_);
    try {
      auto r = handler_(c, stream);
      // End-of-stream, closure and post-cancel errors are expected endings and are not logged.
      if (!r && !c.Done() && !errors::Is(r.error(), errors::ErrEOF) && !errors::Is(r.error(), errors::ErrClosed) &&
          !errors::Is(r.error(), stream_mux::ErrClosedPipe)) {
        log::Repeated().Warn("register_client: stream handler error", "register_client: stream handler error",
                             {{"client_ip", ip}, {"err", r.error()}});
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
      // Only the first reregister per session raises a successor.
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
  // References to Run's arguments, which outlive the Runner because it is destroyed inside Run.
  const HandleFunc& handler_;
  const RunOptions& opts_;
  std::mutex mu_;  // the tracker: counts and session flags; held around OnRegistered/OnSessionEnded
  // Sessions registered and not yet ended.
  int registered_ = 0;
  // Superseded sessions still running.
  int superseded_ = 0;
  context::Group sessions_;
  context::Group streams_;
  HeaderReader headers_;
  errors::Status headers_ok_;
};

}  // namespace

std::size_t WaitingForHeader() { return waiting_for_header.load(); }

errors::Status Run(const context::Context& ctx, const std::string& socket, const std::string& name,
                   const HandleFunc& handler, const RunOptions& opts) {
  errors::Status result;
  {
    // The Runner is scoped so that its destructor waits for every task before the result is
    // returned.
    Runner r(ctx, socket, name, handler, opts);
    result = r.Loop();
  }  // waits for every task it started
  return result;
}

}  // namespace vormel::register_client
