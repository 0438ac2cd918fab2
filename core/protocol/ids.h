// Identifiers and naming rules shared by the protocol's records: ULIDs,
// harness project ids, harness names and references, canonical harness
// names, message refs, lifetimes and stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/errors.h"

namespace vormel::protocol {

// ULIDs: 26 Crockford base-32 characters for 48 bits of Unix milliseconds
// followed by 80 random bits. Ids of messages, drafts, grants, notices,
// notifications, permission requests and turns' messages.
//
// A new id for t: its milliseconds (low 48 bits), then 80 bits from the
// cryptographic random source. Ids made in the same millisecond are not
// ordered among themselves.
std::string NewID(std::chrono::system_clock::time_point t);
// The same, with the 10 random bytes given (for tests and callers that hold
// their own randomness).
std::string ULIDFromParts(std::uint64_t unix_ms, const unsigned char (&random)[10]);
// Exactly 26 upper-case alphabet characters, the first "0" to "7".
bool IsValidID(std::string_view id);

extern const errors::Error ErrHarnessRefEmptyPart;    // "protocol: harness reference has an empty part"
extern const errors::Error ErrHarnessRefControlByte;  // "protocol: harness reference has a control or non-ASCII byte"
extern const errors::Error ErrHarnessRefSlashes;      // "protocol: harness reference needs exactly one /"
extern const errors::Error ErrHarnessRefDotDot;       // "protocol: harness reference holds .."
extern const errors::Error ErrHarnessProjectUpper;    // "protocol: harness project id holds upper case"
extern const errors::Error ErrInvalidHarnessProject;  // "protocol: invalid harness project id"
extern const errors::Error ErrHarnessNameTooLong;     // "protocol: harness name is too long"
extern const errors::Error ErrInvalidHarnessName;     // "protocol: invalid harness name"

// A project id: a date as dddd-dd-dd, a dash and a lower-case slug of 1 to 80
// characters.
errors::Status ValidateHarnessProject(std::string_view project);

struct HarnessRef {
  std::string project;
  std::string name;
};

// project id "/" harness name, exactly one "/" and no "..".
errors::Result<HarnessRef> ParseHarnessRef(std::string_view ref);

// The canonical form of a harness kind or agent name (A-Z lowered), or
// nothing when the text is not one. Records must already carry the
// lower-case form: compare the result with what was given.
std::pair<std::string, bool> HarnessName(std::string_view text);

// A message ref: a project id, optionally "/" and a feature "NN" or
// "NN-slug". Its errors wrap no sentinel of their own; record validators
// wrap them with theirs.
errors::Status ValidateMessageRef(std::string_view ref);

// Lifetimes (ttl_s) of messages and notices: 0 to 604800 seconds.
inline constexpr std::int64_t MaxLifetime = 604800;

// "<sentinel>: ttl_s N outside 0..max" unless 0 <= ttl <= max.
errors::Status CheckLifetime(std::int64_t ttl, std::int64_t max, const errors::Error& sentinel);

}  // namespace vormel::protocol
