// An extension's launch agents made concrete: templates rendered for one
// account or for the machine, the folder and file each property list goes
// to checked before anything is written, the file written by one rename and
// removed again, and launchctl asked about, loading and unloading agents in
// an account's graphical-session domain. Nothing is kept here: every call
// works on the values it is given, the files and launchd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/verify.h"
#include "daemon/internal/ext_agent/plist.h"

namespace vormel::ext_agent {

// Every refusal of a destination wraps it.
extern const errors::Error ErrForeign;  // "ext_agent: the launch agent belongs to something else"
// A machine render of a template that needs an account's values.
extern const errors::Error ErrPerAccount;  // "per-account agent: install with --user-only"

// One rendered agent.
struct Agent {
  std::string label;
  std::string program;  // the first program argument
  std::string plist;    // exactly the bytes placed
  std::string path;     // the agents folder joined with label + ".plist"
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The values agents are rendered with.
struct Vars {
  std::string scope;  // "account" or "machine"
  std::string home;
  std::int64_t uid = 0;
  std::string vormeld_bin;
  std::string vormel_bin;  // empty when the client is not found
  std::string dir;         // the folder that receives the property lists
};

// Dir is the machine folder for "machine", else home/Library/LaunchAgents.
Vars VarsFor(std::string_view scope, std::string_view home, std::int64_t uid, std::string_view machine_dir,
             std::string_view vormeld_bin, std::string_view vormel_bin);

// A package's launch-agent templates by payload path: the bytes, or no
// value when the package has no such file.
using Templates = std::function<errors::Result<std::optional<std::string>>(std::string_view path)>;
// A verified package's templates, each unpacked from its zip when asked for
// and refused unless it is the body that was verified.
Templates TemplatesOf(const extension::Verified& v);

// The package's agents in the order of its box.launch_agents; the first
// error ends it. A package without a box section has none.
[[nodiscard]] errors::Result<std::vector<Agent>> Render(const extension::Manifest& m, const Templates& t,
                                                        const Vars& vars);
[[nodiscard]] errors::Result<std::vector<Agent>> Render(const extension::Verified& v, const Vars& vars);
// One template (absent bytes: not in the package).
[[nodiscard]] errors::Result<Agent> RenderOne(std::string_view name, const std::string* bytes, const Vars& vars);
// The labels and paths alone, rendered with stand-in values where a value
// is missing, so they are known without the real ones.
[[nodiscard]] errors::Result<std::vector<Agent>> Locate(const extension::Manifest& m, const Templates& t,
                                                        const Vars& vars);
[[nodiscard]] errors::Result<std::vector<Agent>> Locate(const extension::Verified& v, const Vars& vars);

// The launchd labels of vormeld itself, of both channels.
std::vector<std::string> ReservedLabels();

// True for a path where an existing file must not be replaced.
using Foreign = std::function<bool(const std::string& path)>;

// Whether the folder may receive property lists: a real directory of that
// owner that nobody else can write.
[[nodiscard]] errors::Status CheckFolder(const std::string& folder, uid_t owner);
// Whether the agent may be placed: not vormeld's label, a sound folder, and
// nothing at the path but a regular file the predicate does not disown.
[[nodiscard]] errors::Status Check(const Agent& a, uid_t owner, const Foreign& foreign);
// Check, then the property list written atomically, mode 0644.
[[nodiscard]] errors::Status Place(const Agent& a, uid_t owner, const Foreign& foreign);
// Writes the bytes to target through a hidden temporary file in folder.
[[nodiscard]] errors::Status WriteByRename(const std::string& folder, const std::string& target, std::string_view data);
// Deletes the agent's property list; a missing one is fine, anything but a
// regular file is left in place.
[[nodiscard]] errors::Status Remove(const Agent& a);

// One run of launchctl: its output and how it ended.
struct RunOutput {
  std::string output;
  errors::Error err;
};
// Runs an argument vector, program first, to completion.
using RunFn = std::function<RunOutput(const std::vector<std::string>& argv)>;

// Runs the program with standard output and standard error combined; a
// non-zero exit is an error ("exit status N").
RunOutput RunCombined(const std::vector<std::string>& argv);

struct Launchctl {
  std::string path;  // empty: "/bin/launchctl"
  RunFn run;         // empty: RunCombined

  // A failed print reads as not loaded and not running.
  bool Loaded(std::int64_t uid, std::string_view label) const;
  // The property-list path launchd reports (empty when it reports none),
  // and whether the agent is loaded.
  std::pair<std::string, bool> LoadedPath(std::int64_t uid, std::string_view label) const;
  bool Running(std::int64_t uid, std::string_view label) const;
  [[nodiscard]] errors::Status Load(std::int64_t uid, std::string_view plist_path) const;
  [[nodiscard]] errors::Status Unload(std::int64_t uid, std::string_view label) const;
  // A running agent is left alone; a loaded one is unloaded first; then the
  // agent's property list is loaded.
  [[nodiscard]] errors::Status Reload(std::int64_t uid, const Agent& a) const;

  RunOutput Run(const std::vector<std::string>& args) const;
};

// The process listing behind DesktopUIDs: "uid comm" lines.
using ProcessLister = std::function<errors::Result<std::string>()>;
// Runs "/bin/ps -axo uid=,comm=" and gives its standard output.
errors::Result<std::string> ListProcesses();
// The uids above 0 that run a loginwindow process, each once, ascending.
[[nodiscard]] errors::Result<std::vector<std::int64_t>> DesktopUIDs(const ProcessLister& lister);

// The random source of temporary names; replaceable for tests.
extern std::function<errors::Status(std::span<std::uint8_t>)> random;

}  // namespace vormel::ext_agent
