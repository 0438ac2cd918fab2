// The notify verbs: notices published, read and listed on the account's
// board, older notifications handed over, the three verbs that notices
// replaced, and the notify.subscribe stream, which ends the control phase
// and carries only "notice" frames from its answer on. A subscriber that
// stops reading loses its subscription instead of slowing publishers.
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve {

namespace verbs {

errors::Status NotifyEnqueue(const VerbCall& c) {
  protocol::NotifyEnqueueRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto duplicate = b->NotifyEnqueue(c.ctx, &c.rec, b->NoticeSenderOf(c.ctx, c.who), req);
  if (!duplicate) return Fail(c, duplicate.error());
  return Reply(c, protocol::NotifyEnqueueResponse{.ok = true, .duplicate = *duplicate});
}

errors::Status NotifyPublish(const VerbCall& c) {
  protocol::NotifyPublishRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto r = b->PublishNotice(c.ctx, &c.rec, b->NoticeSenderOf(c.ctx, c.who), req);
  if (!r) return Fail(c, r.error());
  return Reply(c, *r);
}

errors::Status NotifyLatest(const VerbCall& c) {
  protocol::NotifyLatestRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  auto r = b->LatestNotices(c.ctx, c.who, req);
  if (!r) return Fail(c, r.error());
  return Reply(c, *r);
}

errors::Status NotifyTopics(const VerbCall& c) {
  return Reply(c, protocol::NotifyTopicsResponse{protocol::NoticeSchemas()});
}

errors::Status NotifyProcessed(const VerbCall& c) {
  return ReplyError(c.stream, c.frame,
                    "notify.processed is retired: notices are never queued; read them with notify.subscribe");
}

errors::Status NotifyList(const VerbCall& c) {
  return ReplyError(c.stream, c.frame, "notify.list is retired: read the latest notices with notify.latest");
}

errors::Status NotifyPost(const VerbCall& c) {
  return ReplyError(c.stream, c.frame, "notify.post is retired: publish project.state with notify.publish");
}

}  // namespace verbs

namespace {

errors::Status WriteNotice(const VerbCall& c, const protocol::NoticeFrame& f) {
  return protocol::WriteControl(c.stream, "notice", 0, f);
}

// Frames until the client's side ends (no error), the connection ends, a
// write fails or the board closes the queue (one last frame says why).
errors::Status PumpNotices(const VerbCall& c, notice_board::Subscription& sub) {
  // Whatever the client sends from now on is read and dropped; its end
  // closes the subscription, which wakes the pump.
  Drain drain(c.stream, [&sub] { sub.Close(); });
  for (;;) {
    protocol::NoticeFrame f;
    switch (sub.Frames().NextFor(f, std::chrono::seconds(1))) {
      case notice_board::FrameQueue::Pop::kFrame:
        if (auto st = WriteNotice(c, f); !st) return st;
        break;
      case notice_board::FrameQueue::Pop::kTimeout: break;
      case notice_board::FrameQueue::Pop::kClosed: {
        // The client closed its side: nothing more is written.
        if (drain.closed().Fired()) return errors::Ok();
        protocol::NoticeFrame last{.kind = std::string(protocol::NoticeFrameEnd)};
        if (sub.Overflowed()) {
          last = protocol::NoticeFrame{.kind = std::string(protocol::NoticeFrameError),
                                       .error = std::string(protocol::NoticeStreamFellBehind)};
        }
        return WriteNotice(c, last);
      }
    }
    if (drain.closed().Fired()) return errors::Ok();
    if (c.ctx.Done()) return errors::Fail(c.ctx.Err());
  }
}

}  // namespace

errors::Status NoticeStreamLoop(const VerbCall& c) {
  protocol::NotifySubscribeRequest req;
  if (auto st = c.frame.Decode(req); !st) {
    return ReplyError(c.stream, c.frame, "bad " + c.frame.verb + " payload: " + st.error().Text());
  }
  broker::Broker* b = verbs::BrokerOf(c);
  if (b == nullptr) return verbs::NoHub(c);
  auto stream = b->SubscribeNotices(c.ctx, c.who, req);
  if (!stream) return ReplyError(c.stream, c.frame, stream.error().Text());
  auto& [sub, initial] = *stream;
  struct Close {
    notice_board::Subscription& sub;
    ~Close() { sub.Close(); }
  } close{sub};
  // The subscriber follows the subjects it named while it is subscribed.
  struct Unfollow {
    std::function<void()> release;
    ~Unfollow() { release(); }
  } unfollow{b->Follow(c.ctx, c.who, req.subjects)};
  if (auto st = verbs::ReplyOK(c); !st) return st;
  for (const auto& f : initial) {
    if (auto st = WriteNotice(c, f); !st) return st;
  }
  return PumpNotices(c, sub);
}

}  // namespace vormel::serve
