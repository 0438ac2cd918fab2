// Endpoint addresses: [[user@]box/]tag:name[~fingerprint], naming a session
// (s), a hosted harness (h), a device (d), a loop (l) or a quota kind (q).
// Pure functions of their input.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::protocol {

// In memory only; on the wire an address travels as its text.
struct Address {
  std::string User;  // empty when the text names none
  std::string Box;   // empty when the text names none
  std::string Tag;   // "s", "h", "d", "l" or "q"
  std::string Name;  // for "d" the label, without the fingerprint
  std::string FP;    // device fingerprint after "~" (tag "d" only)

  // The text form; a user without a box is not written. Parsing the text of
  // a parsed address gives the same address back.
  std::string String() const;

  bool operator==(const Address&) const = default;
};

extern const errors::Error ErrAddressEmptyPart;          // "protocol: address has an empty part"
extern const errors::Error ErrAddressTooLong;            // "protocol: address is too long"
extern const errors::Error ErrAddressBadByte;            // "protocol: address has a control or non-ASCII byte"
extern const errors::Error ErrAddressNoTag;              // "protocol: address has no known tag"
extern const errors::Error ErrInvalidAddressUser;        // "protocol: invalid address user"
extern const errors::Error ErrInvalidAddressBox;         // "protocol: invalid address box"
extern const errors::Error ErrInvalidAddressName;        // "protocol: invalid address name"
extern const errors::Error ErrInvalidDeviceFingerprint;  // "protocol: invalid device fingerprint"
extern const errors::Error ErrShortDeviceFingerprint;    // "protocol: device fingerprint prefix is shorter than 8"
extern const errors::Error ErrInvalidDeviceLabel;        // "protocol: invalid device label"
extern const errors::Error ErrCanonicalNeedsUserBox;     // "protocol: canonical address needs user@box"
extern const errors::Error ErrCanonicalDeviceNoFP;       // "protocol: canonical device address has no ~fingerprint"
extern const errors::Error ErrQuotaAddress;              // "protocol: a q: address names a quota, not an endpoint"

inline constexpr std::size_t MaxAddressLen = 256;

// The lenient parser: user and box are optional, a device may carry a
// fingerprint prefix of 8 or more characters.
errors::Result<Address> ParseAddress(std::string_view text);

// user@box required; a device address needs its whole SHA256 fingerprint.
errors::Result<Address> ParseCanonicalAddress(std::string_view text);

// "SHA256:" and exactly 43 characters of unpadded standard base64.
bool IsFullFingerprint(std::string_view fp);

// A device label: empty, or at most 32 bytes of A-Z a-z 0-9 . _ -
errors::Status ValidateLabel(std::string_view label);

// A target of a session verb: any lenient address except a quota kind.
errors::Status ValidateSessionTarget(std::string_view text);

}  // namespace vormel::protocol
