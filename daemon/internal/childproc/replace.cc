// Replacing every live child with one started from the payload as it now
// is: the guard's payload swap. Only the guard calls it, so only the guard
// links it.
#include <signal.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/childproc/registry.h"

namespace vormel::childproc {

// Returned, wrapped with the account name, while another Replace for the same account is between
// BeginReplace and EndReplace. ReplaceLive treats it as a skip rather than a failure.
const errors::Error ErrReplaceInFlight = errors::New("childproc: a replace is already in flight for this user");

namespace {

// A start that is not kept: no samples, no process, no control socket.
void DiscardCandidate(const std::shared_ptr<Child>& c) {
  // Accepts an empty pointer, so Replace can discard whatever the start returned without checking
  // it first. The candidate's feed is closed, then its process is killed and reaped, then its
  // connection is shut down.
  if (!c) return;
  c->CloseFeed();
  c->KillAndReap();
  c->ShutdownConn();
}

}  // namespace

// Copies the names under the lock and sorts them outside it. std::string ordering is byte order,
// so "Bob" sorts before "alice". The result is a snapshot: children added after this call are not
// part of the pass.
std::vector<std::string> Registry::LiveUsers() {
  std::vector<std::string> users;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, child] : children_) users.push_back(name);
  }
  std::sort(users.begin(), users.end());
  return users;
}

// Has three outcomes: ErrReplaceInFlight when the account is already marked; an empty pointer,
// with no mark set, when the account has no child; otherwise it marks the account and returns the
// current child, which Flip later compares against.
errors::Result<std::shared_ptr<Child>> Registry::BeginReplace(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  if (replacing_.contains(account)) return errors::Fail(gofmt::Errorf("%w: %q", ErrReplaceInFlight, account));
  auto it = children_.find(account);
  if (it == children_.end()) return std::shared_ptr<Child>();
  replacing_.insert(account);
  return it->second;
}

void Registry::EndReplace(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  replacing_.erase(account);
}

// Swaps only if the account's entry still holds old. If the entry was evicted or replaced
// meanwhile, it returns false and changes nothing. On success it starts a task that reaps fresh
// when it is lost, closes old's feed and bumps the spawn ID, for example from 1 to 2 on a first
// replace.
bool Registry::Flip(const std::string& account, const std::shared_ptr<Child>& old,
                    const std::shared_ptr<Child>& fresh) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = children_.find(account);
  if (it == children_.end() || it->second != old) return false;
  it->second = fresh;
  (void)tasks_.Go([this, account, fresh](const context::Context& c) { ReapWhenLost(c, account, fresh); });
  old->CloseFeed();
  std::uint64_t id = ++spawnIDs_[account];
  log::Info("childproc: child replaced; the previous one is faded",
            {{"user", account}, {"pid", fresh->Pid()}, {"previous_pid", old->Pid()}, {"spawn_id", id}});
  return true;
}

// Marks the account, starts a candidate, checks that it has a control channel, flips it in and
// then sends SIGTERM to the old child. An empty result with success means there was no child to
// replace, or the child disappeared during the start.
errors::Result<std::shared_ptr<Child>> Registry::Replace(const context::Context& ctx, const std::string& account) {
  auto old = BeginReplace(account);
  if (!old) return errors::Fail(old.error());
  if (!*old) return std::shared_ptr<Child>();
  // The destructor clears the in-flight mark on every return after this point, including failures.
  // It holds a reference to the account parameter, which outlives the guard.
  struct End {
    Registry* r;
    const std::string& a;
    ~End() { r->EndReplace(a); }
  } end{this, account};
  // The ordinary start's limits (back-off, starts in flight, waiters) are
  // for callers at the door; a swap goes straight to the start.
  errors::Result<std::shared_ptr<Child>> made =
      ctx.Done() ? errors::Result<std::shared_ptr<Child>>(errors::Fail(ctx.Err())) : spawn(ctx, account);
  // An ended context fails here without spawn being called. It is wrapped like a start failure,
  // e.g. "...failed its doctor: context canceled".
  if (!made) {
    return errors::Fail(
        gofmt::Errorf("childproc: replace %q: the new child failed its doctor: %w", account, made.error()));
  }
  auto fresh = *made;
  if (!fresh || !fresh->HasConn()) {
    DiscardCandidate(fresh);
    return errors::Fail(gofmt::Errorf("childproc: replace %q: the spawner returned no control channel", account));
  }
  // A false result means the old child was removed during the start. The candidate is discarded,
  // so the account is left without a child instead of being brought back.
  if (!Flip(account, *old, fresh)) {
    DiscardCandidate(fresh);
    log::Info("childproc: replace dropped: the child it was replacing is already gone", {{"user", account}});
    return std::shared_ptr<Child>();
  }
  // The signal is sent only after the flip, so the registry already routes to fresh. Its result is
  // ignored.
  if ((*old)->Pid() > 0) (void)osys::Kill((*old)->Pid(), SIGTERM);  // it may have ended meanwhile
  return fresh;
}

// Replaces accounts one at a time in sorted order. ErrNotSpawnable and ErrReplaceInFlight only log
// and move on. Any other error ends the pass, and accounts already moved stay moved and are named
// in the error, e.g. "...boom; already on the new payload until their child restarts: a (pid -1)".
errors::Status Registry::ReplaceLive(const context::Context& ctx) {
  std::vector<std::string> moved;
  for (const auto& account : LiveUsers()) {
    auto got = Replace(ctx, account);
    if (!got) {
      if (errors::Is(got.error(), ErrNotSpawnable) || errors::Is(got.error(), ErrReplaceInFlight)) {
        log::Warn("childproc: replace skipped; the user's current child keeps serving",
                  {{"user", account}, {"err", got.error()}});
        continue;
      }
      if (moved.empty()) return errors::Fail(got.error());
      std::string names;
      for (const auto& m : moved) names += (names.empty() ? "" : ", ") + m;
      return errors::Fail(
          gofmt::Errorf("%w; already on the new payload until their child restarts: %s", got.error(), names));
    }
    // An empty result is not counted as moved.
    if (*got) moved.push_back(fmt::format("{} (pid {})", account, (*got)->Pid()));
  }
  return errors::Ok();
}

}  // namespace vormel::childproc
