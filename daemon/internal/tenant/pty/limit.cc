/*
 * Decides whether an account may open another session by comparing the per-uid session limit from
 * the policy files with the account's live sessions plus its open harness attaches. The attach
 * count comes from a per-account callback registered by SetOpenHarnessStreams and kept in a
 * mutex-guarded map. Live sessions come from countLiveSessions, a replaceable function that
 * defaults to session::CountLive. The file also dials a harness record's socket under a ten-second
 * timeout.
 */
#include "daemon/internal/tenant/pty/limit.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/session/listing.h"

namespace vormel::tenant::pty {

const errors::Error ErrLiveSessionCeiling = errors::New("tenant/pty: live session ceiling reached");
const errors::Error ErrAccessLimit = errors::New("access limit");

namespace {

struct Counters {
  std::mutex mu;
  // The shared_ptr lets a reader copy the callback out under the lock and call it after unlocking,
  // even if the entry is replaced meanwhile. std::less<> lets find take a string_view.
  std::map<std::string, std::shared_ptr<std::function<int()>>, std::less<>> by_account;
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

std::function<errors::Result<int>(std::string_view, std::string_view)> countLiveSessions = session::CountLive;

void SetOpenHarnessStreams(std::string_view account, std::function<int()> count) {
  auto fn = std::make_shared<std::function<int()>>(std::move(count));
  std::lock_guard l(counters().mu);
  // A later registration for the same account replaces the earlier callback.
  counters().by_account[std::string(account)] = std::move(fn);
}

int openHarnessStreams(std::string_view account) {
  std::shared_ptr<std::function<int()>> fn;
  {
    std::lock_guard l(counters().mu);
    auto it = counters().by_account.find(account);
    if (it != counters().by_account.end()) fn = it->second;
  }
  // Called without the map's lock: the broker's count takes its own.
  return fn && *fn ? (*fn)() : 0;
}

std::string accessCountText(int live, int attaches) {
  // The attach count appears in the text only when it is nonzero.
  if (attaches != 0) return gofmt::Sprintf("%d live sessions and %d open harness attaches", live, attaches);
  return gofmt::Sprintf("%d live sessions", live);
}

errors::Status refuseAtAccessCount(std::string_view account, std::int64_t uid, std::string_view exclude,
                                   const errors::Error& base) {
  policy::LimitAnswer limit = policy::SessionLimitAt(policy::CurrentFiles().session_limit, uid);
  // A limit of 0 means no limit, so nothing is counted.
  if (limit.limit == 0) return errors::Ok();
  auto live = countLiveSessions(account, exclude);
  if (!live) return errors::Fail(gofmt::Errorf("tenant/pty: count live sessions: %w", live.error()));
  int attaches = openHarnessStreams(account);
  // Example: with limit 3, two live sessions and one attach, 2+1 is not below 3, so the request is
  // refused.
  if (std::int64_t(*live) + attaches < limit.limit) return errors::Ok();
  errors::Error refusal =
      gofmt::Errorf("%w: %s, limit %d (%s); to change it, as root set '%d <n>' in %s (0 = no limit)", base,
                    accessCountText(*live, attaches), limit.limit, limit.source, uid, limit.path);
  // When the limit file had an error, the refusal also names that path as ignored.
  if (limit.err) refusal = gofmt::Errorf("%w; %s ignored: %v", refusal, limit.path, limit.err);
  return errors::Fail(refusal);
}

errors::Status RefuseAboveAccessLimit(std::string_view account) {
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  // An empty exclude leaves every session in the count.
  return refuseAtAccessCount(account, user->UID, "", gofmt::Errorf("%w reached", ErrAccessLimit));
}

errors::Result<spawn::Conn> DialHarnessRecord(std::string_view folder) {
  std::string sock(folder);
  // Both "/r/rec" and "/r/rec/" become "/r/rec/sock".
  if (sock.empty() || sock.back() != '/') sock += '/';
  sock += "sock";
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  auto fd = osys::DialUnix(sock, ctx);
  cancel();
  if (!fd) return errors::Fail(fd.error());
  return spawn::Conn(*fd);
}

}  // namespace vormel::tenant::pty
