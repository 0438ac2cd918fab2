// Notifications: the short coded pushes ("done", "error", ...) that a session
// raises, and the UTC stamp they carry. Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::notify {

// One of the eight notification codes below.
using Code = std::string;

inline constexpr std::string_view kCodeDone = "done";
inline constexpr std::string_view kCodeError = "error";
inline constexpr std::string_view kCodeBlockedQuestion = "blocked.question";
inline constexpr std::string_view kCodeBlockedPermission = "blocked.permission";
inline constexpr std::string_view kCodeBlockedAuth = "blocked.auth";
inline constexpr std::string_view kCodeReview = "review";
inline constexpr std::string_view kCodeGate = "gate";
inline constexpr std::string_view kCodeAnswered = "answered";  // needs a Ref

bool IsValidCode(std::string_view code);

// Whether ref is a project reference: a date, "-" and a slug, optionally
// followed by "/", two digits, "-" and a slug.
bool IsValidRef(std::string_view ref);

// Returned bare by Validate, so callers compare them directly.
extern const errors::Error ErrInvalidID;    // "notify: invalid id"
extern const errors::Error ErrInvalidCode;  // "notify: invalid code"
extern const errors::Error ErrInvalidFrom;  // "notify: invalid from"
extern const errors::Error ErrInvalidRef;   // "notify: invalid ref"
extern const errors::Error ErrInvalidAt;    // "notify: invalid at"

struct Notification {
  std::string ID;  // a ULID
  notify::Code Code;
  std::string From;  // account@host/first 8 hex digits of the session id
  std::string Ref;   // optional project reference
  std::string At;    // stamp of FormatAt

  // The first failing check's sentinel, unwrapped.
  errors::Status Validate() const;

  bool operator==(const Notification&) const = default;
};

// The notification stamp: the time in UTC as 2026-12-10T08:30:00Z, the
// fraction of the second dropped.
std::string FormatAt(std::chrono::system_clock::time_point t);

}  // namespace vormel::notify
