// The broker's side of the link book: what happens in the broker (a
// session's creator, a harness's starter, messages and grants in the
// history, loop claims, follow holds, who is attached) becomes links between
// endpoint addresses, links whose session or harness is gone are ended, and
// each caller sees only the links it may. The book itself knows nothing of
// sessions or rules; everything reaches it as address strings.
#include <algorithm>

#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/harness.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

// The store is copied into the book's config when Links() first builds the book, so this option
// must be applied before that.
Option WithLinkStore(std::shared_ptr<link_book::Store> store) {
  return [s = std::move(store)](Broker& b) { b.link_store_ = s; };
}

namespace {

// Prefix that marks an attach key as a harness's; the rest of the key is the harness ref.
constexpr std::string_view kHarnessKey = "harness:";

// What a read decision is asked about: the address without its
// user@box/ head, and a wildcard over a project's harnesses as the project.
std::string ReadableRef(std::string_view address) {
  std::string_view rest = address;
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    if (address.substr(0, slash).find('@') != std::string_view::npos)
      rest = address.substr(slash + 1);
    else
      return std::string(address);
  }
  if (rest.starts_with("h:") && rest.size() > 4 && rest.ends_with("/*")) {
    return "project:" + std::string(rest.substr(2, rest.size() - 4));
  }
  return std::string(rest);
}

// A link is visible when either end is the caller's own address or the caller may read either end.
// With a null can_read only the caller's own ends count.
LinkPredicate VisibleTo(const std::string& caller, std::function<bool(std::string_view)> can_read) {
  return [caller, can_read = std::move(can_read)](const protocol::Link& l) {
    for (const auto* a : {&l.from.address, &l.to.address}) {
      if (*a == caller) return true;
      if (can_read && can_read(ReadableRef(*a))) return true;
    }
    return false;
  };
}

// A person of this account, reaching in from its own uid.
bool SeesEveryLink(const access_policy::Party& caller) { return caller.IsPerson() && !caller.ForeignUID; }

}  // namespace

// Builds the book once, thread-safe through call_once. Its clock turns the broker's Now() seconds
// into a time point, and it takes the store set by WithLinkStore.
link_book::Book& Broker::Links() {
  std::call_once(links_once_, [this] {
    link_book::Config cfg;
    cfg.Now = [this] { return link_book::Clock::time_point(std::chrono::seconds(Now())); };
    cfg.Store = link_store_;
    cfg.Max = link_book::DefaultMax;
    links_ = std::make_unique<link_book::Book>(std::move(cfg));
  });
  return *links_;
}

void Broker::LoadLinks() {
  // A failed load is only logged.
  if (auto st = Links().Load(); !st) {
    log::Warn("vormeld: link file not loaded yet; retried at the next save", {{"user", user_}, {"err", st.error()}});
  }
}

// Composes an own endpoint address. The box comes from host_fp_, else from hint when hint is an
// own-account canonical address, else from the box learned earlier. Without any box, or when the
// result does not parse as canonical, it gives nullopt and callers record no link.
std::optional<std::string> Broker::LinkAddress(std::string_view tag, std::string_view name, std::string_view hint) {
  std::string box = host_fp_;
  if (box.empty()) {
    if (auto a = protocol::ParseCanonicalAddress(hint); a && a->User == user_) box = a->Box;
  }
  if (box.empty()) {
    std::lock_guard lock(links_mu_);
    box = links_box_;
  }
  if (box.empty()) return std::nullopt;
  protocol::Address a{.User = user_, .Box = box, .Tag = std::string(tag), .Name = std::string(name)};
  auto text = a.String();
  if (!protocol::ParseCanonicalAddress(text)) return std::nullopt;
  return text;
}

// Only the first own-account box is kept; later ones are ignored.
void Broker::LearnBox(std::string_view address) {
  auto a = protocol::ParseCanonicalAddress(address);
  if (!a || a->User != user_ || a->Box.empty()) return;
  std::lock_guard lock(links_mu_);
  if (links_box_.empty()) links_box_ = a->Box;
}

void Broker::NoteCreated(std::string_view creator, std::string_view sid) {
  // Learning first lets later calls with no usable hint still find a box.
  LearnBox(creator);
  if (auto to = LinkAddress("s", sid, creator)) Links().Open("created", creator, *to, "");
}

void Broker::NoteStarted(const std::optional<protocol::EndpointRef>& starter, std::string_view ref) {
  if (!starter || ref.empty()) return;
  LearnBox(starter->address);
  if (auto to = LinkAddress("h", ref, starter->address)) Links().Open("started", starter->address, *to, "");
}

void Broker::ObserveHistory(const protocol::HistoryEntry& entry) {
  if (entry.type == "message" && entry.message) {
    Links().Message(entry.message->from.address, entry.message->to.address, entry.message->kind);
  } else if (entry.type == "grant" && entry.grant) {
    Links().Grant(*entry.grant);
  }
}

void Broker::NoteClaim(std::string_view claimer, std::string_view previous, std::string_view loop) {
  // The previous driver's link ends only when someone else takes the claim; a repeat claim by the
  // same driver ends nothing.
  if (!previous.empty() && previous != claimer) Links().End("drives", previous, loop);
  Links().Open("drives", claimer, loop, "");
}

// Resolves each ref to a party and skips refs that do not resolve, topics, the caller's own
// address and project wildcards. It takes one follow hold per remaining pair. A ref listed twice
// takes two holds, and the release gives both back. The returned closure releases at most once,
// guarded by the atomic flag.
std::function<void()> Broker::Follow(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                     const std::vector<std::string>& refs) {
  const access_policy::Party caller = CallerParty(ctx, who);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& ref : refs) {
    auto target = PartyOf(ctx, who, ref);
    if (!target || target->Topic || target->Address == caller.Address || target->Address.starts_with("project:")) {
      continue;
    }
    pairs.emplace_back(caller.Address, target->Address);
  }
  for (const auto& [from, to] : pairs) HoldFollow(+1, from, to);
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, pairs = std::move(pairs), released] {
    if (released->exchange(true)) return;
    for (const auto& [from, to] : pairs) HoldFollow(-1, from, to);
  };
}

// Reference-counts follow holds per pair. The NUL separator keeps "a"+"bc" apart from "ab"+"c".
// The link opens on the 0→1 step and ends when the count reaches zero or below, when the entry is
// also erased.
void Broker::HoldFollow(int delta, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return;
  std::string key = from;
  key += '\0';
  key += to;
  int count = 0;
  {
    std::lock_guard lock(links_mu_);
    count = (links_held_[key] += delta);
    if (count <= 0) links_held_.erase(key);
  }
  // The count alone decides: holds of one pair from several watches may
  // interleave their book calls.
  if (delta > 0 && count == 1) Links().Open("follows", from, to, "");
  if (delta < 0 && count <= 0) Links().End("follows", from, to);
}

LinkPredicate Broker::LinkVisibility(const ReadScope& scope) {
  // A null predicate means no filtering at all.
  if (SeesEveryLink(scope.Caller)) return nullptr;
  return VisibleTo(scope.Caller.Address, scope.CanRead);
}

// Builds the caller from an attach stamp the same way read scopes do. It first ensures the notice
// view exists so ViewedSession has sessions to look up. Each non-own end is resolved and put to
// the reach engine's "read" decision.
LinkPredicate Broker::LiveLinkVisibility(const AttachIdentity& who) {
  bool viewed = false;
  {
    std::lock_guard lock(notice_view_mu_);
    viewed = notice_view_ != nullptr;
  }
  if (!viewed) (void)ListNoticeView(context::Background());  // makes the view; its lookup is not needed here
  access_policy::SessionLookup lookup = [this](std::string_view name) { return ViewedSession(name); };
  // The same caller every other read scope builds: a process of another
  // account holding one of this account's keys reads as that account.
  access_policy::Party caller = access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_, lookup);
  caller.ForeignUID = who.Stamp.ForeignUID;
  caller.Approved = who.Approved;
  caller.Role = who.Role;
  if (SeesEveryLink(caller)) return nullptr;
  const std::string user = caller.addr.User, box = caller.addr.Box;
  // Caller, user, box and the lookup are captured by value so the predicate can run after this
  // call returns.
  return VisibleTo(caller.Address, [this, caller, user, box, lookup](std::string_view address) {
    auto to = access_policy::Resolve(address, user, box, lookup);
    if (!to) return false;
    return reach_->Decide("read", caller, *to).allowed;
  });
}

std::vector<protocol::Link> Broker::ListLinks(link_book::Query q, const LinkPredicate& pred) {
  // Read decisions may list sessions and read grant files: not under the
  // book's lock, which every recorder takes.
  q.Visible = nullptr;
  auto out = Links().List(q);
  // The predicate is applied to the listed copy, outside the book's lock.
  if (pred) std::erase_if(out, [&](const protocol::Link& l) { return !pred(l); });
  return out;
}

// ---- Attached links ----

void Broker::LinkAttachChanged(std::string_view key) {
  {
    std::lock_guard lock(links_mu_);
    // Keys gather in a set, so repeated changes of one key before a sync collapse into one.
    links_pending_.emplace(key);
    // One sync task at a time; a running task picks this key up on its next round.
    if (links_running_) return;
    links_running_ = true;
  }
  auto st = tasks_.Go([this](const context::Context& ctx) { SyncAttached(ctx); });
  if (!st) {
    // Stopping: nothing syncs any more, and the next change tries again.
    std::lock_guard lock(links_mu_);
    links_running_ = false;
  }
}

void Broker::SyncAttached(const context::Context& ctx) {
  for (;;) {
    std::set<std::string, std::less<>> keys;
    {
      std::lock_guard lock(links_mu_);
      // Clearing links_running_ under the same lock as the emptiness check means a key added
      // concurrently is either drained here or starts a new task.
      if (links_pending_.empty() || ctx.Done()) {
        links_running_ = false;
        return;
      }
      keys.swap(links_pending_);
    }
    for (const auto& key : keys) SyncAttachedKey(key);
  }
}

// Gathers every attached party of the key with its role: writer, read-only and viewer roles, plus
// raw attachments, then replaces the target's attached links with that map. An empty map is still
// sent when no one is attached.
void Broker::SyncAttachedKey(const std::string& key) {
  std::map<std::string, std::string> parties;
  std::string hint;
  const bool harness = key.starts_with(kHarnessKey);
  auto add = [&](const AttachIdentity& who, std::string_view role) {
    std::string addr = who.Stamp.From.String();
    if (addr.empty()) return;
    hint = addr;
    auto [it, fresh] = parties.emplace(std::move(addr), std::string(role));
    // A later entry for the same address overrides an earlier role, except that writer, once set,
    // is kept.
    if (!fresh && it->second != "writer") it->second = std::string(role);
  };
  std::uint64_t writer_id = 0;
  {
    std::lock_guard lock(roles_mu_);
    if (const SidRoles* r = FindRoles(key)) {
      // A session's writer counts only when it has an attach id; a harness writer counts
      // regardless.
      if (r->writer && (r->writer->attach_id != 0 || harness)) {
        add(r->writer->who, "writer");
        writer_id = r->writer->attach_id;
      }
      for (const auto& [id, ro] : r->read_only) add(ro->who, "viewer");
      for (const auto& [id, v] : r->viewers) add(v.who, "viewer");
    }
  }
  {
    std::lock_guard lock(attach_mu_);
    if (auto it = attached_.find(key); it != attached_.end()) {
      // An attachment whose id matches the writer's attach id is recorded as writer.
      for (const auto& [id, a] : it->second) add(a.who, writer_id != 0 && a.id == writer_id ? "writer" : "viewer");
    }
  }
  const std::string_view tag = harness ? "h" : "s";
  // Example: key "harness:demo/coder" gives tag "h" and name "demo/coder".
  const std::string_view name = harness ? std::string_view(key).substr(kHarnessKey.size()) : std::string_view(key);
  if (auto target = LinkAddress(tag, name, hint)) Links().SetAttached(*target, parties);
}

// ---- Upkeep ----

void Broker::LinkTick() {
  const auto tick = ++link_ticks_;
  // Ticks 1, 3601, 7201 and so on reload and compact. Every fifth tick saves if dirty: with ticks
  // 1–10, a load at 1 and saves at 5 and 10.
  if (tick % 3600 == 1) {
    LoadLinks();
    Links().Compact();
  }
  if (tick % 5 == 0) SaveLinks();
}

void Broker::SaveLinks() {
  if (auto st = Links().SaveIfDirty(); !st) {
    log::Warn("vormeld: links not saved; retried at the next save", {{"user", user_}, {"err", st.error()}});
  }
}

// Gives the name part only for this user's address with the given tag. When host_fp_ is set, the
// box must match it too; when it is unset, any box passes.
std::optional<std::string> Broker::OwnEndpoint(std::string_view address, std::string_view tag) const {
  auto a = protocol::ParseCanonicalAddress(address);
  if (!a || a->User != user_ || a->Tag != tag) return std::nullopt;
  if (!host_fp_.empty() && a->Box != host_fp_) return std::nullopt;
  return a->Name;
}

// Ends links with an own session endpoint whose sid is not live in the list; a session absent from
// the list counts as gone.
void Broker::EndSessionLinks(const std::vector<session_metadata::SessionInfo>& sessions) {
  std::set<std::string, std::less<>> live;
  for (const auto& s : sessions) {
    if (s.Meta.Status == "live") live.insert(s.Meta.Sid);
  }
  Links().EndEndpoints([this, &live](std::string_view address) {
    auto sid = OwnEndpoint(address, "s");
    return sid && !live.contains(*sid);
  });
}

void Broker::EndHarnessLinks(const std::vector<protocol::HarnessInfo>& harnesses) {
  std::map<std::string, bool, std::less<>> alive;
  // emplace keeps a harness's first entry, so a duplicate with a later state is ignored.
  for (const auto& h : harnesses) alive.emplace(h.harness, h.state != "exited" && h.state != "interrupted");
  Links().EndEndpoints([this, &alive](std::string_view address) {
    auto ref = OwnEndpoint(address, "h");
    if (!ref) return false;
    auto it = alive.find(*ref);
    // A harness missing from the list, exited or interrupted has its links ended.
    return it == alive.end() || !it->second;
  });
}

}  // namespace vormel::broker
