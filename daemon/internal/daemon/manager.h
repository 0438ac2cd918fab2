// The connection manager of a serving process: what every connection of
// the process shares (data directory, the tenant backend's faces, instance
// id, server version, the device-key service, the serving options) and one
// broker per account, built the first time the account is asked for and
// kept for the life of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_log/conn_log.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/protocol/handshake.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/access_policy/store.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/harness_quota/updater.h"
#include "daemon/internal/link_book/link_book.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/serve/devices.h"
#include "daemon/internal/serve/handshake.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::daemon {

// The extension host as serving sees it: what to announce in auth.result,
// and the server of `ext` streams.
class ExtHost : public serve::ExtServer {
 public:
  virtual std::vector<protocol::ExtensionInfo> Advertise(std::string_view account) = 0;
};

// The tenant backend's faces; any may be absent (the root parent has none).
struct Backends {
  spawn::HolderBackend* holder = nullptr;
  spawn::BlobBackend* blob = nullptr;
  spawn::AppendBackend* append = nullptr;
  spawn::DownloadBackend* download = nullptr;
};

// What is known of the process at the other end of a connection.
struct PeerCreds {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> pid;
};

// The peer's uid is known and the account cannot be looked up, or is
// another uid. Root connecting for an account is foreign to it.
bool ForeignTo(const PeerCreds& peer, std::string_view account);

class Manager;
using ManagerOption = std::function<void(Manager&)>;
// A release function: the hold ends when it is called (once counts).
using Hold = std::function<std::function<void()>()>;

ManagerOption WithConnLog(std::shared_ptr<conn_log::Writer> writer);
ManagerOption WithUploadRoot(std::function<std::string(std::string_view account)> fn);
ManagerOption WithAquaFirst(std::function<bool(std::string_view account)> fn);
// Not owned: it outlives the manager.
ManagerOption WithExtHost(ExtHost* ext);
ManagerOption WithHarnessQuota();
ManagerOption WithQuotaHold(Hold hold);

class Manager {
 public:
  Manager(std::string data_dir, Backends backends, std::string instance_id, std::string server_version,
          std::vector<ManagerOption> options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The account's broker, built and started on the first call, the same
  // object on every later one. Owned by the manager.
  errors::Result<broker::Broker*> Broker(std::string_view account);
  // The account's enrolled keys for the handshake: none (not an error) for
  // an existing account that has no keys file yet.
  errors::Result<std::vector<ssh_key::PublicKey>> TrustList(std::string_view account) const;
  // Freezes every broker's role records. Safe to call more than once.
  void Shutdown();

  // ---- Handshake hooks ----
  // The knock of a caller whose uid is unknown (a gateway stream): the key
  // waits for a person's approval.
  errors::Status RecordPending(std::string_view account, const ssh_key::PublicKey& key, std::string_view device) const;
  // A process running as the account itself proved the key: it is enrolled
  // at once; any other uid only records a pending key.
  serve::KnockHook KnockHookFor(std::uint32_t peer_uid) const;
  // The trust list, or for a foreign peer the account's keys as the only
  // ones it may use (and no knock).
  serve::TrustSource TrustFor(PeerCreds peer) const;

  const std::string& DataDir() const { return data_dir_; }
  const Backends& backends() const { return backends_; }
  const std::string& InstanceID() const { return instance_id_; }
  const std::string& ServerVersion() const { return server_version_; }
  const serve::Devices& devices() const { return devices_; }
  ExtHost* ext() const { return ext_; }
  const std::function<std::string(std::string_view)>& UploadRoot() const { return upload_root_; }
  const std::function<bool(std::string_view)>& AquaFirst() const { return aqua_first_; }
  bool QuotaOn() const { return quota_on_; }
  const Hold& QuotaHold() const { return quota_hold_; }

  // Replaceable per manager (tests): whether the account exists.
  std::function<bool(std::string_view account)> account_exists;
  // Replaceable per manager (tests): the clock of key records.
  std::function<gotime::Time()> now;

 private:
  friend ManagerOption WithConnLog(std::shared_ptr<conn_log::Writer>);
  friend ManagerOption WithUploadRoot(std::function<std::string(std::string_view)>);
  friend ManagerOption WithAquaFirst(std::function<bool(std::string_view)>);
  friend ManagerOption WithExtHost(ExtHost*);
  friend ManagerOption WithHarnessQuota();
  friend ManagerOption WithQuotaHold(Hold);

  std::string data_dir_;
  Backends backends_;
  std::string instance_id_;
  std::string server_version_;
  std::shared_ptr<conn_log::Writer> conn_log_;
  serve::Devices devices_;
  std::function<std::string(std::string_view)> upload_root_;
  std::function<bool(std::string_view)> aqua_first_;
  ExtHost* ext_ = nullptr;
  bool quota_on_ = false;
  Hold quota_hold_;

  // The account's quota updater: made and started with its broker; its
  // task stops (and is joined) in Shutdown, before the brokers' loops.
  void startQuotaLocked(broker::Broker& b);
  harness_quota::Config quotaConfig(broker::Broker& b);
  struct QuotaRun {
    std::shared_ptr<harness_quota::Updater> updater;
    context::Thread task;
  };

  std::mutex mu_;  // held while a broker is built and throughout Shutdown
  std::map<std::string, std::unique_ptr<broker::Broker>, std::less<>> brokers_;
  std::map<std::string, QuotaRun, std::less<>> quota_runs_;
};

// The live quota ask of the broker as the updater takes it: found only when
// a live harness was asked (its answer, its refusal, or its host's empty
// reply); a failure that asked none leaves the reading to a started agent.
harness_quota::LiveQuota LiveQuotaOf(broker::Broker* b);

// ---- The account's message desk and grant store ----
// The account's messaging limits from the message-limit policy file, read
// on every call; a new reason for ignoring the file is logged once.
std::function<messages::Limits()> MessageLimitsFor(std::string account);
// The desk's configuration: the account's history store and its limits.
messages::Config AccountMessageConfig(std::string account);
// The account's grant store: its standing grants file under its home and
// the issued grants file "grants.json" in its user root, both refused
// unless the account is this process's own user.
std::shared_ptr<access_policy::Store> AccountGrantStore(std::string account);
// The account's links.json in its user root beside grants.json, owned by
// the account; unavailable unless the account is this process's own user.
std::shared_ptr<link_book::File> AccountLinkFile(std::string account);
// The account's "pty-prompt" folder in its user root, where the agents'
// prompt styles are; none unless the account is this process's own user.
std::function<std::optional<std::string>()> AccountPromptDir(std::string account);

// The box-health record: "mem_free_mb" and "disk_free_gb" (of the file
// system holding data_dir), whole numbers; a reading that fails is left out.
std::function<std::map<std::string, std::int64_t>()> BoxHealthOf(std::string data_dir);

// Changes whenever the account's authorized_keys may have changed: empty
// when its path cannot be formed, "absent" when the file cannot be
// examined, else "<mtime ns>/<size>".
std::string TrustStamp(std::string_view data_dir, std::string_view account);

}  // namespace vormel::daemon
