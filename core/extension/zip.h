// A zip, in memory or in a file, read entry by entry through its central
// directory: names, sizes and modes as the directory gives them (a local
// header's name is never used), the zip's own order, repeated names
// visible, each body checked against its CRC-32 and read through a limit so
// that no announced size decides how much is allocated. Stored and deflated
// entries, data descriptors and ZIP64 records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

struct z_stream_s;  // zlib's

namespace vormel::extension {

extern const errors::Error ErrZip;  // "zip"

struct ZipHeader {
  std::string name;
  std::uint32_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ...
  std::uint32_t perm = 0;  // the permission bits, 07777
  std::int64_t size = -1;  // the size the directory announces
};

// An entry's place in a zip's central directory: where its record starts
// and how many records come before it.
struct ZipPosition {
  std::uint64_t record = 0;
  std::uint64_t index = 0;
};

class ZipReader {
 public:
  // The bytes must outlive the reader.
  static errors::Result<ZipReader> Open(std::span<const std::uint8_t> zip);
  // A zip in an open file of size bytes (the caller keeps fd open for the
  // reader's life): only the central directory and what follows it are
  // held, read once here; entry data is read from the file as it is asked
  // for.
  //
  // With raw, the file is read once, from its start and forward only, and
  // raw is handed every byte of the zip exactly once and in order: those
  // before the directory as they are read, the rest from what Open held.
  // A caller that hashes them hashes the very bytes the directory and the
  // bodies came from. An entry that lies before what was already read, or
  // reaches into the directory, cannot be read so: it fails and the reader
  // is then Unordered. Finish reads what is left before the directory.
  static errors::Result<ZipReader> OpenFile(int fd, std::uint64_t size,
                                            std::function<void(std::string_view)> raw = nullptr);

  // The next entry's header, or false at the end of the directory.
  errors::Result<bool> Next(ZipHeader& out);
  // The current entry's body; more than limit bytes fail with "larger than
  // <limit> bytes" after producing limit + 1 of them. seen, when given, is
  // handed the body in stretches as they are produced, so that a caller can
  // hash it while it is still in cache; its view of a body that then fails
  // is to be dropped.
  errors::Result<std::string> Body(std::size_t limit, const std::function<void(std::string_view)>& seen = nullptr);
  // The current entry's body handed to sink in pieces and never held whole
  // (a stored entry's pieces are views into the zip or the reader's file
  // buffer, a deflated one's a buffer of the reader's); its size. A sink's
  // failure ends it with that error; more than limit bytes fail as Body
  // does. The size and CRC-32 are known only at the end, so what sink got
  // from a body that fails is to be dropped.
  errors::Result<std::uint64_t> Stream(std::size_t limit, const std::function<errors::Status(std::string_view)>& sink);

  // Where the next entry is in the directory: Seek to it later and Next
  // reads that entry, and those after it, again.
  ZipPosition Position() const { return {cd_pos_, seen_}; }
  errors::Status Seek(ZipPosition at);

  // A forward-only file reader that met an entry it could not read in
  // order (see OpenFile).
  bool Unordered() const;
  // A forward-only file reader: reads the rest of the zip, handing it to
  // raw, so that raw has seen the whole zip.
  errors::Status Finish();

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

 private:
  ZipReader();
  struct Current {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0, usize = 0, offset = 0;
  };
  struct File;
  struct Range {
    std::uint64_t at = 0, n = 0;
  };
  // Where the current entry's stored or compressed bytes are, its local
  // header checked; then those bytes handed to each in pieces.
  errors::Result<Range> Locate();
  errors::Status Pieces(Range r, const std::function<errors::Status(std::span<const std::uint8_t>)>& each);
  errors::Status StartInflate();
  struct InflateEnd {
    void operator()(z_stream_s* s) const;
  };
  // One inflater for every entry: its state and window are allocated once
  // per zip, not once per entry.
  std::unique_ptr<z_stream_s, InflateEnd> inflater_;
  std::span<const std::uint8_t> zip_;  // a zip in memory
  std::unique_ptr<File> file_;         // or one in a file
  // The directory's bytes, from the file offset dir_at_ on: all of the zip
  // in memory, what Open held of one in a file.
  std::span<const std::uint8_t> dir_;
  std::uint64_t dir_at_ = 0, size_ = 0;
  std::string out_;  // Stream's pieces of a deflated body
  std::uint64_t cd_start_ = 0, cd_pos_ = 0, cd_end_ = 0;
  std::uint64_t entries_ = 0, seen_ = 0;
  Current cur_;
  bool have_ = false;
};

}  // namespace vormel::extension
