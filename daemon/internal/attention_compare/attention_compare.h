// Whether an attention value changed in a way worth telling anyone: the
// time it began does not count.
#pragma once

#include <optional>

#include "core/program_status/table.h"

namespace vormel::attention_compare {

using Attention = program_status::Attention;

// Two absent values are the same, one absent is different; otherwise every
// field but Since must match (progress both absent or both equal).
bool SameIgnoringSince(const std::optional<Attention>& a, const std::optional<Attention>& b);

}  // namespace vormel::attention_compare
