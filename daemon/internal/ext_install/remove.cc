// Removal of an account's own copy or of the machine copy. Everything that
// can refuse is checked before anything changes; a failed remove hook puts
// the agents back and leaves the copy installed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

// Each refusal in CheckBeforeRemove wraps this with %w, so callers can match "nothing changed"
// whatever the wrapped cause.
const errors::Error ErrNothingRemoved = errors::New("nothing was removed");

// Returns the plist's bytes, an empty optional when nothing is at path, and an error for anything
// there that is not a regular file; PutAgentsBack later writes these bytes back.
errors::Result<std::optional<std::string>> ReadPlacedPlist(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing plist is allowed: RemoveAgents then only unloads that agent and deletes nothing.
    if (errno == ENOENT) return std::optional<std::string>{};
    return errors::Fail(errors::PathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(path + " is not a regular file"));
  // No-follow and non-blocking: what lies there now must still be the file
  // just looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // Re-checking the open descriptor catches a path replaced between lstat and open by something
  // O_NOFOLLOW does not reject, such as a pipe.
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(path + " is not a regular file"));
  std::string out;
  char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An empty file yields an empty string, which still counts as present.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// Runs every check that can refuse, in order: trust, kept evidence, naming the agents, reading
// each plist, then the machine allow check. It changes nothing, and the agents it returns carry
// the bytes needed to restore them.
errors::Result<std::vector<Installer::PlacedAgent>> Installer::CheckBeforeRemove(
    const InstallRequest& q, const extension::Installed& copy) const {
  auto trust = TrustFor(q.scope, q.account);
  if (!trust) return errors::Fail(trust.error());
  auto v = copy.Check(*trust);
  if (!v) {
    return errors::Fail(gofmt::Errorf(
        "%s %s: its kept evidence does not check out (%w), so %w: `%s extension verify %s` shows it, and the "
        "uninstaller removes every machine copy",
        copy.name, copy.version, v.error(), ErrNothingRemoved, roots.names.Daemon, copy.name));
  }
  const ext_agent::Vars vars =
      ext_agent::VarsFor(q.scope, q.account.home, q.account.uid, machine_agents_dir, vormeld_bin, vormel_bin);
  auto located = ext_agent::Locate(*v, vars);
  if (!located) {
    return errors::Fail(gofmt::Errorf("%s %s: its launch agents cannot be named (%w), so %w", copy.name, copy.version,
                                      located.error(), ErrNothingRemoved));
  }
  std::vector<PlacedAgent> agents;
  for (auto& a : *located) {
    auto bytes = ReadPlacedPlist(a.path);
    if (!bytes) {
      return errors::Fail(gofmt::Errorf("%s %s: %w, so %w", copy.name, copy.version, bytes.error(), ErrNothingRemoved));
    }
    agents.push_back({std::move(a), std::move(*bytes)});
  }
  // Skipped for account copies and when no checker is wired; in the unwired case Remove fails
  // later on the missing writer instead.
  if (q.scope == extension::kScopeMachine && allow_check) {
    if (auto s = allow_check(); !s) {
      return errors::Fail(gofmt::Errorf("%s %s: its extensions-allow lines cannot be dropped (%w), so %w", copy.name,
                                        copy.version, s.error(), ErrNothingRemoved));
    }
  }
  return agents;
}

// On darwin, unloads the label in each uid's session only where launchd loaded it from this
// agent's path; on other platforms it does nothing. The first Unload failure stops the loop.
errors::Status Installer::UnloadOwn(const std::vector<std::int64_t>& uids, const ext_agent::Agent& a) const {
  if (platform != "darwin") return errors::Ok();
  for (std::int64_t uid : uids) {
    // Only the agent launchd loaded from this copy's path: the same label
    // of another copy is left alone.
    auto [path, loaded] = launchctl.LoadedPath(uid, a.label);
    if (!loaded || path != a.path) continue;
    if (auto s = launchctl.Unload(uid, a.label); !s) return s;
  }
  return errors::Ok();
}

errors::Status Installer::RemoveAgents(const std::vector<PlacedAgent>& agents, const InstallRequest& q) const {
  // A machine copy is searched in every uid from Desktops(), an account copy in its own uid only.
  const std::vector<std::int64_t> uids =
      q.scope == extension::kScopeMachine ? Desktops() : std::vector<std::int64_t>{q.account.uid};
  // All agents are unloaded before any plist is deleted; any failure returns at once.
  for (const auto& a : agents) {
    if (auto s = UnloadOwn(uids, a.agent); !s) return s;
  }
  for (const auto& a : agents) {
    if (!a.plist) continue;
    if (auto s = ext_agent::Remove(a.agent); !s) return s;
  }
  return errors::Ok();
}

errors::Status Installer::RunRemoveHook(const context::Context& ctx, const InstallRequest& q,
                                        const extension::Installed& copy) const {
  if (!copy.manifest.hooks.remove) return errors::Ok();
  return RunHook(ctx, "remove", *copy.manifest.hooks.remove, copy.receipt.options, q, copy);
}

// Writes back each captured plist and, on darwin, reloads it in the account's session. Errors are
// collected instead of stopping, so every agent is tried, then all are joined one per line.
errors::Status Installer::PutAgentsBack(const std::vector<PlacedAgent>& agents, const InstallRequest& q) const {
  std::vector<errors::Error> failed;
  const ext_agent::Foreign never = [](const std::string&) { return false; };
  for (const auto& a : agents) {
    if (!a.plist) continue;
    ext_agent::Agent back = a.agent;
    back.plist = *a.plist;
    if (auto s = ext_agent::Place(back, static_cast<uid_t>(q.account.uid), never); !s) {
      failed.push_back(s.error());
      continue;
    }
    if (platform != "darwin") continue;
    if (auto s = launchctl.Reload(q.account.uid, back); !s) failed.push_back(s.error());
  }
  if (failed.empty()) return errors::Ok();
  std::string text;
  for (const auto& e : failed) text += (text.empty() ? "" : "\n") + e.Text();
  return errors::Fail(errors::WrapAll(text, failed));
}

// Runs only for account removals on darwin: when a machine copy of that name exists and the allow
// file enables it for this uid, its agent is loaded, and a failed load is only a warning. An allow
// lookup that errors counts as not enabled.
void Installer::ReloadMachineAgents(const InstallRequest& q) const {
  if (q.scope != extension::kScopeAccount || platform != "darwin") return;
  if (!roots.Machine().Get(q.name)) return;
  auto allowed = roots.Allowed(q.name, q.account.uid);
  if (!allowed || !*allowed) return;
  if (auto s = LoadOwnDesktop(q); !s && err != nullptr) {
    *err << gofmt::Sprintf("! %s: the machine copy's agent loads at your next login (%v)\n", q.name, s.error());
  }
}

errors::Status Installer::PurgeState(std::string_view name, const InstallRequest& q) const {
  const std::string dir =
      q.account.home + "/" + roots.names.UserDir + "/" + roots.names.UserState + "/" + std::string(name);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(errors::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first and checked
  // afterwards to tell them apart.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || n == "retired") continue;
    // Names are gathered first so deleting entries does not disturb the open directory stream.
    names.push_back(n);
  }
  if (errno != 0) return errors::Fail(errors::PathError("readdirent", dir, errno));
  for (const auto& n : names) {
    // remove_all deletes a link itself, never what it points to.
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + n, ec);
    if (ec) return errors::Fail(errors::PathError("remove", dir + "/" + n, ec.value()));
  }
  return errors::Ok();
}

// The Release guard unlocks the registry on every return. Refusals come before any change, agents
// go before the hook, only account copies run a hook, and the machine branch returns before reload
// and purge.
errors::Status Installer::Remove(const context::Context& ctx, const InstallRequest& q) const {
  const extension::Registry r = roots.RegistryFor(q.scope, q.account);
  auto unlock = r.Lock();
  if (!unlock) return errors::Fail(unlock.error());
  struct Release {
    extension::Registry::Unlock fn;
    ~Release() { fn(); }
  } release{std::move(*unlock)};

  auto copy = r.Get(q.name);
  if (!copy) return errors::Fail(copy.error());
  if (!CheckBoxOnly(copy->manifest)) {
    return errors::Fail(errors::WrapAll(
        gofmt::Sprintf("%s has a client part: remove it with vormel extension uninstall %s", q.name, q.name),
        {ErrClientPart}));
  }
  auto agents = CheckBeforeRemove(q, *copy);
  if (!agents) return errors::Fail(agents.error());
  if (auto s = RemoveAgents(*agents, q); !s) {
    return errors::Fail(gofmt::Errorf("%s: %w; the copy is still installed", q.name, s.error()));
  }
  if (q.scope == extension::kScopeAccount) {
    if (auto s = RunRemoveHook(ctx, q, *copy); !s) {
      auto back = PutAgentsBack(*agents, q);
      // If put-back succeeded only the hook error is returned; otherwise both texts are joined and
      // both errors stay matchable.
      if (back) return s;
      return errors::Fail(errors::WrapAll(s.error().Text() + "\n" + back.error().Text(), {s.error(), back.error()}));
    }
  }
  if (auto s = r.Remove(q.name); !s) return s;
  if (q.scope == extension::kScopeMachine) {
    // The registry entry is already gone here, so a missing writer leaves the copy removed yet
    // reports failure.
    if (!allow_drop) return errors::Fail(errors::New("no extensions-allow writer is wired"));
    return allow_drop(q.name);
  }
  ReloadMachineAgents(q);
  if (q.purge) return PurgeState(q.name, q);
  return errors::Ok();
}

}  // namespace vormel::ext_install
