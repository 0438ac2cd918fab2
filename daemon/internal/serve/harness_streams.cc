// Watching or driving a hosted harness: the harness stream kind (the live
// relay of a PTY harness, the replay of an ended one, the transcript view
// of an ACP harness) and the harness.stream loop of sync chunks.
#include <sys/socket.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/streams.h"

namespace vormel::serve {

namespace {

// The broker key of a harness is this prefix plus its reference; the viewer and attachment
// registrations, the writer claim and the relay's session id all use that key, so each must be
// built through KeyOf.
constexpr std::string_view kKeyPrefix = "harness:";
// Lines a fresh ACP view starts before the end, and its poll period.
constexpr std::int64_t kFreshViewLines = 2000;
constexpr auto kViewPoll = std::chrono::milliseconds(100);
// A viewer whose writes stall this long is dropped.
constexpr auto kStallLimit = std::chrono::seconds(10);
// A transcript cap of 0 means this many lines.
constexpr std::int64_t kDefaultLineCap = 50000;

// For example, the reference "abc" gives the key "harness:abc".
std::string KeyOf(std::string_view ref) { return std::string(kKeyPrefix) + std::string(ref); }

// When the hub or its session broker is absent, ServeHarness sends this text as a closed frame and
// HarnessStreamLoop sends it as an error chunk.
const errors::Error ErrNoBroker = errors::New("serve: this process has no session broker");

// The client stream as the relay's client connection.
class StreamConn final : public pty_serve::Conn {
 public:
  // Holds only a reference, so the client stream must outlive the relay that reads and writes
  // through it.
  explicit StreamConn(Stream& s) : s_(s) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view d) override { return s_.Write(d); }
  void Close() override { s_.Close(); }

 private:
  Stream& s_;
};

// A client's keystrokes and dropped files become take requests (which the
// view refuses); every other frame passes unchanged.
class InputAsTake final : public protocol::Reader {
 public:
  explicit InputAsTake(protocol::Reader& src) : src_(src) {}
  // Hands out one rewritten frame across as many reads as the buffer needs: a 10-byte frame read
  // into a 4-byte buffer comes out as 4, 4 and 2 bytes. A new frame is read from the source only
  // once at_ has passed the end of the pending one.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ >= pending_.size()) {
      auto f = protocol::ReadPTYFrame(src_);
      if (!f) return errors::Fail(f.error());
      pending_.clear();
      at_ = 0;
      // Input and blob frames become take frames with an empty payload, so no typed bytes or file
      // contents reach the holder, and the refused take is all the relay sees.
      const bool typed = f->type == protocol::PTYInput || f->type == protocol::PTYBlob;
      if (auto st = protocol::AppendPTYFrame(pending_, typed ? std::uint8_t(protocol::PTYTake) : f->type,
                                             typed ? std::string_view() : std::string_view(f->payload));
          !st) {
        return errors::Fail(st.error());
      }
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - at_);
    std::copy_n(pending_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  protocol::Reader& src_;
  std::string pending_;
  std::size_t at_ = 0;
};

// What the relay of an ACP view reads and writes: input through
// InputAsTake, output through the stall guard, closing on the client.
class ACPViewerConn final : public pty_serve::Conn {
 public:
  ACPViewerConn(Stream& client, acp_transcript::StallGuard* guard) : client_(client), in_(client), guard_(guard) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  // wrote_ is set before the write, so a write that fails still counts as output; ServeHarness
  // then sends no closed frame of its own.
  errors::Status Write(std::string_view d) override {
    wrote_ = true;
    if (guard_ == nullptr) return client_.Write(d);
    auto n = guard_->Write(d);
    // The guard's byte count is dropped; only its failure is passed on.
    if (!n) return errors::Fail(n.error());
    return errors::Ok();
  }
  void Close() override { client_.Close(); }
  bool wrote() const { return wrote_.load(); }

 private:
  Stream& client_;
  InputAsTake in_;
  acp_transcript::StallGuard* guard_;
  std::atomic<bool> wrote_{false};
};

// The guard over the client's socket, once per viewer: dropping it is
// logged and audited once, and closes the client stream.
std::unique_ptr<acp_transcript::StallGuard> GuardViewer(Stream& client, audit::Recorder& rec, std::string ref,
                                                        std::string by) {
  // The socket under the wrappers; a stream of another kind goes unguarded.
  Stream* under = &client;
  // Peels any number of ReplayStream and CountingStream layers, in any order, until it reaches a
  // stream of another type.
  for (;;) {
    if (auto* r = dynamic_cast<ReplayStream*>(under)) {
      under = &r->inner();
    } else if (auto* n = dynamic_cast<CountingStream*>(under)) {
      under = &n->inner();
    } else {
      break;
    }
  }
  // Only a SocketStream has a descriptor to watch; with no guard, callers write to the client
  // directly.
  auto* sock = dynamic_cast<SocketStream*>(under);
  if (sock == nullptr) return nullptr;
  // The guard's callback holds the client and the recorder by reference, so both must outlive the
  // guard. On a stall it logs, files "harness.viewer.dropped", then closes the client, which ends
  // the relay's reads and writes on it.
  return std::make_unique<acp_transcript::StallGuard>(
      sock->fd(), kStallLimit, [&client, &rec, ref = std::move(ref), by = std::move(by)] {
        log::Warn("serve: an acp harness viewer stopped reading; dropping it", {{"harness", ref}, {"by", by}});
        rec.Harness("harness.viewer.dropped", ref, by);
        client.Close();
      });
}

// A cancellable context whose cancel also closes the client stream.
struct Kick {
  context::Context ctx;
  std::function<void()> cancel;
  // Cancelling both cancels the child context and closes the stream, so a read blocked on the
  // stream returns as well. The stream is held by reference and must outlive every call of cancel.
  Kick(const context::Context& parent, Stream& stream) {
    auto wc = context::WithCancel(parent);
    ctx = wc.ctx;
    cancel = [c = wc.cancel, &stream] {
      c();
      stream.Close();
    };
  }
};

// A failed status lookup counts as not live.
bool StatusLive(broker::Broker& b, const std::string& ref) {
  auto st = b.HostedHarnessStatus(ref);
  return st && LiveHarnessState(st->state);
}

}  // namespace

// Admits a viewer of a live ACP harness: an attachment against the
// account's ceiling, a viewer registration and its "attached" event; the
// release gives both back.
errors::Result<std::function<void()>> AdmitACPViewer(broker::Broker& b, const std::string& ref, std::string_view kind,
                                                     std::function<void()> kick, const broker::AttachIdentity& who) {
  // A refused admission returns its error before any viewer is registered. The returned release
  // holds the broker by reference and gives back the viewer registration first, then the
  // attachment.
  auto id = b.AdmitHostedHarnessStream(ref, who, std::move(kick));
  if (!id) return errors::Fail(id.error());
  const std::string key = KeyOf(ref);
  const std::uint64_t viewer = b.RegisterViewer(key, who, kind);
  b.NoteHostedHarnessStream(ref, who);
  return std::function<void()>([&b, key, viewer, attach = *id] {
    b.UnregisterViewer(key, viewer);
    b.UnregisterAttach(key, attach);
  });
}

namespace {

// The transcript as a holder's connection for the relay: a fresh view (or
// one from past the end) starts last lines before the end.
errors::Result<std::shared_ptr<pty_serve::Conn>> AttachACPView(const context::Context& ctx, broker::Broker& b,
                                                               const TranscriptView& view, const std::string& ref,
                                                               std::int64_t from, std::int64_t last) {
  TranscriptPages pages;
  // The tail is opened with next and max at 0 only to poll the transcript's total; its start, page
  // size and poll period are set after that poll. pages receives the backend's page reads and
  // becomes the replay's first_page.
  auto tail = view.NewTail(ref, 0, 0, [&b, ref] { return StatusLive(b, ref); }, &pages);
  if (!tail) return errors::Fail(tail.error());
  auto head = tail->Poll();
  if (!head) return errors::Fail(head.error());
  const std::int64_t total = head->Total;
  std::int64_t start = from;
  // For example, with a total of 5000 and last 2000: from 0 or from 7000 starts at 3000, from 100
  // starts at 100. With a total of 1500, a fresh view starts at 0.
  if (from == 0 || from > total) start = last > 0 && last < total ? total - last : 0;
  tail->Next = start;
  tail->Max = kTranscriptPage;
  tail->Every = kViewPoll;
  return NewTranscriptConn(ctx, std::move(*tail), std::move(pages));
}

// An ended ACP harness is shown without an admission. A refused admission returns before anything
// is written, so ServeHarness sends the refusal as a closed frame. The guard watches c.stream,
// while the connection writes to client.
errors::Status ServeACPAttach(const KindCall& c, broker::Broker& b, Stream& client, const protocol::HarnessInfo& info,
                              bool& wrote) {
  const std::string ref = c.init.harness;
  Kick kick(c.ctx, client);
  std::function<void()> release;
  if (LiveHarnessState(info.state)) {
    auto r = AdmitACPViewer(b, ref, "pty", kick.cancel, c.who);
    if (!r) return errors::Fail(r.error());  // the stream stays open for the closed frame
    release = std::move(*r);
  }
  auto guard = GuardViewer(c.stream, c.rec, ref, c.who.Stamp.From.String());
  ACPViewerConn conn(client, guard.get());
  const TranscriptView view(c.transcripts, std::string(c.account));
  const context::Context ctx = kick.ctx;
  // The lambda holds view by reference; view lives until Serve returns, and every attach,
  // including one at a new offset, opens a fresh tail.
  pty_serve::AttachFunc attach = [ctx, &b, &view, ref](std::string_view, std::uint16_t, std::uint16_t,
                                                       std::int64_t offset) {
    return AttachACPView(ctx, b, view, ref, offset, kFreshViewLines);
  };
  std::vector<pty_serve::Option> opts;
  // The input gate is never opened and every take is refused, so together with InputAsTake a
  // viewer can watch but never write.
  opts.push_back(pty_serve::WithInputGate(std::make_shared<pty_serve::Gate>(false)));
  opts.push_back(pty_serve::WithRoleFrames([] { return false; }));
  auto st = pty_serve::Serve(kick.ctx, attach, KeyOf(ref), c.init.cols, c.init.rows, c.init.from_offset, nullptr, conn,
                             std::move(opts));
  // wrote is read before the release and the cancel, once Serve has returned.
  wrote = conn.wrote();
  if (release) release();
  kick.cancel();
  // A stalled viewer's drop was already logged and audited by the guard's callback, so its failed
  // relay counts as success.
  if (!st && guard && guard->Stalled()) return errors::Ok();  // dropped: already logged and audited
  return st;
}

// An ended PTY harness is replayed without admission or gate: each attach opens a broker stream at
// the requested offset.
errors::Status ServeHarnessReplay(const KindCall& c, broker::Broker& b, Stream& client) {
  const std::string ref = c.init.harness;
  pty_serve::AttachFunc attach = [&b, ref](std::string_view, std::uint16_t, std::uint16_t,
                                           std::int64_t offset) -> errors::Result<std::shared_ptr<pty_serve::Conn>> {
    auto s = b.AttachHostedHarness(ref, {broker::WithFromOffset(offset)});
    if (!s) return errors::Fail(s.error());
    return std::shared_ptr<pty_serve::Conn>(BrokerStreamConn(std::move(*s)));
  };
  StreamConn conn(client);
  return pty_serve::Serve(c.ctx, attach, KeyOf(ref), c.init.cols, c.init.rows, c.init.from_offset, nullptr, conn);
}

errors::Status ServeLiveHarness(const KindCall& c, broker::Broker& b, Stream& client) {
  const std::string ref = c.init.harness;
  const std::string key = KeyOf(ref);
  const bool view = c.init.view;
  Kick kick(c.ctx, client);
  auto id = b.AdmitHostedHarnessStream(ref, c.who, kick.cancel);
  if (!id) return errors::Fail(id.error());  // the stream stays open for the closed frame
  // Runs on every return after a successful admission, after kick.cancel at the end: the writer
  // claim is released first, then the attachment.
  struct GiveBack {
    broker::Broker& b;
    std::string key;
    std::uint64_t id;
    ~GiveBack() {
      b.UnclaimWriter(key, id);
      b.UnregisterAttach(key, id);
    }
  } give_back{b, key, *id};
  HarnessRelayMode mode;
  mode.gate = std::make_shared<pty_serve::Gate>(false);
  mode.feed = SyncFeedOf([&b, ref] { return b.OpenHostedHarnessSync(ref); });
  const context::Context ctx = kick.ctx;
  // A view never takes. Otherwise the access decision is made again with the "text" action at the
  // moment of the take, before the broker hands over the writer role.
  mode.on_take = [&b, &c, ref, view, ctx](std::uint64_t attach_id) {
    if (view) return false;
    if (!DecideOnHostedHarness(ctx, b, c.rec, "harness.take", ref, c.who, "h:" + ref, "text")) return false;
    return b.TakeHostedHarness(ref, c.who, attach_id);
  };
  // The broker opens or closes this viewer's input gate and can cancel the relay through these
  // hooks.
  broker::Relay relay;
  relay.PaneRole = false;
  relay.Gate = [g = mode.gate](bool open) { g->Set(open); };
  relay.Cancel = kick.cancel;
  // The writer role is asked for only outside view mode. A writer starts with the gate open on the
  // live relay, and any other attachment starts on the read-only feed.
  const bool writer = b.JoinHostedHarness(ref, c.who, *id, relay, !view);
  if (writer) mode.gate->Set(true);
  mode.on_feed = !writer;
  protocol::InitLine init = c.init;
  init.sid = key;
  // The context and key the relay passes are ignored; every attach goes to the harness by its
  // reference.
  HarnessAttach attach = [&b, ref](const context::Context&, std::string_view,
                                   std::vector<broker::AttachOption> options) {
    return b.AttachHostedHarness(ref, std::move(options));
  };
  auto st = RelayHostedHarness(kick.ctx, b, *id, client, mode, attach, c.who, init);
  kick.cancel();
  return st;
}

// A view, or any ACP harness, is decided with the "read" action; a non-view PTY attach needs
// "text". When the first status lookup fails, the harness is treated as PTY, and the second
// lookup's error is returned. That second status decides between the live relay and the replay.
errors::Status ServeHarnessAttach(const KindCall& c, broker::Broker& b, Stream& client, bool& acp_wrote) {
  const std::string ref = c.init.harness;
  auto status = b.HostedHarnessStatus(ref);
  const bool acp = status && status->transport == "acp";
  const std::string mode = c.init.view || acp ? "read" : "text";
  if (auto st = DecideOnHostedHarness(c.ctx, b, c.rec, "harness.attach", ref, c.who, "h:" + ref, mode); !st) {
    return st;
  }
  const std::string by = c.who.Stamp.From.String();
  if (acp) {
    c.rec.Harness("harness.attach", ref, by);
    return ServeACPAttach(c, b, client, *status, acp_wrote);
  }
  // A viewer-role device that does not ask for view mode is refused before any audit line is
  // filed.
  if (!c.init.view && c.who.Role == broker::kRoleViewer) return errors::Fail(errors::New("read-only device"));
  auto again = b.HostedHarnessStatus(ref);
  if (!again) return errors::Fail(again.error());
  c.rec.Harness("harness.attach", ref, by);
  if (LiveHarnessState(again->state)) return ServeLiveHarness(c, b, client);
  return ServeHarnessReplay(c, b, client);
}

}  // namespace

// The closed frame goes to the raw stream only when nothing was written: not through the counter,
// and not through the ACP connection, whose guarded writes go straight to the socket descriptor
// and bypass the counter. Success then reads "closed", and a failure reads the harness error text.
errors::Status ServeHarness(const KindCall& c) {
  CountingStream counted(c.stream);
  bool acp_wrote = false;
  errors::Status st;
  broker::Broker* b = c.hub == nullptr ? nullptr : c.hub->Sessions();
  if (b == nullptr) {
    st = errors::Fail(ErrNoBroker);
  } else {
    st = ServeHarnessAttach(c, *b, counted, acp_wrote);
  }
  // A refusal reaches the client as a closed frame.
  if (counted.BytesOut() == 0 && !acp_wrote) {
    (void)protocol::WriteClosed(c.stream, st ? "closed" : HarnessErrText(st.error()));  // the stream ends anyway
  }
  return st;
}

// ---- harness.stream ----

namespace {

using Chunk = protocol::SessionSyncChunk;

// Every harness.stream reply, data or error, is a "session.sync" control frame carrying the
// request's id.
errors::Status SendChunk(protocol::Writer& w, std::uint64_t id, const Chunk& c) {
  return protocol::WriteControl(w, "session.sync", id, c);
}

errors::Status SendError(protocol::Writer& w, std::uint64_t id, std::string_view text) {
  return SendChunk(w, id, Chunk{.kind = "error", .error = std::string(text)});
}

// The client's side written through the stall guard.
class GuardedWriter final : public protocol::Writer {
 public:
  // The stream is held by reference; with no guard, writes go to it directly.
  GuardedWriter(Stream& s, acp_transcript::StallGuard* g) : s_(s), g_(g) {}
  errors::Status Write(std::string_view d) override {
    if (g_ == nullptr) return s_.Write(d);
    auto n = g_->Write(d);
    if (!n) return errors::Fail(n.error());
    return errors::Ok();
  }

 private:
  Stream& s_;
  acp_transcript::StallGuard* g_;
};

// The context is checked before the wait's result, so a cancelled context returns its error even
// when a page or error came back. A failed wait sends one error chunk and returns that send's
// status; an ended harness sends "end". The loop stops only on these cases or a failed send.
errors::Status RelayACPTranscript(const context::Context& ctx, protocol::Writer& w, std::uint64_t id,
                                  acp_transcript::Tail& tail) {
  for (;;) {
    auto got = tail.Wait(ctx);
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (!got) return SendError(w, id, HarnessErrText(got.error()));
    if (got->ended) return SendChunk(w, id, Chunk{.kind = "end"});
    Chunk c{.kind = "transcript",
            .first_line = got->page.First,
            .total_lines = got->page.Total,
            .transcript_gap = got->page.Gap};
    c.lines.reserve(got->page.Lines.size());
    // Each line is copied into the chunk's own line type.
    for (auto& l : got->page.Lines) c.lines.emplace_back(l.begin(), l.end());
    if (auto st = SendChunk(w, id, c); !st) return st;
  }
}

// Only a live harness admits the viewer, and Release gives the admission back on every later
// return. Any failure before the relay reaches the client as an error chunk.
errors::Status ACPStreamLoop(const VerbCall& c, broker::Broker& b, const protocol::HarnessStreamRequest& req,
                             const protocol::HarnessInfo& info) {
  DrainedContext drained(c.ctx, c.stream);
  auto guard = GuardViewer(c.stream, c.rec, req.harness, c.who.Stamp.From.String());
  GuardedWriter w(c.stream, guard.get());
  std::function<void()> release;
  if (LiveHarnessState(info.state)) {
    auto r = AdmitACPViewer(b, req.harness, "sync", drained.cancel, c.who);
    if (!r) return SendError(w, c.frame.id, r.error().Text());
    release = std::move(*r);
  }
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } released{release};
  const TranscriptView view(c.transcripts, std::string(c.account));
  const std::string ref = req.harness;
  auto tail = view.NewTail(ref, 0, 0, [&b, ref] { return StatusLive(b, ref); });
  if (!tail) return SendError(w, c.frame.id, HarnessErrText(tail.error()));
  auto head = tail->Poll();
  if (!head) return SendError(w, c.frame.id, HarnessErrText(head.error()));
  const std::int64_t total = head->Total;
  // A cap of 0 means 50000 lines, and a negative cap never cuts. For example, a total of 80000
  // with from 0 starts at 30000, and from 70000 starts at 70000. no_transcript starts at the
  // total, so only lines written after this point are sent.
  const std::int64_t cap = req.transcript_max_lines == 0 ? kDefaultLineCap : req.transcript_max_lines;
  std::int64_t start = req.transcript_from_line;
  if (cap > 0 && cap < total - req.transcript_from_line) start = total - cap;
  if (req.no_transcript) start = total;
  tail->Next = start;
  tail->Max = kTranscriptPage;
  tail->Every = kViewPoll;
  auto st = RelayACPTranscript(drained.ctx, w, c.frame.id, *tail);
  // A cancelled or drained context, or a viewer dropped for stalling, ends the loop with success.
  if (!st && (drained.ctx.Done() || errors::Is(st.error(), acp_transcript::ErrViewerStalled))) return errors::Ok();
  return st;
}

}  // namespace

// Runs in a fixed order: decode, validate, find the broker, then make the audited "read" decision
// under the frame's own verb. An ACP harness takes its own loop, and a failed status lookup falls
// through to the PTY path.
errors::Status HarnessStreamLoop(const VerbCall& c) {
  const std::uint64_t id = c.frame.id;
  protocol::HarnessStreamRequest req;
  if (auto st = c.frame.Decode(req); !st)
    return SendError(c.stream, id, "bad harness.stream payload: " + st.error().Text());
  if (auto st = req.Validate(); !st) return SendError(c.stream, id, st.error().Text());
  broker::Broker* b = c.hub == nullptr ? nullptr : c.hub->Sessions();
  if (b == nullptr) return SendError(c.stream, id, ErrNoBroker.Text());
  const std::string ref = req.harness;
  if (auto st = DecideOnHostedHarness(c.ctx, *b, c.rec, c.frame.verb, ref, c.who, "h:" + ref, "read"); !st) {
    return SendError(c.stream, id, st.error().Text());
  }
  if (auto info = b->HostedHarnessStatus(ref); info && info->transport == "acp") {
    return ACPStreamLoop(c, *b, req, *info);
  }
  DrainedContext drained(c.ctx, c.stream);
  const std::string key = KeyOf(ref);
  auto feed = b->OpenHostedHarnessSync(ref);
  if (!feed) {
    // With no live screen, the stored history is sent and then "end", with no admission or viewer
    // registration.
    if (errors::Is(feed.error(), broker::ErrNoLiveScreen)) {
      HistorySource pages = [b, ref](std::int64_t first, std::int64_t count) {
        return b->ReadHostedHarnessHistory(ref, first, count);
      };
      return SendHistoryThenEnd(c.stream, id, key, std::move(pages), req.transcript_from_line, req.transcript_max_lines,
                                req.no_transcript);
    }
    return SendError(c.stream, id, HarnessErrText(feed.error()));
  }
  // Shared with RelayOpenSync. CloseFeed closes the feed on every return, including a refused
  // admission.
  std::shared_ptr<broker::Stream> open = std::move(*feed);
  struct CloseFeed {
    std::shared_ptr<broker::Stream> s;
    ~CloseFeed() { s->Close(); }
  } close_feed{open};
  auto attach = b->AdmitHostedHarnessStream(ref, c.who, drained.cancel);
  if (!attach) return SendError(c.stream, id, attach.error().Text());
  // RegisterViewer runs only after admission succeeds. This guard is destroyed before close_feed,
  // so the viewer and the attachment are given back before the feed closes.
  struct Unregister {
    broker::Broker& b;
    std::string key;
    std::uint64_t attach, viewer;
    ~Unregister() {
      b.UnregisterViewer(key, viewer);
      b.UnregisterAttach(key, attach);
    }
  } unregister{*b, key, *attach, b->RegisterViewer(key, c.who, "sync")};
  b->NoteHostedHarnessStream(ref, c.who);
  // The relay ends on the drained context or on the client's hang-up latch.
  return RelayOpenSync(drained.ctx, c.stream, id, open, drained.hangup(), key);
}

}  // namespace vormel::serve
