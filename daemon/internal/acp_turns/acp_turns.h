// Messages to ACP harnesses as turns: one lane per harness, a first-in,
// first-out queue of message ids with at most one runner, so that an agent
// never gets two prompts at once and takes its messages in storage order.
// A turn moves its message's receipt (delivered when the prompt starts,
// acked when it is done, refused when it failed or was cancelled) and is
// published at its start and end. A turn whose message expires mid-way is
// cancelled; the queue of a harness that ended is refused with its end.
//
// The package reaches the message desk and the harness hosts only through
// the two interfaces of its Config.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/harness_turn.h"
#include "core/protocol/message.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::acp_turns {

using TimePoint = std::chrono::system_clock::time_point;

struct PendingMessage {
  protocol::Message message;
  std::string state;  // queued, delivered, read, acked, expired, refused
};

class Desk {
 public:
  virtual ~Desk() = default;
  // The stored message with its receipt state (expired first when its
  // lifetime ran out).
  virtual std::optional<PendingMessage> Pending(std::string_view id) = 0;
  // True when the state changed; moves that do not advance are refused.
  virtual bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual errors::Status Cancel(std::string_view harness) = 0;
  // The ended result once the harness neither starts nor runs.
  virtual std::pair<spawn::TurnResult, bool> Ended(std::string_view harness) = 0;
  virtual bool IsACP(std::string_view harness) = 0;
  // Returns when the turn ends; spawn::ErrNoTurn while the harness is busy.
  virtual errors::Result<spawn::TurnResult> Prompt(std::string_view harness, std::string_view message_id,
                                                   std::string_view text) = 0;
  // A turn's first prompt: the ended result, start not run, once the
  // harness neither starts nor runs; otherwise start, then the prompt. When
  // start returns false the turn was given up and nothing is sent
  // (spawn::ErrNoTurn). A prompter that looks the harness up once for both
  // steps overrides it.
  virtual errors::Result<spawn::TurnResult> Begin(std::string_view harness, std::string_view message_id,
                                                  std::string_view text, const std::function<bool()>& start) {
    if (auto [ended, yes] = Ended(harness); yes) return ended;
    if (!start()) return errors::Fail(spawn::ErrNoTurn);
    return Prompt(harness, message_id, text);
  }
};

struct Config {
  std::shared_ptr<acp_turns::Desk> Desk;
  std::shared_ptr<acp_turns::Prompter> Prompter;
  // Every turn that starts or ends.
  std::function<void(std::string_view harness, const protocol::HarnessTurn& turn)> Publish;
  std::function<TimePoint()> Now;
  std::chrono::nanoseconds RetryEvery{0};   // 200 ms
  std::chrono::nanoseconds CancelGrace{0};  // 10 s
  std::chrono::nanoseconds Settle{0};       // 10 s
  // Deliveries wait for the first Rebuild.
  bool AwaitRebuild = false;
  // Whether another part took an open message; asked only by Rebuild.
  std::function<bool(const protocol::Message&)> Claim;
};

// The harness reference an address names: tag "h" and a valid reference.
std::optional<std::string> HarnessOf(std::string_view address);
// The prompt an agent receives for a message.
std::string PromptText(const protocol::Message& m);

class Manager {
 public:
  explicit Manager(Config cfg);
  // Stops and joins every runner.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes (holds or queues) a message to an ACP harness; false for any
  // other message.
  bool Deliver(const protocol::Message& m);
  // The same for a message whose harness the caller just found to be ACP.
  void DeliverToACP(const std::string& harness, const protocol::Message& m);
  // Queues the open messages after a restart, then releases the held
  // deliveries.
  void Rebuild(const std::vector<protocol::Message>& open);
  bool IsTurnEndpoint(std::string_view address);
  // "running", "queued", the last turn's final state, or empty.
  std::string Turn(std::string_view harness);
  // Wait points give up from now on; runners still take queued ids.
  void Stop();
  // True when every runner ended within d.
  bool Wait(std::chrono::nanoseconds d);

 private:
  struct Lane {
    std::deque<std::string> ids;
    std::set<std::string, std::less<>> seen;
    bool running = false;
    std::string current;
    std::string last;
  };
  struct Outcome;
  struct Start;

  void Enqueue(const std::string& harness, const std::string& id);
  void EnqueueOpen(const protocol::Message& m);
  std::vector<protocol::Message> TakeHeld();
  void Run(const std::string& harness);
  bool TurnOf(const std::string& harness, const std::string& id);
  bool BeginTurn(const std::string& harness, const protocol::Message& m, Start& start);
  spawn::TurnResult PromptTurn(const std::string& harness, const protocol::Message& m,
                               const std::shared_ptr<Start>& start, std::optional<context::Thread>& left);
  spawn::TurnResult PromptRetrying(const context::Context& ctx, const std::string& harness, const protocol::Message& m,
                                   const std::shared_ptr<Start>& start);
  void Finish(const std::string& harness, const protocol::Message& m, protocol::HarnessTurn& turn,
              const spawn::TurnResult& result);
  void Receipt(const protocol::Message& m, const protocol::HarnessTurn& turn);
  void Publish(std::string_view harness, const protocol::HarnessTurn& turn);
  void RefuseQueued(const std::string& harness);
  std::optional<spawn::TurnResult> AwaitEnded(const std::string& harness);
  std::string Stamp() const;

  Config cfg_;
  context::Context stop_;
  context::CancelFunc stop_cancel_;

  std::mutex mu_;
  std::condition_variable idle_;  // a runner ended
  std::map<std::string, Lane, std::less<>> lanes_;
  std::vector<protocol::Message> pending_;
  bool rebuilt_ = false;
  int runners_ = 0;

  // Last: destroyed (joined) first, while everything above still stands.
  context::Group tasks_;
};

}  // namespace vormel::acp_turns
