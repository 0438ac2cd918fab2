// Serving one authenticated stream: its init line picks the kind, and a
// control stream runs the verb loop, one frame after another, through the
// fixed verb table. Stream verbs take the rest of the stream over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/control.h"
#include "core/protocol/grant.h"
#include "core/protocol/harness.h"
#include "core/protocol/init_line.h"
#include "core/protocol/session_records.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/events.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/serve/devices.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::serve {

// What the serving code asks of the account's broker: BrokerHub
// (broker_hub.h) answers it from the real one; tests may stand in.
class Hub {
 public:
  virtual ~Hub() = default;

  struct Watch {
    std::shared_ptr<broker::EventQueue> events;
    std::function<void()> cancel;
    std::uint64_t id = 0;
    std::vector<protocol::SessionEvent> backlog;  // sent before live events
  };
  virtual errors::Result<Watch> SubscribeWatch(const broker::AttachIdentity& who) = 0;
  virtual void CloseWatch(std::uint64_t id) = 0;

  // Access decisions on a session, with the parties' canonical addresses.
  struct Reach {
    std::string from, to;
    protocol::PolicyCheckResponse decision;
  };
  // Nothing when no decision applies (no such session).
  virtual errors::Result<std::optional<Reach>> ReachSession(const context::Context& ctx,
                                                            const broker::AttachIdentity& who,
                                                            std::string_view sid) = 0;
  struct Party {
    std::string address;
    std::string klass;  // "human" or "agent"
    bool foreign = false;
  };
  virtual errors::Result<Party> CallerParty(const broker::AttachIdentity& who) = 0;
  // On the account's message desk.
  virtual void RecordRefusal(std::string_view from, std::string_view to, std::string_view verb,
                             std::string_view reason) = 0;
  // Whether the sid may take input as a session: nothing when it may, the
  // harness reference when it names a harness (which takes messages
  // instead), an error when it may not for another reason.
  virtual errors::Result<std::optional<std::string>> SessionInputTarget(std::string_view sid) = 0;

  virtual errors::Result<protocol::SessionDeliverResponse> SetDeliver(std::string_view sid, bool on) = 0;
  // The harness reference of a live hosted harness with this id.
  virtual std::optional<std::string> LiveHostedHarnessOfSid(std::string_view sid) = 0;
  virtual errors::Result<Reach> ReachHostedHarness(const context::Context& ctx, const broker::AttachIdentity& who,
                                                   std::string_view address, std::string_view kind) = 0;
  virtual errors::Status ReportHostedHarness(std::string_view ref, const protocol::SessionHarnessRequest& req) = 0;
  virtual errors::Status ReportHarness(std::string_view sid, const protocol::SessionHarnessRequest& req) = 0;

  virtual errors::Result<std::vector<protocol::SessionTakeLogEntry>> TakeLog(std::string_view sid,
                                                                             std::int64_t max) = 0;
  virtual errors::Status RequestJoin(std::string_view sid, const broker::AttachIdentity& who) = 0;
  virtual errors::Result<protocol::SessionSearchResponse> Search(const context::Context& ctx, std::string_view sid,
                                                                 const protocol::SessionSearchRequest& req) = 0;
  // Closes the tracked connections of this key from other local accounts;
  // how many.
  virtual int CloseForeignConns(std::string_view fp) = 0;

  // The account's broker itself, which the PTY relays, the stream loops
  // and the session verbs drive; none where there is no real one.
  virtual broker::Broker* Sessions() { return nullptr; }
};

// May the caller act on the session (audited; a refusal also goes to the
// message desk). The error's text is the answer.
errors::Status DecideOnSession(const context::Context& ctx, Hub& hub, audit::Recorder& rec, std::string_view verb,
                               std::string_view sid, const broker::AttachIdentity& who);
// Refuses input aimed at a harness ("harnesses take messages: vormel
// message send h:<ref>"), audited and recorded; other refusals pass through.
errors::Status RefuseHarnessInput(const context::Context& ctx, Hub& hub, audit::Recorder& rec, std::string_view verb,
                                  std::string_view sid, const broker::AttachIdentity& who);

// Serves extension streams and calls.
class ExtServer {
 public:
  virtual ~ExtServer() = default;
  struct Request {
    std::string User;
    std::string FP;
    protocol::InitLine Init;
    audit::Recorder* Rec = nullptr;
  };
  virtual errors::Status Serve(const context::Context& ctx, const Request& req, Stream& stream) = 0;
};

// Everything a verb handler gets.
struct VerbCall {
  const context::Context& ctx;
  Hub* hub;
  const Devices* devices;
  std::string_view account;
  const broker::AttachIdentity& who;
  Stream& stream;  // the replay stream of the control loop
  const protocol::ControlFrame& frame;
  audit::Recorder& rec;
  // The same recorder for hooks that outlive the call (a draft keeps its
  // sender's); none where the serve was given no owner.
  std::shared_ptr<audit::Recorder> rec_owner;
  // Where ACP harness transcripts are read; none without a harness backend.
  spawn::HarnessTranscripts* transcripts = nullptr;
};
// Replies itself under the frame's verb and id; returns an error only when
// the stream can no longer be written, or a hand-over sentinel.
using VerbHandler = std::function<errors::Status(const VerbCall&)>;

// Everything the server of one stream kind gets.
struct KindCall {
  const context::Context& ctx;
  Hub* hub;
  const Devices* devices;
  std::string_view account;
  Stream& stream;
  const protocol::InitLine& init;
  const broker::AttachIdentity& who;
  audit::Recorder& rec;
  spawn::HarnessTranscripts* transcripts = nullptr;
};
using KindHandler = std::function<errors::Status(const KindCall&)>;

// The per-connection dependencies of Serve. The stream kinds and stream
// loops served by other files plug in here; an empty slot answers that
// this build does not serve them.
struct ServeOptions {
  broker::AttachIdentity identity;
  // Where the PTY relays put dropped files; may be empty.
  pty_serve::BlobWriter blobs;
  audit::Recorder* recorder = nullptr;
  // recorder's owner, for what outlives the connection; may be empty.
  std::shared_ptr<audit::Recorder> recorder_owner;
  ExtServer* ext = nullptr;
  // The account's ACP harness transcripts; may be none.
  spawn::HarnessTranscripts* transcripts = nullptr;

  // Stream kinds served elsewhere (pty streams are ServePTY's, streams.h).
  // A harness stream that ends before its relay starts is answered with a
  // closed frame carrying the error.
  KindHandler harness;
  KindHandler upload;
  KindHandler download;

  // The loops a stream verb hands the control stream to, called with the
  // request that asked for it (on the control loop's replay stream); each
  // replies under that request itself.
  VerbHandler exec;
  VerbHandler harness_stream;
  VerbHandler notify_subscribe;
  VerbHandler message_watch;
  VerbHandler link_watch;
};

// The verb table: every verb this build serves.
const std::map<std::string, VerbHandler, std::less<>>& VerbTable();
// The verbs refused to a viewer device (read-only), whatever this build serves.
bool RefusedToViewer(std::string_view verb);

// The hand-over sentinels of the stream verbs: a handler returns one to
// give the rest of the control stream to that verb's loop.
extern const errors::Error ErrBecomesWatch;            // "serve: stream becomes watch"
extern const errors::Error ErrBecomesHarnessStream;    // "serve: stream becomes harness stream"
extern const errors::Error ErrBecomesNotifySubscribe;  // "serve: stream becomes notify.subscribe"
extern const errors::Error ErrBecomesMessageWatch;     // "serve: stream becomes message.watch"
extern const errors::Error ErrBecomesLinkWatch;        // "serve: stream becomes link.watch"
extern const errors::Error ErrBecomesExec;             // "serve: stream becomes exec"
// Returned by a stream loop that answered its request's error before the
// stream became anything: the stream stays a control stream.
extern const errors::Error ErrStaysControl;  // "serve: stream stays a control stream"

// The message.watch loop: the caller's own messages and receipts, or (for
// a local person) those of the endpoint the request names, pushed as they
// happen until the watch is dropped or the client hangs up.
errors::Status MessageWatchLoop(const VerbCall& c);

// The notify.subscribe loop: the caller's notices as "notice" frames (the
// latest and kept ones first) until the client closes its side, the
// connection ends, a write fails or the board drops the subscriber.
errors::Status NoticeStreamLoop(const VerbCall& c);

// The link.watch loop: the caller's visible link events matching the
// request's endpoint as "link.watch" frames until the client closes its
// side, the connection ends, a write fails or the book drops the watcher
// (one last frame says so).
errors::Status LinkWatchLoop(const VerbCall& c);
// link.list's time bound: a duration back from now or an RFC 3339 time;
// the zero time for an empty text.
errors::Result<std::chrono::system_clock::time_point> ParseLinkSince(std::string_view text,
                                                                     std::chrono::system_clock::time_point now);
// The endpoint a link verb names, canonical; empty for any.
errors::Result<std::string> LinkEndpoint(std::string_view text, const broker::ReadScope& scope);

// Serves one authenticated stream to its end. Nil after an orderly end.
errors::Status Serve(const context::Context& ctx, Hub* hub, const Devices* devices, std::string_view account,
                     Stream& stream, const ServeOptions& opts);

// Replies {"error": text} under the frame's verb and id.
errors::Status ReplyError(Stream& w, const protocol::ControlFrame& f, std::string_view text);

}  // namespace vormel::serve
