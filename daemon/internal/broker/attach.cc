// Attach: where a client's byte stream to a session comes from (the live
// holder, a re-established one, or the replay of a closed session), the
// attach registry, the last-attach record and the connection-log lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "core/log/log.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/last_attach/last_attach.h"

namespace vormel::broker {

namespace {

// Every later replay frame carries kReplayChunk bytes with no offset prefix, so no replay frame
// payload exceeds 0xFF0000 bytes.
constexpr std::size_t kFirstReplayChunk = 0xFEFFF8;  // plus the 8-byte offset: 0xFF0000
constexpr std::size_t kReplayChunk = 0xFF0000;
// 16 MiB. A length header above this makes the meter stop parsing, but the bytes still pass
// through to the caller.
constexpr std::uint32_t kMeterMaxFrame = 16u << 20;
// Minimum holder versions, checked through HolderAtLeast. The first decides what the reattach gate
// is told; the second is required to open five screens.
constexpr std::string_view kReattachBounded = "v0.4.14";
constexpr std::string_view kFiveScreens = "v0.5.0";
// Sent big-endian as the first 8 bytes of a five-screen request, ahead of the offset.
constexpr std::int64_t kLeadFiveScreens = -4;

// Writes the two's-complement value big-endian. For example, 1 gives seven zero bytes then 0x01,
// and -4 gives seven 0xFF bytes then 0xFC.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// Reads exactly the first 8 bytes, so the caller must supply at least 8. Scan checks this before
// calling it.
std::int64_t FromBE64(std::string_view p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(p[std::size_t(i)]);
  return std::int64_t(v);
}

// Read and Write build a fresh FdReader or FdWriter on each call, so nothing is buffered above the
// fd and a poll on ReadableFd sees all pending data.
class ConnStream final : public Stream {
 public:
  explicit ConnStream(spawn::Conn conn) : conn_(std::move(conn)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(conn_.fd()).Read(buf); }
  errors::Status Write(std::string_view data) override { return protocol::FdWriter(conn_.fd()).Write(data); }
  void Close() override { ::shutdown(conn_.fd(), SHUT_RDWR); }
  int ReadableFd() const override { return conn_.fd(); }

 private:
  spawn::Conn conn_;
};

// Measures the first frames the relay reads from the holder and writes the
// attach line once the replay is over; later reads pass straight through.
class MeteredStream final : public Stream {
 public:
  using Done = std::function<void(std::string plan, std::int64_t replay_bytes)>;
  MeteredStream(std::unique_ptr<Stream> inner, std::int64_t from_offset, Done done)
      : inner_(std::move(inner)), from_offset_(from_offset), done_(std::move(done)) {}

  // Bytes are copied into the meter's buffer only until the replay phase ends; after that, reads
  // cost nothing extra.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && !finished_) {
      buf_.append(buf.data(), *n);
      Scan();
    }
    return n;
  }
  errors::Status Write(std::string_view data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  int ReadableFd() const override { return inner_->ReadableFd(); }  // reads pass through unbuffered

 private:
  // Frees the buffer for good. Since finished_ stays set, Read never appends again.
  void Stop() {
    finished_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
  }

  // A frame is 1 type byte, a 4-byte big-endian length, then the payload. Only complete frames are
  // consumed; for example, a header giving length 10 waits until 15 bytes are buffered, with the
  // rest arriving on a later Read.
  void Scan() {
    while (!finished_ && buf_.size() >= 5) {
      std::uint8_t type = std::uint8_t(buf_[0]);
      std::uint32_t len = 0;
      for (int i = 1; i <= 4; ++i) len = (len << 8) | std::uint8_t(buf_[std::size_t(i)]);
      if (len > kMeterMaxFrame) return Stop();
      if (buf_.size() < 5 + std::size_t(len)) return;
      std::string_view payload = std::string_view(buf_).substr(5, len);
      // A reattach frame seen before the replay baseline sets the plan. It is "grid" for a zero
      // offset; otherwise it is the decoded mode, or "grid" when decoding fails.
      if (type == protocol::PTYReattach && !saw_baseline_) {
        plan_ = "grid";
        if (from_offset_ != 0) {
          if (auto info = protocol::DecodeReattachInfo(payload)) plan_ = info->mode;
        }
      } else if (type == protocol::PTYReplay) {
        // The first replay payload begins with the 8-byte baseline offset, which is not counted. A
        // 108-byte first payload adds 100, and later replay payloads count in full.
        if (!saw_baseline_) {
          if (payload.size() < 8) return Stop();
          baseline_ = FromBE64(payload);
          saw_baseline_ = true;
          replay_bytes_ += std::int64_t(payload.size() - 8);
        } else {
          replay_bytes_ += std::int64_t(payload.size());
        }
      } else {
        std::string plan = !plan_.empty() ? plan_ : (baseline_ != 0 ? "B" : "A");
        done_(std::move(plan), replay_bytes_);
        return Stop();
      }
      buf_.erase(0, 5 + std::size_t(len));
    }
  }

  std::unique_ptr<Stream> inner_;
  std::int64_t from_offset_;
  Done done_;
  std::string buf_;
  bool finished_ = false;
  bool saw_baseline_ = false;
  std::int64_t baseline_ = 0;
  std::int64_t replay_bytes_ = 0;
  std::string plan_;
};

// Serves the far end of a closed-session replay: discards the lead and
// whatever else the client writes, writes the replay and ends its output;
// it keeps draining until the client closes (or the broker stops), so a
// client's writes never fail half-way.
void ServeReplay(const context::Context& ctx, int fd, std::string out) {
  // lead counts how much of the client's 8-byte lead has been read; the replay is written only
  // after all 8 bytes arrive. sent counts bytes of out already written.
  std::size_t lead = 0, sent = 0;
  bool ended = false;
  char scratch[4096];
  for (;;) {
    bool writing = lead >= 8 && sent < out.size();
    // Once the whole replay is sent, only the write side is shut, so the client sees end of output
    // while its own writes are still drained.
    if (lead >= 8 && !writing && !ended) {
      ::shutdown(fd, SHUT_WR);
      ended = true;
    }
    pollfd fds[2] = {{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0}, {ctx.Fd(), POLLIN, 0}};
    // With a context fd, poll waits on both fds with no timeout. Without one, it wakes every 100
    // ms so that ctx.Done is still checked.
    int n = ::poll(fds, ctx.Fd() >= 0 ? 2 : 1, ctx.Fd() >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Done()) break;
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // While the lead is incomplete, at most its remaining bytes are read, so lead stops at
      // exactly 8. After that, reads go into scratch and are discarded.
      ssize_t got = ::read(fd, scratch, lead < 8 ? 8 - lead : sizeof scratch);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;  // the client closed
      if (got > 0 && lead < 8) lead += std::size_t(got);
    }
    if (writing && (fds[0].revents & POLLOUT)) {
      // The far fd is non-blocking, so partial sends just advance sent. MSG_NOSIGNAL turns a
      // vanished client into an error return instead of a signal.
      ssize_t put = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (put < 0 && errno != EAGAIN && errno != EINTR) break;
      if (put > 0) sent += std::size_t(put);
    }
  }
  ::close(fd);
}

}  // namespace

std::unique_ptr<Stream> NewConnStream(spawn::Conn conn) { return std::make_unique<ConnStream>(std::move(conn)); }

AttachOption WithFromOffset(std::int64_t offset) {
  return [offset](AttachOptions& o) { o.from_offset = offset; };
}
AttachOption WithWatchdog(bool armed) {
  // The watchdog is stored as the literal word written to the connection log.
  return [armed](AttachOptions& o) { o.watchdog = armed ? "armed" : "off"; };
}
AttachOption WithoutConnLog() {
  return [](AttachOptions& o) { o.unlogged = true; };
}
AttachOption WithReattachGate(std::function<void(bool)> gate) {
  return [g = std::move(gate)](AttachOptions& o) { o.reattach = g; };
}
AttachOption WithoutReestablish() {
  return [](AttachOptions& o) { o.no_reestablish = true; };
}

// Known causes pass through unchanged, the two spelled-out causes gain underscores, and anything
// else, such as "network lost", becomes "other".
std::string NormaliseDetachCause(std::string_view cause) {
  if (cause.empty() || cause == "idle" || cause == "closed" || cause == "exited" || cause == "detached" ||
      cause == "superseded") {
    return std::string(cause);
  }
  if (cause == "shell exited") return "shell_exited";
  if (cause == "read-only device") return "read_only_device";
  return "other";
}

// For 0x1400000 bytes, the first frame holds the offset plus 0xFEFFF8 bytes and the second holds
// the remaining 0x410008, followed by the closed frame. Empty input still yields one replay frame
// carrying just the offset.
errors::Status WriteClosedReplay(protocol::Writer& w, std::int64_t offset, std::string_view bytes) {
  std::size_t first = std::min(bytes.size(), kFirstReplayChunk);
  if (auto st = protocol::WritePTYFrame(w, protocol::PTYReplay, BE64(offset) + std::string(bytes.substr(0, first)));
      !st) {
    return st;
  }
  for (std::size_t at = first; at < bytes.size(); at += kReplayChunk) {
    if (auto st = protocol::WritePTYFrame(w, protocol::PTYReplay, bytes.substr(at, kReplayChunk)); !st) return st;
  }
  return protocol::WriteClosed(w, "closed");
}

std::string Broker::Comp() const { return channel::For(std::string(buildinfo::ChannelWord())).Daemon; }

// Does nothing when the connection log is disabled. Otherwise it stamps the component onto the
// entry before writing it.
void Broker::WriteConnLine(conn_log::Entry entry) {
  if (conn_log::Disabled(conn_log_.get())) return;
  entry.Comp = Comp();
  conn_log_->Write(std::move(entry));
}

// The gate is called only when one was given, and it receives whether the holder's version is at
// least kReattachBounded.
void Broker::ReportReattach(const AttachOptions& opts, std::string_view version) {
  if (opts.reattach) opts.reattach(HolderAtLeast(version, kReattachBounded));
}

// The callback captures copies of the sid, offset and watchdog because it runs later, on a read,
// after the caller's options and sid view may be gone. ServeMillis counts from start, which is
// taken before the session listing.
std::unique_ptr<Stream> Broker::Wrap(std::unique_ptr<Stream> s, std::string_view sid, const AttachOptions& opts,
                                     std::chrono::steady_clock::time_point start) {
  if (conn_log::Disabled(conn_log_.get()) || opts.unlogged) return s;
  std::string sid_copy(sid);
  std::int64_t from = opts.from_offset;
  std::string watchdog = opts.watchdog;
  return std::make_unique<MeteredStream>(
      std::move(s), from, [this, sid_copy, from, watchdog, start](std::string plan, std::int64_t replay) {
        conn_log::Entry e;
        e.Event = "attach";
        e.OK = true;
        e.SID = sid_copy;
        e.DaemonVer = daemon_version_;
        e.Watchdog = watchdog;
        e.FromOffset = from;
        e.Plan = std::move(plan);
        e.ReplayBytes = replay;
        e.ServeMillis =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        WriteConnLine(std::move(e));
      });
}

// The whole replay is encoded in memory up front. The near end is returned, and a broker task
// serves the far end. On failure it returns nullptr, with errno left for the caller to report.
std::unique_ptr<Stream> Broker::NewReplayConnAt(std::int64_t offset, std::string bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  protocol::StringWriter w;
  (void)WriteClosedReplay(w, offset, bytes);  // a string writer never fails
  std::string out = w.Data();
  int far = fds[1];
  if (auto st = tasks_.Go(
          [far, out = std::move(out)](const context::Context& ctx) mutable { ServeReplay(ctx, far, std::move(out)); });
      !st) {
    ::close(fds[0]);
    ::close(far);
    return nullptr;
  }
  return NewConnStream(spawn::Conn(fds[0]));
}

// Options apply in order, so a later option overrides an earlier one. The per-sid lock is held
// through the listing and any re-establish, which serialises attaches to the same session.
errors::Result<std::unique_ptr<Stream>> Broker::Attach(const spawn::RequestContext& ctx, std::string_view sid,
                                                       tenant_types::WinSize size, std::vector<AttachOption> options) {
  AttachOptions opts;
  for (auto& o : options) o(opts);
  if (auto addr = protocol::ParseAddress(sid); addr && addr->Tag == "q") return errors::Fail(protocol::ErrQuotaAddress);

  auto mu = SidLock(sid);
  std::lock_guard lock(*mu);
  auto start = std::chrono::steady_clock::now();

  auto recs = hb_->ListSessions(ctx, user_);
  if (!recs) return errors::Fail(errors::Wrap("broker: attach list", recs.error()));
  const session_metadata::SessionInfo* rec = nullptr;
  for (const auto& r : *recs) {
    if (r.Meta.Sid == sid) rec = &r;
  }
  if (rec == nullptr) {
    DropSidLock(sid);
    return errors::Fail(ErrSessionNotFound);
  }
  const std::string& status = rec->Meta.Status;
  // These statuses mark sessions that should have a holder, so losing it is answered by
  // re-establishing rather than by replay.
  bool should_live = status == session_metadata::kStatusLive || status == session_metadata::kStatusExited ||
                     status == session_metadata::kStatusInterrupted;
  if (rec->Alive) {
    auto conn = hb_->ConnectHolder(ctx, user_, sid);
    if (conn) {
      ReportReattach(opts, rec->Meta.HolderVersion);
      return Wrap(NewConnStream(std::move(*conn)), sid, opts, start);
    }
    // Only a missing holder on a should-live session falls through to re-establish; every other
    // connect error fails the attach.
    if (!errors::Is(conn.error(), spawn::ErrNoHolder) || !should_live) {
      return errors::Fail(errors::Wrap("broker: re-adopt connect", conn.error()));
    }
  } else if (!should_live) {
    // Of the remaining dead sessions, only closed ones are served, as a replay from offset 0. That
    // stream is not metered, so no attach line is logged.
    if (status != session_metadata::kStatusClosed) return errors::Fail(ErrStatusUnrecognised);
    auto bytes = hb_->ReadScrollback(ctx, user_, sid);
    if (!bytes) return errors::Fail(errors::Wrap("broker: read closed scrollback", bytes.error()));
    auto s = NewReplayConnAt(0, std::string(bytes->begin(), bytes->end()));
    if (!s) return errors::Fail(errors::Wrap("broker: read closed scrollback", errors::LastErrno()));
    return s;
  }
  // Reached when the holder is gone, whether reported dead or failing to answer with ErrNoHolder,
  // and the status is live, exited or interrupted.
  return Reestablish(ctx, sid, rec->Meta, size, opts, start);
}

errors::Result<std::unique_ptr<Stream>> Broker::Reestablish(const spawn::RequestContext& ctx, std::string_view sid,
                                                            const session_metadata::Meta& meta,
                                                            tenant_types::WinSize size, const AttachOptions& opts,
                                                            std::chrono::steady_clock::time_point start) {
  if (meta.StoppedAt != 0) return errors::Fail(ErrSessionStopped);
  if (opts.no_reestablish) return errors::Fail(ErrAwayNoReestablish);
  tenant_types::TermEnv env{meta.Term, meta.ColorTerm, meta.Lang};
  errors::Result<int> started = 0;
  {
    // genesis_mu_ serialises holder starts across all sessions, not just this one.
    std::lock_guard genesis(genesis_mu_);
    started = hb_->Reestablish(ctx, user_, sid, size, env, meta.Aqua);
  }
  if (auto pid = std::move(started); !pid) {
    // A user may have stopped the session while the start failed; another
    // start of it may have won (its holder answers now).
    bool answered = false;
    // The listing is re-read after a failed start. A stop made meanwhile changes the error to
    // ErrSessionStopped; otherwise the result only picks the log wording, and the attach fails
    // either way.
    if (auto again = hb_->ListSessions(ctx, user_)) {
      for (const auto& r : *again) {
        if (r.Meta.Sid != sid) continue;
        if (r.Meta.StoppedAt != 0) return errors::Fail(ErrSessionStopped);
        answered = r.Alive;
      }
    }
    log::Warn(answered ? "broker: re-establish lost to a holder that started meanwhile; the attach fails"
                       : "broker: re-establish failed; the attach fails",
              {{"sid", sid}, {"err", pid.error()}});
    return errors::Fail(WrapUnlessAquaRefusal(pid.error(), "broker: re-establish"));
  }
  auto conn = hb_->ConnectHolder(ctx, user_, sid);
  if (!conn) return errors::Fail(errors::Wrap("broker: re-establish connect", conn.error()));
  // The version comes from a fresh listing because the holder has just started. If the session is
  // missing from it, the gate sees an empty version.
  if (opts.reattach) {
    std::string version;
    if (auto again = hb_->ListSessions(ctx, user_)) {
      for (const auto& r : *again) {
        if (r.Meta.Sid == sid) version = r.Meta.HolderVersion;
      }
    }
    ReportReattach(opts, version);
  }
  return Wrap(NewConnStream(std::move(*conn)), sid, opts, start);
}

// The request is the 8-byte lead, the 8-byte offset, then a resize frame of length 4 holding cols
// and rows big-endian; 80×24 gives 00 50 00 18. The stream is not metered.
errors::Result<std::unique_ptr<Stream>> Broker::OpenFiveScreens(const spawn::RequestContext& ctx, std::string_view sid,
                                                                std::int64_t offset, std::uint16_t cols,
                                                                std::uint16_t rows) {
  auto meta = hb_->SessionMeta(ctx, user_, sid);
  if (!meta) return errors::Fail(errors::Wrap("broker: five-screen meta", meta.error()));
  if (!meta->Live || !HolderAtLeast(meta->HolderVersion, kFiveScreens)) return errors::Fail(ErrTooOldForSync);
  auto conn = hb_->ConnectHolder(ctx, user_, sid);
  if (!conn) return errors::Fail(errors::Wrap("broker: five-screen connect", conn.error()));
  auto s = NewConnStream(std::move(*conn));
  std::string req = BE64(kLeadFiveScreens) + BE64(offset);
  req += char(protocol::PTYResize);
  req += std::string{'\0', '\0', '\0', '\4', char(cols >> 8), char(cols), char(rows >> 8), char(rows)};
  if (auto st = s->Write(req); !st) {
    s->Close();
    return errors::Fail(errors::Wrap("broker: five-screen request", st.error()));
  }
  return s;
}

void Broker::ConnAttachFeed(std::string_view sid, bool watchdog_armed) {
  conn_log::Entry e;
  e.Event = "attach";
  e.OK = true;
  e.SID = std::string(sid);
  e.DaemonVer = daemon_version_;
  e.Watchdog = watchdog_armed ? "armed" : "off";
  // Five-screen feeds log the fixed plan "sync" instead of a metered plan.
  e.Plan = "sync";
  WriteConnLine(std::move(e));
}

void Broker::ConnDetach(std::string_view sid, std::string_view cause, std::chrono::milliseconds duration) {
  conn_log::Entry e;
  e.Event = "detach";
  e.SID = std::string(sid);
  e.Cause = NormaliseDetachCause(cause);
  e.TotalMillis = duration.count();
  WriteConnLine(std::move(e));
}

// ---- Registry ----

std::uint64_t Broker::AddAttach(std::string_view sid, const AttachIdentity& who, std::function<void()> cancel) {
  // Ids come from a pre-incremented counter, so 0 is never an id. AttachedInfoOf relies on this
  // when a writer id of 0 means there is none.
  std::lock_guard lock(attach_mu_);
  std::uint64_t id = ++attach_seq_;
  auto it = attached_.find(sid);
  if (it == attached_.end()) it = attached_.emplace(std::string(sid), std::map<std::uint64_t, Attachment>{}).first;
  it->second[id] = Attachment{id, who, std::move(cancel)};
  AttachChanged(sid);
  return id;
}

void Broker::AnnounceAttach(std::string_view sid, const AttachIdentity& who) {
  RecordLastAttach(sid, who);
  events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "attached"});
}

// The attachment is added first and the last-attach record and event follow, both outside
// attach_mu_.
std::uint64_t Broker::RegisterAttach(std::string_view sid, const AttachIdentity& who, std::function<void()> cancel) {
  std::uint64_t id = AddAttach(sid, who, std::move(cancel));
  AnnounceAttach(sid, who);
  return id;
}

// An unknown sid or id does nothing. Harness keys emit hosted detach events for each removal and
// return; other sessions emit "detached" only when their last attachment goes.
void Broker::UnregisterAttach(std::string_view sid, std::uint64_t id) {
  std::optional<Attachment> removed;
  bool last = false;
  {
    std::lock_guard lock(attach_mu_);
    auto it = attached_.find(sid);
    if (it != attached_.end()) {
      if (auto a = it->second.find(id); a != it->second.end()) {
        removed = std::move(a->second);
        it->second.erase(a);
        if (it->second.empty()) {
          attached_.erase(it);
          last = true;
        }
      }
    }
  }
  if (!removed) return;
  AttachChanged(sid);
  if (sid.starts_with("harness:")) {
    hosted_.Emit(HarnessRefOfKey(sid), "detached", "", removed->who.LastAttachBy(), removed->who.Kind, removed->who.FP);
    if (neighbours_.hosted_harness) {
      neighbours_.hosted_harness(protocol::SessionEvent{.sid = std::string(sid),
                                                        .event = "detached",
                                                        .by_device = removed->who.LastAttachBy(),
                                                        .by_kind = removed->who.Kind,
                                                        .by_fp = removed->who.FP});
    }
    return;
  }
  if (last) events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "detached"});
}

// Removes every attachment matching the fingerprint and kind class. The cancels run after
// attach_mu_ is released, so a cancel that re-enters the registry does not deadlock. The result
// tells whether anything matched.
bool Broker::Detach(std::string_view sid, const AttachIdentity& who) {
  std::vector<std::function<void()>> cancels;
  bool empty = false;
  {
    std::lock_guard lock(attach_mu_);
    auto it = attached_.find(sid);
    if (it != attached_.end()) {
      for (auto a = it->second.begin(); a != it->second.end();) {
        if (a->second.who.FP == who.FP && KindClass(a->second.who.Kind) == KindClass(who.Kind)) {
          cancels.push_back(std::move(a->second.cancel));
          a = it->second.erase(a);
        } else {
          ++a;
        }
      }
      if (!cancels.empty() && it->second.empty()) {
        attached_.erase(it);
        empty = true;
      }
    }
  }
  for (auto& c : cancels) {
    if (c) c();
  }
  AttachChanged(sid);
  if (empty) events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "detached"});
  return !cancels.empty();
}

bool Broker::IsAttached(std::string_view sid) {
  std::lock_guard lock(attach_mu_);
  return attached_.contains(sid);
}

// The writer id is read before attach_mu_ is taken. The writer's attachment is preferred;
// otherwise the newest one is returned, which is the highest id, since the map is ordered by id.
Broker::AttachedInfo Broker::AttachedInfoOf(std::string_view sid) {
  std::uint64_t writer = WriterAttachID(sid);
  std::lock_guard lock(attach_mu_);
  auto it = attached_.find(sid);
  if (it == attached_.end() || it->second.empty()) return {};
  if (writer != 0) {
    if (auto a = it->second.find(writer); a != it->second.end()) return {a->second.who, true};
  }
  return {it->second.rbegin()->second.who, true};
}

// Harness keys are skipped. A missing directory resolver is warned about only once, and the write
// itself runs under the session's sid lock.
void Broker::RecordLastAttach(std::string_view sid, const AttachIdentity& who) {
  if (sid.starts_with("harness:")) return;
  auto* dirs = DirResolver();
  if (dirs == nullptr) {
    std::call_once(no_dir_once_, [&] {
      log::Warn("broker: last-attach record disabled: holder backend resolves no session dir", {{"user", user_}});
    });
    return;
  }
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    log::Warn("broker: last-attach record: session dir", {{"sid", sid}, {"err", dir.error()}});
    return;
  }
  auto mu = SidLock(sid);
  std::lock_guard lock(*mu);
  if (auto st = last_attach::Write(*dir, who.FP, who.LastAttachBy(), who.Via, who.Kind, Now()); !st) {
    log::Warn("broker: last-attach record: write", {{"sid", sid}, {"err", st.error()}});
  }
}

}  // namespace vormel::broker
