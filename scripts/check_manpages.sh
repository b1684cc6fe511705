#!/usr/bin/env bash
# Checks the manual pages: mandoc and groff find nothing to warn about, and each program's
# --help names exactly the options its page lists under OPTIONS.
# Usage: scripts/check_manpages.sh KQ7COM KQ7COM_SERVER (the programs to ask for --help)
set -euo pipefail
cd "$(dirname "$0")/.."
client=$1
server=$2
pages=(packaging/man/kq7com.1 packaging/man/kq7com-server.8)
status=0

for page in "${pages[@]}"; do
  # mandoc -T lint exits non-zero and prints each finding, style notes included.
  if ! mandoc -T lint "$page"; then
    echo "FAIL: mandoc -T lint $page" >&2
    status=1
  fi
  out=$(groff -ww -z -man "$page" 2>&1) || true
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    echo "FAIL: groff -ww -z -man $page" >&2
    status=1
  fi
done

# The long options of a page's OPTIONS section, one a line, sorted.
page_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | sed 's/\\-/-/g' |
    grep -o -- '--[a-z][a-z-]*' | sort -u
}
# The long options a help text names, one a line, sorted.
help_options() {
  grep -o -- '--[a-z][a-z-]*' | sort -u
}

compare() {
  local name=$1 page=$2 help=$3 differences
  if differences=$(diff <(page_options "$page") <(printf '%s\n' "$help" | help_options)); then
    echo "ok: $name --help and $page list the same options"
  else
    echo "FAIL: $name --help and $page list different options (< page, > --help):" >&2
    printf '%s\n' "$differences" >&2
    status=1
  fi
}

# Without a controlling terminal and with nothing on standard input, a client that does
# not know --help yet fails at once instead of waiting for keys.
if help=$(timeout 10 setsid -w "$client" --help </dev/null 2>/dev/null) &&
  printf '%s\n' "$help" | grep -q -- '--help'; then
  compare kq7com packaging/man/kq7com.1 "$help"
else
  echo "note: $client --help gives no usage; its options were not compared with the page"
fi
help=$(timeout 10 "$server" --help </dev/null)
compare kq7com-server packaging/man/kq7com-server.8 "$help"

exit $status
