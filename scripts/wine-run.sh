#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's 32-bit prefix (settings: scripts/wine-env.sh).
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
exec "$WINE" "$@"
