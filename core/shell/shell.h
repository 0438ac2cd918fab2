// Shell identity: which shell or program runs in a session, the parsing of
// `--version` banners and of /etc/shells, and a fixed table of measured
// capabilities of the shells we know, by version. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::shell {

// "shell" or "program". Other values pass Validate and are dropped by
// Normalized.
using Kind = std::string;
// A known shell's name, or the base name of the program.
using Name = std::string;

inline constexpr std::string_view kKindShell = "shell";
inline constexpr std::string_view kKindProgram = "program";

extern const errors::Error ErrInvalidIdentity;  // "shell: invalid identity"

// Limits of the identity's members, in bytes.
inline constexpr std::size_t kMaxKindLen = 32;
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::size_t kMaxVersionLen = 14;
inline constexpr std::size_t kMaxPathLen = 4096;

struct Identity {
  shell::Kind Kind;
  shell::Name Name;
  std::string Version;  // canonical major.minor.patch, or empty
  std::string Path;     // the path that was identified

  errors::Status Validate() const;
  // A copy whose kind is empty unless it is "shell" or "program".
  Identity Normalized() const;
  bool Empty() const { return Kind.empty() && Name.empty() && Version.empty() && Path.empty(); }

  bool operator==(const Identity&) const = default;

  VORMEL_JSON(Identity, "shell.Identity", json::F(&S::Kind, "kind", json::OmitEmpty),
              json::F(&S::Name, "name", json::OmitEmpty), json::F(&S::Version, "version", json::OmitEmpty),
              json::F(&S::Path, "path", json::OmitEmpty));
};

// The zero version (0.0.0) stands for "no version"; its text is empty.
struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  std::string String() const;
  // -1, 0 or 1; the first differing component decides.
  int Compare(const Version& other) const;
  bool AtLeast(const Version& other) const { return Compare(other) >= 0; }

  bool operator==(const Version&) const = default;
};

// Two or three dot-separated parts of one to four ASCII digits each; a
// missing third part is 0. The zero version is refused.
std::pair<Version, bool> ParseVersion(std::string_view text);

struct ParsedVersionOutput {
  std::string name;
  Version version;
  bool ok = false;
};
// Matches the first line of `--version` output against the known banners.
ParsedVersionOutput ParseVersionOutput(std::string_view output);

// The text after the last "/", without a leading login-shell "-".
std::string BaseName(std::string_view path);

// (name, true) when the path's base name is a known shell's name.
std::pair<std::string, bool> NameOf(std::string_view path);

// Identity of a path from its `--version` output. `listed` says the caller
// already knows the path as a shell (from /etc/shells, or because it is the
// account's shell).
Identity Identify(std::string_view path, std::string_view version_output, bool listed);

// The absolute paths of /etc/shells and their base names.
struct ShellList {
  std::set<std::string> paths;
  std::set<std::string> names;

  // Multiplexers are never shells, even when listed.
  bool Lists(std::string_view path) const;
};

ShellList ParseShellList(std::string_view text);

// What a shell does with bracketed-paste markers.
enum PasteMode : int {
  kPasteTyped = 0,        // the markers would be typed into the command line
  kPasteConsumed = 1,     // consumed, but mode 2004 is never turned on
  kPasteEveryPrompt = 2,  // mode 2004 turned on at every prompt
};

// Which terminal queries a shell sends.
enum QueryHabit : int {
  kQueriesUnknown = 0,
  kQueriesNone = 1,
  kQueriesAtStart = 2,      // device attributes and the like, once
  kQueriesEveryPrompt = 3,  // a primary device-attribute query before each prompt
};

// Which startup file belongs to a shell.
enum Startup : int {
  kStartupNone = 0,
  kStartupBashProfile = 1,  // .bash_profile on macOS, .profile elsewhere
  kStartupZprofile = 2,     // .zprofile
  kStartupFishConfig = 3,   // .config/fish/config.fish
};

struct Capabilities {
  std::string Name;
  shell::Version Version;  // threshold of the chosen row
  int StartupStyle = kStartupNone;
  int Paste = kPasteTyped;
  int Queries = kQueriesUnknown;
  bool RetitlesEveryPrompt = false;
  bool KittyKeyboard = false;
  bool POSIX = true;
  bool Default = false;
  std::string Evidence;

  bool operator==(const Capabilities&) const = default;
};

// The startup-file kind (Startup) of a known shell by its name; none for a
// name the table does not know.
std::optional<int> StartupOf(std::string_view name);

// The capabilities for an identity: the safe default for programs, unknown
// shells and shells with a banner whose version is missing or unreadable.
Capabilities Lookup(const Identity& id);

}  // namespace vormel::shell
