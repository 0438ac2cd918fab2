// One extension's small store of string keys for one account, and the folder
// it retires the account's files into instead of deleting them. Runs in the
// account's own process; nothing keeps a handle open between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/channel/channel.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"

namespace vormel::extension::state {

extern const errors::Error ErrNotFound;       // "state: not found"
extern const errors::Error ErrRefused;        // "state: refused"
extern const errors::Error ErrBadParameters;  // "state: bad parameters"

// A path that lies outside the home, and the link inside the home that leads
// there when one was found. Its error wraps ErrRefused.
struct OutsideHome {
  std::string path, resolved, link, target;
  errors::Error ToError() const;
};

class Store {
 public:
  // Makes <home>/<UserDir>/<UserState>/<extension> (0700) and its parents.
  static errors::Result<Store> Open(std::string_view home, std::string_view extension, const channel::Names& names);

  errors::Result<std::map<std::string, std::string>> All() const;
  struct Found {
    std::string value;
    bool found = false;
  };
  errors::Result<Found> Get(std::string_view key) const;
  // Under an exclusive lock across processes: re-reads, replaces one key,
  // writes the whole file (flushed, renamed, folder flushed).
  errors::Status Set(std::string_view key, std::string_view value) const;
  // Moves one entry of the home to retired/<stamp>/<path under the home>.
  errors::Result<std::string> Retire(std::string_view path, gotime::Time now) const;

  const std::string& Dir() const { return dir_; }
  const std::string& Home() const { return home_; }
  const std::string& UserRoot() const { return user_root_; }
  std::string KeysPath() const { return dir_ + "/.vormel-keys.json"; }

 private:
  errors::Error CheckPlace(const std::string& p, const std::string& h) const;
  errors::Result<std::string> Retirable(std::string_view path) const;

  std::string dir_, home_, user_root_;
};

}  // namespace vormel::extension::state
