// A backend face for the start of an ACP turn: the harness looked up once
// for both the check that it still runs and the turn's first prompt, where
// HarnessTurns asks for each on its own. Found with a cast, like the other
// faces; a backend without it is asked through HarnessTurns.
#pragma once

#include <functional>
#include <string_view>

#include "core/errors/errors.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::spawn {

class HarnessTurnStart {
 public:
  virtual ~HarnessTurnStart() = default;
  // The ended result when the harness no longer starts or runs, start not
  // run; otherwise start runs and the prompt goes to the host, as
  // HarnessPrompt sends it. When start returns false the turn was given up:
  // nothing is sent and ErrNoTurn is returned.
  virtual errors::Result<TurnResult> HarnessBeginTurn(std::string_view account, std::string_view ref,
                                                      std::string_view message_id, std::string_view prompt,
                                                      const std::function<bool()>& start) = 0;
};

}  // namespace vormel::spawn
