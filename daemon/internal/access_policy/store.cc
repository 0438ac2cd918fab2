/*
 * Keeps an account's issued grants in memory in issued_, guarded by mu_, and fetches the standing
 * grants afresh from Standing on each call. The constructor loads the issued file once; after
 * that, every change to issued_ goes back to disk through file_. Issue saves before it changes
 * memory, while Revoke and EndProject erase first and then save through SaveRemoval, which falls
 * back to discarding the file. Decide, Use and List all read through Live, which also prunes
 * expired issued grants from memory as it goes.
 */
#include "daemon/internal/access_policy/store.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"

namespace vormel::access_policy {

// Sentinel errors. FixUntil, Issue and SaveRemoval wrap them with %w, so callers can still match
// them with errors::Is under the added detail.
const errors::Error ErrOnlyPersonGrants = errors::New("only a person can grant");
const errors::Error ErrGrantNotFound = errors::New("grant not found");
const errors::Error ErrStandingGrantEnds =
    errors::New("a standing grant ends only when its line leaves ~/.config/vormel/grants");
const errors::Error ErrUntilNotFuture = errors::New("grant until is not in the future");
const errors::Error ErrGrantNotRecorded = errors::New("grant not issued: it could not be recorded");
const errors::Error ErrEndNotRecorded =
    errors::New("grant ended now, but the end could not be recorded: it may return at vormeld restart");

namespace {

std::string Stamp(std::chrono::system_clock::time_point t) { return gotime::UTCStamp(t); }

// Turns a request's until into its stored form. Empty or "project-end" gives "project-end". A
// duration gives now plus that duration as a UTC stamp, so "90m" gives the stamp ninety minutes
// after now. Any other value must be an RFC 3339 time strictly after now, and it is stamped again
// in UTC.
errors::Result<std::string> FixUntil(const std::string& until, std::chrono::system_clock::time_point now) {
  if (until.empty() || until == "project-end") return std::string("project-end");
  // The duration parse comes first, so any text that parses as a duration never reaches the RFC
  // 3339 parse.
  if (auto d = gotime::ParseDuration(until)) {
    return Stamp(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(*d));
  }
  auto t = gotime::ParseRFC3339(until);
  if (!t) return errors::Fail(gofmt::Errorf("%w: until %q", protocol::ErrInvalidGrant, until));
  // The test is strict, so an until equal to now is refused as not in the future.
  if (!(gotime::Time::FromSystem(now) < *t)) return errors::Fail(gofmt::Errorf("%w: %s", ErrUntilNotFuture, until));
  return gotime::UTCStamp(*t);
}

}  // namespace

// Missing parts fall back: the system clock, no standing grants, or no file. Only grants that are
// live when the store is built get loaded.
Store::Store(std::shared_ptr<Standing> standing, std::shared_ptr<Issued> file, Clock clock)
    : standing_(std::move(standing)), file_(std::move(file)), now_(std::move(clock)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (file_) {
    auto now = now_();
    for (auto& g : file_->Load()) {
      // Entries marked standing are skipped even if the file holds them; standing grants come only
      // from standing_.
      if (!g.standing && IsLive(g, now)) issued_.push_back(std::move(g));
    }
  }
}

std::vector<protocol::Grant> Store::StandingGrants() {
  return standing_ ? standing_->Grants() : std::vector<protocol::Grant>{};
}

// With no file every save succeeds as a no-op, so the store still works in memory alone.
errors::Status Store::Save(const std::vector<protocol::Grant>& grants) {
  return file_ ? file_->Save(grants) : errors::Ok();
}

// Issued grants come first, then standing ones, all judged at one instant. The List and Decide
// tests depend on this order.
std::vector<protocol::Grant> Store::Live() {
  auto now = now_();
  std::vector<protocol::Grant> out;
  {
    std::lock_guard lock(mu_);
    // The pruning changes only memory; the next save of issued_ leaves the pruned grants out of
    // the file.
    std::erase_if(issued_, [&](const protocol::Grant& g) { return !IsLive(g, now); });
    out = issued_;
  }
  // Outside mu_: the standing file has a lock of its own.
  for (auto& g : StandingGrants()) {
    if (IsLive(g, now)) out.push_back(std::move(g));
  }
  return out;
}

// Only decides; nothing is recorded here.
Decision Store::Decide(std::string_view kind, const Party& from, const Party& to) {
  auto grants = Live();
  return access_policy::Decide(kind, grants, now_(), from, to);
}

// Nothing is saved if the decision names no grant, or names one that is not in issued_, such as a
// standing grant.
Decision Store::Use(std::string_view kind, const Party& from, const Party& to) {
  Decision d = Decide(kind, from, to);
  if (d.grant.empty()) return d;
  std::string stamp = Stamp(now_());
  std::lock_guard lock(mu_);
  for (auto& g : issued_) {
    if (g.id != d.grant) continue;
    // A repeat use with the same stamp writes nothing, which saves a disk write on every call
    // within one second.
    if (g.used_at == stamp) break;
    g.used_at = stamp;
    // A failed save is only logged. The decision stands, and used_at stays updated in memory.
    if (auto st = Save(issued_); !st)
      log::Warn("vormeld: grant use not recorded", {{"grant", g.id}, {"err", st.error()}});
    break;
  }
  return d;
}

// The checks run in order: a person issuer, a valid request, then a valid until. The first failure
// returns before anything is built or saved.
errors::Result<protocol::Grant> Store::Issue(const Party& issuer, const protocol::GrantNewRequest& req) {
  if (!issuer.IsPerson()) return errors::Fail(ErrOnlyPersonGrants);
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto now = now_();
  auto until = FixUntil(req.until, now);
  if (!until) return errors::Fail(until.error());
  protocol::Grant g;
  g.id = protocol::NewID(now);
  g.issuer = protocol::EndpointRef{issuer.Address, ""};
  g.agent = req.agent;
  g.target = req.target;
  g.why = req.why;
  g.kinds = KindsOrDefault(req.kinds);
  g.until = *until;
  g.at = Stamp(now);
  // The lock covers both the save and the push, so two concurrent issues cannot drop each other's
  // grant from the file.
  std::lock_guard lock(mu_);
  if (file_) {
    auto next = issued_;
    next.push_back(g);
    // A grant counts only once it is on disk.
    if (auto st = file_->Save(next); !st) return errors::Fail(gofmt::Errorf("%w: %w", ErrGrantNotRecorded, st.error()));
  }
  // This is reached only after a successful save, or when there is no file at all. A failed save
  // leaves issued_ untouched, so the grant never takes effect.
  issued_.push_back(g);
  return g;
}

// Called with mu_ held, after the ended grants have left issued_. It saves what remains. If that
// save fails, it discards the whole file and reports the remaining grants as Dropped. If the
// discard fails too, the result is still a success, and NotRecorded joins both errors: a save
// error "read-only" and a discard error "busy" give "…restart: read-only\nbusy".
errors::Result<Removal> Store::SaveRemoval(std::vector<protocol::Grant> ended) {
  Removal r;
  r.Ended = std::move(ended);
  if (!file_) return r;
  auto saved = file_->Save(issued_);
  if (saved) return r;
  log::Warn("vormeld: ended grants not recorded; dropping the issued grants file", {{"err", saved.error()}});
  // Without the file no ended grant can come back after a restart.
  auto discarded = file_->Discard();
  if (discarded) {
    r.Dropped = issued_;
    return r;
  }
  log::Error("vormeld: issued grants file could not be dropped; an ended grant may return at restart",
             {{"err", discarded.error()}});
  errors::Error both =
      errors::WrapAll(saved.error().Text() + "\n" + discarded.error().Text(), {saved.error(), discarded.error()});
  r.NotRecorded = gofmt::Errorf("%w: %w", ErrEndNotRecorded, both);
  return r;
}

// Any issued grant with the id can be revoked, even one that has expired but not yet been pruned.
errors::Result<Removal> Store::Revoke(const Party& party, std::string_view id) {
  if (!party.IsPerson()) return errors::Fail(ErrOnlyPersonGrants);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(issued_.begin(), issued_.end(), [&](const protocol::Grant& g) { return g.id == id; });
    if (it != issued_.end()) {
      protocol::Grant ended = *it;
      ended.revoked_at = Stamp(now_());
      issued_.erase(it);
      return SaveRemoval({std::move(ended)});
    }
  }
  // The standing grants are checked only after mu_ is released, and only to pick the right error;
  // a standing grant is never removed here.
  for (const auto& g : StandingGrants()) {
    if (g.id == id) return errors::Fail(ErrStandingGrantEnds);
  }
  return errors::Fail(ErrGrantNotFound);
}

// A grant ends when the project of its agent equals the given one; the target plays no part. Ended
// keeps the order of issued_.
errors::Result<Removal> Store::EndProject(std::string_view project) {
  std::lock_guard lock(mu_);
  std::vector<protocol::Grant> ended;
  std::string stamp = Stamp(now_());
  std::erase_if(issued_, [&](const protocol::Grant& g) {
    std::string p = AgentProject(g.agent);
    // An agent with no project never matches, even when project is empty.
    if (p.empty() || p != project) return false;
    ended.push_back(g);
    ended.back().revoked_at = stamp;
    return true;
  });
  // With no match, nothing is saved and the Removal is empty.
  if (ended.empty()) return Removal{};
  return SaveRemoval(std::move(ended));
}

// Persons see every live grant. Anyone else sees only the grants whose agent they match, in the
// order Live gives.
std::vector<protocol::Grant> Store::List(const Party& party) {
  auto grants = Live();
  if (party.IsPerson()) return grants;
  std::erase_if(grants, [&](const protocol::Grant& g) { return !MatchesAgent(g, party); });
  return grants;
}

}  // namespace vormel::access_policy
