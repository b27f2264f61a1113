#!/usr/bin/env bash
# make bench: every benchmark of the build under Wine, then the HTTP benchmarks (http_bench.sh:
# wrk and curl against nshttpd; slow_heads.py: a client's latency among idle and slow-header
# connections; servers_bench.py: servers on other machines, on namespaces, as root); each prints its
# own table.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../scripts/wine-env.sh"
bin=${BUILD:-$here/../build}/bin
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $("$WINE" --version), $(date -u '+%Y-%m-%d %H:%M UTC')"
for program in "$bin"/*_bench.exe; do
  [ -e "$program" ] || continue
  echo "== $(basename "$program")"
  "$here/../scripts/wine-run.sh" "$program" </dev/null
done
"$here/http_bench.sh"
/usr/bin/python3 "$here/slow_heads.py" --build "${BUILD:-$here/../build}"
/usr/bin/python3 "$here/servers_bench.py" "$bin" "$here/../scripts/wine-run.sh"
wineserver -k >/dev/null 2>&1 || true
