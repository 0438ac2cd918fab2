// Who is at the other end of a unix-domain socket, and process ancestry.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::peer_cred {

// The peer's effective uid on a connected unix-domain stream socket; empty
// for any other kind of descriptor, a closed one or a failed read.
std::optional<uid_t> FromConn(int fd);

// The peer's process id on a connected unix-domain stream socket; empty on
// failure or when the platform reports no pid.
std::optional<pid_t> PIDFromConn(int fd);

// The peer's effective uid and process id on a raw descriptor, with errors.
errors::Result<uid_t> PeerUID(int fd);
errors::Result<pid_t> PeerPID(int fd);

// The process-session id of pid.
errors::Result<pid_t> SessionOf(pid_t pid);

// The parent of pid.
errors::Result<pid_t> ParentOf(pid_t pid);

// What the process table says about one process. A process that does not
// exist reads as a record with pid 0.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
};

// Replaceable operating-system steps (by default SO_PEERCRED, getsid and
// /proc/<pid>/stat).
extern std::function<errors::Result<uid_t>(int fd)> readPeerUID;
extern std::function<errors::Result<pid_t>(int fd)> readPeerPID;
extern std::function<errors::Result<pid_t>(pid_t pid)> readSession;
extern std::function<errors::Result<ProcessRecord>(pid_t pid)> readProcess;

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and
// parentheses, so the fields are counted after the last ')'.
errors::Result<ProcessRecord> ParseProcStat(std::string_view text);

}  // namespace vormel::peer_cred
