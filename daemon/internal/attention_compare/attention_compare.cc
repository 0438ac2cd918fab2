#include "daemon/internal/attention_compare/attention_compare.h"

namespace vormel::attention_compare {

bool SameIgnoringSince(const std::optional<Attention>& a, const std::optional<Attention>& b) {
  if (!a || !b) return !a && !b;
  return a->Kind == b->Kind && a->Text == b->Text && a->Source == b->Source && a->App == b->App &&
         a->Progress == b->Progress;
}

}  // namespace vormel::attention_compare
