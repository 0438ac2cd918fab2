/*
 * Starts this program's harness-host mode as a detached process of an account, and gives the
 * running host its own account, data directory and unix sockets in a project folder.
 * ListenHarnessHostAt claims a socket name under the folder's record lock, and only when any
 * earlier owner is provably gone. ListenSwapSocket later puts a fresh listener under that name by
 * binding a temporary name and renaming it over the old one. AdoptHarness is the receiving side of
 * a hand-over: it checks the descriptors and record it is given against the harness folder on disk
 * before building a Harness around them.
 */
#include "daemon/internal/tenant/pty/harness_host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/tenant/pty/login.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::pty {

const errors::Error ErrHostAlreadyServes = errors::New("tenant/pty: a harness host already serves this project");

std::chrono::nanoseconds harnessHostReadyWait = kReadyWait;

namespace {

// Binds path as holder sockets are bound; a failure leaves no file.
errors::Result<std::unique_ptr<holder::Listener>> BindSock(const std::string& path) { return listenHolderSock(path); }

// Removes the file, then closes the listener and resets the pointer, so ln is null afterwards and
// must not be used again.
void CloseAndUnlink(std::unique_ptr<holder::Listener>& ln, const std::string& path) {
  ::unlink(path.c_str());
  ln->Close();
  ln.reset();
}

}  // namespace

errors::Result<pid_t> StartHarnessHostMode(const account::ResolvedUser& user, std::string_view project,
                                           std::string_view mode) {
  // Checked before any process is started, and the protocol's error is returned unwrapped, so its
  // text begins with the protocol's prefix.
  if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
  std::vector<std::string> args = {"--project", std::string(project)};
  // Passed on only when this process has a data directory; an empty one leaves the flag out, as
  // the plain case in the tests expects.
  if (std::string dir = ProcessDataDir(); !dir.empty()) {
    args.push_back("--data-dir");
    args.push_back(dir);
  }
  if (!mode.empty()) {
    args.push_back("--mode");
    args.push_back(std::string(mode));
  }
  auto cmd = selfCmd("harness-host", args);
  if (!cmd) return errors::Fail(cmd.error());
  // The child's first two descriptors are /dev/null; this copy is closed after the start, whether
  // it succeeded or not.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: start holder child: %w", errors::PathError("open", "/dev/null", errno)));
  }
  osys::ProcAttr attr{.path = cmd->path,
                      .argv = cmd->argv,
                      .files = {null, null},  // standard error: the start keeps what it says before it is ready
                      .close_others = true,
                      .cred = credentialFor(osys::Geteuid(), user),
                      .setsid = true};
  // Waits up to harnessHostReadyWait for the ready byte; the tests show that a child that never
  // sends it fails the start and is no longer running afterwards.
  auto pid = startDetachedHolder(std::move(attr), harnessHostReadyWait);
  ::close(null);
  return pid;
}

std::function<errors::Result<pid_t>(const account::ResolvedUser&, std::string_view, std::string_view)>
    startHarnessHostMode = StartHarnessHostMode;

// Looks up the real uid's name and hands it to RequireOwnUID; the home comes from TenantHome of
// the account that call returns.
errors::Result<ownAccount> ResolveOwnAccount() {
  uid_t ruid = ::getuid();
  auto pw = osys::LookupUserId(ruid);
  if (!pw) return errors::Fail(gofmt::Errorf("tenant/pty: lookup uid %d: %w", ruid, pw.error()));
  auto user = account::RequireOwnUID(pw->name);
  if (!user) return errors::Fail(user.error());
  auto home = account::TenantHome(*user);
  if (!home) return errors::Fail(home.error());
  return ownAccount{std::move(*user), std::move(*home)};
}

// Passes the directory to the holder code first, when that hook is set, then records it for this
// process, so later starts pass it on as --data-dir.
void UseHarnessDataDir(const std::string& dir) {
  if (useHolderDataDir) useHolderDataDir(dir);
  SetProcessDataDir(dir);
}

void SignalReady() { signalReady(); }

errors::Result<hostListener> ListenHarnessHostAt(std::string_view account, std::string_view home,
                                                 std::string_view project, std::string_view name) {
  // The project folder is prepared first, and the probe and bind below both happen while the
  // folder's record lock is taken.
  auto dir = PrepareHarnessProject(account, home, project);
  if (!dir) return errors::Fail(dir.error());
  auto lock = session::LockRecord(*dir);
  if (!lock) return errors::Fail(lock.error());
  std::string path = *dir + "/" + std::string(name);
  // Checks name.new, the longer of the two names a later swap needs, so a host that could bind but
  // never swap fails before anything is bound.
  if (auto st = refuseLongSocketPaths({path + ".new"}); !st) return errors::Fail(st.error());
  // A listener that accepts makes alive true; a missing file or a refused connection makes gone
  // true; anything else, such as a dial that waits on a full backlog, sets neither.
  session::Probe p = session::probeHolder(path);
  if (p.alive) return errors::Fail(gofmt::Errorf("%w: %s answers", ErrHostAlreadyServes, path));
  if (!p.gone) {
    // A slow host still owns its name: only a missing file or a refused
    // connection proves it gone.
    return errors::Fail(gofmt::Errorf("%w: %s neither answers nor is provably gone", ErrHostAlreadyServes, path));
  }
  // Reached only when the old owner is provably gone, as with a file left by a host that died.
  auto ln = BindSock(path);
  if (!ln) return errors::Fail(ln.error());
  return hostListener{*dir, std::move(*ln)};
}

errors::Result<std::unique_ptr<holder::Listener>> ListenSwapSocket(const std::string& project_dir,
                                                                   std::string_view name) {
  std::string path = project_dir + "/" + std::string(name);
  std::string temp = path + ".new";
  // The same length check as at the first bind, on the temporary name.
  if (auto st = refuseLongSocketPaths({temp}); !st) return errors::Fail(st.error());
  auto ln = BindSock(temp);
  if (!ln) return errors::Fail(ln.error());
  // rename replaces the name in one step, so a dialler reaches either the old listener or the new
  // one and is never refused; the old listener stays open but can no longer be reached by name.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved before CloseAndUnlink, whose calls may change it.
    int code = errno;
    // On failure the temporary socket file and its listener are removed, so no .new file is left
    // behind.
    CloseAndUnlink(*ln, temp);
    return errors::Fail(gofmt::Errorf("tenant/pty: swap %s into place: %w", name,
                                      gofmt::Errorf("rename %s %s: %w", temp, path, errors::FromErrno(code))));
  }
  return std::move(*ln);
}

namespace {

// The bound path of a listening unix stream socket, or why it is not one.
errors::Result<std::string> ListeningUnixPath(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return errors::Fail(errors::SyscallError("getsockopt", errno));
  len = sizeof listening;
  // SO_ACCEPTCONN is non-zero only once listen() has been called, so a socket that is bound but
  // not listening is refused below.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    return errors::Fail(errors::SyscallError("getsockopt", errno));
  }
  sockaddr_un addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(errors::SyscallError("getsockname", errno));
  }
  if (addr.sun_family != AF_UNIX || type != SOCK_STREAM || !listening) {
    return errors::Fail(errors::New("not a listening unix stream socket"));
  }
  // The returned length covers the family field plus the path; subtracting the path's offset
  // leaves the path bytes, and strnlen stops at a trailing NUL. A length no larger than that
  // offset, as for an unnamed socket, gives an empty string.
  std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

}  // namespace

errors::Result<Harness> AdoptHarness(const std::string& project_dir, int master, int listener,
                                     const HarnessRecord& sent) {
  // Owned closes its descriptor on every return unless fd has been set to -1, so each early
  // failure below closes both descriptors it was given.
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } m{master}, l{listener};
  if (auto st = validateHarnessID(sent.id); !st) return errors::Fail(st.error());
  // The id is validated before it is used in a path; the harness folder is named by its first 16
  // characters.
  std::string folder = project_dir + "/" + sent.id.substr(0, 16);
  auto rec = loadHarnessRecord(folder);
  if (!rec) return errors::Fail(rec.error());
  // The record on disk must agree with the sent one on id, project, name and program pid; a sent
  // record differing only in its pid gets this error.
  if (rec->id != sent.id || rec->project != sent.project || rec->name != sent.name ||
      rec->program_pid != sent.program_pid) {
    return errors::Fail(gofmt::Errorf("%w: %s holds %s/%s pid %d, the handoff named %s/%s pid %d", ErrHandoffMismatch,
                                      folder, rec->project, rec->name, rec->program_pid, sent.project, sent.name,
                                      sent.program_pid));
  }
  if (master < 0) {
    return errors::Fail(gofmt::Errorf("%w: %v", ErrHandoffMismatch, errors::New("no terminal descriptor")));
  }
  struct winsize ws{};
  // TIOCGWINSZ succeeds only on a terminal, so this proves the master descriptor is one; the size
  // it fills in is not used.
  if (::ioctl(master, TIOCGWINSZ, &ws) != 0) {
    return errors::Fail(gofmt::Errorf("%w: the terminal descriptor is not a terminal: %v", ErrHandoffMismatch,
                                      errors::SyscallError("ioctl", errno)));
  }
  if (listener < 0) {
    return errors::Fail(
        gofmt::Errorf("%w: the listener descriptor: %v", ErrHandoffMismatch, errors::New("no listener descriptor")));
  }
  auto bound = ListeningUnixPath(listener);
  if (!bound) return errors::Fail(gofmt::Errorf("%w: the listener descriptor: %v", ErrHandoffMismatch, bound.error()));
  std::string want = folder + "/sock";
  // The listener must be bound to this harness's own folder/sock; one bound to another harness's
  // socket is refused, and that other file is left in place.
  if (*bound != want) {
    return errors::Fail(gofmt::Errorf("%w: the listener is bound to %s, want %s", ErrHandoffMismatch, *bound, want));
  }
  // The Listener gets a close-on-exec duplicate, because l still closes the descriptor it was
  // given when the function returns, on success as well.
  int own = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return errors::Fail(
        gofmt::Errorf("%w: the listener descriptor: %v", ErrHandoffMismatch, errors::SyscallError("fcntl", errno)));
  }
  auto ln = std::make_unique<holder::Listener>(own);
  auto ring = openHolderRing(folder);
  if (!ring) {
    ln->Close();  // the socket file stays: the program's clients still reach the old copy
    return errors::Fail(ring.error());
  }
  Harness h;
  h.ID = sent.id;
  h.Folder = folder;
  h.MetaPath = folder + "/meta.json";
  // The master moves into the PTY, and m.fd is cleared so Owned does not close it.
  h.PTY = holder::NewFdPTY(m.fd);
  m.fd = -1;
  h.Ring = std::move(*ring);
  h.Listener = std::move(ln);
  // -1: this host did not start the program; the program's pid is known only from the record.
  h.Cmd = -1;
  h.Record = std::move(*rec);
  // The tests show that Abandon still leaves the socket file for the next host.
  h.SetUnlinkOnClose(true);
  return h;
}

}  // namespace vormel::tenant::pty
