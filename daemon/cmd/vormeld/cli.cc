/*
 * Static Verb, HiddenMode, VerbFlags and CommandFallback objects fill one registry before main
 * runs. Main then checks the build's channel, sets up paths and policy roots, checks every
 * registration against the help tree and hands the words to Run. Run picks a handler from the
 * first word in a fixed order: help words, hidden modes, --version, --elevated-run, verbs of the
 * tree (or NotBuilt for those without a handler), the fallback, and finally an unknown-command
 * usage error. Main turns the resulting status into an exit status and counts output lost on
 * standard output as a failure.
 */
#include "daemon/cmd/vormeld/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "core/extension/trust.h"
#include "core/gofmt/gofmt.h"
#include "daemon/cmd/vormeld/help_tree.h"
#include "daemon/internal/ext_wiring/ext_wiring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormeld {

using namespace vormel;

namespace {

// Filled by the static registrations before main runs; read-only after.
struct Registry {
  // Keyed by top-level word. std::less<> lets string_view keys be looked up without building a
  // string.
  std::map<std::string, VerbFunc, std::less<>> verbs;
  std::map<std::string, VerbFunc, std::less<>> modes;
  // Keyed by the path below the root, such as "devices approve".
  std::map<std::string, FlagsFunc, std::less<>> flags;
  // Empty until a CommandFallback registers; Run and PrintTopLevelHelp test it before calling.
  std::function<std::optional<errors::Status>(const Args&)> fallback;
  std::function<std::string()> help_block;
};

// A function-local static, so static objects in other files find it constructed whatever order
// those files initialise in.
Registry& Reg() {
  static Registry r;
  return r;
}

// Aborts rather than returning an error, because these are faults in the program's own
// registrations.
[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "vormeld: %s\n", what.c_str());
  std::abort();
}

void Add(std::map<std::string, VerbFunc, std::less<>>& m, std::string_view word, VerbFunc run, const char* kind) {
  // emplace leaves the map unchanged for a word already present, so registering the same word
  // twice is a fault, not a replacement.
  if (!m.emplace(std::string(word), run).second) Fault(std::string(kind) + " registered twice: " + std::string(word));
}

// A sentinel that Main matches with errors::Is, to skip printing an error line the mode has
// already written.
const errors::Error ErrReported = errors::New("reported");

// Set only for the nested Run of --elevated-run.
bool elevated_run = false;

// A verb of the tree whose handler is not in this build.
// Help still comes from the tree, for the sub-verb the words name.
errors::Status NotBuilt(const cli_help::Node& verb, const Args& args) {
  // Walks down as far as the words name children. For the verb tenant with {"add","--help"}, the
  // node becomes "tenant add" and {"--help"} is left for cli_help::Requested.
  const cli_help::Node* node = &verb;
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const cli_help::Node* child = node->Child(args[i]);
    if (child == nullptr) break;
    node = child;
  }
  if (cli_help::Requested(Args(args.begin() + std::ptrdiff_t(i), args.end()))) {
    auto fs = NewVerbFlagSet(*node);
    HelpTree().PrintVerbHelp(*node, fs ? &*fs : nullptr);
    return errors::Ok();
  }
  return errors::Fail(errors::New(verb.name + ": not available in this build yet"));
}

// Every registration names a node of the tree; anything else is a fault of
// the program, found on every start before any input is looked at.
void CheckRegistrations() {
  const auto& root = HelpTree().Root();
  for (const auto& [word, fn] : Reg().verbs) {
    if (root.Child(word) == nullptr) Fault("verb " + word + " is not in the help tree");
  }
  for (const auto& [word, fn] : Reg().modes) {
    if (root.Child(word) != nullptr) Fault("hidden mode " + word + " is also a verb");
  }
  for (const auto& [path, fn] : Reg().flags) {
    const cli_help::Node* n = &root;
    std::string_view rest = path;
    // "devices approve" is looked up one word at a time: Child("devices"), then Child("approve")
    // on the result.
    while (n != nullptr && !rest.empty()) {
      auto sp = rest.find(' ');
      n = n->Child(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    // Ending at the root means the path named no node, as with an empty path.
    if (n == nullptr || n == &root) Fault("flags registered for " + path + ", which is not in the help tree");
  }
}

const errors::Error& ChannelError() {
  // Parsed once. An empty Error means the channel word parsed, and Main tests that as false.
  static const errors::Error err = [] {
    auto ch = channel::Parse(buildinfo::ChannelWord());
    if (ch) return errors::Error();
    return errors::Wrap("this build carries no release channel: rebuild with -DVORMEL_CHANNEL=production (or =beta)",
                        ch.error());
  }();
  return err;
}

}  // namespace

// These constructors run during static initialisation of the file that registers.
Verb::Verb(std::string_view word, VerbFunc run) { Add(Reg().verbs, word, run, "verb"); }
HiddenMode::HiddenMode(std::string_view word, VerbFunc run) { Add(Reg().modes, word, run, "hidden mode"); }
VerbFlags::VerbFlags(std::string_view path, FlagsFunc define) {
  if (!Reg().flags.emplace(std::string(path), define).second) Fault("flags registered twice: " + std::string(path));
}
CommandFallback::CommandFallback(std::function<std::optional<errors::Status>(const Args&)> dispatch,
                                 std::function<std::string()> help_block) {
  // Only one fallback may exist.
  if (Reg().fallback) Fault("command fallback registered twice");
  Reg().fallback = std::move(dispatch);
  Reg().help_block = std::move(help_block);
}

std::optional<cli_help::FlagSet> NewVerbFlagSet(const cli_help::Node& node) {
  std::string_view key = node.path;
  // Node paths begin with the program's word, so "vormeld devices approve" becomes the key
  // "devices approve". The root's path, "vormeld", has no trailing blank and stays as it is.
  if (key.starts_with("vormeld ")) key.remove_prefix(8);
  auto it = Reg().flags.find(key);
  if (it == Reg().flags.end()) return std::nullopt;
  cli_help::FlagSet fs(node.path);
  it->second(fs);
  return fs;
}

const cli_help::Tree& HelpTree() {
  // Built once. The tree keeps a pointer to root, which is why root is static too.
  static const cli_help::Node root = BuildHelpTree();
  static const cli_help::Tree tree(&root, NewVerbFlagSet);
  return tree;
}

const cli_help::Node& HelpNode(const std::vector<std::string_view>& path) { return HelpTree().At(path); }

errors::Result<bool> ParseVerbFlags(const cli_help::Node& node, cli_help::FlagSet& fs, const Args& args) {
  return HelpTree().ParseVerbFlags(node, fs, args);
}

const std::string& TopLevelHelp() {
  // Cached without the extension block, which is read from disk on every call. Usage errors use
  // this text as it stands.
  static const std::string text = [] {
    const auto& tree = HelpTree();
    return "vormeld — Vormel PTY service daemon\n\nUsage:\n  vormeld <command> [flags]\n\nCommands:\n" +
           cli_help::RenderRows(tree.Rows(tree.Root())) +
           "\nRun 'vormeld <command> --help' for that command's help; auth, devices and tenant\n"
           "act on the INVOKING user only. There is no cross-user enrolment verb:\n"
           "each user enrols their own key.\n";
  }();
  return text;
}

void PrintTopLevelHelp() {
  std::string text = TopLevelHelp();
  // The extension block is appended only here, and only when a fallback registered one.
  if (Reg().help_block) text += Reg().help_block();
  cli_help::WriteStdout(text);
}

bool ElevatedRun() { return elevated_run; }

std::string JoinArgs(const Args& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); i++) {
    if (!out.empty()) out += ' ';
    out += args[i];
  }
  return out;
}

errors::Error Reported(int status) { return cli_help::WithExitStatus(ErrReported, status); }

errors::Status Run(const Args& args) {
  if (args.empty() || cli_help::IsHelpWord(args[0])) {
    PrintTopLevelHelp();
    return errors::Ok();
  }
  const std::string& first = args[0];
  const Args rest(args.begin() + 1, args.end());
  // Hidden modes are looked up before everything else, --version included; CheckRegistrations
  // keeps them apart from verbs.
  if (auto it = Reg().modes.find(first); it != Reg().modes.end()) return it->second(rest);
  if (first == "--version") {
    // {"--version","x"} runs as {"version","x"}, so the version verb's own usage rules apply.
    Args as_verb = {"version"};
    as_verb.insert(as_verb.end(), rest.begin(), rest.end());
    return Run(as_verb);
  }
  if (first == "--elevated-run") {
    std::printf("vormeld: elevated run started (uid %u)\n", unsigned(::geteuid()));
    // Flushed at once so the banner comes before whatever the nested run writes.
    std::fflush(stdout);
    elevated_run = true;
    auto st = Run(rest);
    elevated_run = false;
    return st;
  }
  if (const cli_help::Node* node = HelpTree().Root().Child(first)) {
    // A verb in the tree without a handler still answers help through NotBuilt.
    if (auto it = Reg().verbs.find(first); it != Reg().verbs.end()) return it->second(rest);
    return NotBuilt(*node, rest);
  }
  if (Reg().fallback) {
    // The fallback gets every word, the first one included.
    if (auto handled = Reg().fallback(args)) return *handled;
  }
  return errors::Fail(cli_help::UsageError(gofmt::Errorf("unknown command %q", first), TopLevelHelp()));
}

int Main(int argc, char** argv) {
  // A build without a valid channel would place every name and path on
  // guesswork: it runs nothing, not even a hidden mode.
  if (const auto& err = ChannelError()) {
    std::fprintf(stderr, "vormeld: %s\n", err.Text().c_str());
    return 1;
  }
  // Fixes the channel before any name or path is derived from it.
  paths::SetChannel(buildinfo::ChannelWord());
  // A release key the build cannot parse stops every mode before anything
  // could be trusted.
  extension::CheckReleaseKey();
  tenant::policy::SetChannelRoot(paths::CurrentNames().SystemEtc());
  vormel::ext_wiring::PlaceTestSystemRoot();
  // Runs before Run, so a bad registration stops every start, not only the runs that reach it.
  CheckRegistrations();
  auto st = Run(Args(argv + 1, argv + argc));
  // Output that did not reach standard output (a full disk, a closed pipe
  // reader) is a failure, never a success with a cut-short result.
  errno = 0;
  // A failing flush reports errno, or EIO when errno stays 0. Output sent to /dev/full gives
  // ENOSPC, shown as "write /dev/stdout: no space left on device".
  int lost = std::fflush(stdout) != 0 ? (errno != 0 ? errno : EIO) : 0;
  // Even when the flush succeeds, an earlier write error may still be set on the stream.
  // cli_help's recorded errno is used then, or EIO when it holds none.
  if (lost == 0 && std::ferror(stdout) != 0)
    lost = cli_help::StdoutWriteErrno() != 0 ? cli_help::StdoutWriteErrno() : EIO;
  // Only a success is replaced; a failed run keeps its own error.
  if (st && lost != 0) st = errors::Fail(errors::PathError("write", "/dev/stdout", lost));
  if (st) return 0;
  if (!errors::Is(st.error(), ErrReported)) std::fprintf(stderr, "vormeld: %s\n", st.error().Text().c_str());
  return cli_help::ExitStatusFor(st.error());
}

}  // namespace vormeld
