// Shell integration prompt marks (OSC 133): where prompts, commands and
// their output began, recorded by absolute row so a client can jump between
// prompts and fetch the output of the last command.
#pragma once

#include <cstddef>

namespace vormel::headlessterm {

inline constexpr int MarkPromptStart = 0;      // A
inline constexpr int MarkCommandStart = 1;     // B
inline constexpr int MarkCommandExecuted = 2;  // C
inline constexpr int MarkCommandFinished = 3;  // D

struct PromptMark {
  int Type = MarkPromptStart;
  // The primary scrollback's length plus the cursor row when the mark arrived.
  int Row = 0;
  // The exit status of a D mark; -1 when none was given and for other kinds.
  int ExitCode = -1;
  bool operator==(const PromptMark&) const = default;
};

// The marks come from the program in the session, which may print prompts
// for as long as it likes; past this many the oldest are dropped.
inline constexpr std::size_t kMaxPromptMarks = 10000;

// Told of every recorded mark, with the terminal's lock held: it must not
// call back into the terminal.
class SemanticPromptHandler {
 public:
  virtual ~SemanticPromptHandler() = default;
  virtual void OnMark(int kind, int exitCode) = 0;
};

}  // namespace vormel::headlessterm
