// The box's identity (fingerprint and name) as the register link records it
// in the configuration directory's "register" file, with the shape rules
// that every reader applies.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.h"

namespace vormel::box_identity {

struct Identity {
  std::string BoxFP;
  std::string BoxName;

  // The name, or fallback when there is none.
  std::string NameOr(std::string_view fallback) const;
  // This fingerprint with other's name when other names the same box with
  // a well-shaped name; otherwise this identity unchanged.
  Identity NamedBy(const Identity& other) const;

  bool operator==(const Identity&) const = default;

  VORMEL_JSON(Identity, "box_identity.Identity", json::F(&S::BoxFP, "box_fp", json::OmitEmpty),
              json::F(&S::BoxName, "box_name", json::OmitEmpty));
};

// ^[0-9a-f]{8,64}$
bool ValidFP(std::string_view fp);
// ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$
bool ValidName(std::string_view name);

struct ShapedResult {
  std::string fp;    // empty unless well-shaped
  std::string name;  // empty unless well-shaped
  bool ok = false;   // both well-shaped
};
ShapedResult Shaped(std::string_view fp, std::string_view name);

// "register" in the folder; both values or neither (a missing, undecodable
// or ill-shaped record is no identity).
Identity Read(std::string_view config_dir);
// Read of the system configuration directory.
Identity Current();

}  // namespace vormel::box_identity
