#!/usr/bin/env bash
# Runs every benchmark program of the build under Wine and prints what each reports.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${BUILD:-$here/../build}/bin
for program in "$bin"/*_bench.exe; do
  [ -e "$program" ] || continue
  echo "== $(basename "$program")"
  "$here/../scripts/wine-run.sh" "$program" </dev/null
done
wineserver -k >/dev/null 2>&1 || true
