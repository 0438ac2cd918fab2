// The invoking account and its data directory, for verbs that act on the
// account's own files without the daemon, and the enrolment of one of its
// device keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/gotime/gotime.h"

namespace vormel::offline_verbs {

// Replaceable (osys::Override): the real and effective uid, and the login
// name of a uid from the account database.
extern std::function<std::int64_t()> RealUID;
extern std::function<std::int64_t()> EffectiveUID;
extern std::function<errors::Result<std::string>(std::int64_t uid)> LoginOfUID;

// The real uid's account or, when running as root after sudo or doas, the
// account that elevated.
errors::Result<std::string> InvokingUser();

inline constexpr std::string_view kFromFlag = "flag";
inline constexpr std::string_view kFromBootUnit = "boot unit";
inline constexpr std::string_view kFromDefault = "euid default";

struct DataDir {
  std::string dir;
  std::string source;  // kFromFlag, kFromBootUnit or kFromDefault
};
// The flag's value (as given), else the --data-dir the installed boot unit
// passes, else the default data directory of the account this run is for.
errors::Result<DataDir> ResolveDataDir(std::string_view flag);

struct KeyName {
  std::string label;
  std::string device;
};
// The first word of a key line's comment as a label or a device name;
// `rejected` holds a first word that is neither.
struct LineName {
  std::string label;
  std::string device;
  std::string rejected;
};
LineName KeyLineName(std::string_view comment);
// The name of the first key line of key_text; a rejected word is reported
// on err and the key goes on without a name.
errors::Result<KeyName> KeyArgName(std::string_view key_text, std::FILE* err);

// Enrols the key (its text, or "@" and a file holding it) for the account
// under the data directory, admitted on first use; says so on out.
errors::Status EnrollKey(std::string_view data_dir, std::string_view account, std::string_view key_arg,
                         gotime::Time now, std::FILE* out, std::FILE* err);

}  // namespace vormel::offline_verbs
