// The output ring of a session: the newest `capacity` bytes of everything
// the session's program wrote, kept in one fixed-size file ("scrollback")
// that is updated in place. Every byte ever appended has an offset in one
// growing space; the total is the next offset. Clients hand offsets back to
// be replayed from them, so the total survives reopening the file.
//
// File: a 64-byte header (magic "VRNG", version 1, capacity, total, CRC-32
// of the first 24 bytes, then the bookkeeping below), then exactly
// `capacity` data bytes; the byte at offset o lives at 64 + o mod capacity.
// Integers are big-endian.
//
// Bookkeeping (bytes 28..63; all zero in files written before it existed,
// which read as "the newest min(total, capacity) bytes are held"):
//   28  u32  held, with the top bit set: how many bytes ending at the total
//            are intact. A write first lowers it on disk below what it is
//            about to overwrite, so a stop at any point never leaves a byte
//            claimed at an offset it was not written at.
//   32  i64  hole end and 40 i64 hole length: offsets [end - length, end)
//            were handed out by a writer that stopped before it stored
//            them; the held bytes older than the hole sit before it (the
//            length is a multiple of the capacity, so every byte keeps its
//            place). Replays never cross it.
//   48  i64  reserve: offsets below it may have been handed out (sent to a
//            client before they were stored). A writer that stops without
//            closing leaves it above the total; the next open continues the
//            offset space past it, so no offset ever names two bytes.
//   56  u32  epoch, raised by every reset, so a reader can tell.
//   60  u32  CRC-32 of bytes 0..59.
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
// Headers beyond these are refused as damaged: no capacity above 1 GiB is
// taken from a file (nor from the environment), and a total must leave the
// offset space room to grow without overflowing.
inline constexpr std::int64_t kMaxCapacity = std::int64_t{1} << 30;
inline constexpr std::int64_t kMaxTotal = std::int64_t{1} << 62;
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
// Reads up to n bytes at the file position; the count, fewer only at the
// end of the file, or -errno (replaceable so tests can run a writer between
// a reader's steps). Defaults to pread.
extern std::function<std::int64_t(int fd, char* p, std::size_t n, std::int64_t off)> readAt;

// The capacity from VORMEL_SCROLLBACK_BYTES when set to a positive decimal
// integer (at most kMaxCapacity), else 4 MiB.
std::int64_t capFromEnv();

struct Snapshot {
  std::string data;        // the bytes from start to the total
  std::int64_t start = 0;  // offset of data[0]
};

// Offsets [end - length, end) that a writer handed out but never stored.
struct Hole {
  std::int64_t end = 0;
  std::int64_t length = 0;
};

class Ring {
 public:
  // Opens or creates (mode 0600) the ring file. capacity <= 0 means the
  // environment's (capFromEnv); a valid file of another capacity is then
  // kept as it is until the next Reset. A corrupt or foreign header, one
  // whose capacity is not the file's size, or an explicit capacity that
  // differs, starts the ring afresh.
  static errors::Result<std::unique_ptr<Ring>> Open(std::string_view path, std::int64_t capacity);
  // Opens for reading only; the header must be valid and the file as long
  // as its capacity says.
  static errors::Result<std::unique_ptr<Ring>> OpenReadOnly(std::string_view path);

  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Makes sure the next n bytes' offsets are reserved on disk, so a writer
  // that hands bytes out (to a client) before it appends them never sees
  // those offsets reused after a stop. Cheap when already reserved.
  errors::Status Reserve(std::int64_t n);
  // Appends p; returns p's length. The total always grows by p's length,
  // since those offsets may already have been handed out: a failed data
  // write returns the error and leaves the ring holding nothing older than
  // the new total. When only the header rewrite fails the bytes count as
  // written, and the next Sync republishes the header.
  errors::Result<std::size_t> Write(std::string_view p);
  // The next offset. Of a read-only ring: as of the open or the last
  // snapshot.
  std::int64_t Total() const;
  std::int64_t Cap() const;
  // The bytes from since (clamped into what the ring holds intact and
  // after any hole) to the total: each byte is the one appended at its
  // offset. A read-only ring rereads the header around its read, so a
  // writer in another process never mixes old and new bytes into it. A
  // failed read gives an empty snapshot at the total and a warning, never
  // an error.
  Snapshot SnapshotSince(std::int64_t since) const;
  // Every intact byte held, in the order appended, ending at the total,
  // with the hole (if any) left out: for rebuilding a screen. start is the
  // total minus the length; a byte older than the hole appears hole.length
  // after its offset.
  Snapshot Held() const;
  // The hole among the bytes Held returns, or {0, 0}.
  Hole LastHole() const;
  // Empties the ring (total 0), durably before the old data is discarded.
  errors::Status Reset();
  // Makes everything written so far durable; appends go on meanwhile.
  errors::Status Sync();
  errors::Status Close();

  const std::string& path() const { return path_; }

 private:
  Ring() = default;
  // Writes the header from the fields; clean: no offset is handed out past
  // the total (a close), else the reserve stays ahead of it.
  errors::Status writeHeaderLocked(bool clean = false);
  errors::Status writeHeaderFieldsLocked(std::int64_t held, std::int64_t reserve);
  errors::Status wipeDataLocked();
  errors::Status initLocked(bool held);  // held: the file holds a valid ring now
  errors::Status flushLocked();
  errors::Status recoverLocked();
  std::int64_t OldestLocked() const;
  Snapshot ReadLocked(std::int64_t start, std::int64_t end, bool quiet = false) const;
  Snapshot ReadOnlySnapshot(std::int64_t since) const;

  std::string path_;
  std::mutex flushMu_;     // serialises Sync and Close; taken before mu_
  mutable std::mutex mu_;  // every field below and every file access
  int fd_ = -1;
  std::int64_t cap_ = 0;
  mutable std::int64_t total_ = 0;  // a read-only ring's moves with its snapshots
  std::int64_t held_ = 0;           // intact bytes ending at the total
  std::int64_t holeEnd_ = 0;
  std::int64_t holeLen_ = 0;
  std::uint32_t epoch_ = 0;
  std::int64_t heldOnDisk_ = 0;     // what the header on disk claims
  std::int64_t reserveOnDisk_ = 0;  // what the header on disk reserves
  std::int64_t reserved_ = 0;       // offsets below it may have been handed out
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
