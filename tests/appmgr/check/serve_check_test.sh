#!/usr/bin/env bash
# scripts/serve.sh --check on examples/demo.reg: the configuration imported into a private registry
# root (so that no other test's module sees it), then the report's lines for the demo checked.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${BIN:-$root/build/bin}
export WINEARCH=win32 WINEDEBUG=-all
key="SOFTWARE\\FcgiTests\\serve-check-$$"
trap 'wine reg delete "HKLM\\$key" /f </dev/null >/dev/null 2>&1' EXIT

report=$(BIN=$bin "$root/scripts/serve.sh" --reg "$root/examples/demo.reg" --registry-root "$key" --check </dev/null)
rc=$?
[ "$rc" = 0 ] || { echo "serve.sh --check ended with $rc"; echo "$report"; exit 1; }
# Blanks trimmed and runs of blanks made one, as the lines below are written.
lines=$(printf '%s\n' "$report" | tr -d '\r' | sed -e 's/^ *//' -e 's/ *$//' -e 's/  */ /g')
winbin=$(winepath -w "$bin" 2>/dev/null)

failed=0
expect() {
  printf '%s\n' "$lines" | grep -Fxq -- "$1" || { echo "missing: $1"; failed=1; }
}
expect "serve.sh: imported $root/examples/demo.reg"
expect "HKLM\\$key\\SOFTWARE\\FASTCGI, as the module will load it"
expect "StartServers 1 (registry)"
expect "MaxServers 8 (registry)"
expect "Timeout 60 (registry)"
expect "MaxPostData 104857600 (registry)"
expect "CustomVars HTTP_HOST, HTTP_X_DEMO (registry)"
expect "Applications, in table order (3)"
expect ".fcgx: template for extension .fcgx (a per-script instance with a pool of its own for each existing script)"
expect "Command line $winbin\\echo.exe \"<script>\" (each instance)"
expect "echo.fcgi: pool on named pipe \\\\.\\pipe\\FastCGI\\demo-echo"
expect "AppPath $winbin\\echo.exe (exists)"
expect "IncrementServers 1 (half of StartServers)"
expect "DEMO_GREETING=hello from the registry (Environment)"
expect "FCGI_SERVER_VERSION=2.2.2 0.5.2 beta (module)"
expect "hello.fcgi: pool on TCP localhost:9001 (listens on loopback; one process at a time)"
expect "AppPath $winbin\\hello.exe (exists)"
expect "_FCGI_SHUTDOWN_EVENT_, _FCGI_MUTEX_ (per process: its own event and mutex)"
if printf '%s\n' "$lines" | grep -q -e '^Ignored:' -e '^Subkeys not loaded'; then
  echo "the demo configuration has ignored values"; failed=1
fi
# --check serves nothing: nshttpd never ran.
if printf '%s\n' "$lines" | grep -q 'serving'; then echo "serve.sh went on to serve"; failed=1; fi
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }
echo "serve.sh --check: demo report as expected"
