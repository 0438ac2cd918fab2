// The package manifest, "extension.json": what an extension is, which files
// it carries, and the sections other parts read (commands, hooks, options,
// marks, box). Parse reads it strictly and refuses it at the first fault
// with one ManifestError naming the exact field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::extension {

// Matched by the error of every refused manifest (ManifestError::ToError).
extern const errors::Error ErrManifest;        // "extension: manifest"
extern const errors::Error ErrInstallRoot;     // "extension: install root"
extern const errors::Error ErrVersionUnknown;  // "extension: version unknown"
extern const errors::Error ErrTooOld;          // "extension: too old"

struct ManifestError {
  std::string field;  // "name", "install_root.env", "commands[2].path[0]"; "manifest" for the reader
  std::string code;   // a short fixed text: "missing", "not JSON", ...

  std::string Text() const { return field + ": " + code; }
  // The same text as an error value wrapping ErrManifest.
  errors::Error ToError() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

struct InstallRoot {
  std::string home;      // "~/" and a safe relative path (the string form)
  std::string env;       // one of the XDG_*_HOME names (the object form)
  std::string path;      // safe relative path below that variable's folder
  std::string default_;  // home path used when the variable is unset

  bool IsSet() const { return !home.empty() || !env.empty(); }
  // The absolute folder for this account; lookup gives a variable's value,
  // "" when unset.
  errors::Result<std::string> Resolve(std::string_view home_dir,
                                      const std::function<std::string(std::string_view)>& lookup) const;
  friend bool operator==(const InstallRoot&, const InstallRoot&) = default;
};

struct Arg {
  std::string name;
  bool required = false;
  bool repeat = false;  // takes every remaining word
  friend bool operator==(const Arg&, const Arg&) = default;
};

using FlagDefault = std::variant<bool, std::string, std::int64_t>;

struct Flag {
  std::string name;
  std::string type;  // "bool", "string" or "int"
  std::optional<FlagDefault> default_;
  std::string help;
  friend bool operator==(const Flag&, const Flag&) = default;
};

struct Command {
  std::vector<std::string> path;  // 1 to 3 words
  std::string summary;
  std::string help;
  std::vector<Arg> args;
  std::vector<Flag> flags;
  std::vector<std::string> run;  // argv template
  std::vector<std::string> permissions;
  friend bool operator==(const Command&, const Command&) = default;
};

struct Hook {
  std::string file;
  std::string run;  // "exec"
  std::vector<std::string> permissions;
  friend bool operator==(const Hook&, const Hook&) = default;
};

struct Hooks {
  std::optional<Hook> install, update, remove;
  // The hooks present, in the order install, update, remove.
  std::vector<Hook> All() const;
  friend bool operator==(const Hooks&, const Hooks&) = default;
};

struct Option {
  std::string name;
  std::string type;  // "bool" or "string"
  std::string help;
  friend bool operator==(const Option&, const Option&) = default;
};

struct Mark {
  std::string id;
  std::string label;
  std::string advert;
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct Service {
  std::string socket;  // "~/" and a safe relative path
  std::string label;   // launchd label
  std::string team;    // ten of A-Z and 0-9
  friend bool operator==(const Service&, const Service&) = default;
};

struct Action {
  std::string name;
  std::string file;  // one of the box's files
  std::string run;   // "exec"
  std::string role;  // "owner"
  std::string help;
  friend bool operator==(const Action&, const Action&) = default;
};

inline constexpr std::size_t kMaxActions = 16;

struct Box {
  std::vector<std::string> files;
  std::vector<std::string> launch_agents;  // a subset of files
  std::optional<Service> service;
  std::vector<Action> actions;
  std::vector<Command> commands;
  friend bool operator==(const Box&, const Box&) = default;
};

struct Manifest {
  std::int64_t api = 0;  // 1 when "api" is present, else 0
  std::string name;
  std::string version;
  std::string min_vormel;
  std::string min_vormeld;  // set exactly when there is a box
  std::string target;
  InstallRoot install_root;
  std::vector<std::string> files;
  std::vector<std::string> permissions;
  std::vector<Command> commands;
  Hooks hooks;
  std::vector<Option> options;
  std::optional<Box> box;
  std::vector<Mark> marks;

  // Every file the package must carry, each once, in first-seen order:
  // files, then the box's files, then the hook files.
  std::vector<std::string> Payload() const;
  // The box's files, or none without a box.
  std::vector<std::string> BoxFiles() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

[[nodiscard]] std::expected<Manifest, ManifestError> Parse(std::string_view data);

// A manifest as JSON that parses back to the same record (the texts of its
// fields as they are; the level is the record's).
std::string Encode(const Manifest& m);

// Predicates shared by every reader of package paths and names.
bool IsSafePath(std::string_view p);
bool IsSemver(std::string_view v);
bool IsHostMethod(std::string_view m);

// The version gate: running must be a release version at least need.
errors::Status CheckMin(std::string_view program, std::string_view running, std::string_view need);

}  // namespace vormel::extension
