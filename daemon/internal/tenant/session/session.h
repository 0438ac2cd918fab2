// Session folders: the id rule, where a session's files live, the record
// lock that serialises read-modify-write of a folder's records across
// processes, and the probe of a holder's socket.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::tenant::session {

// An exclusive flock on a folder's meta.lock, held until Release or
// destruction (closing the descriptor drops it).
class RecordLock {
 public:
  RecordLock() = default;
  explicit RecordLock(int fd) : fd_(fd) {}
  RecordLock(RecordLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RecordLock& operator=(RecordLock&& o) noexcept;
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  ~RecordLock() { Release(); }

  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Blocks until the folder's record lock is held.
errors::Result<RecordLock> LockRecord(std::string_view folder);

struct TryLock {
  RecordLock lock;    // held unless busy
  bool busy = false;  // another descriptor holds the lock
};
// The non-blocking form: busy is no error.
errors::Result<TryLock> tryLockRecord(std::string_view folder);

// Exactly 32 lower-case hex digits.
errors::Status ValidateSid(std::string_view sid);
// Fails when path itself is a symbolic link; a path that cannot be examined
// passes (the caller's next step reports it).
errors::Status RefuseSymlink(std::string_view path);

errors::Result<std::string> SessionsRoot(std::string_view name, std::string_view home);
errors::Result<std::string> SessionDir(std::string_view name, std::string_view home, std::string_view sid);
errors::Result<std::string> StatsPath(std::string_view name, std::string_view home, std::string_view sid);
errors::Result<std::string> ownSessionDir(const account::ResolvedUser& user, std::string_view sid);

struct Probe {
  bool alive = false;
  bool gone = false;  // nobody listens, or the socket file is missing
};
// Dials the holder's socket with a 500 ms limit. Neither alive nor gone
// means the answer is unknown (a time-out, a permission error).
Probe probeHolder(std::string_view socket_path);
bool HolderAlive(std::string_view folder);
bool HolderIsGone(const errors::Error& err);

}  // namespace vormel::tenant::session
