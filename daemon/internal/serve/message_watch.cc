// The message.watch loop: the control stream becomes a feed of the messages
// meant for one endpoint and the receipts of those it sent, read from the
// account's desk. The desk never waits for a slow watch: one whose queue
// fills is dropped, and its stream ends after what was queued.
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve {

namespace {

errors::Result<messages::MessageWatch> OpenMessageWatch(const VerbCall& c, protocol::MessageWatchRequest& req) {
  if (auto st = c.frame.Decode(req); !st) {
    return errors::Fail(errors::New("bad " + c.frame.verb + " payload: " + st.error().Text()));
  }
  broker::Broker* b = verbs::BrokerOf(c);
  if (b == nullptr) return errors::Fail(errors::New("serve: this process has no session broker"));
  const auto caller = b->CallerParty(c.ctx, c.who);
  if (req.endpoint.empty()) return b->Messages().Watch(caller, caller);
  auto target = b->PartyOf(c.ctx, c.who, req.endpoint);
  if (!target) return errors::Fail(target.error());
  return b->Messages().Watch(caller, *target);
}

}  // namespace

errors::Status MessageWatchLoop(const VerbCall& c) {
  protocol::MessageWatchRequest req;
  auto watch = OpenMessageWatch(c, req);
  if (!watch) {
    // Nothing was opened: the client hears why, and the stream goes on
    // serving control frames.
    if (auto st = ReplyError(c.stream, c.frame, watch.error().Text()); !st) return st;
    return errors::Fail(ErrStaysControl);
  }
  struct Cancel {
    std::function<void()> cancel;
    ~Cancel() { cancel(); }
  } cancel{watch->cancel};
  const std::shared_ptr<messages::Watcher> events = watch->events;
  // A watch of another endpoint is a follows link while it lasts.
  struct Unfollow {
    std::function<void()> release;
    ~Unfollow() {
      if (release) release();
    }
  } unfollow;
  if (broker::Broker* b = verbs::BrokerOf(c); b != nullptr && !req.endpoint.empty()) {
    unfollow.release = b->Follow(c.ctx, c.who, {req.endpoint});
  }

  // The answer precedes every event, the replayed ones included.
  if (auto st = protocol::WriteControl(c.stream, c.frame.verb, c.frame.id, protocol::OKResponse{}); !st) return st;
  // The client's hang-up ends the watch, which closes its queue.
  Drain drain(c.stream, [cut = watch->cancel] { cut(); });
  for (;;) {
    if (auto ev = events->Next(std::chrono::seconds(1))) {
      const std::string_view verb = ev->kind == "receipt" ? "message.state" : "message";
      if (auto st = protocol::WriteControl(c.stream, verb, 0, *ev); !st) return st;
      continue;
    }
    if (events->Done() || drain.closed().Fired()) return errors::Ok();
    if (c.ctx.Done()) return errors::Fail(c.ctx.Err());
  }
}

}  // namespace vormel::serve
