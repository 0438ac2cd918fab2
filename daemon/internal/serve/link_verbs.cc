// The link verbs: link.list answers once with the links of the account's
// book that match an endpoint and a time bound; link.watch turns the control
// stream into a stream of link events. Both show a caller only the links it
// may see. A watcher that stops reading loses its watch instead of slowing
// the book.
#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve {

namespace {

constexpr std::string_view kLinkStreamFellBehind = "link stream fell behind and was closed; list and watch again";

struct LinkErrorPayload {
  std::string error;
  VORMEL_JSON(LinkErrorPayload, "serve.linkError", json::F(&S::error, "error"));
};

}  // namespace

errors::Result<link_book::Clock::time_point> ParseLinkSince(std::string_view text, link_book::Clock::time_point now) {
  if (text.empty()) return link_book::Clock::time_point{};
  if (auto d = gotime::ParseDuration(text)) {
    return now - std::chrono::duration_cast<link_book::Clock::duration>(*d);
  }
  if (auto t = gotime::ParseRFC3339(text)) return t->ToSystem();
  return errors::Fail(errors::New("link.list: since " + gofmt::Quote(text) + " is neither a duration nor RFC3339"));
}

errors::Result<std::string> LinkEndpoint(std::string_view text, const broker::ReadScope& scope) {
  if (text.empty()) return std::string();
  auto p = scope.Resolve(text);
  if (!p) return errors::Fail(p.error());
  return p->Address;
}

namespace verbs {

errors::Status LinkList(const VerbCall& c) {
  protocol::LinkListRequest req;
  errors::Status done;
  if (!Decode(c, req, done)) return done;
  broker::Broker* b = BrokerOf(c);
  if (b == nullptr) return NoHub(c);
  const broker::ReadScope scope = b->ReadScopeOf(c.ctx, c.who);
  auto since = ParseLinkSince(req.since, osys::Now());
  if (!since) return Fail(c, since.error());
  auto endpoint = LinkEndpoint(req.endpoint, scope);
  if (!endpoint) return Fail(c, endpoint.error());
  // A file whose loading failed before is tried again.
  b->LoadLinks();
  link_book::Query q{.Endpoint = *endpoint, .Since = *since};
  return Reply(c, protocol::LinkListResponse{b->ListLinks(std::move(q), b->LinkVisibility(scope))});
}

}  // namespace verbs

errors::Status LinkWatchLoop(const VerbCall& c) {
  protocol::LinkWatchRequest req;
  if (auto st = c.frame.Decode(req); !st) {
    if (auto w = ReplyError(c.stream, c.frame, "bad " + c.frame.verb + " payload: " + st.error().Text()); !w) return w;
    return errors::Fail(ErrStaysControl);
  }
  broker::Broker* b = verbs::BrokerOf(c);
  if (b == nullptr) {
    if (auto w = verbs::NoHub(c); !w) return w;
    return errors::Fail(ErrStaysControl);
  }
  auto endpoint = LinkEndpoint(req.endpoint, b->ReadScopeOf(c.ctx, c.who));
  if (!endpoint) {
    if (auto w = ReplyError(c.stream, c.frame, endpoint.error().Text()); !w) return w;
    return errors::Fail(ErrStaysControl);
  }
  b->LoadLinks();
  const std::shared_ptr<link_book::Sub> sub = b->Links().Watch();
  struct Close {
    link_book::Sub& sub;
    ~Close() { sub.Close(); }
  } close{*sub};
  if (auto st = verbs::ReplyOK(c); !st) return st;
  // Whatever the client sends from now on is read and dropped; its end
  // closes the subscription, which wakes the wait below.
  Drain drain(c.stream, [sub] { sub->Close(); });
  for (;;) {
    protocol::LinkEvent ev;
    switch (sub->NextFor(ev, std::chrono::seconds(1))) {
      case link_book::Sub::Pop::kEvent: {
        // Decided afresh for every event: a grant made meanwhile shows
        // from the next event on.
        const auto visible = b->LiveLinkVisibility(c.who);
        const bool matches = endpoint->empty() || ev.link.from.address == *endpoint || ev.link.to.address == *endpoint;
        if (matches && (!visible || visible(ev.link))) {
          if (auto st = protocol::WriteControl(c.stream, "link.watch", 0, ev); !st) return st;
        }
        break;
      }
      case link_book::Sub::Pop::kTimeout: break;
      case link_book::Sub::Pop::kClosed:
        if (drain.closed().Fired() || !sub->Overflowed()) return errors::Ok();
        return protocol::WriteControl(c.stream, "link.watch", 0, LinkErrorPayload{std::string(kLinkStreamFellBehind)});
    }
    if (drain.closed().Fired()) return errors::Ok();
    if (c.ctx.Done()) return errors::Fail(c.ctx.Err());
  }
}

}  // namespace vormel::serve
