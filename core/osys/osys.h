// Operating-system access as replaceable function values. Code calls these
// instead of the system directly so tests can substitute accounts, process
// starts, signals, the clock and dialing. Replace them only while no other
// thread uses them (Override does it for one scope).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::osys {

struct User {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
};

struct Group {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

// Matched by the not-found failures of the lookups ("user: unknown user
// alice" wraps ErrUnknownUser, and so on).
extern const errors::Error ErrUnknownUser;
extern const errors::Error ErrUnknownUserId;
extern const errors::Error ErrUnknownGroup;
extern const errors::Error ErrUnknownGroupId;

// Who the child runs as; groups are the supplementary groups (set even when
// empty, which clears them, unless set_groups is false: a process that is
// not root may not change its group list at all).
struct Credential {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
  bool set_groups = true;
};

struct ProcAttr {
  std::string path;                             // run as given, no PATH search
  std::vector<std::string> argv;                // empty: {path}
  std::optional<std::vector<std::string>> env;  // absent: this process's environment
  std::string dir;                              // empty: the current directory
  // files[i] becomes descriptor i in the child (-1 leaves i closed); every
  // other descriptor is expected to be close-on-exec.
  std::vector<int> files = {0, 1, 2};
  // Also closes every descriptor above the handed-over ones, whatever its
  // close-on-exec flag: for processes that must inherit nothing else.
  bool close_others = false;
  std::optional<Credential> cred;
  bool setsid = false;
  // Puts the child in a new process group of its own (group id = its pid),
  // so the whole group can be signalled.
  bool setpgid = false;
  // Makes descriptor ctty (a child number) the controlling terminal; needs
  // setsid. Such a child also starts with no signal ignored.
  bool setctty = false;
  int ctty = 0;
};

extern std::function<uid_t()> Geteuid;
extern std::function<pid_t()> Getpid;
extern std::function<errors::Result<User>(std::string_view name)> LookupUser;
extern std::function<errors::Result<User>(std::uint32_t uid)> LookupUserId;
extern std::function<errors::Result<Group>(std::string_view name)> LookupGroup;
extern std::function<errors::Result<Group>(std::uint32_t gid)> LookupGroupId;
// The account's group ids, its primary group first.
extern std::function<errors::Result<std::vector<std::uint32_t>>(const User& user)> GroupIds;
// Starts a process (fork and exec); failures before the program runs, such
// as a missing program or directory, come back as "fork/exec <path>: ...".
// The caller reaps the child.
extern std::function<errors::Result<pid_t>(const ProcAttr& attr)> StartProcess;
extern std::function<errors::Status(pid_t pid, int sig)> Kill;
extern std::function<std::chrono::system_clock::time_point()> Now;
// Connects a stream socket to a unix-domain path; the descriptor (blocking,
// close-on-exec) belongs to the caller. The context bounds the wait.
extern std::function<errors::Result<int>(std::string_view path, const context::Context& ctx)> DialUnix;

// Replaces a hook for one scope and puts the previous one back:
//   osys::Override euid(osys::Geteuid, [] { return uid_t{0}; });
template <class Fn>
class Override {
 public:
  Override(Fn& slot, std::type_identity_t<Fn> replacement) : slot_(slot), saved_(std::move(slot)) {
    slot_ = std::move(replacement);
  }
  ~Override() { slot_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Fn& slot_;
  Fn saved_;
};

// The system implementations behind the hooks, for replacements that wrap them.
namespace native {
errors::Result<User> LookupUser(std::string_view name);
errors::Result<User> LookupUserId(std::uint32_t uid);
errors::Result<Group> LookupGroup(std::string_view name);
errors::Result<Group> LookupGroupId(std::uint32_t gid);
errors::Result<std::vector<std::uint32_t>> GroupIds(const User& user);
errors::Result<pid_t> StartProcess(const ProcAttr& attr);
errors::Status Kill(pid_t pid, int sig);
errors::Result<int> DialUnix(std::string_view path, const context::Context& ctx);
}  // namespace native

}  // namespace vormel::osys
