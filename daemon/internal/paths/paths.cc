/*
 * Keeps the release channel word and the names derived from it in one function-local static, and
 * builds the system and per-user paths from those names with the lexical helpers of filepath.h.
 * Account lookups and the effective uid are global std::function hooks that start out as the
 * System* implementations, so ElevatedBy and SystemEtcForWriting use whatever a test installs. The
 * state has no lock, so SetChannel must run before other threads read CurrentNames. A user path is
 * a base, then the channel's segments taken from the directory part of UserDataDir, then the
 * caller's parts, joined one at a time.
 */
#include "daemon/internal/paths/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/text.h"

namespace vormel::paths {

namespace {

// Written once during start-up, read from any thread afterwards.
struct ChannelState {
  // Before SetChannel runs, the word and names are production's.
  std::string word{channel::kProduction};
  channel::Names names = channel::For(std::string(channel::kProduction));
};

// The state is built on the first call, so a caller that runs during another file's static
// initialization still finds it constructed.
ChannelState& State() {
  static ChannelState state;
  return state;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Failed lookups, unknown accounts and accounts without a home all report
// nothing.
std::optional<Invoker> FromUser(const errors::Result<osys::User>& u) {
  if (!u || u->home.empty()) return std::nullopt;
  // Reason stays empty here; only ElevatedBy fills it in.
  return Invoker{static_cast<int64_t>(u->uid), u->name, u->home, ""};
}

}  // namespace

void SetChannel(std::string_view word) {
  State().word = std::string(word);
  State().names = channel::For(State().word);
}

const std::string& CurrentChannel() { return State().word; }
const channel::Names& CurrentNames() { return State().names; }

std::string_view OSWord() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

std::optional<Invoker> SystemLookupUID(int64_t uid) {
  // The range check runs before the cast: -1 would otherwise wrap to the largest uid_t and look up
  // that account.
  if (uid < 0 || uid > static_cast<int64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  return FromUser(osys::native::LookupUserId(static_cast<std::uint32_t>(uid)));
}

std::optional<Invoker> SystemLookupName(const std::string& name) {
  // A name with an embedded NUL is refused because a C-string lookup would see only the text
  // before the NUL.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  return FromUser(osys::native::LookupUser(name));
}

int64_t SystemEffectiveUID() { return static_cast<int64_t>(::geteuid()); }

// The hooks start as the real implementations; tests replace them and put these back in TearDown.
std::function<std::optional<Invoker>(int64_t)> LookupUID = SystemLookupUID;
std::function<std::optional<Invoker>(const std::string&)> LookupName = SystemLookupName;
std::function<int64_t()> EffectiveUID = SystemEffectiveUID;

std::optional<Invoker> ElevatedBy() {
  std::string sudo_uid = Env("SUDO_UID");
  // sudo is checked first and wins over doas. A SUDO_UID of 0, one that is not a number, or one
  // with no account falls through to DOAS_USER.
  if (!sudo_uid.empty()) {
    auto uid = ParseInt(sudo_uid);
    if (uid && *uid != 0) {
      if (auto acct = LookupUID(*uid)) {
        acct->Reason = "sudo from uid " + sudo_uid;
        return acct;
      }
    }
  }
  std::string doas_user = Env("DOAS_USER");
  // DOAS_USER=root counts as no elevation, just as SUDO_UID=0 does.
  if (doas_user.empty() || doas_user == "root") return std::nullopt;
  if (auto acct = LookupName(doas_user)) {
    acct->Reason = "doas from user " + doas_user;
    return acct;
  }
  return std::nullopt;
}

std::string SystemEtc() {
  std::string env = Env("VORMEL_SYSTEM_ETC");
  if (!env.empty()) return env;
  return CurrentNames().SystemEtc();
}

errors::Result<std::string> SystemEtcForWriting() {
  std::string fixed = CurrentNames().SystemEtc();
  std::string env = Env("VORMEL_SYSTEM_ETC");
  // Clean lets "/usr/local/vormel/etc/" match the fixed "/usr/local/vormel/etc". An empty variable
  // as root passes, and SystemEtc then returns the fixed directory.
  if (EffectiveUID() == 0 && !env.empty() && Clean(env) != fixed) {
    return errors::Fail(errors::New(
        fmt::format("paths: refusing VORMEL_SYSTEM_ETC={} as root: root writes only {}", gofmt::Quote(env), fixed)));
  }
  return SystemEtc();
}

std::string SystemRunDir() { return CurrentNames().RunDir(OSWord()); }
std::string SystemLocalSocket() { return Join({SystemRunDir(), "local.sock"}); }
std::string AquaLaunchdLabel() { return CurrentNames().AquaLaunchdLabel; }
std::string AquaAgentPlist() { return Join({"/Library/LaunchAgents", AquaLaunchdLabel() + ".plist"}); }

std::string Roots::LocalSocket() const { return Join({DataDir, "local.sock"}); }
std::string Roots::NoLocal() const { return Join({ConfigDir, "no-local"}); }
std::string Roots::SharedUploads() const { return Join({ConfigDir, "shared-uploads"}); }
std::string Roots::SpawnAllow() const { return Join({ConfigDir, "spawn-allow"}); }
std::string Roots::SpawnAllowSystemUIDs() const { return Join({ConfigDir, "spawn-allow-system-uids"}); }

std::vector<std::string> ChannelSegments() {
  std::string dir = Dir(CurrentNames().UserDataDir);
  std::vector<std::string> segs;
  // For a UserDataDir of "beta/data", Dir gives "beta" and the result is ["beta"]. For "data", Dir
  // gives "." and there are no segments.
  if (dir == "." || dir.empty()) return segs;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    // Empty pieces, from a leading "/" or a doubled "/", are skipped because j equals i.
    if (j > i) segs.emplace_back(dir.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

namespace {
// base, the channel segments, then the parts, joined and cleaned.
std::string JoinUnder(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string path(base);
  // Each Join cleans the path. With empty names the base is "", so only the parts remain:
  // "sessions" stays "sessions".
  for (const std::string& seg : ChannelSegments()) path = Join({path, seg});
  for (std::string_view p : parts) path = Join({path, p});
  return path;
}
}  // namespace

std::string UserRel(std::initializer_list<std::string_view> parts) { return JoinUnder(CurrentNames().UserDir, parts); }

std::string UserPathUnder(std::string_view root, std::initializer_list<std::string_view> parts) {
  return JoinUnder(root, parts);
}

}  // namespace vormel::paths
