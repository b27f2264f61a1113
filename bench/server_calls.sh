#!/usr/bin/env bash
# Wine server calls per request, per side: the floor every request pays under Wine, where each pipe,
# socket, event and wait operation is at least one call to the one Wine server.
#
# How it counts: a Wine server of its own (a prefix of its own, BUILD/calls-prefix) runs as
# `wineserver -f -d1`, which prints every call with the thread that made it. One nshttpd at a time
# (64 workers, as in http_bench.sh) serves hello's bytes, and a client sends REQUESTS requests one
# after the other on one kept HTTP connection (after WARMUP requests that are not counted); the
# calls between the first and the last of the counted requests are attributed to processes by
# bench/count_server_calls.py (each thread's process from the trace itself) and divided by REQUESTS.
#
#   limit        BenchHello of bench_services.dll: the host answers in-process
#   kept         fastcgi.dll, a pipe pool of 8 hello.exe, KeepConnections 1 (the default)
#   per-request  the same with KeepConnections 0: a pipe connection per request
#   download     an answer of DOWNLOAD_BYTES (default 1 MiB) from bulk_app.exe (a kept pipe
#                connection), for where a large answer's calls go (not run by default)
#   static       the same bytes as a static file of the server (--static): download's yardstick
#
# Sides: "application" is every call of hello.exe (bulk_app.exe) processes. The host and the module run in one
# process, mostly in the same worker thread; count_server_calls.py tells them apart by call site: a
# socket call is the host's, a pipe call the module's, and a wait, an async result, an event or a
# semaphore call belongs to whichever of the two the thread made its latest socket or pipe call for
# (its header has the rule). "host in the limit run" is the yardstick: the HTTP side alone, the same
# bytes to the client. VERBOSE=1 adds the calls of each thread and side by name.
#
# Environment: BUILD (default build), REQUESTS (default 200), WARMUP (default 50), MODES (default
# "limit kept per-request").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(cd "${BUILD:-$root/build}/bin" && pwd)
requests=${REQUESTS:-200}
warmup=${WARMUP:-50}
modes=${MODES:-limit kept per-request}
export WINEPREFIX
WINEPREFIX=$(realpath -m "${BUILD:-$root/build}")/calls-prefix
. "$root/scripts/wine-env.sh"
"$root/scripts/wine-prefix.sh"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
trace=$(mktemp)
wineserver -f -d1 2>"$trace" &
tracer=$!
sleep 1
. "$here/http_lib.sh"
trap 'cleanup; wineserver -k >/dev/null 2>&1 || true; wait "$tracer" 2>/dev/null || true; rm -f "$trace"' EXIT

pipe_pool kept 8 8 calls-keep-1 KeepConnections=1
pipe_pool per-request 8 8 calls-keep-0 KeepConnections=0
{
  echo '[@KEY@\bulk.fcgi]'
  printf '"AppPath"="@BIN@\\\\bulk_app.exe"\n"BindPath"="calls-bulk"\n'
} | configure download
download_bytes=${DOWNLOAD_BYTES:-1048576}
head -c "$download_bytes" /dev/zero | tr '\0' d >"$work/docroot/answer.txt"

# requests_on_one_connection PORT COUNT [BYTES [static]]: COUNT GETs of /hello.fcgi (or of BYTES
# bytes from bulk.fcgi, or from the static file), one after the other.
requests_on_one_connection() {
  /usr/bin/python3 - "$1" "$2" "${3:-0}" "${4:-module}" <<'PY'
import http.client, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
size = int(sys.argv[3])
for _ in range(int(sys.argv[2])):
    connection.request("GET", (f"/bulk.fcgi?bytes={size}" if sys.argv[4] == "module" else "/answer.txt")
                       if size else "/hello.fcgi")
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200 or (len(body) != size if size else body != b"Hello, World!\n"):
        sys.exit("server_calls: a wrong answer")
PY
}

lines() { wc -l <"$trace"; }

# count MODE: the calls per request in MODE, as "HOST MODULE APPLICATION".
count() {
  local mode=$1 module=fastcgi.dll service=FCGIServiceHandler configuration=$1 first last
  local bytes=0 app=hello.exe kind=module options=()
  if [ "$mode" = limit ] || [ "$mode" = static ]; then module=bench_services.dll service=BenchHello configuration=""; fi
  if [ "$mode" = download ]; then bytes=$download_bytes app=bulk_app.exe; fi
  if [ "$mode" = static ]; then bytes=$download_bytes kind=static options=(--static); fi
  start_server "$mode" "$module" "$service" "$configuration" "${options[@]}"
  requests_on_one_connection "${server_port[$mode]}" "$warmup" "$bytes" "$kind"
  first=$(( $(lines) + 1 ))
  requests_on_one_connection "${server_port[$mode]}" "$requests" "$bytes" "$kind"
  last=$(lines)
  stop_server "$mode"
  /usr/bin/python3 "$here/count_server_calls.py" "$trace" "$first" "$last" --by-call >"$work/$mode.calls"
  if [ "${VERBOSE:-0}" = 1 ]; then
    { echo "-- $mode: calls of each thread over $requests requests"; cat "$work/$mode.calls"; } >&2
  fi
  awk -v n="$requests" -v app_image="$app" '
    $1 == "nshttpd.exe" && $3 == "host" { host += $4 } $1 == "nshttpd.exe" && $3 == "module" { module += $4 }
    $1 == app_image { app += $4 }
    END { printf "%.1f %.1f %.1f\n", host / n, module / n, app / n }' "$work/$mode.calls"
}

echo "== Wine server calls per request ($requests requests on one kept HTTP connection, after $warmup)"
printf '%-12s %8s %8s %12s %8s\n' mode host module application total
for mode in $modes; do
  read -r host module application < <(count "$mode")
  total=$(awk -v h="$host" -v m="$module" -v a="$application" 'BEGIN { printf "%.1f", h + m + a }')
  printf '%-12s %8s %8s %12s %8s\n' "$mode" "$host" "$module" "$application" "$total"
done
