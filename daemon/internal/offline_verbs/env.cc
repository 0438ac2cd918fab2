/*
 * Gives Env its clock (the system clock when none is set), writes text to a stream so that short
 * writes and failed flushes become errors, and recognises help words.
 */
#include "daemon/internal/offline_verbs/env.h"

#include <cerrno>

#include "core/osys/osys.h"

namespace vormel::offline_verbs {

gotime::Time Env::Now() const { return now ? now() : gotime::Time::FromSystem(osys::Now()); }

errors::Status Write(std::FILE* f, std::string_view text) {
  // errno is cleared so that a failure which sets nothing reports EIO and not a stale error.
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    return errors::Fail(errors::SyscallError("write", errno ? errno : EIO));
  }
  if (std::fflush(f) != 0) return errors::Fail(errors::SyscallError("write", errno ? errno : EIO));
  return errors::Ok();
}

bool IsHelpWord(std::string_view word) { return word == "-h" || word == "--h" || word == "-help" || word == "--help"; }

}  // namespace vormel::offline_verbs
