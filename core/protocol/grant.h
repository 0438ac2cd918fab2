// Grants: an agent endpoint (a harness, a session, a loop, or every harness
// of a project) may reach a target (an endpoint or a whole project) for some
// kinds of reach until some point. Also the records of the grant verbs and
// of policy.check, and the refusal text naming the command that would allow
// a refused reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidGrant;  // "protocol: invalid grant"

inline constexpr std::size_t MaxGrantWhy = 512;

struct Grant {
  std::string id;                     // ULID
  std::optional<EndpointRef> issuer;  // absent for standing grants
  bool standing = false;              // read from the account's standing grants file
  std::string file_hash;              // SHA-256 of that file, lower-case hex
  std::string agent;                  // an address, or "h:<project>/*"
  std::string target;                 // an address, or "project:<id>"
  std::vector<std::string> kinds;     // text, read, start, end
  std::string until;                  // "project-end" or a stamp (requests: also a duration)
  std::string why;
  std::string at;
  std::string used_at;
  std::string revoked_at;

  VORMEL_JSON(Grant, "protocol.Grant", json::F(&S::id, "id"), json::F(&S::issuer, "issuer", json::OmitEmpty),
              json::F(&S::standing, "standing", json::OmitEmpty), json::F(&S::file_hash, "file_hash", json::OmitEmpty),
              json::F(&S::agent, "agent"), json::F(&S::target, "target"), json::F(&S::kinds, "kinds"),
              json::F(&S::until, "until"), json::F(&S::why, "why", json::OmitEmpty), json::F(&S::at, "at"),
              json::F(&S::used_at, "used_at", json::OmitEmpty), json::F(&S::revoked_at, "revoked_at", json::OmitEmpty));
};

// grant.new
struct GrantNewRequest {
  std::string agent;
  std::string target;
  std::vector<std::string> kinds;
  std::string until;
  std::string why;

  errors::Status Validate() const;

  VORMEL_JSON(GrantNewRequest, "protocol.GrantNewRequest", json::F(&S::agent, "agent"), json::F(&S::target, "target"),
              json::F(&S::kinds, "kinds", json::OmitEmpty), json::F(&S::until, "until", json::OmitEmpty),
              json::F(&S::why, "why", json::OmitEmpty));
};

struct GrantNewResponse {
  Grant grant;

  VORMEL_JSON(GrantNewResponse, "protocol.GrantNewResponse", json::F(&S::grant, "grant"));
};

// grant.list
struct GrantListResponse {
  std::optional<std::vector<Grant>> grants;  // an empty list is written []

  VORMEL_JSON(GrantListResponse, "protocol.GrantListResponse", json::F(&S::grants, "grants"));
};

// grant.revoke
struct GrantRevokeRequest {
  std::string id;

  VORMEL_JSON(GrantRevokeRequest, "protocol.GrantRevokeRequest", json::F(&S::id, "id"));
};

// policy.check: may `from` reach `to` for `kind` (a grant kind, "see" or
// "publish")?
struct PolicyCheckRequest {
  std::string from;
  std::string to;
  std::string kind;

  errors::Status Validate() const;

  VORMEL_JSON(PolicyCheckRequest, "protocol.PolicyCheckRequest", json::F(&S::from, "from"), json::F(&S::to, "to"),
              json::F(&S::kind, "kind"));
};

struct PolicyCheckResponse {
  bool allowed = false;
  std::string rule;    // the rule that decided
  std::string grant;   // the grant that allowed it
  std::string reason;  // why it was refused

  VORMEL_JSON(PolicyCheckResponse, "protocol.PolicyCheckResponse", json::F(&S::allowed, "allowed"),
              json::F(&S::rule, "rule"), json::F(&S::grant, "grant", json::OmitEmpty),
              json::F(&S::reason, "reason", json::OmitEmpty));
};

// Who may reach: an address that is no device (devices are people) and no
// quota, or "h:<project>/*" for every harness of a project.
errors::Status ValidateGrantAgent(std::string_view agent);
// What may be reached: "project:<id>" or an address.
errors::Status ValidateGrantTarget(std::string_view target);
// Empty, "project-end", a stamp, or a positive duration such as "90m".
errors::Status ValidateGrantUntil(std::string_view until);

// "agent A may not reach T — needs: vormel grant A TARGET --kinds K".
std::string PolicyRefusalText(std::string_view agent, std::string_view target, std::string_view kinds);

}  // namespace vormel::protocol
