// Usage-quota readings of agents, one row per harness kind, as the quota
// updater stores them and `harness.quota` serves them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidHarnessQuota;  // "protocol: invalid harness quota"

inline constexpr std::size_t MaxQuotaWindows = 16;
inline constexpr std::size_t MaxQuotaRows = 32;

// One usage window of an agent (a five-hour window, a weekly one, ...).
struct QuotaWindow {
  std::string kind;
  std::string name;
  double percent = 0;  // share used, 0 or more
  std::string resets_at;
  std::string severity;
  std::optional<bool> active;
  std::string locked_reason;

  VORMEL_JSON(QuotaWindow, "protocol.QuotaWindow", json::F(&S::kind, "kind"), json::F(&S::name, "name"),
              json::F(&S::percent, "percent"), json::F(&S::resets_at, "resets_at", json::OmitEmpty),
              json::F(&S::severity, "severity", json::OmitEmpty), json::F(&S::active, "active", json::OmitEmpty),
              json::F(&S::locked_reason, "locked_reason", json::OmitEmpty));
};

struct HarnessQuota {
  std::string kind;       // ^[a-z0-9-]{1,32}$
  std::string transport;  // "pty" or "acp"
  std::string agent;
  std::string program;
  std::string version;
  std::string auth;  // signed_in, auth_required, not_installed, unknown
  std::string plan;
  std::string state;  // ok, not_logged_in, old_harness, timeout, failed, no_reader
  std::string reason;
  std::string source;  // "acp" or "reader"
  std::string measured_at;
  std::vector<QuotaWindow> windows;

  errors::Status Validate() const;

  VORMEL_JSON(HarnessQuota, "protocol.HarnessQuota", json::F(&S::kind, "kind"),
              json::F(&S::transport, "transport", json::OmitEmpty), json::F(&S::agent, "agent", json::OmitEmpty),
              json::F(&S::program, "program", json::OmitEmpty), json::F(&S::version, "version", json::OmitEmpty),
              json::F(&S::auth, "auth"), json::F(&S::plan, "plan", json::OmitEmpty), json::F(&S::state, "state"),
              json::F(&S::reason, "reason", json::OmitEmpty), json::F(&S::source, "source", json::OmitEmpty),
              json::F(&S::measured_at, "measured_at", json::OmitEmpty),
              json::F(&S::windows, "windows", json::OmitEmpty));
};

// harness.quota
struct HarnessQuotaRequest {
  bool refresh = false;
  std::string kind;  // only this kind; empty for all

  errors::Status Validate() const;

  VORMEL_JSON(HarnessQuotaRequest, "protocol.HarnessQuotaRequest", json::F(&S::refresh, "refresh", json::OmitEmpty),
              json::F(&S::kind, "kind", json::OmitEmpty));
};

struct HarnessQuotaResponse {
  std::string box;
  std::string user;
  std::string updated_at;
  std::string next_at;
  bool can_refresh = false;
  std::vector<HarnessQuota> harnesses;

  // The row count and every row; the other keys are not checked.
  errors::Status Validate() const;

  VORMEL_JSON(HarnessQuotaResponse, "protocol.HarnessQuotaResponse", json::F(&S::box, "box"), json::F(&S::user, "user"),
              json::F(&S::updated_at, "updated_at", json::OmitEmpty), json::F(&S::next_at, "next_at", json::OmitEmpty),
              json::F(&S::can_refresh, "can_refresh", json::OmitEmpty),
              json::F(&S::harnesses, "harnesses", json::EmptyNotNull));
};

}  // namespace vormel::protocol
