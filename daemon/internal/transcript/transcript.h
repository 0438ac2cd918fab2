// An append-only, line-numbered history of text records on disk: the lines
// file P (each record and a newline), the index P.idx (8-byte origin, then
// one 8-byte big-endian offset per record) and, for terminal sessions, the
// time file P.times (16-byte checkpoints: next line number, Unix seconds).
//
// Readers in other processes open these files while the writer runs, so
// the order in which bytes reach the disk is part of the format: a record's
// bytes reach the lines file before its index entry, the lines file only
// grows between trims, and a trim publishes a new index by rename. A trim
// that drops much writes its discontinuity record over the end of the
// dropped lines and punches the rest out, so the kept lines stay where they
// are (entry 0 is then not at offset 0; the file has a hole before it); a
// small one rewrites the lines file too, before the index, by rename. A
// reader checks after its read that no trim was publishing meanwhile (the
// marker P.trim, the index's inode). Line numbers never change: a trim
// keeps the newest lines behind one discontinuity record and moves the
// origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/screen/model.h"

namespace vormel::transcript {

// "transcript: writer is closed"
extern const errors::Error ErrWriterClosed;

// The marker that opens every discontinuity record: a NUL byte and the text.
inline constexpr std::string_view kDiscontinuityMarker{"\0vormel-transcript-discontinuity:", 33};

std::string IndexPath(std::string_view path);
std::string TimesPath(std::string_view path);
std::string trimMarkerPath(std::string_view path);

// A record that marks a break in the history; never shown as output.
bool IsDiscontinuityLine(std::string_view line);
// Output that a writer lost: "<marker> N bytes of output were never recorded".
std::string DiscontinuityRecord(std::int64_t bytes);
// Output lost in an unknown amount.
std::string DiscontinuityRecordUnknown();
// What a trim dropped.
std::string DiscontinuityRecordTrimmed(std::int64_t lines, std::int64_t bytes);

// A line of n bytes as it costs inside a JSON reply (base64 string), at
// least 32.
std::int64_t WireCost(std::int64_t n);

// Past `above` bytes of lines, or of index, a trim keeps the lines that
// start within the last `keep` bytes, and no more of them than `keep` bytes
// of index hold. Tests shrink them; nothing else changes them.
struct TrimLimits {
  std::int64_t above = std::int64_t{256} << 20;
  std::int64_t keep = std::int64_t{128} << 20;
  // A trim that drops at least this many bytes leaves the kept lines where
  // they are and punches the dropped ones out (a hole at the front of the
  // lines file, its offsets unchanged); a smaller one rewrites the files.
  std::int64_t rewrite_below = std::int64_t{1} << 20;
  // Once the hole would reach past this offset, a trim rewrites the files
  // (the lines file's apparent size stays bounded).
  std::int64_t sparse_limit = std::int64_t{2} << 30;
};
extern TrimLimits trimLimits;

// A 4096-byte write buffer over a descriptor with Go's bufio semantics for
// counts: Write reports how many bytes it accepted (buffered or written).
// A failed flush keeps what was not written and retries it next time.
class BufWriter {
 public:
  static constexpr std::size_t kSize = 4096;
  BufWriter() = default;
  BufWriter(int fd, std::string path, std::int64_t pos, bool positioned)
      : fd_(fd), path_(std::move(path)), pos_(pos), positioned_(positioned) {}

  std::size_t Available() const { return kSize - n_; }
  std::size_t Buffered() const { return n_; }
  errors::Status Write(std::string_view p, std::size_t* accepted);
  errors::Status Flush();

 private:
  errors::Status writeOut(const char* p, std::size_t n, std::size_t* done);

  int fd_ = -1;
  std::string path_;
  std::int64_t pos_ = 0;     // file position of the next write (positioned files)
  bool positioned_ = false;  // pwrite at pos_ instead of appending
  char buf_[kSize];
  std::size_t n_ = 0;
};

class Writer {
 public:
  // Finishes or abandons an interrupted trim, opens (creating, mode 0600)
  // the lines file and the index, cuts the index at its first entry that
  // is not above the one before it or not inside the lines file (and a
  // torn final entry), and continues after the last entry kept.
  static errors::Result<std::unique_ptr<Writer>> Create(std::string_view path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The row rendered with SGR sequences (screen::EncodeLine).
  errors::Status AppendLine(std::span<const screen::Cell> row);
  // The same for a line the screen model hands its sink.
  errors::Status AppendLine(const screen::Line& line);
  // One record; it must not contain a newline (not checked).
  errors::Status AppendRecord(std::string_view text);
  // Hands buffered bytes to the files (lines first), no fsync.
  errors::Status Flush();
  // Flushes and fsyncs the lines file, then the index.
  errors::Status Sync();
  // Drops the oldest lines once the lines file or the index is over the
  // limit.
  errors::Status Trim();
  // Whether Trim would drop lines now.
  bool OverLimit() const;
  errors::Status Close();

  // The lines file and the index as they are open now, for SyncFiles
  // without the caller's lock (no Trim or Close may run meanwhile).
  struct Files {
    int lines = -1;
    int index = -1;
    std::string path;
  };
  Files OpenFiles() const { return Files{lines_, index_, path_}; }
  bool Closed() const { return closed_; }

  std::int64_t Size() const { return size_; }
  std::int64_t Lines() const { return count_; }
  std::int64_t Origin() const { return origin_; }
  const std::string& Path() const { return path_; }

 private:
  Writer() = default;
  errors::Status TrimInPlace(std::int64_t a, std::int64_t at, const std::string& record);
  errors::Status TrimRewrite(std::int64_t a, std::int64_t b, const std::string& record);
  errors::Status reopen();
  void closeFiles();
  errors::Result<std::uint64_t> entryAt(std::int64_t i) const;

  std::string path_;
  int lines_ = -1;
  int index_ = -1;
  BufWriter lw_;
  BufWriter iw_;
  std::int64_t size_ = 0;
  std::int64_t count_ = 0;
  std::int64_t origin_ = 0;
  std::int64_t base_ = 0;  // offset of entry 0: the lines file holds nothing before it
  bool punches_ = true;    // the file system frees a punched range
  bool closed_ = false;
  std::string encoded_;  // the line being appended, its storage reused
};

// Fsyncs the lines file, then the index: what a Flush handed them is
// durable once it returns. Appends may go on meanwhile.
errors::Status SyncFiles(const Writer::Files& files);

// The number of index entries whose offset lies below the lines size, read
// through the index descriptor (positioned reads only).
errors::Result<std::int64_t> LiveEntries(int index_fd, std::int64_t index_size, std::int64_t lines_size);

// Appends one checkpoint (line, unix seconds) to P.times in one write.
errors::Status AppendTimeCheckpoint(std::string_view path, std::int64_t line, std::int64_t unix_seconds);
// Keeps the checkpoints whose line is above the new origin.
errors::Status TrimTimeCheckpoints(std::string_view path, std::int64_t new_origin);
// The time of line x: that of the first checkpoint whose line is above x;
// 0 when there is none.
errors::Result<std::int64_t> TimeAt(int times_fd, std::int64_t times_size, std::int64_t line);

}  // namespace vormel::transcript
