// The broker's side of ACP turns and permission requests: the account's
// turn queue and permission relay, built on first use over the message
// desk, the harness backend and the access rules; the desk's permission
// claim and turn delivery hooks; the rebuild after a restart; "harness.turn"
// notices; the permission audit lines; and notifications raised from inside
// a hosted harness.
#include "core/log/log.h"
#include "core/protocol/address.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/spawn/turn_start.h"

namespace vormel::broker {

namespace {

// True only when a backend exists, implements HarnessTurns and has a record for the harness whose
// transport is "acp". A missing backend, a backend without turn support or an unknown harness all
// give false.
bool IsACPRecord(spawn::HarnessBackend* backend, std::string_view user, std::string_view harness) {
  if (backend == nullptr || dynamic_cast<spawn::HarnessTurns*>(backend) == nullptr) return false;
  auto rec = backend->HarnessRecord(user, harness);
  return rec && rec->Info.transport == "acp";
}

// Lets acp_turns reach the broker's message desk: looking up a pending turn message and moving its
// state.
class TurnDesk final : public acp_turns::Desk {
 public:
  explicit TurnDesk(Broker* b) : b_(b) {}
  std::optional<acp_turns::PendingMessage> Pending(std::string_view id) override {
    auto p = b_->Messages().Pending(id);
    if (!p) return std::nullopt;
    // The message and state are moved out of the desk's result into the acp_turns type.
    return acp_turns::PendingMessage{std::move(p->message), std::move(p->state)};
  }
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) override {
    return b_->Messages().TurnMove(id, state, by, reason);
  }

 private:
  Broker* b_;
};

// Forwards turn operations to the harness backend for the broker's user. Each call looks the
// backend up again, so when it is absent or lacks HarnessTurns, Cancel and Prompt fail with
// ErrHarnessesUnavailable and Ended gives a default result with false.
class TurnPrompter final : public acp_turns::Prompter {
 public:
  explicit TurnPrompter(Broker* b) : b_(b) {}
  errors::Status Cancel(std::string_view harness) override {
    auto* t = Turns();
    if (t == nullptr) return errors::Fail(ErrHarnessesUnavailable);
    return t->HarnessCancel(b_->User(), harness);
  }
  std::pair<spawn::TurnResult, bool> Ended(std::string_view harness) override {
    auto* t = Turns();
    if (t == nullptr) return {{}, false};
    return t->HarnessTurnEnded(b_->User(), harness);
  }
  bool IsACP(std::string_view harness) override { return IsACPRecord(b_->HarnessBackend(), b_->User(), harness); }
  errors::Result<spawn::TurnResult> Prompt(std::string_view harness, std::string_view message_id,
                                           std::string_view text) override {
    auto* t = Turns();
    if (t == nullptr) return errors::Fail(ErrHarnessesUnavailable);
    return t->HarnessPrompt(b_->User(), harness, message_id, text);
  }
  errors::Result<spawn::TurnResult> Begin(std::string_view harness, std::string_view message_id, std::string_view text,
                                          const std::function<bool()>& start) override {
    auto* backend = b_->HarnessBackend();
    auto* once = backend == nullptr ? nullptr : dynamic_cast<spawn::HarnessTurnStart*>(backend);
    // A backend with HarnessTurnStart receives the start callback itself; any other backend falls
    // back to the base Prompter::Begin.
    if (once == nullptr) return Prompter::Begin(harness, message_id, text, start);
    return once->HarnessBeginTurn(b_->User(), harness, message_id, text, start);
  }

 private:
  spawn::HarnessTurns* Turns() const {
    auto* backend = b_->HarnessBackend();
    return backend == nullptr ? nullptr : dynamic_cast<spawn::HarnessTurns*>(backend);
  }
  Broker* b_;
};

// Gives acp_permissions the desk's open messages, sending on behalf of a party, and moving a
// message's turn state.
class PermDesk final : public acp_permissions::Desk {
 public:
  explicit PermDesk(Broker* b) : b_(b) {}
  std::vector<protocol::Message> OpenMessages() override { return b_->Messages().OpenMessages(); }
  errors::Result<protocol::MessageSendResponse> Send(const messages::Sender& sender, const access_policy::Party& target,
                                                     protocol::MessageSendRequest req) override {
    return b_->Messages().Send(sender, target, std::move(req));
  }
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) override {
    return b_->Messages().TurnMove(id, state, by, reason);
  }

 private:
  Broker* b_;
};

// Answer and Permissions need a backend with HarnessPermissionsBackend; without one they fail with
// ErrHarnessNotACP.
class PermHost final : public acp_permissions::Host {
 public:
  explicit PermHost(Broker* b) : b_(b) {}
  errors::Status Answer(std::string_view harness, const spawn::PermissionAnswer& answer) override {
    auto* p = Perms();
    if (p == nullptr) return errors::Fail(spawn::ErrHarnessNotACP);
    return p->HarnessAnswer(b_->User(), harness, answer);
  }
  bool IsACP(std::string_view harness) override { return IsACPRecord(b_->HarnessBackend(), b_->User(), harness); }
  bool Live(std::string_view harness) override {
    auto rec = Record(harness);
    // An unknown harness is not live, and neither is one in state "exited" or "interrupted"; any
    // other state counts as live.
    return rec && rec->Info.state != "exited" && rec->Info.state != "interrupted";
  }
  errors::Result<spawn::PermissionSnapshot> Permissions(std::string_view harness, std::uint64_t after,
                                                        std::chrono::nanoseconds wait) override {
    auto* p = Perms();
    if (p == nullptr) return errors::Fail(spawn::ErrHarnessNotACP);
    return p->HarnessPermissions(b_->User(), harness, after, wait);
  }
  std::string StartedBy(std::string_view harness) override {
    auto rec = Record(harness);
    // No record, or a record without a starter, gives an empty address.
    if (!rec || !rec->Info.started_by) return "";
    return rec->Info.started_by->address;
  }

 private:
  spawn::HarnessPermissionsBackend* Perms() const {
    auto* backend = b_->HarnessBackend();
    return backend == nullptr ? nullptr : dynamic_cast<spawn::HarnessPermissionsBackend*>(backend);
  }
  std::optional<spawn::HarnessRecord> Record(std::string_view harness) const {
    auto* backend = b_->HarnessBackend();
    if (backend == nullptr) return std::nullopt;
    auto rec = backend->HarnessRecord(b_->User(), harness);
    if (!rec) return std::nullopt;
    return std::move(*rec);
  }
  Broker* b_;
};

// Builds the parties of a permission exchange. The harness is stamped as an agent at its own "h"
// address on this box, with client "mcp", and a starter address is resolved relative to the user
// and own box. Both use the same session lookup.
class PermParties final : public acp_permissions::Parties {
 public:
  PermParties(Broker* b, access_policy::SessionLookup lookup) : b_(b), lookup_(std::move(lookup)) {}
  std::optional<messages::Sender> Harness(std::string_view harness) override {
    auto own = OwnAddress(b_->User(), b_->OwnBox(), "h", harness);
    // When no own address can be formed for the harness, there is no sender, and nullopt is
    // returned.
    if (!own) return std::nullopt;
    messages::Sender s;
    s.Party = access_policy::FromStamp(*own, kClassAgent, b_->User(), lookup_);
    s.BoxFP = b_->OwnBox();
    s.Client = "mcp";
    return s;
  }
  errors::Result<access_policy::Party> Starter(std::string_view address) override {
    return access_policy::Resolve(address, b_->User(), b_->OwnBox(), lookup_);
  }

 private:
  Broker* b_;
  access_policy::SessionLookup lookup_;
};

// The attention a notification from inside a harness raises; empty when it
// is published as a notice instead.
std::string_view AttentionOfCode(std::string_view code) {
  // For example "blocked.auth" and "blocked.permission" both become "permission", while a code
  // such as "progress" gives "" and goes out as a notice.
  if (code == "done") return "done";
  if (code == "error") return "error";
  if (code == "blocked.auth" || code == "blocked.permission") return "permission";
  if (code == "blocked.question") return "question";
  return "";
}

}  // namespace

Option WithPermissionAudit(std::shared_ptr<audit::Recorder> recorder) {
  // Without this option acp_.audit stays empty, and AuditPermission drops every line.
  return [r = std::move(recorder)](Broker& b) { b.acp_.audit = r; };
}

acp_turns::Manager& Broker::TurnManager() {
  // Built once under call_once however many threads ask. The Claim hook goes through
  // ClaimPermission, so the first claim also builds the permission manager.
  std::call_once(acp_.turns_once, [this] {
    acp_turns::Config cfg;
    cfg.Desk = std::make_shared<TurnDesk>(this);
    cfg.Prompter = std::make_shared<TurnPrompter>(this);
    cfg.Publish = [this](std::string_view harness, const protocol::HarnessTurn& turn) { PublishTurn(harness, turn); };
    cfg.AwaitRebuild = true;
    cfg.Claim = [this](const protocol::Message& m) { return ClaimPermission(m); };
    acp_.turns = std::make_unique<acp_turns::Manager>(std::move(cfg));
  });
  return *acp_.turns;
}

acp_permissions::Manager& Broker::PermissionManager() {
  std::call_once(acp_.perms_once, [this] {
    acp_permissions::Config cfg;
    cfg.Desk = std::make_shared<PermDesk>(this);
    cfg.Host = std::make_shared<PermHost>(this);
    cfg.Parties = std::make_shared<PermParties>(
        this, [this](std::string_view name) { return FactsOf(context::Background(), name); });
    cfg.Audit = [this](const acp_permissions::AuditLine& line) { AuditPermission(line); };
    acp_.perms = std::make_unique<acp_permissions::Manager>(std::move(cfg));
  });
  return *acp_.perms;
}

void Broker::WatchPermissionsFor(const protocol::Message& m) {
  auto harness = acp_turns::HarnessOf(m.to.address);
  // Only a message to an ACP harness starts a permission watch; anything else is ignored.
  if (!harness || !IsACPRecord(hosted_.backend, user_, *harness)) return;
  PermissionManager().Watch(*harness);
}

bool Broker::DeliverTurn(const protocol::Message& m) {
  // One look at the harness decides both the watch and the queue.
  auto harness = acp_turns::HarnessOf(m.to.address);
  // A false result tells the caller that the message is not an ACP turn, so it must deliver it
  // some other way. The watch starts before the message is queued.
  if (!harness || !IsACPRecord(hosted_.backend, user_, *harness)) return false;
  PermissionManager().Watch(*harness);
  TurnManager().DeliverToACP(*harness, m);
  return true;
}

bool Broker::ClaimPermission(const protocol::Message& m) { return PermissionManager().Claim(m); }

bool Broker::IsTurnEndpoint(std::string_view address) { return TurnManager().IsTurnEndpoint(address); }

void Broker::RebuildWithPermissions(std::vector<protocol::Message> open) {
  // The rebuild runs as a background task. When the task cannot start, only a warning is logged,
  // and the open messages are neither watched nor rebuilt.
  if (auto st = tasks_.Go([this, open = std::move(open)](const context::Context&) {
        for (const auto& m : open) WatchPermissionsFor(m);
        TurnManager().Rebuild(open);
      });
      !st) {
    log::Warn("vormeld: acp turn rebuild not started", {{"user", user_}, {"err", st.error()}});
  }
}

void Broker::RebuildTurns() {
  bool was = false;
  // The compare-exchange lets only the first call through; later calls return at once.
  if (!acp_.rebuilt.compare_exchange_strong(was, true)) return;
  RebuildWithPermissions(desk_->OpenMessages());
}

void Broker::ReleaseTurnsUnloaded(const errors::Error& err) {
  bool was = false;
  // This path has its own flag, separate from the one RebuildTurns uses, and it rebuilds from
  // whatever the desk reports open after the history failed to load.
  if (!acp_.released.compare_exchange_strong(was, true)) return;
  log::Warn("vormeld: message history not loaded; acp turns go ahead without the rebuild",
            {{"user", user_}, {"err", err}});
  RebuildWithPermissions(desk_->OpenMessages());
}

void Broker::PublishTurn(std::string_view harness, const protocol::HarnessTurn& turn) {
  // Published as a "harness.turn" notice under the harness's own "h" address, with kOwnNoticeTTL
  // as its lifetime.
  PublishOwn("harness.turn", "h", harness, turn.NoticeFields(), kOwnNoticeTTL, false);
}

std::string Broker::HarnessTurnOf(const protocol::HarnessInfo& info) {
  // A harness that is not ACP gets "" without the turn manager being built.
  if (info.transport != "acp") return "";
  return TurnManager().Turn(info.harness);
}

void Broker::AuditPermission(const acp_permissions::AuditLine& line) {
  if (!acp_.audit) return;
  acp_.audit->HarnessPermission(line.Event, line.Harness, line.Permission, line.To, line.Reason);
}

bool Broker::StopACPWork(std::chrono::nanoseconds d) {
  // Asking for the managers builds them if needed. Both stop before either wait, so neither takes
  // on new work while the other drains. Perms waits up to d, and turns get the rest, clamped at
  // zero. For example, with d at 5s and perms taking 2s, turns get 3s.
  auto& turns = TurnManager();
  auto& perms = PermissionManager();
  turns.Stop();
  perms.Stop();
  const auto start = std::chrono::steady_clock::now();
  if (!perms.Wait(d)) return false;
  auto left = d - (std::chrono::steady_clock::now() - start);
  return turns.Wait(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()));
}

void Broker::EndACPWork() {
  // The desk and the backend outlive the lanes and watchers that use them.
  if (acp_.turns) acp_.turns->Stop();
  if (acp_.perms) acp_.perms->Stop();
  acp_.perms.reset();
  acp_.turns.reset();
}

errors::Result<bool> Broker::EnqueueForHostedHarness(const spawn::RequestContext& ctx, audit::Recorder* rec,
                                                     const NoticeSender& sender,
                                                     const protocol::NotifyEnqueueRequest& req,
                                                     const spawn::HarnessRecord& harness) {
  // Returns true when the notification id was already claimed and nothing was done, false once it
  // has acted, or the error.
  auto mapped = EnqueuedPublish(req.origin_sid, req.notification);
  if (!mapped) return errors::Fail(mapped.error());
  const std::string_view kind = AttentionOfCode(req.notification.code);
  // The access check comes before the claim, so a refused notification never holds its id.
  if (!kind.empty()) {
    const std::string ref = harness.Info.harness;
    auto reach = ReachHostedHarnessAs(ctx, sender.Party, HostedHarnessAddress(ref), "text");
    if (rec != nullptr) {
      rec->SessionDecision("notify.enqueue", harness.ID, reach.From.Address, reach.To.Address, reach.Decision);
    }
    if (!reach.Decision.allowed) {
      Messages().RecordRefusal(reach.From.Address, reach.To.Address, "notify.enqueue", reach.Decision.reason);
      return errors::Fail(errors::New(reach.Decision.reason));
    }
  }
  // The id is claimed once, so a repeated notification with the same id is dropped and reported as
  // true.
  if (!shim_.Claim(req.notification.id)) return true;
  errors::Status acted = errors::Ok();
  if (!kind.empty()) {
    // An attention code signals the harness with its ref text, and any other code is published as
    // a notice under the mapped topic.
    acted = SignalHostedHarness(harness, kind, SafeText(req.notification.ref));
  } else {
    protocol::NotifyPublishRequest pub{.topic = mapped->topic, .subject = mapped->subject, .fields = mapped->fields};
    if (auto r = PublishAs(ctx, rec, sender, pub); !r) acted = errors::Fail(r.error());
  }
  if (!acted) {
    shim_.Release(req.notification.id);  // so that a retry is not taken for a duplicate
    return errors::Fail(acted.error());
  }
  return false;
}

}  // namespace vormel::broker
