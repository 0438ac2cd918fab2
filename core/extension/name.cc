#include "core/extension/name.h"

namespace vormel::extension {

// Matched by hand: the pattern is a single character class run, and a
// hand-written matcher avoids std::regex in every reader that checks names.
bool IsName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vormel::extension
