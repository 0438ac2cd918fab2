// PTY streams: which relay a pty stream gets (client-bound, writer,
// read-only viewer or pane follower), its registration with the broker and
// its audit records, and the relay engine's options: client version gates,
// broker hooks, the session's sync feed and the away (park and wake)
// behaviour.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "core/gofmt/gofmt.h"
#include "core/protocol/frame.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::serve {

namespace {

// Guards the process-wide host sampler below. SetHostSampler writes it and HostSampleFor reads it,
// each under this lock.
std::mutex sampler_mu;
// Null when no sampler is set. It is shared as const, so a reader can copy the pointer under the
// lock and call the sampler after releasing it.
std::shared_ptr<const pty_serve::HostSampler> sampler;

// Parses "vMAJOR.MINOR.PATCH" with an optional leading 'v' into three ints. For example,
// "v0.1.112" becomes {0,1,112}. A missing dot or a missing number gives nullopt. Text after the
// third number is not checked, so "v1.2.3-rc" reads as {1,2,3}.
std::optional<std::array<int, 3>> ClientSemver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!v.starts_with('.')) return std::nullopt;
      v.remove_prefix(1);
    }
    // from_chars stops at the first non-digit. The end pointer shows how much of the string was
    // consumed.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out[std::size_t(i)]);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    v.remove_prefix(std::size_t(end - v.data()));
  }
  return out;
}

// Encodes v as eight big-endian bytes of its two's-complement bits. For example, BE64(1) is seven
// zero bytes followed by 0x01.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// A holder stream of the broker as a connection of the relay.
class HolderConn final : public pty_serve::Conn {
 public:
  // Takes ownership of the broker stream. Every call forwards to it.
  explicit HolderConn(std::unique_ptr<broker::Stream> s) : s_(std::move(s)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  errors::Status Write(std::string_view d) override { return s_->Write(d); }
  void Close() override { s_->Close(); }
  int ReadableFd() const override { return s_->ReadableFd(); }

 private:
  std::unique_ptr<broker::Stream> s_;
};

// The client stream as the relay's client connection.
class ClientConn final : public pty_serve::Conn {
 public:
  // Holds a reference only, so the Stream must outlive this connection. RelayPTY keeps it on the
  // stack around Serve.
  explicit ClientConn(Stream& s) : s_(s) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view d) override { return s_.Write(d); }
  void Close() override { s_.Close(); }

 private:
  Stream& s_;
};

// One end of a socket pair whose other end a task of its own writes; the
// task is joined when the connection goes.
class FedConn final : public pty_serve::Conn {
 public:
  // Takes ownership of fd and of the writer thread that feeds the socket's other end.
  FedConn(int fd, context::Thread writer) : fd_(fd), writer_(std::move(writer)) {}
  // Shuts the socket down first, so a writer still writing into the other end sees the connection
  // end and the join can return. The fd is closed only after the join.
  ~FedConn() override {
    Close();
    if (writer_.Joinable()) writer_.Join();
    ::close(fd_);
  }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  context::Thread writer_;
};

// The session's output, read-only, from the holder's sync stream.
class SyncFeed final : public pty_serve::Feed {
 public:
  explicit SyncFeed(std::unique_ptr<broker::Stream> s) : s_(std::move(s)) {}
  // Skips chunk kinds other than seed, live, "end" and "error". It returns the first seed or live
  // payload together with its offset. "end" and "error" both surface as ErrEOF, not as their own
  // errors.
  errors::Result<Item> Next() override {
    for (;;) {
      auto c = ReadSyncChunk(*s_);
      // A read failure is passed up unchanged and ends the feed.
      if (!c) return errors::Fail(c.error());
      if (c->kind == protocol::SyncSeed || c->kind == protocol::SyncLive) {
        return Item{std::string(c->payload.begin(), c->payload.end()), c->offset};
      }
      if (c->kind == "end" || c->kind == "error") return errors::Fail(errors::ErrEOF);
    }
  }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<broker::Stream> s_;
};

// Returns an opener that dials the holder's sync stream for sid each time the engine asks. The
// broker is captured by reference and must outlive the returned function.
pty_serve::FeedFunc SyncFeedFor(broker::Broker& b, std::string sid) {
  return [&b, sid](const context::Context& ctx) -> errors::Result<std::unique_ptr<pty_serve::Feed>> {
    auto s = b.OpenSync(ctx, sid);
    if (!s) return errors::Fail(s.error());
    return std::unique_ptr<pty_serve::Feed>(std::make_unique<SyncFeed>(std::move(*s)));
  };
}

// How a relay may write and how it learns that it must stop.
struct RelayMode {
  // When set, the relay is gated: input passes only while the gate is open, and output comes from
  // a read-only feed. When null, the relay stops on the demoted signal instead.
  std::shared_ptr<pty_serve::Gate> gate;
  // Used only when gate is null.
  pty_serve::SignalPtr demoted;
  // Passed on as WithStartOnFeed, letting the relay start from the feed. holder_fallback is that
  // option's argument.
  bool on_feed = false;
  bool holder_fallback = false;
  bool pane_role = false;
  // Overrides the default sync feed for gated relays. When empty, SyncFeedFor is used.
  pty_serve::FeedFunc feed;
  // Called when the client asks for the writer role. It is used only when pane_role is false.
  std::function<bool(std::uint64_t attach_id)> on_take;
  // Decides whether an attach error is a refusal. A returned text is the refusal message, and
  // nullopt means the error is not a refusal. RunRelay always replaces this field.
  std::function<std::optional<std::string>(const errors::Error&)> refuse;
  // The outer context, not the relay's. RunRelay checks it to tell process shutdown apart from a
  // relay that was merely cancelled.
  context::Context shutdown;

  // Builds the broker hooks for this relay. A gated mode gets a Gate hook that opens or closes the
  // input gate. An ungated mode gets a Demote hook that fires the signal. Both get the given
  // cancel.
  broker::Relay Callbacks(std::function<void()> cancel) const {
    broker::Relay r;
    if (gate) {
      r.PaneRole = pane_role;
      r.Gate = [g = gate](bool open) { g->Set(open); };
    } else {
      r.Demote = [d = demoted] { d->Set(); };  // a signal is set once however often this runs
    }
    r.Cancel = std::move(cancel);
    return r;
  }
};

// A cancellable relay context whose cancel also closes the client stream.
struct RelayContext {
  // A child of the parent context, cancelled by cancel below.
  context::Context ctx;
  std::function<void()> cancel;
  RelayContext(const context::Context& parent, Stream& stream) {
    auto wc = context::WithCancel(parent);
    ctx = wc.ctx;
    // Closing the stream as well as cancelling unblocks a relay stuck in a read on the client,
    // which a context cancel alone would not reach.
    cancel = [c = wc.cancel, &stream] {
      c();
      stream.Close();
    };
  }
};

using BrokerAttach = std::function<errors::Result<std::unique_ptr<broker::Stream>>(
    const context::Context& ctx, std::string_view sid, tenant_types::WinSize size,
    std::vector<broker::AttachOption> options)>;

// Adds the park-and-wake options only when the client asked to be away-capable or named a hop
// view. Otherwise it returns an empty list and the engine keeps its defaults. The parked opener
// must not re-establish a session. RelayPTY passes one built with WithoutReestablish.
std::vector<pty_serve::Option> AwayOptions(const context::Context& ctx, broker::Broker& b,
                                           const pty_serve::AttachFunc& parked, const protocol::InitLine& init) {
  std::vector<pty_serve::Option> out;
  if (!init.away && init.hop_view.empty()) return out;
  out.push_back(pty_serve::WithAway(
      [parked](std::string_view sid, std::uint16_t cols, std::uint16_t rows,
               std::int64_t offset) -> errors::Result<std::shared_ptr<pty_serve::Conn>> {
        auto conn = parked(sid, cols, rows, offset);
        // The broker's no-reestablish error is rewrapped so that errors::Is matches both ErrParked
        // and the original error. The engine can then treat it as a park and still see the cause.
        if (!conn && errors::Is(conn.error(), broker::ErrAwayNoReestablish)) {
          return errors::Fail(errors::WrapAll(pty_serve::ErrParked.Text() + ": " + conn.error().Text(),
                                              {pty_serve::ErrParked, conn.error()}));
        }
        return conn;
      },
      init.away));
  out.push_back(pty_serve::WithFeedWake(
      [&b, ctx](std::string_view sid, std::int64_t offset, std::uint16_t cols, std::uint16_t rows) {
        std::string s(sid);
        // Tries five screens of history at the offset first. If that fails, FiveOrScreen falls
        // back to the sync stream's seed.
        return FiveOrScreen([&] { return b.OpenFiveScreens(ctx, s, offset, cols, rows); },
                            [&] { return b.OpenSync(ctx, s); });
      }));
  // With a hop view, the relay also reports its activity to the broker and relays the broker's
  // last-active changes for that view and session back as frames.
  if (!init.hop_view.empty()) {
    const std::string view = init.hop_view, sid = init.sid;
    out.push_back(pty_serve::WithActivityFrames(
        [&b, view, sid] { b.NoteLastActive(view, sid); },
        [&b, view, sid](std::function<void(bool)> send) { return b.WatchLastActive(view, sid, std::move(send)); }));
  }
  return out;
}

// Builds the engine's options from the relay mode, the client version and the init line, then runs
// pty_serve::Serve until the relay ends. Attaching to the holder goes through attach, so the
// hosted harness can reuse this path with a different opener.
errors::Status RelayPTY(const context::Context& ctx, broker::Broker& b, std::uint64_t attach_id, Stream& client,
                        const pty_serve::BlobWriter& blob, const RelayMode& mode,
                        std::function<void(std::string_view, std::string_view)> close_reason,
                        const BrokerAttach& attach, const broker::AttachIdentity& who, const protocol::InitLine& init) {
  const std::string sid = init.sid;
  const std::string& version = who.Version;
  // A client at or above v0.1.66 gets a 90-second idle timeout. Older clients get zero, which
  // leaves the holder watchdog unarmed.
  const auto idle = AttachIdleFor(version);
  const bool armed = idle.count() > 0;
  // Shared with the feed-start hook. Whichever of the first holder attach and the feed start comes
  // first logs the connection, and the other does not. A later reattach adds WithoutConnLog.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  // Set by the broker's reattach gate on each attach. The engine reads it through
  // WithBoundedReattach.
  auto reattached = std::make_shared<std::atomic<bool>>(false);

  // Makes a holder opener with the given extra attach options appended after the base ones. The
  // engine's own opener has none, and the away opener adds WithoutReestablish.
  auto open = [ctx, attach, logged, reattached, armed](std::vector<broker::AttachOption> extra) {
    return [=](std::string_view sid, std::uint16_t cols, std::uint16_t rows,
               std::int64_t offset) -> errors::Result<std::shared_ptr<pty_serve::Conn>> {
      std::vector<broker::AttachOption> opts = {
          broker::WithFromOffset(offset), broker::WithWatchdog(armed),
          broker::WithReattachGate([reattached](bool bounded) { reattached->store(bounded); })};
      opts.insert(opts.end(), extra.begin(), extra.end());
      // exchange returns the old value, so only the very first open logs.
      if (logged->exchange(true)) opts.push_back(broker::WithoutConnLog());
      auto s = attach(ctx, sid, tenant_types::WinSize{cols, rows}, std::move(opts));
      if (!s) return errors::Fail(s.error());
      return std::shared_ptr<pty_serve::Conn>(std::make_shared<HolderConn>(std::move(*s)));
    };
  };
  pty_serve::AttachFunc engine_attach = open({});

  std::vector<pty_serve::Option> opts;
  if (mode.gate) {
    opts.push_back(pty_serve::WithInputGate(mode.gate));
    // A gated relay shows the session's output from a read-only feed until the gate opens.
    opts.push_back(pty_serve::WithReadOnlyFeed(mode.feed ? mode.feed : SyncFeedFor(b, sid)));
    if (mode.on_feed) opts.push_back(pty_serve::WithStartOnFeed(mode.holder_fallback));
  } else {
    opts.push_back(pty_serve::WithDemote(mode.demoted));
  }
  if (mode.refuse) opts.push_back(pty_serve::WithAttachRefusal(mode.refuse));
  opts.push_back(pty_serve::WithIdleTimeout(idle));
  // History-size frames and the version below them are sent only to clients new enough to parse
  // them. Versions compare numerically, and "dev" passes every gate.
  if (ClientAtLeast(version, "v0.1.112")) opts.push_back(pty_serve::WithHistorySize(true));
  if (ClientAtLeast(version, "v0.3.26")) opts.push_back(pty_serve::WithShell(true));
  if (auto s = HostSampleFor(version)) opts.push_back(pty_serve::WithHostStats(s, kHostStatsEvery));
  // Gives back the writer claim and the attach registration when the engine lets go of the relay.
  opts.push_back(pty_serve::WithRelease([&b, sid, attach_id] {
    b.UnclaimWriter(sid, attach_id);
    b.UnregisterAttach(sid, attach_id);
  }));
  // A writer's keystroke clears a hook-set attention; without a mark the
  // broker answers from memory, so no file is touched per key.
  opts.push_back(pty_serve::WithOnInput([&b, sid] { b.ClearAttentionOnInput(sid); }));
  // Per-attach input activity, unlike the attention hook above, which is keyed by session only.
  opts.push_back(pty_serve::WithOnActivity([&b, sid, attach_id] { b.NoteRelayInput(sid, attach_id); }));
  opts.push_back(pty_serve::WithOnEnd([&b, sid](std::string_view wire, std::chrono::nanoseconds took) {
    b.ConnDetach(sid, wire, std::chrono::duration_cast<std::chrono::milliseconds>(took));
  }));
  opts.push_back(pty_serve::WithOnFeedStart([&b, sid, logged, armed] {
    // Logs the feed attach only if no holder attach has been logged yet.
    if (!logged->exchange(true)) b.ConnAttachFeed(sid, armed);
  }));
  opts.push_back(pty_serve::WithCloseReason(std::move(close_reason)));
  opts.push_back(
      pty_serve::WithBoundedReattach([reattached] { return reattached->load(); }, init.reattach_screens != 0));
  // The away options get an opener that will not re-establish, so a lost holder parks the relay
  // instead of reviving it.
  for (auto& o : AwayOptions(ctx, b, open({broker::WithoutReestablish()}), init)) opts.push_back(std::move(o));
  // A pane-role relay takes the pane through the broker. Otherwise a caller-supplied take hook is
  // used, if there is one. Without either, no role frames are sent.
  if (mode.pane_role) {
    opts.push_back(pty_serve::WithRoleFrames([&b, sid, who, attach_id] { return b.TakePane(sid, who, attach_id); }));
  } else if (mode.on_take) {
    opts.push_back(pty_serve::WithRoleFrames([take = mode.on_take, attach_id] { return take(attach_id); }));
  }
  // Mode frames go only to clients that sent a client id. Each wait blocks until the session's
  // mode latch fires or the context ends, and returns true only on a fire.
  if (!init.client_id.empty()) {
    opts.push_back(pty_serve::WithModeFrames([&b, sid, attach_id] { return b.ModeFrame(sid, attach_id); },
                                             [&b, sid]() -> pty_serve::ModeChangeWait {
                                               auto changed = b.ModeChanges(sid);
                                               return [changed](const context::Context& c) {
                                                 return changed->Wait(c) == broker::Latch::Wake::kFired;
                                               };
                                             }));
  }
  ClientConn conn(client);
  return pty_serve::Serve(ctx, engine_attach, sid, init.cols, init.rows, init.from_offset, blob, conn, std::move(opts));
}

// Wraps a relay with its audit records and broker cleanup. It counts the client's bytes, runs
// RelayPTY, records the detach with its reasons and duration, and then releases the writer claim
// and the attach registration, whatever the relay returned.
errors::Status RunRelay(const context::Context& ctx, broker::Broker& b, std::uint64_t attach_id, Stream& stream,
                        const pty_serve::BlobWriter& blob, audit::Recorder& rec, RelayMode mode,
                        const broker::AttachIdentity& who, const protocol::InitLine& init) {
  CountingStream counted(stream);
  const std::int64_t start = rec.Now();
  const std::string sid = init.sid;
  // Only a stopped session counts as a refusal. It is audited as such and its text goes to the
  // client. Any other attach error is left to the engine.
  mode.refuse = [&rec, sid](const errors::Error& err) -> std::optional<std::string> {
    if (!errors::Is(err, broker::ErrSessionStopped)) return std::nullopt;
    rec.SessionRefused(sid, "attach");
    return broker::ErrSessionStopped.Text();
  };
  // Filled by the close-reason hook when the engine reports why the relay ended. They stay empty
  // if it never reports.
  std::string reason, closed_reason;
  BrokerAttach attach = [&b](const context::Context& c, std::string_view s, tenant_types::WinSize size,
                             std::vector<broker::AttachOption> o) { return b.Attach(c, s, size, std::move(o)); };
  auto st = RelayPTY(
      ctx, b, attach_id, counted, blob, mode,
      [&](std::string_view r, std::string_view cr) {
        reason = std::string(r);
        closed_reason = std::string(cr);
      },
      attach, who, init);
  rec.Detach(sid, reason, closed_reason, rec.Now() - start, counted.BytesIn(), counted.BytesOut());
  // Checked on the outer context, so a relay cancelled on its own does not freeze roles. The
  // freeze comes before the unclaim below.
  if (mode.shutdown.Done()) b.FreezeRoles();  // a stopping process keeps each session's writer for the next
  b.UnclaimWriter(sid, attach_id);
  b.UnregisterAttach(sid, attach_id);
  return st;
}

void AuditAttach(audit::Recorder& rec, std::string_view sid, const broker::AttachIdentity& who) {
  rec.Attach(sid, who.By, who.Kind, who.Version);
}

// Serves a session without write access. The gate starts closed and the output comes from the
// feed. The relay falls back to the holder only when no other client is attached.
errors::Status ServeReadOnly(const context::Context& ctx, broker::Broker& b, Stream& stream,
                             const pty_serve::BlobWriter& blob, audit::Recorder& rec, bool other_attached,
                             const broker::AttachIdentity& who, const protocol::InitLine& init) {
  RelayContext rc(ctx, stream);
  // Registration comes first so that the id and the cancel exist before the broker is given the
  // hooks.
  const std::uint64_t id = b.RegisterAttach(init.sid, who, rc.cancel);
  RelayMode mode{.gate = std::make_shared<pty_serve::Gate>(false),
                 .on_feed = true,
                 .holder_fallback = !other_attached,
                 .pane_role = init.pane_role,
                 .shutdown = ctx};
  auto other = b.OtherWriter(init.sid, who);
  // A pane-role client with no other writer joins the pane's read-only set. Every other case is
  // added as a plain read-only attach.
  if (!init.pane_role || other.other) {
    b.AddReadOnly(init.sid, who, id, mode.Callbacks(rc.cancel));
  } else {
    b.JoinPaneReadOnly(init.sid, who, id, mode.Callbacks(rc.cancel));
  }
  AuditAttach(rec, init.sid, who);
  auto st = RunRelay(rc.ctx, b, id, stream, blob, rec, std::move(mode), who, init);
  // Ends the relay context and closes the stream once the relay has returned.
  rc.cancel();
  return st;
}

// Serves a client that takes the writer role. It waits for the session to be attached and then
// claims the writer relay. A failure at either step is written to the client as a closed frame and
// ends the stream.
errors::Status ServeWriter(const context::Context& ctx, broker::Broker& b, Stream& stream,
                           const pty_serve::BlobWriter& blob, audit::Recorder& rec, const broker::AttachIdentity& who,
                           const protocol::InitLine& init) {
  RelayContext rc(ctx, stream);
  ReplayStream rs(stream);
  // While TakeAttached waits, a hang-up from the client cancels watch.ctx so the wait does not
  // outlive the client. The watch is disarmed as soon as the wait returns.
  auto watch = rs.WatchHangup(ctx);
  auto id = b.TakeAttached(watch.ctx, init.sid, rc.cancel, who);
  watch.disarm();
  if (!id) {
    (void)protocol::WriteClosed(rs, id.error().Text());  // the stream ends with the error either way
    rc.cancel();
    return errors::Fail(id.error());
  }
  AuditAttach(rec, init.sid, who);
  RelayMode mode{.pane_role = init.pane_role, .shutdown = ctx};
  // In-place demotion and pane-role writers get an open gate, so losing the role closes their
  // input but keeps the relay. Other writers get a demote signal, which ends the relay.
  if (init.demote_in_place || init.pane_role) {
    mode.gate = std::make_shared<pty_serve::Gate>(true);
  } else {
    mode.demoted = std::make_shared<pty_serve::Signal>();
  }
  // On a failed claim the attach taken above is unregistered here, because RunRelay, which would
  // do it otherwise, never runs.
  if (auto st = b.ClaimWriterRelay(rc.ctx, init.sid, *id, mode.Callbacks(rc.cancel), who); !st) {
    b.UnregisterAttach(init.sid, *id);
    (void)protocol::WriteClosed(rs, st.error().Text());  // as above
    rc.cancel();
    return st;
  }
  // The relay reads through the same ReplayStream that the hang-up watch used.
  auto st = RunRelay(rc.ctx, b, *id, rs, blob, rec, std::move(mode), who, init);
  rc.cancel();
  return st;
}

// Serves a client that sent a client id. It attaches read-only behind a closed gate, and takes of
// the writer role run in the background while the relay continues. who is taken by value so its
// ClientID can be set from the init line.
errors::Status ServeClientPTY(const context::Context& ctx, broker::Broker& b, Stream& stream,
                              const pty_serve::BlobWriter& blob, audit::Recorder& rec, broker::AttachIdentity who,
                              const protocol::InitLine& init) {
  who.ClientID = init.client_id;
  RelayContext rc(ctx, stream);
  const std::uint64_t id = b.RegisterAttach(init.sid, who, rc.cancel);
  // Takes run beside the relay; their answer reaches the client through
  // the gate, role and mode frames.
  context::Group takes(rc.ctx);
  // on_take starts a TakeClient in the takes group and returns true at once. The outcome reaches
  // the client only through the gate and the role frames.
  RelayMode mode{.gate = std::make_shared<pty_serve::Gate>(false),
                 .on_feed = true,
                 .holder_fallback = true,
                 .on_take =
                     [&takes, &b, sid = init.sid, who](std::uint64_t attach_id) {
                       (void)takes.Go([&b, sid, who, attach_id](const context::Context& c) {
                         (void)b.TakeClient(c, sid, who, attach_id);  // the result shows in the gate
                       });
                       return true;
                     },
                 .shutdown = ctx};
  // auto_write lets the broker decide whether this client starts as the writer.
  b.AttachClient(init.sid, who, id, mode.Callbacks(rc.cancel), init.auto_write);
  AuditAttach(rec, init.sid, who);
  auto st = RunRelay(rc.ctx, b, id, stream, blob, rec, std::move(mode), who, init);
  // The relay context is cancelled first so any take still running stops. The group is then waited
  // on, so no take outlives this call or its captured broker.
  rc.cancel();
  takes.Stop();
  takes.Wait();
  return st;
}

}  // namespace

// Runs the relay for a hosted harness on the caller's gate, feed and take hook, with a holder
// fallback. It has no blob writer and no close-reason hook. The harness opener gets the key and
// the options, and the window size is dropped.
errors::Status RelayHostedHarness(const context::Context& ctx, broker::Broker& b, std::uint64_t attach_id,
                                  Stream& client, const HarnessRelayMode& hm, const HarnessAttach& attach,
                                  const broker::AttachIdentity& who, const protocol::InitLine& init) {
  RelayMode mode{.gate = hm.gate,
                 .on_feed = hm.on_feed,
                 .holder_fallback = true,
                 .feed = hm.feed,
                 .on_take = hm.on_take,
                 .shutdown = ctx};
  BrokerAttach via = [attach](const context::Context& c, std::string_view key, tenant_types::WinSize,
                              std::vector<broker::AttachOption> o) { return attach(c, key, std::move(o)); };
  return RelayPTY(ctx, b, attach_id, client, nullptr, mode, nullptr, via, who, init);
}

// Wraps a broker stream so the relay engine can use it as a connection. Ownership moves into the
// result.
std::unique_ptr<pty_serve::Conn> BrokerStreamConn(std::unique_ptr<broker::Stream> s) {
  return std::make_unique<HolderConn>(std::move(s));
}

// Like SyncFeedFor, but the caller supplies the stream opener. The engine's context is ignored.
pty_serve::FeedFunc SyncFeedOf(std::function<errors::Result<std::unique_ptr<broker::Stream>>()> open) {
  return [open = std::move(open)](const context::Context&) -> errors::Result<std::unique_ptr<pty_serve::Feed>> {
    auto s = open();
    if (!s) return errors::Fail(s.error());
    return std::unique_ptr<pty_serve::Feed>(std::make_unique<SyncFeed>(std::move(*s)));
  };
}

// "dev" satisfies every minimum. An unparsable version or minimum fails the check. Parts compare
// numerically and in order, so "v0.1.9" is below "v0.1.112" because 9 < 112.
bool ClientAtLeast(std::string_view version, std::string_view minimum) {
  if (version == "dev") return true;
  auto have = ClientSemver(version);
  auto want = ClientSemver(minimum);
  if (!have || !want) return false;
  return *have >= *want;
}

// Zero means no idle timeout, and RelayPTY then leaves the holder watchdog unarmed.
std::chrono::nanoseconds AttachIdleFor(std::string_view version) {
  if (ClientAtLeast(version, "v0.1.66")) return std::chrono::seconds(90);
  return std::chrono::nanoseconds(0);
}

void SetHostSampler(pty_serve::HostSampler s) {
  std::lock_guard lock(sampler_mu);
  // An empty function clears the sampler, so HostSampleFor returns nothing afterwards.
  sampler = s ? std::make_shared<const pty_serve::HostSampler>(std::move(s)) : nullptr;
}

// Returns the current sampler only for clients at or above v0.1.112, otherwise null. The pointer
// is copied under the lock, and the sampler function is copied out after the lock is released.
pty_serve::HostSampler HostSampleFor(std::string_view version) {
  std::shared_ptr<const pty_serve::HostSampler> s;
  {
    std::lock_guard lock(sampler_mu);
    s = sampler;
  }
  if (!s || !ClientAtLeast(version, "v0.1.112")) return nullptr;
  return *s;
}

// Gives the wake path a connection. It uses the five-screen stream when that opens, and its error
// is dropped otherwise. The fallback rebuilds a reattach from the first chunk of the sync stream,
// which must be the seed. Any other kind, such as live, is an error.
errors::Result<std::shared_ptr<pty_serve::Conn>> FiveOrScreen(const FiveOpener& five, const SyncOpener& sync) {
  if (auto s = five()) return std::shared_ptr<pty_serve::Conn>(std::make_shared<HolderConn>(std::move(*s)));
  auto s = sync();
  if (!s) return errors::Fail(s.error());
  auto chunk = ReadSyncChunk(**s);
  (*s)->Close();
  if (!chunk) return errors::Fail(chunk.error());
  if (chunk->kind != protocol::SyncSeed) {
    return errors::Fail(errors::New(gofmt::Sprintf("serve: wake fallback got a %s chunk, want the seed", chunk->kind)));
  }
  // The relay reads fds[0] as an ordinary holder connection. A thread of its own writes the
  // synthetic reattach into fds[1].
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errors::Fail(errors::LastErrno());
  const int theirs = fds[1];
  // The writer runs on a background context so it is not cut short by ctx. It closes its end
  // itself, which the reader sees as end of stream after the replay.
  auto writer = context::Thread::Start(context::Background(), [theirs, c = std::move(*chunk)](const context::Context&) {
    protocol::FdWriter w(theirs);
    // The reattach is announced as a resize to the seed's own size and offset. The replay frame
    // then carries an eight-byte zero prefix and an erase-scrollback sequence before the seed's
    // screen.
    protocol::ReattachInfo info{.mode = "resize", .offset = c.offset, .cols = c.cols, .rows = c.rows};
    if (protocol::WriteReattachInfo(w, info)) {
      std::string payload = BE64(0) + "\x1b[3J";
      payload.append(c.payload.begin(), c.payload.end());
      (void)protocol::WritePTYFrame(w, protocol::PTYReplay, payload);  // the reader may be gone
    }
    ::close(theirs);
  });
  // The thread never started, so neither end has been handed off, and both are closed here.
  if (!writer) {
    ::close(fds[0]);
    ::close(fds[1]);
    return errors::Fail(writer.error());
  }
  return std::shared_ptr<pty_serve::Conn>(std::make_shared<FedConn>(fds[0], std::move(*writer)));
}

// Chooses the relay after validating the session id. Non-viewers with a client id take the client
// path. A demote-in-place request while another writer exists takes the read-only path. A
// pane-role client whose pane already has a writer is also read-only, with no holder fallback.
// Everything else goes to ServeWriter.
errors::Status ServePTY(const context::Context& ctx, broker::Broker& b, Stream& stream, pty_serve::BlobWriter blob,
                        audit::Recorder& rec, const broker::AttachIdentity& who, const protocol::InitLine& init) {
  if (auto st = tenant_types::ValidateSid(init.sid); !st) return st;
  const bool viewer = who.Role == broker::kRoleViewer;
  // A viewer device writes nothing, files dropped on its terminal included.
  if (viewer) blob = nullptr;
  if (!init.client_id.empty() && !viewer) return ServeClientPTY(ctx, b, stream, blob, rec, who, init);
  if (init.demote_in_place && !viewer) {
    auto other = b.OtherWriter(init.sid, who);
    // holder_fallback is set only when the other writer has no client attached.
    if (other.other) return ServeReadOnly(ctx, b, stream, blob, rec, other.attached, who, init);
  }
  if (init.pane_role && b.PaneWriterOf(init.sid, who)) return ServeReadOnly(ctx, b, stream, blob, rec, true, who, init);
  return ServeWriter(ctx, b, stream, blob, rec, who, init);
}

}  // namespace vormel::serve
