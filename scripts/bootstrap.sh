#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Safe to run again.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkgs=(wine wine32:i386 wine64 g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 googletest cmake
      clang libclang-rt-14-dev libfcgi-bin libfcgi-dev nginx-light php-cgi wrk curl
      php-fpm golang-go libfcgi-perl ruby ruby-fcgi)
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done
[ ${#need[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -q i386; then $SUDO dpkg --add-architecture i386; fi
echo "bootstrap: installing ${need[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
