// The harness control verbs: list, start, read, status, wait, end and the
// ACP agents; and a session signal aimed at a live harness.
#include <limits>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/ids.h"
#include "daemon/internal/serve/harness_acp.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/replay.h"
#include "daemon/internal/serve/verb_replies.h"
#include "daemon/internal/text_view/view.h"

namespace vormel::serve {

namespace {

// The broker's sentinels answered by their bare text, in this order.
// "harness exists" has no error value of its own on this side: a start of
// a taken name comes back from the host as its own refusal.
const errors::Error kHarnessExists = errors::New("harness exists");

// Searches the error and every cause beneath it, depth first, for one whose own text equals text
// exactly. A null error matches nothing.
bool WrapsText(const errors::Error& err, std::string_view text) {
  if (!err) return false;
  if (err.Text() == text) return true;
  for (const auto& c : err.Causes()) {
    if (WrapsText(c, text)) return true;
  }
  return false;
}

}  // namespace

// Reduces any failure to the bare text of the first sentinel in the table that it carries, either
// by identity or only by text. Errors that crossed into text alone are still recognised this way.
// The table order decides which sentinel wins when more than one is present. For example,
// Wrap("tenant: harness p/x", ErrHarnessNotFound) answers "harness not found". An error with no
// sentinel keeps its whole text, as in "tenant: disk on fire".
std::string HarnessErrText(const errors::Error& err) {
  const errors::Error* table[] = {&spawn::ErrHarnessNotFound, &kHarnessExists,       &spawn::ErrHarnessNotLive,
                                  &broker::ErrTimeout,        &spawn::ErrNoAquaHost, &spawn::ErrAquaUnsupported};
  for (const errors::Error* s : table) {
    // errors::Is covers errors that still carry the sentinel value. WrapsText covers errors
    // rebuilt from the same text.
    if (errors::Is(err, *s) || WrapsText(err, s->Text())) return s->Text();
  }
  // The host's own refusal of a taken name is answered as the same "harness exists" as the
  // broker's.
  if (WrapsText(err, "harness_host: a harness of that name is already starting or running")) {
    return kHarnessExists.Text();
  }
  return err.Text();
}

// Only these two states count as live. Any other state, whether ended, exited or unknown, is not
// live.
bool LiveHarnessState(std::string_view state) { return state == "starting" || state == "running"; }

// Returns nothing for a well-formed ref. Otherwise the error wraps both ErrInvalidHarnessRequest
// and the parser's error, so errors::Is matches either one. The text reads "protocol: invalid
// harness request: <verb>: <parse error>".
std::optional<errors::Error> BadHarnessRef(std::string_view verb, std::string_view ref) {
  auto r = protocol::ParseHarnessRef(ref);
  if (r) return std::nullopt;
  return gofmt::Errorf("%w: %s: %w", protocol::ErrInvalidHarnessRequest, verb, r.error());
}

// Formats a millisecond count the way a duration prints, for any int64 value. Such values include
// out-of-range request values that are quoted back in error text.
std::string MillisDurationText(std::int64_t ms) {
  // This is the largest millisecond count whose nanosecond value still fits in an int64. Counts
  // inside it go through the ordinary duration formatter.
  constexpr std::int64_t kFits = std::numeric_limits<std::int64_t>::max() / 1000000;
  if (ms >= -kFits && ms <= kFits) return gotime::DurationString(std::chrono::milliseconds(ms));
  // Beyond a Duration's range: the same form, hours, minutes and seconds.
  const bool neg = ms < 0;
  // Negates in unsigned arithmetic so that the int64 minimum has a magnitude without overflowing.
  // Its 9223372036854775808 ms prints as "-2562047788015h12m55.808s".
  const std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(ms) : std::uint64_t(ms);
  const std::uint64_t h = u / 3600000, m = u / 60000 % 60, s = u / 1000 % 60, frac = u % 1000;
  std::string out = (neg ? "-" : "") + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Pads the fraction to three digits and then trims trailing zeros. So 5 ms becomes ".005", and
    // 500 ms becomes ".5".
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// The range is checked on the raw milliseconds, before any conversion to nanoseconds. Huge values
// are therefore refused rather than converted. The test's messages show the limit printing as
// 1h0m0s, so 3600001 is refused as "1h0m0.001s is outside 0..1h0m0s".
errors::Result<std::chrono::nanoseconds> HarnessWaitTimeout(std::int64_t timeout_ms) {
  if (timeout_ms < 0 || timeout_ms > kHarnessWaitMaxMillis) {
    return errors::Fail(gofmt::Errorf("%w: harness.wait timeout %s is outside 0..%s",
                                      protocol::ErrInvalidHarnessRequest, MillisDurationText(timeout_ms),
                                      MillisDurationText(kHarnessWaitMaxMillis)));
  }
  return std::chrono::milliseconds(timeout_ms);
}

// Replays the snapshot's raw terminal bytes into a text view of the snapshot's size and returns
// its last count screen lines as byte strings. A zero column or row count falls back to 80 or 24.
// Long lines wrap at the width, so 100 characters at 80 columns yield one line of 80 and one of
// 20.
std::vector<std::vector<std::uint8_t>> RenderedLines(const tenant_types::OutputSnapshot& snap, std::int64_t count) {
  std::vector<std::vector<std::uint8_t>> out;
  // A count of zero or less answers no lines without building a view.
  if (count <= 0) return out;
  text_view::View v(snap.Cols == 0 ? 80 : snap.Cols, snap.Rows == 0 ? 24 : snap.Rows);
  v.Feed(std::string_view(reinterpret_cast<const char*>(snap.Data.data()), snap.Data.size()));
  // The count is clamped to int's range, which Tail takes.
  std::string text = v.Tail(int(std::min<std::int64_t>(count, std::numeric_limits<int>::max())));
  // Drops one trailing newline so the split below does not yield an empty last line. Output of
  // only a newline yields no lines at all.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return out;
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? nl : nl - at);
    out.emplace_back(line.begin(), line.end());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

errors::Status DecideOnHostedHarness(const context::Context& ctx, broker::Broker& b, audit::Recorder& rec,
                                     std::string_view verb, std::string_view target, const broker::AttachIdentity& who,
                                     std::string_view address, std::string_view action) {
  // Every decision goes to the audit recorder, whether allowed or refused. A refusal is also put
  // on the message desk, and its reason becomes the error text that the caller sees.
  const broker::SessionReach reach = b.ReachHostedHarness(ctx, who, address, action);
  rec.HarnessDecision(verb, target, reach.From.Address, reach.To.Address, action, reach.Decision);
  if (reach.Decision.allowed) return errors::Ok();
  b.Messages().RecordRefusal(reach.From.Address, reach.To.Address, verb, reach.Decision.reason);
  return errors::Fail(errors::New(reach.Decision.reason));
}

namespace verbs {

namespace {

errors::Status WriteHarnessErr(const VerbCall& c, const errors::Error& err) {
  return ReplyError(c.stream, c.frame, HarnessErrText(err));
}

// The reference names the caller by its stamped From address. An address that fails validation
// leaves the start or end with no caller recorded, rather than failing the verb.
std::optional<protocol::EndpointRef> CallerRef(const VerbCall& c) {
  protocol::EndpointRef ref{c.who.Stamp.From.String(), ""};
  if (!ref.Validate()) return std::nullopt;
  return ref;
}

// The reference check and the read decision; false with the reply written.
bool DecideHarnessRead(const VerbCall& c, broker::Broker& b, const std::string& ref, errors::Status& done) {
  // The ref is checked first, so a malformed ref never reaches the broker or the audit log.
  if (auto bad = BadHarnessRef(c.frame.verb, ref)) {
    done = Fail(c, *bad);
    return false;
  }
  if (auto st = DecideOnHostedHarness(c.ctx, b, c.rec, c.frame.verb, ref, c.who, "h:" + ref, "read"); !st) {
    done = Fail(c, st.error());
    return false;
  }
  return true;
}

// Declares b in the handler's scope and returns the no-hub reply when the call has no broker. The
// trailing (void)0 makes the macro take a semicolon like a statement.
#define VORMEL_HARNESS_BROKER(c, b)  \
  broker::Broker* b = BrokerOf(c);   \
  if (b == nullptr) return NoHub(c); \
  (void)0

}  // namespace

errors::Status HarnessList(const VerbCall& c) {
  protocol::HarnessListRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  VORMEL_HARNESS_BROKER(c, b);
  // The listing is audited before any lookup, so a failing lookup is still on the record.
  c.rec.Harness(c.frame.verb, req.project, c.who.Stamp.From.String());
  auto all = b->HostedHarnesses(req.project);
  if (!all) return WriteHarnessErr(c, all.error());
  const broker::ReadScope scope = b->ReadScopeOf(c.ctx, c.who);
  protocol::HarnessListResponse resp;
  // Engaging the optional makes an empty result serialise as "harnesses":[] rather than leaving
  // the field out.
  resp.harnesses.emplace();
  for (auto& h : *all) {
    // The list is filtered, not refused: harnesses the caller may not read are left out silently.
    // A caller without read rights sees an empty list.
    if (scope.CanRead("h:" + h.harness)) resp.harnesses->push_back(std::move(h));
  }
  return Reply(c, resp);
}

errors::Status HarnessStart(const VerbCall& c) {
  protocol::HarnessStartRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  VORMEL_HARNESS_BROKER(c, b);
  if (auto bad = BadHarnessRef(c.frame.verb, req.harness)) return Fail(c, *bad);
  // Validate runs only when an ACP transport or a context budget is asked for. There it refuses
  // terminal fields on an ACP harness and any transport other than exactly "acp".
  if (!req.transport.empty() || req.context_tokens != 0) {
    if (auto st = req.Validate(); !st) return Fail(c, st.error());
  }
  if (auto st = DecideOnHostedHarness(c.ctx, *b, c.rec, c.frame.verb, req.harness, c.who, "h:" + req.harness, "start");
      !st) {
    return Fail(c, st.error());
  }
  spawn::HarnessStart start;
  start.Ref = req.harness;
  start.Cwd = req.cwd;
  start.Argv = req.argv;
  start.Size = tenant_types::WinSize{req.cols, req.rows};
  start.Env = tenant_types::TermEnv{req.term, req.color_term, req.lang};
  start.StartedBy = CallerRef(c);
  start.Aqua = req.aqua;
  if (req.transport == "acp") {
    const SessionLister lister = [b](const context::Context& ctx) { return b->List(ctx); };
    // An ACP start is built whole from the request, the account and the caller's sessions. It
    // replaces every field set above, which is why Aqua is copied back after the move.
    auto acp = acpStartFor(c.ctx, lister, std::string(c.account), c.who, req);
    if (!acp) return ReplyError(c.stream, c.frame, acpRefusalText(acp.error()));
    start = std::move(*acp);
    start.Aqua = req.aqua;
  }
  auto info = b->StartHostedHarness(start);
  // A host refusal of a taken name comes back here and is answered as "harness exists".
  if (!info) return WriteHarnessErr(c, info.error());
  return Reply(c, protocol::HarnessStartResponse{std::move(*info)});
}

errors::Status HarnessRead(const VerbCall& c) {
  protocol::HarnessReadRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  VORMEL_HARNESS_BROKER(c, b);
  if (errors::Status done; !DecideHarnessRead(c, *b, req.harness, done)) return done;
  // An absent lines field takes the default. An explicit value must lie in
  // 0..kHarnessReadMaxLines, which the tests show as 0..10000.
  const std::int64_t count = req.lines.value_or(kHarnessReadDefaultLines);
  if (count < 0 || count > kHarnessReadMaxLines) {
    return Fail(c, gofmt::Errorf("%v: harness.read lines %d is outside 0..%d", protocol::ErrInvalidHarnessRequest,
                                 count, kHarnessReadMaxLines));
  }
  // An ACP harness has no terminal, so its read is its transcript's last records. A failed status
  // lookup falls through to the terminal read, which answers its own error.
  if (auto st = b->HostedHarnessStatus(req.harness); st && st->transport == "acp") {
    return ReadACPHarness(c, *b, req.harness, req.raw, count);
  }
  auto snap = b->ReadHostedHarness(req.harness);
  if (!snap) return WriteHarnessErr(c, snap.error());
  protocol::HarnessReadResponse resp;
  // Raw returns the snapshot's bytes unchanged, escapes and all. Otherwise the bytes are rendered
  // to screen lines.
  if (req.raw) {
    resp.raw = std::move(snap->Data);
  } else {
    resp.lines = RenderedLines(*snap, count);
  }
  return Reply(c, resp);
}

errors::Status ReadACPHarness(const VerbCall& c, broker::Broker&, const std::string& ref, bool raw,
                              std::int64_t count) {
  // Reads the last count records of the account's transcript for ref. With raw, they come back
  // joined into one byte string; otherwise each record becomes one line.
  auto records = TranscriptView(c.transcripts, std::string(c.account)).LastRecords(ref, count);
  if (!records) return WriteHarnessErr(c, records.error());
  protocol::HarnessReadResponse resp;
  if (raw) {
    const std::string joined = JoinRecords(*records);
    resp.raw.assign(joined.begin(), joined.end());
  } else {
    for (const auto& r : *records) resp.lines.emplace_back(r.begin(), r.end());
  }
  return Reply(c, resp);
}

errors::Status HarnessStatus(const VerbCall& c) {
  protocol::HarnessRefRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  VORMEL_HARNESS_BROKER(c, b);
  if (errors::Status done; !DecideHarnessRead(c, *b, req.harness, done)) return done;
  auto info = b->HostedHarnessStatus(req.harness);
  if (!info) return WriteHarnessErr(c, info.error());
  return Reply(c, protocol::HarnessStatusResponse{std::move(*info)});
}

errors::Status HarnessWait(const VerbCall& c) {
  protocol::HarnessWaitRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  VORMEL_HARNESS_BROKER(c, b);
  // The read decision comes before the timeout check, so a caller refused the harness learns
  // nothing from a bad timeout.
  if (errors::Status done; !DecideHarnessRead(c, *b, req.harness, done)) return done;
  auto timeout = HarnessWaitTimeout(req.timeout_ms);
  if (!timeout) return Fail(c, timeout.error());
  // A client that hangs up ends the wait.
  ReplayStream::Watch watch{c.ctx, [] {}};
  if (auto* rs = dynamic_cast<ReplayStream*>(&c.stream)) watch = rs->WatchHangup(c.ctx);
  auto info = b->WaitHostedHarness(watch.ctx, req.harness, req.states, *timeout);
  // A failure counts as a hang-up only when the watch ended and the call's context did not. This
  // tells a departed client apart from a cancelled call, and it must be read before disarm() ends
  // the watch.
  const bool hung_up = !info && watch.ctx.Done() && !c.ctx.Done();  // before the disarm ends the watch
  watch.disarm();
  if (hung_up) return errors::Ok();  // nobody left to answer
  if (!info) return WriteHarnessErr(c, info.error());
  return Reply(c, protocol::HarnessStatusResponse{std::move(*info)});
}

errors::Status HarnessEnd(const VerbCall& c) {
  protocol::HarnessEndRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  // Validate requires exactly one of harness and project before any broker or decision is
  // involved.
  if (auto st = req.Validate(); !st) return Fail(c, st.error());
  VORMEL_HARNESS_BROKER(c, b);
  // A single harness is decided as "end" on its own address h:<ref>, and the caller is recorded as
  // the one who ended it.
  if (!req.harness.empty()) {
    if (auto st = DecideOnHostedHarness(c.ctx, *b, c.rec, c.frame.verb, req.harness, c.who, "h:" + req.harness, "end");
        !st) {
      return Fail(c, st.error());
    }
    if (auto st = b->EndHostedHarness(req.harness, CallerRef(c)); !st) return WriteHarnessErr(c, st.error());
    return ReplyOK(c);
  }
  // A whole project is decided on "project:<name>", which serves as both the audit target and the
  // address.
  const std::string target = "project:" + req.project;
  if (auto st = DecideOnHostedHarness(c.ctx, *b, c.rec, c.frame.verb, target, c.who, target, "end"); !st) {
    return Fail(c, st.error());
  }
  if (auto st = b->EndHostedHarnessProject(req.project); !st) return WriteHarnessErr(c, st.error());
  const access_policy::Party party = b->CallerParty(c.ctx, c.who);
  // Harnesses are ended before grants, so a grant failure is answered with text saying the
  // harnesses did end.
  if (auto ended = b->EndProjectGrants(&c.rec, party.Address, req.project); !ended) {
    return ReplyError(c.stream, c.frame,
                      "harnesses ended; the project's grants were not all recorded as ended: " + ended.error().Text());
  }
  return ReplyOK(c);
}

errors::Status HarnessAgents(const VerbCall& c) {
  protocol::HarnessAgentsRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  // A refresh starts every agent program as the account and holds the
  // catalog for seconds: not for a read-only device.
  if (req.refresh && c.who.Role == broker::kRoleViewer) return ReplyError(c.stream, c.frame, "read-only device");
  // Each account has its own agent catalog. Without refresh, the listing may be the catalog's
  // earlier scan.
  auto list = acpCatalogFor(std::string(c.account))->List(c.ctx, req.refresh);
  if (!list) return ReplyError(c.stream, c.frame, "harness.agents: " + list.error().Text());
  protocol::HarnessAgentsResponse resp;
  resp.agents = std::move(list->agents);
  resp.scanned_at = std::move(list->scanned_at);
  resp.pick = std::move(list->pick);
  return Reply(c, resp);
}

errors::Status SignalHostedHarness(const VerbCall& c, broker::Broker& b, const spawn::HarnessRecord& record,
                                   const protocol::SessionSignalRequest& req) {
  // A signal aimed at a hosted harness is decided as "text" on the harness's own address rather
  // than as a session. It is audited as a session decision under the request's sid.
  const broker::SessionReach reach = b.ReachHostedHarness(c.ctx, c.who, "h:" + record.Info.harness, "text");
  c.rec.SessionDecision(c.frame.verb, req.sid, reach.From.Address, reach.To.Address, reach.Decision);
  if (!reach.Decision.allowed) {
    b.Messages().RecordRefusal(reach.From.Address, reach.To.Address, c.frame.verb, reach.Decision.reason);
    // The refusal reason is written straight back as the reply, after the desk has recorded it.
    return ReplyError(c.stream, c.frame, reach.Decision.reason);
  }
  if (auto st = b.SignalHostedHarness(record, req.kind, req.text); !st) return Fail(c, st.error());
  return ReplyOK(c);
}

}  // namespace verbs

}  // namespace vormel::serve
