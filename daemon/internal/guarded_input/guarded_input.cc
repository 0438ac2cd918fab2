/*
 * Serve reads one length-capped frame, decodes it strictly into a GuardedInput and passes it to
 * GuardedWrite. GuardedWrite takes the gate's write lock when one is given and asks Refusal for a
 * reason to decline. Refusal checks, in order, that a terminal descriptor exists, that the pid
 * leads the foreground group with the same start time, that a program other than the shell leads,
 * and that the hold window has passed. Only then do the bytes go to gate.write. Each failure
 * becomes a reply with Written false and one of the fixed reason strings.
 */
#include "daemon/internal/guarded_input/guarded_input.h"

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "daemon/internal/foreground/proc.h"

namespace vormel::guarded_input {

std::string Refusal(const Gate& gate, int pid, std::int64_t start, std::int64_t hold_ms, Time now) {
  const int fd = gate.pty_fd ? gate.pty_fd() : -1;
  if (fd < 0) return std::string(kRefusedNoPTY);
  // The leader itself: any other member of the group is refused.
  if (foreground::ForegroundGroup(fd) != pid) return std::string(kRefusedNotForeground);
  // A pid reused by another program has another start.
  if (foreground::ReadProcess(pid).Start != start) return std::string(kRefusedNotForeground);
  if (!gate.program_in_foreground || !gate.program_in_foreground()) return std::string(kRefusedShell);
  const std::int64_t typed = gate.last_input_at ? gate.last_input_at->load() : 0;
  if (typed != 0) {
    const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // hold_ms is scaled to nanoseconds; typed at t with a 500 ms hold, t+1ms gives 1,000,000 <
    // 500,000,000 and is refused, while t+600ms passes.
    if (t - typed < hold_ms * 1'000'000) return std::string(kRefusedTyped);
  }
  return {};
}

tenant_types::GuardedInputReply GuardedWrite(const Gate& gate, const tenant_types::GuardedInput& req, Time now) {
  std::unique_lock<std::mutex> lk;
  // The lock spans both the check and the write, so no other terminal writer can change the
  // foreground or type between them.
  if (gate.write_mu) lk = std::unique_lock(*gate.write_mu);
  if (std::string why = Refusal(gate, int(req.PID), req.Start, req.HoldMillis, now); !why.empty()) {
    return {false, std::move(why)};
  }
  std::string_view data(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
  if (!gate.write || !gate.write(data)) return {false, std::string(kRefusedWrite)};
  return {true, ""};
}

void Serve(const Gate& gate, protocol::Reader& r, protocol::Writer& w,
           const std::function<void(std::chrono::steady_clock::time_point)>& set_deadline) {
  if (set_deadline) set_deadline(std::chrono::steady_clock::now() + kDeadline);
  // Starts as the invalid refusal, so an unread frame, bad JSON or a failed Valid() all answer
  // with it.
  tenant_types::GuardedInputReply reply{false, std::string(kRefusedInvalid)};
  if (auto frame = protocol::ReadFrameMax(r, kMaxRequest)) {
    tenant_types::GuardedInput req;
    if (json::Unmarshal(*frame, req, {.strict = true}) && req.Valid()) {
      reply = GuardedWrite(gate, req, std::chrono::system_clock::now());
    }
  }
  auto text = json::Marshal(reply);
  // If the reply cannot be marshalled, no frame is sent at all.
  if (!text) return;
  (void)protocol::WriteFrame(w, *text);  // the peer may be gone; nothing to tell
}

}  // namespace vormel::guarded_input
