// The compact form of a row of cells, as the scrollback keeps it: the
// characters as UTF-8 in runs of cells that share everything else (colours,
// flags, attachment), each run saying only what changed from the run before.
// A plain line costs about a byte a cell; a wide character and its spacer
// cost the character alone. The form is lossless for any cell, so a row
// reads back exactly as it was stored.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "headless-term/cell.h"

namespace vormel::headlessterm::compact {

// Writes the form of cells to the front of buf, which it grows as needed
// and never shrinks (a buffer reused across lines), and returns its length.
std::size_t Encode(std::span<const Cell> cells, std::string& buf);
// Writes the cells of a form Encode made to out, which has room for room
// cells, and returns how many it wrote; SIZE_MAX when the form is not one
// or holds more cells than room.
std::size_t Decode(std::string_view form, Cell* out, std::size_t room);

}  // namespace vormel::headlessterm::compact
