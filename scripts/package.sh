#!/usr/bin/env bash
# Builds the Debian package with CPack in build-package/ (or the folder given) and checks
# it: the files it holds, its dependencies, lintian, the manual pages, the service's
# sandbox, and the programs run from a scratch root. Also checks that
# `cmake --install --prefix` lays out the same files. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
KQ7_WITH_PACKAGE=1 scripts/deps.sh
dir=${1:-build-package}

# Debian's own compiler and linker flags, hardening included, as a package build has.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ7_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
ninja -C "$dir" -j "$(nproc)"
rm -f "$dir"/kq7com_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/kq7com_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAIL: cpack made no package" >&2; exit 1; }
echo "== $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "-- dpkg-deb --contents"
dpkg-deb --contents "$deb"
expected_files() {
  local unit_dir=$1 prefix=$2
  printf '%s\n' \
    "$unit_dir/kq7com-server.service" \
    "$prefix/bin/kq7com" \
    "$prefix/bin/kq7com-server" \
    "$prefix/share/doc/kq7com/README.md" \
    "$prefix/share/doc/kq7com/README.server.md" \
    "$prefix/share/doc/kq7com/changelog.gz" \
    "$prefix/share/doc/kq7com/copyright" \
    "$prefix/share/man/man1/kq7com.1.gz" \
    "$prefix/share/man/man8/kq7com-server.8.gz" | sort
}
if ! differences=$(diff <(expected_files ./lib/systemd/system ./usr) \
  <(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)); then
  fail "the package does not hold exactly the expected files (< expected, > held):"
  printf '%s\n' "$differences" >&2
fi
if ! dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' |
  grep -cE '^-rwxr-xr-x root/root \./usr/bin/kq7com(-server)?$' | grep -qx 2; then
  fail "the programs are not root-owned and mode 0755"
fi

# Installed, not enabled: no maintainer script that could enable or start the service.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vxE '\./|\./(control|md5sums)' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"

echo "-- control"
dpkg-deb --field "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
case "$depends" in
  *libc6*) ;;
  *) fail "Depends has no libc6 (dpkg-shlibdeps did not run?): '$depends'" ;;
esac

# A release changes the version in one place in the code; these must follow it.
version=$(dpkg-deb --field "$deb" Version)
[ "$(dpkg-parsechangelog -l packaging/changelog -S Version)" = "$version" ] ||
  fail "packaging/changelog does not start with version $version"
for page in packaging/man/kq7com.1 packaging/man/kq7com-server.8; do
  grep -q "^\.TH .* \"KQ7Com $version\"" "$page" || fail "$page does not say KQ7Com $version"
done

echo "-- lintian"
# Lintian checks the package as Debian's archive would; errors fail the build, warnings
# and notes are shown.
if ! lintian --fail-on error --display-info --tag-display-limit 0 "$deb"; then
  fail "lintian reports errors"
fi

echo "-- unpacked into a scratch root"
root=$scratch/root
dpkg -x "$deb" "$root"
# The client answers --version once its options exist; until then the server's answer
# stands for the package. Without a controlling terminal and with nothing on standard
# input, a client that does not know --version fails at once rather than wait for keys.
if out=$(timeout 10 setsid -w "$root/usr/bin/kq7com" --version </dev/null 2>&1); then
  echo "kq7com --version: $out"
  [[ "$out" == *"$version"* ]] || fail "kq7com --version does not say $version: $out"
else
  echo "note: kq7com --version failed ($out); checking kq7com-server --version instead"
fi
if out=$(timeout 10 "$root/usr/bin/kq7com-server" --version </dev/null 2>&1); then
  echo "kq7com-server --version: $out"
  [[ "$out" == "kq7com-server $version" ]] || fail "kq7com-server --version says: $out"
else
  fail "kq7com-server --version failed: $out"
fi
if command -v man >/dev/null; then
  for page in man1/kq7com.1.gz man8/kq7com-server.8.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  done
  echo "man -l: both pages show without warnings"
fi
unit=$root/lib/systemd/system/kq7com-server.service
grep -qx 'ExecStart=/usr/bin/kq7com-server --files /var/lib/kq7com-server' "$unit" ||
  fail "the unit does not start /usr/bin/kq7com-server: $(grep ExecStart "$unit")"
# A memory ceiling that the server's own budgets sit well under: at least twice the input
# and output budgets, one password check (64 MiB) and 64 MiB of idle connections together.
help=$("$root/usr/bin/kq7com-server" --help)
budget_mib() { sed -n "/^  --$1-budget MIB\$/,/default/s/.*(default \([0-9]*\).*/\1/p" <<<"$help"; }
ceiling=$(sed -n 's/^MemoryMax=\([0-9]*\)M$/\1/p' "$unit")
designed=$(($(budget_mib input) + $(budget_mib output) + 64 + 64))
if [ -z "$ceiling" ]; then
  fail "the unit sets no MemoryMax= in MiB: $(grep Memory "$unit" || echo none)"
elif [ "$ceiling" -lt $((2 * designed)) ]; then
  fail "MemoryMax=${ceiling}M is not well above the ${designed} MiB the budgets allow"
else
  echo "MemoryMax=${ceiling}M, budgets ${designed} MiB"
fi
# The unit's command line, run from the scratch root with a scratch files folder and a
# free port: the server starts, logs where it listens, and stops cleanly on SIGTERM.
files=$scratch/files
mkdir -p "$files"
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
command=("${command[@]/#\/usr\/bin\//$root/usr/bin/}")
command=("${command[@]/#\/var\/lib\/kq7com-server/$files}")
"${command[@]}" --port 0 2>"$scratch/server.log" &
server=$!
for _ in $(seq 100); do
  grep -q '^listening on 127.0.0.1:' "$scratch/server.log" && break
  sleep 0.1
done
kill -TERM "$server" 2>/dev/null || true
if wait "$server" && grep -q '^listening on 127.0.0.1:' "$scratch/server.log" &&
  grep -qx stopped "$scratch/server.log"; then
  echo "the unit's command starts the server: $(head -n 1 "$scratch/server.log")"
else
  fail "the unit's command did not run the server: $(cat "$scratch/server.log")"
fi
if command -v systemd-analyze >/dev/null; then
  # Exposure runs from 0.0 (fully confined) to 10.0; above 2.0 the sandbox has lost
  # something. A key systemd does not know would be ignored, so any complaint fails too.
  if ! systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" \
    >"$scratch/security" 2>"$scratch/complaints"; then
    fail "systemd-analyze security: exposure above 2.0"
  fi
  tail -n 1 "$scratch/security"
  [ ! -s "$scratch/complaints" ] || fail "systemd-analyze: $(cat "$scratch/complaints")"
else
  echo "note: no systemd-analyze here; the unit's exposure was not measured"
fi

echo "-- cmake --install --prefix"
prefix=$scratch/prefix
cmake --install "$dir" --prefix "$prefix" >/dev/null
if ! differences=$(diff <(expected_files "$prefix/lib/systemd/system" "$prefix") \
  <(find "$prefix" -type f | sort)); then
  fail "cmake --install does not lay out exactly the expected files (< expected, > laid):"
  printf '%s\n' "$differences" >&2
fi
grep -qx "ExecStart=$prefix/bin/kq7com-server --files /var/lib/kq7com-server" \
  "$prefix/lib/systemd/system/kq7com-server.service" ||
  fail "the installed unit does not start $prefix/bin/kq7com-server"
"$prefix/bin/kq7com-server" --version >/dev/null || fail "installed kq7com-server does not run"

if [ "$failures" -ne 0 ]; then
  echo "== $failures check(s) failed" >&2
  exit 1
fi
echo "== package checked: $deb"
