/*
 * Keeps the serving process's shared state: one broker per account, created lazily under mu_ and
 * started with its message history, notify loop and, when enabled, a harness quota updater. It
 * also supplies the trust lists and knock hooks the handshake uses, deciding by whether the peer's
 * uid owns the account. Options run in the constructor after the members are initialised and can
 * set private fields. Shutdown stops the quota updaters before freezing and stopping the brokers,
 * since the updaters publish through them; the destructor calls Shutdown and then drops the
 * brokers. The free helpers supply values that brokers poll: box health and a stamp of the trust
 * file.
 */
#include "daemon/internal/daemon/manager.h"

#include <sys/stat.h>

#include <chrono>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/device_records.h"
#include "core/protocol/handshake.h"
#include "daemon/internal/acp_discovery/catalog.h"
#include "daemon/internal/acp_discovery/probe.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::daemon {

namespace {

gotime::Time SystemNow() { return gotime::Time::FromSystem(std::chrono::system_clock::now()); }

// The default existence check: an account exists when an OS user of that name is found.
bool OSAccountExists(std::string_view account) { return osys::LookupUser(account).has_value(); }

// The updater as the broker and the harness.quota verb see it.
class QuotaSource : public broker::HarnessQuotaSource {
 public:
  // Forwards each call to an updater that it shares with the quota run holding the updater's
  // thread.
  explicit QuotaSource(std::shared_ptr<harness_quota::Updater> u) : u_(std::move(u)) {}
  gotime::Time NextAt() const override { return u_->NextAt(); }
  std::vector<protocol::HarnessQuota> Rows() const override { return u_->Rows(); }
  errors::Status Update(const context::Context& ctx, const std::vector<std::string>& kinds) override {
    return u_->Update(ctx, kinds);
  }
  gotime::Time UpdatedAt() const override { return u_->UpdatedAt(); }

 private:
  std::shared_ptr<harness_quota::Updater> u_;
};

std::string KeyLine(const ssh_key::PublicKey& key) {
  std::string line = key.AuthorizedForm();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

bool ForeignTo(const PeerCreds& peer, std::string_view account) {
  // Without a uid a peer is never foreign. An account with no OS user counts as foreign to any
  // uid.
  if (!peer.uid) return false;
  auto user = osys::LookupUser(account);
  return !user || user->uid != *peer.uid;
}

ManagerOption WithConnLog(std::shared_ptr<conn_log::Writer> writer) {
  // Each option writes a private field. Options apply in order, so a later option for the same
  // field wins.
  return [writer = std::move(writer)](Manager& m) { m.conn_log_ = writer; };
}
ManagerOption WithUploadRoot(std::function<std::string(std::string_view)> fn) {
  return [fn = std::move(fn)](Manager& m) { m.upload_root_ = fn; };
}
ManagerOption WithAquaFirst(std::function<bool(std::string_view)> fn) {
  return [fn = std::move(fn)](Manager& m) { m.aqua_first_ = fn; };
}
ManagerOption WithExtHost(ExtHost* ext) {
  return [ext](Manager& m) { m.ext_ = ext; };
}
ManagerOption WithHarnessQuota() {
  return [](Manager& m) { m.quota_on_ = true; };
}
ManagerOption WithQuotaHold(Hold hold) {
  return [hold = std::move(hold)](Manager& m) { m.quota_hold_ = hold; };
}

Manager::Manager(std::string data_dir, Backends backends, std::string instance_id, std::string server_version,
                 std::vector<ManagerOption> options)
    : account_exists(OSAccountExists),
      now(SystemNow),
      data_dir_(std::move(data_dir)),
      backends_(backends),
      instance_id_(std::move(instance_id)),
      server_version_(std::move(server_version)),
      devices_(data_dir_, [this] { return now(); }) {
  // Null options are skipped.
  for (auto& opt : options) {
    if (opt) opt(*this);
  }
  // The tenant backend learns the serving data directory this way.
  if (auto* tb = dynamic_cast<tenant::Backend*>(backends_.holder)) tb->SetDataDir(data_dir_);
}

Manager::~Manager() {
  // Shutdown takes mu_ itself, which is why the lock is taken only afterwards.
  Shutdown();
  // Brokers stop their own tasks as they go.
  std::lock_guard lock(mu_);
  brokers_.clear();
}

errors::Result<broker::Broker*> Manager::Broker(std::string_view account) {
  // Names are validated before locking, so an invalid name never creates a broker.
  if (auto st = tenant_store::ValidateUsername(account); !st) {
    return errors::Fail(gofmt::Errorf("daemon: %w", st.error()));
  }
  std::lock_guard lock(mu_);
  // Brokers are held by unique_ptr in the map, so the returned pointer stays valid until the
  // destructor clears the map.
  if (auto it = brokers_.find(account); it != brokers_.end()) return it->second.get();
  if (backends_.holder == nullptr) {
    return errors::Fail(gofmt::Errorf("daemon: no sessions are served in this process (account %q)", account));
  }
  std::vector<broker::Option> opts;
  opts.push_back(broker::WithConnLog(conn_log_));
  opts.push_back(broker::WithDaemonVersion(server_version_));
  opts.push_back(broker::WithReach(AccountGrantStore(std::string(account))));
  opts.push_back(broker::WithMessageStore(AccountMessageConfig(std::string(account))));
  // Without an instance id the box has no fingerprint and publishes no
  // notices of its own.
  opts.push_back(broker::WithHostFP(instance_id_.empty() ? std::string() : protocol::HostFP(instance_id_)));
  opts.push_back(broker::WithBoxHealth(BoxHealthOf(data_dir_)));
  // Only the account's own process reads and writes its links.json; any
  // other finds the file unavailable and keeps its links in memory.
  opts.push_back(broker::WithLinkStore(AccountLinkFile(std::string(account))));
  opts.push_back(broker::WithPTYPromptDir(AccountPromptDir(std::string(account))));
  // The account's harness hosts through the tenant backend's harness
  // faces; the permission relay's audit lines go to the account's log.
  opts.push_back(broker::WithHarnessBackend(spawn::As<spawn::HarnessBackend>(backends_.holder)));
  // The permission audit recorder has no key fingerprint; its client field holds the daemon's
  // channel name.
  opts.push_back(broker::WithPermissionAudit(std::make_shared<audit::Recorder>(
      data_dir_, std::string(account), channel::For(std::string(buildinfo::ChannelWord())).Daemon, "")));
  auto b = broker::Broker::New(backends_.holder, std::string(account), std::move(opts));
  // The history is read before the account's first request.
  b->Messages().Start();
  // The notify loop: the notification tail and the own notices (session,
  // harness and box state) from now on.
  b->StartNotify();
  // Runs only after WithHarnessQuota, while mu_ is still held.
  if (quota_on_) startQuotaLocked(*b);
  broker::Broker* out = b.get();
  brokers_.emplace(std::string(account), std::move(b));
  return out;
}

errors::Result<std::vector<ssh_key::PublicKey>> Manager::TrustList(std::string_view account) const {
  auto keys = tenant_store::LoadTrustKeys(data_dir_, account);
  if (keys) return std::move(*keys);
  // A missing key file is not an error for a real OS account: it yields an empty list, so no key
  // is trusted.
  if (errors::Is(keys.error(), errors::ErrNotExist)) {
    if (account_exists && account_exists(account)) return std::vector<ssh_key::PublicKey>{};
    return errors::Fail(
        gofmt::Errorf("daemon: resolve trust for %q: no such account and nothing enrolled: %w", account, keys.error()));
  }
  return errors::Fail(gofmt::Errorf("daemon: resolve trust for %q: %w", account, keys.error()));
}

harness_quota::LiveQuota LiveQuotaOf(broker::Broker* b) {
  // Captures the raw broker pointer, which stays valid while the broker remains in brokers_.
  return [b](const context::Context&, const std::vector<std::string>& agents) {
    harness_quota::LiveAnswer out;
    auto got = b->LiveHarnessQuota(agents);
    if (!got) {
      // Only a harness that refused, or whose host answered without a
      // quota, was asked; any other failure (the account's harnesses could
      // not be listed) asked none, and the reading starts an agent instead.
      out.err = got.error();
      // found is true only for a refusal or a missing quota, because only then was a harness
      // actually asked.
      out.found =
          errors::Is(out.err, harness_host::ErrQuotaRefused) || errors::Is(out.err, tenant::harness::ErrNoQuota);
      return out;
    }
    out.found = got->found;
    out.row = got->row;
    return out;
  };
}

harness_quota::Config Manager::quotaConfig(broker::Broker& b) {
  const std::string account = b.User();
  harness_quota::Config c;
  c.Env = acp_discovery::LoginAccount(account);
  c.Agents = [account](const context::Context& ctx) -> errors::Result<std::vector<protocol::ACPAgent>> {
    auto list = acp_discovery::DefaultRegistry().For(account)->List(ctx, false);
    if (!list) return errors::Fail(list.error());
    return list->agents;
  };
  // The broker is captured by reference. Shutdown stops the updater before the broker is stopped
  // or dropped.
  c.Runs = [&b] { return b.HarnessRuns(); };
  c.Publish = [&b](const std::string& kind, const protocol::NoticeFields& f) { return b.PublishHarnessQuota(kind, f); };
  // The home directory is looked up on each call. Without an OS user the path is an error.
  c.Path = [account]() -> errors::Result<std::string> {
    auto u = osys::LookupUser(account);
    if (!u) return errors::Fail(gofmt::Errorf("daemon: no account %q", account));
    return paths::UserPathFor(account, u->home, {"harness-quota.json"});
  };
  // The hold is overridden only when one was given; otherwise the config's default stays.
  if (quota_hold_) c.Hold = quota_hold_;
  c.Live = LiveQuotaOf(&b);
  c.Ask = acp_discovery::AskQuota;
  return c;
}

void Manager::startQuotaLocked(broker::Broker& b) {
  // One updater per account; any later call for the same account returns at once.
  if (quota_runs_.contains(b.User())) return;
  auto u = std::make_shared<harness_quota::Updater>(quotaConfig(b));
  b.SetHarnessQuotaSource(std::make_shared<QuotaSource>(u));
  // If the thread fails to start, only a warning is logged and quota_runs_ gets no entry.
  auto task = context::Thread::Start(context::Background(), [u](const context::Context& ctx) { u->Run(ctx); });
  if (!task) {
    log::Warn("vormeld: harness quota updater not started", {{"user", b.User()}, {"err", task.error()}});
    return;
  }
  quota_runs_.emplace(b.User(), QuotaRun{u, std::move(*task)});
}

void Manager::Shutdown() {
  std::lock_guard lock(mu_);
  // The updaters first: their ticks publish through the brokers.
  for (auto& [name, run] : quota_runs_) {
    run.task.Stop();
    // Stop asks the task to end, and Join waits for it when that is possible.
    if (run.task.Joinable()) run.task.Join();
  }
  // The role records keep the state they had when the shutdown began, for
  // the next process. Freezing twice changes nothing.
  for (auto& [name, b] : brokers_) {
    b->FreezeRoles();
    b->StopNotify();
    b->Messages().Stop();
  }
}

errors::Status Manager::RecordPending(std::string_view account, const ssh_key::PublicKey& key,
                                      std::string_view device) const {
  // The pending record stores the key as one authorized line, the offered device and the current
  // time.
  if (auto st = tenant_store::RecordPending(data_dir_, account, KeyLine(key), device, now()); !st) {
    return errors::Fail(gofmt::Errorf("daemon: record pending knock: %w", st.error()));
  }
  return errors::Ok();
}

serve::KnockHook Manager::KnockHookFor(std::uint32_t peer_uid) const {
  return [this, peer_uid](std::string_view account, const ssh_key::PublicKey& key,
                          std::string_view device) -> errors::Status {
    auto user = osys::LookupUser(account);
    // A knock from another uid, or for an account with no OS user, only leaves a pending record
    // for an operator.
    if (!user || user->uid != peer_uid) return RecordPending(account, key, device);
    // The knocking process runs as the account itself: it could edit the
    // key file anyway.
    std::string dev = protocol::ValidateDevice(device) ? std::string(device) : std::string();
    const gotime::Time at = now();
    if (auto st = tenant_store::AddKey(data_dir_, account, KeyLine(key), tenant_store::FormatComment("", dev, at));
        !st) {
      return errors::Fail(gofmt::Errorf("daemon: enroll local peer key for %q: %w", account, st.error()));
    }
    const std::string fp = key.Fingerprint();
    // Not-found is the normal case for a key that never knocked before; any other removal error is
    // only logged.
    if (auto st = tenant_store::RemovePending(data_dir_, account, fp, at);
        !st && !errors::Is(st.error(), tenant_store::ErrKeyNotFound)) {
      log::Warn("vormeld: enrolled a local peer key but could not drop its pending record",
                {{"user", account}, {"fp", fp}, {"err", st.error()}});
    }
    log::Info("vormeld: enrolled a local peer's key without an operator approval",
              {{"user", account}, {"fp", fp}, {"device", dev}, {"peer_uid", peer_uid}});
    // Returned as a failure, so the handshake learns that the key was enrolled rather than
    // admitted.
    return errors::Fail(serve::ErrKnockEnrolled);
  };
}

serve::TrustSource Manager::TrustFor(PeerCreds peer) const {
  return [this, peer](std::string_view account) -> errors::Result<serve::Trust> {
    auto keys = TrustList(account);
    if (!keys) return errors::Fail(keys.error());
    serve::Trust t;
    // *peer.uid is read only on the foreign branch, which ForeignTo reaches only when the uid is
    // set.
    if (!ForeignTo(peer, account)) {
      t.keys = std::move(*keys);
      return t;
    }
    // For a foreign peer the keys go only into the ForeignPeer record, with its uid and account;
    // t.keys stays empty.
    t.foreign = serve::ForeignPeer{int(*peer.uid), std::string(account), std::move(*keys)};
    return t;
  };
}

std::function<std::map<std::string, std::int64_t>()> BoxHealthOf(std::string data_dir) {
  return [data_dir = std::move(data_dir)] {
    std::map<std::string, std::int64_t> out;
    // Integer division by 2^20 floors the value: 3 GiB free gives 3072.
    if (auto mem = os_metrics::AvailableMemory()) out["mem_free_mb"] = std::int64_t(*mem / 1048576);
    // Divided by 2^30, so 1.9 GiB free reports 1.
    if (auto disk = os_metrics::AvailableDisk(data_dir)) out["disk_free_gb"] = std::int64_t(*disk / 1073741824);
    return out;
  };
}

std::string TrustStamp(std::string_view data_dir, std::string_view account) {
  auto path = tenant_store::TenantPath(data_dir, account, {"authorized_keys"});
  // When no path can be formed the stamp is empty, which is distinct from "absent" below.
  if (!path) return "";
  struct stat st{};
  // Only the file's times and size are read: no link is followed into it.
  if (::lstat(path->c_str(), &st) != 0) return "absent";
  // For example, an mtime of 1.5 s and a size of 420 give "1500000000/420"; any change to either
  // one changes the stamp.
  const std::int64_t ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + "/" + std::to_string(st.st_size);
}

}  // namespace vormel::daemon
