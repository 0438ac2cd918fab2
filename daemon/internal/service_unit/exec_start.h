// The reader of a systemd unit's ExecStart= lines: the exact inverse of the
// quoting the unit renderer writes (every word in double quotes, `\` and `"`
// escaped by a backslash, `%` and `$` doubled), plus plain unquoted words.
// It is not a general systemd parser: no continuation lines, no command
// prefixes, no variable expansion. A line that does not parse yields no
// words at all, never a part of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::service_unit {

// The kinds of a parse failure; an ExecStart error wraps one of them.
extern const errors::Error ErrUnterminatedQuote;  // "unterminated quote"
extern const errors::Error ErrUnsupportedEscape;  // "unsupported escape"
extern const errors::Error ErrTextAfterQuote;     // "text after closing quote"
extern const errors::Error ErrUnescapedPercent;   // "unescaped %"
extern const errors::Error ErrUnescapedDollar;    // "unescaped $"

struct ExecStartLine {
  int number = 0;     // 1-based line of the unit text
  std::string value;  // the text after "ExecStart="
};

struct ExecStartProblem {
  int line = 0;
  errors::Error err;  // "<reason> (byte <offset>)", wrapping its kind
};

// Every line that, trimmed, begins with "ExecStart=", in file order.
std::vector<ExecStartLine> ExecStartLines(std::string_view unit);
// The words of one value, or the first parse error.
errors::Result<std::vector<std::string>> SplitExecStart(std::string_view value);
// One argument list per line that parses (an empty value gives an empty
// list); lines that fail are left out.
std::vector<std::vector<std::string>> ExecStartArgvs(std::string_view unit);
// One problem per line that fails, in file order.
std::vector<ExecStartProblem> ExecStartProblems(std::string_view unit);
// The reason of the ExecStart error in err's chain ("unsupported escape \n"),
// else err's own text.
std::string ExecStartReason(const errors::Error& err);
// Whether the character starting at offset is white space (Unicode's class;
// an invalid byte is not).
bool IsSpaceAt(std::string_view text, std::size_t offset);

}  // namespace vormel::service_unit
