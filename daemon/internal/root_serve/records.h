// The running records a root service leaves in the configuration
// directory (pid, version, guard digest, register state) and the two
// settings the serve code reads there at start (the no-local marker and the
// transport key of the config file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::root_serve {

// Writes the record whole through "<name>.tmp" and a rename, mode 0644, no
// trailing newline; missing directories are made 0755 whatever the umask.
errors::Status WriteRunningRecord(const std::string& dir, std::string_view name, std::string_view value);
errors::Status WriteRunningPid(const std::string& dir, long pid);

// A record file's first max bytes; none when missing or not a regular
// file, an error only when an existing file cannot be read.
errors::Result<std::optional<std::string>> ReadRecordFile(const std::string& path, std::size_t max = 4096);

// Readers never fail: an absent, unreadable or malformed record is empty.
std::optional<long> ReadRunningPid(const std::string& dir);
std::optional<std::string> ReadRunningVersion(const std::string& dir);
std::optional<std::string> ReadRunningGuardDigest(const std::string& dir);

// Remove `guard-version` or `version` from the directory; a record that is
// not there is no error.
errors::Status RemoveRunningGuardDigest(const std::string& dir);
errors::Status RemoveRunningVersion(const std::string& dir);

// SHA-256 of the file's content as 64 lower-case hex digits.
errors::Result<std::string> FileDigest(const std::string& path);

struct TransportSetting {
  std::string Value;  // the raw value when recognised, else "production"
  std::string Raw;
  bool Set = false;
  bool Recognised = false;
  std::string Path;
};
TransportSetting ReadTransport(const std::string& dir);

// Anything at the path (a dangling link too) means present.
errors::Result<bool> ReadNoLocalMarker(const std::string& path);
// ReadNoLocalMarker, a failure logged and answered as absent.
bool NoLocalMarkerPresent(const std::string& path);

}  // namespace vormel::root_serve
