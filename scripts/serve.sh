#!/usr/bin/env bash
# Runs the NSAPI host in the foreground with the module, on a configuration of your own:
#   scripts/serve.sh [--reg FILE.reg] [--port N] [--docroot DIR] [--module PATH] [--demo]
#                    [--status URI] [--registry-root KEY] [--check]
# --demo: port 8080, document root examples/docroot, registry file examples/demo.reg (when present),
#   and the module's status page at /fcgi-status (?json, ?html, ?openmetrics). The demo's TCP
#   application listens on port 9001, or on the next free one when 9001 is taken (another demo).
# --status URI: the module's status page at URI (for your own configuration; --demo has /fcgi-status).
# A port in use is named before serving, with a free one to take instead (exit status 3); the stored
#   configuration is left as it was then.
# --check: print the configuration as the module will load it (every value with its default applied,
#   templates and pools, each application's environment, the values that are ignored and why), then
#   its errors and warnings, each with its fix (build/bin/fcgicheck.exe), and exit without serving.
#   With --reg the file is checked in a scratch registry key of its own (only its keys below
#   HKLM\SOFTWARE\FASTCGI; saved as UTF-16, as regedit does, UTF-8 or ANSI); without, the stored
#   configuration is checked as it is. Neither changes the stored configuration. A string with a
#   single backslash ("C:\bin\app.exe": .reg syntax doubles them) is named with its fix (exit 2).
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
    --status) statusopt=(--status "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "serve.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$demo" = 1 ]; then
  [ ${#statusopt[@]} -gt 0 ] || statusopt=(--status /fcgi-status)
  [ -n "$docroot" ] || docroot=$root/examples/docroot
  if [ -z "$reg" ] && [ -f "$root/examples/demo.reg" ]; then reg=$root/examples/demo.reg; fi
fi

# The project's 32-bit prefix, and Wine's settings for what runs next.
use_prefix() {
  "$here/wine-prefix.sh"
  . "$here/wine-env.sh"
}
windows() { winepath -w "$1" 2>/dev/null || echo "$1"; }
# decoded FILE: the file as UTF-8 text, whatever regedit saved it as (UTF-16 with its byte order
# mark is regedit's default; UTF-8 with or without a mark; plain ANSI).
decoded() {
  local mark
  mark=$(head -c 3 "$1" | od -An -tx1 | tr -d ' \n')
  case "$mark" in
    fffe*|feff*) iconv -f UTF-16 -t UTF-8 "$1" ;;
    efbbbf) tail -c +4 "$1" ;;
    *) cat "$1" ;;
  esac
}
# is_utf16 FILE: the file was saved as UTF-16 (it is imported as such again, so that no character
# changes on the way).
is_utf16() { case "$(head -c 2 "$1" | od -An -tx1 | tr -d ' \n')" in fffe|feff) return 0 ;; esac; return 1; }
# check_syntax FILE: a string value whose backslashes are not doubled is not what it looks like in
# .reg syntax ("C:\bin\app.exe" would be stored as C:binapp.exe, "\n" as a line break): each such
# line is named, with its fix, and the file is refused.
check_syntax() {
  decoded "$1" | REG_FILE=$1 perl -ne '
    s/\r?\n$//;
    next unless /^\s*(?:"(?:[^"\\]|\\.)*"|@)\s*=\s*"(.*)"\s*$/;
    my $data = $1;
    next if $data =~ /^(?:[^\\]|\\[\\"])*$/;
    (my $fixed = $data) =~ s/(\\[\\"])|\\/defined $1 ? $1 : "\\\\"/ge;
    $bad = 1;
    print STDERR "serve.sh: $ENV{REG_FILE} line $.: \"$data\" has a single backslash, which .reg syntax does not keep ",
      "(\\b, \\n and the like are escapes): write every backslash twice, \"$fixed\"\n";
    END { exit($bad ? 1 : 0) }'
}
# prepare_reg FILE ROOT [ONLY]: FILE as it is imported, every @BIN@ replaced by the Windows path of
# the binaries and, with a ROOT, its FASTCGI keys moved below HKLM\ROOT; with ONLY, the keys of the
# file that are not below HKLM\SOFTWARE\FASTCGI are dropped (a check writes nothing else). Written as
# the file was saved: UTF-16 again for a UTF-16 file.
prepare_reg() {
  # In .reg strings a backslash is written twice.
  local winbin
  winbin=$(windows "$bin" | sed 's/\\/\\\\/g')
  decoded "$1" | BIN_PATH=$winbin REG_ROOT=$2 ONLY=${3:-} perl -pe '
    BEGIN { $keep = 1 }
    if (/^\[/) {
      $keep = !$ENV{ONLY} || /^\[-?HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI[\\\]]/i;
    }
    $_ = "" unless $keep;
    s/\@BIN\@/$ENV{BIN_PATH}/g;
    s/^\[(-?)HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI(?=[\\\]])/[$1HKEY_LOCAL_MACHINE\\$ENV{REG_ROOT}\\SOFTWARE\\FASTCGI/i if $ENV{REG_ROOT} ne ""' \
    | if is_utf16 "$1"; then printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; else cat; fi
}
# import_reg FILE PREPARED: wine reg import of PREPARED, its messages told as FILE's.
import_reg() {
  local said
  if ! said=$("$WINE" reg import "$(windows "$2")" </dev/null 2>&1); then
    echo "serve.sh: $1 could not be imported: $(printf '%s' "$said" | tr -d '\r' | tr '\n' ' ')" >&2
    return 1
  fi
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
  check_syntax "$reg" || exit 2
  local rc=0
  scratch="SOFTWARE\\FcgiCheck-$$-$RANDOM"
  prepared=$(mktemp --suffix=.reg)
  trap 'rm -f "$prepared"; "$WINE" reg delete "HKLM\\$scratch" /f </dev/null >/dev/null 2>&1 || true' EXIT
  prepare_reg "$reg" "$scratch" only > "$prepared"
  # The scratch root exists even when the file holds no FASTCGI key: the report then says so of the file.
  "$WINE" reg add "HKLM\\$scratch" /f </dev/null >/dev/null 2>&1 \
    || { echo "serve.sh: no scratch registry key could be made for checking $reg" >&2; exit 2; }
  import_reg "$reg" "$prepared" || exit 2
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

# A port someone listens on already is named before anything is imported (the stored configuration
# stays as it was), with a free one to use instead; nshttpd ends with status 3 when it finds the
# port taken all the same.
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
use_prefix
fastcgi_key='HKLM\SOFTWARE\FASTCGI'
[ -z "$regroot" ] || fastcgi_key="HKLM\\$regroot\\SOFTWARE\\FASTCGI"
if [ -n "$reg" ]; then
  [ -f "$reg" ] || { echo "serve.sh: no such file: $reg" >&2; exit 1; }
  check_syntax "$reg" || exit 1
  imported=$(mktemp --suffix=.reg)
  trap 'rm -f "$imported"' EXIT
  prepare_reg "$reg" "$regroot" > "$imported"
  # Two demos side by side: the second one's TCP application takes the next free port.
  if [ "$demo" = 1 ] && [ "$reg" = "$root/examples/demo.reg" ] && port_answers 9001; then
    tcp=9001
    while [ $((tcp += 1)) -lt 65535 ] && port_answers "$tcp"; do :; done
    sed -i "s/localhost:9001/localhost:$tcp/" "$imported"
    echo "serve.sh: port 9001 is in use; the demo's TCP application listens on $tcp"
  fi
  "$WINE" reg delete "$fastcgi_key" /f </dev/null >/dev/null 2>&1 || true
  import_reg "$reg" "$imported" || exit 1
  echo "serve.sh: imported $reg"
fi
rootopt=()
[ -z "$regroot" ] || rootopt=(--registry-root "$regroot")
[ -z "$reg" ] || rm -f "$imported"
trap - EXIT
echo "serve.sh: serving $docroot with $module on http://127.0.0.1:$port/ (Ctrl-C stops it)"
# --static: the documents of the root (index.html, pictures) come from the server itself.
status=0
"$WINE" "$bin/nshttpd.exe" --port "$port" --docroot "$(windows "$docroot")" --module "$(windows "$module")" --static \
  "${rootopt[@]}" "${statusopt[@]}" || status=$?
[ "$status" != 3 ] || port_in_use
exit "$status"
