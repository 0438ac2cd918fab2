/*
 * Shortens text to a byte limit without splitting a UTF-8 sequence.
 */
#include "core/program_status/text.h"

namespace vormel::program_status {

std::string_view CutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace vormel::program_status
