/*
 * Maps the two accepted channel words to their fixed installed names and derives system and run
 * directories from a record. Parse guards the build's word; For fills every member for a known
 * word and records the word in the private channel_, which only RunDir reads, so an unknown word
 * yields the default record with channel_ empty.
 */
#include "core/channel/channel.h"

#include <fmt/core.h>

#include "core/buildinfo/buildinfo.h"
#include "core/gofmt/gofmt.h"

namespace vormel::channel {

namespace {
// The parts joined here are fixed, already clean names, so a lexical join
// needs no cleaning; an empty root keeps the result relative.
std::string JoinClean(std::string_view dir, std::string_view name) {
  // An empty SystemRoot gives a bare relative name such as "etc".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}
}  // namespace

errors::Result<Channel> Parse(std::string_view word) {
  // Comparison is exact: other case, surrounding spaces and abbreviations are refused.
  if (word == kProduction || word == kBeta) return Channel(word);
  return errors::Fail(errors::New(fmt::format("channel: unknown channel {}, want {} or {}", gofmt::Quote(word),
                                              gofmt::Quote(kProduction), gofmt::Quote(kBeta))));
}

Names For(const Channel& ch) {
  // Both launchd labels are this build prefix plus the daemon's name.
  std::string prefix(buildinfo::LabelPrefix());
  Names n;
  if (ch == kProduction) {
    n.Client = "vormel";
    n.Daemon = "vormeld";
    n.ClientUpdater = "vormel-updater";
    n.DaemonUpdater = "vormeld-updater";
    n.Service = "vormel";
    n.ClientConfigFile = "config.json";
    n.UserDir = ".vormel";
    n.UserDataDir = "data";
    n.UserExtensions = "extensions";
    n.UserState = "state";
    n.SystemRoot = "/usr/local/vormel";
    n.LaunchdLabel = prefix + ".vormeld";
    n.SystemdUnit = "vormeld.service";
    n.AquaDaemon = "vormeld-aqua";
    n.AquaLaunchdLabel = prefix + ".vormeld-aqua";
  } else if (ch == kBeta) {
    n.Client = "vormelb";
    n.Daemon = "vormeldb";
    n.ClientUpdater = "vormelb-updater";
    n.DaemonUpdater = "vormeldb-updater";
    n.Service = "vormelb";
    n.ClientConfigFile = "config.beta.json";
    n.UserDir = ".vormel";
    n.UserDataDir = "beta/data";
    n.UserExtensions = "beta/extensions";
    n.UserState = "state";
    n.SystemRoot = "/usr/local/vormel/beta";
    n.LaunchdLabel = prefix + ".vormeldb";
    n.SystemdUnit = "vormeldb.service";
    n.AquaDaemon = "vormeldb-aqua";
    n.AquaLaunchdLabel = prefix + ".vormeldb-aqua";
  } else {
    // Returning before channel_ is set keeps the unknown-word record equal to Names{}.
    return n;
  }
  n.channel_ = ch;
  return n;
}

std::string Names::SystemEtc() const { return JoinClean(SystemRoot, "etc"); }
std::string Names::SystemBin() const { return JoinClean(SystemRoot, "bin"); }
std::string Names::SystemExtensions() const { return JoinClean(SystemRoot, "extensions"); }

std::string Names::DaemonGuard() const { return Daemon.empty() ? std::string() : Daemon + "-guard"; }

std::string Names::RunDir(std::string_view os) const {
  // The base never depends on the record, so even the empty record gets an absolute run directory;
  // beta only appends its own subfolder.
  std::string dir = os == "darwin" ? "/var/run/vormeld" : "/run/vormeld";
  if (channel_ == kBeta) dir = JoinClean(dir, "beta");
  return dir;
}

}  // namespace vormel::channel
