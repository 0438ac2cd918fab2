// Where everything lives: the process's release channel and its names, the
// system configuration and run directories, per-account user roots and user
// paths, the daemon's configuration and data directories, and shared uploads.
// Account lookups and the effective uid go through replaceable hooks so tests
// can stand in for the user database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/channel.h"
#include "core/errors/errors.h"

namespace vormel::paths {

// ---- Channel state (set once at start, before other threads run) ----

// Stores the word and For(word) as the current channel and names. An unknown
// word leaves the all-empty record in force; validate with channel::Parse.
void SetChannel(std::string_view word);
// The current channel word; "production" until SetChannel runs.
const std::string& CurrentChannel();
// The current names; production's until SetChannel runs.
const channel::Names& CurrentNames();

// The operating-system word of the running program ("darwin" or "linux").
std::string_view OSWord();

// ---- Accounts ----

// The account behind an elevated run, or a looked-up account (empty Reason).
struct Invoker {
  int64_t UID = 0;
  std::string Name;
  std::string Home;
  std::string Reason;
};

// Replaceable account lookups and effective uid. A lookup reports nothing
// when the database has no entry or the entry has no home directory.
extern std::function<std::optional<Invoker>(int64_t uid)> LookupUID;
extern std::function<std::optional<Invoker>(const std::string& name)> LookupName;
extern std::function<int64_t()> EffectiveUID;
// The real implementations, for restoring the hooks.
std::optional<Invoker> SystemLookupUID(int64_t uid);
std::optional<Invoker> SystemLookupName(const std::string& name);
int64_t SystemEffectiveUID();

// Who elevated this run through sudo (SUDO_UID) or doas (DOAS_USER). It does
// not look at the effective uid; ask only when running as root.
std::optional<Invoker> ElevatedBy();

// ---- System directories ----

// VORMEL_SYSTEM_ETC when set and non-empty, else the channel's SystemEtc.
std::string SystemEtc();
// The configuration directory a writer may change. As root the environment
// must not pick where root writes, so a VORMEL_SYSTEM_ETC naming anything
// but the channel's own directory is refused; otherwise as SystemEtc.
errors::Result<std::string> SystemEtcForWriting();
// The run directory of the current channel for this operating system.
std::string SystemRunDir();
std::string SystemLocalSocket();
std::string AquaLaunchdLabel();
// The machine-wide launch agent property list of the Aqua host.
std::string AquaAgentPlist();

// The configuration and data directories the daemon works from.
struct Roots {
  std::string ConfigDir;
  std::string DataDir;

  std::string LocalSocket() const;
  std::string NoLocal() const;
  std::string SharedUploads() const;
  std::string SpawnAllow() const;
  std::string SpawnAllowSystemUIDs() const;
};

// The channel's path segments below a user root: none for production,
// "beta" for beta.
std::vector<std::string> ChannelSegments();
// UserDir, the channel segments, then the parts (".vormel/beta/sessions").
std::string UserRel(std::initializer_list<std::string_view> parts = {});

// ---- User roots ----

// Sub-tree name rule for account names used as one folder name.
errors::Status CheckSubtreeName(std::string_view name);

struct UserDirsEntry {
  std::string pattern;
  int line = 0;
};

// A parsed user-dirs file.
struct UserDirs {
  std::string path;
  std::optional<UserDirsEntry> star;
  std::map<std::string, UserDirsEntry, std::less<>> users;

  struct RootResult {
    std::string root;
    std::string source;  // "default" or "<path>:<line>"
  };
  errors::Result<RootResult> Root(std::string_view name, std::string_view home) const;
};
using RootResult = UserDirs::RootResult;

// The sentinel behind a moved user root whose parent directory is missing.
extern const errors::Error ErrVolumeNotMounted;  // "volume not mounted"

// user-dirs in the configuration directory; as root the channel's fixed
// directory, ignoring VORMEL_SYSTEM_ETC.
std::string UserDirsPath();
// Nothing when the file is missing.
errors::Result<std::optional<UserDirs>> LoadUserDirs(const std::string& path);
// Parses the text of a user-dirs file (errors carry path and line).
errors::Result<UserDirs> ParseUserDirs(const std::string& path, std::string_view text);

errors::Result<RootResult> UserRoot(std::string_view name, std::string_view home);
errors::Status RequireParentMounted(std::string_view root);
errors::Result<RootResult> ReadyUserRoot(std::string_view name, std::string_view home);
std::string UserPathUnder(std::string_view root, std::initializer_list<std::string_view> parts = {});
errors::Result<std::string> UserPathFor(std::string_view name, std::string_view home,
                                        std::initializer_list<std::string_view> parts = {});
errors::Result<std::string> UserPathForUID(int64_t uid, std::string_view home,
                                           std::initializer_list<std::string_view> parts = {});
errors::Result<std::string> UserDataDirFor(std::string_view name, std::string_view home);
errors::Result<std::string> AquaSocket(std::string_view name, std::string_view home);

// The absolute configuration and data directories of the serving account;
// empty arguments take their defaults.
errors::Result<Roots> Resolve(std::string_view config_dir, std::string_view data_dir);

// ---- Shared uploads ----

struct UploadTree {
  std::string Dir;
  bool Shared = false;

  mode_t DirMode() const { return Shared ? 0755 : 0700; }
  mode_t FileMode() const { return Shared ? 0644 : 0600; }
};

// The shared folder when the marker turns shared uploads on, else nothing.
errors::Result<std::optional<std::string>> SharedUploadsRoot();
errors::Result<std::optional<std::string>> ReadSharedUploadsMarker(const std::string& path);
errors::Status ValidateSharedUploadsRoot(std::string_view root);
std::string DefaultSharedUploadsRoot(std::string_view os);
errors::Result<UploadTree> ResolveUploadTree(std::string_view home, int64_t uid);

}  // namespace vormel::paths
