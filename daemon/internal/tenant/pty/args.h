// The holder's configuration and its argument list: the flag and value pairs
// after the verb `holder` that the per-account child and the Aqua host write
// and the holder reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::pty {

inline constexpr std::string_view kModeSpawn = "spawn";
inline constexpr std::string_view kModeReestablish = "reestablish";

struct holderCfg {
  std::string sid;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string term;
  std::string color_term;
  std::string lang;
  std::string mode{kModeSpawn};
  std::string holder_version;
  std::string shell;
  std::string fg;
  std::string bg;
  std::string cursor;
  bool aqua = false;
  bool aqua_downgrade = false;
  std::string opened_kind;
  std::string cwd;
  std::string data_dir;
  bool data_dir_given = false;

  bool operator==(const holderCfg&) const = default;
};

// The argument list without the verb: fourteen pairs always (empty values as
// empty arguments), then --cwd, --aqua-downgrade and --data-dir when set.
// Terminal values, colours and the opened kind pass the checks first.
std::vector<std::string> encodeHolderArgs(const holderCfg& cfg);
// Pairs are positional: a value that looks like a flag is still a value.
// On any error the configuration is all zero.
errors::Result<holderCfg> parseHolderArgs(const std::vector<std::string>& args);

// The values every start carries: id, size, mode, version, terminal.
holderCfg startCfg(std::string_view sid, tenant_types::WinSize size, std::string_view mode,
                   std::string_view holder_version, const tenant_types::TermEnv& env);

// "holder" and the encoded list of a start in the graphical login session.
std::vector<std::string> HolderArgs(std::string_view sid, tenant_types::WinSize size, bool reestablish,
                                    std::string_view holder_version, std::string_view shell,
                                    const tenant_types::TermEnv& env, const tenant_types::TermColors& colors,
                                    std::string_view opened_kind, std::string_view cwd);

// The terminal-value checks shared with the shell's environment.
std::string validateTerm(std::string_view term);
std::string validateColorTerm(std::string_view color_term);
std::string validateLang(std::string_view lang);

}  // namespace vormel::tenant::pty
