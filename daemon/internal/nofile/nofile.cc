/*
 * Computes the largest soft open-file limit the process may take and sets it. The limit calls and
 * the platform cap live in replaceable function objects. Raise reads the limits, asks Grantable
 * for a value and writes it back with the hard limit unchanged.
 */
#include "daemon/internal/nofile/nofile.h"

#include <cerrno>

#include "core/gofmt/gofmt.h"

namespace vormel::nofile {

std::function<std::optional<rlim_t>()> platform_cap = [] { return std::optional<rlim_t>(); };
std::function<int(rlimit*)> get_limit = [](rlimit* r) { return ::getrlimit(RLIMIT_NOFILE, r); };
std::function<int(const rlimit*)> set_limit = [](const rlimit* r) { return ::setrlimit(RLIMIT_NOFILE, r); };

rlim_t Grantable(rlim_t target, rlim_t hard) {
  rlim_t soft = hard == RLIM_INFINITY ? target : std::min(target, hard);
  // A zero or missing cap is ignored. For example, hard 1<<22 with cap 10240 gives 10240.
  if (auto cap = platform_cap(); cap && *cap > 0 && *cap < soft) soft = *cap;
  return soft;
}

errors::Result<rlim_t> Raise() {
  rlimit r{};
  if (get_limit(&r) != 0) {
    return errors::Fail(gofmt::Errorf("nofile: read RLIMIT_NOFILE: %w", errors::FromErrno(errno)));
  }
  rlim_t soft = Grantable(kTarget, r.rlim_max);
  rlimit want{soft, r.rlim_max};
  if (set_limit(&want) != 0) {
    return errors::Fail(
        gofmt::Errorf("nofile: set soft RLIMIT_NOFILE to %d: %w", std::int64_t(soft), errors::FromErrno(errno)));
  }
  return soft;
}

}  // namespace vormel::nofile
