// One look at each holder record per notify tick.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errors/errors.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::broker {

// While one is alive on a thread, the broker's holder reads on that thread
// look at each holder.json once: the passes of one notify tick read it
// several times per session, and a tick is one look at the account. A
// scope opened inside another shares the outer one.
class HolderTickScope {
 public:
  HolderTickScope();
  ~HolderTickScope();
  HolderTickScope(const HolderTickScope&) = delete;
  HolderTickScope& operator=(const HolderTickScope&) = delete;

  // The scope alive on this thread, if any.
  static HolderTickScope* Current();
  // What this scope read at path, if it did.
  const errors::Result<holder_state::State>* Find(const std::string& path) const;
  void Keep(const std::string& path, const errors::Result<holder_state::State>& read);

  // A folder's device, inode, size and times, as the first look in this
  // scope saw them (nothing when it is not a directory).
  using FolderKey = std::array<std::int64_t, 5>;
  std::optional<FolderKey> Folder(const std::string& dir);

 private:
  std::map<std::string, errors::Result<holder_state::State>, std::less<>> reads_;
  std::map<std::string, std::optional<FolderKey>, std::less<>> folders_;
  bool outer_ = false;
};

}  // namespace vormel::broker
