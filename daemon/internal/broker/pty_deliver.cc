// Typing queued messages into an agent's terminal: when the agent's
// terminal takes bracketed paste and its own harness report is bound to the
// program in the foreground, a delivery task pastes a framed batch through
// the holder's guarded input, then watches the session's attention for the
// agent taking its turn and confirms the messages, or hands them back to
// the pull paths. One task per session at most.
#include <set>

#include "core/log/log.h"
#include "core/protocol/address.h"
#include "daemon/internal/broker/agent_files.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/pty_delivery/pty_delivery.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

std::function<std::chrono::steady_clock::time_point()> PTYTaskClock = [] { return std::chrono::steady_clock::now(); };

namespace {

constexpr std::string_view kPTYVersion = "v0.4.21";
constexpr std::int64_t kHoldMillis = 10000;
constexpr std::int64_t kTypingWindow = 10;  // seconds since the writer's last input
constexpr std::string_view kIdleText = "Claude is waiting for your input";

void LogPTY(std::string_view sid, std::string_view what, const errors::Error& err) {
  log::Warn("vormeld: pty delivery", {{"sid", sid}, {"what", what}, {"err", err}});
}

bool TurnKind(std::string_view k) { return k == protocol::AttentionWorking || k == protocol::AttentionPermission; }

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The row a delivery pass just listed, lent to its readiness check on the
// pass's thread (one listing per pass); every later check lists anew.
thread_local const session_metadata::SessionInfo* pass_row = nullptr;

// Every pass of every session reads its harness report and its agent's
// prompt style, which seldom change: what was read is kept while the file
// stays the same. Shared by the process's brokers, for its life.
using ReportRead = errors::Result<std::optional<harness_report::Report>>;
FileMemo<ReportRead>& Reports() {
  static auto* memo = new FileMemo<ReportRead>();
  return *memo;
}
FileMemo<std::pair<pty_delivery::Prompt, bool>>& Prompts() {
  static auto* memo = new FileMemo<std::pair<pty_delivery::Prompt, bool>>();
  return *memo;
}

// Most sessions run no agent that reports itself: a missing report is
// remembered as the folder's other absent records are.
ReportRead LoadReport(std::string_view dir) {
  const std::string path = harness_report::Path(dir);
  const AbsentLook absent(path);
  if (absent.Known()) return std::optional<harness_report::Report>();
  bool missing = false;
  auto r = Reports().Get(
      path, [&] { return harness_report::Load(dir); }, [](const ReportRead& r) { return r && *r; }, &missing);
  if (missing && r && !*r) absent.Missing();
  return r;
}

// The session's delivery switch and attempts, mostly absent.
std::string DeliverSwitch(std::string_view dir) {
  const std::string path = InDir(dir, pty_delivery::kDeliverFile);
  const AbsentLook absent(path);
  if (absent.Known()) return {};
  bool missing = false;
  auto v = pty_delivery::DeliverOf(dir, &missing);
  if (missing) absent.Missing();
  return v;
}

std::vector<std::string> AttemptsOf(std::string_view dir) {
  const std::string path = InDir(dir, pty_delivery::kAttemptsFile);
  const AbsentLook absent(path);
  if (absent.Known()) return {};
  bool missing = false;
  auto ids = pty_delivery::Attempted(dir, &missing);
  if (missing) absent.Missing();
  return ids;
}

std::pair<pty_delivery::Prompt, bool> LoadPrompt(const std::string& dir, std::string_view harness) {
  auto path = pty_delivery::PromptPath(dir, harness);
  if (!path) return {{}, false};  // refused without a look at the folder
  return Prompts().Get(*path, [&] { return pty_delivery::LoadPrompt(dir, harness); }, [](const auto&) { return true; });
}

}  // namespace

Option WithPTYPromptDir(std::function<std::optional<std::string>()> dir) {
  return [d = std::move(dir)](Broker& b) {
    std::lock_guard lock(b.pty_.mu);
    b.pty_.prompt_dir = d;
  };
}

Option WithPTYTimings(std::chrono::nanoseconds poll, std::chrono::nanoseconds confirm,
                      std::chrono::nanoseconds max_wait) {
  return [=](Broker& b) {
    std::lock_guard lock(b.pty_.mu);
    b.pty_.poll = poll;
    b.pty_.confirm = confirm;
    b.pty_.max_wait = max_wait;
  };
}

std::chrono::nanoseconds Broker::PTYPoll() {
  std::lock_guard lock(pty_.mu);
  return pty_.poll > std::chrono::nanoseconds(0) ? pty_.poll : std::chrono::seconds(2);
}
std::chrono::nanoseconds Broker::PTYConfirm() {
  std::lock_guard lock(pty_.mu);
  return pty_.confirm > std::chrono::nanoseconds(0) ? pty_.confirm : std::chrono::seconds(5);
}
std::chrono::nanoseconds Broker::PTYMaxWait() {
  std::lock_guard lock(pty_.mu);
  return pty_.max_wait > std::chrono::nanoseconds(0) ? pty_.max_wait : std::chrono::hours(24);
}

void Broker::KickPTY(std::string_view sid) {
  {
    std::lock_guard lock(pty_.mu);
    if (!pty_.prompt_dir || pty_.stopped || pty_.busy[std::string(sid)]) return;
    pty_.busy[std::string(sid)] = true;
    pty_.loops++;
  }
  std::string id(sid);
  auto st = tasks_.Go([this, id](const context::Context& ctx) { PTYTask(ctx, id); });
  if (!st) {
    log::Warn("vormeld: pty delivery", {{"sid", sid}, {"what", "task not started"}, {"err", st.error()}});
    std::lock_guard lock(pty_.mu);
    pty_.busy.erase(id);
    pty_.loops--;
    pty_.ended.notify_all();
  }
}

void Broker::PTYTask(const context::Context& ctx, const std::string& sid) {
  const auto deadline = PTYTaskClock() + PTYMaxWait();
  for (;;) {
    {
      std::lock_guard lock(pty_.mu);
      if (pty_.stopped) break;
    }
    if (ctx.Done() || PTYTaskClock() >= deadline) break;
    if (DeliverPTYOnce(ctx, sid) == 0) break;
    if (ctx.WaitFor(PTYPoll())) break;
  }
  std::lock_guard lock(pty_.mu);
  pty_.busy.erase(sid);
  pty_.loops--;
  pty_.ended.notify_all();
}

void Broker::StopPTY() {
  std::unique_lock lock(pty_.mu);
  pty_.stopped = true;
  pty_.ended.wait(lock, [&] { return pty_.loops == 0; });
}

bool Broker::KickPTYForMessage(const protocol::Message& m) {
  auto a = protocol::ParseAddress(m.to.address);
  if (a && a->Tag == "s") KickPTY(a->Name);
  return false;
}

bool Broker::TypedIdle(std::string_view sid, const protocol::Attention& a) {
  std::lock_guard lock(pty_.mu);
  auto it = pty_.idle_typed.find(sid);
  if (it == pty_.idle_typed.end()) return false;
  const auto& t = it->second;
  return t.kind == a.kind && t.text == a.text && t.since == a.since && t.source == a.source;
}

bool Broker::ReadyForInput(std::string_view sid, const protocol::Attention& a) {
  if (a.kind == protocol::AttentionDone || a.kind == protocol::AttentionIdle) return true;
  return a.kind == protocol::AttentionQuestion && (a.text == kIdleText || TypedIdle(sid, a));
}

void Broker::KickPTYIfReady(std::string_view sid, const protocol::Attention& a) {
  if (ReadyForInput(sid, a)) KickPTY(sid);
}

void Broker::NotePTYSignal(std::string_view sid, std::string_view notification_type, const protocol::Attention& a) {
  std::lock_guard lock(pty_.mu);
  if (a.kind != protocol::AttentionNone) pty_.signals[std::string(sid)]++;
  if (auto it = pty_.idle_typed.find(sid); it != pty_.idle_typed.end()) pty_.idle_typed.erase(it);
  if (a.kind == protocol::AttentionQuestion && notification_type == "idle_prompt") {
    pty_.idle_typed[std::string(sid)] = a;
  }
}

std::optional<session_metadata::SessionInfo> Broker::ListedSession(std::string_view sid) {
  auto recs = hb_->ListSessions(context::Background(), user_);
  if (!recs) return std::nullopt;
  for (auto& rec : *recs) {
    if (rec.Meta.Sid != sid) continue;
    if (rec.Dir.empty()) rec.Dir = SessionDirOf(sid).value_or("");
    return std::move(rec);
  }
  return std::nullopt;
}

std::optional<Broker::PTYTarget> Broker::PTYTargetOf(const session_metadata::SessionInfo& row, std::string_view dir) {
  const auto& m = row.Meta;
  if (m.Status != session_metadata::kStatusLive || (!row.Alive && row.HolderGone) || dir.empty()) return std::nullopt;
  if (DeliverSwitch(dir) == "off") return std::nullopt;
  if (!HolderAtLeast(m.HolderVersion, kPTYVersion)) return std::nullopt;
  auto report = LoadReport(dir);
  if (!report || !*report) return std::nullopt;
  auto st = LoadHolder(dir);
  if (!st) return std::nullopt;
  const auto [fg_pid, fg_start] = st->ForegroundIdentity();
  // The report must be the one the holder bound to the program in front.
  if ((*report)->ReceivedAt == 0 || fg_pid <= 0 || st->ReportBoundAt != (*report)->ReceivedAt ||
      st->ReportBoundPID != fg_pid || st->ReportBoundStart != fg_start) {
    return std::nullopt;
  }
  std::function<std::optional<std::string>()> prompt_dir;
  {
    std::lock_guard lock(pty_.mu);
    prompt_dir = pty_.prompt_dir;
  }
  if (!prompt_dir) return std::nullopt;
  auto pdir = prompt_dir();
  if (!pdir) return std::nullopt;
  auto [prompt, ok] = LoadPrompt(*pdir, (*report)->Harness);
  if (!ok) return std::nullopt;
  PTYTarget t;
  t.row = row;
  t.dir = std::string(dir);
  t.pid = st->ReportBoundPID;
  t.start = st->ReportBoundStart;
  t.submit = prompt.SubmitBytes().first;
  t.notify_only = m.OpenedKind != "agent";
  return t;
}

std::pair<protocol::Attention, bool> Broker::FreshAttentionTyped(std::string_view sid) {
  protocol::Attention a;
  std::optional<session_metadata::SessionInfo> row;
  const session_metadata::SessionInfo* listed = pass_row != nullptr && pass_row->Meta.Sid == sid ? pass_row : nullptr;
  if (listed == nullptr) {
    row = ListedSession(sid);
    if (row) listed = &*row;
  }
  if (listed != nullptr && !listed->Dir.empty()) {
    a = DerivedAttention(sid, listed->Dir, listed->LastOutputAt)
            .value_or(protocol::Attention{.kind = std::string(protocol::AttentionNone)});
  }
  return {a, TypedIdle(sid, a)};
}

bool Broker::ReadyAfterWrite(std::string_view sid) {
  auto a = FreshAttentionTyped(sid).first;
  if (!ReadyForInput(sid, a)) return false;
  std::lock_guard lock(pty_.mu);
  auto mark = pty_.last_write.find(sid);
  if (mark == pty_.last_write.end()) return true;
  auto sig = pty_.signals.find(sid);
  const std::uint64_t count = sig == pty_.signals.end() ? 0 : sig->second;
  // A newer ready attention, or a hook signal since the paste.
  return a.since > mark->second.at || count > mark->second.seq;
}

bool Broker::WriterTyping(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr || !r->writer || r->writer->last_input == 0) return false;
  return Now() - r->writer->last_input < kTypingWindow;
}

int Broker::DeliverPTYOnce(const context::Context& ctx, const std::string& sid) {
  auto row = ListedSession(sid);
  if (!row) return 0;
  std::optional<PTYTarget> target;
  std::vector<protocol::Message> queue;
  {
    // Up to the readiness check the pass is one look at the session: its
    // holder.json is read once. The paste and the wait for the turn read
    // afresh.
    HolderTickScope look;
    target = PTYTargetOf(*row, row->Dir);
    if (!target) return 0;
    auto& desk = Messages();
    // Attempts whose messages no longer wait are dropped; the file is read
    // once, and written only when one was.
    std::vector<std::string> done;
    for (auto& id : AttemptsOf(target->dir)) {
      (desk.StillAwaiting(id) ? target->attempted : done).push_back(std::move(id));
    }
    if (!done.empty()) {
      if (auto st = pty_delivery::ForgetAttempts(target->dir, done); !st) LogPTY("", "attempts not pruned", st.error());
    }
    const std::set<std::string, std::less<>> attempted(target->attempted.begin(), target->attempted.end());
    const bool notify_only = target->notify_only;
    auto receiver = [&](std::string_view address) {
      // The desk holds every session's messages: an address that does not
      // even spell the sid need not be parsed.
      if (address.find(sid) == std::string_view::npos) return false;
      auto a = protocol::ParseAddress(address);
      return a && a->Tag == "s" && a->Name == sid;
    };
    auto kind_ok = [&](std::string_view kind) { return kind == "notify" || (kind == "text" && !notify_only); };
    auto skip = [&](std::string_view id) { return attempted.contains(id); };
    // Most passes find the agent busy: whether anything waits is asked
    // first, taking no more than the first waiting message, and the queue
    // is copied only for a paste.
    bool waiting = false;
    auto first_only = [&](std::string_view id) {
      if (waiting || skip(id)) return true;
      waiting = true;
      return false;
    };
    if (desk.PTYQueue(receiver, kind_ok, first_only).empty()) return 0;
    pass_row = &*row;
    const bool ready = ReadyAfterWrite(sid);
    pass_row = nullptr;
    if (!ready || WriterTyping(sid)) return 1;
    queue = desk.PTYQueue(receiver, kind_ok, skip);
    if (queue.empty()) return 0;  // taken by the pull paths meanwhile
  }
  auto batch = pty_delivery::Compose(queue, pty_delivery::kPasteLimit);
  return WriteBatch(ctx, *target, batch.text, batch.ids, batch.pointer_ids);
}

int Broker::WriteBatch(const context::Context& ctx, const PTYTarget& t, const std::string& text,
                       const std::vector<std::string>& ids, const std::vector<std::string>& pointer_ids) {
  const std::string& sid = t.row.Meta.Sid;
  auto& desk = Messages();
  if (auto st = pty_delivery::AddAttempts(t.dir, ids); !st) {
    LogPTY(sid, "attempts not recorded; nothing written", st.error());
    return 0;
  }
  desk.HoldPTY(ids, pointer_ids);
  auto unhold = [&] {
    desk.UnholdPTY(ids);
    if (auto st = pty_delivery::ForgetAttempts(t.dir, ids); !st) LogPTY("", "attempts not cleared", st.error());
  };
  if (!ReadyAfterWrite(sid)) {
    unhold();
    return 1;
  }
  // The signal count as the paste goes: a hook signal after it answers the
  // paste, even one that beats the holder's reply.
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(pty_.mu);
    auto sig = pty_.signals.find(sid);
    seq = sig == pty_.signals.end() ? 0 : sig->second;
  }
  const std::int64_t at = UnixNow();
  const std::string bytes = "\x1b[200~" + text + "\x1b[201~" + t.submit;
  tenant_types::GuardedInput in{.PID = t.pid, .Start = t.start, .HoldMillis = kHoldMillis, .Data = Bytes(bytes)};
  auto reply = GuardedWrite(ctx, sid, t.row.Meta.HolderVersion, in);
  if (!reply) {
    LogPTY(sid, "guarded write unconfirmed", reply.error());
    desk.ReleasePTY(ids);
    return 0;
  }
  if (!reply->Written) {
    unhold();
    return 1;
  }
  {
    std::lock_guard lock(pty_.mu);
    pty_.last_write[sid] = PTYWriteMark{at, seq};
    pty_.idle_typed.erase(sid);
  }
  ClearAttentionAfterWrite(sid, t.dir);
  if (!AwaitTurn(ctx, sid, ids, at) && !RetrySubmit(ctx, ids, at, t)) desk.ReleasePTY(ids);
  return 2;
}

void Broker::ClearAttentionAfterWrite(std::string_view sid, std::string_view dir) {
  {
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    // A hook signal since the paste began is the agent's answer to it (a
    // quick hook beats the holder's reply): its record stays. Signals count
    // themselves under the session's mutex, so none slips between this
    // look and the removal.
    bool answered = false;
    {
      std::lock_guard plock(pty_.mu);
      auto mark = pty_.last_write.find(sid);
      auto sig = pty_.signals.find(sid);
      answered = mark != pty_.last_write.end() && sig != pty_.signals.end() && sig->second > mark->second.seq;
    }
    if (answered) return;
    if (auto st = ClearHookAttention(dir); !st) LogPTY(sid, "attention not cleared after write", st.error());
  }
  SetExplicit(sid, false);
  PublishAttention(sid, protocol::Attention{.kind = std::string(protocol::AttentionNone)});
}

bool Broker::AwaitTurn(const context::Context& ctx, std::string_view sid, const std::vector<std::string>& ids,
                       std::int64_t t) {
  auto& desk = Messages();
  const auto window = PTYConfirm();
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (desk.PTYInFlight(ids)) {
    auto [a, typed] = FreshAttentionTyped(sid);
    const bool ready = TurnKind(a.kind) ? false : (typed || ReadyForInput(sid, a));
    const bool turn = TurnKind(a.kind) || (a.kind == protocol::AttentionQuestion && !ready);
    if (turn && a.since >= t) {
      desk.ConfirmPTY(ids);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(window, std::chrono::milliseconds(200)))) return false;
  }
  return true;
}

bool Broker::RetrySubmit(const context::Context& ctx, const std::vector<std::string>& ids, std::int64_t t,
                         const PTYTarget& target) {
  const std::string& sid = target.row.Meta.Sid;
  auto a = FreshAttentionTyped(sid).first;
  if (!(a.kind.empty() || a.kind == protocol::AttentionNone || ReadyForInput(sid, a))) return false;
  tenant_types::GuardedInput in{
      .PID = target.pid, .Start = target.start, .HoldMillis = kHoldMillis, .Data = Bytes(target.submit)};
  auto reply = GuardedWrite(ctx, sid, target.row.Meta.HolderVersion, in);
  if (!reply || !reply->Written) return false;
  return AwaitTurn(ctx, sid, ids, t);
}

errors::Result<protocol::SessionDeliverResponse> Broker::SetDeliver(const spawn::RequestContext& ctx,
                                                                    std::string_view sid, bool on) {
  (void)ctx;
  const std::string deliver = on ? "on" : "off";
  const protocol::SessionDeliverRequest req{std::string(sid), deliver};
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto row = ListedSession(sid);
  if (!row || row->Dir.empty()) return errors::Fail(ErrSessionNotFound);
  if (auto st = pty_delivery::SetDeliver(row->Dir, deliver); !st) return errors::Fail(st.error());
  if (on) KickPTY(sid);
  bool prompt = false;
  {
    std::lock_guard lock(pty_.mu);
    prompt = static_cast<bool>(pty_.prompt_dir);
  }
  const bool pty = prompt && PTYTargetOf(*row, row->Dir).has_value();
  return protocol::SessionDeliverResponse{std::string(sid), deliver, pty ? "pty" : "pull"};
}

}  // namespace vormel::broker
