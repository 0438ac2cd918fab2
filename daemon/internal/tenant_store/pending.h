// The knock queue: keys that offered themselves for the account and wait
// for a person to approve them, in `pending.json` beside the key file.
// Entries live 24 hours after their latest knock; at most 32 are kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/json/time.h"

namespace vormel::tenant_store {

extern const errors::Error ErrPendingFull;  // "tenant_store: pending knock queue full"

inline constexpr std::int64_t kPendingWindowSeconds = 24 * 60 * 60;
inline constexpr std::size_t kPendingLimit = 32;

struct Pending {
  std::string FP;
  std::string Pubkey;
  std::string Device;
  gotime::Time FirstSeen;
  gotime::Time LastSeen;
  json::Int Count = 0;

  VORMEL_JSON(Pending, "tenant_store.Pending", json::F(&S::FP, "fp"), json::F(&S::Pubkey, "pubkey"),
              json::F(&S::Device, "device", json::OmitEmpty), json::F(&S::FirstSeen, "first_seen"),
              json::F(&S::LastSeen, "last_seen"), json::F(&S::Count, "count"));
};

struct pendingFile {
  std::vector<Pending> Entries;
  VORMEL_JSON(pendingFile, "tenant_store.pendingFile", json::F(&S::Entries, "entries"));
};

errors::Status RecordPending(std::string_view data_dir, std::string_view name, std::string_view key_text,
                             std::string_view device, gotime::Time now);
// Live entries, newest knock first.
errors::Result<std::vector<Pending>> ListPending(std::string_view data_dir, std::string_view name, gotime::Time now);
errors::Result<Pending> FindPending(std::string_view data_dir, std::string_view name, std::string_view fp,
                                    gotime::Time now);
errors::Result<Pending> TakePending(std::string_view data_dir, std::string_view name, std::string_view fp,
                                    gotime::Time now);
errors::Status RemovePending(std::string_view data_dir, std::string_view name, std::string_view fp, gotime::Time now);

}  // namespace vormel::tenant_store
