// Files dropped through the PTY stream itself: blob frames (header, data,
// end) are assembled in memory, the destination name checked, the whole
// file handed to the blob writer and acknowledged. Nothing reaches the disk
// unless the whole file arrived with its declared size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::pty_serve {

// Writes one whole file into the account's upload tree.
using BlobWriter =
    std::function<errors::Status(const context::Context& ctx, std::string_view name, std::string_view data)>;

inline constexpr std::uint32_t kMaxBlob = 10 * 1024 * 1024;

// The destination check of PTY blob drops ("pty_serve: ..." texts).
errors::Status ValidateBlobFilename(std::string_view name);

class BlobAssembler {
 public:
  // One blob frame's payload; acknowledgements go to client (write errors
  // ignored). writer may be empty: ends are then refused.
  void Feed(const context::Context& ctx, protocol::Writer& client, const BlobWriter& writer, std::string_view payload);
  bool Active() const { return active_; }

 private:
  void Fail(protocol::Writer& client, std::string_view message);
  void Idle();

  bool active_ = false;
  std::string name_;
  std::uint32_t declared_ = 0;
  std::string data_;
};

}  // namespace vormel::pty_serve
