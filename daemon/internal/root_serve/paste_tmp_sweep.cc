/*
 * Runs one sweep of the current account's upload tree: it reads $HOME, resolves the tree from it
 * and the effective uid, and passes the tree's directory and the current time to
 * paste_sweep::Sweep. Each failure is logged as a warning and the function returns normally, so
 * the caller never learns whether anything was removed.
 */
#include "daemon/internal/root_serve/paste_tmp_sweep.h"

#include <cstdlib>
#include <string>

#include "core/errors/errors.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/paste_sweep/paste_sweep.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::root_serve {

void SweepServiceUserPasteTmp() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one are treated alike, and the sweep is skipped.
  if (home == nullptr || *home == '\0') {
    log::Warn("serve: paste-tmp sweep skipped: cannot resolve home", {{"err", errors::New("$HOME is not defined")}});
    return;
  }
  auto tree = paths::ResolveUploadTree(home, static_cast<std::int64_t>(osys::Geteuid()));
  if (!tree) {
    log::Warn("serve: paste-tmp sweep skipped: cannot resolve the upload tree",
              {{"home", home}, {"err", tree.error()}});
    return;
  }
  // Sweep errors are only logged, with the tree directory, so the warning says which tree failed.
  if (auto st = paste_sweep::Sweep(tree->Dir, osys::Now()); !st) {
    log::Warn("serve: paste-tmp sweep had errors", {{"tree", tree->Dir}, {"err", st.error()}});
  }
}

}  // namespace vormel::root_serve
