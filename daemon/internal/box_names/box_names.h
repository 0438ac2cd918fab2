// The machine-wide short name of the box, set by box admins and keyed by
// the box fingerprint, with an append-only log of every change, and the
// set of names the box is known by. The files live in the root-owned
// configuration folder: box_names (the table), box_names.log (the changes)
// and box_admins (who may change it, written by operators only).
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

extern const errors::Error ErrNotAdmin;           // "box_names: not a box admin"
extern const errors::Error ErrNoBoxFP;            // "box_names: this box has no fp yet (not registered with a gateway)"
extern const errors::Error ErrNotThisBox;         // "box_names: fp is not this box"
extern const errors::Error ErrShortNameShape;     // "box_names: short name must match ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$"
extern const errors::Error ErrShortNameCollides;  // "box_names: short name collides with another box name or an fp"
extern const errors::Error ErrNamesFile;          // "box_names: names file unreadable; refusing to overwrite it"

struct Names {
  std::string FP;
  std::string DefaultName;
  std::string ShortName;
  std::string BroadcastName;
  std::vector<std::string> Aliases;

  box_identity::Identity Identity() const { return {FP, DefaultName}; }
  bool operator==(const Names&) const = default;

  VORMEL_JSON(Names, "box_names.Names", json::F(&S::FP, "box_fp"), json::F(&S::DefaultName, "default_name"),
              json::F(&S::ShortName, "short_name"), json::F(&S::BroadcastName, "broadcast_name"),
              json::F(&S::Aliases, "aliases"));
};

struct SetRequest {
  std::string FP;
  std::string ShortName;
  VORMEL_JSON(SetRequest, "box_names.SetRequest", json::F(&S::FP, "box_fp"), json::F(&S::ShortName, "short_name"));
};

struct Actor {
  std::string User;
  std::string Device;
  VORMEL_JSON(Actor, "box_names.Actor", json::F(&S::User, "user"), json::F(&S::Device, "device_fp"));
};

struct AuditEntry {
  std::string At;
  Actor By;
  std::string FP;
  std::string FromFP;
  std::string From;
  std::string To;
  VORMEL_JSON(AuditEntry, "box_names.AuditEntry", json::F(&S::At, "at"), json::F(&S::By, "by"),
              json::F(&S::FP, "box_fp"), json::F(&S::FromFP, "from_fp", json::OmitEmpty), json::F(&S::From, "from"),
              json::F(&S::To, "to"));
};

// The short names by box fingerprint; entries of the wrong shapes are
// dropped. A missing file is an empty table; an unreadable one ErrNamesFile.
errors::Result<std::map<std::string, std::string>> ReadShortNames(std::string_view config_dir);

// Never fails: what cannot be read counts as absent.
Names Read(std::string_view config_dir);
bool IsAdmin(std::string_view config_dir, std::string_view user);
errors::Status RequireAdmin(std::string_view config_dir, std::string_view user);
errors::Result<Names> SetShortName(std::string_view config_dir, std::string_view user, std::string_view device_fp,
                                   std::string_view fp, std::string_view short_name);
// Moves the short name of old_fp to new_fp when the box's fp changed.
errors::Status FollowFP(std::string_view config_dir, std::string_view user, std::string_view device_fp,
                        std::string_view old_fp, std::string_view new_fp);

}  // namespace vormel::box_names
