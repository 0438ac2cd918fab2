// An account's grant store: the grants persons of the account issued (kept
// in the issued grants file) beside the standing grants of the account's
// own file, and the one place where access is decided and grants are
// issued, used, revoked and ended.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/grant.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/access_policy/grants_file.h"

namespace vormel::access_policy {

extern const errors::Error ErrOnlyPersonGrants;  // "only a person can grant"
extern const errors::Error ErrGrantNotFound;     // "grant not found"
extern const errors::Error
    ErrStandingGrantEnds;  // "a standing grant ends only when its line leaves ~/.config/vormel/grants"
extern const errors::Error ErrUntilNotFuture;    // "grant until is not in the future"
extern const errors::Error ErrGrantNotRecorded;  // "grant not issued: it could not be recorded"
extern const errors::Error
    ErrEndNotRecorded;  // "grant ended now, but the end could not be recorded: it may return at vormeld restart"

// What a revocation or a project end did.
struct Removal {
  std::vector<protocol::Grant> Ended;    // each with revoked_at set
  std::vector<protocol::Grant> Dropped;  // issued grants lost from disk, still in force until restart
  // Set when the ended grants could be neither saved nor dropped from disk:
  // they have ended here but may return at restart. Ended still names them,
  // so the end is audited and recorded all the same.
  errors::Error NotRecorded;
};

class Store {
 public:
  // Any of standing, file and clock may be empty (no standing grants, no
  // file, the system clock).
  Store(std::shared_ptr<Standing> standing, std::shared_ptr<Issued> file, Clock clock);

  Decision Decide(std::string_view kind, const Party& from, const Party& to);
  // Decide, and record the use of the issued grant that allowed it.
  Decision Use(std::string_view kind, const Party& from, const Party& to);
  errors::Result<protocol::Grant> Issue(const Party& issuer, const protocol::GrantNewRequest& req);
  errors::Result<Removal> Revoke(const Party& party, std::string_view id);
  errors::Result<Removal> EndProject(std::string_view project);
  // Every live grant for a person; for anyone else those whose agent it is.
  std::vector<protocol::Grant> List(const Party& party);

 private:
  std::vector<protocol::Grant> Live();
  std::vector<protocol::Grant> StandingGrants();
  errors::Status Save(const std::vector<protocol::Grant>& grants);
  errors::Result<Removal> SaveRemoval(std::vector<protocol::Grant> ended);

  std::mutex mu_;
  std::vector<protocol::Grant> issued_;
  std::shared_ptr<Standing> standing_;
  std::shared_ptr<Issued> file_;
  Clock now_;
};

}  // namespace vormel::access_policy
