// The session verbs: create, list, rename, end, restart and purge the
// account's sessions, read their history and statistics, type into them,
// chat beside them and move the writer role. The broker does the work;
// these handlers add the checks, audit records, events and reply shapes.
#include <limits>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/verb_replies.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::serve::verbs {

namespace {

// The verb's decoded request, or the reply already written.
#define VORMEL_DECODE(c, T, req) \
  T req;                         \
  if (errors::Status done; !Decode(c, req, done)) return done

// The account's broker, or the reply already written.
#define VORMEL_BROKER(c, b)                                    \
  broker::Broker* b = (c).hub ? (c).hub->Sessions() : nullptr; \
  if (b == nullptr) return NoHub(c)

// Publishes a session event on the broker's event bus, building owned strings from the views so
// the event does not depend on the caller's buffers.
void Emit(broker::Broker& b, std::string_view sid, std::string_view event) {
  b.Events().Emit(protocol::SessionEvent{.sid = std::string(sid), .event = std::string(event)});
}

// A size from the request, or from its preset when both are 0.
errors::Result<tenant_types::WinSize> SizeOf(const protocol::SessionNewRequest& req) {
  // An explicit size wins: if either dimension is nonzero, or no preset is named, cols and rows
  // are used as they stand, so 0x0 with no preset passes through. Only with both zero and a preset
  // named is the preset used; e.g. cols=0, rows=0, preset "phone" gives 80x30, and an unknown name
  // fails the request.
  tenant_types::WinSize size{req.cols, req.rows};
  if (size.Cols != 0 || size.Rows != 0 || req.preset.empty()) return size;
  if (req.preset == "phone") return tenant_types::WinSize{80, 30};
  if (req.preset == "default") return tenant_types::WinSize{120, 40};
  return errors::Fail(errors::New("unknown preset: " + req.preset));
}

// Builds the list reply text by hand so that each row can have an xfer field, loaded from the
// audit recorder by sid, spliced into its marshalled object.
errors::Result<std::string> EncodeRows(const std::vector<protocol::SessionInfo>& rows, const audit::Recorder& rec) {
  std::string out = R"({"sessions":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto text = json::Marshal(rows[i]);
    if (!text) return errors::Fail(text.error());
    if (auto xfer = rec.LoadXfer(rows[i].sid)) {
      auto x = json::Marshal(*xfer);
      if (!x) return errors::Fail(x.error());
      // The splice relies on each row marshalling to an object ending in '}'. E.g. {"sid":"a"}
      // becomes {"sid":"a","xfer":X}, while an empty row {} has only "{" left and becomes
      // {"xfer":X} with no leading comma.
      text->pop_back();  // the closing brace of the row
      *text += (text->size() > 1 ? R"(,"xfer":)" : R"("xfer":)") + *x + "}";
    }
    // Commas go only between rows, so an empty list encodes as {"sessions":[]}.
    if (i > 0) out += ",";
    out += *text;
  }
  return out + "]}";
}

// Either package's stopped-session error counts, so the restart handler treats both the same way
// and apart from other failures.
bool StoppedForGood(const errors::Error& err) {
  return errors::Is(err, spawn::ErrSessionStopped) || errors::Is(err, broker::ErrSessionStopped);
}

}  // namespace

// The size, shell and cwd checks all run before the broker is looked up, so a bad request fails
// even without a hub. The shell is validated only when it is present and nonempty; otherwise it
// stays empty.
errors::Status SessionNew(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionNewRequest, req);
  auto size = SizeOf(req);
  if (!size) return Fail(c, size.error());
  std::string shell;
  if (req.shell && !req.shell->empty()) {
    if (auto st = tenant::account::ValidateRequestedShell(*req.shell); !st) return Fail(c, st.error());
    shell = *req.shell;
  }
  spawn::RequestContext rctx(c.ctx);
  // A cwd that is present but empty passes the shape check and leaves the request context without
  // a directory.
  if (req.cwd) {
    if (auto st = spawn::ValidateCwdShape(*req.cwd); !st) return Fail(c, st.error());
    if (!req.cwd->empty()) rctx = spawn::ContextWithCwd(rctx, *req.cwd);
  }
  VORMEL_BROKER(c, b);
  auto sid = b->Create(rctx, *size, tenant_types::TermEnv{req.term, req.color_term, req.lang},
                       tenant_types::TermColors{req.fg, req.bg, req.cursor}, req.aqua, shell, c.who.OpenedKind());
  if (!sid) return Fail(c, sid.error());
  // These records are written only after Create succeeded, and their results are not checked. The
  // opened event goes out before the reply.
  b->RecordCreator(*sid, c.account, c.who);
  b->RecordProject(rctx, *sid, c.who);
  b->RecordStampedCreator(rctx, *sid, c.who);
  Emit(*b, *sid, "opened");
  return Reply(c, protocol::SessionNewResponse{*sid});
}

errors::Status SessionList(const VerbCall& c) {
  VORMEL_BROKER(c, b);
  auto rows = b->List(c.ctx);
  if (!rows) return Fail(c, rows.error());
  auto text = EncodeRows(*rows, c.rec);
  if (!text) return Fail(c, text.error());
  // EncodeRows already produced JSON, so the text is sent as a raw payload under the request's
  // verb and id.
  return protocol::WriteControlEncoded(c.stream, c.frame.verb, c.frame.id, json::Raw{std::move(*text)});
}

errors::Status SessionRename(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionRenameRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->Rename(c.ctx, req.sid, req.name); !st) return Fail(c, st.error());
  Emit(*b, req.sid, "renamed");
  return ReplyOK(c);
}

errors::Status SessionClose(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  // Close and restart go through the same broker call and differ only in the mode argument. The
  // closed event is emitted only on success.
  if (auto st = b->EndShell(c.ctx, req.sid, 1); !st) return Fail(c, st.error());
  Emit(*b, req.sid, "closed");
  return ReplyOK(c);
}

errors::Status SessionDetach(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  // A false from Detach is answered with a plain error reply rather than through Fail, and no
  // event is emitted.
  if (!b->Detach(req.sid, c.who)) return ReplyError(c.stream, c.frame, "session not connected");
  return ReplyOK(c);
}

errors::Status SessionRestart(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->EndShell(c.ctx, req.sid, 2); !st) {
    // A session stopped for good is audited as a refused restart and reported with spawn's stopped
    // error, whichever package raised it, so the client sees one error for both.
    if (StoppedForGood(st.error())) {
      c.rec.SessionRefused(req.sid, "restart");
      return Fail(c, spawn::ErrSessionStopped);
    }
    return Fail(c, st.error());
  }
  Emit(*b, req.sid, "restarted");
  return ReplyOK(c);
}

errors::Status SessionPurge(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->Purge(c.ctx, req.sid); !st) return Fail(c, st.error());
  // Purge emits the same closed event as SessionClose, so a listener cannot tell the two apart
  // from the event alone.
  Emit(*b, req.sid, "closed");
  return ReplyOK(c);
}

errors::Status SessionHistory(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionHistoryRequest, req);
  VORMEL_BROKER(c, b);
  // The caller must pass the join check before any history is read.
  if (auto st = b->RequestJoin(req.sid, c.who); !st) return Fail(c, st.error());
  std::optional<std::int64_t> max = req.max_lines;
  // With no max_lines on a request whose payload marks it as paged, the page is capped at 2000
  // lines. An unpaged request without max_lines passes no cap to ReadHistory.
  if (!max && protocol::SessionHistoryRequestIsPaged(c.frame.payload.text)) max = 2000;
  auto page = b->ReadHistory(c.ctx, req.sid, req.from_line, max);
  if (!page) return Fail(c, page.error());
  return Reply(c, protocol::SessionHistoryResponse{page->Raw, page->Lines, page->TotalLines, page->FirstLine});
}

errors::Status SessionStats(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionStatsRequest, req);
  // A missing or empty sid is answered with an empty stats response before the hub check, so it
  // succeeds even without a broker.
  if (!req.sid || req.sid->empty()) return Reply(c, protocol::SessionStatsResponse{});
  VORMEL_BROKER(c, b);
  auto stats = b->Stats(c.ctx, *req.sid);
  if (!stats) return Fail(c, stats.error());
  protocol::SessionStatsResponse out;
  // A session without a stats record gives has_stats false and default fields, not an error.
  if (*stats) {
    const auto& s = **stats;
    out.has_stats = true;
    out.reestablish_count = s.ReestablishCount;
    out.shell_exits = s.ShellExits;
    out.last_exit_code = s.LastExitCode;
    out.bytes_total = s.BytesTotal;
    out.created_at = s.CreatedAt;
    out.updated_at = s.UpdatedAt;
  }
  return Reply(c, out);
}

errors::Status SessionInput(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionInputRequest, req);
  VORMEL_BROKER(c, b);
  // The order is fixed: harness refusal, then the session decision, then the broker's input check,
  // and only then the write, so any refusal stops before bytes reach the session. The hub is
  // dereferenced only after VORMEL_BROKER has ensured it is set.
  if (auto st = RefuseHarnessInput(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) {
    return Fail(c, st.error());
  }
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) return Fail(c, st.error());
  if (auto st = b->CheckInput(req.sid, c.who); !st) return Fail(c, st.error());
  const std::string bytes(req.bytes.begin(), req.bytes.end());
  if (auto st = b->WriteInput(c.ctx, req.sid, bytes); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status SessionSignal(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionSignalRequest, req);
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  VORMEL_BROKER(c, b);
  // A session with a live hosted harness has its signal handled there, skipping the session
  // decision and the typed signal below.
  if (auto harness = b->LiveHostedHarnessOfSid(c.ctx, req.sid)) return SignalHostedHarness(c, *b, *harness, req);
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) return Fail(c, st.error());
  if (auto st = b->SignalTyped(c.ctx, req.sid, req.kind, req.text, req.CleanNotificationType()); !st) {
    return Fail(c, st.error());
  }
  return ReplyOK(c);
}

errors::Status SessionChatSend(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionChatSendRequest, req);
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  VORMEL_BROKER(c, b);
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) return Fail(c, st.error());
  // Unlike input, chat also needs the join check, and it runs after the session decision.
  if (auto st = b->RequestJoin(req.sid, c.who); !st) return Fail(c, st.error());
  if (auto msg = b->ChatSend(req.sid, req.text, req.paste, c.who); !msg) return Fail(c, msg.error());
  return ReplyOK(c);
}

errors::Status SessionChatHistory(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionChatHistoryRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->RequestJoin(req.sid, c.who); !st) return Fail(c, st.error());
  // A negative max, or one beyond int range, becomes 0; e.g. max=-5 and max=3000000000 both pass 0
  // to ChatHistory.
  const int max = req.max < 0 || req.max > std::numeric_limits<int>::max() ? 0 : static_cast<int>(req.max);
  auto msgs = b->ChatHistory(req.sid, req.from_seq, max);
  if (!msgs) return Fail(c, msgs.error());
  return Reply(c, protocol::SessionChatHistoryResponse{std::move(*msgs)});
}

errors::Status SessionTake(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = DecideOnSession(c.ctx, *c.hub, c.rec, c.frame.verb, req.sid, c.who); !st) return Fail(c, st.error());
  // The take may wait for the writer's answer; a client that goes away
  // ends the wait.
  ReplayStream::Watch watch{c.ctx, [] {}};
  if (auto* rs = dynamic_cast<ReplayStream*>(&c.stream)) watch = rs->WatchHangup(c.ctx);
  auto st = b->Take(watch.ctx, req.sid, c.who);
  // The watch is disarmed as soon as Take returns and before its result is checked, so both the
  // success and the failure path release it.
  watch.disarm();
  if (!st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status SessionRelease(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->Release(req.sid, c.who); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status SessionJoinAnswer(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionAnswerRequest, req);
  VORMEL_BROKER(c, b);
  // Any verb other than session.join.approve is handled as a refusal.
  auto st = c.frame.verb == "session.join.approve" ? b->ApproveJoin(req.sid, req.fp, req.req_id, c.who)
                                                   : b->RefuseJoin(req.sid, req.fp, req.req_id, c.who);
  if (!st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status SessionTakeAnswer(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SessionAnswerRequest, req);
  VORMEL_BROKER(c, b);
  // Any verb other than session.take.accept answers the take as declined.
  const bool accept = c.frame.verb == "session.take.accept";
  if (auto st = b->AnswerTake(req.sid, req.fp, req.req_id, accept, c.who); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

errors::Status SessionTakeCancel(const VerbCall& c) {
  VORMEL_DECODE(c, protocol::SidRequest, req);
  VORMEL_BROKER(c, b);
  if (auto st = b->CancelTake(req.sid, c.who); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

}  // namespace vormel::serve::verbs
