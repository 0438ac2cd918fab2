// The command line's one flag parser, with the syntax and messages of Go's
// flag package, which operators and scripts already know: one or two dashes,
// "=value" or the next word, booleans only with "=", parsing stops at the
// first word that is not a flag or after "--", the last value wins, and
// "-h"/"-help" ask for help unless a flag of that name is defined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::cli_help {

extern const errors::Error ErrHelp;       // "flag: help requested"
extern const errors::Error ErrFlagUsage;  // matched by every other parse fault; its text is the message

class FlagSet {
 public:
  enum class Kind : std::uint8_t { Bool, String, Int64 };
  using Value = std::variant<bool, std::string, std::int64_t>;
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    Value def;
    Value value;
    bool set = false;  // given on the command line
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defining a name twice is a fault of the program, not of its input: it
  // stops the program, as Go's flag package does.
  void Bool(std::string name, bool def, std::string usage);
  void String(std::string name, std::string def, std::string usage);
  void Int64(std::string name, std::int64_t def, std::string usage);

  // Parses the words; on success Args() holds the words after the flags.
  // Faults: ErrHelp, or an error matching ErrFlagUsage whose text is Go's
  // message ("flag provided but not defined: -x", ...).
  errors::Status Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }
  // The flags in definition order; Sorted() by name, as help lists them.
  const std::vector<Flag>& Flags() const { return flags_; }
  std::vector<const Flag*> Sorted() const;
  const Flag* Lookup(std::string_view name) const;

  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  std::int64_t GetInt64(std::string_view name) const;

 private:
  void Define(std::string name, Kind kind, Value def, std::string usage);
  Flag* Find(std::string_view name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool and strconv.ParseInt(s, 0, 64), with their two
// reasons "parse error" and "value out of range" as the flag messages say.
std::optional<bool> ParseBool(std::string_view s);
errors::Result<std::int64_t> ParseInt64(std::string_view s);

}  // namespace vormel::cli_help
