// Which installed extension runs each box command path, and the decisions
// that settle overlaps: the routing table, the conflicts an install would
// cause, and the registry's "overrides.json" record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/manifest.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/json/time.h"

namespace vormel::extension {

extern const errors::Error ErrReservedCommandPath;  // "extension: reserved command path"
extern const errors::Error ErrRegistry;             // "extension: registry"

// The box commands of one installed extension (or of a package about to be,
// with a zero time). The commands are shared, not copied, by the tables
// built from them: a table is rebuilt for every box command that runs.
struct Declared {
  Declared() = default;
  Declared(std::string e, gotime::Time at, std::vector<Command> cmds)
      : ext(std::move(e)), installed_at(at), commands(std::make_shared<const std::vector<Command>>(std::move(cmds))) {}

  std::string ext;
  gotime::Time installed_at;
  std::shared_ptr<const std::vector<Command>> commands = std::make_shared<const std::vector<Command>>();
};

struct Route {
  std::string ext;
  std::shared_ptr<const Command> command;  // one of a Declared's commands
};

struct Table {
  std::vector<Route> routes;       // by command path
  std::vector<Declared> declared;  // earliest installed first, then by name
  // The conflicts a new package's commands would cause with the others.
  std::vector<struct Conflict> Conflicts(const Declared& incoming) const;
};

struct Conflict {
  std::vector<std::string> path;
  std::string owner;      // the installed extension
  std::string candidate;  // the new one
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct Decision {
  std::vector<std::string> path;
  std::string winner;
  std::vector<std::string> over;
  gotime::Time at;
  friend bool operator==(const Decision&, const Decision&) = default;
  VORMEL_JSON(Decision, "extension.Decision", json::F(&S::path, "path"), json::F(&S::winner, "winner"),
              json::F(&S::over, "over"), json::F(&S::at, "at"));
};

struct Overrides {
  json::Int v = 1;
  // Decisions on client commands; absent as after reading no file.
  std::optional<std::vector<Decision>> decisions;
  std::vector<Decision> box;  // decisions on box commands

  // Copies with one more decision: on client commands, or on box commands.
  Overrides Decide(const Conflict& c, const std::string& winner, gotime::Time at) const;
  Overrides DecideBox(const Conflict& c, const std::string& winner, gotime::Time at) const;

  VORMEL_JSON(Overrides, "extension.Overrides", json::F(&S::v, "v"), json::F(&S::decisions, "decisions"),
              json::F(&S::box, "box", json::OmitEmpty));
};

// None when no command of d begins with a reserved word; else one line per
// such command, joined.
errors::Status CheckReserved(const std::vector<std::string>& reserved, const Declared& d);

// The merged table of every extension's box commands. The table is whole
// even when the error (the joined CheckReserved faults) is set.
std::pair<Table, errors::Error> BuildTable(const std::vector<std::string>& reserved,
                                           const std::vector<Declared>& declared,
                                           const std::vector<Decision>& decisions);

// True when one path is a prefix of the other, word by word.
bool Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The text of "overrides.json" (v written as 1), and its lenient reading: a
// record of another version is refused.
std::string EncodeOverrides(const Overrides& o);
errors::Result<Overrides> DecodeOverrides(std::string_view text);

}  // namespace vormel::extension
