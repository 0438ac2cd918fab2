/*
 * Starts an ACP agent program as a resolved user with its three standard streams on pipes, and
 * tracks the run in a harness record folder. StartACPHarness creates a fresh folder through
 * harnessGenesis and removes it if any later step fails. RestartACPHarness reuses an existing
 * folder once its record matches the one handed over. Both end in spawnACP, which returns an
 * ACPProcess holding the host's pipe ends and the pid, while a background thread running
 * keepAgentLog copies standard error into agent.log. The owner reaps with Wait, then calls
 * JoinLog, and may record the end with MarkACPExited.
 */
#include "daemon/internal/tenant/pty/acp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/login.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::pty {

const errors::Error ErrACPNeedsAbsolutePath = errors::New("tenant/pty: an ACP agent needs an absolute program path");

namespace {

// Only a leading slash counts. An empty argv fails instead of reaching argv[0], and a bare command
// name or "./a" is refused.
bool AbsoluteProgram(const std::vector<std::string>& argv) { return !argv.empty() && argv[0].starts_with('/'); }

// Closes only a valid descriptor and always leaves -1 behind, so a second call, or a destructor
// after a Take, closes nothing again.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends of one pipe until an end is taken. The destructor closes whatever is still held,
// so every early return in spawnACP releases the pipes.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
  errors::Status Make(std::string_view which) {
    int p[2];
    // With O_CLOEXEC, neither end survives an exec on its own; the child's ends reach it only
    // through the process attributes.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      return errors::Fail(gofmt::Errorf("tenant/pty: acp %s: %w", which, errors::SyscallError("pipe2", errno)));
    }
    r = p[0];
    w = p[1];
    return errors::Ok();
  }
  // Hands the read end to the caller and forgets it, so the destructor no longer closes it.
  int TakeR() {
    int fd = r;
    r = -1;
    return fd;
  }
  int TakeW() {
    int fd = w;
    w = -1;
    return fd;
  }
};

}  // namespace

// Each descriptor and the pid are exchanged for -1, so the moved-from object's destructor closes
// nothing the new one now owns.
ACPProcess::ACPProcess(ACPProcess&& o) noexcept
    : ID(std::move(o.ID)),
      Folder(std::move(o.Folder)),
      Cmd(std::exchange(o.Cmd, -1)),
      Stdin(std::exchange(o.Stdin, -1)),
      Stdout(std::exchange(o.Stdout, -1)),
      Record(std::move(o.Record)),
      log_(std::move(o.log_)) {}

ACPProcess& ACPProcess::operator=(ACPProcess&& o) noexcept {
  if (this == &o) return *this;
  // The target's own pipe ends are closed before it takes the source's, so they are not lost open.
  CloseFd(Stdin);
  CloseFd(Stdout);
  ID = std::move(o.ID);
  Folder = std::move(o.Folder);
  Cmd = std::exchange(o.Cmd, -1);
  Stdin = std::exchange(o.Stdin, -1);
  Stdout = std::exchange(o.Stdout, -1);
  Record = std::move(o.Record);
  log_ = std::move(o.log_);
  return *this;
}

ACPProcess::~ACPProcess() {
  CloseFd(Stdin);
  CloseFd(Stdout);
  // context::Thread's destructor stops the copier and joins it.
}

// Retries waitpid on EINTR and clears Cmd whatever the outcome, so a second call returns -1
// without waiting. A killed agent or a failed waitpid also gives -1; only a normal exit yields its
// status, 0 to 255.
int ACPProcess::Wait() {
  if (Cmd <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(Cmd, &status, 0);
  } while (r < 0 && errno == EINTR);
  Cmd = -1;
  if (r <= 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ACPProcess::JoinLog() { log_.Join(); }

void keepAgentLog(const context::Context& ctx, const std::string& folder, int fd) {
  safe_file::Fd log;
  // Append mode makes each run add up to kAgentLogMax more bytes after what earlier runs left. If
  // the open fails, the loop still reads and drains, only without writing.
  if (auto f = safe_file::OpenAppend(folder + "/agent.log", safe_file::CreateOptions{.mode = 0600}); f) {
    log = std::move(f->fd);
  }
  std::size_t kept = 0;
  char buf[32 * 1024];
  for (;;) {
    auto ready = context::Poll(ctx, fd, POLLIN);
    // The copy ends on a poll that is not ready, for example when ctx is cancelled, and then the
    // descriptor is closed.
    if (!ready || *ready != context::PollResult::kReady) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR and EAGAIN just poll again; zero, meaning every writer is gone, or any other error
    // ends the copy.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // kept counts bytes already taken, so take never passes the cap. With kept at 1048000 and a
    // 32768-byte read, take is 576; after that, take is 0 and every read is drained and dropped.
    std::size_t take = std::min<std::size_t>(std::size_t(n), kAgentLogMax - kept);
    if (take > 0 && log.valid()) {
      std::size_t off = 0;
      // Loops over short writes so that a partial write finishes the chunk instead of losing its
      // rest.
      while (off < take) {
        ssize_t w = ::write(log.get(), buf + off, take - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          log.Reset();  // a full disk stops the log, never the agent
          break;
        }
        off += std::size_t(w);
      }
    }
    // kept grows by take even when the log has stopped, so the cap still counts from the start of
    // the run.
    kept += take;
  }
  ::close(fd);
}

// The three pipes are made before anything starts. The caller's env is copied and VORMEL_SID and
// VORMEL_HARNESS are appended after it, with ref naming the harness as project/name.
errors::Result<ACPProcess> spawnACP(const account::ResolvedUser& user, const std::string& folder,
                                    const std::string& ref, const std::vector<std::string>& env, HarnessRecord rec) {
  Pipe in, out, err;
  if (auto st = in.Make("stdin"); !st) return errors::Fail(st.error());
  if (auto st = out.Make("stdout"); !st) return errors::Fail(st.error());
  if (auto st = err.Make("stderr"); !st) return errors::Fail(st.error());

  std::vector<std::string> agent_env = env;
  agent_env.push_back("VORMEL_SID=" + rec.id);
  agent_env.push_back("VORMEL_HARNESS=" + ref);
  osys::ProcAttr attr{.path = rec.argv[0],
                      .argv = rec.argv,
                      .env = agent_env,
                      .dir = rec.cwd,
                      .files = {in.r, out.w, err.w},
                      .close_others = true,
                      .cred = credentialFor(osys::Geteuid(), user),
                      .setsid = true};
  auto pid = osys::StartProcess(attr);
  // The child's ends are closed here whether or not the start succeeded. While the daemon kept a
  // write end, reads on Stdout and in the copier would never see end of file.
  CloseFd(in.r);
  CloseFd(out.w);
  CloseFd(err.w);
  if (!pid) return errors::Fail(gofmt::Errorf("tenant/pty: start acp agent as %q: %w", user.Username, pid.error()));

  ACPProcess p;
  p.ID = rec.id;
  p.Folder = folder;
  p.Cmd = *pid;
  int err_r = err.TakeR();
  // The thread runs under context::Background, so it ends only at the end of standard error or
  // when log_ stops it. folder is captured by value because the ACPProcess may move first.
  auto t = context::Thread::Start(context::Background(),
                                  [folder, err_r](const context::Context& ctx) { keepAgentLog(ctx, folder, err_r); });
  if (!t) {
    // No copier: nothing may leave the agent blocked on a full pipe.
    ::close(err_r);
  } else {
    p.log_ = std::move(*t);
  }
  p.Stdin = in.TakeW();
  p.Stdout = out.TakeR();
  // The pid is set only in the returned record; nothing here writes it back to the record on disk.
  rec.program_pid = *pid;
  p.Record = std::move(rec);
  return p;
}

errors::Result<ACPProcess> StartACPHarness(const account::ResolvedUser& user, std::string_view home,
                                           const std::vector<std::string>& env, const HarnessSpec& asked) {
  // Checked before harnessGenesis, so a refused program leaves no folder behind.
  if (!AbsoluteProgram(asked.Argv)) return errors::Fail(ErrACPNeedsAbsolutePath);
  HarnessSpec spec = asked;
  // Transport is set to "acp" on a copy, whatever the caller's spec held.
  spec.Transport = "acp";
  auto g = harnessGenesis(user, home, spec);
  if (!g) return errors::Fail(g.error());
  // An ACP harness has no terminal socket.
  closeHarnessGenesis(*g);
  ::unlink((g->folder + "/sock").c_str());
  // Every failure after the folder exists removes the whole folder, so a failed start leaves no
  // half-made harness.
  auto fail = [&](const errors::Error& e) {
    std::error_code ec;
    std::filesystem::remove_all(g->folder, ec);  // best effort: the start failed either way
    return errors::Fail(e);
  };
  // The record is read back from the new folder, so the agent runs from what genesis stored.
  auto rec = loadHarnessRecord(g->folder);
  if (!rec) return fail(rec.error());
  auto p = spawnACP(user, g->folder, spec.Project + "/" + spec.Name, env, std::move(*rec));
  if (!p) return fail(p.error());
  return p;
}

errors::Result<ACPProcess> RestartACPHarness(const account::ResolvedUser& user, const std::string& folder,
                                             const std::vector<std::string>& env, const HarnessRecord& sent) {
  auto rec = loadHarnessRecord(folder);
  if (!rec) return errors::Fail(rec.error());
  // All four fields must match, so a record for another harness, or a terminal one, is refused
  // before anything starts. Unlike a fresh start, a failure here leaves the existing folder in
  // place.
  if (rec->id != sent.id || rec->project != sent.project || rec->name != sent.name || rec->transport != "acp") {
    return errors::Fail(gofmt::Errorf("%w: %s holds %s/%s (%s), the handoff named %s/%s", ErrHandoffMismatch, folder,
                                      rec->project, rec->name, rec->transport, sent.project, sent.name));
  }
  // The stored argv is checked again, because the record and not the sender decides what runs.
  if (!AbsoluteProgram(rec->argv)) return errors::Fail(ErrACPNeedsAbsolutePath);
  std::string ref = rec->project + "/" + rec->name;
  return spawnACP(user, folder, ref, env, std::move(*rec));
}

errors::Status MarkACPExited(const std::string& folder, std::chrono::system_clock::time_point at) {
  // The record lock is held across load, change and save, so this update does not interleave with
  // another holder of the same lock.
  auto lock = session::LockRecord(folder);
  if (!lock) return errors::Fail(lock.error());
  std::string path = folder + "/meta.json";
  auto meta = session_metadata::Load(path);
  if (!meta) return errors::Fail(meta.error());
  meta->Status = std::string(session_metadata::kStatusExited);
  // ExitAt keeps whole seconds since the epoch, and truncation drops any fraction of at.
  meta->ExitAt = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return session_metadata::Save(path, *meta);
}

}  // namespace vormel::tenant::pty
