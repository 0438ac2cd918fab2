/*
 * Checks device names, device roles and devices.label requests. Failures format the
 * ErrInvalidDevice errors in with %w, followed by the offending detail.
 */
#include "core/protocol/device_records.h"

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"

namespace vormel::protocol {

const errors::Error ErrInvalidDeviceName = errors::New("protocol: invalid device name");
const errors::Error ErrInvalidDeviceRole = errors::New("protocol: invalid device role");

errors::Status ValidateDevice(std::string_view name) {
  // Length is counted in bytes and checked before content; an empty name passes both checks.
  if (name.size() > MaxDeviceNameBytes) {
    return errors::Fail(
        gofmt::Errorf("%w: %d bytes exceeds %d", ErrInvalidDeviceName, name.size(), MaxDeviceNameBytes));
  }
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // Only these ASCII bytes pass, so any byte of a multi-byte UTF-8 character is refused. The
    // error reports it by hex value and index.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@';
    if (!ok) {
      return errors::Fail(gofmt::Errorf("%w: byte 0x%02x at index %d", ErrInvalidDeviceName, std::uint8_t(c), i));
    }
  }
  return errors::Ok();
}

errors::Status ValidateDeviceRole(std::string_view role) {
  // An exact match, so a role in another letter case fails.
  if (role == RoleOwner || role == RoleViewer) return errors::Ok();
  return errors::Fail(gofmt::Errorf("%w: %q (want %q or %q)", ErrInvalidDeviceRole, role, RoleOwner, RoleViewer));
}

errors::Status DevicesLabelRequest::Validate() const {
  // fp is checked first; the label check's error is wrapped under the verb name.
  if (fp.empty()) return errors::Fail(errors::New("proto: devices.label: fp is empty"));
  if (auto st = ValidateLabel(label); !st) {
    return errors::Fail(gofmt::Errorf("proto: devices.label: %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace vormel::protocol
