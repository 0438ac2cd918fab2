// What each account's broker is built with for messaging: the history store
// of its user root, the limits of the message-limit policy file, and the
// grant store over its standing and issued grants files, and where its link
// book is kept.
#include <unistd.h>

#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/message_history/message_history.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::daemon {

namespace {

// The account's home when it is this process's own user with an absolute
// home; root opens none of an account's grant files.
errors::Result<std::pair<std::string, std::int64_t>> OwnHome(std::string_view account) {
  // A failed lookup is wrapped with the quoted account name.
  auto user = osys::LookupUser(account);
  if (!user) {
    return errors::Fail(
        errors::Wrap(fmt::format("tenant/account: lookup user {}", gofmt::Quote(account)), user.error()));
  }
  const auto euid = static_cast<std::int64_t>(::geteuid());
  // The effective uid must equal the account's uid. A process running as root therefore gets an
  // error for every other account.
  if (static_cast<std::int64_t>(user->uid) != euid) {
    return errors::Fail(errors::New(fmt::format("tenant/account: {} is uid {}, not this child's user (euid {})",
                                                gofmt::Quote(account), user->uid, euid)));
  }
  // An empty or relative home is refused, so every path built from it below is absolute.
  if (user->home.empty() || user->home[0] != '/') {
    return errors::Fail(errors::New(fmt::format("tenant/account: uid {} has no absolute home", user->uid)));
  }
  return std::pair<std::string, std::int64_t>(user->home, static_cast<std::int64_t>(user->uid));
}

}  // namespace

// Returns a function that reads the limits afresh on each call. The uid stays -1 when the account
// cannot be looked up. The shared Last record lets all copies of the function remember the
// previous error text.
std::function<messages::Limits()> MessageLimitsFor(std::string account) {
  struct Last {
    std::mutex mu;
    std::string reason;
  };
  auto last = std::make_shared<Last>();
  return [account = std::move(account), last] {
    std::int64_t uid = -1;
    if (auto user = osys::LookupUser(account)) uid = static_cast<std::int64_t>(user->uid);
    const tenant::policy::MessageLimits got = tenant::policy::MessageLimitsFor(uid);
    const std::string reason = got.Err ? got.Err.Text() : std::string();
    {
      std::lock_guard lock(last->mu);
      // Warns only when a non-empty reason differs from the one seen last. A file that stays
      // broken logs once. A reason that clears and then comes back logs again, because a clean
      // read resets the stored reason to empty.
      if (reason != last->reason && !reason.empty()) {
        log::Warn("vormeld: message limit file ignored; the built-in limits apply",
                  {{"path", got.Path}, {"reason", reason}});
      }
      last->reason = reason;
    }
    // The five policy fields are passed through in this order into messages::Limits.
    return messages::Limits{got.InboxMessages, got.InboxBytes, got.PerMinute, got.PerHour, got.HistoryDays};
  };
}

messages::Config AccountMessageConfig(std::string account) {
  messages::Config cfg;
  // The history store is rooted at message_history::AccountDir(account).
  cfg.History = messages::StoreHistory(std::make_shared<message_history::Store>(message_history::AccountDir(account)));
  // Moved in last, because the history line above still needs the account name.
  cfg.Limits = MessageLimitsFor(std::move(account));
  return cfg;
}

// The standing file finds its home with OwnHome and prepares the user root before use. The issued
// file is grants.json in the user root, handed over together with the account's uid.
std::shared_ptr<access_policy::Store> AccountGrantStore(std::string account) {
  std::shared_ptr<access_policy::Standing> standing = access_policy::StandingFile::AccountStanding(
      account, [](std::string_view user) { return OwnHome(user); },
      [](std::string_view user, std::string_view home) -> errors::Status {
        if (auto root = paths::ReadyUserRoot(user, home); !root) return errors::Fail(root.error());
        return errors::Ok();
      });
  auto issued =
      std::make_shared<access_policy::IssuedFile>([account]() -> errors::Result<std::pair<std::string, std::int64_t>> {
        auto home = OwnHome(account);
        if (!home) return errors::Fail(home.error());
        if (auto root = paths::ReadyUserRoot(account, home->first); !root) return errors::Fail(root.error());
        auto path = paths::UserPathFor(account, home->first, {"grants.json"});
        if (!path) return errors::Fail(path.error());
        return std::pair<std::string, std::int64_t>(*path, home->second);
      });
  return std::make_shared<access_policy::Store>(std::move(standing), std::move(issued), nullptr);
}

// Same resolution as the issued grants, for links.json in the same user root. Because it goes
// through OwnHome, it fails whenever this process is not the account.
std::shared_ptr<link_book::File> AccountLinkFile(std::string account) {
  return std::make_shared<link_book::File>([account]() -> errors::Result<link_book::Location> {
    auto home = OwnHome(account);
    if (!home) return errors::Fail(home.error());
    if (auto root = paths::ReadyUserRoot(account, home->first); !root) return errors::Fail(root.error());
    auto path = paths::UserPathFor(account, home->first, {"links.json"});
    if (!path) return errors::Fail(path.error());
    return link_book::Location{*path, home->second};
  });
}

std::function<std::optional<std::string>()> AccountPromptDir(std::string account) {
  // Asked for every listed session: the account is looked up once it
  // resolves, not per row; a failed lookup is tried again next time.
  struct Memo {
    std::mutex mu;
    std::optional<std::string> dir;
  };
  auto memo = std::make_shared<Memo>();
  // The lock is held across the lookup, so concurrent callers wait for one lookup instead of
  // repeating it. Unlike the grant and link paths, the user root is not prepared here; only the
  // path is built.
  return [account, memo]() -> std::optional<std::string> {
    std::lock_guard lock(memo->mu);
    if (memo->dir) return memo->dir;
    auto home = OwnHome(account);
    if (!home) return std::nullopt;
    auto path = paths::UserPathFor(account, home->first, {"pty-prompt"});
    if (!path) return std::nullopt;
    memo->dir = *path;
    return memo->dir;
  };
}

}  // namespace vormel::daemon
