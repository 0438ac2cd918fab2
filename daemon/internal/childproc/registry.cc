/*
 * Keeps at most one child process per account and hands client connections to it. ChildFor gets a
 * child: BeginSpawn, under mu_, returns a registered child, joins an attempt in flight, or refuses
 * on backoff or a cap. The attempt's owner runs spawn unlocked, and FinishSpawn registers the
 * child and starts ReapWhenLost, which evicts it once its control channel ends or the process
 * exits. Connections queue per account in lanes under lanesMu_. Each lane is drained in order by
 * one RunLane task, which calls Deliver to send the descriptor and its Handoff over the child's
 * control channel.
 */
#include "daemon/internal/childproc/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant_store/username.h"

namespace vormel::childproc {

using gofmt::Quote;

// Cap on the backoff table. When it is full, BeginSpawn drops the oldest unspawnable entry, or
// refuses if there is none.
std::size_t maxBackoffEntries = 4096;
const errors::Error ErrLaneBusy = errors::New("childproc: that user's hand-offs are busy");

Option WithInstanceID(std::string id) {
  return [id = std::move(id)](Registry& r) { r.instanceID_ = id; };
}
Option WithPrepare(Prepare p) {
  return [p = std::move(p)](Registry& r) { r.prepare_ = p; };
}
Option WithPayload(std::string path) {
  return [path = std::move(path)](Registry& r) { r.payload_ = path; };
}

Registry::Registry(std::initializer_list<Option> opts) : tasks_(context::Background()) {
  // The default spawn reads the option fields at each call, so options applied below still take
  // effect.
  spawn = [this](const context::Context& ctx, std::string_view account) {
    SpawnRequest req;
    req.account = std::string(account);
    req.instance_id = instanceID_;
    req.prepare = prepare_;
    req.payload = payload_;
    return Spawn(ctx, req);
  };
  now = [] { return std::chrono::system_clock::now(); };
  for (const auto& o : opts) o(*this);
  LogSpawnAllowPosture(tenant::policy::CurrentFiles().spawn_allow);
}

Registry::~Registry() {
  // The group is stopped before feeds are closed and channels shut down, and Wait then collects
  // its tasks, among them the reapers and drains of these children.
  tasks_.Stop();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [name, child] : children_) {
      child->CloseFeed();
      child->ShutdownConn();
    }
  }
  tasks_.Wait();
}

namespace {

// A name that can never have a child is answered exactly like a failed
// authentication; every other failure closes without a word.
void RefuseName(int fd, const errors::Error& err) {
  if (errors::Is(err, ErrNotSpawnable)) hello::WriteRefusal(fd);
  if (errors::Is(err, ErrLaneBusy)) hello::WriteBusy(fd);
}

void RefuseName(Stream& s, const errors::Error& err) {
  if (errors::Is(err, ErrNotSpawnable)) hello::WriteRefusal(s);
  if (errors::Is(err, ErrLaneBusy)) hello::WriteBusy(s);
}

// The text stays the message while ErrLaneBusy is wrapped alongside, so errors::Is finds it and
// RefuseName sends the busy reply.
errors::Error Busy(std::string text) { return errors::WrapAll(text, {errors::New(text), ErrLaneBusy}); }

std::chrono::milliseconds RoundMs(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

errors::Error BackoffRefusal(std::string_view account, std::chrono::nanoseconds elapsed, bool unspawnable) {
  auto e = RoundMs(elapsed);
  // With a 10 s window and an attempt 3.2 s ago, the text says 3.2 s ago and another 6.8 s.
  auto left = RoundMs(std::chrono::nanoseconds(kBackoffWindow) - elapsed);
  errors::Error err = errors::New(
      fmt::format("childproc: no child for {}: one was attempted {} ago and there is none; not retrying for another {}",
                  Quote(account), gotime::DurationString(e), gotime::DurationString(left)));
  return unspawnable ? Unspawnable(err) : err;
}

namespace {

void Tell(const Registry::Done& done, errors::Status st) {
  if (done) done(std::move(st));
}

}  // namespace

void Registry::Route(const context::Context& ctx, std::string_view account, int fd, std::string_view replay,
                     Done done) {
  if (fd < 0) {
    return Tell(done, errors::Fail(errors::New(fmt::format("childproc: route {}: nil connection", Quote(account)))));
  }
  // From here the File owns fd, so an early return closes the connection after any refusal has
  // been written to it.
  fdpass::File conn(fd, "route");
  if (auto v = tenant_store::ValidateUsername(account); !v) {
    errors::Error e = Unspawnable(errors::Wrap("childproc: route", v.error()));
    RefuseName(fd, e);
    return Tell(done, errors::Fail(e));
  }
  if (ctx.Done()) return Tell(done, errors::Fail(ctx.Err()));
  Handoff h;
  h.Replay = std::string(replay);
  // Peer uid and pid are read before queueing and travel in the record. Where they cannot be read,
  // their flags stay false.
  if (auto uid = peer_cred::FromConn(fd)) {
    h.PeerUID = static_cast<std::uint32_t>(*uid);
    h.HasPeerUID = true;
  }
  if (auto pid = peer_cred::PIDFromConn(fd)) {
    h.PeerPID = static_cast<std::uint32_t>(*pid);
    h.HasPeerPID = true;
  }
  std::string name(account);
  Waiting w{std::move(conn), std::move(h), done, std::chrono::steady_clock::now()};
  // Only a known uid gives a source, so all peers without one share the empty source. An owner,
  // uid 0 included, skips the non-owner limits in LaneRoom.
  if (w.handoff.HasPeerUID) {
    w.source = "uid " + std::to_string(w.handoff.PeerUID);
    w.owner = IsOwner(name, w.handoff.PeerUID);
  }
  // A busy refusal leaves w unmoved, so the connection gets the busy reply and closes as w goes
  // out of scope.
  if (auto st = Enqueue(name, w); !st) {
    RefuseName(fd, st.error());
    return Tell(done, st);
  }
}

errors::Result<fdpass::File> Registry::RouteStreamEnd(std::string_view account, std::string_view client_ip,
                                                      std::string_view replay, Done done) {
  if (auto v = tenant_store::ValidateUsername(account); !v) {
    return errors::Fail(Unspawnable(errors::Wrap("childproc: route", v.error())));
  }
  // The child is sent one end of a fresh session pair, and the caller relays the stream through
  // the other.
  auto pair = SessionSocketPair();
  if (!pair) return errors::Fail(pair.error());
  Handoff h;
  h.Replay = std::string(replay);
  h.ClientIP = std::string(client_ip);
  std::string name(account);
  Waiting w{std::move(pair->second), std::move(h), std::move(done), std::chrono::steady_clock::now()};
  // A stream's source is its client IP and it is never the owner, so it always counts against that
  // IP's share.
  w.source = "ip " + std::string(client_ip);
  if (auto st = Enqueue(name, w); !st) return errors::Fail(st.error());
  return std::move(pair->first);
}

errors::Status Registry::RouteStream(const context::Context& ctx, std::string_view account, Stream& stream,
                                     std::string_view client_ip, std::string_view replay) {
  auto end = RouteStreamEnd(account, client_ip, replay);
  if (!end) {
    RefuseName(stream, end.error());
    (void)stream.Close();
    return errors::Fail(end.error());
  }
  // A refused hand-off closes the child's end, which ends the relay.
  return Relay(ctx, stream, std::move(*end));
}

std::size_t Registry::Queued(std::string_view account) {
  std::lock_guard<std::mutex> l(lanesMu_);
  auto it = lanes_.find(std::string(account));
  return it == lanes_.end() ? 0 : it->second.queue.size();
}

bool Registry::IsOwner(const std::string& account, std::uint32_t uid) {
  if (uid == 0) return true;  // the operator is no foreign peer
  // A running child answers from its uid. Otherwise the account database is asked, and any lookup
  // failure counts as not the owner.
  if (auto c = Current(account)) return c->UID() == uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  return ::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
         found->pw_uid == uid;
}

namespace {

// Whether the lane has room for one more of q's source.
bool LaneRoom(std::size_t queued, std::size_t others, std::size_t of_source, bool owner) {
  // Owners may fill the queue; others must leave kLaneReserve places for them and hold at most
  // kLaneShare per source. Were the limit 16, the reserve 4 and the share 2: a source with 2
  // waiting is refused, and once 12 others wait, only owners get in, up to 16.
  if (queued >= kMaxLaneQueue) return false;
  if (owner) return true;
  return others < kMaxLaneQueue - kLaneReserve && of_source < kLaneShare;
}

}  // namespace

errors::Status Registry::Enqueue(const std::string& account, Waiting& q) {
  std::lock_guard<std::mutex> l(lanesMu_);
  auto it = lanes_.find(account);
  // An existing lane already has a RunLane task, so the entry is only queued and counted.
  if (it != lanes_.end()) {
    Lane& lane = it->second;
    auto src = lane.by_source.find(q.source);
    if (!LaneRoom(lane.queue.size(), lane.others, src == lane.by_source.end() ? 0 : src->second, q.owner)) {
      return errors::Fail(Busy(fmt::format(
          "childproc: route {}: {} connections already wait for that user's child ({} of them from {}); refusing "
          "rather than queueing another",
          Quote(account), lane.queue.size(), src == lane.by_source.end() ? 0 : src->second,
          q.owner            ? "the user itself"
          : q.source.empty() ? "an unknown peer"
                             : q.source)));
    }
    // Only non-owners are counted; RunLane undoes exactly these counts when it pops the entry.
    if (!q.owner) {
      ++lane.others;
      ++lane.by_source[q.source];
    }
    lane.queue.push_back(std::move(q));
    return errors::Ok();
  }
  if (lanes_.size() >= kMaxLanes) {
    return errors::Fail(Busy(
        fmt::format("childproc: route {}: hand-offs to {} users' children are under way; refusing until that subsides",
                    Quote(account), lanes_.size())));
  }
  Lane& lane = lanes_[account];
  if (!q.owner) {
    ++lane.others;
    ++lane.by_source[q.source];
  }
  lane.queue.push_back(std::move(q));
  // Lanes change only under lanesMu_, and RunLane erases a lane in the same locked step that finds
  // it empty, so every lane in lanes_ has a task that will still see it.
  auto started = tasks_.Go([this, account](const context::Context& c) { RunLane(c, account); });
  if (!started) {
    lanes_.erase(account);  // closes the connection
    return errors::Fail(errors::Wrap(fmt::format("childproc: route {}", Quote(account)), started.error()));
  }
  return errors::Ok();
}

void Registry::RunLane(const context::Context& ctx, const std::string& account) {
  for (;;) {
    std::optional<Waiting> q;
    {
      std::lock_guard<std::mutex> l(lanesMu_);
      auto it = lanes_.find(account);
      if (it == lanes_.end()) return;
      if (it->second.queue.empty()) {
        lanes_.erase(it);
        return;
      }
      Lane& lane = it->second;
      // The entry is taken under the lock and handled outside it, so connections keep queueing
      // while a delivery, possibly a spawn, runs.
      q = std::move(lane.queue.front());
      lane.queue.pop_front();
      if (!q->owner) {
        --lane.others;
        if (auto src = lane.by_source.find(q->source); src != lane.by_source.end() && --src->second == 0) {
          lane.by_source.erase(src);
        }
      }
    }
    errors::Status st;
    // Once the group stops, each remaining entry is failed in turn without a reply.
    if (ctx.Done()) {
      st = errors::Fail(errors::Wrap(fmt::format("childproc: route {}", Quote(account)), ctx.Err()));
    } else if (std::chrono::steady_clock::now() - q->since > kLaneWait) {
      // Its client has long given up on an answer.
      st = errors::Fail(Busy(fmt::format("childproc: route {}: waited over {} for that user's child", Quote(account),
                                         gotime::DurationString(kLaneWait))));
      RefuseName(q->conn.fd(), st.error());
    } else {
      st = Deliver(ctx, account, *q);
    }
    // This side's copy is closed in every case; after a successful send the child has its own
    // descriptor.
    q->conn.Close();
    Tell(q->done, std::move(st));
  }
}

errors::Status Registry::Deliver(const context::Context& ctx, const std::string& account, Waiting& q) {
  const int fd = q.conn.fd();
  auto child = ChildFor(ctx, account);
  if (!child) {
    RefuseName(fd, child.error());
    return errors::Fail(child.error());
  }
  errors::Status sent;
  {
    // sendMu keeps one hand-off at a time on the channel. Old receipts are cleared first, so the
    // receipt awaited after sending belongs to this connection.
    std::lock_guard<std::mutex> l((*child)->sendMu);
    (*child)->ClearStaleReceipts();
    sent = SendConn((*child)->Conn(), fd, q.handoff);
    if (sent) (*child)->AwaitHandoffReceipt();
  }
  if (!sent) {
    // Only ErrControlChannel evicts; a refusal such as an oversized replay leaves the child
    // registered.
    EvictOnBrokenChannel(account, *child, sent.error());
    return errors::Fail(errors::Wrap(fmt::format("childproc: route to {}'s child", Quote(account)), sent.error()));
  }
  return errors::Ok();
}

errors::Status Registry::Ensure(const context::Context& ctx, std::string_view account) {
  if (auto v = tenant_store::ValidateUsername(account); !v) {
    return errors::Fail(errors::Wrap("childproc: ensure", v.error()));
  }
  auto c = ChildFor(ctx, account);
  if (!c) return errors::Fail(c.error());
  return errors::Ok();
}

std::shared_ptr<Child> Registry::Current(std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = children_.find(std::string(account));
  return it == children_.end() ? nullptr : it->second;
}

std::uint64_t Registry::SpawnID(std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = spawnIDs_.find(std::string(account));
  return it == spawnIDs_.end() ? 0 : it->second;
}

int Registry::Waiters(std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = inflight_.find(std::string(account));
  return it == inflight_.end() ? 0 : it->second->waiters;
}

void Registry::ForEachChild(const std::function<void(const std::string&, const std::shared_ptr<Child>&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [name, child] : children_) fn(name, child);
}

errors::Result<std::shared_ptr<Child>> Registry::ChildFor(const context::Context& ctx, std::string_view account_view) {
  std::string account(account_view);
  Begin b = BeginSpawn(account);
  if (b.current) return b.current;
  if (b.refusal) return errors::Fail(b.refusal);
  if (b.wait) {
    // Neither the context nor a timer ends this wait: the start itself is
    // bounded, and every waiter gets the owner's outcome.
    std::unique_lock<std::mutex> l(mu_);
    b.wait->cv.wait(l, [&] { return b.wait->done; });
    if (b.wait->err) return errors::Fail(b.wait->err);
    return b.wait->child;
  }
  // The owner spawns without mu_. FinishSpawn updates the registry before the outcome is posted
  // and waiters are woken, so later callers find the child or the backoff entry instead.
  auto outcome = FinishSpawn(account, spawn(ctx, account));
  std::lock_guard<std::mutex> l(mu_);
  if (outcome) {
    b.own->child = *outcome;
  } else {
    b.own->err = outcome.error();
  }
  b.own->done = true;
  b.own->cv.notify_all();
  return outcome;
}

Registry::Begin Registry::BeginSpawn(const std::string& account) {
  std::lock_guard<std::mutex> l(mu_);
  Begin b;
  // The checks run in order: a live child wins, then joining an attempt in flight, then backoff,
  // the in-flight cap and the table size.
  if (auto it = children_.find(account); it != children_.end()) {
    b.current = it->second;
    return b;
  }
  if (auto it = inflight_.find(account); it != inflight_.end()) {
    // The waiter count belongs to the attempt and disappears with it when FinishSpawn removes it
    // from inflight_.
    if (it->second->waiters < kMaxWaiters) {
      ++it->second->waiters;
      b.wait = it->second;
      return b;
    }
    b.refusal = errors::New(fmt::format(
        "childproc: no child for {}: {} callers are already waiting on that user's child resolution; refusing "
        "rather than parking another pre-auth connection on it",
        Quote(account), it->second->waiters));
    return b;
  }
  const auto t = now();
  const std::string* oldest_unspawnable = nullptr;
  std::chrono::system_clock::time_point oldest_when{};
  // One pass drops entries past kBackoffWindow and finds the oldest unspawnable one, the first to
  // go if the table is full.
  for (auto it = lastSpawn_.begin(); it != lastSpawn_.end();) {
    if (t - it->second.when >= kBackoffWindow) {
      it = lastSpawn_.erase(it);
      continue;
    }
    if (it->second.unspawnable && (oldest_unspawnable == nullptr || it->second.when < oldest_when)) {
      oldest_unspawnable = &it->first;
      oldest_when = it->second.when;
    }
    ++it;
  }
  if (auto it = lastSpawn_.find(account); it != lastSpawn_.end()) {
    // Any attempt inside the window, failed or successful, blocks a new one. A live child was
    // returned above, so this bites once that child is gone.
    b.refusal = BackoffRefusal(account, t - it->second.when, it->second.unspawnable);
    return b;
  }
  if (spawning_ >= kMaxInflight) {
    b.refusal = errors::New(fmt::format(
        "childproc: no child for {}: {} child resolutions are already in flight; refusing rather than queueing a "
        "pre-auth account lookup",
        Quote(account), spawning_));
    return b;
  }
  // Entries for names that reached real accounts are never dropped early; with no unspawnable
  // entry to drop, the call is refused.
  if (lastSpawn_.size() >= maxBackoffEntries) {
    if (oldest_unspawnable != nullptr) {
      lastSpawn_.erase(*oldest_unspawnable);
    } else {
      b.refusal = errors::New(fmt::format(
          "childproc: no child for {}: {} names that reached real accounts have been attempted inside the last {}; "
          "refusing until that subsides",
          Quote(account), lastSpawn_.size(), gotime::DurationString(kBackoffWindow)));
      return b;
    }
  }
  // The attempt is recorded before spawning; FinishSpawn marks it unspawnable if spawn fails with
  // ErrNotSpawnable.
  lastSpawn_[account] = BackoffEntry{t, false};
  b.own = std::make_shared<Attempt>();
  inflight_[account] = b.own;
  ++spawning_;
  return b;
}

errors::Result<std::shared_ptr<Child>> Registry::FinishSpawn(const std::string& account,
                                                             errors::Result<std::shared_ptr<Child>> outcome) {
  std::unique_lock<std::mutex> l(mu_);
  inflight_.erase(account);
  --spawning_;
  if (!outcome) {
    if (errors::Is(outcome.error(), ErrNotSpawnable)) {
      if (auto it = lastSpawn_.find(account); it != lastSpawn_.end()) it->second.unspawnable = true;
    }
    l.unlock();
    return errors::Fail(errors::Wrap(fmt::format("childproc: no child for {}", Quote(account)), outcome.error()));
  }
  std::shared_ptr<Child> child = *outcome;
  // A child counts only with a control channel. Its spawn ID rises by one (the first spawn gives
  // 1, and SpawnID answers 0 before any).
  if (child && child->HasConn()) {
    children_[account] = child;
    std::uint64_t id = ++spawnIDs_[account];
    auto started = tasks_.Go([this, account, child](const context::Context& c) { ReapWhenLost(c, account, child); });
    (void)started;
    log::Info("childproc: child ready", {{"user", account}, {"pid", child->Pid()}, {"spawn_id", id}});
    return child;
  }
  l.unlock();
  if (child) {
    child->CloseFeed();
    child->KillAndReap();
    return errors::Fail(errors::New(
        fmt::format("childproc: no child for {}: spawner returned a child with no control channel", Quote(account))));
  }
  return errors::Fail(errors::New(fmt::format("childproc: no child for {}: spawner returned nothing", Quote(account))));
}

void Registry::ReapWhenLost(const context::Context& ctx, std::string account, std::shared_ptr<Child> child) {
  struct Lost {
    std::mutex mu;
    std::condition_variable cv;
    bool lost = false;
  };
  auto lost = std::make_shared<Lost>();
  // Either watcher marks the child lost: the drain task when the control channel ends, the exit
  // task once the process is reaped.
  auto mark = [lost] {
    std::lock_guard<std::mutex> l(lost->mu);
    lost->lost = true;
    lost->cv.notify_all();
  };
  (void)tasks_.Go([child, mark](const context::Context& c) {
    child->DrainControlChannel(c);
    mark();
  });
  if (child->Pid() > 0) {
    (void)tasks_.Go([child, mark](const context::Context& c) {
      // When WaitExit fails, this watcher neither logs nor marks, and the drain task decides.
      if (!child->WaitExit(c)) return;
      auto w = child->Wait();
      log::Info("childproc: child exited",
                {{"user", child->Username()}, {"pid", child->Pid()}, {"wait", w ? errors::Error() : w.error()}});
      mark();
    });
  }
  {
    std::unique_lock<std::mutex> l(lost->mu);
    while (!lost->lost && !ctx.Done()) lost->cv.wait_for(l, std::chrono::milliseconds(200));
    if (!lost->lost) return;
  }
  Evict(account, child);
  child->ShutdownConn();
  log::Info("childproc: child lost", {{"user", account}, {"pid", child->Pid()}});
}

bool Registry::Evict(std::string_view account, const std::shared_ptr<Child>& child) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = children_.find(std::string(account));
  // The pointer comparison means an old child's eviction does nothing once a newer child holds the
  // name; false means nothing was removed.
  if (it == children_.end() || it->second != child) return false;
  children_.erase(it);
  child->CloseFeed();
  return true;
}

void Registry::EvictOnBrokenChannel(std::string_view account, const std::shared_ptr<Child>& child,
                                    const errors::Error& err) {
  if (errors::Is(err, ErrControlChannel)) Evict(account, child);
}

}  // namespace vormel::childproc
