// The call path: one declared action run as the account, its output
// relayed as call frames until its exit frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/extension/host.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/ext_frame.h"
#include "daemon/internal/exec_serve/exec_serve.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_host/internal.h"
#include "daemon/internal/ext_run/ext_run.h"

namespace vormel::ext_host {

using internal::Refused;
using internal::RefusedFile;

namespace {

// Everything Call needs to start the program after the admission slot is released: the resolved
// file, argv with that file as argv[0], the environment and the working folder.
struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
};

// Makes every missing folder of path with mode 0700 (less the umask).
errors::Status MkdirAll(const std::string& path) {
  // Walks the prefixes that end at each '/' after the first character. For "/h/a/b" it makes "/h",
  // "/h/a" and "/h/a/b". EEXIST is accepted, so a non-folder already at a prefix passes here and
  // is caught later by StateDirFor's lstat.
  std::string cur;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t next = path.find('/', at + 1);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    at = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(errors::PathError("mkdir", cur, errno));
  }
  return {};
}

}  // namespace

namespace internal {

// The extension's private state folder: made when missing, a real folder of
// the account's, mode 0700.
std::variant<std::string, Host::Refusal> StateDirFor(const Config& cfg, const Host::Admission& a) {
  // lstat does not follow links, so a symlink at the path fails the S_ISDIR test. Ownership is
  // compared against the account's UID. chmod resets an existing folder to 0700 even if it had a
  // wider mode. Every failure is a kNoService refusal naming the path.
  const std::string path = extension::StateDir(a.user.Home, cfg.roots.names, a.use.installed.name);
  auto fail = [&](std::string_view detail) { return RefusedFile(kNoService, detail, path); };
  if (auto st = MkdirAll(path); !st) return fail(st.error().Text());
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errors::PathError("lstat", path, errno).Text());
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not a real directory");
  if (cfg.owner_of(path, &st) != a.user.UID) return fail(gofmt::Sprintf("%s is not owned by uid %d", path, a.user.UID));
  if (::chmod(path.c_str(), 0700) != 0) return fail(errors::PathError("chmod", path, errno).Text());
  return path;
}

}  // namespace internal

namespace {

std::variant<Prepared, Host::Refusal> PrepareCall(const context::Context& ctx, const Config& cfg,
                                                  const Host::Request& req, const Host::Admission& a) {
  // The first box action with the requested name is used; a manifest with no box has no actions,
  // so any name gets kNoSuchAction.
  const auto& m = a.use.installed.manifest;
  const extension::Action* action = nullptr;
  if (m.box) {
    for (const auto& act : m.box->actions) {
      if (act.name == req.Init.action) {
        action = &act;
        break;
      }
    }
  }
  if (action == nullptr) {
    return Refused(kNoSuchAction, gofmt::Sprintf("%s declares no action %q", m.name, req.Init.action));
  }
  // A viewer key gets its own reason; any other role that is too low gets kRoleTooLow, naming the
  // role the action needs.
  if (!extension::RoleAllows(a.role, action->role)) {
    if (a.role == "viewer") return Refused(kViewerKey, "a viewer key cannot run " + action->name);
    return Refused(kRoleTooLow, gofmt::Sprintf("%s needs the %s role", action->name, action->role));
  }

  auto path = a.use.installed.CheckFile(a.trust, action->file);
  if (!path) return internal::EvidenceRefusal(path.error());
  // Only the verified entry for this action's file, and only if it is Mach-O, is
  // signature-checked. With no code_sign wired the file is refused rather than skipped. The check
  // runs under the caller's context and cfg.team.
  for (const auto& f : a.verified.files) {
    if (f.path != action->file || !f.macho) continue;
    if (!cfg.code_sign) {
      return RefusedFile(kEvidenceFailed, *path + " is a Mach-O and no signature check is wired", *path);
    }
    if (auto st = cfg.code_sign(ctx, *path, cfg.team); !st) {
      return RefusedFile(kEvidenceFailed, st.error().Text(), *path);
    }
  }

  // The program would run as this process's euid, so a mismatch with the account's UID refuses
  // instead of running as another user; the cast lets the comparison match UID's 64-bit type.
  const uid_t euid = cfg.euid();
  if (static_cast<std::int64_t>(euid) != a.user.UID) {
    return Refused(kNoService,
                   gofmt::Sprintf("this vormeld runs as uid %d, not %s's uid %d", euid, a.user.Username, a.user.UID));
  }

  // The state folder must exist before the environment is built, since Env is given its path.
  auto state = internal::StateDirFor(cfg, a);
  if (auto* r = std::get_if<Host::Refusal>(&state)) return *r;
  ext_run::Spec spec;
  spec.installed = a.use.installed;
  spec.names = cfg.roots.names;
  spec.options = a.use.installed.receipt.options;
  spec.vormeld_bin = cfg.vormeld_bin;
  spec.vormel_bin = cfg.vormel_bin().value_or("");
  spec.environ = exec_serve::LoginEnvironment(a.user);

  Prepared p;
  p.path = *path;
  p.env = ext_run::Env(std::get<std::string>(state), "", spec);
  p.argv.push_back(*path);
  // Client arguments follow the file path; with no args, argv is the path alone.
  if (req.Init.args) p.argv.insert(p.argv.end(), req.Init.args->begin(), req.Init.args->end());
  p.dir = a.user.Home;
  return p;
}

}  // namespace

// release runs right after preparing, before either a refusal or a run, so a slot is held only
// while the copy is proven and never for the program's lifetime.
errors::Status Host::Call(const context::Context& ctx, serve::Stream& stream, const Request& req, const Admission& a,
                          const std::function<void()>& release) {
  auto prepared = PrepareCall(ctx, cfg_, req, a);
  release();
  if (auto* r = std::get_if<Refusal>(&prepared)) return Refuse(stream, *r, req);
  const Prepared& p = std::get<Prepared>(prepared);
  // The accepting reply goes out before the program starts; if it cannot be written, nothing runs
  // and no audit record begins.
  if (auto st = protocol::WriteExtReply(stream, true, "", ""); !st) return st;

  const auto start = cfg_.now();
  const auto& in = a.use.installed;
  if (req.Rec != nullptr) req.Rec->ExtBegin(in.name, "call", req.Init.action, in.version, a.use.scope);

  // Nothing the client sends reaches the program; the end of its sending
  // side (or of the stream) ends the call.
  auto run = context::WithCancel(ctx);
  // The reader thread runs under Background so it doesn't stop with ctx. It throws away client
  // bytes until end of stream or a read error, then cancels the run context, which ends the
  // program.
  auto reader = context::Thread::Start(context::Background(), [&stream, cancel = run.cancel](const context::Context&) {
    char buf[4096];
    for (;;) {
      auto n = stream.Read(buf);
      if (!n || *n == 0) break;
    }
    cancel();
  });
  if (!reader) {
    run.cancel();
    return errors::Fail(reader.error());
  }

  internal::CallSink sink(stream);
  auto st = exec_serve::RunProgram(run.ctx, sink, p.path, p.argv, p.env, p.dir, std::nullopt);
  const auto res = sink.result();
  std::string reason = "exit";
  std::optional<int> code;
  // An exited program records "exit" with its code. Otherwise the reason is "ctx" when the
  // caller's context ended, else "client_gone", meaning the reader cancelled the run.
  if (res.exited) {
    code = res.code;
  } else {
    reason = ctx.Done() ? "ctx" : "client_gone";
  }
  // The elapsed time is cut down to whole seconds, so a 900 ms call records 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.now() - start).count();
  if (req.Rec != nullptr) req.Rec->ExtEnd(in.name, "call", req.Init.action, reason, secs, 0, res.sent, code);
  run.cancel();
  // The stream ends with the call: closing it ends the reader too.
  stream.Close();
  reader->Join();
  // Returns RunProgram's status; the end record was already written either way.
  return st;
}

}  // namespace vormel::ext_host
