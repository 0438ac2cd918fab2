// A session's notification files: notify_sent.jsonl (every notification
// its program raised), notify_delivered.jsonl (every delivery with its
// recipients) and created_by.json (who created the session, written once).
// The two line files are bounded: each append keeps at most the newest
// 1024 lines of the last 30 days.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/session_records.h"

namespace vormel::notify_store {

inline constexpr std::string_view kSentFile = "notify_sent.jsonl";
inline constexpr std::string_view kDeliveredFile = "notify_delivered.jsonl";
inline constexpr std::string_view kCreatorFile = "created_by.json";
inline constexpr std::size_t kMaxLines = 1024;
inline constexpr std::chrono::hours kMaxAge{720};

struct SentLine {
  std::string ID;
  std::string Code;
  std::string From;
  std::string Ref;
  std::string At;       // RFC 3339
  std::string Source;   // "auto" or "explicit"
  std::string Dropped;  // the rule it broke, when recorded but not sent
  std::string RawCode;
  std::string RawRef;

  bool operator==(const SentLine&) const = default;

  VORMEL_JSON(SentLine, "notify_store.SentLine", json::F(&S::ID, "id", json::OmitEmpty),
              json::F(&S::Code, "code", json::OmitEmpty), json::F(&S::From, "from", json::OmitEmpty),
              json::F(&S::Ref, "ref", json::OmitEmpty), json::F(&S::At, "at"), json::F(&S::Source, "source"),
              json::F(&S::Dropped, "dropped", json::OmitEmpty), json::F(&S::RawCode, "raw_code", json::OmitEmpty),
              json::F(&S::RawRef, "raw_ref", json::OmitEmpty));
};

struct Recipient {
  std::string Origin;
  std::string Route;
  std::string DeliveredAt;
  bool Watch = false;

  bool operator==(const Recipient&) const = default;

  VORMEL_JSON(Recipient, "notify_store.Recipient", json::F(&S::Origin, "origin", json::OmitEmpty),
              json::F(&S::Route, "route", json::OmitEmpty), json::F(&S::DeliveredAt, "delivered_at", json::OmitEmpty),
              json::F(&S::Watch, "watch", json::OmitEmpty));
};

struct DeliveryLine {
  std::string ID;
  std::string At;
  // Absent reads and writes as null, as a line of an older writer has it;
  // a delivery to nobody is a present, empty list: [].
  std::optional<std::vector<Recipient>> Recipients;

  bool operator==(const DeliveryLine&) const = default;

  VORMEL_JSON(DeliveryLine, "notify_store.DeliveryLine", json::F(&S::ID, "id"), json::F(&S::At, "at"),
              json::F(&S::Recipients, "recipients"));
};

// The delivery files as this process last wrote them. Every append
// rewrites the whole file, and decoding each kept line again costs several
// times the write itself; with a copy, an append to a file whose bytes are
// still the ones written last reuses the lines it kept. The bytes are
// compared, not the file's status: a same-size edit within one timestamp
// tick, or a new file on a reused inode, keeps every status field. At most
// one bounded file per folder is held; Retain drops the others.
class DeliveryCache {
 public:
  DeliveryCache();
  ~DeliveryCache();
  DeliveryCache(const DeliveryCache&) = delete;
  DeliveryCache& operator=(const DeliveryCache&) = delete;

  // Keeps the copies of these folders only.
  void Retain(const std::vector<std::string>& folders);
  // The number of folders held.
  std::size_t Size() const;

  struct File;

 private:
  friend struct CacheAccess;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const File>, std::less<>> files_;  // by file path
};

// Appends must not run concurrently for one file within a process; readers
// elsewhere see the old or the new file.
errors::Status AppendSent(std::string_view folder, std::chrono::system_clock::time_point now, const SentLine& line);
// Lines that do not decode are skipped.
errors::Result<std::vector<SentLine>> ReadSent(std::string_view folder);
// With a cache, the file's bytes and every outcome are the same as without.
errors::Status AppendDelivery(std::string_view folder, std::chrono::system_clock::time_point now,
                              const DeliveryLine& line, DeliveryCache* cache = nullptr);
errors::Result<std::vector<DeliveryLine>> ReadDeliveries(std::string_view folder);

// The first creator stays: a later call succeeds without touching the file.
errors::Status WriteCreator(std::string_view folder, std::string_view gateway, std::string_view gateway_fp,
                            std::string_view user, std::string_view sid, std::string_view kind);
// Nothing (and no error) when the file is missing.
errors::Result<std::optional<protocol::SessionCreator>> ReadCreator(std::string_view folder);

}  // namespace vormel::notify_store
