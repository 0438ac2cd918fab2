// A session's main record, meta.json, the backend's listing row built from
// it, and the write-once one-line files "creator" and "project" of a
// session folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/shell/shell.h"
#include "daemon/internal/session_statistics/session_statistics.h"

namespace vormel::session_metadata {

inline constexpr std::string_view kStatusLive = "live";
inline constexpr std::string_view kStatusExited = "exited";
inline constexpr std::string_view kStatusClosed = "closed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

inline constexpr std::size_t kMaxLineFile = 256;

// The foreground program a session was resumed into.
struct ResumedFG {
  json::Int PID = 0;
  std::int64_t Start = 0;
  bool operator==(const ResumedFG&) const = default;
  VORMEL_JSON(ResumedFG, "session_metadata.ResumedFG", json::F(&S::PID, "pid"), json::F(&S::Start, "start"));
};

// meta.json. Times are Unix seconds.
struct Meta {
  std::string Sid;
  std::string Name;
  std::string NameSource;  // "user" or "auto"
  std::int64_t CreatedAt = 0;
  std::int64_t LastAttachedAt = 0;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Shell;
  std::string ShellChosen;
  std::string ShellKind;
  std::string ShellName;
  std::string ShellVersion;
  std::string Cwd;
  std::string Status;  // live, exited, closed or interrupted
  json::Int ExitCode = 0;
  std::int64_t ExitAt = 0;
  std::int64_t StoppedAt = 0;
  std::int64_t BytesTotal = 0;
  json::Int HolderPID = 0;
  json::Int LeaderPID = 0;
  std::string HolderVersion;
  std::int64_t InterruptedAt = 0;
  std::string ForegroundCmd;
  std::string Term;
  std::string ColorTerm;
  std::string Lang;
  std::string FG;
  std::string BG;
  std::string Cursor;
  bool Aqua = false;
  bool AquaDowngraded = false;
  std::string OpenedKind;
  std::optional<session_metadata::ResumedFG> ResumedFG;

  // The recognised shell, or the empty identity when ShellName is empty.
  shell::Identity ShellIdentity() const;
  // Who named the session: empty without a name; records from before the
  // source was kept count as named by the user.
  std::string EffectiveNameSource() const;

  bool operator==(const Meta&) const = default;

  VORMEL_JSON(Meta, "session_metadata.Meta", json::F(&S::Sid, "sid"), json::F(&S::Name, "name", json::OmitEmpty),
              json::F(&S::NameSource, "name_source", json::OmitEmpty), json::F(&S::CreatedAt, "created_at"),
              json::F(&S::LastAttachedAt, "last_attached_at", json::OmitEmpty),
              json::F(&S::Cols, "cols", json::OmitEmpty), json::F(&S::Rows, "rows", json::OmitEmpty),
              json::F(&S::Shell, "shell", json::OmitEmpty), json::F(&S::ShellChosen, "shell_chosen", json::OmitEmpty),
              json::F(&S::ShellKind, "shell_kind", json::OmitEmpty),
              json::F(&S::ShellName, "shell_name", json::OmitEmpty),
              json::F(&S::ShellVersion, "shell_version", json::OmitEmpty), json::F(&S::Cwd, "cwd", json::OmitEmpty),
              json::F(&S::Status, "status"), json::F(&S::ExitCode, "exit_code", json::OmitEmpty),
              json::F(&S::ExitAt, "exit_at", json::OmitEmpty), json::F(&S::StoppedAt, "stopped_at", json::OmitEmpty),
              json::F(&S::BytesTotal, "bytes_total", json::OmitEmpty),
              json::F(&S::HolderPID, "holder_pid", json::OmitEmpty),
              json::F(&S::LeaderPID, "leader_pid", json::OmitEmpty),
              json::F(&S::HolderVersion, "holder_version", json::OmitEmpty),
              json::F(&S::InterruptedAt, "interrupted_at", json::OmitEmpty),
              json::F(&S::ForegroundCmd, "foreground_cmd", json::OmitEmpty), json::F(&S::Term, "term", json::OmitEmpty),
              json::F(&S::ColorTerm, "color_term", json::OmitEmpty), json::F(&S::Lang, "lang", json::OmitEmpty),
              json::F(&S::FG, "fg", json::OmitEmpty), json::F(&S::BG, "bg", json::OmitEmpty),
              json::F(&S::Cursor, "cursor", json::OmitEmpty), json::F(&S::Aqua, "aqua", json::OmitEmpty),
              json::F(&S::AquaDowngraded, "aqua_downgraded", json::OmitEmpty),
              json::F(&S::OpenedKind, "opened_kind", json::OmitEmpty),
              json::F(&S::ResumedFG, "resumed_fg", json::OmitEmpty));
};

// The backend's listing row of one session.
struct SessionInfo {
  session_metadata::Meta Meta;
  bool Alive = false;       // the holder socket answered
  bool HolderGone = false;  // the probe found nobody listening
  std::int64_t DiskBytes = 0;
  std::int64_t OutputBytes = 0;
  std::int64_t LastOutputAt = 0;
  std::optional<session_statistics::Stats> Stats;
  std::string Dir;  // the session folder; never serialised

  VORMEL_JSON(SessionInfo, "session_metadata.SessionInfo", json::F(&S::Meta, "meta"), json::F(&S::Alive, "alive"),
              json::F(&S::HolderGone, "holder_gone", json::OmitEmpty), json::F(&S::DiskBytes, "disk_bytes"),
              json::F(&S::OutputBytes, "output_bytes"), json::F(&S::LastOutputAt, "last_output_at"),
              json::F(&S::Stats, "stats", json::OmitEmpty));
};

// Indented JSON through the atomic write, mode 0600.
errors::Status Save(std::string_view path, const Meta& meta);
// A missing file is an error like any other.
errors::Result<Meta> Load(std::string_view path);

// Write-once: a second call fails because the file exists. The creator is
// a canonical endpoint address, the project a harness project id.
errors::Status WriteCreator(std::string_view folder, std::string_view address);
errors::Status WriteProject(std::string_view folder, std::string_view project);
// A missing file (or an empty folder path) gives the empty value.
errors::Result<std::string> ReadCreator(std::string_view folder);
errors::Result<std::string> ReadProject(std::string_view folder);

}  // namespace vormel::session_metadata
