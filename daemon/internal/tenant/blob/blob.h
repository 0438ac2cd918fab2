// The account's upload tree: pasted and uploaded files, resumable parts with
// their records, and folder uploads staged member by member and renamed into
// place. Runs in the account's own child, as the account. Every folder below
// the tree root is entered through descriptors without following a link, so
// a link planted anywhere below the root stops the write before anything is
// written through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::tenant::blob {

inline constexpr std::int64_t kBlobMaxBytes = 10485760;            // one WriteBlob
inline constexpr std::int64_t kAppendMaxBytes = 2147483648LL;      // one append writer
inline constexpr std::int64_t kMemberMaxBytes = 104857600;         // one folder member
inline constexpr std::int64_t kTenantCeilingBytes = 8589934592LL;  // the whole tree
inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kPartRecordMaxBytes = 4096;

// ---- Whole blobs ----

// Stores data under name (a plain name below uploads/, uploads/<date>/<name>
// or a paste destination below .tmp/) through a synced temporary file that
// is renamed into place.
errors::Status WriteBlob(const context::Context& ctx, std::string_view user, std::string_view name,
                         std::span<const std::uint8_t> data);

// ---- Resumable parts (.parts/<stem>.part and .parts/<stem>.json) ----

// A writer appending to the part, which must be exactly offset bytes long;
// offset 0 creates or empties it.
errors::Result<std::unique_ptr<spawn::WriteCloser>> AppendBlob(const context::Context& ctx, std::string_view user,
                                                               std::string_view dest, std::string_view part,
                                                               std::int64_t offset);
// Moves the part onto dest.
errors::Status FinalizeBlob(std::string_view user, std::string_view dest, std::string_view part);
errors::Status RemovePart(std::string_view user, std::string_view part);
// 0 for a missing part.
errors::Result<std::int64_t> PartSize(std::string_view user, std::string_view part);
// Empty for a missing record.
errors::Result<spawn::Bytes> ReadPartRecord(std::string_view user, std::string_view part);
errors::Status WritePartRecord(std::string_view user, std::string_view part, std::span<const std::uint8_t> data);
errors::Status RemovePartRecord(std::string_view user, std::string_view part);

// ---- Folder uploads (staged below uploads/ as .<name>.part) ----

// A writer for one member of the staged folder base; a folder member's
// writer carries no bytes and only makes the folders.
errors::Result<std::unique_ptr<spawn::WriteCloser>> ExtractMember(const context::Context& ctx, std::string_view user,
                                                                  std::string_view base, std::string_view rel,
                                                                  bool is_dir);
// Moves the staged folder to uploads/<final>; an existing final name refuses.
errors::Status RenameDir(std::string_view user, std::string_view base, std::string_view final_name);
// Removes the staged folder and everything in it; a missing one is success.
errors::Status RemoveDir(std::string_view user, std::string_view base);

// ---- Name rules ----

errors::Status ValidateBlobFilename(std::string_view name);
errors::Status ValidatePartName(std::string_view part);
errors::Status ValidateArchiveBase(std::string_view base);
errors::Status ValidateArchiveRel(std::string_view rel);
errors::Status ValidateArchiveFinalName(std::string_view final_name);

// ---- The tree and its ceiling ----

// Where the account's upload tree lies, checked when it is shared.
struct Tree {
  std::string root;
  bool shared = false;

  mode_t DirMode() const { return shared ? 0755 : 0700; }
  mode_t FileMode() const { return shared ? 0644 : 0600; }
};
errors::Result<Tree> TenantTree(const account::ResolvedUser& user);

// Bytes of regular files below uploads, .parts and .tmp of the root.
errors::Result<std::int64_t> TenantBlobUsage(std::string_view root);
// Refuses when that usage is at or above kTenantCeilingBytes.
errors::Status RefuseAboveTenantCeiling(std::string_view root);

// ---- The bounded writer every upload path writes through ----

class TenantWriter final : public spawn::WriteCloser {
 public:
  // fd < 0: a folder member, which takes no bytes.
  TenantWriter(context::Context ctx, int fd, std::string name, std::string label, std::int64_t max);
  ~TenantWriter() override;
  TenantWriter(const TenantWriter&) = delete;
  TenantWriter& operator=(const TenantWriter&) = delete;

  // All of data, or the first failure (which sticks). A write that would
  // take the count past max writes nothing.
  errors::Status Write(std::string_view data) override;
  // fsync and close; a second close answers the first one's result.
  errors::Status Close() override;

  std::int64_t written() const { return written_; }

 private:
  errors::Error Fail(errors::Error e);

  context::Context ctx_;
  int fd_;
  std::string name_;
  std::string label_;
  std::int64_t max_;
  std::int64_t written_ = 0;
  errors::Error failed_;
  bool closed_ = false;
};

}  // namespace vormel::tenant::blob
