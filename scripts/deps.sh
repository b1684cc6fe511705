#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang pkg-config libutf8proc-dev libsodium-dev libicu-dev
  libgtest-dev libgmock-dev libvterm-dev libncurses-dev libinih-dev nlohmann-json3-dev iproute2
  util-linux)
# The check of the manual pages (a test).
packages+=(mandoc groff-base)
if [ "${KQ7_WITH_BENCH:-0}" = 1 ]; then packages+=(libbenchmark-dev socat irssi python3); fi
# Building and checking the Debian package (scripts/package.sh).
if [ "${KQ7_WITH_PACKAGE:-0}" = 1 ]; then packages+=(dpkg-dev file lintian man-db xz-utils); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >&2
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
