#!/usr/bin/env bash
# Runs the NSAPI host in the foreground with the module, on a configuration of your own:
#   scripts/serve.sh [--reg FILE.reg] [--port N] [--docroot DIR] [--module PATH] [--demo]
#                    [--registry-root KEY] [--check]
# --demo: port 8080, document root examples/docroot, registry file examples/demo.reg (when present),
#   and the module's status page at /fcgi-status (?json, ?html).
# A port in use is named before serving, with a free one to take instead (exit status 3).
# --check: print the configuration as the module will load it (every value with its default applied,
#   templates and pools, each application's environment, the values that are ignored and why), then
#   its errors and warnings, each with its fix (build/bin/fcgicheck.exe), and exit without serving.
#   With --reg the file is checked in a scratch registry key of its own; without, the stored
#   configuration is checked as it is. Neither changes the stored configuration.
#   Exit code: 0 no errors (warnings may be reported), 1 the configuration has errors, 2 the check
#   could not be made (an unknown option, a missing file, a failed import, nothing built).
# --registry-root KEY: the configuration lives in HKLM\KEY\SOFTWARE\FASTCGI instead of
#   HKLM\SOFTWARE\FASTCGI (the .reg file's keys are moved there), as nshttpd --registry-root reads it.
# Example: scripts/serve.sh --reg my-config.reg --check
#
# Builds nothing: it runs what build/bin holds. To serve, the .reg file becomes the whole
# configuration: the prefix's HKLM\SOFTWARE\FASTCGI is cleared, then the file is imported (`wine reg
# import`), with every @BIN@ in it replaced by the Windows path of build/bin.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${BIN:-$root/build/bin}
port=8080 docroot="" module="$bin/fastcgi.dll" reg="" demo=0 check=0 regroot="" statusopt=()
# The comment block above is the usage text.
usage() { sed -n '2,/^$/p' "$0" | sed -e '/^#$/q' -e 's/^# \{0,1\}//' | sed '$d'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --reg) reg=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --docroot) docroot=$2; shift 2 ;;
    --module) module=$2; shift 2 ;;
    --demo) demo=1; shift ;;
    --check) check=1; shift ;;
    --registry-root) regroot=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "serve.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$demo" = 1 ]; then
  statusopt=(--status /fcgi-status)
  [ -n "$docroot" ] || docroot=$root/examples/docroot
  if [ -z "$reg" ] && [ -f "$root/examples/demo.reg" ]; then reg=$root/examples/demo.reg; fi
fi

# The project's 32-bit prefix, and Wine's settings for what runs next.
use_prefix() {
  "$here/wine-prefix.sh"
  . "$here/wine-env.sh"
}
windows() { winepath -w "$1" 2>/dev/null || echo "$1"; }
# prepare_reg FILE ROOT: FILE as it is imported, every @BIN@ replaced by the Windows path of the
# binaries and, with a ROOT, its FASTCGI keys moved below HKLM\ROOT.
prepare_reg() {
  # In .reg strings a backslash is written twice.
  local winbin
  winbin=$(windows "$bin" | sed 's/\\/\\\\/g')
  BIN_PATH=$winbin REG_ROOT=$2 perl -pe 's/\@BIN\@/$ENV{BIN_PATH}/g;
    s/^\[(-?)HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI(?=[\\\]])/[$1HKEY_LOCAL_MACHINE\\$ENV{REG_ROOT}\\SOFTWARE\\FASTCGI/i if $ENV{REG_ROOT} ne ""' \
    "$1"
}

# --check with a file: the file goes into a scratch key of its own, which goes afterwards; the
# stored configuration is neither read nor changed. Without a file, the stored one is read as it is.
scratch="" prepared=""
check_configuration() {
  [ -f "$bin/fcgicheck.exe" ] || { echo "serve.sh: $bin/fcgicheck.exe is missing; build first (make build)" >&2; exit 2; }
  [ -z "$reg" ] || [ -f "$reg" ] || { echo "serve.sh: no such file: $reg" >&2; exit 2; }
  use_prefix
  if [ -z "$reg" ]; then
    local rootopt=()
    [ -z "$regroot" ] || rootopt=(--registry-root "$regroot")
    exec "$WINE" "$bin/fcgicheck.exe" "${rootopt[@]}"
  fi
  local rc=0
  scratch="SOFTWARE\\FcgiCheck-$$-$RANDOM"
  prepared=$(mktemp --suffix=.reg)
  trap 'rm -f "$prepared"; "$WINE" reg delete "HKLM\\$scratch" /f </dev/null >/dev/null 2>&1 || true' EXIT
  prepare_reg "$reg" "$scratch" > "$prepared"
  "$WINE" reg import "$(windows "$prepared")" </dev/null >/dev/null 2>&1 \
    || { echo "serve.sh: wine reg import $reg failed" >&2; exit 2; }
  "$WINE" "$bin/fcgicheck.exe" --registry-root "$scratch" --as "$reg" || rc=$?
  exit "$rc"
}
[ "$check" = 0 ] || check_configuration

[ -n "$docroot" ] || docroot=$(pwd)
if [ ! -d "$docroot" ]; then
  # The demo works before any sample document root exists.
  [ "$demo" = 1 ] || { echo "serve.sh: no such directory: $docroot" >&2; exit 1; }
  docroot=$(mktemp -d)
fi
needed=("$bin/nshttpd.exe" "$bin/ns-httpd40.dll" "$module")
for f in "${needed[@]}"; do
  [ -f "$f" ] || { echo "serve.sh: $f is missing; build first (make build)" >&2; exit 1; }
done

use_prefix
fastcgi_key='HKLM\SOFTWARE\FASTCGI'
[ -z "$regroot" ] || fastcgi_key="HKLM\\$regroot\\SOFTWARE\\FASTCGI"
if [ -n "$reg" ]; then
  [ -f "$reg" ] || { echo "serve.sh: no such file: $reg" >&2; exit 1; }
  imported=$(mktemp --suffix=.reg)
  trap 'rm -f "$imported"' EXIT
  prepare_reg "$reg" "$regroot" > "$imported"
  "$WINE" reg delete "$fastcgi_key" /f </dev/null >/dev/null 2>&1 || true
  "$WINE" reg import "$(windows "$imported")" </dev/null >/dev/null 2>&1 \
    || { echo "serve.sh: wine reg import $reg failed" >&2; exit 1; }
  echo "serve.sh: imported $reg"
fi
rootopt=()
[ -z "$regroot" ] || rootopt=(--registry-root "$regroot")
[ -z "$reg" ] || rm -f "$imported"
trap - EXIT
# A port someone listens on already is named before the server starts, with a free one to use
# instead; nshttpd ends with status 3 when it finds the port taken all the same.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_in_use() {
  local other=$port
  while [ $((other += 1)) -lt 65535 ] && port_answers "$other"; do :; done
  if [ "$demo" = 1 ]; then
    echo "serve.sh: port $port is in use; run make demo PORT=$other" >&2
  else
    echo "serve.sh: port $port is in use; choose another with --port, e.g. --port $other" >&2
  fi
  exit 3
}
case "$port" in ''|*[!0-9]*) echo "serve.sh: bad port: $port" >&2; exit 2 ;; esac
[ "$port" = 0 ] || ! port_answers "$port" || port_in_use
echo "serve.sh: serving $docroot with $module on http://127.0.0.1:$port/ (Ctrl-C stops it)"
# --static: the documents of the root (index.html, pictures) come from the server itself.
status=0
"$WINE" "$bin/nshttpd.exe" --port "$port" --docroot "$(windows "$docroot")" --module "$(windows "$module")" --static \
  "${rootopt[@]}" "${statusopt[@]}" || status=$?
[ "$status" != 3 ] || port_in_use
exit "$status"
