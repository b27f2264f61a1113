#!/usr/bin/env bash
# HTTP benchmarks of the whole product: wrk and curl against nshttpd on loopback, every
# configuration measured one after the other in this one run.
#
#   limit      nshttpd answers hello's bytes from an in-process Service function (BenchHello)
#   pipe 8     hello.exe through fastcgi.dll, a named-pipe pool of 8 processes
#   tcp 1      hello.exe through fastcgi.dll on a TCP bind path (a TCP pool runs one process)
#   pipe 1     the same pipe pool with one process, beside the TCP one
#   cgi        hello.exe started for every request by an in-process Service function (BenchCgi)
#   scaling    a pipe pool from 1 up to 8 processes at 1, 8 and 64 clients
#   bulk       1 MiB and 1 GiB up- and downloads through the module (bulk_app.exe), MB/s and the
#              server's peak memory
#
# Environment: BUILD (default build), SECONDS_EACH (wrk duration, default 5), BULK_MIB (default 1024).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(cd "${BUILD:-$root/build}/bin" && pwd)
seconds=${SECONDS_EACH:-5}
bulk_mib=${BULK_MIB:-1024}
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
command -v wrk >/dev/null || { echo "http_bench: wrk is missing (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "http_bench: curl is missing" >&2; exit 1; }

work=$(mktemp -d)
server_pid="" server_port="" server_fd=""
cleanup() {
  stop_server
  wine reg delete 'HKLM\SOFTWARE\FcgiBench' /f </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
windows() { winepath -w "$1" 2>/dev/null; }
mkdir -p "$work/docroot"
docroot_w=$(windows "$work/docroot")
bin_reg=$(windows "$bin" | sed 's/\\/\\\\/g')

# configure NAME: imports the registry values given on stdin (lines of a .reg file, @KEY@ for the
# configuration's FASTCGI key) under HKLM\SOFTWARE\FcgiBench\NAME.
configure() {
  local key="HKEY_LOCAL_MACHINE\\SOFTWARE\\FcgiBench\\$1\\SOFTWARE\\FASTCGI"
  { echo REGEDIT4; echo; KEY=$key BIN_PATH=$bin_reg perl -pe 's/\@KEY\@/$ENV{KEY}/g; s/\@BIN\@/$ENV{BIN_PATH}/g'; } > "$work/$1.reg"
  wine reg import "$(windows "$work/$1.reg")" </dev/null >/dev/null 2>&1 || { echo "http_bench: reg import $1 failed" >&2; exit 1; }
}

# start_server MODULE SERVICE [NAME]: nshttpd with 64 workers; NAME is a configuration of configure.
start_server() {
  local module=$1 service=$2 name=${3:-}
  local args=(--port 0 --threads 64 --docroot "$docroot_w" --module "$(windows "$bin/$module")" --service "$service"
              --exit-on-stdin-eof)
  [ -z "$name" ] || args+=(--registry-root "SOFTWARE\\FcgiBench\\$name")
  rm -f "$work/stdin" && mkfifo "$work/stdin"
  wine "$bin/nshttpd.exe" "${args[@]}" <"$work/stdin" >"$work/server.out" 2>>"$work/server.err" &
  server_pid=$!
  exec {server_fd}>"$work/stdin"
  for _ in $(seq 300); do
    server_port=$(grep -ao 'listening on 127.0.0.1:[0-9]*' "$work/server.out" 2>/dev/null | grep -o '[0-9]*$' || true)
    [ -n "$server_port" ] && break
    sleep 0.1
  done
  [ -n "$server_port" ] || { echo "http_bench: nshttpd did not start"; cat "$work/server.err"; exit 1; } >&2
  curl -s -o /dev/null "http://127.0.0.1:$server_port/hello.fcgi" || true
}

# The server ends when its standard input does; the module stops its processes on the way out.
stop_server() {
  [ -n "$server_pid" ] || return 0
  exec {server_fd}>&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  for _ in $(seq 100); do
    [ "$(wine "$bin/bench_probe.exe" count hello.exe 2>/dev/null | tr -d '\r')" = 0 ] && break
    sleep 0.1
  done
}

pool_size() { wine "$bin/bench_probe.exe" count "$1" 2>/dev/null | tr -d '\r'; }

# measure CLIENTS PATH: sets rps and failed (non-2xx answers and socket errors) from one wrk run.
measure() {
  local clients=$1 path=$2 threads=$(( $1 < 4 ? $1 : 4 ))
  wrk -t "$threads" -c "$clients" -d "${seconds}s" --timeout 10s "http://127.0.0.1:$server_port$path" >"$work/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt")
  local non2xx errors
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.txt")
  failed=$(( ${non2xx:-0} + ${errors:-0} ))
  rps=${rps:-0}
}

table=()
row() { table+=("$(printf '%-34s %8s %12s %10s %8s' "$@")"); printf '%-34s %8s %12s %10s %8s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== http_bench: wrk ${seconds}s per row, nshttpd with 64 workers, $(nproc) cores"
row "configuration" clients "requests/s" processes failed

configure pipe8 <<'EOF'
[@KEY@]
"StartServers"=dword:00000008
"MaxServers"=dword:00000008
[@KEY@\hello.fcgi]
"AppPath"="@BIN@\\hello.exe"
"BindPath"="bench-hello-8"
EOF
configure pipe1 <<'EOF'
[@KEY@]
"StartServers"=dword:00000001
"MaxServers"=dword:00000001
[@KEY@\hello.fcgi]
"AppPath"="@BIN@\\hello.exe"
"BindPath"="bench-hello-1"
EOF
tcp_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
configure tcp <<EOF
[@KEY@\\hello.fcgi]
"AppPath"="@BIN@\\\\hello.exe"
"BindPath"="localhost:$tcp_port"
EOF
configure scaling <<'EOF'
[@KEY@]
"StartServers"=dword:00000001
"MaxServers"=dword:00000008
"IncrementServers"=dword:00000001
[@KEY@\hello.fcgi]
"AppPath"="@BIN@\\hello.exe"
"BindPath"="bench-hello-scaling"
EOF

start_server bench_services.dll BenchHello
measure 8 /hello.fcgi; limit=$rps
row "limit (in-process Service)" 8 "$rps" - "$failed"
stop_server

start_server fastcgi.dll FCGIServiceHandler pipe8
measure 8 /hello.fcgi; pipe8=$rps
row "module, named pipe" 8 "$rps" "$(pool_size hello.exe)" "$failed"
stop_server

start_server fastcgi.dll FCGIServiceHandler tcp
measure 8 /hello.fcgi; tcp=$rps
row "module, TCP" 8 "$rps" "$(pool_size hello.exe)" "$failed"
stop_server

start_server fastcgi.dll FCGIServiceHandler pipe1
measure 8 /hello.fcgi; pipe1=$rps
row "module, named pipe, 1 process" 8 "$rps" "$(pool_size hello.exe)" "$failed"
stop_server

start_server bench_services.dll BenchCgi
measure 8 /hello.fcgi; cgi=$rps
row "CGI (a process per request)" 8 "$rps" - "$failed"
stop_server

start_server fastcgi.dll FCGIServiceHandler scaling
for clients in 1 8 64; do
  measure "$clients" /hello.fcgi
  row "module, pipe pool 1..8" "$clients" "$rps" "$(pool_size hello.exe)" "$failed"
done
stop_server

echo
echo "module/limit (pipe, 8 clients):   $(ratio "$pipe8" "$limit")   target >= 0.5"
echo "TCP/pipe (1 process each):        $(ratio "$tcp" "$pipe1")"
echo "TCP/limit:                        $(ratio "$tcp" "$limit")"
echo "module/CGI (pipe, 8 clients):     $(ratio "$pipe8" "$cgi")   target >= 50"

# ---- bulk transfers through the host and the module ----
configure bulk <<'EOF'
[@KEY@]
"StartServers"=dword:00000001
"MaxServers"=dword:00000001
"MaxPostData"=dword:7fffffff
[@KEY@\bulk.fcgi]
"AppPath"="@BIN@\\bulk_app.exe"
"BindPath"="bench-bulk"
EOF
echo
echo "== bulk transfers through nshttpd and fastcgi.dll (bulk_app.exe on a named pipe)"
printf '%-10s %9s %10s %18s %18s\n' direction MiB "MB/s" "peak private MiB" "peak working MiB"
start_server fastcgi.dll FCGIServiceHandler bulk
for mib in 1 "$bulk_mib"; do
  bytes=$(( mib * 1024 * 1024 ))
  rm -f "$work/body" && truncate -s "$bytes" "$work/body"
  up=$(curl -s -o "$work/up.txt" -w '%{speed_upload}' -X POST -H 'Content-Type: application/octet-stream' \
         -T "$work/body" "http://127.0.0.1:$server_port/bulk.fcgi")
  grep -q "received $bytes" "$work/up.txt" || echo "upload of $mib MiB: the application answered $(cat "$work/up.txt")"
  read -r private working < <(wine "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10.1f %18s %18s\n' upload "$mib" "$(awk -v s="$up" 'BEGIN { print s / 1e6 }')" "$private" "$working"
  down=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' "http://127.0.0.1:$server_port/bulk.fcgi?bytes=$bytes")
  [ "${down#* }" = "$bytes" ] || echo "download of $mib MiB: received ${down#* } bytes"
  read -r private working < <(wine "$bin/bench_probe.exe" memory nshttpd.exe | tr -d '\r')
  printf '%-10s %9s %10.1f %18s %18s\n' download "$mib" "$(awk -v s="${down% *}" 'BEGIN { print s / 1e6 }')" "$private" "$working"
done
rm -f "$work/body"
stop_server
