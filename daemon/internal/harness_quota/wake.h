// The root parent's quota wake loop: it watches every account's quota
// record and starts the account's child when the record falls due, so that
// readings go on while nobody is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"

namespace vormel::harness_quota {

struct WakeAccount {
  std::string Name;
  std::string RecordPath;
  // The record must belong to this uid (root's read); -1 reads it as the
  // caller's own file.
  std::int64_t UID = -1;
};

class Wake {
 public:
  std::function<std::vector<WakeAccount>()> Accounts;
  std::function<errors::Status(const context::Context& ctx, const std::string& account)> Ensure;
  std::function<gotime::Time()> Now;
  // How long Run waits; replaceable for tests (a fake clock's sleep).
  std::function<bool(const context::Context& ctx, std::chrono::nanoseconds d)> Sleep;

  // One pass; the time of the next pass that is needed.
  gotime::Time Pass(const context::Context& ctx);
  // Passes until ctx ends, each wait between 1 and 60 seconds.
  void Run(const context::Context& ctx);

 private:
  std::map<std::string, gotime::Time> started_;
};

}  // namespace vormel::harness_quota
