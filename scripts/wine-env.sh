#!/usr/bin/env bash
# The project's Wine settings, in this one place: a 32-bit prefix of the build folder's own, quiet
# Wine, no .NET or HTML engine installed into it.
#   . scripts/wine-env.sh             exports them into the calling shell, and sets WINE
#   scripts/wine-env.sh COMMAND...    runs COMMAND with them (e.g. scripts/wine-env.sh wineserver -k)
# WINEPREFIX: $BUILD/wineprefix (BUILD: the build folder, default build/ of this checkout) unless set.
# WINE: the command that runs a Windows program (default wine); scripts call "$WINE", never wine
# by name.
fcgi_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export WINEPREFIX=${WINEPREFIX:-$(realpath -m "${BUILD:-$fcgi_checkout/build}")/wineprefix}
WINE=${WINE:-wine}
# Run rather than sourced: the command given, with the settings above.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ $# -gt 0 ]; then exec "$@"; fi
