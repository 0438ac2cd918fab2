/*
 * Runs the holder process from start to end. It drops privileges, parses its arguments and
 * resolves the account from the real uid, then prepares the session folder. Under the folder's
 * record lock it probes the socket, opens the scrollback ring, builds and saves meta.json and
 * binds the socket. It then starts the login shell, records its pid as leader, writes the ready
 * byte and hands terminal, ring and listener to the holder engine, whose context SIGTERM or SIGHUP
 * cancels. Afterwards it closes the terminal, reaps the shell, records the exit in the statistics
 * file, closes the ring and removes the socket.
 */
#include "daemon/internal/tenant/pty/holder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/program_resume/program_resume.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/session_statistics/session_statistics.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/privilege/privilege.h"
#include "daemon/internal/tenant/pty/markers.h"
#include "daemon/internal/tenant/pty/resume.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::tenant::pty {

namespace {

// Joins folder and name with one slash, with no normalisation; e.g. In("/a", "sock") gives
// "/a/sock", and a folder already ending in a slash would give a double slash.
std::string In(std::string_view folder, std::string_view name) { return std::string(folder) + "/" + std::string(name); }

// Whole wall-clock seconds since the epoch; genesis passes this to the builder, which stamps
// CreatedAt and LastAttachedAt with it.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// The holder runs privilege-dropped, so the real uid is the tenant's. The tenant-home lookup is
// only a check: its failure stops the holder, but its value is discarded.
errors::Result<account::ResolvedUser> ResolveHolderAccount() {
  uid_t ruid = ::getuid();
  auto pw = osys::LookupUserId(ruid);
  if (!pw) return errors::Fail(gofmt::Errorf("tenant/pty: holder child lookup uid %d: %w", ruid, pw.error()));
  auto user = account::ResolveUser(pw->name);
  if (!user) return errors::Fail(user.error());
  if (auto home = account::TenantHome(*user); !home) {
    return errors::Fail(gofmt::Errorf("tenant/pty: holder child %w", home.error()));
  }
  return user;
}

// Returns the session folder path. The sessions root is made under umask 0 so its 0700 mode holds
// exactly. Spawn mode needs the folder not to exist, so a second spawn of the same sid fails at
// mkdir with "file exists", as the test shows. Reestablish mode creates nothing and needs an
// existing directory. Any other mode is refused.
errors::Result<std::string> PrepareHolderSessionDir(const account::ResolvedUser& user, const holderCfg& cfg) {
  auto dir = session::SessionDir(user.Username, user.Home, cfg.sid);
  if (!dir) return errors::Fail(dir.error());
  std::string root = tenant_types::ParentDir(*dir);
  if (auto st = privilege::WithUmask(0, [&] { return tenant_types::MkdirAll(root, 0700); }); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: mkdir sessions root: %w", st.error()));
  }
  if (cfg.mode == kModeSpawn) {
    // mkdir's result and errno are copied inside the lambda, straight after the call, so nothing
    // that runs later in WithUmask can change errno before the error is built.
    int rc = 0, code = 0;
    (void)privilege::WithUmask(0, [&]() -> errors::Status {
      rc = ::mkdir(dir->c_str(), 0700);
      code = errno;
      return errors::Ok();
    });
    if (rc != 0) {
      return errors::Fail(gofmt::Errorf("tenant/pty: create session dir: %w", errors::PathError("mkdir", *dir, code)));
    }
    return dir;
  }
  if (cfg.mode == kModeReestablish) {
    struct stat st{};
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return errors::Fail(gofmt::Errorf("tenant/pty: reestablish: session %s not found", cfg.sid));
    }
    return dir;
  }
  return errors::Fail(gofmt::Errorf("tenant/pty: unknown holder mode %q", cfg.mode));
}

// A missing meta.json starts from an empty Meta; any other load failure is refused rather than
// overwritten. A record with StoppedAt set stays stopped. An aqua record needs --aqua or
// --aqua-downgrade, and a downgrade needs an aqua record. Fields not reset below, such as
// CreatedAt, ExitCode, ExitAt and OpenedKind, carry over unchanged.
errors::Result<builtRecord> ReestablishMeta(const std::string& folder, const std::string& home, std::int64_t now,
                                            const holderCfg& cfg) {
  session_metadata::Meta m;
  auto loaded = session_metadata::Load(In(folder, "meta.json"));
  if (loaded) {
    m = std::move(*loaded);
  } else if (!errors::Is(loaded.error(), errors::ErrNotExist)) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: reestablish: session %s: refusing to overwrite an unreadable meta.json: %w", cfg.sid,
                      loaded.error()));
  }
  if (m.StoppedAt != 0) {
    return errors::Fail(gofmt::Errorf("tenant/pty: reestablish: session %s: %w", cfg.sid, spawn::ErrSessionStopped));
  }
  if (m.Aqua && !cfg.aqua && !cfg.aqua_downgrade) {
    return errors::Fail(gofmt::Errorf(
        "tenant/pty: reestablish: session %s is an aqua session; refusing to re-establish it without --aqua", cfg.sid));
  }
  if (cfg.aqua_downgrade && !m.Aqua) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: reestablish: session %s is not an aqua session; refusing to downgrade it", cfg.sid));
  }
  // The saved folder is kept only when usableDir accepts it; the tests show a removed folder and a
  // symlinked one both falling back to home.
  std::string cwd = usableDir(m.Cwd) ? m.Cwd : home;
  m.Sid = cfg.sid;
  m.Status = session_metadata::kStatusLive;
  m.LastAttachedAt = now;
  m.Cols = cfg.cols;
  m.Rows = cfg.rows;
  m.Cwd = cwd;
  return builtRecord{std::move(m), cwd};
}

// Spawn builds a fresh record from the arguments, while reestablish takes ReestablishMeta's. Both
// then get this process's pid and the terminal settings of the current start, so a re-establish
// records the new TERM, language and version. Aqua is set for either flag, so a downgraded session
// is still marked aqua.
errors::Result<builtRecord> HolderMeta(const std::string& folder, const std::string& home, std::int64_t now,
                                       const holderCfg& cfg) {
  builtRecord r;
  if (cfg.mode == kModeReestablish) {
    auto re = ReestablishMeta(folder, home, now, cfg);
    if (!re) return errors::Fail(re.error());
    r = std::move(*re);
  } else {
    std::string cwd = cfg.cwd.empty() ? home : cfg.cwd;
    r.meta = session_metadata::Meta{.Sid = cfg.sid,
                                    .CreatedAt = now,
                                    .LastAttachedAt = now,
                                    .Cols = cfg.cols,
                                    .Rows = cfg.rows,
                                    .Cwd = cwd,
                                    .Status = std::string(session_metadata::kStatusLive),
                                    .FG = cfg.fg,
                                    .BG = cfg.bg,
                                    .Cursor = cfg.cursor,
                                    .OpenedKind = cfg.opened_kind};
    r.text = cwd;
  }
  r.meta.Aqua = cfg.aqua || cfg.aqua_downgrade;
  r.meta.AquaDowngraded = cfg.aqua_downgrade;
  r.meta.HolderPID = ::getpid();
  r.meta.Term = cfg.term;
  r.meta.ColorTerm = cfg.color_term;
  r.meta.Lang = cfg.lang;
  r.meta.HolderVersion = cfg.holder_version;
  return r;
}

// Called from the genesis builder, so it runs under the record lock; each re-established holder
// adds one to the reestablish count.
void RecordHolderStats(const std::string& path, const holderCfg& cfg) {
  auto now = osys::Now();
  auto stats = session_statistics::LoadOrNew(path, cfg.sid, now);
  if (cfg.mode == kModeReestablish) stats.BumpReestablish(now);
  (void)session_statistics::Save(path, stats);  // statistics never stop a session
}

// Everything the engine run and the clean-up after it need: the shell's terminal, ring, meta path,
// listener and socket path, the shell pid for reaping, the statistics path and the resume token,
// which stays empty for root.
struct HolderSetup {
  std::unique_ptr<holder::PTY> pty;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::string meta_path;
  std::unique_ptr<holder::Listener> listener;
  std::string sock;
  pid_t shell = -1;
  std::string stats_path;
  std::string token;
};

// The socket's absence proves the holder gone. The file goes while this
// holder still listens: once the listener is closed a new holder may bind
// the path, and its socket must stay.
void closeHolderSock(std::unique_ptr<holder::Listener>& ln, const std::string& sock) {
  // Does nothing when ln is null. Because ln is reset afterwards, a second call is harmless.
  if (!ln) return;
  ::unlink(sock.c_str());
  ln->Close();
  ln.reset();
}

void CloseGenesis(genesis& g, const std::string& sock) {
  closeHolderSock(g.listener, sock);
  if (g.ring) (void)g.ring->Close();  // failing start: the ring keeps what it had
}

// Steps run in dependency order: config check, account, folder, statistics path, then genesis
// under the lock. The builder passed to genesis also picks the shell, prepares a resumed program
// on re-establish, writes the downgrade marker and bumps the statistics, all before meta.json is
// saved. Every failure after genesis closes it, so no socket stays bound without a ready holder
// behind it.
errors::Result<HolderSetup> SetupHolderChild(holderCfg& cfg) {
  if (auto st = validateHolderCfg(cfg); !st) return errors::Fail(st.error());
  auto user = ResolveHolderAccount();
  if (!user) return errors::Fail(user.error());
  auto folder = PrepareHolderSessionDir(*user, cfg);
  if (!folder) return errors::Fail(folder.error());
  auto stats_path = session::StatsPath(user->Username, user->Home, cfg.sid);
  if (!stats_path) return errors::Fail(stats_path.error());

  shellLaunch launch;
  // Built up front so that genesis can return it as is when the socket still answers; its text
  // names the mode and the sid.
  errors::Error live =
      gofmt::Errorf("tenant/pty: %s: session %s already has a live holder; refusing to replace it", cfg.mode, cfg.sid);
  auto g =
      terminalGenesis(*folder, live, [&](on_disk_ring::Ring& ring, std::int64_t now) -> errors::Result<builtRecord> {
        auto r = HolderMeta(*folder, user->Home, now, cfg);
        if (!r) return errors::Fail(r.error());
        // A re-establish keeps the shell chosen by the earlier holder rather than the one in the
        // arguments.
        std::string requested = cfg.mode == kModeReestablish ? r->meta.ShellChosen : cfg.shell;
        applyShellIdentity(*user, r->meta, requested, cfg.sid);
        if (cfg.mode == kModeReestablish) {
          // reestablishProgram may replace both the launch and the starting folder; launch lives
          // outside the builder so the value survives to spawnLoginShell.
          auto step = reestablishProgram(*user, *folder, user->Home, r->meta, ring, cfg.cols, cfg.rows,
                                         downSince(*folder, now));
          if (!step) return errors::Fail(step.error());
          launch = std::move(step->launch);
          r->text = step->cwd;
        }
        if (cfg.aqua_downgrade) {
          if (auto w = ring.Write(downgradeMarker(user->Username, cfg.cols)); !w) {
            return errors::Fail(gofmt::Errorf("tenant/pty: append aqua downgrade marker: %w", w.error()));
          }
        }
        RecordHolderStats(*stats_path, cfg);
        return r;
      });
  if (!g) return errors::Fail(g.error());

  std::string token;
  // Root gets no token. The same empty string then goes both to the shell and to the engine
  // options.
  if (user->UID != 0) {
    auto t = program_resume::NewToken();
    if (!t) {
      CloseGenesis(*g, In(*folder, "sock"));
      return errors::Fail(gofmt::Errorf("tenant/pty: resume token: %w", t.error()));
    }
    token = std::move(*t);
  }
  loginShellRequest req{.account = user->Username,
                        .cols = cfg.cols,
                        .rows = cfg.rows,
                        .term = cfg.term,
                        .color_term = cfg.color_term,
                        .lang = cfg.lang,
                        .sid = cfg.sid,
                        .launch = std::move(launch)};
  // The shell starts in the folder genesis returned as text: the builder's cwd, or the one
  // reestablishProgram chose.
  auto sh = spawnLoginShell(*user, g->text, ::geteuid(), token, req);
  if (!sh) {
    CloseGenesis(*g, In(*folder, "sock"));
    return errors::Fail(sh.error());
  }
  // The leader pid can only be written once the shell exists, so it is a separate locked load,
  // update and save of meta.json.
  if (auto st = recordLeaderPID(*folder, sh->pid); !st) {
    // abandon the shell: nothing will serve it
    (void)osys::Kill(sh->pid, SIGKILL);
    // Reaps the killed shell, retrying only on EINTR, so no zombie is left behind.
    while (::waitpid(sh->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(sh->master);
    CloseGenesis(*g, In(*folder, "sock"));
    return errors::Fail(st.error());
  }
  return HolderSetup{.pty = holder::NewFdPTY(sh->master),
                     .ring = std::move(g->ring),
                     .meta_path = g->meta_path,
                     .listener = std::move(g->listener),
                     .sock = In(*folder, "sock"),
                     .shell = sh->pid,
                     .stats_path = *stats_path,
                     .token = std::move(token)};
}

// Blocks until the shell is reaped. Returns its exit code, or -1 for a non-positive pid, a failed
// wait or a death by signal; e.g. a shell ending with "exit 3" gives 3.
int ShellStatus(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The write end of the signal pipe, for the handler.
int signal_pipe_w = -1;

// Does only async-signal-safe work: writes one byte to the non-blocking pipe and restores errno.
// The watcher thread does the cancelling. If the pipe is full the byte is dropped, but earlier
// bytes are already waiting to be read.
void OnStopSignal(int) {
  int saved = errno;
  char b = 1;
  ssize_t n = ::write(signal_pipe_w, &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

std::function<void(const std::string&)> useHolderDataDir = holder::UseDataDir;

std::function<errors::Status(const std::vector<std::string>&)> RunHolderChild = runHolderChild;

// Order matters here. Privileges drop before any argument or file is touched. The data folder is
// set before setup. The ready byte is written only after setup succeeds, so on any failure the
// starter sees EOF and reads the error text. After the engine returns, the terminal is closed
// before the wait, so a still-running shell sees a hang-up.
errors::Status runHolderChild(const std::vector<std::string>& args) {
  // Descriptor 3 is for the ready byte only; nothing started here inherits it.
  ::fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
  if (auto st = privilege::DropChildPrivileges(); !st) {
    return errors::Fail(gofmt::Errorf("tenant/pty: holder-child must run privilege-dropped (euid %d, ruid %d): %w",
                                      ::geteuid(), ::getuid(), st.error()));
  }
  auto cfg = parseHolderArgs(args);
  if (!cfg) return errors::Fail(cfg.error());
  // Only when --data-dir was given and the hook is set.
  if (cfg->data_dir_given && useHolderDataDir) useHolderDataDir(cfg->data_dir);
  auto setup = SetupHolderChild(*cfg);
  if (!setup) return errors::Fail(setup.error());
  signalReady();
  // The engine gets the resume token and the shell pid set up above.
  holder::RunWithOptions opts{.resume_token = setup->token, .first_pid = setup->shell, .keep_at_exit = false};
  auto engine = runCancelledBySignals([&](const context::Context& ctx) {
    return holder::RunWith(ctx, *setup->pty, *setup->ring, setup->meta_path, *setup->listener, opts);
  });
  // Ends the shell's terminal so that a shell still running sees a hang-up.
  (void)setup->pty->Close();
  setup->pty.reset();
  // Blocks until the shell ends.
  int status = ShellStatus(setup->shell);
  auto now = osys::Now();
  auto stats = session_statistics::LoadOrNew(setup->stats_path, cfg->sid, now);
  // The exit is recorded with the ring's total byte count at that moment.
  stats.BumpShellExit(now, status, setup->ring->Total());
  (void)session_statistics::Save(setup->stats_path, stats);  // statistics never fail the holder
  (void)setup->ring->Close();                                // the engine flushed it; a late failure has nobody to tell
  // The socket goes last; until it is removed, a genesis probe for this sid still finds the path
  // in use.
  closeHolderSock(setup->listener, setup->sock);
  return engine;
}

// The record lock serialises genesis with other holders and with recordLeaderPID. A live answer
// returns the caller's error as is, and an unprovable probe wraps it. The ring opens before the
// builder because the builder may write markers into it. The socket is bound before meta.json is
// saved, so a live record is saved only once a listener exists.
errors::Result<genesis> terminalGenesis(const std::string& folder, const errors::Error& live_holder,
                                        const recordBuilder& build) {
  auto lock = session::LockRecord(folder);
  if (!lock) return errors::Fail(lock.error());
  std::string sock = In(folder, "sock");
  session::Probe p = session::probeHolder(sock);
  if (p.alive) return errors::Fail(live_holder);
  if (!p.gone) {
    // A time-out or another failure proves nothing: a holder may still own
    // the session, and replacing it would orphan its shell.
    return errors::Fail(gofmt::Errorf("%w (the session socket neither answered nor is provably free)", live_holder));
  }
  genesis g;
  auto ring = openHolderRing(folder);
  if (!ring) return errors::Fail(ring.error());
  g.ring = std::move(*ring);
  auto rec = build(*g.ring, NowUnix());
  if (!rec) {
    CloseGenesis(g, sock);
    return errors::Fail(rec.error());
  }
  auto ln = listenHolderSock(sock);
  if (!ln) {
    CloseGenesis(g, sock);
    return errors::Fail(ln.error());
  }
  g.listener = std::move(*ln);
  g.meta_path = In(folder, "meta.json");
  if (auto st = session_metadata::Save(g.meta_path, rec->meta); !st) {
    CloseGenesis(g, sock);
    return errors::Fail(gofmt::Errorf("tenant/pty: save meta: %w", st.error()));
  }
  g.text = std::move(rec->text);
  return g;
}

// A symlinked scrollback path is refused. The ring is opened under umask 0, so the mode it
// requests applies unchanged; the test sees 0600.
errors::Result<std::unique_ptr<on_disk_ring::Ring>> openHolderRing(const std::string& folder) {
  std::string path = In(folder, "scrollback");
  if (auto st = session::RefuseSymlink(path); !st) return errors::Fail(st.error());
  std::unique_ptr<on_disk_ring::Ring> ring;
  auto st = privilege::WithUmask(0, [&]() -> errors::Status {
    auto r = on_disk_ring::Ring::Open(path, 0);
    if (!r) return errors::Fail(r.error());
    ring = std::move(*r);
    return errors::Ok();
  });
  if (!st) return errors::Fail(gofmt::Errorf("tenant/pty: open ring: %w", st.error()));
  return ring;
}

// A symlinked path is refused, and any file already at the path is unlinked before the bind; the
// test shows a plain file replaced. If chmod to 0600 fails, the just-bound socket is removed
// again.
errors::Result<std::unique_ptr<holder::Listener>> listenHolderSock(const std::string& path) {
  if (auto st = session::RefuseSymlink(path); !st) return errors::Fail(st.error());
  ::unlink(path.c_str());  // a stale socket; a failure shows at the bind
  auto ln = holder::Listen(path);
  if (!ln) return errors::Fail(gofmt::Errorf("tenant/pty: listen sock: %w", ln.error()));
  if (::chmod(path.c_str(), 0600) != 0) {
    int code = errno;
    closeHolderSock(*ln, path);
    return errors::Fail(gofmt::Errorf("tenant/pty: chmod sock: %w", errors::PathError("chmod", path, code)));
  }
  return std::move(*ln);
}

// Retries only on EINTR. Any other write failure is ignored and the descriptor is closed anyway,
// which the starter reads as EOF.
void signalReady() {
  char b = 0x01;
  ssize_t n;
  do {
    n = ::write(kReadyFd, &b, 1);
  } while (n < 0 && errno == EINTR);
  ::close(kReadyFd);
  // A standard error that is the starter's sealed memory file kept only the
  // words before this point; from here on nobody reads it.
  int seals = ::fcntl(2, F_GET_SEALS);
  // A grow seal on descriptor 2 marks it as the starter's file, so standard error moves to
  // /dev/null; the test checks /proc/<pid>/fd/2.
  if (seals >= 0 && (seals & F_SEAL_GROW) != 0) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
}

// Without a pipe, fn runs with a context nothing cancels. Otherwise both handlers write to the
// pipe and a watcher thread polls it, cancelling ctx on the first byte. After fn returns, the
// watcher is stopped and joined, the old handlers are restored and signal_pipe_w is cleared, in
// that order, before the pipe is closed.
errors::Status runCancelledBySignals(const std::function<errors::Status(const context::Context&)>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fn(context::Background());
  signal_pipe_w = p[1];
  struct sigaction sa{}, old_term{}, old_hup{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGHUP, &sa, &old_hup);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto watch = context::Thread::Start(context::Background(), [fd = p[0], cancel](const context::Context& wctx) {
    for (;;) {
      auto r = context::Poll(wctx, fd, POLLIN);
      // A poll failure or the watcher's own stop ends the loop without cancelling.
      if (!r || *r != context::PollResult::kReady) return;
      char b;
      if (::read(fd, &b, 1) == 1) {
        cancel();
        return;
      }
    }
  });
  auto st = fn(ctx);
  if (watch) {
    watch->Stop();
    watch->Join();
  }
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  signal_pipe_w = -1;
  ::close(p[0]);
  ::close(p[1]);
  // Cancels ctx after fn has returned.
  cancel();
  return st;
}

// Loads, updates and saves meta.json under the record lock, so it cannot interleave with a genesis
// writing the same file. A missing meta.json is an error here.
errors::Status recordLeaderPID(const std::string& folder, pid_t pid) {
  auto fail = [](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant/pty: record leader pid: %w", e));
  };
  auto lock = session::LockRecord(folder);
  if (!lock) return fail(lock.error());
  std::string path = In(folder, "meta.json");
  auto meta = session_metadata::Load(path);
  if (!meta) return fail(meta.error());
  meta->LeaderPID = pid;
  if (auto st = session_metadata::Save(path, *meta); !st) return fail(st.error());
  return errors::Ok();
}

}  // namespace vormel::tenant::pty
