// ACP agents' permission requests relayed to the person who started the
// harness: one watcher per ACP harness long-polls the host's permission
// book and announces each newly open request as a message from the harness
// to its starter; the starter's permission reply is claimed (never a turn)
// and handed to the host as the answer. The request message is acked when
// answered and expired when the request closes.
//
// The package reaches the message desk, the harness hosts and the account's
// parties only through the interfaces of its Config.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::acp_permissions {

using TimePoint = std::chrono::system_clock::time_point;

class Desk {
 public:
  virtual ~Desk() = default;
  // Messages queued, delivered or read, in storage order.
  virtual std::vector<protocol::Message> OpenMessages() = 0;
  virtual errors::Result<protocol::MessageSendResponse> Send(const messages::Sender& sender,
                                                             const access_policy::Party& target,
                                                             protocol::MessageSendRequest req) = 0;
  virtual bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual errors::Status Answer(std::string_view harness, const spawn::PermissionAnswer& answer) = 0;
  virtual bool IsACP(std::string_view harness) = 0;
  virtual bool Live(std::string_view harness) = 0;
  // The book once its version differs from after (or the host's own poll
  // period ran out); deadline is how long a new request stays open.
  virtual errors::Result<spawn::PermissionSnapshot> Permissions(std::string_view harness, std::uint64_t after,
                                                                std::chrono::nanoseconds deadline) = 0;
  // The starter's address; empty when the record has none.
  virtual std::string StartedBy(std::string_view harness) = 0;
};

class Parties {
 public:
  virtual ~Parties() = default;
  // The harness's own sender identity; none while the account's own
  // addresses cannot be formed.
  virtual std::optional<messages::Sender> Harness(std::string_view harness) = 0;
  virtual errors::Result<access_policy::Party> Starter(std::string_view address) = 0;
};

struct AuditLine {
  std::string Event;
  std::string Harness;
  std::string Permission;
  std::string To;
  std::string Reason;
  bool operator==(const AuditLine&) const = default;
};

struct Config {
  std::shared_ptr<acp_permissions::Desk> Desk;
  std::shared_ptr<acp_permissions::Host> Host;
  std::shared_ptr<acp_permissions::Parties> Parties;
  std::function<void(const AuditLine&)> Audit;
  std::chrono::nanoseconds Deadline{0};    // 600 s
  std::chrono::nanoseconds RetryEvery{0};  // 500 ms
  std::chrono::nanoseconds ReadyWait{0};   // 2 s
  std::function<TimePoint()> Now;
};

// The refusal text of a failed answer; empty when there was none.
std::string AnswerRefusal(const errors::Status& answered);

class Manager {
 public:
  explicit Manager(Config cfg);
  // Stops and joins every watcher.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes sure a watcher runs for the harness; waits briefly for its first
  // poll.
  void Watch(std::string_view harness);
  // Takes a permission reply addressed to an ACP harness and answers the
  // request with it; false for every other message.
  bool Claim(const protocol::Message& m);
  void Stop();
  // True when every watcher ended within d.
  bool Wait(std::chrono::nanoseconds d);

 private:
  struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void Close();
  };

  void Run(const context::Context& ctx, const std::string& harness, const std::shared_ptr<Ready>& ready);
  void Apply(const std::string& harness, const spawn::PermissionSnapshot& snap);
  std::map<std::string, protocol::Message> RequestMessages(const std::string& harness);
  void Announce(const std::string& harness, const spawn::PermissionEntry& entry);
  errors::Status Send(const std::string& harness, const spawn::PermissionEntry& entry);
  std::string Refusal(const protocol::Message& m, std::string_view harness);
  void Audit(AuditLine line);

  Config cfg_;
  context::Context stop_;
  context::CancelFunc stop_cancel_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Ready>, std::less<>> watches_;
  std::set<std::string, std::less<>> announced_;
  int running_ = 0;

  // Last: destroyed (joined) first.
  context::Group tasks_;
};

}  // namespace vormel::acp_permissions
