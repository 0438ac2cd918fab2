// The help tree of a command line: every verb described once (name, summary,
// argument synopsis and rows, sub-verbs), from which the top-level help, each
// verb's help, the help a usage error carries and a Markdown reference are
// all rendered. Verbs parse their flags through ParseVerbFlags, which answers
// help requests and turns every flag error into a usage error (exit 64).
// Generic: a program brings its own tree and flag-set factory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/gofmt/gofmt.h"
#include "daemon/internal/cli_help/flags.h"

namespace vormel::cli_help {

struct ArgRow {
  std::string arg;
  std::string summary;
};

struct Node {
  std::string name;
  std::string summary;           // may be empty
  std::string args;              // the synopsis on the usage line, may be empty
  std::vector<ArgRow> arg_rows;  // when present they stand for `args` in listings
  std::vector<Node> children;    // a node with children is a verb group
  std::string path;              // filled by WirePaths: "vormeld devices approve"

  // The first child with exactly this name.
  const Node* Child(std::string_view name) const;
};

// Sets the path of the node and its whole subtree.
void WirePaths(Node& node, std::string_view parent);

struct Row {
  std::string prefix;
  std::string summary;
  bool arg_row = false;  // an argument or flag row, indented under its verb
};

// A verb's flag set, or none for a verb without flags.
using FlagSetFactory = std::function<std::optional<FlagSet>(const Node&)>;

// The mark of every usage error; ExitStatusFor gives 64 for it.
extern const errors::Error ErrUsage;

// A usage error: its text is err's, a blank line and the help (when there
// is help); err and ErrUsage stay reachable through the chain.
errors::Error UsageError(const errors::Error& err, std::string_view help);

// An error that chooses the exit status (1..255) and stays err otherwise.
errors::Error WithExitStatus(const errors::Error& err, int status);
// 0 for no error, the status of the first error found along the chain (depth
// first, outermost first) that carries one, 1 otherwise.
int ExitStatusFor(const errors::Error& err);

// "-h", "--h", "-help" or "--help".
bool IsHelpWord(std::string_view word);
// The first argument is a help word.
bool Requested(const std::vector<std::string>& args);

// One row per flag, by name: "[--name <value>]" and the usage text without
// its back-quotes. None for no flag set.
std::vector<Row> FlagRows(const FlagSet* fs);
// Rows aligned by code points, summaries wrapped at max(97 - column, 30).
std::string RenderRows(const std::vector<Row>& rows);

// Where help output goes (standard output); replaceable for tests. A
// failed write is kept: StdoutWriteErrno gives the first one's errno (0 for
// none), so the program can fail instead of reporting a cut-short success.
extern std::function<void(std::string_view)> WriteStdout;
int StdoutWriteErrno();

class Tree {
 public:
  // The root must be wired (WirePaths) and outlive the tree.
  Tree(const Node* root, FlagSetFactory factory) : root_(root), factory_(std::move(factory)) {}

  const Node& Root() const { return *root_; }
  // Follows Child from the root. A path that does not exist is a fault of
  // the program: it stops with "help tree has no node [a b]".
  const Node& At(const std::vector<std::string_view>& path) const;
  // The node's flag set from the factory (none without one).
  std::optional<FlagSet> NewFlagSet(const Node& node) const;

  // The listing of the node's subtree.
  std::vector<Row> Rows(const Node& node) const;
  std::string VerbHelp(const Node& node, const FlagSet* fs) const;
  std::string Help(const Node& node) const { return VerbHelp(node, nullptr); }
  void PrintVerbHelp(const Node& node, const FlagSet* fs) const;
  // The node's path without the root's name: "devices approve".
  std::string VerbName(const Node& node) const;

  // A usage error carrying the node's help without flag rows.
  template <class... A>
  errors::Error UsageErrorf(const Node& node, std::string_view format, const A&... args) const {
    return UsageError(gofmt::Errorf(format, args...), Help(node));
  }
  // The same, carrying the node's help with the flag set's rows.
  template <class... A>
  errors::Error UsageErrorFlags(const Node& node, const FlagSet& fs, std::string_view format, const A&... args) const {
    return UsageError(gofmt::Errorf(format, args...), VerbHelp(node, &fs));
  }
  // A usage error naming the positional arguments left after the flags.
  errors::Status RejectResiduals(const Node& node, const FlagSet& fs) const;
  // Parses the verb's flags. true: help was asked for and printed, and the
  // verb is done. A flag fault is a usage error "<verb>: <message>" with the
  // verb's help and flag rows.
  errors::Result<bool> ParseVerbFlags(const Node& node, FlagSet& fs, const std::vector<std::string>& args) const;

 private:
  void AddRows(const Node& node, int depth, std::vector<Row>& out) const;

  const Node* root_;
  FlagSetFactory factory_;
};

// Code points in s (its width in the listings).
std::size_t TextWidth(std::string_view s);

}  // namespace vormel::cli_help

namespace vormel::cli_help {

// Every whole-word `from` in text that is not followed by "-" becomes `to`:
// a guide written for one program name read for another, while names built
// on it ("vormeld-guard") and shorter ones stay.
std::string ReplaceProgramName(std::string_view text, std::string_view from, std::string_view to);

}  // namespace vormel::cli_help
