/*
 * Works out per-process serving settings and hands them to the connection manager: the aqua_first
 * answer, the upload root, the connection log, the shared-uploads folder and an installed
 * program's build version. AdvertisingOptions packs three of these as manager options, and each
 * advertised value is computed again for every handshake by the functions below. ReadAquaFirst is
 * pure apart from reading the config file. AquaFirstAdvertiser adds a mutex-guarded set so that
 * each unrecognised value is warned about only once. ProbeBuildVersion runs the program in its own
 * session, reads its output through a pipe under a deadline, and passes the first line to
 * ParseInstalledBuildVersion.
 */
#include "daemon/internal/root_serve/options.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/kv_config/kv_config.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant_store/folders.h"

namespace vormel::root_serve {

namespace {

// 10 << 20 is 10,485,760 bytes; it is passed to conn_log::OpenDir as its size limit.
constexpr std::int64_t kConnLogRotateBytes = 10 << 20;

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

AquaFirstSetting ReadAquaFirst(const std::string& config_dir, std::string_view goos) {
  AquaFirstSetting s;
  s.Path = config_dir + "/config";
  // Set and Recognised are still filled in where the setting does not apply, so a caller can tell
  // "present but ignored" from "absent".
  s.Applies = goos == "darwin";
  if (auto v = kv_config::Lookup(s.Path, "aqua_first")) {
    s.Set = true;
    s.Raw = *v;
    s.Recognised = s.Raw == "on" || s.Raw == "off";
  }
  // Where it applies the default is on: only an explicit "off" turns it off.
  s.Value = s.Applies && !(s.Set && s.Raw == "off");
  return s;
}

// The account is ignored: every account gets the same answer, read afresh from the file on each
// call, so an edit takes effect without a restart.
bool AquaFirstAdvertiser::For(std::string_view) {
  // With no directory callback, the system configuration directory is used.
  const AquaFirstSetting s = ReadAquaFirst(config_dir_ ? config_dir_() : paths::SystemEtc(), goos_);
  if (s.Applies && s.Set && !s.Recognised) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      // insert reports whether the value is new. Only the first caller for a given raw value logs,
      // and the log call happens outside the lock.
      first = warned_.insert(s.Raw).second;
    }
    if (first) {
      log::Warn("serve: aqua_first value not recognised; using the darwin default",
                {{"key", "aqua_first"}, {"value", s.Raw}, {"default", "on"}, {"config", s.Path}});
    }
  }
  return s.Value;
}

std::optional<std::string> ResolveConnLogDir() {
  // An empty VORMELD_CONN_LOG_DIR falls through to the HOME rule rather than naming the current
  // directory.
  if (std::string dir = Env("VORMELD_CONN_LOG_DIR"); !dir.empty()) return dir;
  const std::string home = Env("HOME");
  // With no HOME the log is simply off, and nothing is logged about it.
  if (home.empty()) return std::nullopt;
  auto dir = paths::UserPathForUID(osys::Geteuid(), home, {"logs", "daemon"});
  if (!dir) {
    log::Warn("serve: conn log disabled", {{"err", dir.error()}});
    return std::nullopt;
  }
  return *dir;
}

std::shared_ptr<conn_log::Writer> OpenConnLog() {
  auto dir = ResolveConnLogDir();
  // Every failure still returns a writer built with no sink, so serving goes on without a
  // connection log.
  if (!dir) return conn_log::New(nullptr);
  auto sink = conn_log::OpenDir(*dir, paths::CurrentNames().Daemon, kConnLogRotateBytes);
  if (!sink) {
    log::Warn("serve: conn log disabled", {{"dir", *dir}, {"err", sink.error()}});
    return conn_log::New(nullptr);
  }
  return conn_log::New(*sink);
}

std::string AdvertisedUploadRootFor(std::string_view account) {
  auto user = tenant::account::ResolveUser(account);
  if (!user) {
    log::Warn("serve: upload root not advertised: cannot resolve the account",
              {{"user", account}, {"err", user.error()}});
    // An empty string means "do not advertise"; the handshake still proceeds.
    return "";
  }
  auto tree = paths::ResolveUploadTree(user->Home, user->UID);
  if (!tree) {
    log::Warn("serve: upload root not advertised", {{"user", account}, {"err", tree.error()}});
    return "";
  }
  return tree->Dir;
}

std::vector<daemon::ManagerOption> AdvertisingOptions(std::string_view goos) {
  // The advertiser is shared with the lambda, which keeps its warned-value set alive for as long
  // as the option exists.
  auto adv = std::make_shared<AquaFirstAdvertiser>(std::string(goos), [] { return paths::SystemEtc(); });
  return {
      daemon::WithConnLog(OpenConnLog()),
      daemon::WithUploadRoot(AdvertisedUploadRootFor),
      daemon::WithAquaFirst([adv](std::string_view account) { return adv->For(account); }),
  };
}

errors::Status PrepareTenantSharedSubTree(const std::string& user, std::uint32_t, std::uint32_t) {
  auto root = paths::SharedUploadsRoot();
  if (!root) return errors::Fail(gofmt::Errorf("shared uploads: %w", root.error()));
  // An empty optional means shared uploads are off, so there is nothing to prepare.
  if (!*root) return errors::Ok();
  if (auto st = tenant_store::EnsureSharedSubTree(**root, user); !st) {
    return errors::Fail(gofmt::Errorf("shared uploads: %w", st.error()));
  }
  return errors::Ok();
}

std::chrono::nanoseconds probeLimit = std::chrono::seconds(5);

std::optional<std::string> ParseInstalledBuildVersion(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  std::vector<std::string_view> words;
  // Splits on spaces, tabs and carriage returns, so the CRLF line "d v1 (installed x)\r" still
  // yields the words d, v1, (installed and x.
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) return std::nullopt;
  // For example, "<daemon> v0.4.2 (installed x)" gives "v0.4.2", while "<daemon> v0.4.2 (dev)"
  // gives nothing.
  if (words[0] != paths::CurrentNames().Daemon || !words[2].starts_with("(installed")) return std::nullopt;
  return std::string(words[1]);
}

std::optional<std::string> ProbeBuildVersion(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  fdpass::File rd(fds[0], "probe-out"), wr(fds[1], "probe-out");
  osys::ProcAttr attr;
  attr.path = program;
  attr.argv = {program, "version"};
  attr.files = {0, wr.fd(), 2};
  attr.setsid = true;  // the limit ends the whole group
  auto pid = osys::StartProcess(attr);
  // The parent's copy of the write end must be closed. Otherwise read would never see end-of-file
  // even after the child exits.
  wr.Close();
  if (!pid) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + probeLimit;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass. A poll that times out or is interrupted loops
    // back here, and this check then ends the wait.
    if (left.count() <= 0) {
      (void)osys::Kill(-*pid, SIGKILL);  // it may have gone meanwhile
      killed = true;
      break;
    }
    struct pollfd p{rd.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(rd.fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End-of-file comes only once every holder of the write end has closed it, the child's
    // descendants included.
    if (got <= 0) break;
    // Reading continues past the cap so the pipe keeps draining, but the stored output stops
    // growing. One chunk can still push it up to 4,095 bytes past 1,048,576.
    if (out.size() < (1 << 20)) out.append(buf, std::size_t(got));
  }
  int status = 0;
  // Always reaps the child, including after a kill, so no zombie is left.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output from a program that failed or was killed is discarded, even if its first line parses.
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ParseInstalledBuildVersion(out);
}

}  // namespace vormel::root_serve
