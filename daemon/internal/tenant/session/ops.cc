/*
 * Ends, renames, interrupts and purges tenant sessions by working on each session folder's
 * meta.json under its record lock and on the holder process that serves the folder's sock. An end
 * runs in a fixed order: the close's stop is saved under the lock, the holder's ring is flushed,
 * the holder is checked by its socket's peer pid and killed, and the final status is written under
 * a second lock. The record can change between the two locks, so the second one checks it again.
 * The capitalised entry points check the account with RequireOwnUID and then call the lowercase
 * versions, which tests call directly. The three hooks holderDial, signalProcess and peerPID are
 * shared globals that tests replace.
 */
#include "daemon/internal/tenant/session/ops.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/tenant_types/file_io.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::session {

// endShell wraps this error with the sid only when meta.json does not exist, so callers can match
// it with errors::Is.
const errors::Error ErrSessionNotFound = errors::New("session not found");
// SaveEnded returns this error, wrapped, when the record shows status live with a holder pid other
// than the one the end started with.
const errors::Error ErrReestablishedWhileClosing = errors::New(
    "tenant/session: the session was re-established while it was being closed; its new holder is running "
    "and was left live");

// The default dial is osys::DialUnix, bounded by the given context. Tests swap these hooks with
// osys::Override.
std::function<errors::Result<int>(std::string_view, const context::Context&)> holderDial =
    [](std::string_view path, const context::Context& ctx) { return osys::DialUnix(path, ctx); };
std::function<errors::Status(int, int)> signalProcess = [](int pid, int sig) { return osys::Kill(pid, sig); };
// Any failure from peer_cred::PeerPID is passed through unchanged, and the pid it returns is
// narrowed to int.
std::function<errors::Result<int>(int)> peerPID = [](int fd) -> errors::Result<int> {
  auto pid = peer_cred::PeerPID(fd);
  if (!pid) return errors::Fail(pid.error());
  return int(*pid);
};

namespace {

// This suffix is added to every end error where the holder may have survived, and tests compare
// the full text.
constexpr const char* kStillRunning = " \u2014 the shell may still be running";

// Joins with exactly one slash: In("a", "meta.json") and In("a/", "meta.json") both give
// "a/meta.json", and an empty folder gives "/meta.json".
std::string In(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The session folder's name, from its socket's path.
std::string FolderName(std::string_view socket_path) {
  // The last segment after the final slash of the parent path is used. If the parent has no slash,
  // the whole parent string is the name.
  std::string dir = tenant_types::ParentDir(socket_path);
  auto slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// Reads osys::Now, so a test that overrides the clock controls StoppedAt, ExitAt and other stamps.
// Fractions of a second are truncated.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// Waits d unless the context ends first; false when it ended.
bool SleepUnlessDone(const context::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

using safe_file::Fd;

// The two texts are kept on separate lines, first then second, and both errors are passed as
// wrapped causes.
errors::Error Joined(const errors::Error& first, const errors::Error& second) {
  return errors::WrapAll(first.Text() + "\n" + second.Text(), {first, second});
}

// Under the record lock: the stop recorded before the holder is touched.
errors::Result<session_metadata::Meta> BeginEnd(const std::string& folder, std::uint8_t mode) {
  // The lock object lives until the function returns, so the load, the checks and the save of the
  // stop happen as one step against other lock holders.
  auto lock = LockRecord(folder);
  if (!lock) return errors::Fail(gofmt::Errorf("tenant/session: end: %w", lock.error()));
  std::string path = In(folder, "meta.json");
  auto meta = session_metadata::Load(path);
  if (!meta) return errors::Fail(gofmt::Errorf("tenant/session: end load meta: %w", meta.error()));
  // An exit on a stopped record is refused, so a closed session can never be turned into one that
  // may be started again.
  if (meta->StoppedAt != 0 && mode == kEndExit) {
    return errors::Fail(gofmt::Errorf("tenant/session: %s: %w", meta->Sid, spawn::ErrSessionStopped));
  }
  // Only the first close sets StoppedAt. A later close keeps it, so a close at 1000 and another at
  // 2000 leave StoppedAt at 1000.
  if (mode == kEndClose && meta->StoppedAt == 0) {
    meta->StoppedAt = NowUnix();
    if (auto st = session_metadata::Save(path, *meta); !st) {
      return errors::Fail(gofmt::Errorf("tenant/session: end: record the stop: %w", st.error()));
    }
  }
  // The returned record becomes SaveEnded's base: its HolderPID is the pid that endHolder targets
  // and that the second lock compares against.
  return meta;
}

// Under the record lock again: the end written on the record as it stands
// now, unless a new holder took the session over meanwhile.
errors::Status SaveEnded(const std::string& folder, std::string_view sid, std::string_view status,
                         const session_metadata::Meta& base) {
  // The lock is not held between BeginEnd and here, so the flush and the kill run unlocked and the
  // record may have been rewritten meanwhile.
  auto lock = LockRecord(folder);
  if (!lock) return errors::Fail(gofmt::Errorf("tenant/session: end: %w", lock.error()));
  std::string path = In(folder, "meta.json");
  auto loaded = session_metadata::Load(path);
  // If the reload fails, the snapshot from BeginEnd is used instead, so the end is still written.
  session_metadata::Meta meta = loaded ? std::move(*loaded) : base;
  // Status live with the base pid is the expected state before the end is written. Live with
  // another pid means a re-establish won. For example, base pid 100 and record pid 424242 returns
  // the error and leaves the record as it is.
  if (meta.Status == session_metadata::kStatusLive && meta.HolderPID != base.HolderPID) {
    return errors::Fail(gofmt::Errorf("%w (session %s, holder pid %d replaced pid %d)", ErrReestablishedWhileClosing,
                                      sid, std::int64_t(meta.HolderPID), std::int64_t(base.HolderPID)));
  }
  // Checked again because a close may have stopped the record between the two locks.
  if (meta.StoppedAt != 0 && status == session_metadata::kStatusExited) {
    return errors::Fail(gofmt::Errorf("tenant/session: %s: %w", sid, spawn::ErrSessionStopped));
  }
  // A close never replaces an existing stop. It only fills StoppedAt from the base when the record
  // as it stands has none.
  if (status == session_metadata::kStatusClosed && meta.StoppedAt == 0) meta.StoppedAt = base.StoppedAt;
  meta.Status = std::string(status);
  // ExitAt is set on every end, which is why a second close moves ExitAt but not StoppedAt.
  meta.ExitAt = NowUnix();
  if (auto st = session_metadata::Save(path, meta); !st) {
    return errors::Fail(gofmt::Errorf("tenant/session: end save meta: %w", st.error()));
  }
  // These removals run only after the status is saved, so a failure here is returned with the new
  // status already on disk.
  if (auto st = harness_report::Remove(folder); !st) {
    return errors::Fail(gofmt::Errorf("tenant/session: end: %w", st.error()));
  }
  if (auto st = resume_record::Remove(folder); !st) {
    return errors::Fail(gofmt::Errorf("tenant/session: end: %w", st.error()));
  }
  return errors::Ok();
}

// Polls the socket up to kEndTries times, kEndTryGap apart, under the context endHolder passes in.
// The holder counts as gone when the dial error satisfies HolderIsGone or when another pid
// answers.
errors::Status ConfirmHolderGone(const context::Context& ctx, std::string_view socket_path, int pid) {
  errors::Error last;
  for (int i = 0; i < kEndTries; ++i) {
    if (i > 0 && !SleepUnlessDone(ctx, kEndTryGap)) break;
    auto got = holderPIDOnSocket(ctx, socket_path);
    if (!got) {
      if (HolderIsGone(got.error())) return errors::Ok();
      last = got.error();
      continue;
    }
    if (*got != pid) return errors::Ok();  // the killed holder no longer serves it
    last = gofmt::Errorf("pid %d is still serving the socket", pid);
  }
  // The context's error stands in for the cause when no attempt recorded one.
  if (!last) last = ctx.Err();
  // The "3s" is literal text that matches kEndLimit, and tests compare it exactly, so it must
  // change along with the constant.
  return errors::Fail(gofmt::Errorf("tenant/session: holder pid %d was signalled but is still there after %s: %w%s",
                                    pid, "3s", last, kStillRunning));
}

// std::filesystem::remove_all removes a symlink itself and does not follow it. Removing the stats
// file is only tried when both the tenant home and the stats path resolve, and its result is
// ignored.
errors::Status PurgeFolder(const account::ResolvedUser& user, std::string_view sid, const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return errors::Fail(errors::PathError("unlinkat", folder, ec.value()));
  if (auto home = account::TenantHome(user)) {
    if (auto stats = StatsPath(user.Username, *home, sid)) (void)::unlink(stats->c_str());  // best effort
  }
  return errors::Ok();
}

}  // namespace

// The name is validated before the folder is touched, so a bad name changes nothing. An empty name
// clears both Name and NameSource, and any other name is marked as the user's.
errors::Status renameSession(const account::ResolvedUser& user, std::string_view sid, std::string_view name) {
  if (auto st = tenant_types::ValidateName(name); !st) return st;
  auto folder = ownSessionDir(user, sid);
  if (!folder) return errors::Fail(folder.error());
  auto lock = LockRecord(*folder);
  if (!lock) return errors::Fail(gofmt::Errorf("tenant/session: rename: %w", lock.error()));
  std::string path = In(*folder, "meta.json");
  auto meta = session_metadata::Load(path);
  if (!meta) return errors::Fail(gofmt::Errorf("tenant/session: rename load meta: %w", meta.error()));
  meta->Name = std::string(name);
  meta->NameSource = name.empty() ? "" : "user";
  return session_metadata::Save(path, *meta);
}

// Unlike renameSession, an empty name here does nothing and reports no change and no error. Each
// refusal reports changed as false.
Renamed autoRenameSession(const account::ResolvedUser& user, std::string_view sid, std::string_view name) {
  if (name.empty()) return {};
  if (auto st = tenant_types::ValidateName(name); !st) return {false, st.error()};
  auto folder = ownSessionDir(user, sid);
  if (!folder) return {false, folder.error()};
  auto lock = LockRecord(*folder);
  if (!lock) return {false, gofmt::Errorf("tenant/session: auto rename: %w", lock.error())};
  std::string path = In(*folder, "meta.json");
  auto meta = session_metadata::Load(path);
  if (!meta) return {false, gofmt::Errorf("tenant/session: auto rename load meta: %w", meta.error())};
  // An identical name is not saved again and does not count as a change.
  if (meta->Name == name) return {};
  // A name with an empty source also counts as the user's, so only names marked auto are replaced.
  if (!meta->Name.empty() && meta->NameSource != "auto") return {};  // the user's name stays
  meta->Name = std::string(name);
  meta->NameSource = "auto";
  auto st = session_metadata::Save(path, *meta);
  // changed is true once the name was set, even when the save then failed.
  return {true, st ? errors::Error() : st.error()};
}

std::chrono::nanoseconds flushProbeBudget(const context::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return kRingFlushMax;
  auto left = *deadline - context::Clock::now() - std::chrono::milliseconds(1500);
  return std::min<std::chrono::nanoseconds>(kRingFlushMax, left);
}

// Best effort only: every failure just returns, and the end goes on. The dial is bounded by the
// budget, and the cancel right after the dial frees that timer. Reads and writes are bounded by
// the socket timeouts set below.
void flushHolderRing(const context::Context& ctx, std::string_view socket_path) {
  auto budget = flushProbeBudget(ctx);
  if (budget <= std::chrono::nanoseconds::zero()) return;
  auto [fctx, cancel] = context::WithTimeout(ctx, budget);
  auto fd = holderDial(socket_path, fctx);
  cancel();
  if (!fd) return;
  Fd conn(*fd);
  // A budget under 1 µs would round down to a zero timeval, which the socket options read as no
  // timeout at all. A 500 ms budget gives tv {0, 500000}.
  auto left = std::max<std::chrono::nanoseconds>(budget, std::chrono::milliseconds(1));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  struct timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  protocol::FdWriter w(conn.get());
  // The holder answers a lead of eight zero bytes followed by an empty input frame. If either
  // write fails, the flush is dropped.
  if (!w.Write(std::string(8, '\0'))) return;
  if (!protocol::WritePTYFrame(w, protocol::PTYInput, "")) return;
  // The holder sends the first replay byte only once its ring is on disk.
  char b;
  // The byte's value and the read's result are ignored: data, EOF, an error and a timeout all end
  // the wait. Only EINTR retries.
  ssize_t n;
  do {
    n = ::read(conn.get(), &b, 1);
  } while (n < 0 && errno == EINTR);
}

// The dial is bounded by kPeerPIDDial inside the caller's context. The peer pid is taken from the
// connection that the socket's server accepts.
errors::Result<int> holderPIDOnSocket(const context::Context& ctx, std::string_view socket_path) {
  auto [dctx, cancel] = context::WithTimeout(ctx, kPeerPIDDial);
  auto fd = holderDial(socket_path, dctx);
  cancel();
  if (!fd) return errors::Fail(fd.error());  // unchanged: it may prove the holder gone
  Fd conn(*fd);
  int domain = 0;
  socklen_t len = sizeof domain;
  // If getsockopt fails, for example on a descriptor that is not a socket, domain stays 0 and the
  // text says "descriptor". Any other family is named by its number.
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return errors::Fail(
        gofmt::Errorf("tenant/session: %s is a %s, not a unix socket", socket_path,
                      domain == 0 ? std::string("descriptor") : fmt::format("socket of family {}", domain)));
  }
  auto pid = peerPID(conn.get());
  if (!pid) return errors::Fail(gofmt::Errorf("tenant/session: peer credentials for %s: %w", socket_path, pid.error()));
  if (*pid < 1) {  // an int holds no pid above 2147483647
    return errors::Fail(gofmt::Errorf("tenant/session: %s reported an implausible peer pid %d", socket_path, *pid));
  }
  return *pid;
}

// A pid of 0 or less means no holder was recorded, so nothing is dialled. All tries and the
// follow-up confirmation share one kEndLimit (3 s) context. The loop retries only dial errors that
// do not prove the holder gone. The first pid read either refuses, or kills and confirms.
errors::Status endHolder(const context::Context& ctx, std::string_view socket_path, int pid) {
  if (pid <= 0) return errors::Ok();
  auto [ectx, cancel] = context::WithTimeout(ctx, kEndLimit);
  errors::Error last;
  for (int i = 0; i < kEndTries; ++i) {
    if (i > 0 && !SleepUnlessDone(ectx, kEndTryGap)) break;
    auto got = holderPIDOnSocket(ectx, socket_path);
    if (!got) {
      if (HolderIsGone(got.error())) return errors::Ok();
      last = got.error();
      continue;
    }
    // The recorded pid is signalled only when the socket's own peer pid matches it, so a pid
    // reused by an unrelated process is left alone.
    if (*got != pid) {
      return errors::Fail(gofmt::Errorf(
          "tenant/session: session %s records holder pid %d but its socket is served by pid %d; refusing to signal a "
          "recycled pid%s",
          FolderName(socket_path), pid, *got, kStillRunning));
    }
    // ESRCH means the process had already ended, so the code goes on to confirm instead of
    // failing.
    if (auto st = signalProcess(pid, SIGKILL); !st && !errors::IsErrno(st.error(), ESRCH)) {
      return errors::Fail(gofmt::Errorf("tenant/session: SIGKILL holder pid %d: %w%s", pid, st.error(), kStillRunning));
    }
    return ConfirmHolderGone(ectx, socket_path, pid);
  }
  if (!last) last = ectx.Err();
  return errors::Fail(gofmt::Errorf("tenant/session: could not reach the holder socket for pid %d within %s: %w%s", pid,
                                    "3s", last, kStillRunning));
}

// The mode is checked before any lookup, and values other than kEndClose and kEndExit are refused.
// The first load is unlocked and only tells a missing record apart from one that cannot be read.
errors::Status endShell(const context::Context& ctx, const account::ResolvedUser& user, std::string_view sid,
                        std::uint8_t mode) {
  std::string_view status;
  if (mode == kEndClose) {
    status = session_metadata::kStatusClosed;
  } else if (mode == kEndExit) {
    status = session_metadata::kStatusExited;
  } else {
    return errors::Fail(gofmt::Errorf("tenant/session: end: bad mode %d", int(mode)));
  }
  auto folder = ownSessionDir(user, sid);
  if (!folder) return errors::Fail(folder.error());
  if (auto meta = session_metadata::Load(In(*folder, "meta.json")); !meta) {
    if (errors::Is(meta.error(), errors::ErrNotExist)) {
      return errors::Fail(gofmt::Errorf("tenant/session: %s: %w", sid, ErrSessionNotFound));
    }
    return errors::Fail(gofmt::Errorf("tenant/session: end load meta: %w", meta.error()));
  }
  auto base = BeginEnd(*folder, mode);
  if (!base) return errors::Fail(base.error());
  std::string sock = In(*folder, "sock");
  // The flush is skipped when no holder is recorded, since there is no ring to save.
  if (base->HolderPID > 0) flushHolderRing(ctx, sock);
  auto holder = endHolder(ctx, sock, int(base->HolderPID));
  // SaveEnded runs whatever endHolder returned, so the record reads closed or exited even when the
  // kill was refused or failed.
  auto saved = SaveEnded(*folder, sid, status, *base);
  // If the save worked, the holder's outcome is returned. If only the save failed, its error is
  // returned. If both failed, they are joined with the save's error first.
  if (saved) return holder;
  if (holder) return saved;
  return errors::Fail(Joined(saved.error(), holder.error()));
}

// The lock is held for the gone-holder rule. Only its error is returned; whether it marked
// anything is not reported.
errors::Status markInterrupted(const account::ResolvedUser& user, std::string_view sid) {
  auto folder = ownSessionDir(user, sid);
  if (!folder) return errors::Fail(folder.error());
  auto lock = LockRecord(*folder);
  if (!lock) return errors::Fail(gofmt::Errorf("tenant/session: mark interrupted: %w", lock.error()));
  auto m = interruptGoneHolder(*folder, currentStaleCheck(), anyHolder());
  if (m.err) return errors::Fail(m.err);
  return errors::Ok();
}

// No account check and no lock here: the result is returned whole, so the caller also learns
// whether the record was marked.
Marked InterruptGoneHolder(std::string_view folder) {
  return interruptGoneHolder(folder, currentStaleCheck(), anyHolder());
}

// lstat is used instead of stat, so a symlink at the session's name is examined and never
// followed. ENOENT is reported as "no session" for that sid.
errors::Status purgeSession(const account::ResolvedUser& user, std::string_view sid) {
  auto folder = ownSessionDir(user, sid);
  if (!folder) return errors::Fail(folder.error());
  struct stat st{};
  if (::lstat(folder->c_str(), &st) != 0) {
    int code = errno;
    if (code == ENOENT) return errors::Fail(gofmt::Errorf("tenant/session: no session %s to purge", sid));
    return errors::Fail(gofmt::Errorf("tenant/session: purge %s: %w", sid, errors::PathError("lstat", *folder, code)));
  }
  // Nothing can run in an entry that is not a folder: it goes without a
  // lock, and a link is removed, never followed.
  RecordLock lock;
  if (S_ISDIR(st.st_mode)) {
    // Held across the probe, the status check and the removal, so that a
    // holder start or re-establish of this session cannot slip in between.
    auto l = LockRecord(*folder);
    if (!l) return errors::Fail(gofmt::Errorf("tenant/session: purge %s: %w", sid, l.error()));
    lock = std::move(*l);
  }
  // A holder that answers on the socket blocks the purge even when the record says exited.
  if (holderProbe(In(*folder, "sock")).alive) {
    return errors::Fail(errors::New("tenant/session: refusing to purge a live session; close it first"));
  }
  // A meta.json that cannot be read does not block the purge. Only a record that loads with status
  // live does.
  auto meta = session_metadata::Load(In(*folder, "meta.json"));
  if (meta && meta->Status == session_metadata::kStatusLive) {
    return errors::Fail(errors::New("tenant/session: refusing to purge a re-establishable (status=live) session"));
  }
  return PurgeFolder(user, sid, *folder);
}

// RequireOwUID is not misspelled below; each entry point resolves the account with RequireOwnUID,
// which refuses an account that is not this process's user, and then forwards to the lowercase
// function.
errors::Status RenameSession(std::string_view account, std::string_view sid, std::string_view name) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return renameSession(*user, sid, name);
}

// A refused account is reported as no change, carrying the account error.
Renamed AutoRenameSession(std::string_view account, std::string_view sid, std::string_view name) {
  auto user = account::RequireOwnUID(account);
  if (!user) return {false, user.error()};
  return autoRenameSession(*user, sid, name);
}

errors::Status EndShell(const context::Context& ctx, std::string_view account, std::string_view sid,
                        std::uint8_t mode) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return endShell(ctx, *user, sid, mode);
}

errors::Status MarkInterrupted(std::string_view account, std::string_view sid) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return markInterrupted(*user, sid);
}

errors::Status PurgeSession(std::string_view account, std::string_view sid) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return purgeSession(*user, sid);
}

}  // namespace vormel::tenant::session
