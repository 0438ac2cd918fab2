// The two places grants live: the standing grants file the account's user
// writes by hand (~/.config/vormel/grants, one grant command a line) and the
// issued grants file the grant store keeps (grants.json under the user
// root). Both are read with the owned-file read; a refused file means none
// of its grants apply, and the log says why once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/grant.h"

namespace vormel::access_policy {

extern const errors::Error ErrStandingFileRefused;  // "access_policy: standing grants file refused"
extern const errors::Error ErrStandingLine;         // "access_policy: standing grant line"
extern const errors::Error ErrIssuedFileRefused;    // "access_policy: issued grants file refused"

inline constexpr std::size_t kStandingMaxBytes = 65536;
inline constexpr std::size_t kIssuedMaxBytes = 1048576;

// An empty list becomes text and read; runs of equal neighbours become one.
std::vector<std::string> KindsOrDefault(const std::vector<std::string>& kinds);

// ---- Standing grants ----

class Standing {
 public:
  virtual ~Standing() = default;
  virtual std::vector<protocol::Grant> Grants() = 0;
};

// (home, uid) of an account.
using HomeLookup = std::function<errors::Result<std::pair<std::string, std::int64_t>>(std::string_view user)>;
// Whether the account's files may be read now.
using ReadyCheck = std::function<errors::Status(std::string_view user, std::string_view home)>;

// The grant requests of a standing grants file, in file order.
errors::Result<std::vector<protocol::GrantNewRequest>> ParseStanding(std::string_view content);

// The account's standing grants file, re-read whenever its stat signature
// (or its folder's mode and owner) changes.
class StandingFile final : public Standing {
 public:
  static std::unique_ptr<StandingFile> AccountStanding(std::string_view user, const HomeLookup& home, ReadyCheck ready);
  std::vector<protocol::Grant> Grants() override;
  errors::Error Err();

 private:
  struct Sig {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtim = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    mode_t dir_mode = 0;
    uid_t dir_uid = 0;
    bool operator==(const Sig&) const = default;
  };
  StandingFile() = default;
  void Refresh();
  void Report();

  std::string path_;
  std::int64_t uid_ = -1;
  std::function<errors::Status()> ready_;
  std::mutex mu_;
  Sig sig_;
  bool cached_ = false;
  std::vector<protocol::Grant> grants_;
  errors::Error err_;
  std::string logged_;
};

// ---- Issued grants ----

class Issued {
 public:
  virtual ~Issued() = default;
  virtual errors::Status Discard() = 0;
  virtual std::vector<protocol::Grant> Load() = 0;
  virtual errors::Status Save(const std::vector<protocol::Grant>& grants) = 0;
};

// (path, account uid) of the issued grants file.
using Locate = std::function<errors::Result<std::pair<std::string, std::int64_t>>()>;

class IssuedFile final : public Issued {
 public:
  explicit IssuedFile(Locate locate) : locate_(std::move(locate)) {}
  // The valid grants, or none (a refusal is logged, a missing file is not).
  std::vector<protocol::Grant> Load() override;
  errors::Status Save(const std::vector<protocol::Grant>& grants) override;
  errors::Status Discard() override;

 private:
  Locate locate_;
};

// The checks of one issued grant as the file holds it.
errors::Status ValidIssued(const protocol::Grant& grant);

}  // namespace vormel::access_policy
