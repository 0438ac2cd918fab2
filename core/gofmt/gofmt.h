// Go-compatible text formatting: strconv quoting and the printf verbs the
// system's messages use (%q %v %s %d %x %o %U %c %t %w ...), so texts match
// their specification byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::gofmt {

// strconv.Quote: double-quoted, printable Unicode kept, invalid bytes as \x80.
std::string Quote(std::string_view s);
// strconv.QuoteRune: single-quoted character.
std::string QuoteRune(char32_t r);

}  // namespace vormel::gofmt
