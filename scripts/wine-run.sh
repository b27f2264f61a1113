#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's 32-bit prefix.
# WINEPREFIX defaults to the prefix beside the build folder (made by scripts/wine-prefix.sh).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$here/../build/wineprefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
exec wine "$@"
