#!/usr/bin/env bash
# Checks run.sh as a user meets it, in a private network namespace so port 9002 is ours:
# with the port held by another program it reports the server's own error and never
# starts the client; with the port free it starts the server and passes its arguments on
# to the client. Needs root (for the namespace); without it the check is skipped (77).
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "skipped: needs root for a private network namespace"
  exit 77
fi
exec unshare -n bash -s "$top" "$build" <<'INNER'
set -euo pipefail
top=$1 build=$2
ip link set lo up
out=$(mktemp)
trap 'rm -f "$out"; kill "${holder:-}" 2>/dev/null || true' EXIT
python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9002)); s.listen(); print("held", flush=True); time.sleep(60)' >"$out" &
holder=$!
for _ in $(seq 50); do grep -q held "$out" && break; sleep 0.1; done
status=0
KQ7_BUILD_DIR=$build "$top/run.sh" --version </dev/null >"$out" 2>&1 || status=$?
if [ "$status" -eq 0 ] || ! grep -q 'Address already in use' "$out" ||
  grep -q 'kq7com 0\.' "$out" || grep -q 'Local server started' "$out"; then
  echo "FAIL: with the port taken, run.sh (exit $status) said:"; cat "$out"; exit 1
fi
kill "$holder"; wait "$holder" 2>/dev/null || true
KQ7_BUILD_DIR=$build "$top/run.sh" --version </dev/null >"$out" 2>&1 || {
  echo "FAIL: run.sh with the port free:"; cat "$out"; exit 1; }
if ! grep -q 'Local server started on 127.0.0.1:9002' "$out" || ! grep -q '^kq7com 0\.' "$out"; then
  echo "FAIL: run.sh --version did not start the server and pass --version on:"; cat "$out"; exit 1
fi
echo "run.sh: a taken port reported, arguments passed on"
INNER
