#include "daemon/cmd/vormeld/serve_verb.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/buildinfo/buildinfo.h"
#include "core/log/log.h"
#include "core/osys/memory.h"
#include "core/osys/osys.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/internal/child_serve/child_serve.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_wiring/ext_wiring.h"
#include "daemon/internal/harness_quota/wake.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/run.h"
#include "daemon/internal/root_serve/sweep.h"
#include "daemon/internal/tenant/backend.h"

namespace vormeld {

using namespace vormel;

namespace {

// The connection manager and its front door as the serving run sees them.
// In an in-process serve it owns the account's tenant backend; the root
// parent's has none and only shuts down.
class ManagerDoor final : public root_serve::FrontDoor {
 public:
  ManagerDoor(const root_serve::FrontDoorSpec& spec, std::unique_ptr<tenant::Backend> backend)
      : backend_(std::move(backend)),
        manager_(spec.data_dir, BackendsOf(backend_.get()), spec.instance_id, spec.version, spec.options),
        door_(&manager_) {}
  errors::Status Handle(const context::Context& ctx, serve::Stream& stream) override {
    return door_.Handle(ctx, stream);
  }
  void Shutdown() override { manager_.Shutdown(); }
  tenant::Backend* backend() const { return backend_.get(); }

 private:
  static daemon::Backends BackendsOf(tenant::Backend* b) {
    if (b == nullptr) return {};
    return daemon::Backends{b, b, b, b};
  }
  std::unique_ptr<tenant::Backend> backend_;
  daemon::Manager manager_;
  daemon::Daemon door_;
};

}  // namespace

int RunServe(const std::vector<std::string>& args) {
  // A thread per connection: the arenas are bounded before the first one.
  osys::BoundMallocArenas(osys::kServeMallocArenas);
  auto flags = root_serve::ParseServeFlags(args);
  if (!flags) {
    std::fprintf(stderr, "vormeld serve: %s\n%s", flags.error().Text().c_str(), root_serve::ServeHelp().c_str());
    return 64;
  }
  if (flags->help) {
    std::fputs(root_serve::ServeHelp().c_str(), stdout);
    return 0;
  }
  root_serve::ServeHost host;
  host.version = buildinfo::Version();
  host.geteuid = [] { return unsigned(::geteuid()); };
  host.signal_context = root_serve::SignalContext;
  host.persist_identity = [v = host.version](const std::string& dir) { root_serve::PersistRunningIdentity(dir, v); };
  host.goos = std::string(paths::OSWord());
  root_serve::UseSystemSweeps(host);
  // Outlives Run, and so the manager that borrows it.
  std::optional<ext_host::Host> ext;
  host.ext_host_options = [&ext](const std::string& data_dir) {
    ext.emplace(ext_wiring::ExtHostConfig(data_dir));
    return ext_wiring::ExtHostOptions(&*ext);
  };
  // The in-process serve's harness restart sweep goes through the tenant
  // backend the factory made.
  auto made = std::make_shared<std::atomic<tenant::Backend*>>(nullptr);
  host.in_process =
      [made](const root_serve::FrontDoorSpec& spec) -> errors::Result<std::unique_ptr<root_serve::FrontDoor>> {
    auto door = std::make_unique<ManagerDoor>(spec, tenant::NewBackend(spec.version));
    made->store(door->backend());
    return std::unique_ptr<root_serve::FrontDoor>(std::move(door));
  };
  host.harness_sweep = [made](const context::Context& ctx, std::int64_t since) {
    if (auto st = child_serve::SweepOwnHarnesses(ctx, made->load(), since); !st) {
      log::Warn("serve: harness restart sweep", {{"err", st.error()}});
    }
  };
  // Each account's record is read as root through the owned-file rule, so
  // the record must be the account's own.
  host.quota_wake = [](const context::Context& ctx, childproc::Registry& reg) {
    harness_quota::Wake wake;
    wake.Accounts = [] {
      std::vector<harness_quota::WakeAccount> out;
      for (const auto& a : root_serve::QuotaAccounts()) {
        auto user = osys::LookupUser(a.Name);
        if (!user) continue;
        out.push_back({a.Name, a.RecordPath, std::int64_t(user->uid)});
      }
      return out;
    };
    wake.Ensure = [&reg](const context::Context& c, const std::string& account) { return reg.Ensure(c, account); };
    wake.Run(ctx);
  };
  host.root_door = [](const root_serve::FrontDoorSpec& spec) -> errors::Result<std::unique_ptr<root_serve::FrontDoor>> {
    return std::unique_ptr<root_serve::FrontDoor>(new ManagerDoor(spec, nullptr));
  };
  if (auto st = root_serve::Run(*flags, host); !st) {
    std::fprintf(stderr, "vormeld: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

namespace {

errors::Status Serve(const Args& args) {
  int rc = RunServe(args);
  return rc == 0 ? errors::Ok() : errors::Status(errors::Fail(Reported(rc)));
}

const Verb kServe{"serve", Serve};
const VerbFlags kServeFlags{"serve", root_serve::RegisterFlags};

}  // namespace

}  // namespace vormeld
