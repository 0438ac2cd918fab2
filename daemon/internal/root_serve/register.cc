/*
 * Keeps the register link running and its state on disk. ReadRegisterState reads the register
 * record. RegisterStateWriter holds the record under a mutex and rewrites the whole file on every
 * Set and every accepted SetIdentity; when the instance id matches, it also carries the box's
 * short name to a new fingerprint. ResolveRegisterSocket asks the gateway probe for the socket,
 * using the configured transport. RegisterSupervisor needs Announce once, then Loop: Loop resolves
 * the socket when needed, runs the client with callbacks that feed the writer, and on each failure
 * records the attempt and waits a back-off that doubles up to a cap.
 */
#include "daemon/internal/root_serve/register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/core.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/box_identity/box_identity.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/gateway_probe/gateway_probe.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/root_serve/records.h"

namespace vormel::root_serve {

using namespace std::chrono_literals;

namespace {

// Back-off doubles after each wait and stops at this cap: 32 s doubles to 64 s, which is cut to 60
// s.
constexpr auto kMaxBackoff = std::chrono::nanoseconds(60s);

// Formats a time in UTC to whole seconds with a Z suffix. to_time_t drops any fraction, and the
// 20-character result fits the buffer.
std::string Stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

errors::Result<std::optional<RegisterRecord>> ReadRegisterState(const std::string& config_dir) {
  // 64 KiB is the size limit passed to ReadRecordFile. A read error is passed on, while a missing
  // file, an empty optional, gives no record rather than an error.
  auto data = ReadRecordFile(paths::Join({config_dir, "register"}), 64 * 1024);
  if (!data) return errors::Fail(data.error());
  if (!*data) return std::optional<RegisterRecord>();
  RegisterRecord r;
  if (!json::Unmarshal(**data, r) || r.state.empty() || r.pid <= 0) return std::optional<RegisterRecord>();
  return std::optional<RegisterRecord>(r);
}

// The three replaceable steps get their real defaults here. Tests swap them after construction and
// before the first Set.
RegisterStateWriter::RegisterStateWriter(std::string config_dir)
    : now([] { return osys::Now(); }),
      write([](const std::string& d, std::string_view n, std::string_view v) { return WriteRunningRecord(d, n, v); }),
      // The serving process itself moves the name: it acts as "daemon",
      // from no device.
      follow_short_name([](const std::string& d, const std::string& from, const std::string& to) {
        return box_names::FollowFP(d, "daemon", "", from, to);
      }),
      dir_(std::move(config_dir)),
      pid_(osys::Getpid()) {
  // The stored box identity and the previous record's instance id seed rec_. instance_id_ stays
  // empty until SetInstanceID, so no short-name move can happen before then.
  auto id = box_identity::Read(dir_);
  rec_.box_fp = id.BoxFP;
  rec_.box_name = id.BoxName;
  if (auto data = ReadRecordFile(paths::Join({dir_, "register"}), 64 * 1024); data && *data) {
    struct Recorded {
      std::string instance_id;
      VORMEL_JSON(Recorded, "root_serve.recorded", json::F(&S::instance_id, "instance_id"));
    } r;
    // Only instance_id is decoded from the old record. A decode failure leaves the recorded id
    // empty, which blocks the first short-name move.
    if (json::Unmarshal(**data, r)) recorded_instance_id_ = r.instance_id;
  }
  rec_.instance_id = recorded_instance_id_;
}

void RegisterStateWriter::SetInstanceID(std::string id) {
  std::lock_guard lk(mu_);
  instance_id_ = std::move(id);
}

void RegisterStateWriter::Set(const std::string& state, const std::string& socket, const std::string& source,
                              long attempts, const std::string& err_text) {
  std::lock_guard lk(mu_);
  // since changes only when the state changes, so repeated retries with new attempts or errors
  // keep the time the state began. warned_ is reset so that a failed write in the new state is
  // logged once more.
  if (state != rec_.state) {
    rec_.state = state;
    rec_.since = Stamp(now());
    warned_ = false;
  }
  rec_.socket = socket;
  rec_.source = source;
  rec_.attempts = attempts;
  // Multi-line error text is folded to one line; the tests show runs of whitespace and line breaks
  // becoming single spaces.
  rec_.last_error = paths::OneLine(err_text);
  rec_.pid = pid_;
  WriteLocked();
}

void RegisterStateWriter::SetIdentity(const std::string& fp, const std::string& name) {
  // The shape check runs before the lock, and a rejected identity changes nothing and writes
  // nothing.
  auto shaped = box_identity::Shaped(fp, name);
  if (!shaped.ok) {
    log::Warn("serve: gateway identity not stored: ill-shaped", {{"gateway_fp", fp}, {"gateway_name", name}});
    return;
  }
  std::lock_guard lk(mu_);
  // This must run before box_fp is replaced, because the move needs the old fingerprint.
  FollowShortNameLocked(fp);
  rec_.box_fp = fp;
  rec_.box_name = name;
  rec_.instance_id = instance_id_;
  // The instance id stored here is what future fingerprint changes are compared with. After an
  // instance id change, the first new fingerprint only records the id, and the next one moves the
  // name.
  recorded_instance_id_ = instance_id_;
  WriteLocked();
}

RegisterRecord RegisterStateWriter::Current() const {
  std::lock_guard lk(mu_);
  return rec_;
}

void RegisterStateWriter::FollowShortNameLocked(const std::string& new_fp) {
  // Only a fingerprint change of this very box (same instance id) carries
  // the short name along.
  if (rec_.box_fp.empty() || rec_.box_fp == new_fp || instance_id_.empty() || recorded_instance_id_ != instance_id_) {
    return;
  }
  // An empty hook skips the move. A failed move is only logged, and SetIdentity still stores the
  // new identity.
  if (!follow_short_name) return;
  if (auto st = follow_short_name(dir_, rec_.box_fp, new_fp); !st) {
    log::Warn("serve: short name did not follow the new box fp",
              {{"from_fp", rec_.box_fp}, {"to_fp", new_fp}, {"err", st.error()}});
  }
}

void RegisterStateWriter::WriteLocked() {
  auto text = json::Marshal(rec_);
  // A marshal failure is turned into a failed Status, so it takes the same logging path as a
  // failed write.
  errors::Status st = text ? write(dir_, "register", *text + "\n") : errors::Status(errors::Fail(text.error()));
  // Only the first failure in a state is logged. Later failures stay silent until Set moves to
  // another state.
  if (!st && !warned_) {
    warned_ = true;
    log::Warn("serve: register state record not written",
              {{"path", paths::Join({dir_, "register"})}, {"state", rec_.state}, {"err", st.error()}});
  }
}

errors::Result<std::pair<std::string, std::string>> ResolveRegisterSocket(const context::Context& ctx,
                                                                          const std::string& config_dir) {
  TransportSetting t = ReadTransport(config_dir);
  // A transport line that is present but not recognised still yields the default value, so this
  // warning is its only trace.
  if (t.Set && !t.Recognised) {
    log::Warn("serve: config transport not recognised; using the default",
              {{"value", t.Raw}, {"default", "production"}, {"config", t.Path}});
  }
  // The transport is set in the probe before Resolve is called.
  gateway_probe::SetTransport(t.Value);
  auto r = gateway_probe::Resolve(ctx);
  if (!r) {
    // A missing gateway gets the probe's guidance line appended after a dash; any other error is
    // only wrapped.
    if (gateway_probe::IsNotFound(r.error())) {
      return errors::Fail(errors::WrapAll(
          fmt::format("serve: resolve register socket: {} — {}", r.error().Text(), gateway_probe::GuidanceLine()),
          {r.error()}));
    }
    return errors::Fail(errors::Wrap("serve: resolve register socket", r.error()));
  }
  log::Info("serve: resolved register socket",
            {{"path", r->socket}, {"source", r->source}, {"reachable", r->reachable}});
  // Only a socket reported by the gateway itself is warned about, and it is still returned.
  if (r->source == "register-info" && !r->reachable) {
    log::Warn("serve: gateway reported its own register socket as unreachable", {{"path", r->socket}});
  }
  return std::pair<std::string, std::string>{r->socket, r->source};
}

RegisterSupervisor::RegisterSupervisor(RegisterResolver resolve, RunFunc run, RegisterStateWriter& writer,
                                       const RegisterStart& start, bool local_served, WaitFunc wait)
    : resolve_(std::move(resolve)),
      run_(std::move(run)),
      writer_(writer),
      wait_(std::move(wait)),
      socket_(start.socket),
      source_(start.source),
      start_err_(start.err),
      local_served_(local_served) {
  // The default wait returns false when the context ended during the wait, and true when the full
  // duration passed.
  if (!wait_) {
    wait_ = [](const context::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); };
  }
}

void RegisterSupervisor::Announce() {
  // Each Announce starts the back-off at 1 s. Without a start error, the record shows retrying
  // with no attempts and the given socket. With one, the first attempt counts as failed and Loop
  // must resolve before its first run.
  backoff_ = 1s;
  if (!start_err_) {
    must_resolve_ = false;
    writer_.Set("retrying", socket_, source_, 0, "");
    return;
  }
  must_resolve_ = true;
  attempts_ = 1;
  writer_.Set("retrying", socket_, source_, 1, start_err_.Text());
}

errors::Status RegisterSupervisor::Loop(const context::Context& ctx) {
  if (start_err_) {
    // With a start error, Loop waits once before its first try. With backoff at 1 s it waits 1 s
    // and leaves 2 s for the next failure. A context that ends during this wait ends Loop with
    // success.
    auto d = backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    if (!wait_(ctx, d)) return errors::Ok();
  }
  register_client::RunOptions opts;
  opts.OnRegistered = [this] { OnRegistered(); };
  opts.OnSessionEnded = [this](std::chrono::nanoseconds up, const errors::Error& e) { OnSessionEnded(up, e); };
  opts.OnIdentity = [this](const std::string& fp, const std::string& name) { writer_.SetIdentity(fp, name); };
  // A dial that failed (a listener that is not root included) shows its
  // reason in the record at once, for status and the doctor.
  opts.OnDialFailed = [this](const errors::Error& e) {
    writer_.Set("retrying", socket_, source_, attempts_, e.Text());
  };
  // The client gives up after three dials in a row fail and returns ErrConsecutiveDialFailures,
  // which is handled below.
  opts.MaxConsecutiveDialFailures = 3;
  while (!ctx.Done()) {
    if (must_resolve_) {
      // Without a resolver this branch fails on every pass, recording an error and backing off
      // each time.
      auto r = resolve_ ? resolve_(ctx)
                        : errors::Result<std::pair<std::string, std::string>>(
                              errors::Fail(errors::New("serve: no register socket resolver")));
      if (!r) {
        Failed(ctx, r.error());
        // continue re-checks the context, so a wait cut short by cancellation ends the loop.
        continue;
      }
      socket_ = r->first;
      source_ = r->second;
      must_resolve_ = false;
    }
    auto st = run_(ctx, socket_, opts);
    // Cancellation wins over any result, and nothing is recorded for a run ended by the context.
    if (ctx.Done()) return errors::Ok();
    if (!st && errors::Is(st.error(), register_client::ErrRegisterSocketForbidden)) return StopForbidden(st.error());
    if (!st && errors::Is(st.error(), register_client::ErrConsecutiveDialFailures)) {
      // A gateway that moved its socket is found again; a flag's socket stays.
      if (resolve_) must_resolve_ = true;
      Failed(ctx, st.error());
    } else if (st) {
      // A run that returns success means the session ended by itself. It is still counted as a
      // failed attempt, so the retry backs off.
      Failed(ctx, errors::New("register session ended"));
    } else {
      Failed(ctx, st.error());
    }
  }
  return errors::Ok();
}

void RegisterSupervisor::Failed(const context::Context& ctx, const errors::Error& err) {
  // Nothing is recorded or waited for once the context has ended.
  if (ctx.Done()) return;
  ++attempts_;
  // next_backoff is the delay about to be waited; the doubled value is kept for the next failure.
  log::Warn("serve: register attempt failed",
            {{"attempt", attempts_}, {"next_backoff", backoff_}, {"socket", socket_}, {"err", err}});
  writer_.Set("retrying", socket_, source_, attempts_, err.Text());
  auto d = backoff_;
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  (void)wait_(ctx, d);  // an ended context stops the loop at its next check
}

errors::Status RegisterSupervisor::StopForbidden(const errors::Error& err) {
  // The local-only state is written in both cases, and only the return differs. Success keeps the
  // process serving its local link, while an error reaches Loop's caller.
  writer_.Set("local-only", socket_, source_, attempts_, err.Text());
  if (local_served_) {
    log::Error("serve: register link stopped; serving the local link only", {{"socket", socket_}, {"err", err}});
    return errors::Ok();
  }
  return errors::Fail(err);
}

void RegisterSupervisor::OnRegistered() {
  log::Info("serve: registered with the gateway",
            {{"socket", socket_}, {"source", source_}, {"attempts", attempts_ + 1}});
  attempts_ = 0;
  writer_.Set("registered", socket_, source_, 0, "");
}

void RegisterSupervisor::OnSessionEnded(std::chrono::nanoseconds uptime, const errors::Error& err) {
  log::Warn(
      "serve: register session ended",
      {{"uptime", std::chrono::nanoseconds(std::chrono::round<std::chrono::milliseconds>(uptime))}, {"err", err}});
  // A session that lasted at least 60 s resets the back-off to 1 s. A shorter one keeps the
  // doubled value, so a link that drops quickly is retried more slowly.
  if (uptime >= 60s) backoff_ = 1s;
  writer_.Set("retrying", socket_, source_, 0, err ? err.Text() : "register session ended");
}

}  // namespace vormel::root_serve
