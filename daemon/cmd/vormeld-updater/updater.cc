/*
 * Resolves the daemon name from the build's channel word, then builds a flag set and usage text
 * under that name. It answers version and help before flag parsing and turns the flags into a
 * mode, handed to the install script through VORMEL_UPDATE_MODE. Finally it calls run_installer.
 * Tests can replace run_installer and names_for.
 */
#include "daemon/cmd/vormeld-updater/updater.h"

#include <cstdio>
#include <cstdlib>

#include "core/buildinfo/buildinfo.h"
#include "core/update/release.h"
#include "daemon/internal/cli_help/flags.h"

namespace vormeld_updater {

using namespace vormel;

// Run calls it with the component name, the channel taken from the version, and fd 1, so the
// script writes straight to stdout.
std::function<errors::Status(std::string_view, const std::string&, int)> run_installer = update::RunOn;
// Only production and beta map to names; any other string gets default-constructed Names.
std::function<channel::Names(const std::string&)> names_for = [](const std::string& ch) {
  return ch == channel::kProduction || ch == channel::kBeta ? channel::For(ch) : channel::Names{};
};

namespace {

void Err(const std::string& text) { std::fputs(text.c_str(), stderr); }
// Flushes at once so this text comes before anything the installer writes to fd 1.
void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A set start_error means Run refuses every argument.
struct Component {
  std::string name;
  errors::Error start_error;
};

// Falls back to production so a name exists even on failure, but keeps the error; Run then exits 1
// before reading any argument, help and version included.
Component ResolveComponent() {
  Component c;
  std::string ch = std::string(channel::kProduction);
  if (auto parsed = channel::Parse(buildinfo::ChannelWord())) {
    ch = *parsed;
  } else {
    c.start_error = errors::Wrap(
        "this build carries no release channel: rebuild with the build setting VORMEL_CHANNEL set to production "
        "(or beta)",
        parsed.error());
  }
  c.name = names_for(ch).Daemon;
  return c;
}

// Go's flag.PrintDefaults for boolean flags with a false default.
std::string Defaults(const cli_help::FlagSet& fs) {
  std::string out;
  for (const auto* f : fs.Sorted()) {
    out += "  -" + f->name;
    out += f->name.size() == 1 ? "\t" : "\n    \t";
    out += f->usage + "\n";
  }
  return out;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  const Component comp = ResolveComponent();
  if (comp.start_error) {
    Err("vormeld-updater: " + comp.start_error.Text() + "\n");
    return 1;
  }
  // For example "vormeld-updater", or "vormeldb-updater" on beta.
  const std::string display = comp.name + "-updater";
  cli_help::FlagSet fs(display);
  fs.Bool("dry", false, "print the update plan only, then exit");
  fs.Bool("auto", false, "apply unattended; restart only if changed");
  fs.Bool("force", false, "reinstall everything (binary + spawn + boot-unit) + restart");
  fs.Bool("no-restart", false, "deprecated, ignored — an update always restarts");
  const std::string usage = "usage: " + display + " [--dry|--auto|--force]\n\nApplies a " + comp.name +
                            " update in-process (non-interactive).\n\nflags:\n" + Defaults(fs);

  // Version and help count only as the first word; later on, the parser sees them.
  const std::string first = args.empty() ? "" : args[0];
  if (first == "version" || first == "--version") {
    Out(display + " " + buildinfo::Version() + "\n");
    return 0;
  }
  if (first == "help" || first == "--help" || first == "-h") {
    Err(usage);
    return 0;
  }
  // ErrHelp, from "-help" or a "-h" after a flag, prints only the usage, but the status is still
  // 2.
  if (auto st = fs.Parse(args); !st) {
    if (!errors::Is(st.error(), cli_help::ErrHelp)) Err(st.error().Text() + "\n");
    Err(usage);
    return 2;
  }
  if (fs.GetBool("no-restart")) {
    Err(display + ": --no-restart is deprecated and ignored — an update always restarts.\n");
  }
  // The order is fixed, dry over force over auto, whatever the order on the command line: "--auto
  // -force --dry" gives dry.
  const char* mode = fs.GetBool("dry") ? "dry" : fs.GetBool("force") ? "force" : fs.GetBool("auto") ? "auto" : "apply";
  if (::setenv("VORMEL_UPDATE_MODE", mode, 1) != 0) {
    Err(display + ": " + errors::LastErrno().Text() + "\n");
    return 1;
  }
  const update::Channel ch = update::ChannelOf(buildinfo::Version());
  // Nothing buffered may reach fd 1 after the script's own output.
  std::fflush(stdout);
  auto st = run_installer(comp.name, ch, 1);
  if (st) return 0;
  // A channel with no release yet counts as success: a note on stdout and exit 0.
  if (errors::Is(st.error(), update::ErrNoPublishedRelease)) {
    Out(display + ": no published " + comp.name + " release yet — channel not active.\n");
    return 0;
  }
  Err(display + ": " + st.error().Text() + "\n");
  return 1;
}

}  // namespace vormeld_updater
