#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Safe to run again.
# Says one line when it installs; the package tools' output is shown only when they fail.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkgs=(wine wine32:i386 wine64 g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 googletest cmake
      clang libclang-rt-14-dev libfcgi-bin libfcgi-dev nginx-light php-cgi wrk curl
      php-fpm golang-go libfcgi-perl ruby ruby-fcgi python3-prometheus-client
      chromium python3-pil nftables vde2 iproute2)
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done
[ ${#need[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs a command with its output in the log; on failure shows that output and stops.
quietly() {
  "$@" >"$log" 2>&1 && return 0
  cat "$log" >&2
  echo "bootstrap: '$*' failed; its output is above" >&2
  exit 1
}
echo "bootstrap: installing ${need[*]} (a few minutes)"
if ! dpkg --print-foreign-architectures | grep -q i386; then quietly $SUDO dpkg --add-architecture i386; fi
quietly $SUDO apt-get update
quietly $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
