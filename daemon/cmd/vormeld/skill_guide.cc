// The agent guide `vormeld skill show` prints, written for the production
// daemon name.
#include "daemon/cmd/vormeld/skill_guide.h"

namespace vormeld {

// The guide text is written with the production name vormeld throughout, because RunSkill swaps in
// the channel's daemon name by plain replacement. Any new mention of the program should use the
// same spelling, or it will not be rewritten. The custom raw-string delimiter lets the Markdown
// backticks, quotes and pipes stand unescaped.
const char kSkillGuide[] = R"guide(# vormeld agent guide

This guide is for an AI agent that inspects the vormeld daemon on a box and,
only when the operator asks, administers it. Run the program directly (`vormeld`,
not through another tool). Every command shown here exists in this command line;
`--help` after any verb prints its flags.

## Overview

vormeld is the terminal (PTY) service of a box: it hosts the sessions that
`vormel` clients open, list, read, message and attach to. One boot unit per host
(a launchd daemon on macOS, a systemd service on Linux) runs a root parent that
hands each connecting user to a per-user child. Sessions run as their user, and
each user has a data directory. On macOS the Aqua host starts sessions inside a
user's desktop login; without one, a requested Aqua session runs as a System
session. The client has its own guide: `vormel skill show`.

## Identify the daemon

```sh
vormeld version
vormeld status </dev/null
vormeld socket
vormeld local status
vormeld shared-uploads status
```

`vormeld status` is the read-only twin of `vormeld doctor`: the same rows (the
build, the boot unit, the service account, the data dir, tenants and sessions,
the local link, the registration record, the Aqua host), and it never repairs.
Read the data directory from the `data dir` row, or pass it with `--data-dir`.
`status` and `doctor` may offer to re-read as root; end of input declines, so
run them with standard input from /dev/null. A "?" row means not measured.

## What the user says, and the command

| the user says | command | changes state |
|---|---|---|
| is it healthy / status | `vormeld status </dev/null` | no |
| diagnose | `vormeld doctor </dev/null` | no |
| fix it | `vormeld doctor --fix` | yes |
| first-time setup | `vormeld setup` | yes |
| which version | `vormeld version` | no |
| pair this key | `vormeld auth @key.pub` | yes |
| which devices | `vormeld devices list` | no |
| let that device in | `vormeld devices approve` | yes |
| host load | `vormeld osmetrics` | no |
| extensions | `vormeld extension list` | no |
| where is the socket | `vormeld socket` | no |
| restart the daemon | `vormeld restart` | yes |
| update | `vormeld update` | yes |
| everything | `vormeld docs` | no |

## Rules

- A production host is for debugging only: change nothing unasked. The verbs
  that change state are `doctor --fix`, `setup`, `auth`, `tenant add`,
  `devices approve`, `devices revoke`, `devices role`, `policy allow-uid`,
  `local on|off`, `shared-uploads on|off`, `extension install`,
  `extension update`, `extension uninstall`, `extension enable`,
  `extension disable`, `restart` and `update`.
- Never stop or restart the daemon to fix a session: sessions outlive it, and a
  restart is the operator's call.
- Reading needs no root. `policy allow-uid`, `local on|off`,
  `shared-uploads on|off` write the configuration directory and need root;
  `restart`, `doctor --fix` and the machine-wide `extension` verbs may elevate.
  Never add sudo yourself and never answer an elevation prompt: hand the command
  to the operator.
- `devices`, `tenant` and `auth` act on the invoking user only.
- `service print` and `service print-aqua` only render; they install nothing.
- `status`, and `doctor` without `--fix`, always exit 0: read the rows, not
  the exit status.

## Common requests

- Health: `vormeld status </dev/null`. Marks: ✓ passed, ! a note, ✗ failed,
  ? not measured.
- Diagnose without changing anything: `vormeld doctor </dev/null`.
- Pair a device key: `vormeld auth @key.pub` (the file holds one public key
  line).
- Devices: `vormeld devices list` shows enrolled keys and the numbered pending
  queue; `vormeld devices approve 1` approves the first; `vormeld devices revoke
  SHA256:...` drops a key; `vormeld devices role SHA256:... viewer` makes a
  device watch only.
- Spawn policy: read the `tenant account` row of `vormeld status`; the only
  writer is `vormeld policy allow-uid <uid>`, as root.
- Logs: on macOS the standard-error path in the plist that `vormeld service
  print` renders; on Linux the unit's journal (`journalctl -u` and the unit
  name); each user's connection log is under their user root, in "logs".
- The Aqua helper: the `aqua` rows of `vormeld status`; render its plist with
  `vormeld service print-aqua --host /path/to/vormeld-aqua`.
- Host metrics: `vormeld osmetrics --json`.
- Restart or update only when asked: `vormeld restart`, `vormeld update`;
  `vormeld update --dry` only reports the gap between the installed version and
  the channel's latest. The root service is `vormeld-guard`, which runs the
  `vormeld` beside it.

## Verify and report the result

Quote the rows you read with their marks. After a change you were asked for, run
`vormeld status </dev/null` again and quote the rows it changed. Say what you did
not run and why. Leave host names, account names and uids out of shared reports.

## Find answers

`vormeld docs` prints the whole reference; `--help` after any verb prints its
usage and flags. When in doubt, ask the operator before you change anything.
)guide";

}  // namespace vormeld
