// The output ring of a session: the newest `capacity` bytes of everything
// the session's program wrote, kept in one fixed-size file ("scrollback")
// that is updated in place. Every byte ever appended has an offset in one
// growing space; the total is the next offset. Clients hand offsets back to
// be replayed from them, so the total survives reopening the file.
//
// File: a 64-byte header (magic "VRNG", version 1, capacity, total, CRC-32
// of the first 24 bytes, zeros), then exactly `capacity` data bytes; the
// byte at offset o lives at 64 + o mod capacity. Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::on_disk_ring {

inline constexpr std::int64_t kHeaderSize = 64;
inline constexpr std::int64_t kDefaultCapacity = 4 << 20;
inline constexpr std::string_view kMagic = "VRNG";
inline constexpr std::uint32_t kVersion = 1;

// Flushes the ring's file to stable storage (replaceable so tests can fail
// or count syncs). Defaults to fsync.
extern std::function<errors::Status(int fd)> syncFile;
// Writes all of data at the file position; 0 or the errno of the failure
// (replaceable so tests can fail one kind of write). Defaults to pwrite.
extern std::function<int(int fd, std::string_view data, std::int64_t off)> writeAt;
// Sets the file's size; 0 or the errno of the failure (replaceable so tests
// can stop a reset part way). Defaults to ftruncate.
extern std::function<int(int fd, std::int64_t size)> truncateTo;

// The capacity from VORMEL_SCROLLBACK_BYTES when set to a positive decimal
// integer, else 4 MiB.
std::int64_t capFromEnv();

struct Snapshot {
  std::string data;        // the bytes from start to the total
  std::int64_t start = 0;  // offset of data[0]
};

class Ring {
 public:
  // Opens or creates (mode 0600) the ring file. capacity <= 0 means the
  // environment's (capFromEnv); a valid file of another capacity is then
  // kept as it is until the next Reset. A corrupt or foreign header, or an
  // explicit capacity that differs, starts the ring afresh.
  static errors::Result<std::unique_ptr<Ring>> Open(std::string_view path, std::int64_t capacity);
  // Opens for reading only; the header must be valid.
  static errors::Result<std::unique_ptr<Ring>> OpenReadOnly(std::string_view path);

  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Appends p; returns p's length. A failed data write returns the error
  // and leaves the total where it was. When only the header rewrite fails
  // the bytes still count as written: they are in the file and the total is
  // advanced, and the next Sync republishes the header.
  errors::Result<std::size_t> Write(std::string_view p);
  std::int64_t Total() const;
  std::int64_t Cap() const;
  // The bytes from since (clamped into what the ring holds) to the total.
  // A failed read gives a shorter snapshot and a warning, never an error.
  Snapshot SnapshotSince(std::int64_t since) const;
  // Empties the ring (total 0), durably before the old data is discarded.
  errors::Status Reset();
  // Makes everything written so far durable; appends go on meanwhile.
  errors::Status Sync();
  errors::Status Close();

  const std::string& path() const { return path_; }

 private:
  Ring() = default;
  errors::Status writeHeaderLocked();
  errors::Status wipeDataLocked();
  errors::Status initLocked(bool held);  // held: the file holds a valid ring now
  errors::Status flushLocked();

  std::string path_;
  std::mutex flushMu_;     // serialises Sync and Close; taken before mu_
  mutable std::mutex mu_;  // every field below and every file access
  int fd_ = -1;
  std::int64_t cap_ = 0;
  std::int64_t total_ = 0;
  bool readOnly_ = false;
  std::int64_t wantCap_ = 0;
  bool dirty_ = false;
  std::uint64_t gen_ = 0;
  bool headerStale_ = false;
};

// The stored total without keeping the file open: a missing file or an
// unreadable or invalid header gives 0 (the capacity is not checked).
errors::Result<std::int64_t> ReadTotal(std::string_view path);

}  // namespace vormel::on_disk_ring
