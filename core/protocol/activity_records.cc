/*
 * Checks a kind against the eight attention kind constants, and supplies a default source for
 * attention records that carry none.
 */
#include "core/protocol/activity_records.h"

namespace vormel::protocol {
namespace {

constexpr std::string_view kAttentionKinds[] = {AttentionNone,     AttentionIdle,      AttentionDone,
                                                AttentionError,    AttentionWorking,   AttentionWaiting,
                                                AttentionQuestion, AttentionPermission};

}  // namespace

bool IsAttentionKind(std::string_view kind) {
  for (auto k : kAttentionKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::string Attention::EffectiveSource() const {
  if (!source.empty()) return source;
  // An empty source reads as "heuristic" only for waiting. Every other kind, including an empty
  // one, reads as "hook".
  return kind == AttentionWaiting ? "heuristic" : "hook";
}

}  // namespace vormel::protocol
