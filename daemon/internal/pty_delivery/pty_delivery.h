// Typing messages into an agent's terminal, the parts that need no broker:
// the session's delivery switch and its list of attempted messages, the
// per-agent prompt style files, and the framed text of a batch of messages.
// Everything lives in files; nothing is kept in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/message.h"

namespace vormel::pty_delivery {

inline constexpr std::string_view kDeliverFile = "pty_deliver.json";
inline constexpr std::string_view kAttemptsFile = "pty_attempts.json";
// No state file is read past this size.
inline constexpr std::size_t kMaxStateFile = 1 << 20;
// What one paste carries at most; the broker passes it to Compose.
inline constexpr std::size_t kPasteLimit = 16384;

extern const errors::Error ErrTooLarge;  // "pty_delivery: state file too large"

// How an agent's terminal takes typed input.
struct Prompt {
  std::string paste;
  std::string submit;

  // The bytes that submit a paste: CR for bracketed paste with enter.
  std::pair<std::string, bool> SubmitBytes() const;

  bool operator==(const Prompt&) const = default;
  VORMEL_JSON(Prompt, "pty_delivery.Prompt", json::F(&S::paste, "paste"), json::F(&S::submit, "submit"));
};

// The switch as last set; "" when absent or unreadable. Only "off" is off.
// *missing, when given, tells whether the file's name was not there at all
// (for callers that remember absent names).
std::string DeliverOf(std::string_view dir, bool* missing = nullptr);
errors::Status SetDeliver(std::string_view dir, std::string_view value);

// Ids whose paste was attempted, in order; empty when absent (*missing as
// for DeliverOf).
std::vector<std::string> Attempted(std::string_view dir, bool* missing = nullptr);
// Appends the ids not yet listed; always writes.
errors::Status AddAttempts(std::string_view dir, const std::vector<std::string>& ids);
// Drops the ids keep refuses; writes only when one was dropped.
errors::Status KeepAttempts(std::string_view dir, const std::function<bool(std::string_view)>& keep);
// Removes the given ids (a KeepAttempts that keeps all others).
errors::Status ForgetAttempts(std::string_view dir, const std::vector<std::string>& ids);

// The prompt style of the named agent in the prompt directory; true only
// for the one accepted style. A name that is no bare file name is refused
// without touching the file system.
std::pair<Prompt, bool> LoadPrompt(std::string_view prompt_dir, std::string_view harness);
// The file LoadPrompt reads for the harness; none for a name it refuses.
std::optional<std::string> PromptPath(std::string_view prompt_dir, std::string_view harness);

// Text a terminal may be given: line feed, tab and printable characters;
// every other control, C1, CR, ESC, DEL and invalid UTF-8 removed.
std::string Sanitize(std::string_view text);
std::string FrameHead(const protocol::Message& m);
std::string Frame(const protocol::Message& m);

struct Batch {
  std::string text;
  std::vector<std::string> ids;
  std::vector<std::string> pointer_ids;
};
// As many messages, in order, as fit the limit (the first always does); a
// message too large to paste goes as a pointer to the inbox.
Batch Compose(const std::vector<protocol::Message>& messages, std::size_t limit);

}  // namespace vormel::pty_delivery
