#!/usr/bin/env bash
# Makes the project's 32-bit Wine prefix once; later calls return at once.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$here/../build/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -f "$WINEPREFIX/.fcgi-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.fcgi-ready"
fi
