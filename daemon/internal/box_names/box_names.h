// The names under which this box is known: the broadcast name from the
// register record and the machine-wide short name that box admins set in
// the configuration directory's "box_names" file. Only the reading side
// lives here so far.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "daemon/internal/box_identity/box_identity.h"

namespace vormel::box_names {

inline constexpr std::string_view kNamesFile = "box_names";

// "box_names: names file unreadable; refusing to overwrite it"
extern const errors::Error ErrNamesFile;

struct Names {
  std::string FP;
  std::string DefaultName;  // the short name when set, else the broadcast name
  std::string ShortName;
  std::string BroadcastName;
  std::vector<std::string> Aliases;

  box_identity::Identity Identity() const { return {FP, DefaultName}; }

  bool operator==(const Names&) const = default;

  VORMEL_JSON(Names, "box_names.Names", json::F(&S::FP, "box_fp"), json::F(&S::DefaultName, "default_name"),
              json::F(&S::ShortName, "short_name"), json::F(&S::BroadcastName, "broadcast_name"),
              json::F(&S::Aliases, "aliases"));
};

// The short names by box fingerprint; entries of the wrong shapes are
// dropped. A missing file is an empty table.
errors::Result<std::map<std::string, std::string>> ReadShortNames(std::string_view config_dir);

// Never fails: whatever cannot be read counts as absent; a box without a
// fingerprint has no names at all.
Names Read(std::string_view config_dir);

}  // namespace vormel::box_names
