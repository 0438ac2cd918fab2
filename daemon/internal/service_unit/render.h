// The three service definitions the installer places, as exact text: the
// boot unit (a launchd daemon property list or a systemd system unit) that
// runs the root service, and the launchd agent that runs the Aqua host in
// each account's graphical login session. Hand-written renderers over fixed
// layouts; every interpolated value goes through its format's escape.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::service_unit {

inline constexpr std::string_view kLaunchd = "launchd";
inline constexpr std::string_view kSystemd = "systemd";

struct BootUnitConfig {
  std::string Kind;            // "launchd" or "systemd", compared exactly
  std::string VormeldPath;     // the program the unit runs (the guard, or vormeld itself)
  std::string RegisterSocket;  // serve --register-socket
  std::string Socket;          // serve --socket
  bool NoLocal = false;        // serve --no-local
  std::string User;            // run-as account (not under the root scheme)
  std::string Group;           // optional run-as group
  std::string Home;            // the service's HOME, always required
  std::string LogPath;         // launchd's standard error and output (systemd ignores it)
  bool RootScheme = false;     // runs as root, no run-as account
};

// "serve", then --register-socket, --socket and --no-local as set.
std::vector<std::string> ServeArgs(const BootUnitConfig& cfg);

// The unit for cfg.Kind; another kind gives
// "service print: unknown --kind %q (want launchd|systemd)". Nothing else
// is checked: callers validate first (RejectUnitNewlines at least).
errors::Result<std::string> RenderBootUnit(const BootUnitConfig& cfg);
// The Aqua host's launch agent for the host program at host_path.
std::string RenderAquaAgent(std::string_view host_path);

// The first of --vormeld, --register-socket, --socket, --user, --group,
// --home, --log whose value holds a line feed or carriage return:
// "<flag> value contains a newline or carriage return".
errors::Status RejectUnitNewlines(const BootUnitConfig& cfg);

// systemd quoting: the value in double quotes with `\` and `"` escaped by a
// backslash and each extra pair's byte replaced by its text, in one pass.
std::string SystemdQuote(std::string_view value, const std::vector<std::pair<char, std::string_view>>& extra);
// An ExecStart word: `%` and `$` doubled as well.
std::string SysqEscape(std::string_view value);
// An Environment= assignment: `%` doubled, `$` left as it is.
std::string SysqEnvEscape(std::string_view value);
// XML character data: `"` &#34;, `'` &#39;, & &amp;, < &lt;, > &gt;, tab
// &#x9;, line feed &#xA;, carriage return &#xD;; a byte that is not valid
// UTF-8 and a character outside XML's range become U+FFFD.
std::string XmlEscape(std::string_view value);

}  // namespace vormel::service_unit
