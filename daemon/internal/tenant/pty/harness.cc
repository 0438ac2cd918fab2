/*
 * Starts and resumes terminal harnesses for a harness host. A fresh start checks the spec and
 * claims a record folder, under a given id or up to four drawn ones. It then builds the terminal
 * there through terminalGenesis (ring, meta.json, listener), writes the record "starting", and
 * hands the ring, listener and a new pseudo-terminal master to a Harness, with the program run by
 * the account's login shell. A resume reuses an interrupted record's folder and id, keeps
 * meta.json's creation time, and rewrites the record under its lock. On failure a fresh start
 * removes its folder, while a resume puts its record back to "interrupted".
 */
#include "daemon/internal/tenant/pty/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/osys/pty.h"
#include "core/program_resume/program_resume.h"
#include "core/protocol/ids.h"
#include "core/shell/shell.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/login.h"
#include "daemon/internal/tenant/pty/resume.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::pty {

const errors::Error ErrHarnessNeedsProgram = errors::New("tenant/pty: a harness needs a program to run");
const errors::Error ErrHarnessIDFolderExists =
    errors::New("tenant/pty: a record folder for that harness id already exists");
const errors::Error ErrBackslashNotKept =
    errors::New("tenant/pty: a program argument holds a backslash, which this login shell's quoting does not keep");
const errors::Error ErrResumeNeedsID = errors::New("tenant/pty: a reused harness start needs the record's id");
const errors::Error ErrReusedOtherHarness = errors::New("tenant/pty: the reused record names another harness");
const errors::Error ErrOnlyInterruptedReused =
    errors::New("tenant/pty: only an interrupted harness record can be reused");
const errors::Error ErrHandoffMismatch = errors::New("tenant/pty: a handed-off harness does not match its record");
// References to holder's own error values, so errors::Is matches the errors RunEngineUntil passes
// through unchanged.
const errors::Error& ErrEngineHandoff = holder::ErrHandoff;
const errors::Error& ErrHandoffNeedsDeadlines = holder::ErrHandoffNeedsDeadlines;

namespace {

// How many fresh ids ClaimRecordFolder draws when each one's folder already exists, before it
// returns the last collision.
constexpr int kClaimAttempts = 4;

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);  // best effort: a failed start leaves nothing it can help
}

void KillAndReap(pid_t pid) {
  (void)osys::Kill(pid, SIGKILL);  // it may have ended already; the wait reaps it either way
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Resolves the harness paths, refuses socket paths that are too long, then makes the folders. Any
// step's error is returned unchanged, including the folder-exists error that ClaimRecordFolder
// retries on.
errors::Result<harnessPaths> ClaimRecordFolderAs(std::string_view account, std::string_view home,
                                                 std::string_view project, std::string_view id) {
  auto p = harnessPathsFor(account, home, project, id);
  if (!p) return errors::Fail(p.error());
  if (auto st = refuseLongSocketPaths({p->host_sock, p->record_sock}); !st) return errors::Fail(st.error());
  if (auto st = makeHarnessFolders(project, *p); !st) return errors::Fail(st.error());
  return p;
}

struct Claimed {
  std::string id;
  std::string folder;
};

// A given id gets one attempt, and a taken folder becomes ErrHarnessIDFolderExists with the id.
// Without an id, ids are drawn up to kClaimAttempts times; only a folder-exists error leads to
// another draw, and any other error ends the claim at once.
errors::Result<Claimed> ClaimRecordFolder(const account::ResolvedUser& user, std::string_view home,
                                          const HarnessSpec& spec) {
  if (!spec.ID.empty()) {
    auto p = ClaimRecordFolderAs(user.Username, home, spec.Project, spec.ID);
    if (!p) {
      if (errors::Is(p.error(), ErrHarnessRecordDirExists)) {
        return errors::Fail(gofmt::Errorf("%w: %s", ErrHarnessIDFolderExists, spec.ID));
      }
      return errors::Fail(p.error());
    }
    return Claimed{spec.ID, p->record_dir};
  }
  errors::Error last;
  for (int i = 0; i < kClaimAttempts; ++i) {
    auto id = harnessIDSource();
    if (!id) return errors::Fail(id.error());
    auto p = ClaimRecordFolderAs(user.Username, home, spec.Project, *id);
    if (p) return Claimed{*id, p->record_dir};
    if (!errors::Is(p.error(), ErrHarnessRecordDirExists)) return errors::Fail(p.error());
    last = p.error();
  }
  // Reached only after every drawn id collided; the last collision error is returned.
  return errors::Fail(last);
}

std::string WorkDir(const HarnessSpec& spec, std::string_view home) {
  return spec.Cwd.empty() ? std::string(home) : spec.Cwd;
}

// meta.json of a harness terminal; created_at kept from an earlier run.
builtRecord HarnessMeta(const account::ResolvedUser& user, std::string_view home, const std::string& id,
                        const HarnessSpec& spec, std::int64_t now, std::int64_t created_at) {
  // created_at is 0 on a fresh start or when an old meta.json could not be loaded, and then the
  // creation time is now. Example: created_at 1000 and now 2000 give CreatedAt 1000 and
  // LastAttachedAt 2000.
  builtRecord r;
  std::string cwd = WorkDir(spec, home);
  r.meta = session_metadata::Meta{.Sid = id,
                                  .CreatedAt = created_at > 0 ? created_at : now,
                                  .LastAttachedAt = now,
                                  .Cols = spec.Cols,
                                  .Rows = spec.Rows,
                                  .Cwd = cwd,
                                  .Status = std::string(session_metadata::kStatusLive)};
  r.meta.HolderPID = osys::Getpid();
  r.meta.Term = spec.Term;
  r.meta.ColorTerm = spec.ColorTerm;
  r.meta.Lang = spec.Lang;
  r.meta.Aqua = spec.Aqua;
  // applyShellIdentity works on a copy, so the caller's user is left as it was.
  account::ResolvedUser copy = user;
  applyShellIdentity(copy, r.meta, "", id);
  // text carries the working folder back out of the genesis; callers read it as g->text for the
  // record's cwd and the program's directory.
  r.text = cwd;
  return r;
}

errors::Error LiveEngine(std::string_view id) {
  return gofmt::Errorf("tenant/pty: harness %s already has a live engine; refusing to replace it", id);
}

// With keep_created, a resume keeps the CreatedAt of the old meta.json. If that file fails to
// load, created stays 0 and HarnessMeta falls back to now.
errors::Result<genesis> RecordTerminal(const account::ResolvedUser& user, std::string_view home,
                                       const std::string& folder, const std::string& id, const HarnessSpec& spec,
                                       bool keep_created) {
  return terminalGenesis(folder, LiveEngine(id),
                         [&](on_disk_ring::Ring&, std::int64_t now) -> errors::Result<builtRecord> {
                           std::int64_t created = 0;
                           if (keep_created) {
                             if (auto old = session_metadata::Load(folder + "/meta.json"); old)
                               created = old->CreatedAt;
                           }
                           return HarnessMeta(user, home, id, spec, now, created);
                         });
}

// program_pid is not known yet: spawnHarness fills it in after the program starts.
HarnessRecord StartingRecord(const std::string& id, const std::string& cwd, const HarnessSpec& spec) {
  HarnessRecord r;
  r.id = id;
  r.name = spec.Name;
  r.project = spec.Project;
  r.argv = spec.Argv;
  r.cwd = cwd;
  r.state = std::string(kHarnessStarting);
  r.started_at = NowUnix();
  r.host_pid = osys::Getpid();
  r.aqua = spec.Aqua;
  r.started_by = spec.StartedBy;
  r.transport = spec.Transport;
  r.agent = spec.Agent;
  r.context_tokens = spec.ContextTokens;
  return r;
}

// The socket file is unlinked before the listener closes, and both pointers are reset, so a second
// call does nothing. After spawnHarness has moved the ring and listener out, the call finds
// nothing left to close.
void CloseGenesisOf(genesis& g, const std::string& folder) {
  if (g.listener) {
    ::unlink((folder + "/sock").c_str());
    g.listener->Close();
    g.listener.reset();
  }
  if (g.ring) {
    (void)g.ring->Close();  // a failing start: nothing to keep
    g.ring.reset();
  }
}

// 22 to 64 characters, each a letter, digit, '-' or '_'. A 21-character token or one with '.' is
// refused.
bool TokenShape(std::string_view t) {
  if (t.size() < 22 || t.size() > 64) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A terminal needs a size; the host gives 80 by 24 when either is missing.
HarnessSpec WithTerminalSize(HarnessSpec spec) {
  // Either zero resets both: a request for 100 by 0 becomes 80 by 24, not 100 by 24.
  if (spec.Cols == 0 || spec.Rows == 0) {
    spec.Cols = 80;
    spec.Rows = 24;
  }
  return spec;
}

}  // namespace

// Not const, so another id source or program starter can be put in place; the defaults are
// newHarnessID and startProgram.
std::function<errors::Result<std::string>()> harnessIDSource = newHarnessID;
ProgramStarter spawnProgram = startProgram;

// ---- Harness ----

Harness::~Harness() {
  // A harness dropped without running its engine (a failed step after the
  // start) lets go of what it holds; the program is its host's to end.
  if (Listener) CloseListener();
  if (Ring) (void)Ring->Close();  // nothing left to tell
  if (PTY) (void)PTY->Close();
}

// The socket file is removed only while unlink_on_close_ is set and Folder is known. Abandon
// clears the flag first, so the new host's socket file stays.
void Harness::CloseListener() {
  if (!Listener) return;
  if (unlink_on_close_ && !Folder.empty()) ::unlink(SockPath().c_str());
  Listener->Close();
  Listener.reset();
}

// All three of terminal, ring and listener must still be held. Any missing one, for example after
// Abandon or a normal end, gives ErrHandoffNeedsDeadlines without running the engine.
errors::Status Harness::RunEngineUntil(std::optional<context::Context> stop) {
  if (!PTY || !Ring || !Listener) return errors::Fail(ErrHandoffNeedsDeadlines);
  holder::RunWithOptions opts{.handoff = std::move(stop),
                              .resume_token = resume_token_,
                              .first_pid = int(Record.program_pid),
                              .keep_at_exit = true};
  auto st = holder::RunWith(context::Background(), *PTY, *Ring, MetaPath, *Listener, opts);
  // A hand-off returns with everything open, so HandoffFiles and Abandon can follow. Any other
  // result, success or failure, releases them below.
  if (!st && errors::Is(st.error(), holder::ErrHandoff)) return st;
  CloseListener();
  (void)Ring->Close();  // the engine flushed it
  Ring.reset();
  (void)PTY->Close();  // a program still running sees a hang-up
  PTY.reset();
  return st;
}

// Cmd is set to -1 after the wait, so a second call, or a call after Abandon, returns -1 without
// waiting. An exit status of 3 gives 3; a program ended by a signal gives -1.
int Harness::WaitProgram() {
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

// Hand-over also needs the raw descriptor behind the terminal, which not every holder::PTY gives.
bool Harness::CanHandOff() const { return Listener != nullptr && PTY != nullptr && holder::RawDescriptor(*PTY); }

errors::Result<Harness::Files> Harness::HandoffFiles() const {
  if (!Listener || !PTY) {
    return errors::Fail(gofmt::Errorf("%w: %s listens on %s, not a unix socket", ErrHandoffMismatch, ID,
                                      Listener ? "*holder.Listener" : "<nil>"));
  }
  auto master = holder::RawDescriptor(*PTY);
  if (!master) return errors::Fail(gofmt::Errorf("tenant/pty: hand off %s: %w", ID, master.error()));
  // Only the listener is duplicated, with close-on-exec set; the master descriptor is returned as
  // it is and stays owned by the terminal object.
  int dup = ::fcntl(Listener->fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/pty: duplicate the listener of %s: %w", ID, errors::SyscallError("fcntl", errno)));
  }
  return Files{*master, dup};
}

// The old ring is closed before the new one opens, so if openHolderRing fails, Ring is left empty.
errors::Status Harness::ReopenRing() {
  if (Ring) (void)Ring->Close();  // replaced at once; its bytes are on disk
  Ring.reset();
  auto ring = openHolderRing(Folder);
  if (!ring) return errors::Fail(ring.error());
  Ring = std::move(*ring);
  return errors::Ok();
}

// The flag is cleared before CloseListener, or the new host's socket file would be unlinked. Cmd
// becomes -1 so this copy never reaps the program.
void Harness::Abandon() {
  unlink_on_close_ = false;
  CloseListener();
  if (Ring) (void)Ring->Close();  // the new host has its own
  Ring.reset();
  if (PTY) {
    // The descriptor only: the terminal lives on in the new host's copy.
    (void)PTY->Close();
    PTY.reset();
  }
  Cmd = -1;
}

void Harness::UseResumeToken(std::string_view token) {
  // A token of the wrong shape is dropped and the earlier one kept. spawnHarness passes an empty
  // token for root, so a root harness keeps no token.
  if (TokenShape(token)) resume_token_ = std::string(token);
}

// ---- start ----

errors::Status validateHarnessStart(const HarnessSpec& spec) {
  // Project and name must form a valid harness ref, argv must not be empty, and an id is checked
  // only when one is given.
  if (auto ref = protocol::ParseHarnessRef(spec.Project + "/" + spec.Name); !ref) return errors::Fail(ref.error());
  if (spec.Argv.empty()) return errors::Fail(ErrHarnessNeedsProgram);
  if (!spec.ID.empty()) {
    if (auto st = validateHarnessID(spec.ID); !st) return st;
  }
  return errors::Ok();
}

errors::Result<harnessGenesisResult> harnessGenesis(const account::ResolvedUser& user, std::string_view home,
                                                    const HarnessSpec& spec) {
  if (auto st = validateHarnessStart(spec); !st) return errors::Fail(st.error());
  auto claimed = ClaimRecordFolder(user, home, spec);
  if (!claimed) return errors::Fail(claimed.error());
  auto g = RecordTerminal(user, home, claimed->folder, claimed->id, spec, false);
  // The folder was just claimed by this start, so it is removed along with anything the genesis
  // left in it.
  if (!g) {
    RemoveFolder(claimed->folder);
    return errors::Fail(g.error());
  }
  HarnessRecord rec = StartingRecord(claimed->id, g->text, spec);
  if (auto st = saveHarnessRecord(claimed->folder, rec); !st) {
    // The listener and ring are closed, and the socket unlinked, before the folder is removed
    // under them.
    CloseGenesisOf(*g, claimed->folder);
    RemoveFolder(claimed->folder);
    return errors::Fail(st.error());
  }
  return harnessGenesisResult{claimed->id, claimed->folder, std::move(*g)};
}

void closeHarnessGenesis(harnessGenesisResult& g) { CloseGenesisOf(g.term, g.folder); }

errors::Result<Harness> spawnHarness(const account::ResolvedUser& user, harnessGenesisResult& g,
                                     const HarnessSpec& spec, HarnessRecord rec) {
  launchValues launch{.account = user.Username,
                      .cols = spec.Cols,
                      .rows = spec.Rows,
                      .term = spec.Term,
                      .color_term = spec.ColorTerm,
                      .lang = spec.Lang,
                      .sid = g.id,
                      .harness = spec.Project + "/" + spec.Name};
  // Only a non-root account gets a resume token. For root the token stays empty, programEnv leaves
  // OSC7577_TOKEN out, and UseResumeToken keeps nothing.
  std::string token;
  if (user.UID != 0) {
    auto t = program_resume::NewToken();
    if (!t) return errors::Fail(gofmt::Errorf("tenant/pty: resume token: %w", t.error()));
    token = std::move(*t);
  }
  auto started = spawnProgram(user, g.term.text, spec.Argv, osys::Geteuid(), token, launch);
  if (!started) return errors::Fail(started.error());
  Harness h;
  h.ID = g.id;
  h.Folder = g.folder;
  h.MetaPath = g.term.meta_path;
  h.PTY = holder::NewFdPTY(started->master);
  // Ring and listener move out of the genesis here; a failed spawnProgram returns before this,
  // leaving them in g for the caller to close.
  h.Ring = std::move(g.term.ring);
  h.Listener = std::move(g.term.listener);
  h.Cmd = started->pid;
  rec.program_pid = started->pid;
  h.Record = std::move(rec);
  h.UseResumeToken(token);
  return h;
}

errors::Result<Harness> StartHarness(const account::ResolvedUser& user, std::string_view home,
                                     const HarnessSpec& asked) {
  HarnessSpec spec = WithTerminalSize(asked);
  auto g = harnessGenesis(user, home, spec);
  if (!g) return errors::Fail(g.error());
  auto fail = [&](const errors::Error& e) {
    closeHarnessGenesis(*g);
    RemoveFolder(g->folder);
    return errors::Fail(e);
  };
  // The record passed on is the one read back from disk, the one saveHarnessRecord wrote during
  // the genesis.
  auto rec = loadHarnessRecord(g->folder);
  if (!rec) return fail(rec.error());
  auto h = spawnHarness(user, *g, spec, std::move(*rec));
  // Any failure after the genesis closes its terminal and removes the whole folder, so a failed
  // fresh start leaves no record.
  if (!h) return fail(h.error());
  return h;
}

// ---- the program ----

errors::Result<std::string> programCommandLine(std::string_view shell_path, const std::vector<std::string>& argv) {
  if (argv.empty()) return errors::Fail(ErrHarnessNeedsProgram);
  shell::Capabilities caps = shell::Lookup(identifyShell(shell_path, true));
  // fish reads a backslash inside single quotes as an escape; the others
  // keep it, and so does a shell the table does not know.
  bool keeps_backslash = caps.Name != "fish";
  // Only under fish is any backslash refused; the error names the shell path and the argument's
  // index, for example argument 2.
  if (!keeps_backslash) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i].find('\\') != std::string::npos) {
        return errors::Fail(gofmt::Errorf("%w: %s, argument %d", ErrBackslashNotKept, shell_path, i));
      }
    }
  }
  // zsh would take a program named like one of its reserved words or
  // builtins for that; `command` makes it look the name up as a program.
  return (caps.Name == "zsh" ? "exec command " : "exec ") + quotePOSIX(argv);
}

std::vector<std::string> programEnv(const account::ResolvedUser& user, const std::string& token,
                                    const launchValues& launch) {
  auto env = buildEnv(user, launch.term, launch.color_term, launch.lang, launch.sid);
  if (!launch.harness.empty()) env.push_back("VORMEL_HARNESS=" + launch.harness);
  if (!token.empty()) env.push_back("OSC7577_TOKEN=" + token);
  return env;
}

errors::Result<startedShell> startProgram(const account::ResolvedUser& user, const std::string& dir,
                                          const std::vector<std::string>& argv, uid_t euid, const std::string& token,
                                          const launchValues& launch) {
  auto line = programCommandLine(user.Shell, argv);
  if (!line) return errors::Fail(line.error());
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant/pty: start harness program as %q: %w", launch.account, e));
  };
  int master = -1, slave = -1;
  if (auto st = osys::OpenPTY(master, slave); !st) return fail(st.error());
  struct winsize ws{};
  // Each zero size is defaulted on its own, here as well as through WithTerminalSize: rows 0 and
  // cols 100 give a 100 by 24 window.
  ws.ws_row = launch.rows == 0 ? 24 : launch.rows;
  ws.ws_col = launch.cols == 0 ? 80 : launch.cols;
  // On failure both ends are closed here, because no process holds them yet.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int code = errno;
    ::close(slave);
    ::close(master);
    return fail(errors::SyscallError("ioctl", code));
  }
  // The shell runs as its base name with -lc and the built line. The slave is its stdin, stdout
  // and stderr, and in a new session descriptor 0 becomes its controlling terminal.
  osys::ProcAttr attr{.path = user.Shell,
                      .argv = {shell::BaseName(user.Shell), "-lc", *line},
                      .env = programEnv(user, token, launch),
                      .dir = dir,
                      .files = {slave, slave, slave},
                      .close_others = true,
                      .cred = credentialFor(euid, user),
                      .setsid = true,
                      .setctty = true,
                      .ctty = 0};
  auto pid = osys::StartProcess(attr);
  ::close(slave);
  if (!pid) {
    ::close(master);
    return fail(pid.error());
  }
  return startedShell{master, *pid};
}

// ---- resume ----

errors::Status checkReusable(const HarnessRecord& rec, const HarnessSpec& spec) {
  // Project, name and aqua must all match the spec; the error shows the record's own values.
  if (rec.name != spec.Name || rec.project != spec.Project || rec.aqua != spec.Aqua) {
    return errors::Fail(
        gofmt::Errorf("%w: %s is %s/%s aqua=%v", ErrReusedOtherHarness, rec.id, rec.project, rec.name, rec.aqua));
  }
  if (rec.state != kHarnessInterrupted) {
    return errors::Fail(gofmt::Errorf("%w: %s is %s", ErrOnlyInterruptedReused, rec.id, rec.state));
  }
  return errors::Ok();
}

HarnessRecord resumedRecord(const std::string& cwd, const HarnessRecord& old, const HarnessSpec& spec) {
  HarnessRecord r;
  r.id = old.id;
  r.name = old.name;
  r.project = old.project;
  r.argv = spec.Argv;
  r.cwd = cwd;
  r.state = std::string(kHarnessStarting);
  std::int64_t now = NowUnix();
  // started_at always moves forward. Old 1000 and now 1000 give 1001; old 1005 with a clock now at
  // 1000 gives 1006.
  r.started_at = old.started_at >= now ? old.started_at + 1 : now;
  r.host_pid = osys::Getpid();
  r.aqua = old.aqua;
  r.started_by = old.started_by;
  // restart and started_by come from the old record, but argv and cwd come from this start.
  r.restart = old.restart;
  return r;
}

namespace {

// The record is read and checked again under the lock, because ResumeGenesis checked it without
// one.
errors::Status RewriteResumedRecord(const std::string& folder, const std::string& cwd, const HarnessSpec& spec) {
  auto lock = session::LockRecord(folder);
  if (!lock) return errors::Fail(lock.error());
  auto rec = loadHarnessRecord(folder);
  if (!rec) return errors::Fail(rec.error());
  if (auto st = checkReusable(*rec, spec); !st) return st;
  return saveHarnessRecord(folder, resumedRecord(cwd, *rec, spec));
}

errors::Result<harnessGenesisResult> ResumeGenesis(const account::ResolvedUser& user, std::string_view home,
                                                   const HarnessSpec& spec) {
  if (spec.ID.empty()) return errors::Fail(ErrResumeNeedsID);
  if (auto st = validateHarnessStart(spec); !st) return errors::Fail(st.error());
  // The folder is found, not claimed: it must already hold the interrupted record, so only its
  // socket path is checked for length.
  auto folder = harnessRecordDir(user.Username, home, spec.Project, spec.ID);
  if (!folder) return errors::Fail(folder.error());
  if (auto st = refuseLongSocketPaths({*folder + "/sock"}); !st) return errors::Fail(st.error());
  auto rec = loadHarnessRecord(*folder);
  if (!rec) return errors::Fail(rec.error());
  if (auto st = checkReusable(*rec, spec); !st) return errors::Fail(st.error());
  auto g = RecordTerminal(user, home, *folder, spec.ID, spec, true);
  if (!g) return errors::Fail(g.error());
  if (auto st = RewriteResumedRecord(*folder, g->text, spec); !st) {
    // The terminal is closed, but the folder is kept: it holds the earlier record.
    CloseGenesisOf(*g, *folder);
    return errors::Fail(st.error());
  }
  return harnessGenesisResult{spec.ID, *folder, std::move(*g)};
}

}  // namespace

void restoreInterrupted(const std::string& folder) {
  auto lock = session::LockRecord(folder);
  if (!lock) return;
  auto rec = loadHarnessRecord(folder);
  // Only a record still "starting" and written by this process goes back. One already taken by
  // another host, or a lock or load that fails, leaves it as it is.
  if (!rec || rec->state != kHarnessStarting || rec->host_pid != osys::Getpid()) return;
  rec->state = std::string(kHarnessInterrupted);
  rec->ended_at = NowUnix();
  (void)saveHarnessRecord(folder, *rec);  // the sweep settles a record left "starting"
}

errors::Result<Harness> ResumeHarness(const account::ResolvedUser& user, std::string_view home,
                                      const HarnessSpec& asked) {
  HarnessSpec spec = WithTerminalSize(asked);
  auto g = ResumeGenesis(user, home, spec);
  if (!g) return errors::Fail(g.error());
  // Unlike a fresh start, a failed resume keeps the folder and returns the record to "interrupted"
  // so it can be resumed again.
  auto fail = [&](const errors::Error& e) {
    closeHarnessGenesis(*g);
    restoreInterrupted(g->folder);
    return errors::Fail(e);
  };
  auto rec = loadHarnessRecord(g->folder);
  if (!rec) return fail(rec.error());
  auto h = spawnHarness(user, *g, spec, std::move(*rec));
  if (!h) return fail(h.error());
  return h;
}

errors::Status MarkHarnessRunning(Harness& h) {
  auto lock = session::LockRecord(h.Folder);
  if (!lock) return errors::Fail(lock.error());
  // A restart mark found on disk under the same id replaces the one held in memory, so a mark
  // written since the start is kept. A pending mark then becomes started.
  if (auto disk = loadHarnessRecord(h.Folder); disk && disk->id == h.ID) h.Record.restart = disk->restart;
  h.Record.state = std::string(kHarnessRunning);
  if (h.Record.restart && h.Record.restart->state == kRestartPending) {
    h.Record.restart->state = std::string(kRestartStarted);
  }
  return saveHarnessRecord(h.Folder, h.Record);
}

}  // namespace vormel::tenant::pty
