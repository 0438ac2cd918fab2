/*
 * Runs one serve process from start to stop. Run checks the account and flags, settles the
 * transport plan and instance id, then builds either a child registry (root) or an in-process
 * front door (any other account). It starts the host sampler, the child feed and the hangup watch,
 * and hands control to ServeLinks until the stop context ends or a link fails. SignalScope turns
 * SIGINT and SIGTERM into cancellation of that context through one process-wide eventfd and a
 * watcher thread. ParseServeFlags, RegisterFlags and ServeHelp describe the same five flags.
 */
#include "daemon/internal/root_serve/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "daemon/internal/nofile/nofile.h"
#include "daemon/internal/os_metrics/os_metrics.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/gateway_relay.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/paste_tmp_sweep.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/root_serve/register.h"
#include "daemon/internal/root_serve/sweep.h"
#include "daemon/internal/serve/streams.h"

namespace vormel::root_serve {

// Run returns this when the effective uid is not 0 and the host has no in_process factory.
const errors::Error ErrRootOnlyHost = errors::New(
    "serve: this binary hosts no tenants in-process and serves only as root; run `vormeld serve --data-dir <dir>` "
    "for an unprivileged serve");
const errors::Error ErrUsage = errors::New("serve: usage");

namespace {

// Shared by the host sampler and the root parent's feed to its children.
constexpr std::chrono::seconds kSampleEvery{20};
// Bounds only the in-process harness sweep, through a timeout context; the root parent's child
// sweep gets the plain link context.
constexpr std::chrono::seconds kSweepLimit{60};

// One descriptor for the life of the process: a handler may still be
// writing to it while a scope ends, so it is never closed.
int StopFd() {
  // A function-local static, so eventfd is called once, on the first call, even across threads. If
  // it fails the value stays -1, and SignalScope then installs no handlers. EFD_NONBLOCK lets the
  // drain loop end and keeps the handler's write from blocking.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// The signal that asked for the stop, for the log line.
std::atomic<int> stop_signal{0};

// Only an atomic store and a write happen here, both usable in a handler. When two signals arrive,
// the later one's number is the one logged.
void OnStopSignal(int sig) {
  stop_signal.store(sig);
  std::uint64_t one = 1;
  ssize_t n = ::write(StopFd(), &one, sizeof(one));
  (void)n;
}

class SignalScope final : public StopScope {
 public:
  // ctx_ exists even when the eventfd could not be made; it then ends only when the scope is
  // destroyed.
  SignalScope() {
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx_ = c;
    cancel_ = cancel;
    fd_ = StopFd();
    if (fd_ < 0) return;
    std::uint64_t stale = 0;
    // Drains a count left by a signal during an earlier scope; without this a new scope would stop
    // at once. An eventfd read takes the whole counter, so the loop ends on the EAGAIN that
    // follows.
    while (::read(fd_, &stale, sizeof(stale)) > 0) {
    }
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    ::sigemptyset(&sa.sa_mask);
    // SA_RESTART lets calls interrupted by the signal in other threads resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // The fd and cancel are copied into the lambda, so the watcher never touches this object.
    int fd = fd_;
    auto t = context::Thread::Start(context::Background(), [fd, cancel](const context::Context& own) {
      auto r = context::Poll(own, fd, POLLIN);
      // Only a ready descriptor cancels ctx_; any other poll result ends the watcher and leaves
      // ctx_ alone.
      if (r && *r == context::PollResult::kReady) {
        const int sig = stop_signal.load();
        log::Info("serve: stopping: attached clients are detached, sessions keep running",
                  {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
        cancel();
      }
    });
    if (t) watch_ = std::move(*t);
  }
  ~SignalScope() override {
    // Handlers are restored only when they were installed, that is when the eventfd exists.
    if (fd_ >= 0) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    // The watcher is released before cancel_ runs.
    watch_ = context::Thread();
    cancel_();
  }
  const context::Context& ctx() const override { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  int fd_ = -1;
  struct sigaction old_int_{};
  struct sigaction old_term_{};
  context::Thread watch_;
};

// Accepts "--name v", "-name v", "--name=v" and "-name=v". In the spaced form i is advanced past
// the value. A spaced flag given last, with no value, returns false. For example {"--socket"} then
// falls through to "flag provided but not defined: --socket".
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name, std::string& out) {
  const std::string& a = args[i];
  std::string flag = "--" + std::string(name);
  std::string single = "-" + std::string(name);
  for (const std::string& f : {flag, single}) {
    if (a == f && i + 1 < args.size()) {
      out = args[++i];
      return true;
    }
    // rfind at position 0 is a prefix test. "--socket=" yields an empty value.
    if (a.rfind(f + "=", 0) == 0) {
      out = a.substr(f.size() + 1);
      return true;
    }
  }
  return false;
}

// The first error of the link tasks.
class FirstError {
 public:
  // Keeps only the first failure; later failures and every success are dropped. The mutex is
  // needed because each link thread reports from its own thread.
  void Put(const errors::Status& st) {
    std::lock_guard lock(mu_);
    if (!st && !err_) err_ = st.error();
  }
  errors::Status Get() {
    std::lock_guard lock(mu_);
    if (err_) return errors::Fail(err_);
    return errors::Ok();
  }

 private:
  std::mutex mu_;
  errors::Error err_;
};

// Values Run settles for ServeLinks. reg and door point at Run's own objects, which outlive the
// ServeLinks call; either may be null.
struct Served {
  unsigned euid = 0;
  std::string data_dir;
  std::string identity_dir;
  std::string instance_id;
  Plan plan;
  RegisterStart reg_start;
  childproc::Registry* reg = nullptr;
  FrontDoor* door = nullptr;
};

// Whether this run keeps its running records (pid, version, register) in
// the configuration folder. Root does, making the folder. An account's own
// serve does where it may write; a system folder that does not exist (no
// system install) is passed over in silence, one it cannot write is said
// once.
bool RecordsKept(const std::string& dir, unsigned euid) {
  // Root keeps records whatever the folder's state.
  if (euid == 0) return true;
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  struct stat st{};
  std::string there;
  // A present folder is checked itself, a missing one through its parent (where it would be made).
  // For example, with /x/etc missing and /x present, /x must be writable. When both are missing
  // the answer is false with no log. Any other stat error checks the folder itself, so access
  // reports that error.
  if (::stat(dir.c_str(), &st) == 0) {
    there = dir;
  } else if (errno == ENOENT && ::stat(parent.c_str(), &st) == 0) {
    there = parent;
  } else if (errno == ENOENT) {
    return false;
  } else {
    there = dir;
  }
  // Write and search are both needed to create entries in the folder.
  if (::access(there.c_str(), W_OK | X_OK) == 0) return true;
  log::Warn("serve: running records (pid, version, register) not kept: this account cannot write the system folder",
            {{"dir", there}, {"err", errors::PathError("access", there, errno)}});
  return false;
}

errors::Status ServeLinks(const context::Context& ctx, const Served& s, const ServeHost& host,
                          const std::function<void(const context::Context&)>& sweep, const RegisterResolver& resolve) {
  // The local link is bound before this run records anything: a second
  // instance refused here leaves the running one's pid, version and register
  // records as they are.
  std::unique_ptr<Listener> local;
  std::string local_path;
  if (s.plan.Local) {
    // An explicit plan path wins over the resolved per-data-dir or system path. ListenLocal is
    // told which one was used.
    local_path = !s.plan.LocalPath.empty() ? s.plan.LocalPath : ResolveLocalSocketPath(s.data_dir, s.euid);
    auto l = ListenLocal(local_path, !s.plan.LocalPath.empty());
    if (!l) {
      // A failed bind ends the run only when there is no register link to fall back on. Either way
      // nothing has been recorded yet.
      if (!s.plan.Register) return errors::Fail(l.error());
      log::Error("serve: local link unavailable; serving the register link only",
                 {{"path", local_path}, {"err", l.error()}});
    } else {
      local = std::move(*l);
    }
  }
  // Checked only after the bind, so a refused second instance writes no pid or version.
  const bool records = RecordsKept(s.identity_dir, s.euid);
  if (records) host.persist_identity(s.identity_dir);

  auto [link_ctx, cancel] = context::WithCancel(ctx);
  RegisterStateWriter writer(s.identity_dir);
  // Without records, writes report success but store nothing, so the supervisor runs the same
  // either way.
  if (!records) writer.write = [](const std::string&, std::string_view, std::string_view) { return errors::Ok(); };
  writer.SetInstanceID(s.instance_id);
  Routes routes{s.door, s.reg, host.gate};
  std::optional<RegisterSupervisor> sup;
  // The root parent relays its gateway streams from a fixed set of threads,
  // however many streams there are.
  std::unique_ptr<GatewayRelay> relay;
  // Only the root parent relays, since only it has a registry to route each stream's end through.
  if (s.plan.Register && s.reg != nullptr) {
    auto r = GatewayRelay::Start(
        link_ctx, [reg = s.reg](const context::Context&, const std::string& account, const std::string& ip,
                                const std::string& replay) { return reg->RouteStreamEnd(account, ip, replay); });
    if (!r) return errors::Fail(errors::Wrap("serve: gateway relay", r.error()));
    relay = std::move(*r);
  }
  if (s.plan.Register) {
    // routes and relay are captured by reference; they outlive every thread, all of which are
    // joined before ServeLinks returns.
    auto run = [&routes, &relay](const context::Context& c, const std::string& socket,
                                 const register_client::RunOptions& opts) -> errors::Status {
      register_client::RunOptions o = opts;
      // Adopted streams go to the relay's threads instead of tying up the register client.
      if (relay) o.Adopt = [r = relay.get()](std::unique_ptr<register_client::Stream> st) { r->Adopt(std::move(st)); };
      return register_client::Run(
          c, socket, paths::CurrentNames().Service,
          [&routes](const context::Context& sc, register_client::Stream& st) {
            return ServeGatewayStream(sc, st, routes);
          },
          o);
    };
    // An empty resolver is passed when reg_start.source is "flag", otherwise the run's resolver.
    sup.emplace(s.reg_start.source == "flag" ? RegisterResolver() : resolve, run, writer, s.reg_start, s.plan.Local);
    sup->Announce();
  } else {
    // Without the register link its state record reads "not-in-play".
    writer.Set("not-in-play", "", "", 0, "");
  }
  FirstError first;
  std::vector<std::thread> links;
  std::vector<std::thread> side;
  if (local) {
    if (host.on_listening) host.on_listening(local_path);
    links.emplace_back([&, listener = std::shared_ptr<Listener>(std::move(local))] {
      // The local loop ending for any reason cancels link_ctx, which also ends the supervisor and
      // the side tasks.
      first.Put(ServeLoop(link_ctx, *listener, routes));
      cancel();
    });
  }
  if (sup) {
    links.emplace_back([&] {
      auto st = sup->Loop(link_ctx);
      first.Put(st);
      // A failure, or any end when there is no local link, cancels everything. A clean end beside
      // a local link leaves that link serving.
      if (!st || !s.plan.Local) cancel();
    });
  }
  if (sweep) side.emplace_back([&] { sweep(link_ctx); });
  if (s.reg != nullptr && host.quota_wake) side.emplace_back([&] { host.quota_wake(link_ctx, *s.reg); });
  for (auto& t : links) t.join();
  // The links are joined before this cancel, the side tasks after it. Side tasks wait on link_ctx,
  // so without this cancel they could outlive the links, for example when no link thread was
  // started.
  cancel();
  for (auto& t : side) t.join();
  return first.Get();
}

}  // namespace

errors::Result<RunFlags> ParseServeFlags(const std::vector<std::string>& args) {
  RunFlags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help does not stop parsing: {"--help", "x"} is still a usage error.
    if (a == "-h" || a == "--help" || a == "-help") {
      f.help = true;
    } else if (a == "--no-local" || a == "-no-local") {
      f.no_local = true;
    } else if (a.starts_with("--no-local=") || a.starts_with("-no-local=")) {
      // A boolean takes its value only after "=", with one or two dashes.
      auto v = cli_help::ParseBool(std::string_view(a).substr(a.find('=') + 1));
      if (!v) return errors::Fail(errors::WrapSuffix(ErrUsage, "invalid boolean value for flag: " + a));
      f.no_local = *v;
    } else if (TakeValue(args, i, "data-dir", f.data_dir) || TakeValue(args, i, "socket", f.socket) ||
               TakeValue(args, i, "register-socket", f.register_socket) ||
               TakeValue(args, i, "instance-id", f.instance_id)) {
    } else if (!a.empty() && a[0] == '-') {
      return errors::Fail(errors::WrapSuffix(ErrUsage, "flag provided but not defined: " + a));
    } else {
      return errors::Fail(errors::WrapSuffix(ErrUsage, "unexpected argument: " + a));
    }
  }
  return f;
}

std::string ServeHelp() {
  return "usage: vormeld serve [flags]\n"
         "  --data-dir dir          data dir (required unless running as the root parent)\n"
         "  --socket path           local-link unix socket path (default: the resolved system or per-user path)\n"
         "  --register-socket path  gateway register socket path (production; auto-resolved when unset)\n"
         "  --instance-id id        instance id override (default: read from the config root; never generated)\n"
         "  --no-local              do not serve the local link\n";
}

void RegisterFlags(cli_help::FlagSet& fs) {
  fs.String("data-dir", "", "data `dir` (required unless running as the root parent)");
  fs.String("socket", "", "local-link unix socket `path` (default: the resolved system or per-user path)");
  fs.String("register-socket", "", "gateway register socket `path` (production; auto-resolved when unset)");
  fs.String("instance-id", "", "instance `id` override (default: read from the config root; never generated)");
  fs.Bool("no-local", false, "do not serve the local link");
}

std::unique_ptr<StopScope> SignalContext() { return std::make_unique<SignalScope>(); }

void PersistRunningIdentity(const std::string& dir, const std::string& version) {
  // Failures are only logged, so a run whose records cannot be written still serves.
  if (auto st = WriteRunningPid(dir, long(::getpid())); !st) {
    log::Warn("serve: persist running pid", {{"err", st.error()}});
  }
  if (auto st = WriteRunningRecord(dir, "version", version); !st) {
    log::Warn("serve: persist running version", {{"err", st.error()}});
  }
}

errors::Status Run(RunFlags flags, const ServeHost& host) {
  // Taken first, before any other setup.
  auto hup = HangupCatch::Catch(host.hangup);
  if (auto soft = nofile::Raise(); !soft) {
    log::Warn("serve: could not raise the open-file limit; sessions inherit the host default", {{"err", soft.error()}});
  } else {
    log::Info("serve: open-file limit raised for sessions", {{"soft", std::int64_t(*soft)}});
  }
  // Whole seconds since the epoch at start; sweeps receive it, for example as the child sweep's
  // "--since" value.
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const unsigned euid = host.geteuid();
  if (euid != 0 && !host.in_process) return errors::Fail(ErrRootOnlyHost);
  if (!flags.data_dir.empty()) {
    std::error_code ec;
    // A relative dir is resolved against the working directory now, normalized, and stripped of a
    // trailing slash unless it is "/". For example "data/" in /tmp/w becomes "/tmp/w/data".
    auto abs = std::filesystem::absolute(flags.data_dir, ec);
    if (ec)
      return errors::Fail(gofmt::Errorf("serve: --data-dir %q: %w", flags.data_dir, errors::FromErrno(ec.value())));
    flags.data_dir = abs.lexically_normal().string();
    if (flags.data_dir.size() > 1 && flags.data_dir.back() == '/') flags.data_dir.pop_back();
  } else if (euid != 0) {
    return errors::Fail(errors::New(
        "serve: --data-dir is required (an unprivileged vormeld serves tenants in-process and needs their tree)"));
  }
  // The scope lives until Run returns, and ctx refers into it.
  auto stop = host.signal_context();
  const context::Context& ctx = stop->ctx();

  Served s;
  s.euid = euid;
  s.data_dir = flags.data_dir;
  s.identity_dir = host.identity_dir.empty() ? paths::SystemEtc() : host.identity_dir;
  RegisterResolver resolve = host.resolve_register;
  if (!resolve) {
    resolve = [dir = s.identity_dir](const context::Context& c) { return ResolveRegisterSocket(c, dir); };
  }
  auto tp = ResolveServeTransport(ctx, ServeFlags{flags.socket, flags.register_socket, flags.no_local}, s.data_dir,
                                  euid, s.identity_dir, resolve);
  if (!tp) return errors::Fail(tp.error());
  s.plan = tp->first;
  s.reg_start = tp->second;
  // A missing id ends the run here, before any record or door exists.
  auto id = ResolveInstanceID(s.identity_dir, flags.instance_id);
  if (!id) return errors::Fail(id.error());
  s.instance_id = *id;

  std::unique_ptr<childproc::Registry> reg;
  // Only root builds a registry; the host's child options are applied after the fixed ones.
  if (euid == 0) {
    // The account's shared-uploads folder exists before its child starts.
    reg = std::make_unique<childproc::Registry>(std::initializer_list<childproc::Option>{
        childproc::WithInstanceID(s.instance_id), childproc::WithPrepare(PrepareTenantSharedSubTree)});
    for (const auto& opt : host.child_options) opt(*reg);
    s.reg = reg.get();
  }
  // root_parent is true exactly when a registry was built.
  FrontDoorSpec spec{s.data_dir, s.instance_id, host.version, reg != nullptr,
                     AdvertisingOptions(host.goos.empty() ? paths::OSWord() : std::string_view(host.goos))};
  std::unique_ptr<FrontDoor> door;
  if (!reg) {
    if (host.ext_host_options) {
      for (auto& opt : host.ext_host_options(s.data_dir)) spec.options.push_back(std::move(opt));
    }
    auto d = host.in_process(spec);
    if (!d) return errors::Fail(d.error());
    door = std::move(*d);
  } else if (host.root_door) {
    auto d = host.root_door(spec);
    if (!d) return errors::Fail(d.error());
    door = std::move(*d);
  }
  s.door = door.get();

  std::function<void(const context::Context&)> sweep;
  if (reg && host.child_sweep) {
    // Captures reg and host by reference; it runs on a ServeLinks side thread, and that thread is
    // joined before either goes away.
    sweep = [&](const context::Context& c) { host.child_sweep(c, since, *reg); };
  } else if (!reg && host.harness_sweep) {
    sweep = [&](const context::Context& c) {
      auto [limited, cancel] = context::WithTimeout(c, kSweepLimit);
      host.harness_sweep(limited, since);
      cancel();
    };
  }
  // Runs to completion before any link listens.
  if (host.sweep_paste_tmp) host.sweep_paste_tmp();

  // Host readings every 20 s: host-stats frames for this process's own PTY
  // clients, and in the root parent the feed of every child.
  os_metrics::Sampler sampler(kSampleEvery);
  // A failed reading yields no stats frame rather than a stale one.
  serve::SetHostSampler([&sampler]() -> std::optional<protocol::HostStats> {
    auto [stats, ok] = sampler.Sample();
    if (!ok) return std::nullopt;
    return stats;
  });
  context::Thread feed;
  if (reg) {
    // Only the root parent feeds its children, on the stop context.
    auto t = context::Thread::Start(ctx, [&](const context::Context& c) {
      reg->FeedHostSamples(c, [&] { return sampler.SampleFeed(); }, kSampleEvery);
    });
    if (t) feed = std::move(*t);
  }
  auto stop_watch = StartHangupWatch(ctx, host.hangup, hup.get(), s.identity_dir, reg.get());

  auto result = ServeLinks(ctx, s, host, sweep, resolve);
  // Teardown order: shut the door, stop the hangup watch, release the feed thread, then clear the
  // global sampler hook. The hook refers to the local sampler, so it must be cleared before Run
  // returns.
  if (door) door->Shutdown();
  stop_watch();
  feed = context::Thread();
  serve::SetHostSampler(nullptr);
  return result;
}

void UseSystemSweeps(ServeHost& host) {
  host.sweep_paste_tmp = SweepServiceUserPasteTmp;
  // The registry supplies the payload and instance id of each account's sweep, and Run supplies
  // since.
  host.child_sweep = [](const context::Context& ctx, std::int64_t since, childproc::Registry& reg) {
    SweepTenants(ctx, reg.Payload(), reg.InstanceID(), since);
  };
}

}  // namespace vormel::root_serve
