// A tar reader that sees an archive exactly as the Go peers' archive/tar
// reader does: the same header formats (V7, USTAR, PAX, GNU, STAR), the same
// checks and errors, and the same member boundaries. Both ends must agree on
// where one member's data ends and the next header begins, or an archive can
// show one peer members the other never sees; so the members are decided
// here by their type flag as stored, not by a library's guess from the name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::archive {

// Go's archive/tar error texts.
extern const errors::Error ErrTarHeader;        // "archive/tar: invalid tar header"
extern const errors::Error ErrTarFieldTooLong;  // "archive/tar: header field too long"
extern const errors::Error ErrTarMissData;      // "archive/tar: sparse file references non-existent data"
extern const errors::Error ErrTarUnrefData;     // "archive/tar: sparse file contains unreferenced data"

struct TarHeader {
  char typeflag = 0;  // after Go's one rewrite: the old NUL flag becomes '0', or '5' for a name ending in "/"
  std::string name;
  std::string linkname;
  std::int64_t size = 0;  // the logical size (a sparse file's real size)
  std::int64_t mode = 0;
};

// A source that can hand back an error together with the last bytes of a
// read, as Go's readers do: Go's gzip reader returns the end of its stream
// (or a bad trailer) with the final bytes, and Go's tar reader judges a
// member cut short by that read at once. A TarReader whose reader also is a
// PairReader reads through ReadPair.
class PairReader {
 public:
  struct Got {
    std::size_t n = 0;
    errors::Error err;  // may come with n > 0
  };
  virtual ~PairReader() = default;
  virtual Got ReadPair(std::span<char> buf) = 0;
};

class TarReader final : public protocol::Reader {
 public:
  explicit TarReader(protocol::Reader& r);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, skipping what is left of the current one; errors::ErrEOF
  // at the end of the archive. Errors are sticky.
  errors::Result<TarHeader> Next();
  // The current member's data; errors::ErrEOF at its end (at once for
  // members that carry none, such as folders and links).
  errors::Result<std::size_t> Read(std::span<char> buf) override;

  struct FileReader;

 private:
  errors::Result<TarHeader> NextInner();

  std::unique_ptr<PairReader> own_;  // adapts a plain reader
  PairReader& r_;
  std::int64_t pad_ = 0;
  std::unique_ptr<FileReader> curr_;
  errors::Error err_;
  errors::Error pending_;  // came with the bytes of the last Read
};

}  // namespace vormel::archive
