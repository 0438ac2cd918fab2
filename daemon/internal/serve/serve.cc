#include "daemon/internal/serve/serve.h"

#include <set>

#include "core/gofmt/gofmt.h"
#include "core/protocol/ext_frame.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/streams.h"

namespace vormel::serve {

const errors::Error ErrBecomesWatch = errors::New("serve: stream becomes watch");

namespace {

constexpr std::string_view kLapsedReply =
    "this device's key is no longer approved on this account; the connection is closed";

// The verbs a read-only device may not use, whether or not this build
// serves them yet.
const std::set<std::string, std::less<>>& ViewerRefused() {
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
  std::string kind;
  VORMEL_JSON(KindOnly, "serve.kindOnly", json::F(&S::kind, "kind"));
};

errors::Result<protocol::InitLine> DecodeInit(Stream& stream) {
  auto payload = protocol::ReadFrameMax(stream, protocol::MaxFrame);
  if (!payload) return errors::Fail(payload.error());
  protocol::StringWriter framed;
  if (auto st = protocol::WriteFrame(framed, *payload); !st) return errors::Fail(st.error());
  protocol::StringReader r(framed.Data());
  protocol::InitLine init;
  if (auto st = protocol::DecodeInitLine(r, &init); !st) {
    KindOnly k;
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
  if (devices == nullptr || !who.Stamp.ForeignUID || who.Stamp.Class != broker::kClassHuman) return errors::Ok();
  const std::string reason = devices->KeyLapse(account, who.FP);
  if (reason.empty()) return errors::Ok();
  (void)ReplyError(w, f, kLapsedReply);  // the connection closes anyway
  rec.DeviceConnsClosed(who.Stamp.From.String(), who.FP, reason, 1);
  return errors::Fail(ErrForeignKeyLapsed);
}

errors::Status Handle(const VerbCall& call) {
  if (auto st = RefuseLapsedForeignKey(call.devices, call.account, call.stream, call.rec, call.who, call.frame); !st) {
    return st;
  }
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
  struct Unsubscribe {
    Hub* hub;
    Hub::Watch& w;
    ~Unsubscribe() {
      if (w.cancel) w.cancel();
      hub->CloseWatch(w.id);
    }
  } unsubscribe{hub, *watch};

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

errors::Status ControlLoop(const context::Context& ctx, Hub* hub, const Devices* devices, std::string_view account,
                           Stream& stream, audit::Recorder& rec, const broker::AttachIdentity& who) {
  ReplayStream rs(stream);
  for (;;) {
    auto f = protocol::ReadControl(rs);
    if (!f) {
      if (errors::Is(f.error(), errors::ErrEOF)) return errors::Ok();
      return errors::Fail(f.error());
    }
    auto st = Handle(VerbCall{ctx, hub, devices, account, who, rs, *f, rec});
    if (st) continue;
    if (errors::Is(st.error(), ErrBecomesWatch)) return WatchLoop(ctx, hub, rs, who, *f);
    if (auto done = ServeStreamVerb(st.error(), ctx, hub ? hub->Sessions() : nullptr, rs, who, *f)) return *done;
    if (errors::Is(st.error(), ErrForeignKeyLapsed)) stream.Close();
    return st;
  }
}

errors::Status ServeExt(const context::Context& ctx, std::string_view account, Stream& stream, audit::Recorder& rec,
                        ExtServer* ext, const broker::AttachIdentity& who, const protocol::InitLine& init) {
  if (ext == nullptr)
    return protocol::WriteExtReply(stream, false, "not installed", "this vormeld serves no extensions");
  return ext->Serve(ctx, ExtServer::Request{std::string(account), who.FP, init, &rec}, stream);
}

}  // namespace

const errors::Error ErrHarnessTarget = errors::New("harnesses take messages");

bool RefusedToViewer(std::string_view verb) { return ViewerRefused().contains(verb); }

errors::Status ReplyError(Stream& w, const protocol::ControlFrame& f, std::string_view text) {
  return protocol::WriteControl(w, f.verb, f.id, protocol::ErrorResponse{std::string(text)});
}

errors::Status Serve(const context::Context& ctx, Hub* hub, const Devices* devices, std::string_view account,
                     Stream& stream, const ServeOptions& opts) {
  auto init = DecodeInit(stream);
  if (!init) return errors::Fail(init.error());
  if (opts.recorder == nullptr) return errors::Fail(errors::New("serve: no audit recorder for the stream"));
  audit::Recorder& rec = *opts.recorder;
  const std::string& kind = init->kind;
  if (kind == "control") return ControlLoop(ctx, hub, devices, account, stream, rec, opts.identity);
  if (kind == "ext") return ServeExt(ctx, account, stream, rec, opts.ext, opts.identity, *init);
  if (kind == "pty" && hub != nullptr && hub->Sessions() != nullptr) {
    return ServePTY(ctx, *hub->Sessions(), stream, opts.blobs, rec, opts.identity, *init);
  }
  if (kind == "pty" || kind == "harness") {
    // A terminal stream that ends before a relay starts is told why.
    const std::string why = gofmt::Sprintf("serve: %s streams are not served by this build", kind);
    (void)protocol::WriteClosed(stream, why);  // the stream ends with the error either way
    return errors::Fail(errors::New(why));
  }
  if (kind == "upload" || kind == "download") {
    return errors::Fail(errors::New(gofmt::Sprintf("serve: %s streams are not served by this build", kind)));
  }
  return errors::Fail(protocol::ErrInvalidInitLine);
}

}  // namespace vormel::serve
