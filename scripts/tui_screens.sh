#!/usr/bin/env bash
# The captured screens of the full-screen client in README.md and docs/tui-200x60.md, made
# from a real run:
#
#   scripts/tui_screens.sh [BUILD_DIR]    (BUILD_DIR: build/ unless given, from the repository)
#
# Starts the local server with a file to download, alice on the full screen in tmux at
# 80x24 and bob on the plain console beside her; alice logs in to the game, they chat,
# alice downloads the file and lists the users, and starts typing a line. Her screen is
# captured at 80x24, then the window is made 200x60 and captured again; both are written
# to the current directory as tui-80x24.txt and tui-200x60.txt. The server listens on port
# 9002 of a network namespace of its own (root, util-linux's unshare), so that nothing else
# on the machine is in the way. Needs tmux.
set -euo pipefail
if [[ ${KQ7_IN_NAMESPACE:-} != 1 ]]; then
  KQ7_IN_NAMESPACE=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
out=$PWD
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

work=$(mktemp -d)
tmux=(tmux -L "kq7screens$$" -f /dev/null)
cleanup() {
  "${tmux[@]}" kill-server 2>/dev/null || true
  if [[ -n ${server:-} ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/files" "$work/alice" "$work/bob"
printf 'The raid starts at nine.\n' >"$work/files/plan.txt"
"$build/kq7com-server" --files "$work/files" >"$work/server.log" 2>&1 &
server=$!
sleep 0.5

"${tmux[@]}" new-session -d -s screens -x 80 -y 24 \
  "cd $work/alice && TERM=tmux-256color LANG=C.UTF-8 $build/kq7com --tui --name alice --connect localhost"
"${tmux[@]}" set -g status off
sleep 1
"${tmux[@]}" new-window -d -t screens:1 \
  "cd $work/bob && TERM=xterm LANG=C.UTF-8 $build/kq7com --plain --name bob --connect localhost; sleep 60"
sleep 1
alice() { "${tmux[@]}" send-keys -t screens:0 "$@"; sleep 0.4; }
bob() { "${tmux[@]}" send-keys -t screens:1 "$@"; sleep 0.4; }

alice '@kq7:login' Enter
alice alice Enter
alice wonderland Enter
sleep 1.5
bob 'evening, alice! ready for the raid?' Enter
alice 'on my way, bob' Enter
alice '@download' Enter
alice plan.txt Enter
alice '@users' Enter
sleep 1
alice 'who brings the food?'
sleep 0.5
"${tmux[@]}" capture-pane -p -t screens:0 | sed 's/ *$//' >"$out/tui-80x24.txt"
"${tmux[@]}" resize-window -t screens:0 -x 200 -y 60
sleep 1
"${tmux[@]}" capture-pane -p -t screens:0 | sed 's/ *$//' >"$out/tui-200x60.txt"
echo "wrote $out/tui-80x24.txt and $out/tui-200x60.txt"
