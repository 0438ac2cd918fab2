// vormeld-guard: the root parent the boot unit runs. It serves as `vormeld
// serve` would, but starts every child and sweep from the daemon program
// beside it (the payload), can swap that payload under the live children
// on SIGHUP, and ends when its own file has been replaced.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/channel/channel.h"
#include "core/errors/errors.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/memory.h"
#include "daemon/cmd/vormeld-guard/guard.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/cli_help/help.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/root_serve/run.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormeld_guard {
namespace {

using Args = std::vector<std::string>;

const std::map<std::string, std::function<void(cli_help::FlagSet&)>, std::less<>>& FlagBuilders() {
  static const std::map<std::string, std::function<void(cli_help::FlagSet&)>, std::less<>> m = {
      {"serve", root_serve::RegisterFlags},
  };
  return m;
}

const cli_help::Node& Root() {
  static const cli_help::Node root = [] {
    cli_help::Node n;
    n.name = "vormeld-guard";
    n.children = {
        {"serve", "run the root parent: register link, local listen, one vormeld child per user (root only)"},
        {"docs", "print the full CLI reference as markdown (docs sites, AI agents)"},
        {"version", "print the channel and the sha256 of this binary (also --version)"},
    };
    cli_help::WirePaths(n, "");
    return n;
  }();
  return root;
}

std::optional<cli_help::FlagSet> NewVerbFlagSet(const cli_help::Node& node);

const cli_help::Tree& Tree() {
  static const cli_help::Tree tree(&Root(), NewVerbFlagSet);
  return tree;
}

std::optional<cli_help::FlagSet> NewVerbFlagSet(const cli_help::Node& node) {
  std::string_view verb = node.path;
  const std::string prefix = Root().name + " ";
  if (verb.starts_with(prefix)) verb.remove_prefix(prefix.size());
  auto it = FlagBuilders().find(verb);
  if (it == FlagBuilders().end()) return std::nullopt;
  cli_help::FlagSet fs(node.path);
  it->second(fs);
  return fs;
}

cli_help::FlagSet NewLeafFlagSet(std::string_view verb) { return cli_help::FlagSet(Tree().At({verb}).path); }

// Whether the verb is already done (help printed, or a usage error).
std::pair<bool, errors::Status> ParseLeaf(cli_help::FlagSet& fs, std::string_view verb, const Args& args) {
  const auto& node = Tree().At({verb});
  auto handled = Tree().ParseVerbFlags(node, fs, args);
  if (!handled) return {true, errors::Fail(handled.error())};
  if (*handled) return {true, errors::Ok()};
  return {false, Tree().RejectResiduals(node, fs)};
}

std::string Usage() {
  return "vormeld-guard — the Vormel root parent the system service runs\n\nUsage:\n  vormeld-guard <command> "
         "[flags]\n\nCommands:\n" +
         cli_help::RenderRows(Tree().Rows(Root())) +
         "\nRun 'vormeld-guard <command> --help' for that command's help. The operator CLI is vormeld.\n";
}

errors::Status RunServe(const Args& args) {
  auto fs = NewLeafFlagSet("serve");
  root_serve::RegisterFlags(fs);
  if (auto [done, st] = ParseLeaf(fs, "serve", args); done || !st) return st;
  // A thread per connection: the arenas are bounded before the first one.
  osys::BoundMallocArenas(osys::kServeMallocArenas);
  auto self = ResolvedSelf();
  if (!self) return errors::Fail(gofmt::Errorf("serve: resolve this binary's path: %w", self.error()));
  const std::string payload = childproc::PayloadBeside(*self);
  SelfMove move;
  move.self = *self;

  root_serve::RunFlags flags;
  flags.data_dir = fs.GetString("data-dir");
  flags.socket = fs.GetString("socket");
  flags.register_socket = fs.GetString("register-socket");
  flags.instance_id = fs.GetString("instance-id");
  flags.no_local = fs.GetBool("no-local");

  root_serve::ServeHost host;
  host.geteuid = [] { return unsigned(::geteuid()); };
  host.signal_context = [&move] { return move.SignalContext(); };
  host.persist_identity = [&move, payload](const std::string& dir) {
    (void)PersistGuardIdentity(dir, move.self, payload, &move);  // the digest went to move
  };
  host.child_options = {childproc::WithPayload(payload)};
  host.hangup = HangupHandler(&move, payload);
  root_serve::UseSystemSweeps(host);
  return root_serve::Run(flags, host);
}

errors::Status RunVersion(const Args& args) {
  auto fs = NewLeafFlagSet("version");
  if (auto [done, st] = ParseLeaf(fs, "version", args); done || !st) return st;
  auto self = ResolvedSelf();
  if (!self) return errors::Fail(gofmt::Errorf("version: resolve this binary's path: %w", self.error()));
  auto digest = root_serve::FileDigest(*self);
  if (!digest) return errors::Fail(gofmt::Errorf("version: digest %s: %w", *self, digest.error()));
  cli_help::WriteStdout(
      gofmt::Sprintf("%s %s sha256:%s\n", paths::CurrentNames().DaemonGuard(), paths::CurrentChannel(), *digest));
  return errors::Ok();
}

std::string RenderDocs() {
  std::string out =
      "# vormeld-guard — CLI reference\n\n"
      "Generated by `vormeld-guard docs` from the binary's own help renderer. Do not edit —\n"
      "regenerate with `cmake -DVORMEL_CHANNEL=production -B build && cmake --build build --target "
      "daemon_cmd_vormeld_guard && build/bin/vormeld-guard docs > docs/vormeld-guard-cli-help.md`.\n"
      "\n## vormeld-guard\n\n```\n" +
      Usage() + "```\n";
  for (const auto& n : Root().children) {
    out += "\n## " + n.path + "\n\n";
    if (!n.summary.empty()) out += n.summary + "\n\n";
    auto fs = NewVerbFlagSet(n);
    out += "```\n" + Tree().VerbHelp(n, fs ? &*fs : nullptr) + "```\n";
  }
  return out;
}

errors::Status RunDocs(const Args& args) {
  auto fs = NewLeafFlagSet("docs");
  if (auto [done, st] = ParseLeaf(fs, "docs", args); done || !st) return st;
  cli_help::WriteStdout(RenderDocs());
  return errors::Ok();
}

errors::Status Dispatch(const Args& args) {
  if (args.empty() || cli_help::IsHelpWord(args[0])) {
    cli_help::WriteStdout(Usage());
    return errors::Ok();
  }
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "--version" || args[0] == "version") return RunVersion(rest);
  if (args[0] == "serve") return RunServe(rest);
  if (args[0] == "docs") return RunDocs(rest);
  return errors::Fail(cli_help::UsageError(gofmt::Errorf("unknown command %q", args[0]), Usage()));
}

}  // namespace
}  // namespace vormeld_guard

int main(int argc, char** argv) {
  using namespace vormel;
  auto ch = channel::Parse(buildinfo::ChannelWord());
  if (!ch) {
    std::fprintf(stderr,
                 "vormeld-guard: this build carries no release channel: rebuild with -DVORMEL_CHANNEL=production (or "
                 "=beta): %s\n",
                 ch.error().Text().c_str());
    return 1;
  }
  paths::SetChannel(*ch);
  tenant::policy::SetChannelRoot(paths::CurrentNames().SystemEtc());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = vormeld_guard::Dispatch(args);
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", paths::CurrentNames().DaemonGuard().c_str(), st.error().Text().c_str());
    return cli_help::ExitStatusFor(st.error());
  }
  if (int e = cli_help::StdoutWriteErrno(); e != 0) {
    std::fprintf(stderr, "%s: write standard output: %s\n", paths::CurrentNames().DaemonGuard().c_str(),
                 errors::SyscallError("write", e).Text().c_str());
    return 1;
  }
  return 0;
}
