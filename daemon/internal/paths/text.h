// Small text helpers shared by the readers of the configuration directory's
// files: Go-compatible white-space trimming, field splitting and integer
// parsing, and a line scanner with a 64 KiB line limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::paths {

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the other White_Space characters).
std::string_view TrimSpace(std::string_view s);
// The runs of non-white-space text.
std::vector<std::string_view> Fields(std::string_view s);
// The fields joined by single blanks: every run of white space, line
// breaks included, becomes one space (for text kept on one line).
std::string OneLine(std::string_view s);
// A decimal integer with an optional sign that fits 64 bits, else nothing.
std::optional<int64_t> ParseInt(std::string_view s);
// ASCII digits only (no sign); nothing when empty, not all digits or past
// `max`. `above` is set when the text is all digits but exceeds `max`.
std::optional<int64_t> ParseWhole(std::string_view s, int64_t max, bool* above);

// Reads lines from an open descriptor the way the system's readers always
// have: "\n" ends a line, one trailing "\r" is dropped, a final line without
// "\n" counts, and a line of 64 KiB or more fails with ErrLineTooLong.
class LineScanner {
 public:
  // `path` only names the file in read errors; the descriptor stays owned by
  // the caller.
  LineScanner(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // For a descriptor the caller has seen to be a regular file: a read that
  // comes back short is its end, so a small file takes one read, not two.
  struct RegularFile {};
  LineScanner(int fd, std::string path, RegularFile) : fd_(fd), path_(std::move(path)), regular_(true) {}
  // The next line, or false at the end or on an error (see Err).
  bool Next(std::string& line);
  // The error that stopped the scan, or the empty error at a clean end.
  const errors::Error& Err() const { return err_; }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  bool regular_ = false;
  errors::Error err_;
};

extern const errors::Error ErrLineTooLong;  // "bufio.Scanner: token too long"

}  // namespace vormel::paths
