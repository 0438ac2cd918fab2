// Which session of a listing a name means, shared by the lookups that need
// the session's facts and those that only ask whether it exists.
#pragma once

#include <string_view>
#include <vector>

#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

// The session whose sid is the name, else the one session that chose the
// name; none when no session or more than one has it.
inline const session_metadata::SessionInfo* SessionNamed(const std::vector<session_metadata::SessionInfo>& recs,
                                                         std::string_view name) {
  for (const auto& r : recs) {
    if (r.Meta.Sid == name) return &r;
  }
  const session_metadata::SessionInfo* named = nullptr;
  for (const auto& r : recs) {
    if (r.Meta.Name != name || r.Meta.NameSource == "auto") continue;
    if (named != nullptr) return nullptr;  // ambiguous
    named = &r;
  }
  return named;
}

}  // namespace vormel::broker
