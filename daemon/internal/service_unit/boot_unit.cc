/*
 * Finds this host's installed boot unit and reads serve flags back out of it. BootUnitCandidates
 * lists the system unit then the per-user unit, as launchd property lists on darwin and systemd
 * units elsewhere. FromBootUnitAt reads each candidate through ReadUnit, passes the text to the
 * reader for that kind, and returns the first non-empty answer with its path. BootUnitFlag and
 * BootUnitWithFlag build those readers from FlagFromPlist, FlagFromExecStart or whole-argument
 * matches. The OS word and both system folders are globals that tests replace.
 */
#include "daemon/internal/service_unit/boot_unit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/exec_start.h"

namespace vormel::service_unit {

// Called again on every use, so a replaced function takes effect immediately.
std::function<std::string()> OSName = [] { return std::string(paths::OSWord()); };
std::string LaunchDaemonsDir = "/Library/LaunchDaemons";
std::string SystemdSystemDir = "/etc/systemd/system";

namespace {

// Unit files are a few kilobytes; a bigger file is not one of ours.
constexpr std::size_t kUnitCap = 1 << 20;

// The unit file as the service manager reads it (links followed); a FIFO
// or a device in its place is not read at all.
errors::Result<std::string> ReadUnit(const std::string& path) {
  // O_NONBLOCK lets a FIFO with no writer open at once instead of blocking; the fstat check below
  // then rejects it.
  safe_file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return errors::Fail(errors::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  // The type is checked on the descriptor actually opened, after links were followed.
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(path + ": not a regular file"));
  return safe_file::ReadAll(fd.get(), path, kUnitCap);
}

// An unset HOME gives "", which drops the per-user candidate.
std::string Home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

Candidates BootUnitCandidates() {
  const channel::Names& names = paths::CurrentNames();
  std::string home = Home();
  Candidates c;
  // Only the exact word "darwin" selects property lists; every other word gets systemd paths.
  if (OSName() == "darwin") {
    std::string file = names.LaunchdLabel + ".plist";
    c.paths.push_back(paths::Join({LaunchDaemonsDir, file}));
    if (!home.empty()) c.paths.push_back(paths::Join({home, "Library", "LaunchAgents", file}));
    c.plist = true;
    return c;
  }
  c.paths.push_back(paths::Join({SystemdSystemDir, names.SystemdUnit}));
  if (!home.empty()) c.paths.push_back(paths::Join({home, ".config", "systemd", "user", names.SystemdUnit}));
  return c;
}

UnitAnswer FromBootUnitAt(const UnitReader& plist_reader, const UnitReader& exec_start_reader) {
  Candidates c = BootUnitCandidates();
  // All candidates from one call are the same kind, so a single reader is chosen for the whole
  // loop.
  const UnitReader& reader = c.plist ? plist_reader : exec_start_reader;
  for (const std::string& path : c.paths) {
    auto text = ReadUnit(path);
    // Open, stat, type and read failures all just move on to the next candidate.
    if (!text) continue;
    std::string value = reader(*text);
    // A unit that reads but yields an empty answer also falls through; for example, a system unit
    // whose flag is the last argument hands the answer to the user unit.
    if (!value.empty()) return {std::move(value), path};
  }
  return {};
}

std::string BootUnitFlag(std::string_view name) {
  // The lambdas capture n by reference, which holds because FromBootUnitAt calls them before
  // returning.
  std::string n(name);
  return FromBootUnitAt([&](std::string_view t) { return FlagFromPlist(t, n); },
                        [&](std::string_view t) { return FlagFromExecStart(t, n); })
      .value;
}

std::string BootUnitWithFlag(std::string_view name) {
  // Only the path is returned; "yes" just marks a hit. Matching the whole element or argument
  // keeps "--name=x" from counting.
  std::string flag = "--" + std::string(name);
  auto plist = [&](std::string_view t) -> std::string {
    return t.find("<string>" + flag + "</string>") != std::string_view::npos ? "yes" : "";
  };
  auto exec = [&](std::string_view t) -> std::string {
    for (const auto& argv : ExecStartArgvs(t)) {
      for (const std::string& a : argv) {
        if (a == flag) return "yes";
      }
    }
    return "";
  };
  return FromBootUnitAt(plist, exec).path;
}

// Example: for text "<string>--socket</string><string>/s</string>" and name socket, rest begins at
// "<string>/s", open is 0, no </array> is found, body is "/s</string>", close is 2, and the result
// is "/s". The "<string>" prefix keeps "--register-socket" from matching "socket". Only the first
// occurrence is read.
std::string FlagFromPlist(std::string_view text, std::string_view name) {
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  std::string flag = std::string(kOpen) + "--" + std::string(name) + std::string(kClose);
  std::size_t at = text.find(flag);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + flag.size());
  std::size_t open = rest.find(kOpen);
  if (open == std::string_view::npos) return "";
  std::size_t array_end = rest.find("</array>");
  // A </array> before the next <string> means the flag was the last argument, and the string that
  // follows belongs to another key.
  if (array_end != std::string_view::npos && array_end < open) return "";
  std::string_view body = rest.substr(open + kOpen.size());
  std::size_t close = body.find(kClose);
  if (close == std::string_view::npos) return "";
  // An empty value comes back as "", the same as an absent flag.
  return XmlUnescape(body.substr(0, close));
}

std::string FlagFromExecStart(std::string_view text, std::string_view name) {
  std::string flag = "--" + std::string(name);
  for (const auto& argv : ExecStartArgvs(text)) {
    // i + 1 < size requires an argument after the flag. A line whose flag is last gives nothing,
    // and the search moves on to later argv lists.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
  }
  return "";
}

// One left-to-right pass: replaced text is never re-scanned, so "&amp;lt;" becomes "&lt;". Unknown
// entities and a bare '&' are copied unchanged. Entries are tried in table order until one
// matches.
std::string XmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"},   {"&gt;", ">"},   {"&#34;", "\""}, {"&quot;", "\""}, {"&#39;", "'"},
      {"&apos;", "'"}, {"&#x9;", "\t"}, {"&#xA;", "\n"}, {"&#xD;", "\r"},  {"&amp;", "&"},
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      bool hit = false;
      for (const auto& [entity, plain] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += plain;
          i += entity.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace vormel::service_unit
