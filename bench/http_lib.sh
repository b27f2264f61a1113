#!/usr/bin/env bash
# The servers of the HTTP benchmarks (sourced by http_bench.sh and server_calls.sh): nshttpd
# processes under Wine, each with a configuration of its own under HKLM\SOFTWARE\FcgiBench.
# Expects bin (the build's bin folder) and WINE (scripts/wine-env.sh) to be set; sets work, a
# scratch folder removed on exit together with the servers and the configurations.
work=$(mktemp -d)
declare -A server_pid=() server_port=() server_fd=()
cleanup() {
  for name in "${!server_pid[@]}"; do stop_server "$name"; done
  "$WINE" reg delete 'HKLM\SOFTWARE\FcgiBench' /f </dev/null >/dev/null 2>&1 || true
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
  "$WINE" reg import "$(windows "$work/$1.reg")" </dev/null >/dev/null 2>&1 || { echo "http_bench: reg import $1 failed" >&2; exit 1; }
}

# start_server NAME MODULE SERVICE [CONFIGURATION [OPTION...]]: an nshttpd with 64 workers, known as
# NAME, serving the scratch folder's docroot. MODULE is a file of the build's bin folder, or an
# absolute path; OPTIONs go to nshttpd as they are (e.g. --static).
start_server() {
  local name=$1 module=$2 service=$3 configuration=${4:-} port="" fd
  shift $(( $# < 4 ? $# : 4 ))
  [[ "$module" = /* ]] || module=$bin/$module
  local args=(--port 0 --threads 64 --docroot "$docroot_w" --module "$(windows "$module")" --service "$service"
              --exit-on-stdin-eof "$@")
  [ -z "$configuration" ] || args+=(--registry-root "SOFTWARE\\FcgiBench\\$configuration")
  rm -f "$work/$name.stdin" && mkfifo "$work/$name.stdin"
  # The other servers' standard inputs stay with this shell: a server holding one would keep
  # that server from seeing its end.
  (
    for other in "${server_fd[@]}"; do exec {other}>&-; done
    exec "$WINE" "$bin/nshttpd.exe" "${args[@]}" <"$work/$name.stdin" >"$work/$name.out" 2>>"$work/$name.err"
  ) &
  server_pid[$name]=$!
  exec {fd}>"$work/$name.stdin"
  server_fd[$name]=$fd
  for _ in $(seq 300); do
    port=$(grep -ao 'listening on 127.0.0.1:[0-9]*' "$work/$name.out" 2>/dev/null | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "http_bench: nshttpd ($name) did not start"; cat "$work/$name.err"; exit 1; } >&2
  server_port[$name]=$port
  curl -s -o /dev/null "http://127.0.0.1:$port/hello.fcgi" || true
}

# The server ends when its standard input does; the module stops its processes on the way out.
stop_server() {
  local name=$1 fd
  [ -n "${server_pid[$name]:-}" ] || return 0
  fd=${server_fd[$name]}
  exec {fd}>&-
  wait "${server_pid[$name]}" 2>/dev/null || true
  unset "server_pid[$name]" "server_fd[$name]"
}

# pipe_pool NAME START MAX BINDPATH [VALUE=DWORD...]: a configuration of one hello.exe pipe pool,
# StartServers and MaxServers as given, and further module-wide DWORD values.
pipe_pool() {
  local name=$1 start=$2 max=$3 bind=$4 value
  shift 4
  {
    echo '[@KEY@]'
    printf '"StartServers"=dword:%08x\n"MaxServers"=dword:%08x\n' "$start" "$max"
    for value in "$@"; do printf '"%s"=dword:%08x\n' "${value%=*}" "${value#*=}"; done
    echo '[@KEY@\hello.fcgi]'
    echo '"AppPath"="@BIN@\\hello.exe"'
    echo "\"BindPath\"=\"$bind\""
  } | configure "$name"
}

