#!/usr/bin/env bash
# Builds the client and the local server, starts the server on 127.0.0.1:9002 in the
# background, runs the client in the foreground with this script's arguments
# (./run.sh --tui), and stops the server when the client ends.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")"
top=$PWD
build=${KQ7_BUILD_DIR:-build}
scripts/deps.sh
echo "Building kq7com and kq7com-server in $build/ (the first build takes a few minutes)..." >&2
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S . -B "$build" -G Ninja >/dev/null
if ! ninja -C "$build" kq7com kq7com-server >"$build/run-build.log" 2>&1; then
  grep -v '^\[' "$build/run-build.log" | tail -n 30 >&2
  echo "run.sh: the build failed (whole log: $build/run-build.log)" >&2
  exit 1
fi

mkdir -p demo-files
[ -e demo-files/welcome.txt ] ||
  printf 'Downloaded from the local server with @download.\n' >demo-files/welcome.txt
log=$build/kq7com-server.log
: >"$log"
"$build/kq7com-server" --files demo-files 2>>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
# The client must not talk to whatever else holds the port: wait until this server says
# it listens, or has ended, and tell which.
for _ in $(seq 100); do
  grep -q 'listening on' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q 'listening on' "$log"; then
  echo "run.sh: the local server did not start:" >&2
  tail -n 5 "$log" >&2
  exit 1
fi
echo "Local server started on 127.0.0.1:9002 (log: $log)" >&2
# Downloads land in the directory the client runs in: the one run.sh was started from.
cd "$here"
"$build/kq7com" "$@"
