// Reading serve flags back out of the installed boot unit: the candidate
// unit files of this host's service manager, and the readers of a launchd
// property list (plain string searches over the text the renderer writes,
// not an XML parser) and of a systemd unit's ExecStart lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::service_unit {

// Replaceable for tests (osys::Override): the operating-system word, the
// launchd daemons folder and the systemd system folder.
extern std::function<std::string()> OSName;
extern std::string LaunchDaemonsDir;  // "/Library/LaunchDaemons"
extern std::string SystemdSystemDir;  // "/etc/systemd/system"

struct Candidates {
  std::vector<std::string> paths;
  bool plist = false;  // launchd property lists, else systemd units
};
// On darwin the channel's LaunchdLabel + ".plist" in LaunchDaemonsDir,
// then in $HOME/Library/LaunchAgents; elsewhere the channel's SystemdUnit
// in SystemdSystemDir, then in $HOME/.config/systemd/user.
Candidates BootUnitCandidates();

// A reader of one unit's text; empty means no answer.
using UnitReader = std::function<std::string(std::string_view text)>;
struct UnitAnswer {
  std::string value;
  std::string path;
};
// The first non-empty answer over the candidates (unreadable files are
// passed over), with that unit's path; two empty texts when none answers.
UnitAnswer FromBootUnitAt(const UnitReader& plist_reader, const UnitReader& exec_start_reader);

// The value the installed unit passes for --<name>, or "".
std::string BootUnitFlag(std::string_view name);
// The first installed unit that passes --<name> as a whole argument, or "".
std::string BootUnitWithFlag(std::string_view name);

// The program argument after "<string>--<name></string>" in the same
// argument array, unescaped; "" when there is none.
std::string FlagFromPlist(std::string_view text, std::string_view name);
// The argument after the first "--<name>" of an ExecStart line that has
// one after it; the "--name=value" form is not read.
std::string FlagFromExecStart(std::string_view text, std::string_view name);
// One pass over the property-list entities the renderer writes (and the
// named forms of the quote and apostrophe); other entities stay.
std::string XmlUnescape(std::string_view text);

}  // namespace vormel::service_unit
