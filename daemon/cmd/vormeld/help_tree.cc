// Every verb of vormeld, described once. Help, usage errors and `docs` are
// rendered from this tree; a verb's flags come from its registration.
#include "daemon/cmd/vormeld/help_tree.h"

#include <string>

namespace vormeld {

using vormel::cli_help::ArgRow;
using vormel::cli_help::Node;

namespace {

// A leaf carries the argument synopsis and per-argument rows, but no children. A group carries
// children, but no synopsis or rows. Both leave the sixth Node field empty.
Node Leaf(std::string name, std::string summary, std::string args = {}, std::vector<ArgRow> rows = {}) {
  return Node{std::move(name), std::move(summary), std::move(args), std::move(rows), {}, {}};
}
Node Group(std::string name, std::string summary, std::vector<Node> children) {
  return Node{std::move(name), std::move(summary), {}, {}, std::move(children), {}};
}

}  // namespace

// Builds the single tree that help, usage errors and docs are rendered from. The root is named
// vormeld and has an empty summary. ReservedWords reads the names of its direct children. HelpNode
// looks verbs up by path, so each name under "extension" must match a key of ExtensionVerbs, or
// that sub-verb loses its help node.
Node BuildHelpTree() {
  // The children appear in the order written here, which is the order ReservedWords collects them.
  // A new top-level verb added here becomes a reserved word for extension names with no other
  // change.
  Node root = Group(
      "vormeld", "",
      {
          Leaf("serve", "run the daemon on a unix socket"),
          Group("tenant", "manage YOUR OWN tenant enrollment",
                {
                    Leaf("add", "enroll a trust key for YOURSELF", "<pubkey|@file>",
                         {{"<pubkey>",
                           "the public key line itself; the word after the key names it (a label, or a user@host "
                           "device name), and no approve step follows"},
                          {"@<file>", "read the public key from the named file"}}),
                }),
          Leaf("auth", "pair a device key (sugar over tenant add)", "<pubkey|@file>"),
          Group("devices", "manage device keys host-locally (invoking user only)",
                {
                    Leaf("list", "enrolled keys + the numbered pending queue (numbers are approve indices)"),
                    Leaf("approve", "approve a pending knock (bare = the first asking key)", "[<#>|<fp>]",
                         {{"<#>", "the pending knock at that number in the queue"},
                          {"<fp>", "the pending knock with that exact SHA256: fingerprint"}}),
                    Leaf("revoke", "drop an enrolled key or a pending knock", "<fp>"),
                    Leaf("role", "set an enrolled key's device role (viewer = watch only, never write)",
                         "<fp> <owner|viewer>"),
                }),
          Group("service", "the vormeld system service (boot unit)",
                {
                    Leaf("print", "render the boot unit — a launchd .plist / systemd .service — to stdout"),
                    Leaf("print-aqua", "render the aqua session host's LaunchAgent .plist (macOS) to stdout"),
                }),
          Group("policy", "host spawn policy (root-owned)",
                {
                    Leaf("allow-uid", "permit one uid to spawn sessions on this host", "<uid>"),
                }),
          Leaf("local", "serve the local link on this host, or not (persisted; root to change)", "<on|off|status>",
               {{"on", "serve the local link (removes the config root's no-local marker)"},
                {"off", "do not serve the local link (creates the marker; survives updates)"},
                {"status", "report which — readable without root"}}),
          Leaf("socket", "print the local-link socket path (readable without root)"),
          Leaf("shared-uploads", "share every tenant's uploads under one root-owned tree (persisted; root to change)",
               "<on|off|status>",
               {{"on", "create the shared root and write the config root's marker naming it"},
                {"off", "remove the marker; files under the shared root stay where they are"},
                {"status", "report which, the root and its owner/mode — readable without root"}}),
          Group(
              "extension", "box extensions: install once, enable per account",
              {
                  Leaf("install",
                       "install a box extension machine-wide (one elevation), or --user-only for this account",
                       "<name>"),
                  Leaf("update", "update installed box extensions to the catalog's latest", "[<name>...]"),
                  Leaf("uninstall", "remove this account's copy, or the machine copy (--machine, one elevation)",
                       "<name>"),
                  Leaf("list", "installed box extensions and this account's state for each"),
                  Leaf("verify", "re-check every installed copy against its signed evidence, offline", "[<name>...]"),
                  Leaf("enable", "enable a machine copy for an account (extensions-allow; one elevation)", "<name>"),
                  Leaf("disable", "disable a machine copy for an account (extensions-allow; one elevation)", "<name>"),
              }),
          Leaf("doctor", "diagnose the deployment; --fix repairs service-user-owned bits"),
          Leaf("status", "alias of doctor (read-only) — same report, no --fix"),
          Leaf("setup",
               "first-time setup for the invoking user — doctor --fix, then tenant status + knock/approve guidance"),
          Leaf("restart", "restart the managed vormeld service"),
          Leaf("osmetrics", "print this host's thermal/cpu/memory/disk reading"),
          Leaf("update", "update vormeld from " + std::string(kReleaseHost)),
          Group("skill", "print the agent guide (for AI agents driving this daemon)",
                {
                    Leaf("show", "print the vormeld agent guide as markdown"),
                }),
          Leaf("docs", "print the full CLI reference as markdown (docs sites, AI agents)"),
          Leaf("version", "print the vormeld version (also --version)"),
      });
  // WirePaths starts from an empty prefix and walks the finished tree, so it has to run after
  // every node has been added. The tree is returned by value.
  vormel::cli_help::WirePaths(root, "");
  return root;
}

}  // namespace vormeld
