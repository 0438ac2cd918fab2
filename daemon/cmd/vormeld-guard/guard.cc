/*
 * Carries the guard's work at start and on a hangup. PersistGuardIdentity records the pid, a
 * digest of the guard's own file, a self-move record and the payload's probed version, and hands
 * the digest to SelfMove. The handler from HangupHandler runs SwapPayload only when a payload-swap
 * marker is present and a registry is given, then always calls ExitIfReplaced. That check compares
 * the guard file's current digest with the one from start and cancels the serving context when
 * they differ, which needs SignalContext to have set stop. SwapPayload requires a live marker
 * holder, probes the new payload, replaces the live children, and on failure puts the ".bak"
 * payload back.
 */
#include "daemon/cmd/vormeld-guard/guard.h"

#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/records.h"

namespace vormeld_guard {

namespace {

// The start path and working directory as they were before anything could
// change them.
struct StartPlace {
  // AT_EXECFN is the path given to execve, which may be relative.
  std::string execfn;
  std::string cwd;
  // The errno of a failed getcwd, kept for ResolvedSelf's error.
  int cwd_errno = 0;
  StartPlace() {
    if (const char* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); p != nullptr) execfn = p;
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) {
      cwd = buf;
    } else {
      cwd_errno = errno;
    }
  }
};
// As a namespace-scope constant, this is filled during static initialisation, before main can
// change directory.
const StartPlace kStart;

// Removes whitespace from both ends, so "123\n" becomes "123".
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The serving context: the signals' context with a cancel of its own.
class GuardScope final : public root_serve::StopScope {
 public:
  // Adds a cancel of its own on top of the signal context, so the guard can end serving without a
  // signal.
  GuardScope() : signals_(root_serve::SignalContext()) {
    auto [c, cancel] = context::WithCancel(signals_->ctx());
    ctx_ = c;
    cancel_ = cancel;
  }
  // The child context is cancelled here; the members are then destroyed in reverse order, so
  // signals_ goes last.
  ~GuardScope() override { cancel_(); }
  const context::Context& ctx() const override { return ctx_; }
  const context::CancelFunc& cancel() const { return cancel_; }

 private:
  std::unique_ptr<root_serve::StopScope> signals_;
  context::Context ctx_;
  context::CancelFunc cancel_;
};

// Lets SwapPayload call the registry through the LiveReplacer interface; the registry must outlive
// the replacer.
class RegistryReplacer final : public LiveReplacer {
 public:
  explicit RegistryReplacer(childproc::Registry* reg) : reg_(reg) {}
  errors::Status ReplaceLive(const context::Context& ctx) override { return reg_->ReplaceLive(ctx); }

 private:
  childproc::Registry* reg_;
};

}  // namespace

// Resolves the guard's own path from the place recorded at start. For example, "./vormeld-guard"
// with a start folder of "/opt/v" becomes "/opt/v/vormeld-guard", and realpath then resolves
// links.
errors::Result<std::string> ResolvedSelf() {
  if (kStart.execfn.empty()) return errors::Fail(errors::New("cannot find executable path"));
  std::string p = kStart.execfn;
  if (p[0] != '/') {
    // A relative start path cannot be resolved when getcwd failed, and the error carries that
    // errno.
    if (kStart.cwd.empty()) return errors::Fail(errors::SyscallError("getwd", kStart.cwd_errno));
    if (p.starts_with("./")) p.erase(0, 2);
    p = kStart.cwd + "/" + p;
  }
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return errors::Fail(errors::PathError("lstat", p, errno));
  return std::string(buf);
}

std::unique_ptr<root_serve::StopScope> SelfMove::SignalContext() {
  auto scope = std::make_unique<GuardScope>();
  // Storing the cancel in stop is what lets ExitIfReplaced end serving; without this call it only
  // warns.
  stop = scope->cancel();
  return scope;
}

void SelfMove::SetStarted(std::string digest) {
  std::lock_guard<std::mutex> l(mu_);
  started_ = std::move(digest);
}

std::string SelfMove::Started() {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

// Equal digests leave the guard running, and an unreadable file keeps it running too.
void SelfMove::ExitIfReplaced() {
  const std::string started = Started();
  // An empty digest also covers a digest that failed at start, because PersistGuardIdentity then
  // passes "".
  if (started.empty() || !stop) {
    log::Warn("serve: no guard digest was recorded at start; cannot tell whether the guard binary changed",
              {{"guard", self}});
    return;
  }
  auto now = root_serve::FileDigest(self);
  if (!now) {
    log::Warn("serve: guard binary unreadable; keeping the running guard", {{"guard", self}, {"err", now.error()}});
    return;
  }
  if (*now == started) return;
  log::Info("serve: guard binary changed; exiting for the supervisor to start the installed build",
            {{"guard", self}, {"running", started}, {"installed", *now}});
  (*stop)();
}

// The payload must pass RequireRootSecureExec before it is run to report its build.
errors::Result<std::string> ProbedPayloadVersion(const std::string& payload) {
  if (auto st = root_secure::RequireRootSecureExec("vormeld payload", payload); !st) return errors::Fail(st.error());
  auto v = root_serve::ProbeBuildVersion(payload);
  if (!v) return errors::Fail(errors::New("its version output could not be read"));
  return *v;
}

// When the build cannot be read, the old version record is removed, so no stale build is reported.
void PersistPayloadVersion(const std::string& dir, const std::string& payload) {
  auto v = ProbedPayloadVersion(payload);
  if (!v) {
    log::Warn("serve: payload build not recorded", {{"payload", payload}, {"err", v.error()}});
    if (auto st = root_serve::RemoveRunningVersion(dir); !st) {
      log::Warn("serve: remove the previous running version", {{"err", st.error()}});
    }
    return;
  }
  if (auto st = root_serve::WriteRunningRecord(dir, "version", *v); !st) {
    log::Warn("serve: persist running version", {{"err", st.error()}});
  }
}

// Each write failure is only logged and the rest continues. The order is pid, guard digest,
// self-move record, then the digest handed to move, then the payload version. The result is the
// digest, or "" when it could not be read.
std::string PersistGuardIdentity(const std::string& dir, const std::string& self, const std::string& payload,
                                 SelfMove* move) {
  if (auto st = root_serve::WriteRunningPid(dir, long(::getpid())); !st) {
    log::Warn("serve: persist running pid", {{"err", st.error()}});
  }
  std::string digest;
  // When the digest fails, any earlier digest record is removed, so no previous guard's digest
  // stays recorded.
  if (auto d = root_serve::FileDigest(self); !d) {
    log::Warn("serve: guard digest not recorded", {{"guard", self}, {"err", d.error()}});
    if (auto st = root_serve::RemoveRunningGuardDigest(dir); !st) {
      log::Warn("serve: remove the previous guard digest", {{"err", st.error()}});
    }
  } else {
    digest = *d;
    if (auto st = root_serve::WriteRunningRecord(dir, "guard-version", digest); !st) {
      log::Warn("serve: persist guard version", {{"err", st.error()}});
    }
  }
  if (auto st = root_serve::WriteRunningRecord(dir, "guard-self-move", "1"); !st) {
    log::Warn("serve: persist the guard self-move record", {{"err", st.error()}});
  }
  if (move != nullptr) move->SetStarted(digest);
  PersistPayloadVersion(dir, payload);
  return digest;
}

bool IsSwapMarked(const std::string& dir) {
  struct stat st{};
  // Only ENOENT counts as unmarked; any other lstat failure, such as EACCES, is treated as marked.
  return !(::lstat(paths::Join({dir, "payload-swap"}).c_str(), &st) != 0 && errno == ENOENT);
}

// The marker is a folder holding a "pid" file. The swap goes ahead only when that file names a
// process that still exists.
errors::Status RequireLiveSwapHolder(const std::string& dir) {
  const std::string marker = paths::Join({dir, "payload-swap"});
  auto raw = root_serve::ReadRecordFile(paths::Join({marker, "pid"}));
  if (!raw) return errors::Fail(gofmt::Errorf("read the payload swap marker %s: %w", marker, raw.error()));
  // A missing pid file reads as empty and is refused as "no swap in progress".
  if (!*raw) {
    return errors::Fail(gofmt::Errorf("no payload swap is in progress (%s is absent); SIGHUP ignored", marker));
  }
  const std::string text = Trim(**raw);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Rejects an empty value, text after the digits, zero or less, and values above INT_MAX, so the
  // pid fits pid_t. For example "12a" stops at 'a' and fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0 || pid > INT_MAX) {
    return errors::Fail(gofmt::Errorf("the payload swap marker %s names no pid (%q)", marker, **raw));
  }
  // EPERM means the process exists but belongs to another user, so it still counts as live.
  if (::kill(pid_t(pid), 0) == 0 || errno == EPERM) return errors::Ok();
  return errors::Fail(gofmt::Errorf(
      "the payload swap marker %s is held by pid %d, which has exited; left for the operator", marker, pid));
}

// The restore slot is checked first, so the payload is never moved aside with nothing to put back.
// For a payload "/x/vormeld" the slot is "/x/vormeld.bak" and the rejected bytes go to
// "/x/vormeld.bad".
bool RestorePayload(const std::string& payload) {
  const std::string slot = payload + ".bak", rejected = payload + ".bad";
  struct stat st{};
  if (::lstat(slot.c_str(), &st) != 0) {
    log::Error("serve: no restore slot; the rejected payload stays in place for the next spawn",
               {{"slot", slot}, {"err", errors::PathError("lstat", slot, errno)}});
    return false;
  }
  if (::rename(payload.c_str(), rejected.c_str()) != 0) {
    log::Error("serve: could not set the rejected payload aside",
               {{"payload", payload}, {"err", errors::Error(errors::PathError("rename", payload, errno))}});
    return false;
  }
  // Only after both renames is the previous payload in place again, and true is returned.
  if (::rename(slot.c_str(), payload.c_str()) != 0) {
    log::Error("serve: could not restore the previous payload",
               {{"slot", slot}, {"err", errors::Error(errors::PathError("rename", slot, errno))}});
    return false;
  }
  log::Warn("serve: previous payload restored; the rejected bytes are kept",
            {{"payload", payload}, {"rejected", rejected}});
  return true;
}

namespace {

// After a failed swap the recorded build names the previous payload, which
// is in place again; when it could not be put back, the file in place is
// the one that failed, and its build is not known.
void RejectPayload(const std::string& dir, const std::string& payload) {
  // When the restore fails, the version record is removed, because the build now in place is not
  // known.
  if (RestorePayload(payload)) return;
  if (auto st = root_serve::RemoveRunningVersion(dir); !st) {
    log::Warn("serve: remove the previous running version", {{"err", st.error()}});
  }
}

}  // namespace

// The version record is written only after every live child has been replaced, so it names the
// build the children run.
errors::Status SwapPayload(const context::Context& ctx, const std::string& dir, LiveReplacer& reg,
                           const std::string& payload) {
  if (auto st = RequireLiveSwapHolder(dir); !st) {
    log::Warn("serve: payload swap refused", {{"err", st.error()}});
    return st;
  }
  // The new payload is tried before any child moves to it: with no live
  // child, or none that can be replaced, this is the only run it gets, and
  // a payload that cannot even say its build is not one to keep.
  auto version = ProbedPayloadVersion(payload);
  if (!version) {
    log::Error("serve: the new payload failed its doctor before any child was moved",
               {{"payload", payload}, {"err", version.error()}});
    RejectPayload(dir, payload);
    return errors::Fail(gofmt::Errorf("the new payload %s: %w", payload, version.error()));
  }
  // A failure here may leave some children already moved, and the payload is rejected all the
  // same.
  if (auto st = reg.ReplaceLive(ctx); !st) {
    log::Error(
        "serve: the new payload failed its doctor; users not yet moved stay on the previous child, users already "
        "moved (named in err) stay on the rejected build until their child restarts",
        {{"payload", payload}, {"err", st.error()}});
    RejectPayload(dir, payload);
    return st;
  }
  // The build the children were started from, as it answered just before.
  if (auto st = root_serve::WriteRunningRecord(dir, "version", *version); !st) {
    log::Warn("serve: persist running version", {{"err", st.error()}});
  }
  log::Info("serve: every live child now runs the new payload", {{"payload", payload}});
  return errors::Ok();
}

// The handler keeps self as a raw pointer, so the SelfMove must outlive it, while the payload path
// is captured by value.
root_serve::Hangup HangupHandler(SelfMove* self, std::string payload) {
  return [self, payload](const context::Context& ctx, const std::string& dir, childproc::Registry* reg) {
    // Without a marker or a registry, a hangup only runs the self-move check.
    if (IsSwapMarked(dir) && reg != nullptr) {
      RegistryReplacer replacer(reg);
      (void)SwapPayload(ctx, dir, replacer, payload);  // logged inside; the self-move check runs whatever came of it
    }
    self->ExitIfReplaced();
  };
}

}  // namespace vormeld_guard
