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
#   ratio      the limit against hello.exe through the module (a pipe pool of 8, kept connections)
#              at 8, 64 and 256 clients, in turns: the module's share of the host's own limit (with
#              BASELINE_BIN, also an earlier build's module serving hello.exe on its library)
#   limit      nshttpd answers hello's bytes from an in-process Service function (BenchHello)
#   pipe 8     hello.exe through fastcgi.dll, a named-pipe pool of 8 processes
#   tcp 1      hello.exe through fastcgi.dll on a TCP bind path (a TCP pool runs one process)
#   pipe 1     the same pipe pool with one process, beside the TCP one
#   cgi        hello.exe started for every request by an in-process Service function (BenchCgi)
#   scaling    a pipe pool from 1 up to 8 processes at 1, 8 and 64 clients
#   large      answers of 100 KiB and 1 MiB at 8 clients: bulk_app.exe (a pipe pool of 8) through
#              the module against the same bytes as a static file of the same server (--static),
#              in turns (with BASELINE_BIN, also an earlier build's module and bulk_app.exe)
#   bulk       1 MiB and 1 GiB up- and downloads through the module (bulk_app.exe), MB/s and the
#              server's peak memory
#   before     with BASELINE_BIN (a folder with another build's bulk_app.exe, fastcgi.dll and
#              ns-httpd40.dll, made by bench/baseline.sh): a second server with that fastcgi.dll
#              serves that bulk_app, and the BULK_MIB upload and download run through both in
#              turns, ROUNDS times
#
# Environment: BUILD (default build), SECONDS_EACH (wrk duration, default 5), ROUNDS (default 3),
# BULK_MIB (default 1024), BASELINE_BIN (default none), RATIO_CLIENTS (default "8 64 256"), PARTS
# (default "keep ratio requests large bulk": which of the parts run; BULK_ONLY=1 is PARTS=bulk).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(cd "${BUILD:-$root/build}/bin" && pwd)
seconds=${SECONDS_EACH:-5}
parts=" ${PARTS:-keep ratio requests large bulk} "
[ "${BULK_ONLY:-0}" = 1 ] && parts=" bulk "
wants() { [[ "$parts" == *" $1 "* ]]; }
bulk_mib=${BULK_MIB:-1024}
. "$root/scripts/wine-env.sh"
command -v wrk >/dev/null || { echo "http_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "http_bench: curl is missing" >&2; exit 1; }

. "$here/http_lib.sh"

pool_size() { "$WINE" "$bin/bench_probe.exe" count "$1" 2>/dev/null | tr -d '\r'; }

# program_pool NAME COUNT URI PROGRAM BINDPATH [FOLDER]: a configuration of one pool of COUNT
# processes of PROGRAM serving URI, PROGRAM from FOLDER (a .reg path; default the build's bin).
program_pool() {
  local folder=${6:-$bin_reg}
  {
    printf '[@KEY@]\n"StartServers"=dword:%08x\n"MaxServers"=dword:%08x\n"MaxPostData"=dword:7fffffff\n' "$2" "$2"
    printf '[@KEY@\\%s]\n"AppPath"="%s\\\\%s"\n"BindPath"="%s"\n' "$3" "$folder" "$4" "$5"
  } | configure "$1"
}
# start_before NAME COUNT URI PROGRAM: server NAME with the earlier build's module (BASELINE_BIN),
# a pool of COUNT of that build's PROGRAM serving URI.
start_before() {
  local before
  before=$(cd "$BASELINE_BIN" && pwd)
  program_pool "$1" "$2" "$3" "$4" "bench-$1" "$(windows "$before" | sed 's/\\/\\\\/g')"
  start_server "$1" "$before/fastcgi.dll" FCGIServiceHandler "$1"
}

# measure NAME CLIENTS PATH: sets rps and failed (non-2xx answers and socket errors) of one wrk run.
measure() {
  local clients=$2 path=$3 threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t "$threads" -c "$clients" -d "${seconds}s" --timeout 10s "http://127.0.0.1:${server_port[$1]}$path" >"$work/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt")
  [ -z "${WRK_LOG:-}" ] || cat "$work/wrk.txt" >>"$WRK_LOG"
  local non2xx errors
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.txt")
  failed=$(( ${non2xx:-0} + ${errors:-0} ))
  rps=${rps:-0}
}

# in_turns CLIENTS SERVERS PATH: ROUNDS rounds of wrk runs, each server at each client count in turn;
# sets turnRuns[SERVER-CLIENTS] (the requests/s of each round) and turnFails[SERVER-CLIENTS].
in_turns() {
  declare -gA turnRuns=() turnFails=()
  local clients name
  for _ in $(seq "$rounds"); do
    for clients in $1; do
      for name in $2; do
        measure "$name" "$clients" "$3"
        turnRuns[$name-$clients]="${turnRuns[$name-$clients]:-} $rps"
        turnFails[$name-$clients]=$(( ${turnFails[$name-$clients]:-0} + failed ))
      done
    done
  done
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
  in_turns "8 64" "keep1 keep0" /hello.fcgi
  for name in keep1 keep0; do stop_server "$name"; done
  row "configuration" clients "requests/s" processes failed
  for clients in 8 64; do
    for name in keep1 keep0; do
      label="KeepConnections 1 (kept)"; [ "$name" = keep0 ] && label="KeepConnections 0 (one per request)"
      # shellcheck disable=SC2086
      row "$label" "$clients" "$(median ${turnRuns[$name-$clients]})" 8 "${turnFails[$name-$clients]}"
    done
  done
  echo "  requests/s of each round:"
  for key in keep1-8 keep0-8 keep1-64 keep0-64; do echo "    $key:${turnRuns[$key]}"; done
  for clients in 8 64; do
    # shellcheck disable=SC2086
    echo "kept/one per request ($clients clients): $(ratio "$(median ${turnRuns[keep1-$clients]})" "$(median ${turnRuns[keep0-$clients]})")   target >= 1.3"
  done
fi

# ---- the module against the limit, kept connections, at 8, 64 and 256 clients ----
if wants ratio; then
  echo
  echo "== module (pipe pool of 8, kept connections) against the limit, in turns"
  start_server limit bench_services.dll BenchHello
  start_server pipe8 fastcgi.dll FCGIServiceHandler pipe8
  ratioServers="limit pipe8"
  if [ -n "${BASELINE_BIN:-}" ]; then
    start_before pipe8before 8 hello.fcgi hello.exe
    ratioServers="limit pipe8 pipe8before"
  fi
  ratioClients=${RATIO_CLIENTS:-8 64 256}
  in_turns "$ratioClients" "$ratioServers" /hello.fcgi
  for name in $ratioServers; do stop_server "$name"; done
  row "configuration" clients "requests/s" processes failed
  for clients in $ratioClients; do
    for name in $ratioServers; do
      label="module, named pipe, 8 processes"
      [ "$name" = limit ] && label="limit (in-process Service)"
      [ "$name" = pipe8before ] && label="module before ($BASELINE_BIN)"
      # shellcheck disable=SC2086
      row "$label" "$clients" "$(median ${turnRuns[$name-$clients]})" 8 "${turnFails[$name-$clients]}"
    done
  done
  for clients in $ratioClients; do
    for name in $ratioServers; do
      [ "$name" = limit ] && continue
      # shellcheck disable=SC2086
      echo "$name/limit ($clients clients): $(ratio "$(median ${turnRuns[$name-$clients]})" "$(median ${turnRuns[limit-$clients]})")"
    done
  done
  echo "  requests/s of each round:"
  for clients in $ratioClients; do for name in $ratioServers; do echo "    $name-$clients:${turnRuns[$name-$clients]}"; done; done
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

# ---- large answers: through the module against a static file ----
if wants large; then
  program_pool large 8 bulk.fcgi bulk_app.exe bench-large
  echo
  echo "== large answers, 8 clients: bulk_app.exe (pipe pool of 8) through the module against a static file"
  start_server large fastcgi.dll FCGIServiceHandler large --static
  largeKinds="static module"
  if [ -n "${BASELINE_BIN:-}" ]; then
    start_before largebefore 8 bulk.fcgi bulk_app.exe
    largeKinds="static module before"
  fi
  declare -A largeRuns=() largeFails=()
  for size in 102400 1048576; do head -c "$size" /dev/zero | tr '\0' d >"$work/docroot/answer-$size.txt"; done
  for _ in $(seq "$rounds"); do
    for size in 102400 1048576; do
      for kind in $largeKinds; do
        path="/answer-$size.txt"; [ "$kind" = static ] || path="/bulk.fcgi?bytes=$size"
        server=large; [ "$kind" = before ] && server=largebefore
        measure "$server" 8 "$path"
        largeRuns[$kind-$size]="${largeRuns[$kind-$size]:-} $rps"
        largeFails[$kind-$size]=$(( ${largeFails[$kind-$size]:-0} + failed ))
      done
    done
  done
  stop_server large
  [ -z "${BASELINE_BIN:-}" ] || stop_server largebefore
  row "answer" clients "requests/s" "MB/s" failed
  for size in 102400 1048576; do
    for kind in $largeKinds; do
      # shellcheck disable=SC2086
      value=$(median ${largeRuns[$kind-$size]})
      row "$kind, $(( size / 1024 )) KiB" 8 "$value" "$(awk -v r="$value" -v s="$size" 'BEGIN { printf "%.1f", r * s / 1e6 }')" \
        "${largeFails[$kind-$size]}"
    done
    # shellcheck disable=SC2086
    echo "module/static ($(( size / 1024 )) KiB): $(ratio "$(median ${largeRuns[module-$size]})" "$(median ${largeRuns[static-$size]})")   target >= 0.8"
    if [ -n "${BASELINE_BIN:-}" ]; then
      # shellcheck disable=SC2086
      echo "before/static ($(( size / 1024 )) KiB): $(ratio "$(median ${largeRuns[before-$size]})" "$(median ${largeRuns[static-$size]})")"
    fi
  done
  echo "  requests/s of each round:"
  for size in 102400 1048576; do for kind in $largeKinds; do echo "    $kind-$size:${largeRuns[$kind-$size]}"; done; done
fi

# ---- bulk transfers through the host and the module ----
program_pool bulk 1 bulk.fcgi bulk_app.exe bench-bulk
if wants bulk; then
echo
echo "== bulk transfers through nshttpd and fastcgi.dll (bulk_app.exe on a named pipe)"
printf '%-10s %9s %10s %18s %18s\n' direction MiB "MB/s" "peak private MiB" "peak working MiB"
start_server bulk fastcgi.dll FCGIServiceHandler bulk
# download NAME BYTES: sets mbps, or reports a short answer.
download() {
  local got
  got=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' "http://127.0.0.1:${server_port[$1]}/bulk.fcgi?bytes=$2")
  [ "${got#* }" = "$2" ] || echo "download of $2 bytes from $1: received ${got#* } bytes"
  mbps=$(awk -v s="${got% *}" 'BEGIN { printf "%.1f", s / 1e6 }')
}
# upload NAME FILE: sets mbps, or reports a wrong answer.
upload() {
  local bytes up
  bytes=$(stat -c %s "$2")
  up=$(curl -s -o "$work/up.txt" -w '%{speed_upload}' -X POST -H 'Content-Type: application/octet-stream' \
         -T "$2" "http://127.0.0.1:${server_port[$1]}/bulk.fcgi")
  grep -q "received $bytes" "$work/up.txt" || echo "upload of $bytes bytes to $1: the application answered $(cat "$work/up.txt")"
  mbps=$(awk -v s="$up" 'BEGIN { printf "%.1f", s / 1e6 }')
}
for mib in 1 "$bulk_mib"; do
  bytes=$(( mib * 1024 * 1024 ))
  rm -f "$work/body" && truncate -s "$bytes" "$work/body"
  upload bulk "$work/body"
  read -r private working < <("$WINE" "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10s %18s %18s\n' upload "$mib" "$mbps" "$private" "$working"
  download bulk "$bytes"
  read -r private working < <("$WINE" "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10s %18s %18s\n' download "$mib" "$mbps" "$private" "$working"
done
rm -f "$work/body"

# The same transfers through an earlier build (its fastcgi.dll in a server of its own, its
# bulk_app.exe and library) and through this one, in turns, so that the machine's load touches
# both alike.
if [ -n "${BASELINE_BIN:-}" ]; then
  start_before bulkbefore 1 bulk.fcgi bulk_app.exe
  bytes=$(( bulk_mib * 1024 * 1024 ))
  rm -f "$work/body" && truncate -s "$bytes" "$work/body"
  echo
  echo "== $bulk_mib MiB transfers, before ($BASELINE_BIN) and after ($bin), $rounds rounds in turns"
  declare -A bulkRuns=()
  for _ in $(seq "$rounds"); do
    for name in bulkbefore bulk; do
      upload "$name" "$work/body"
      bulkRuns[$name-up]="${bulkRuns[$name-up]:-} $mbps"
      download "$name" "$bytes"
      bulkRuns[$name-down]="${bulkRuns[$name-down]:-} $mbps"
    done
  done
  rm -f "$work/body"
  printf '%-10s %-8s %12s   %s\n' direction build "MB/s median" "rounds"
  for direction in up down; do
    for name in bulkbefore bulk; do
      # shellcheck disable=SC2086
      printf '%-10s %-8s %12s   %s\n' "${direction}load" "$([ "$name" = bulk ] && echo after || echo before)" \
        "$(median ${bulkRuns[$name-$direction]})" "${bulkRuns[$name-$direction]}"
    done
    # shellcheck disable=SC2086
    echo "${direction}load after/before: $(ratio "$(median ${bulkRuns[bulk-$direction]})" "$(median ${bulkRuns[bulkbefore-$direction]})")"
  done
  stop_server bulkbefore
fi
stop_server bulk
fi
