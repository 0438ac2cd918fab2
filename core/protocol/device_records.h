// Records of the device verbs: enrolled and pending keys, their approval,
// roles and labels, with the device-name and role checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidDeviceName;  // "protocol: invalid device name"
extern const errors::Error ErrInvalidDeviceRole;  // "protocol: invalid device role"

inline constexpr std::size_t MaxDeviceNameBytes = 64;

inline constexpr std::string_view RoleOwner = "owner";
inline constexpr std::string_view RoleViewer = "viewer";

// Empty, or at most 64 bytes of A-Z a-z 0-9 . _ - @
errors::Status ValidateDevice(std::string_view name);
// "owner" or "viewer".
errors::Status ValidateDeviceRole(std::string_view role);

struct EnrolledKey {
  std::string fp;
  std::string label;
  std::string device;
  std::string added_at;  // RFC 3339
  std::string role;      // "owner" or "viewer"

  VORMEL_JSON(EnrolledKey, "protocol.EnrolledKey", json::F(&S::fp, "fp"), json::F(&S::label, "label", json::OmitEmpty),
              json::F(&S::device, "device", json::OmitEmpty), json::F(&S::added_at, "added_at", json::OmitEmpty),
              json::F(&S::role, "role", json::OmitEmpty));
};

// A key that knocked and waits for approval.
struct PendingKey {
  std::string fp;
  std::string device;
  std::string first_seen;  // RFC 3339
  std::string last_seen;   // RFC 3339
  json::Int count = 0;     // knocks seen

  VORMEL_JSON(PendingKey, "protocol.PendingKey", json::F(&S::fp, "fp"), json::F(&S::device, "device", json::OmitEmpty),
              json::F(&S::first_seen, "first_seen"), json::F(&S::last_seen, "last_seen"), json::F(&S::count, "count"));
};

struct DevicesListResponse {
  bool ok = false;
  std::string error;
  std::vector<EnrolledKey> enrolled;
  std::vector<PendingKey> pending;

  VORMEL_JSON(DevicesListResponse, "protocol.DevicesListResponse", json::F(&S::ok, "ok"),
              json::F(&S::error, "error", json::OmitEmpty), json::F(&S::enrolled, "enrolled", json::OmitEmpty),
              json::F(&S::pending, "pending", json::OmitEmpty));
};

struct DevicesApproveRequest {
  std::string fp;
  std::string label;
  std::string role;

  VORMEL_JSON(DevicesApproveRequest, "protocol.DevicesApproveRequest", json::F(&S::fp, "fp"),
              json::F(&S::label, "label", json::OmitEmpty), json::F(&S::role, "role", json::OmitEmpty));
};

struct DevicesRoleRequest {
  std::string fp;
  std::string role;

  VORMEL_JSON(DevicesRoleRequest, "protocol.DevicesRoleRequest", json::F(&S::fp, "fp"), json::F(&S::role, "role"));
};

struct DevicesLabelRequest {
  std::string fp;
  std::string label;

  errors::Status Validate() const;

  VORMEL_JSON(DevicesLabelRequest, "protocol.DevicesLabelRequest", json::F(&S::fp, "fp"), json::F(&S::label, "label"));
};

struct DevicesRevokeRequest {
  std::string fp;

  VORMEL_JSON(DevicesRevokeRequest, "protocol.DevicesRevokeRequest", json::F(&S::fp, "fp"));
};

}  // namespace vormel::protocol
