/*
 * Serve decodes the init frame, requires an audit recorder, and routes the stream by its kind.
 * Control streams go to ControlLoop, ext streams to ServeExt, and pty streams to the hub's
 * sessions when there are any. Other kinds go to the KindHandlers in ServeOptions. ControlLoop
 * reads frames through a ReplayStream and passes each to Handle, which refuses lapsed foreign keys
 * and verbs barred to viewers before looking up the verb table. A handler that returns an
 * ErrBecomes sentinel hands the stream over to a long-lived loop, first through ServeStreamVerb
 * and then through LoopFor's table. A loop that ends with ErrStaysControl sends the stream back to
 * reading frames.
 */
#include "daemon/internal/serve/serve.h"

#include <set>

#include "core/gofmt/gofmt.h"
#include "core/protocol/ext_frame.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/serve/transfer.h"

namespace vormel::serve {

// These are sentinel errors that verb handlers return to turn the control stream into another
// loop. ControlLoop and LoopFor match them with errors::Is.
const errors::Error ErrBecomesWatch = errors::New("serve: stream becomes watch");
const errors::Error ErrBecomesHarnessStream = errors::New("serve: stream becomes harness stream");
const errors::Error ErrBecomesNotifySubscribe = errors::New("serve: stream becomes notify.subscribe");
const errors::Error ErrBecomesMessageWatch = errors::New("serve: stream becomes message.watch");
const errors::Error ErrBecomesLinkWatch = errors::New("serve: stream becomes link.watch");
const errors::Error ErrBecomesExec = errors::New("serve: stream becomes exec");
const errors::Error ErrStaysControl = errors::New("serve: stream stays a control stream");

namespace {

// This is the one answer a lapsed foreign key gets before its connection closes.
constexpr std::string_view kLapsedReply =
    "this device's key is no longer approved on this account; the connection is closed";

// The verbs a read-only device may not use, whether or not this build
// serves them yet.
const std::set<std::string, std::less<>>& ViewerRefused() {
  // RefusedToViewer checks membership here. The transparent comparator lets a string_view verb be
  // looked up without building a string.
  static const std::set<std::string, std::less<>> verbs = {
      "grant.new",           "grant.revoke",        "harness.start",       "harness.end",
      "message.send",        "message.ack",         "message.claim",       "message.confirm",
      "message.discard",     "message.handover",    "notify.post",         "notify.enqueue",
      "notify.publish",      "notify.processed",    "session.new",         "session.close",
      "session.detach",      "session.rename",      "session.restart",     "session.purge",
      "session.input",       "session.deliver",     "session.release",     "session.take",
      "session.take.accept", "session.take.refuse", "session.take.cancel", "session.join.approve",
      "session.join.refuse", "devices.approve",     "devices.role",        "devices.label",
      "devices.revoke",      "box.name.set",        "activity.report",
  };
  return verbs;
}

// Only the kind of an init line that failed its checks.
struct KindOnly {
  // Decoded from the raw payload only after the full init-line decode has failed, so that a
  // harness client can be told why.
  std::string kind;
  VORMEL_JSON(KindOnly, "serve.kindOnly", json::F(&S::kind, "kind"));
};

errors::Result<protocol::InitLine> DecodeInit(Stream& stream) {
  // The payload is read under the frame cap, then re-framed into memory for DecodeInitLine. The
  // raw payload stays at hand for the kind check on failure.
  auto payload = protocol::ReadFrameMax(stream, protocol::MaxFrame);
  if (!payload) return errors::Fail(payload.error());
  protocol::StringWriter framed;
  if (auto st = protocol::WriteFrame(framed, *payload); !st) return errors::Fail(st.error());
  protocol::StringReader r(framed.Data());
  protocol::InitLine init;
  if (auto st = protocol::DecodeInitLine(r, &init); !st) {
    KindOnly k;
    // Only a client that claimed kind harness gets a closing error frame; every other kind just
    // sees the failure status.
    if (json::Unmarshal(*payload, k) && k.kind == "harness") {
      (void)protocol::WriteClosed(stream, st.error().Text());  // the stream ends with the error either way
    }
    return errors::Fail(st.error());
  }
  return init;
}

// A foreign person's key that lapsed gets one answer, and its connection
// ends.
errors::Status RefuseLapsedForeignKey(const Devices* devices, std::string_view account, Stream& w, audit::Recorder& rec,
                                      const broker::AttachIdentity& who, const protocol::ControlFrame& f) {
  // The check applies only when there is a devices registry and the caller is a human stamped with
  // a foreign uid; every other caller passes.
  if (devices == nullptr || !who.Stamp.ForeignUID || who.Stamp.Class != broker::kClassHuman) return errors::Ok();
  const std::string reason = devices->KeyLapse(account, who.FP);
  if (reason.empty()) return errors::Ok();
  (void)ReplyError(w, f, kLapsedReply);  // the connection closes anyway
  // Records one closed connection, with the lapse reason taken from the registry.
  rec.DeviceConnsClosed(who.Stamp.From.String(), who.FP, reason, 1);
  // ErrForeignKeyLapsed makes ControlLoop close the underlying stream and stop.
  return errors::Fail(ErrForeignKeyLapsed);
}

errors::Status Handle(const VerbCall& call) {
  if (auto st = RefuseLapsedForeignKey(call.devices, call.account, call.stream, call.rec, call.who, call.frame); !st) {
    return st;
  }
  // The viewer check comes before the table lookup, so a barred verb gets "read-only device" even
  // when this build has no handler for it.
  if (call.who.Role == broker::kRoleViewer && RefusedToViewer(call.frame.verb)) {
    return ReplyError(call.stream, call.frame, "read-only device");
  }
  const auto& table = VerbTable();
  if (auto it = table.find(call.frame.verb); it != table.end()) return it->second(call);
  return ReplyError(call.stream, call.frame, "unknown verb: " + call.frame.verb);
}

errors::Status WatchLoop(const context::Context& ctx, Hub* hub, Stream& stream, const broker::AttachIdentity& who,
                         const protocol::ControlFrame& f) {
  if (hub == nullptr) return ReplyError(stream, f, "serve: this process has no session broker");
  auto watch = hub->SubscribeWatch(who);
  if (!watch) return ReplyError(stream, f, watch.error().Text());
  // Runs on every return path, cancelling the feed before closing the watch.
  struct Unsubscribe {
    Hub* hub;
    Hub::Watch& w;
    ~Unsubscribe() {
      if (w.cancel) w.cancel();
      hub->CloseWatch(w.id);
    }
  } unsubscribe{hub, *watch};

  // The OK reply goes out before the backlog. Backlog and live events are all sent with id 0.
  if (auto st = protocol::WriteControl(stream, f.verb, f.id, protocol::OKResponse{}); !st) return st;
  for (const auto& ev : watch->backlog) {
    if (auto st = protocol::WriteControl(stream, "session.event", 0, ev); !st) return st;
  }
  // The client's hang-up closes the feed, which ends the wait below.
  std::function<void()> cut = watch->cancel;
  Drain drain(stream, [cut] {
    if (cut) cut();
  });
  for (;;) {
    protocol::SessionEvent ev;
    // Each wait lasts at most one second, so a hang-up or the end of ctx is noticed even when no
    // events come.
    switch (watch->events->Next(ev, std::chrono::seconds(1))) {
      case broker::EventQueue::Pop::kEvent:
        if (auto st = protocol::WriteControl(stream, "session.event", 0, ev); !st) return st;
        break;
      case broker::EventQueue::Pop::kClosed: return errors::Ok();
      case broker::EventQueue::Pop::kTimeout: break;
    }
    if (drain.closed().Fired()) return errors::Ok();
    if (ctx.Done()) return errors::Fail(ctx.Err());
  }
}

// The loop a hand-over sentinel asks for; none for other errors. An empty
// slot is a loop this build does not serve.
const VerbHandler* LoopFor(const errors::Error& err, const ServeOptions& opts, bool& matched) {
  // This is the only loop built in; the others come from options and may be empty.
  static const VerbHandler kWatch = [](const VerbCall& c) { return WatchLoop(c.ctx, c.hub, c.stream, c.who, c.frame); };
  const std::pair<const errors::Error*, const VerbHandler*> loops[] = {
      {&ErrBecomesWatch, &kWatch},
      {&ErrBecomesHarnessStream, &opts.harness_stream},
      {&ErrBecomesNotifySubscribe, &opts.notify_subscribe},
      {&ErrBecomesMessageWatch, &opts.message_watch},
      {&ErrBecomesLinkWatch, &opts.link_watch},
      {&ErrBecomesExec, &opts.exec},
  };
  for (const auto& [sentinel, loop] : loops) {
    if (errors::Is(err, *sentinel)) {
      matched = true;
      // matched is set for any known sentinel, even one whose slot is empty. That lets ControlLoop
      // tell "not served by this build" apart from any other error.
      return *loop ? loop : nullptr;
    }
  }
  matched = false;
  return nullptr;
}

errors::Status ControlLoop(const context::Context& ctx, Hub* hub, const Devices* devices, std::string_view account,
                           Stream& stream, audit::Recorder& rec, const ServeOptions& opts) {
  const broker::AttachIdentity& who = opts.identity;
  // Hooks that outlive a verb hold the recorder; without an owner they
  // hold a copy, which writes the same log.
  const std::shared_ptr<audit::Recorder> owner =
      opts.recorder_owner ? opts.recorder_owner : std::make_shared<audit::Recorder>(rec);
  // Every frame is read through the replay stream. Bytes that a watched handler's background
  // reader took from the client come back as the next frames.
  ReplayStream rs(stream);
  for (;;) {
    auto f = protocol::ReadControl(rs);
    if (!f) {
      // An end of stream between frames is a clean finish.
      if (errors::Is(f.error(), errors::ErrEOF)) return errors::Ok();
      return errors::Fail(f.error());
    }
    const VerbCall call{ctx, hub, devices, account, who, rs, *f, rec, owner, opts.transcripts};
    auto st = Handle(call);
    if (st) continue;
    // Stream verbs are tried before LoopFor; a result from ServeStreamVerb ends the loop with that
    // status.
    if (auto done = ServeStreamVerb(st.error(), ctx, hub ? hub->Sessions() : nullptr, rs, who, *f)) return *done;
    bool matched = false;
    if (const VerbHandler* loop = LoopFor(st.error(), opts, matched)) {
      auto done = (*loop)(call);
      // A loop that ends with ErrStaysControl goes back to reading control frames on the same
      // stream; any other result ends Serve.
      if (!done && errors::Is(done.error(), ErrStaysControl)) continue;
      return done;
    }
    if (matched) {
      // The stream stays a control stream.
      auto reply = ReplyError(rs, *f, gofmt::Sprintf("serve: %s streams are not served by this build", f->verb));
      // If the refusal cannot be written, the loop ends with that write error.
      if (!reply) return reply;
      continue;
    }
    // A lapsed foreign key closes the underlying stream before its error is returned; any other
    // error is returned as it is.
    if (errors::Is(st.error(), ErrForeignKeyLapsed)) stream.Close();
    return st;
  }
}

errors::Status ServeExt(const context::Context& ctx, std::string_view account, Stream& stream, audit::Recorder& rec,
                        ExtServer* ext, const broker::AttachIdentity& who, const protocol::InitLine& init) {
  // Without an extension server the client gets a refusal reply rather than an error status.
  if (ext == nullptr)
    return protocol::WriteExtReply(stream, false, "not installed", "this vormeld serves no extensions");
  return ext->Serve(ctx, ExtServer::Request{std::string(account), who.FP, init, &rec}, stream);
}

}  // namespace

bool RefusedToViewer(std::string_view verb) { return ViewerRefused().contains(verb); }

errors::Status ReplyError(Stream& w, const protocol::ControlFrame& f, std::string_view text) {
  return protocol::WriteControl(w, f.verb, f.id, protocol::ErrorResponse{std::string(text)});
}

errors::Status Serve(const context::Context& ctx, Hub* hub, const Devices* devices, std::string_view account,
                     Stream& stream, const ServeOptions& opts) {
  auto init = DecodeInit(stream);
  if (!init) return errors::Fail(init.error());
  // The recorder is checked after the init decode, so a bad init line fails first even when no
  // recorder is set.
  if (opts.recorder == nullptr) return errors::Fail(errors::New("serve: no audit recorder for the stream"));
  audit::Recorder& rec = *opts.recorder;
  const std::string& kind = init->kind;
  if (kind == "control") return ControlLoop(ctx, hub, devices, account, stream, rec, opts);
  if (kind == "ext") return ServeExt(ctx, account, stream, rec, opts.ext, opts.identity, *init);
  // A pty stream goes to ServePTY only when there is a session broker. Otherwise it falls to the
  // empty handler below and gets the "not served" error.
  if (kind == "pty" && hub != nullptr && hub->Sessions() != nullptr) {
    return ServePTY(ctx, *hub->Sessions(), stream, opts.blobs, rec, opts.identity, *init);
  }
  const KindHandler* handler = nullptr;
  const KindHandler none;
  if (kind == "pty") handler = &none;
  if (kind == "harness") handler = &opts.harness;
  if (kind == "upload") handler = &opts.upload;
  if (kind == "download") handler = &opts.download;
  // An unknown kind fails as an invalid init line, with no reply written.
  if (handler == nullptr) return errors::Fail(protocol::ErrInvalidInitLine);
  // The viewer check comes before the handler check, so a viewer is refused a transfer even in a
  // build that serves none.
  if ((kind == "upload" || kind == "download") && opts.identity.Role == broker::kRoleViewer) {
    return RefuseViewerTransfer(kind, stream);
  }
  if (*handler)
    return (*handler)(KindCall{ctx, hub, devices, account, stream, *init, opts.identity, rec, opts.transcripts});
  const std::string why = gofmt::Sprintf("serve: %s streams are not served by this build", kind);
  // A terminal stream that ends before a relay starts is told why.
  if (kind == "pty" || kind == "harness") (void)protocol::WriteClosed(stream, why);  // it ends with the error anyway
  return errors::Fail(errors::New(why));
}

}  // namespace vormel::serve
