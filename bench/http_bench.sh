#!/usr/bin/env bash
# HTTP benchmarks of the whole product: wrk and curl against nshttpd on loopback, every
# configuration measured in this one run.
#
# The limit, pipe, TCP and CGI servers run at once and are measured in turns (ROUNDS rounds,
# medians reported).
#
#   keep       hello.exe through fastcgi.dll, two pipe pools of 8 side by side: connections kept
#              between requests (KeepConnections 1, the default) against one connection per
#              request (KeepConnections 0), at 8 and 64 clients, in turns
#   limit      nshttpd answers hello's bytes from an in-process Service function (BenchHello)
#   pipe 8     hello.exe through fastcgi.dll, a named-pipe pool of 8 processes
#   tcp 1      hello.exe through fastcgi.dll on a TCP bind path (a TCP pool runs one process)
#   pipe 1     the same pipe pool with one process, beside the TCP one
#   cgi        hello.exe started for every request by an in-process Service function (BenchCgi)
#   scaling    a pipe pool from 1 up to 8 processes at 1, 8 and 64 clients
#   bulk       1 MiB and 1 GiB up- and downloads through the module (bulk_app.exe), MB/s and the
#              server's peak memory
#   before     with BASELINE_BIN (a folder with another build's bulk_app.exe, fastcgi.dll and
#              ns-httpd40.dll, made by bench/baseline.sh): the same server serves that bulk_app too,
#              and the BULK_MIB download runs through both in turns, ROUNDS times
#
# Environment: BUILD (default build), SECONDS_EACH (wrk duration, default 5), ROUNDS (default 3),
# BULK_MIB (default 1024), BASELINE_BIN (default none), PARTS (default "keep requests bulk": which
# of the three parts run; BULK_ONLY=1 is PARTS=bulk).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(cd "${BUILD:-$root/build}/bin" && pwd)
seconds=${SECONDS_EACH:-5}
parts=" ${PARTS:-keep requests bulk} "
[ "${BULK_ONLY:-0}" = 1 ] && parts=" bulk "
wants() { [[ "$parts" == *" $1 "* ]]; }
bulk_mib=${BULK_MIB:-1024}
. "$root/scripts/wine-env.sh"
command -v wrk >/dev/null || { echo "http_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "http_bench: curl is missing" >&2; exit 1; }

. "$here/http_lib.sh"

pool_size() { "$WINE" "$bin/bench_probe.exe" count "$1" 2>/dev/null | tr -d '\r'; }

# measure NAME CLIENTS PATH: sets rps and failed (non-2xx answers and socket errors) of one wrk run.
measure() {
  local clients=$2 path=$3 threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t "$threads" -c "$clients" -d "${seconds}s" --timeout 10s "http://127.0.0.1:${server_port[$1]}$path" >"$work/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt")
  local non2xx errors
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.txt")
  failed=$(( ${non2xx:-0} + ${errors:-0} ))
  rps=${rps:-0}
}

row() { printf '%-34s %8s %12s %10s %8s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

pipe_pool pipe8 8 8 bench-hello-8
pipe_pool pipe1 1 1 bench-hello-1
tcp_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
configure tcp <<REG
[@KEY@\\hello.fcgi]
"AppPath"="@BIN@\\\\hello.exe"
"BindPath"="localhost:$tcp_port"
REG
pipe_pool scaling 1 8 bench-hello-scaling IncrementServers=1

rounds=${ROUNDS:-3}
echo "== http_bench: wrk ${seconds}s per run, nshttpd with 64 workers, medians of $rounds rounds, $(nproc) cores"

# ---- kept connections against one connection per request ----
pipe_pool keep1 8 8 bench-keep-1 KeepConnections=1
pipe_pool keep0 8 8 bench-keep-0 KeepConnections=0
if wants keep; then
  echo
  echo "== kept connections against one connection per request: hello.exe, pipe pool of 8 processes each"
  start_server keep1 fastcgi.dll FCGIServiceHandler keep1
  start_server keep0 fastcgi.dll FCGIServiceHandler keep0
  declare -A keepRuns=() keepFails=()
  for _ in $(seq "$rounds"); do
    for clients in 8 64; do
      for name in keep1 keep0; do
        measure "$name" "$clients" /hello.fcgi
        keepRuns[$name-$clients]="${keepRuns[$name-$clients]:-} $rps"
        keepFails[$name-$clients]=$(( ${keepFails[$name-$clients]:-0} + failed ))
      done
    done
  done
  for name in keep1 keep0; do stop_server "$name"; done
  row "configuration" clients "requests/s" processes failed
  for clients in 8 64; do
    for name in keep1 keep0; do
      label="KeepConnections 1 (kept)"; [ "$name" = keep0 ] && label="KeepConnections 0 (one per request)"
      # shellcheck disable=SC2086
      row "$label" "$clients" "$(median ${keepRuns[$name-$clients]})" 8 "${keepFails[$name-$clients]}"
    done
  done
  echo "  requests/s of each round:"
  for key in keep1-8 keep0-8 keep1-64 keep0-64; do echo "    $key:${keepRuns[$key]}"; done
  for clients in 8 64; do
    # shellcheck disable=SC2086
    echo "kept/one per request ($clients clients): $(ratio "$(median ${keepRuns[keep1-$clients]})" "$(median ${keepRuns[keep0-$clients]})")   target >= 1.3"
  done
fi

if wants requests; then
# The four servers of the ratios run at once and the rounds take turns among them, so that a
# change in the machine's load touches every configuration alike; each figure is the median of
# its rounds.
start_server limit bench_services.dll BenchHello
start_server pipe8 fastcgi.dll FCGIServiceHandler pipe8
start_server tcp fastcgi.dll FCGIServiceHandler tcp
start_server cgi bench_services.dll BenchCgi
processes=$(pool_size hello.exe)
declare -A runs=() fails=() best=()
for _ in $(seq "$rounds"); do
  for name in limit pipe8 tcp cgi; do
    measure "$name" 8 /hello.fcgi
    runs[$name]="${runs[$name]:-} $rps"
    fails[$name]=$(( ${fails[$name]:-0} + failed ))
  done
done
for name in limit pipe8 tcp cgi; do
  # shellcheck disable=SC2086
  best[$name]=$(median ${runs[$name]})
done
for name in limit pipe8 tcp cgi; do stop_server "$name"; done

row "configuration" clients "requests/s" processes failed
row "limit (in-process Service)" 8 "${best[limit]}" - "${fails[limit]}"
row "module, named pipe, 8 processes" 8 "${best[pipe8]}" 8 "${fails[pipe8]}"
row "module, TCP (a TCP pool: 1 process)" 8 "${best[tcp]}" 1 "${fails[tcp]}"
row "CGI (a process per request)" 8 "${best[cgi]}" - "${fails[cgi]}"
echo "  hello.exe processes of those pools together: $processes; requests/s of each round:"
for name in limit pipe8 tcp cgi; do echo "    $name:${runs[$name]}"; done

start_server pipe1 fastcgi.dll FCGIServiceHandler pipe1
measure pipe1 8 /hello.fcgi
pipe1=$rps
row "module, named pipe, 1 process" 8 "$rps" "$(pool_size hello.exe)" "$failed"
stop_server pipe1

start_server scaling fastcgi.dll FCGIServiceHandler scaling
for clients in 1 8 64; do
  measure scaling "$clients" /hello.fcgi
  row "module, pipe pool of 1 to 8" "$clients" "$rps" "$(pool_size hello.exe)" "$failed"
done
stop_server scaling

echo
echo "module/limit (pipe, 8 clients):   $(ratio "${best[pipe8]}" "${best[limit]}")   target >= 0.5"
echo "TCP/pipe (8 clients):             $(ratio "${best[tcp]}" "${best[pipe8]}")"
echo "TCP/pipe (1 process each):        $(ratio "${best[tcp]}" "$pipe1")"
echo "module/CGI (pipe, 8 clients):     $(ratio "${best[pipe8]}" "${best[cgi]}")   target >= 50"

fi

# ---- bulk transfers through the host and the module ----
baseline_reg=""
if [ -n "${BASELINE_BIN:-}" ]; then
  baseline_reg=$(windows "$(cd "$BASELINE_BIN" && pwd)" | sed 's/\\/\\\\/g')
fi
{
  cat <<'REG'
[@KEY@]
"StartServers"=dword:00000001
"MaxServers"=dword:00000001
"MaxPostData"=dword:7fffffff
[@KEY@\bulk.fcgi]
"AppPath"="@BIN@\\bulk_app.exe"
"BindPath"="bench-bulk"
REG
  if [ -n "$baseline_reg" ]; then
    printf '[@KEY@\\bulk-before.fcgi]\n"AppPath"="%s\\\\bulk_app.exe"\n"BindPath"="bench-bulk-before"\n' "$baseline_reg"
  fi
} | configure bulk
if wants bulk; then
echo
echo "== bulk transfers through nshttpd and fastcgi.dll (bulk_app.exe on a named pipe)"
printf '%-10s %9s %10s %18s %18s\n' direction MiB "MB/s" "peak private MiB" "peak working MiB"
start_server bulk fastcgi.dll FCGIServiceHandler bulk
port=${server_port[bulk]}
# download PATH BYTES: sets mbps, or reports a short answer.
download() {
  local got
  got=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' "http://127.0.0.1:$port/$1?bytes=$2")
  [ "${got#* }" = "$2" ] || echo "download of $2 bytes from $1: received ${got#* } bytes"
  mbps=$(awk -v s="${got% *}" 'BEGIN { printf "%.1f", s / 1e6 }')
}
for mib in 1 "$bulk_mib"; do
  bytes=$(( mib * 1024 * 1024 ))
  rm -f "$work/body" && truncate -s "$bytes" "$work/body"
  up=$(curl -s -o "$work/up.txt" -w '%{speed_upload}' -X POST -H 'Content-Type: application/octet-stream' \
         -T "$work/body" "http://127.0.0.1:$port/bulk.fcgi")
  grep -q "received $bytes" "$work/up.txt" || echo "upload of $mib MiB: the application answered $(cat "$work/up.txt")"
  read -r private working < <("$WINE" "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10.1f %18s %18s\n' upload "$mib" "$(awk -v s="$up" 'BEGIN { print s / 1e6 }')" "$private" "$working"
  download bulk.fcgi "$bytes"
  read -r private working < <("$WINE" "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10s %18s %18s\n' download "$mib" "$mbps" "$private" "$working"
done
rm -f "$work/body"

# The same download through an earlier build's library and through this one, in turns, on the
# same server, so that the machine's load touches both alike.
if [ -n "$baseline_reg" ]; then
  bytes=$(( bulk_mib * 1024 * 1024 ))
  echo
  echo "== $bulk_mib MiB download, before ($BASELINE_BIN) and after ($bin), $rounds rounds in turns"
  declare -a before_runs=() after_runs=()
  for _ in $(seq "$rounds"); do
    download bulk-before.fcgi "$bytes"
    before_runs+=("$mbps")
    download bulk.fcgi "$bytes"
    after_runs+=("$mbps")
  done
  before=$(median "${before_runs[@]}")
  after=$(median "${after_runs[@]}")
  printf '%-8s %12s   %s\n' library "MB/s median" "rounds"
  printf '%-8s %12s   %s\n' before "$before" "${before_runs[*]}"
  printf '%-8s %12s   %s\n' after "$after" "${after_runs[*]}"
  echo "after/before: $(ratio "$after" "$before")   target >= 2"
fi
stop_server bulk
fi
