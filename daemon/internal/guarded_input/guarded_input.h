// Guarded input: bytes typed into a session's terminal on behalf of a
// program running in it, written only while that very process (pid and
// start time) leads the terminal's foreground, is not the login shell, and
// nobody typed within the hold window. One request per connection; the
// gate reaches the engine through callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::guarded_input {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The request frame may carry at most this many bytes.
inline constexpr std::uint32_t kMaxRequest = 131072;
// One deadline for reading the request and writing the reply.
inline constexpr auto kDeadline = 10s;

inline constexpr std::string_view kRefusedInvalid = "the guarded input request is invalid";
inline constexpr std::string_view kRefusedNoPTY = "the holder has no pty";
inline constexpr std::string_view kRefusedNotForeground = "the harness is not the pty's foreground program";
inline constexpr std::string_view kRefusedShell = "the session's shell is in the foreground";
inline constexpr std::string_view kRefusedTyped = "a person typed within the hold window";
inline constexpr std::string_view kRefusedWrite = "the pty write failed";

struct Gate {
  // The terminal master's descriptor; -1 when there is none.
  std::function<int()> pty_fd;
  // The lock every writer into the terminal takes, and the write itself.
  std::mutex* write_mu = nullptr;
  std::function<errors::Status(std::string_view)> write;
  // Whether a program other than the login shell leads the terminal.
  std::function<bool()> program_in_foreground;
  // Unix nanoseconds of the last client input; 0 when nobody typed.
  const std::atomic<std::int64_t>* last_input_at = nullptr;
};

// The reason not to write, empty when the write may go ahead. The caller
// holds gate.write_mu.
std::string Refusal(const Gate& gate, int pid, std::int64_t start, std::int64_t hold_ms, Time now);

// The check and the write under the terminal's write lock.
tenant_types::GuardedInputReply GuardedWrite(const Gate& gate, const tenant_types::GuardedInput& req, Time now);

// Serves the one request of a connection: reads its frame, answers with
// one frame. `set_deadline`, when given, is called first with the time by
// which both must be done. The caller closes the connection.
void Serve(const Gate& gate, protocol::Reader& r, protocol::Writer& w,
           const std::function<void(std::chrono::steady_clock::time_point)>& set_deadline = nullptr);

}  // namespace vormel::guarded_input
