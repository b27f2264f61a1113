#!/usr/bin/env bash
# Makes the project's 32-bit Wine prefix once; later calls return at once (settings: wine-env.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -f "$WINEPREFIX/.fcgi-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.fcgi-ready"
fi
