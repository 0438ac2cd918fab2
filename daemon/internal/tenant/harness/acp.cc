// ACP operations: the daemon never speaks ACP itself. Each operation reads
// the harness's newest record, and asks the project's host of its domain,
// then the next host (the harness may be moving to a newer host). When no
// host has the harness the answer is settled from the record.
#include <set>

#include "core/json/json.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/perm_book.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::harness {

namespace {

namespace hh = harness_host;

// Time limits: kHeld for held calls (prompt, permissions), kBounded for cancel and answer, and
// kQuotaCall for quota. kGoneWait bounds the wait for a closing host to go, and kMaxAncestors caps
// the parent walk in ACPAncestorOf.
constexpr std::chrono::seconds kHeld{10};
constexpr std::chrono::seconds kBounded{20};
constexpr std::chrono::seconds kQuotaCall{15};
constexpr std::chrono::seconds kGoneWait{2};
constexpr int kMaxAncestors = 64;

// Internal: the host at this socket does not hold the harness.
const errors::Error ErrNotOnHost = errors::New("tenant/harness: not on this host");

// The record folder's parent is the project folder, e.g. "/h/p/rec" gives "/h/p"; a name without a
// slash gives ".".
std::string ProjectDirOf(const std::string& record_dir) {
  auto slash = record_dir.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : record_dir.substr(0, slash);
}

// Each loop below tries the sockets in the order this list returns them.
std::vector<std::string> SocketsOf(const Found& f) { return sockets(ProjectDirOf(f.dir), Domain{f.rec.aqua}); }

// An empty end_reason is taken as "host-lost"; TurnEnding maps the ended text to a turn state and
// reason.
spawn::TurnResult EndedResult(const pty::HarnessRecord& rec) {
  std::string ended = rec.end_reason.empty() ? std::string("host-lost") : rec.end_reason;
  auto [state, reason] = hh::TurnEnding(ended);
  return spawn::TurnResult{.State = state, .Reason = reason, .Ended = ended};
}

// A held call on one socket: a gone host (its dial finds no socket or is
// refused) and a host without the harness are "not on this host"; an ending
// host is waited out and answered as a turn the harness cannot take now, so
// the caller retries on the next host. The call's own dial is the probe.
errors::Result<hh::Reply> PromptOn(const std::string& sock, const hh::Request& req) {
  auto r = callHostHeld(sock, kHeld, req);
  if (r) return r;
  const auto& err = r.error();
  // ErrNotOnHost is only used inside this file: it tells the socket loops to go on to the next
  // host.
  if (session::HolderIsGone(err) || errors::Is(err, hh::ErrNotRunning)) return errors::Fail(ErrNotOnHost);
  if (errors::Is(err, hh::ErrHostClosing)) {
    awaitGone(sock, kGoneWait);
    return errors::Fail(spawn::ErrNoTurn);
  }
  return r;
}

// A bounded call; a gone host is skipped by the caller.
errors::Result<hh::Reply> Bounded(const std::string& sock, std::chrono::nanoseconds limit, const hh::Request& req) {
  return callHost(sock, limit, req);
}

// The same gone-or-not-running test as in PromptOn, for bounded calls whose errors are not
// converted.
bool Skip(const errors::Error& err) { return session::HolderIsGone(err) || errors::Is(err, hh::ErrNotRunning); }

// Maps the host's permission errors to the spawn errors callers match on; any other error is
// returned unchanged.
errors::Error AnswerErr(const errors::Error& err) {
  static const std::pair<const errors::Error*, const errors::Error*> kMap[] = {
      {&hh::ErrNoSuchPermission, &spawn::ErrNoSuchPermission},
      {&hh::ErrPermissionClosed, &spawn::ErrPermissionClosed},
      {&hh::ErrPermissionAnswered, &spawn::ErrPermissionAnswered},
      {&hh::ErrOptionNotOffered, &spawn::ErrOptionNotOffered},
  };
  for (const auto& [from, to] : kMap) {
    if (errors::Is(err, *from)) return *to;
  }
  return err;
}

}  // namespace

errors::Result<Found> Hosts::acpRecord(std::string_view ref) const {
  auto f = newestNamed(ref);
  if (!f) return f;
  // A record that is not on the "acp" transport is refused with the ref added to the error.
  if (f->rec.transport != "acp") return errors::Fail(errors::WrapSuffix(spawn::ErrHarnessNotACP, ref));
  return f;
}

errors::Result<spawn::TurnResult> Hosts::Prompt(std::string_view ref, std::string_view message_id,
                                                std::string_view text) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  // An ended harness is answered from its record alone; no host is dialled.
  if (!isLive(f->rec)) return EndedResult(f->rec);
  return promptLive(ref, *f, message_id, text);
}

errors::Result<spawn::TurnResult> Hosts::BeginTurn(std::string_view ref, std::string_view message_id,
                                                   std::string_view text, const std::function<bool()>& start) const {
  // Read and settled once for the turn's start and its prompt. A host that
  // goes between the two is found by the prompt's own dial, and the turn is
  // then settled from the record read again.
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  if (!isLive(f->rec)) return EndedResult(f->rec);
  // start runs only once the record is live. When it returns false, no prompt is sent and the turn
  // is refused as ErrNoTurn.
  if (!start()) return errors::Fail(spawn::ErrNoTurn);
  return promptLive(ref, *f, message_id, text);
}

errors::Result<spawn::TurnResult> Hosts::promptLive(std::string_view ref, const Found& f, std::string_view message_id,
                                                    std::string_view text) const {
  hh::Request req{.op = "prompt", .name = f.rec.name, .message = std::string(message_id), .text = std::string(text)};
  // r starts as "not on this host", so an empty socket list is settled from the record like a
  // harness that no host holds.
  errors::Result<hh::Reply> r = errors::Fail(ErrNotOnHost);
  for (const auto& sock : SocketsOf(f)) {
    r = PromptOn(sock, req);
    // The loop stops at a reply or at any other error. For example, the ErrNoTurn that PromptOn
    // returns for a closing host ends the loop too.
    if (r || !errors::Is(r.error(), ErrNotOnHost)) break;
  }
  if (!r) {
    const auto& err = r.error();
    if (errors::Is(err, ErrNotOnHost)) {
      // Settled from the record, after settling a gone host's records.
      auto again = acpRecord(ref);
      if (!again) return errors::Fail(again.error());
      // A record that is still live but held by no host is refused as ErrNoTurn; an ended one
      // gives its recorded ending.
      if (isLive(again->rec)) return errors::Fail(spawn::ErrNoTurn);
      return EndedResult(again->rec);
    }
    if (errors::Is(err, hh::ErrTurnBusy) || errors::Is(err, hh::ErrNoTurn)) return errors::Fail(spawn::ErrNoTurn);
    if (errors::Is(err, hh::ErrNoReply)) {
      // The host went away during the turn.
      auto again = acpRecord(ref);
      // When the record cannot be read, is still live, or has no end reason, the turn is reported
      // as failed with "host-lost"; otherwise the recorded ending is used.
      if (!again || isLive(again->rec) || again->rec.end_reason.empty())
        return spawn::TurnResult{.State = "failed", .Reason = "host-lost", .Ended = "host-lost"};
      return EndedResult(again->rec);
    }
    return errors::Fail(err);
  }
  return spawn::TurnResult{
      .State = r->turn_state, .StopReason = r->stop_reason, .Reason = r->turn_reason, .Ended = r->turn_ended};
}

errors::Status Hosts::Cancel(std::string_view ref) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  // Cancelling an ended harness succeeds without contacting any host.
  if (!isLive(f->rec)) return errors::Ok();
  hh::Request req{.op = "cancel", .name = f->rec.name};
  for (const auto& sock : SocketsOf(*f)) {
    auto r = Bounded(sock, kBounded, req);
    // Gone hosts are skipped, and the first host that answers decides the result; when none
    // answers, Cancel still succeeds.
    if (!r && Skip(r.error())) continue;
    if (!r) return errors::Fail(r.error());
    return errors::Ok();
  }
  return errors::Ok();
}

std::pair<spawn::TurnResult, bool> Hosts::TurnEnded(std::string_view ref) const {
  auto f = acpRecord(ref);
  // Reports an ending only when the record can be read and the harness is no longer live.
  if (!f || isLive(f->rec)) return {{}, false};
  return {EndedResult(f->rec), true};
}

errors::Result<spawn::PermissionSnapshot> Hosts::Permissions(std::string_view ref, std::uint64_t after,
                                                             std::chrono::nanoseconds wait) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  if (!isLive(f->rec)) return errors::Fail(errors::WrapSuffix(spawn::ErrHarnessNotLive, ref));
  hh::Request req{.op = "permissions",
                  .name = f->rec.name,
                  .after = after,
                  .deadline_s = std::chrono::duration_cast<std::chrono::seconds>(wait).count()};
  for (const auto& sock : SocketsOf(*f)) {
    auto r = PromptOn(sock, req);
    if (!r && errors::Is(r.error(), ErrNotOnHost)) continue;
    if (!r) return errors::Fail(r.error());
    // A reply with no permissions text is treated as no reply.
    if (r->permissions.empty()) return errors::Fail(hh::ErrNoReply);
    hh::PermissionSnapshot snap;
    if (auto st = json::Unmarshal(r->permissions.text, snap); !st) return errors::Fail(st.error());
    spawn::PermissionSnapshot out{.Version = snap.version, .Ended = snap.ended};
    for (auto& e : snap.entries) {
      out.Entries.push_back(spawn::PermissionEntry{.ID = std::move(e.id),
                                                   .State = std::move(e.state),
                                                   .Request = std::move(e.request),
                                                   .Outcome = std::move(e.outcome),
                                                   .Option = std::move(e.option),
                                                   .By = std::move(e.by),
                                                   .Reason = std::move(e.reason)});
    }
    return out;
  }
  // ErrNoTurn when every socket said the harness is not on its host.
  return errors::Fail(spawn::ErrNoTurn);
}

errors::Status Hosts::Answer(std::string_view ref, const spawn::PermissionAnswer& answer) const {
  auto f = acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  if (!isLive(f->rec)) return errors::Fail(spawn::ErrPermissionClosed);
  hh::Request req{.op = "answer",
                  .name = f->rec.name,
                  .permission = answer.ID,
                  .option = answer.Option,
                  .refused = answer.Refused,
                  .reason = answer.Reason};
  // answered_by is sent only when By is not empty.
  if (!answer.By.empty()) req.answered_by = protocol::EndpointRef{.address = answer.By};
  for (const auto& sock : SocketsOf(*f)) {
    auto r = Bounded(sock, kBounded, req);
    if (!r && Skip(r.error())) continue;
    if (!r) return errors::Fail(AnswerErr(r.error()));
    return errors::Ok();
  }
  return errors::Fail(spawn::ErrPermissionClosed);
}

// Asks the live ACP harnesses of the listed agents, newest first. A quota refusal stops the search
// at once, and a reply without a quota fails with ErrNoQuota. Any other error moves on to the next
// socket and then the next harness. When nothing answers, the result is an empty optional.
errors::Result<std::optional<protocol::HarnessQuota>> Hosts::Quota(const std::vector<std::string>& agents) const {
  auto dirs = projectDirs();
  if (!dirs) return errors::Fail(dirs.error());
  std::vector<Found> live;
  for (const auto& [project, dir] : *dirs) {
    for (auto& f : readRecords(dir, project)) {
      if (!isLive(f.rec) || f.rec.transport != "acp") continue;
      if (std::find(agents.begin(), agents.end(), f.rec.agent) == agents.end()) continue;
      live.push_back(std::move(f));
    }
  }
  sortNewestFirst(live);
  for (const auto& f : live) {
    hh::Request req{.op = "quota", .name = f.rec.name};
    for (const auto& sock : SocketsOf(f)) {
      auto r = Bounded(sock, kQuotaCall, req);
      if (!r && errors::Is(r.error(), hh::ErrQuotaRefused)) return errors::Fail(r.error());
      if (!r) continue;
      if (!r->quota) return errors::Fail(ErrNoQuota);
      return std::optional<protocol::HarnessQuota>(std::move(*r->quota));
    }
  }
  return std::optional<protocol::HarnessQuota>();
}

std::optional<std::string> Hosts::ACPAncestorOf(pid_t pid) const {
  std::set<pid_t> ancestors;
  pid_t at = pid;
  // Collects at most 64 ancestors, stopping at a lookup failure or at pid 1 or below; pid itself
  // is never in the set.
  for (int i = 0; i < kMaxAncestors; ++i) {
    auto parent = parentOf(at);
    if (!parent || *parent <= 1) break;
    ancestors.insert(*parent);
    at = *parent;
  }
  if (ancestors.empty()) return std::nullopt;
  auto dirs = projectDirs();
  if (!dirs) return std::nullopt;
  for (const auto& [project, dir] : *dirs) {
    for (const auto& f : readRecords(dir, project)) {
      // The first live ACP record whose program_pid is one of the ancestors, in the order projects
      // and records are read, is returned as "project/name", but only if its host lists it as a
      // leader.
      if (!ancestors.contains(pid_t(f.rec.program_pid)) || f.rec.transport != "acp" || !isLive(f.rec)) continue;
      if (hostListsLeader(dir, f.rec)) return f.rec.project + "/" + f.rec.name;
    }
  }
  return std::nullopt;
}

}  // namespace vormel::tenant::harness
