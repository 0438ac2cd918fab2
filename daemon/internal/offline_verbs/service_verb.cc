/*
 * Implements the service verb, which prints a boot unit (launchd or systemd) or an aqua agent
 * definition to env.out. RunService dispatches on the first argument. Each subcommand builds its
 * own FlagSet, lets env.parse_flags handle help and parse errors, refuses left-over positional
 * arguments, validates the settings, and only then renders and writes. A refused command therefore
 * leaves stdout empty. Refusals of settings go through env.usage with the FlagSet, so they carry
 * the flags help; left-over arguments go through it without one.
 */
#include "core/gofmt/gofmt.h"
#include "daemon/internal/offline_verbs/verbs.h"
#include "daemon/internal/service_unit/render.h"

namespace vormel::offline_verbs {

// These flag names are the keys that BootUnitConfigFrom reads back, so a rename has to be made in
// both places.
void RegisterBootUnitFlags(cli_help::FlagSet& fs) {
  fs.String("kind", "", "unit `kind`: launchd | systemd (required)");
  fs.String("vormeld", "",
            "`path` of the binary the unit execs: vormeld-guard, or vormeld for a kit without one (required)");
  fs.String("register-socket", "", "vormeld --register-socket `path` (production)");
  fs.String("socket", "", "vormeld --socket `path` (dev)");
  fs.String("user", "", "run-as `user` (required unless --root-scheme)");
  fs.String("group", "", "run-as `group` (optional)");
  fs.String("home", "", "service user's home `dir` — the unit's HOME (always required)");
  fs.String("log", "", "launchd stderr/stdout log `path` (optional)");
  fs.Bool("no-local", false,
          "render serve --no-local: bind no local link (vormeld local off is the persisted setting)");
  fs.Bool("root-scheme", false, "root daemon, no run-as user (excludes --user/--group; --home still required)");
}

void RegisterAquaAgentFlags(cli_help::FlagSet& fs) {
  fs.String("host", "", "aqua host binary `path` — the installed host beside vormeld (required)");
}

// Copies each flag into its config field one to one and validates nothing; BootUnitRefusal does
// the checking afterwards.
service_unit::BootUnitConfig BootUnitConfigFrom(const cli_help::FlagSet& fs) {
  return {.Kind = fs.GetString("kind"),
          .VormeldPath = fs.GetString("vormeld"),
          .RegisterSocket = fs.GetString("register-socket"),
          .Socket = fs.GetString("socket"),
          .NoLocal = fs.GetBool("no-local"),
          .User = fs.GetString("user"),
          .Group = fs.GetString("group"),
          .Home = fs.GetString("home"),
          .LogPath = fs.GetString("log"),
          .RootScheme = fs.GetBool("root-scheme")};
}

// No arguments, or a help word, prints the group help and succeeds. The subcommand itself is not
// passed on to the subcommand's parser. An unknown subcommand is a usage error without a FlagSet,
// so it has no " [flags]" suffix.
errors::Status RunService(const Env& env, const Args& args) {
  if (args.empty() || IsHelpWord(args[0])) {
    env.print_help("service");
    return errors::Ok();
  }
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "print") return PrintBootUnit(env, rest);
  if (args[0] == "print-aqua") return PrintAquaAgent(env, rest);
  return errors::Fail(
      env.usage("service", nullptr, gofmt::Sprintf("service: unknown subcommand %q (want print|print-aqua)", args[0])));
}

namespace {

// The first reason `service print` refuses its settings, or "".
std::string BootUnitRefusal(const service_unit::BootUnitConfig& c) {
  // The checks run in a fixed order and the first failure wins; for example, --vormeld without
  // --kind stops here before anything else is looked at.
  if (c.Kind.empty() || c.VormeldPath.empty()) return "service print: --kind and --vormeld are required";
  // The comparison is exact, so "Systemd" is refused.
  if (c.Kind != service_unit::kLaunchd && c.Kind != service_unit::kSystemd) {
    return gofmt::Sprintf("service print: unknown --kind %q (want launchd|systemd)", c.Kind);
  }
  // Under the root scheme there is no run-as user, yet --home is still needed. Otherwise a user, a
  // home and at least one socket are required.
  if (c.RootScheme) {
    if (!c.User.empty() || !c.Group.empty())
      return "service print: --root-scheme cannot be combined with --user or --group";
    if (c.Home.empty()) {
      return "service print: --home is required (its value stamps the unit's HOME even under --root-scheme)";
    }
  } else {
    if (c.User.empty() || c.Home.empty()) {
      return "service print: --user and --home are required (the system unit runs as that user)";
    }
    if (c.RegisterSocket.empty() && c.Socket.empty()) {
      return "service print: at least one of --register-socket or --socket is required";
    }
  }
  // Applies to both schemes: --socket together with --no-local and no register socket would leave
  // the daemon nothing to serve.
  if (!c.Socket.empty() && c.NoLocal && c.RegisterSocket.empty()) {
    return "service print: nothing to serve: --socket names the local link and --no-local disables it, and an "
           "explicit --socket means no register link is resolved either; drop one of the two";
  }
  // The newline check comes after the structural checks, and its message is given the same
  // "service print: " prefix.
  if (auto st = service_unit::RejectUnitNewlines(c); !st) return "service print: " + st.error().Text();
  return "";
}

}  // namespace

// Help and parse errors are settled by env.parse_flags before any settings are read. Rendering and
// writing happen only once BootUnitRefusal returns "".
errors::Status PrintBootUnit(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld service print");
  RegisterBootUnitFlags(fs);
  auto handled = env.parse_flags("service print", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  if (!fs.Args().empty()) {
    std::string rest;
    // Joins the left-over arguments with single spaces, e.g. {"a", "b"} becomes "a b".
    for (const std::string& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
    return errors::Fail(env.usage("service print", nullptr, "service print: unexpected argument(s): " + rest));
  }
  service_unit::BootUnitConfig cfg = BootUnitConfigFrom(fs);
  if (std::string refusal = BootUnitRefusal(cfg); !refusal.empty()) {
    // Passing &fs makes the usage text end with the flags form of the help line.
    return errors::Fail(env.usage("service print", &fs, std::move(refusal)));
  }
  auto text = service_unit::RenderBootUnit(cfg);
  // A rendering error is returned as it is, not as a usage error.
  if (!text) return errors::Fail(text.error());
  // The write's status is the verb's result, so an output stream that fails to take the text makes
  // the verb fail.
  return Write(env.out, *text);
}

// Same flow as PrintBootUnit, with a single --host flag and checks done inline.
errors::Status PrintAquaAgent(const Env& env, const Args& args) {
  cli_help::FlagSet fs("vormeld service print-aqua");
  RegisterAquaAgentFlags(fs);
  auto handled = env.parse_flags("service print-aqua", fs, args);
  if (!handled) return errors::Fail(handled.error());
  if (*handled) return errors::Ok();
  if (!fs.Args().empty()) {
    std::string rest;
    for (const std::string& a : fs.Args()) rest += (rest.empty() ? "" : " ") + a;
    return errors::Fail(
        env.usage("service print-aqua", nullptr, "service print-aqua: unexpected argument(s): " + rest));
  }
  std::string host = fs.GetString("host");
  std::string refusal;
  // Order matters: the absolute-path check comes before the newline check, so "rel\n" is reported
  // as non-absolute, quoted with the newline escaped by %q.
  if (host.empty()) {
    refusal = "service print-aqua: --host is required";
  } else if (!host.starts_with("/")) {
    refusal = gofmt::Sprintf("service print-aqua: --host %q is not an absolute path", host);
  } else if (host.find_first_of("\r\n") != std::string::npos) {
    refusal = "service print-aqua: --host value contains a newline or carriage return";
  }
  if (!refusal.empty()) return errors::Fail(env.usage("service print-aqua", &fs, std::move(refusal)));
  return Write(env.out, service_unit::RenderAquaAgent(host));
}

}  // namespace vormel::offline_verbs
