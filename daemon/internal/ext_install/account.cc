// The install or update of an account's own copy, and the steps the machine
// install and removal share with it: hooks, conflict answers, launch agents,
// roll-back and pruning.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/osys/wake.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

// Every hook failure wraps this error first, so callers can match it whatever the cause.
const errors::Error ErrHookFailed = errors::New("hook failed");

// Global, so it can be changed at run time; HookSpec falls back to 120 seconds when it is zero or
// negative.
std::chrono::nanoseconds hook_timeout = std::chrono::seconds(120);

namespace {

// A hook's standard streams: nothing to read, and its output copied to the
// installer's writers by one thread while it runs.
class HookStreams {
 public:
  // If either pipe cannot be made, every descriptor is closed and left at -1, and no pump starts,
  // so ok() reports false.
  HookStreams(std::ostream* out, std::ostream* err) : out_(out), err_(err) {
    in_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) {
      for (int fd : {o[0], o[1], e[0], e[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    read_[0] = o[0];
    write_[0] = o[1];
    read_[1] = e[0];
    write_[1] = e[1];
    auto t = context::Thread::Start(context::Background(), [this](const context::Context& ctx) { Pump(ctx); });
    if (!t) return;
    pump_ = std::move(*t);
  }
  // Finish runs first, so the pump has stopped before the read ends it polls are closed.
  ~HookStreams() {
    Finish();
    for (int fd : {in_, read_[0], read_[1], write_[0], write_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HookStreams(const HookStreams&) = delete;
  HookStreams& operator=(const HookStreams&) = delete;

  // The pump only starts once both pipes exist, so a joinable pump also vouches for the write
  // ends.
  bool ok() const { return in_ >= 0 && pump_.Joinable(); }
  int in() const { return in_; }
  int out() const { return write_[0]; }
  int err() const { return write_[1]; }

  // After the run: the pump takes what is left, but a program that left a
  // descendant holding the streams open does not hold the install.
  void Finish() {
    // The child holds its own copies of the write ends; once ours are closed, EOF arrives as soon
    // as the child and its descendants let go. Resetting to -1 makes a second Finish, from the
    // destructor, harmless.
    for (int& fd : write_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (!pump_.Joinable()) return;
    (void)context::Poll(context::Background(), drained_.fd(), POLLIN, std::chrono::milliseconds(500));
    pump_.Stop();
    pump_.Join();
  }

 private:
  // Polls both read ends plus the context's fd; a closed stream's slot becomes -1, which poll
  // skips. Each ready stream gives up to 16 KiB per round, and EOF or a read error closes that
  // side.
  void Pump(const context::Context& ctx) {
    bool open[2] = {true, true};
    char buf[16 * 1024];
    while (open[0] || open[1]) {
      pollfd fds[3] = {
          {open[0] ? read_[0] : -1, POLLIN, 0}, {open[1] ? read_[1] : -1, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Cancellation ends the loop even with data still pending; drained_ is raised on every exit
      // path.
      if (fds[2].revents != 0 || ctx.Done()) break;
      for (int i = 0; i < 2; i++) {
        if (!open[i] || fds[i].revents == 0) continue;
        ssize_t n = ::read(read_[i], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open[i] = false;
          continue;
        }
        std::ostream* to = i == 0 ? out_ : err_;
        if (to != nullptr) {
          to->write(buf, n);
          // Flushing each chunk makes hook output show up as it is produced.
          to->flush();
        }
      }
    }
    drained_.Raise();
  }

  std::ostream* out_;
  std::ostream* err_;
  int in_ = -1;
  int read_[2] = {-1, -1};
  int write_[2] = {-1, -1};
  osys::Wake drained_;
  context::Thread pump_;
};

// Hooks are extension code, which never runs as root, whoever asks.
errors::Status NotAsRoot(const InstallRequest& q) {
  // Refuses when this process runs as euid 0, or when the target uid is 0 or negative.
  if (osys::Geteuid() == 0 || q.account.uid <= 0) return errors::Fail(extension::ErrNeverAsRoot);
  return errors::Ok();
}

bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Makes only the last path component; an existing entry at the path counts as success.
errors::Status EnsureFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return errors::Ok();
  return errors::Fail(errors::PathError("mkdir", path, errno));
}

// Trust stays default-built when TrustFor fails; the code_sign callable is captured by copy, so
// the spec carries its own.
ext_run::Spec Installer::HookSpec(std::string_view hook_name, const extension::Hook& hook,
                                  const std::map<std::string, json::Value>& options, const InstallRequest& q,
                                  const extension::Installed& copy) const {
  ext_run::Spec s;
  s.installed = copy;
  if (auto t = TrustFor(q.scope, q.account)) s.trust = *t;
  s.names = roots.names;
  s.run = {"{dir}/" + hook.file};
  s.hook = std::string(hook_name);
  s.home = q.account.home;
  s.uid = static_cast<uid_t>(q.account.uid);
  s.options = options;
  s.permissions = hook.permissions;
  s.host_api = true;
  s.timeout = hook_timeout.count() > 0 ? hook_timeout : std::chrono::seconds(120);
  s.environ = environment;
  s.vormeld_bin = vormeld_bin;
  s.vormel_bin = vormel_bin;
  s.team = team;
  if (code_sign) {
    s.codesign = [cs = code_sign](const context::Context& ctx, const std::string& path, const std::string& team) {
      return cs(ctx, path, team);
    };
  }
  return s;
}

errors::Status Installer::RunHook(const context::Context& ctx, std::string_view hook_name, const extension::Hook& hook,
                                  const std::map<std::string, json::Value>& options, const InstallRequest& q,
                                  const extension::Installed& copy) const {
  // Order matters: the streams must exist before the spec gets their descriptors, and Finish runs
  // before the outcome is read, so all output has been forwarded ahead of any error.
  if (auto s = NotAsRoot(q); !s) return s;
  ext_run::Spec spec = HookSpec(hook_name, hook, options, q, copy);
  HookStreams streams(out, err);
  if (!streams.ok()) {
    return errors::Fail(gofmt::Errorf("%w: %s %s hook: %w", ErrHookFailed, copy.name, hook_name,
                                      errors::New("no streams for the hook")));
  }
  spec.stdin_fd = streams.in();
  spec.stdout_fd = streams.out();
  spec.stderr_fd = streams.err();
  // An injected runner replaces ext_run::Run.
  ext_run::Outcome o = runner ? runner(ctx, spec) : ext_run::Run(ctx, spec);
  streams.Finish();
  if (o.err) return errors::Fail(gofmt::Errorf("%w: %s %s hook: %w", ErrHookFailed, copy.name, hook_name, o.err));
  if (o.code != 0) {
    return errors::Fail(gofmt::Errorf("%w: %s %s hook exited %d; the previous version stays current", ErrHookFailed,
                                      copy.name, hook_name, o.code));
  }
  return errors::Ok();
}

// An update runs the update hook if there is one, otherwise the install hook; with update=true and
// only an install hook, "install" runs. No hooks means success.
errors::Status Installer::RunInstallHook(const context::Context& ctx, bool update,
                                         const std::map<std::string, json::Value>& options, const InstallRequest& q,
                                         const extension::Installed& placed) const {
  const extension::Hooks& h = placed.manifest.hooks;
  if (update && h.update) return RunHook(ctx, "update", *h.update, options, q, placed);
  if (h.install) return RunHook(ctx, "install", *h.install, options, q, placed);
  return errors::Ok();
}

errors::Status Installer::RecordAnswers(const extension::Registry& r, const std::vector<Answer>& answers) const {
  // With no answers, the overrides are neither read nor written.
  if (answers.empty()) return errors::Ok();
  auto o = r.Overrides();
  if (!o) return errors::Fail(o.error());
  extension::Overrides rec = std::move(*o);
  // Answers are applied in order, each stamped with its own Now(), so a later answer to the same
  // conflict is applied after an earlier one.
  for (const auto& a : answers) rec = rec.DecideBox(a.conflict, a.winner, Now());
  return r.WriteOverrides(rec);
}

errors::Result<std::vector<ext_agent::Agent>> Installer::RenderAgents(const InstallRequest& q,
                                                                      const extension::Verified& v) const {
  const ext_agent::Vars vars =
      ext_agent::VarsFor(q.scope, q.account.home, q.account.uid, machine_agents_dir, vormeld_bin, vormel_bin);
  return ext_agent::Render(v, vars);
}

// The paths the previous copy's agents render to under today's variables; any failure along the
// way gives an empty list.
std::vector<std::string> Installer::PreviousAgentPaths(const InstallRequest& q,
                                                       const extension::Installed* previous) const {
  std::vector<std::string> paths;
  if (previous == nullptr) return paths;
  auto trust = TrustFor(q.scope, q.account);
  if (!trust) return paths;
  // A previous copy that no longer checks out is taken to have no agents.
  auto checked = previous->Check(*trust);
  if (!checked) return paths;
  if (auto agents = RenderAgents(q, *checked)) {
    for (const auto& a : *agents) paths.push_back(a.path);
  }
  return paths;
}

errors::Result<Installer::AgentPlan> Installer::PlanAgents(const InstallRequest& q, const extension::Verified& v,
                                                           const extension::Installed* previous) const {
  auto agents = RenderAgents(q, v);
  if (!agents) return errors::Fail(agents.error());
  AgentPlan plan;
  // With no agents, the plan is empty and no folder is made.
  if (agents->empty()) return plan;
  plan.agents = std::move(*agents);
  // A path counts as foreign unless the previous copy rendered it: if the previous copy had A and
  // the new one has A and B, only B is foreign.
  plan.foreign = [own = PreviousAgentPaths(q, previous)](const std::string& path) { return !Has(own, path); };
  const bool machine = q.scope == extension::kScopeMachine;
  plan.owner = machine ? roots.machine_owner : static_cast<uid_t>(q.account.uid);
  if (!machine) {
    if (auto s = EnsureFolder(AgentsDir(q)); !s) return errors::Fail(s.error());
  }
  return plan;
}

// Checks every agent before anything is placed, stopping at the first failure; PlaceAgents plans
// again from the same inputs.
errors::Status Installer::PreflightAgents(const InstallRequest& q, const extension::Verified& v,
                                          const extension::Installed* previous) const {
  auto plan = PlanAgents(q, v, previous);
  if (!plan) return errors::Fail(plan.error());
  for (const auto& a : plan->agents) {
    if (auto s = ext_agent::Check(a, plan->owner, plan->foreign); !s) return s;
  }
  return errors::Ok();
}

errors::Status Installer::PlaceAgents(const InstallRequest& q, const extension::Verified& v,
                                      const extension::Installed* previous) const {
  auto plan = PlanAgents(q, v, previous);
  if (!plan) return errors::Fail(plan.error());
  for (const auto& a : plan->agents) {
    // A failed place returns at once, leaving agents placed earlier in the loop where they are.
    if (auto s = ext_agent::Place(a, plan->owner, plan->foreign); !s) return s;
    // Machine agents are loaded into the desktops by the machine install.
    if (q.scope == extension::kScopeMachine) continue;
    // A reload failure is only reported (and only when err is set); the install still succeeds.
    if (auto s = launchctl.Reload(q.account.uid, a); !s && err != nullptr) {
      *err << gofmt::Sprintf("! %s: %v (it loads at the next login)\n", a.label, s.error());
    }
  }
  return errors::Ok();
}

// No previous copy removes the whole name; otherwise the previous version becomes current again
// and the placed one is removed.
void Installer::RollBack(const extension::Registry& r, const extension::Installed& placed,
                         const extension::Installed* previous) const {
  // Each step is a best effort: the failure being rolled back is what the
  // caller reports.
  if (previous == nullptr) {
    (void)r.Remove(placed.name);
    return;
  }
  // Same version: the placed copy is the previous one's version, so removing it would remove what
  // is being restored.
  if (previous->version == placed.version) return;
  (void)r.SetCurrent(previous->name, previous->version);
  (void)r.RemoveVersion(placed.name, placed.version);
}

// Lists root/name, skipping kept names, names that are not version text, and anything that is not
// a directory, including symlinks thanks to AT_SYMLINK_NOFOLLOW.
errors::Status Installer::PruneVersions(const extension::Registry& r, std::string_view name,
                                        const std::vector<std::string>& keep) const {
  const std::string dir = r.root + "/" + std::string(name);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return errors::Fail(errors::PathError("open", dir, errno));
  std::vector<std::string> versions;
  // Cleared so that, when readdir returns null, a nonzero errno marks a read error rather than the
  // end of the folder.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (!extension::IsVersionText(n) || Has(keep, n)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    versions.push_back(n);
  }
  if (errno != 0) return errors::Fail(errors::PathError("readdirent", dir, errno));
  // Removed in sorted order; the first failure stops the pruning.
  std::sort(versions.begin(), versions.end());
  for (const auto& v : versions) {
    if (auto s = r.RemoveVersion(name, v); !s) return s;
  }
  return errors::Ok();
}

// Order: make placed current, record answers, place agents, prune. Only a failure placing agents
// rolls back. With 1.0, 1.1 and 1.2 on disk, previous 1.1 and placed 1.2, only 1.0 is pruned.
errors::Status Installer::Finish(const extension::Registry& r, const InstallRequest& q,
                                 const extension::Installed& placed, const extension::Installed* previous,
                                 const Prepared& p) const {
  if (auto s = r.SetCurrent(placed.name, placed.version); !s) return s;
  if (auto s = RecordAnswers(r, p.answers); !s) return s;
  if (auto s = PlaceAgents(q, p.verified, previous); !s) {
    RollBack(r, placed, previous);
    return s;
  }
  std::vector<std::string> keep = {placed.version};
  if (previous != nullptr) keep.push_back(previous->version);
  return PruneVersions(r, placed.name, keep);
}

errors::Result<extension::Installed> Installer::InstallAccount(const context::Context& ctx, const InstallRequest& q,
                                                               const Prepared& p) const {
  if (auto s = NotAsRoot(q); !s) return errors::Fail(s.error());
  const extension::Registry r = roots.RegistryFor(q.scope, q.account);
  // A new account has no user folder yet (the account's alone, 0700); the
  // registry makes only its own folder.
  if (const auto at = r.root.rfind('/'); at != std::string::npos && at > 0) {
    const std::string user_dir = r.root.substr(0, at);
    if (::mkdir(user_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return errors::Fail(errors::PathError("mkdir", user_dir, errno));
  }
  auto unlock = r.Lock();
  if (!unlock) return errors::Fail(unlock.error());
  // Runs the unlock on every return path, so the lock covers the whole install.
  struct Release {
    extension::Registry::Unlock fn;
    ~Release() { fn(); }
  } release{std::move(*unlock)};

  // A copy that is missing or does not load counts as no copy at all.
  std::optional<extension::Installed> prev;
  // A failed Get leaves prev empty, taken as a first install.
  if (auto got = r.Get(q.name)) prev = std::move(*got);
  const extension::Installed* previous = prev ? &*prev : nullptr;

  if (auto s = PreflightAgents(q, p.verified, previous); !s) return errors::Fail(s.error());
  const extension::Receipt receipt = p.verified.Receipt(extension::kScopeAccount, "", Now(), p.options);
  auto placed = r.Place(p.verified, receipt);
  if (!placed) return errors::Fail(placed.error());
  // Only a version not already on disk may be removed after a failed hook; a same-version
  // reinstall would otherwise delete the previous copy.
  const bool fresh = previous == nullptr || previous->version != placed->version;
  // The update flag is whether a previous copy exists.
  if (auto s = RunInstallHook(ctx, previous != nullptr, p.options, q, *placed); !s) {
    if (fresh) (void)r.RemoveVersion(placed->name, placed->version);  // the hook's failure is the one to tell
    return errors::Fail(s.error());
  }
  if (auto s = Finish(r, q, *placed, previous, p); !s) return errors::Fail(s.error());
  return std::move(*placed);
}

}  // namespace vormel::ext_install
