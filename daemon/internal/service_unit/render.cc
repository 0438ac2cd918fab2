/*
 * Renders the boot unit and the Aqua agent as exact text. RenderBootUnit builds the serve
 * arguments once and hands them to the launchd or systemd renderer, chosen by an exact match on
 * Kind. Property lists are assembled from the fixed head and tail with Entry and Str, which passes
 * values through XmlEscape. The systemd text passes the program, its arguments and HOME through
 * SystemdQuote, with the doubling each line needs. Neither renderer checks values;
 * RejectUnitNewlines is a separate check.
 */
#include "daemon/internal/service_unit/render.h"

#include "core/gofmt/gofmt.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::service_unit {

namespace {

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n";
constexpr std::string_view kPlistTail = "</dict></plist>\n";

// The characters XML 1.0 allows in a document; XmlEscape turns any other into U+FFFD.
bool InXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string Str(std::string_view v) { return "<string>" + XmlEscape(v) + "</string>"; }

// Appends one key line. value_element is already markup and is not escaped, so callers pass Str
// output or a literal element.
void Entry(std::string& out, std::string_view key, std::string_view value_element) {
  out += "  <key>";
  out += key;
  out += "</key>";
  out += value_element;
  out += '\n';
}

void ProgramArguments(std::string& out, const std::vector<std::string>& argv) {
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  for (const std::string& a : argv) out += "    " + Str(a) + "\n";
  out += "  </array>\n";
}

std::string RenderLaunchd(const BootUnitConfig& cfg, const std::vector<std::string>& args) {
  std::string out(kPlistHead);
  Entry(out, "Label", Str(paths::CurrentNames().LaunchdLabel));
  std::vector<std::string> argv{cfg.VormeldPath};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramArguments(out, argv);
  // Under the root scheme no account is named, so UserName, GroupName and InitGroups are all left
  // out.
  if (!cfg.RootScheme) {
    Entry(out, "UserName", Str(cfg.User));
    if (!cfg.Group.empty()) Entry(out, "GroupName", Str(cfg.Group));
    Entry(out, "InitGroups", "<true/>");
  }
  Entry(out, "EnvironmentVariables",
        "<dict><key>HOME</key>" + Str(cfg.Home) + "<key>PATH</key>" + Str("/usr/bin:/bin:/usr/sbin:/sbin") + "</dict>");
  Entry(out, "WorkingDirectory", Str("/tmp"));
  Entry(out, "RunAtLoad", "<true/>");
  Entry(out, "KeepAlive",
        "<dict><key>PathState</key><dict><key>" + XmlEscape(cfg.VormeldPath) + "</key><true/></dict></dict>");
  Entry(out, "ThrottleInterval", "<integer>10</integer>");
  // Both standard streams go to the same file, and only when a log path is set.
  if (!cfg.LogPath.empty()) {
    Entry(out, "StandardErrorPath", Str(cfg.LogPath));
    Entry(out, "StandardOutPath", Str(cfg.LogPath));
  }
  out += kPlistTail;
  return out;
}

std::string RenderSystemd(const BootUnitConfig& cfg, const std::vector<std::string>& args) {
  std::string out =
      "[Unit]\n"
      "Description=Vormel PTY daemon (vormeld)\n"
      "After=network.target\n"
      "\n"
      "[Service]\n";
  if (!cfg.RootScheme) {
    out += "User=" + cfg.User + "\n";
    if (!cfg.Group.empty()) out += "Group=" + cfg.Group + "\n";
  }
  // HOME goes through SysqEnvEscape, which doubles `%` but keeps `$`, while ExecStart words have
  // both doubled; HOME=/h/a%b$c gives "HOME=/h/a%%b$c".
  out += "Environment=" + SysqEnvEscape("HOME=" + cfg.Home) + "\n";
  out += "ExecStart=" + SysqEscape(cfg.VormeldPath);
  for (const std::string& a : args) out += " " + SysqEscape(a);
  out += "\n";
  // The stop signal goes to the service's own process alone: holders and
  // harness hosts live in the unit's control group but must outlive every
  // stop and restart of the daemon, as the sessions in them do.
  out +=
      "Restart=always\n"
      "RestartSec=2\n"
      "TimeoutStopSec=330\n"
      "KillMode=process\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return out;
}

}  // namespace

// Empty strings count as unset, so a flag with an empty value is left out rather than given an
// empty argument; only Socket "/s" gives serve --socket /s.
std::vector<std::string> ServeArgs(const BootUnitConfig& cfg) {
  std::vector<std::string> args{"serve"};
  if (!cfg.RegisterSocket.empty()) {
    args.push_back("--register-socket");
    args.push_back(cfg.RegisterSocket);
  }
  if (!cfg.Socket.empty()) {
    args.push_back("--socket");
    args.push_back(cfg.Socket);
  }
  if (cfg.NoLocal) args.push_back("--no-local");
  return args;
}

errors::Result<std::string> RenderBootUnit(const BootUnitConfig& cfg) {
  std::vector<std::string> args = ServeArgs(cfg);
  // Kind is compared exactly, so "Systemd" falls through to the error.
  if (cfg.Kind == kLaunchd) return RenderLaunchd(cfg, args);
  if (cfg.Kind == kSystemd) return RenderSystemd(cfg, args);
  return errors::Fail(gofmt::Errorf("service print: unknown --kind %q (want launchd|systemd)", cfg.Kind));
}

std::string RenderAquaAgent(std::string_view host_path) {
  std::string out(kPlistHead);
  Entry(out, "Label", Str(paths::CurrentNames().AquaLaunchdLabel));
  ProgramArguments(out, {std::string(host_path), "serve"});
  Entry(out, "LimitLoadToSessionType", Str("Aqua"));
  Entry(out, "RunAtLoad", "<false/>");
  Entry(out, "AbandonProcessGroup", "<true/>");
  Entry(out, "ThrottleInterval", "<integer>10</integer>");
  out += kPlistTail;
  return out;
}

errors::Status RejectUnitNewlines(const BootUnitConfig& cfg) {
  // Fields are checked in table order and only the first offending flag is named; Kind and the two
  // booleans are not looked at.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"--vormeld", &cfg.VormeldPath}, {"--register-socket", &cfg.RegisterSocket},
      {"--socket", &cfg.Socket},       {"--user", &cfg.User},
      {"--group", &cfg.Group},         {"--home", &cfg.Home},
      {"--log", &cfg.LogPath},
  };
  for (const auto& [flag, value] : fields) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return errors::Fail(errors::New(std::string(flag) + " value contains a newline or carriage return"));
    }
  }
  return errors::Ok();
}

std::string SystemdQuote(std::string_view value, const std::vector<std::pair<char, std::string_view>>& extra) {
  std::string out = "\"";
  // Works byte by byte in one pass, so replaced text is never scanned again: SysqEscape of %%
  // gives four percent signs. Backslash and quote are handled before extra, so an extra pair for
  // either has no effect; of several pairs for one byte, only the first applies.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c == '"') {
      out += "\\\"";
      continue;
    }
    bool replaced = false;
    for (const auto& [from, to] : extra) {
      if (c == from) {
        out += to;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  out += '"';
  return out;
}

std::string SysqEscape(std::string_view value) { return SystemdQuote(value, {{'%', "%%"}, {'$', "$$"}}); }

std::string SysqEnvEscape(std::string_view value) { return SystemdQuote(value, {{'%', "%%"}}); }

std::string XmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    // Decodes a whole character so a multi-byte one is copied unchanged; an invalid byte decodes
    // with size 1 and is handled on its own.
    unicode::Decoded d = unicode::DecodeRune(value.substr(i));
    std::string_view ch = value.substr(i, std::size_t(d.size));
    i += std::size_t(d.size);
    switch (d.rune) {
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      // Tab, line feed and carriage return lie in XML's range but are still written as character
      // references.
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // The size check catches an invalid byte, which decodes to the in-range U+FFFD and would
    // otherwise be copied raw; a control byte such as 0x01 fails the range test instead. Either
    // way the UTF-8 of U+FFFD is written.
    if (!InXMLRange(d.rune) || (d.rune == unicode::kRuneError && d.size == 1)) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace vormel::service_unit
