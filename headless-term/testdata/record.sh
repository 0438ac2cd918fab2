#!/bin/bash
# Records the replay corpus: real program output captured with script(1) in
# an 80x24 pseudo-terminal, and for each recording the screen text that tmux,
# a real terminal, shows after replaying it, history included (capture-pane). Run from this
# directory; needs script, tmux, bash, less, git, vim and top.
set -euo pipefail
cd "$(dirname "$0")"
export LC_ALL=C.UTF-8

record() {  # name, input feeder function, program
  local name=$1 feeder=$2 prog=$3
  $feeder | script -q -E never --log-out "$name.raw" \
    -c "stty rows 24 cols 80; env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 TERM=xterm-256color PS1='\$ ' $prog" \
    >/dev/null 2>&1 || true
  # Drop script's own first and last lines.
  sed -e '1d' -e '$d' "$name.raw" > "$name.typescript"
  rm -f "$name.raw"
}

reference() {  # name: tmux's screen after replaying the recording
  local name=$1
  tmux -L vormel-emu-ref kill-server 2>/dev/null || true
  tmux -L vormel-emu-ref -f /dev/null new-session -d -x 80 -y 24 -s ref \
    "stty -echo -opost; cat '$PWD/$name.typescript'; sleep 30"
  sleep 1
  tmux -L vormel-emu-ref capture-pane -p -S - -t ref | sed -e 's/[[:space:]]*$//' > "$name.screen"
  tmux -L vormel-emu-ref kill-server
}

type_slowly() { local s; for s in "$@"; do sleep 0.4; printf '%s' "$s"; done; sleep 0.6; }
esc=$'\e'
bash_input() {
  type_slowly $'echo hello\n' $'ls --color=always -l /usr/share/misc | head -5\n' \
    $'printf "\\e[1;31mred\\e[0m \\e[38;5;82mgreen\\e[0m \\e[4mwide: \xe4\xb8\x80\xe4\xba\x8c\\e[0m %0100d\\n" 7\n' \
    $'seq 1 30\n' $'exit\n'
}
less_input() { type_slowly '' ' ' 'q'; }
vim_input() { type_slowly '' "ihello world${esc}" $':set number\r' 'yy5p' 'gg'; }
top_input() { type_slowly '' ''; }

record bash bash_input "bash --norc --noprofile -i"
record less less_input "git -C /work/main -c core.pager='less -R' -c color.ui=always log --stat -n 40 --format='%s%n%b' -- core/errors core/unicode"
record vim vim_input "timeout -s KILL 3 vim -u NONE -N -n /work/main/headless-term/testdata/record.sh"
record top top_input "timeout -s KILL 2 top -d 0.5"
for n in bash less vim top; do reference "$n"; done
