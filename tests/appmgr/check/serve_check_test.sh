#!/usr/bin/env bash
# scripts/serve.sh --check: the demo configuration's report, and that a check changes no stored
# configuration. A stored configuration of the test's own lives in a private registry root (so that
# no other test's module sees it); --check --reg must leave it as it was, and --check without --reg
# must read it as it is. Exit codes: 0 clean, 1 errors, 2 no check made.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${BIN:-$root/build/bin}
. "$root/scripts/wine-env.sh"
key="SOFTWARE\\FcgiTests\\serve-check-$$"
stored="HKLM\\$key\\SOFTWARE\\FASTCGI"
work=$(mktemp -d)
trap '"$WINE" reg delete "HKLM\\$key" /f </dev/null >/dev/null 2>&1; rm -rf "$work"' EXIT

failed=0
fail() { echo "$1"; failed=1; }
# Blanks trimmed and runs of blanks made one, as the lines below are written.
normal() { printf '%s\n' "$1" | tr -d '\r' | sed -e 's/^ *//' -e 's/ *$//' -e 's/  */ /g'; }
expect() {
  printf '%s\n' "$lines" | grep -Fxq -- "$1" || fail "missing: $1"
}
check() { BIN=$bin "$root/scripts/serve.sh" "$@" --check </dev/null 2>&1; }
stored_keys() { "$WINE" reg query "$stored" /s </dev/null 2>/dev/null | tr -d '\r' | grep -i '^HKEY'; }

# The stored configuration: one application whose program does not exist.
"$WINE" reg add "$stored\\stored.fcgi" /v AppPath /t REG_SZ /d 'C:\nowhere\stored.exe' /f </dev/null >/dev/null 2>&1 \
  || { echo "cannot write $stored"; exit 1; }
before=$(stored_keys)
scratch_keys() { "$WINE" reg query 'HKLM\SOFTWARE' </dev/null 2>/dev/null | tr -d '\r' | grep -ci 'FcgiCheck-'; }
scratch_before=$(scratch_keys)
# Other tests check configurations in the same prefix at the same time, each with a scratch key of
# its own for a moment: ours are all gone when the count comes back to what it was, within a bound.
no_scratch_left() {
  for _ in $(seq 300); do
    [ "$(scratch_keys)" -le "$scratch_before" ] && return 0
    sleep 0.1
  done
  return 1
}

# The demo file, checked in a scratch key: the stored configuration stays as it was. The demo's TCP
# pool needs port 9001: when another program holds it, that is the one error. A demo served beside
# this run may take or free the port while the check runs: the check is made again (a few times at
# most) until the port was the same before and after it.
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/9001) 2>/dev/null; }
for attempt in 1 2 3 4 5; do
  port_taken && taken_before=1 || taken_before=0
  report=$(check --reg "$root/examples/demo.reg" --registry-root "$key")
  rc=$?
  port_taken && taken=1 || taken=0
  [ "$taken" != "$taken_before" ] || break
done
lines=$(normal "$report")
winbin=$(winepath -w "$bin" 2>/dev/null)
if [ "$taken" = 1 ] && [ "$rc" = 0 ]; then
  # Taken by the demo's own hello.exe (a demo served beside this run): a note, no error.
  printf '%s\n' "$lines" | grep -q '^hello.fcgi: TCP port 9001 is .*hello.exe (process [0-9]*), this pool.s own program' \
    || fail "port 9001 taken, exit code 0, but no note of the demo's own server"
  expect "Result: no errors, no warnings"
elif [ "$taken" = 1 ]; then
  [ "$rc" = 1 ] || fail "serve.sh --check ended with $rc although port 9001 is taken"
  expect "hello.fcgi: TCP port 9001 is in use: the pool's process cannot listen on it, so the pool is failed (\"Could not get ipc\" once per crash-loop wait): nothing is sent to whatever holds the port, and its requests get 503"
  expect "Result: 1 error, no warnings"
else
  [ "$rc" = 0 ] || fail "serve.sh --check ended with $rc"
  expect "Result: no errors, no warnings"
fi
expect "$root/examples/demo.reg, as the module will load it"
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
if printf '%s\n' "$lines" | grep -q -e '^Ignored:' -e '^Subkeys not loaded' -e '^Warnings'; then
  fail "the demo configuration has ignored values or warnings"
fi
# --check serves nothing: nshttpd never ran.
if printf '%s\n' "$lines" | grep -q 'serving'; then fail "serve.sh went on to serve"; fi
[ "$(stored_keys)" = "$before" ] || fail "the stored configuration changed: $(stored_keys)"
no_scratch_left || fail "a scratch key was left behind"
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }

# Without a file, the stored configuration as it is, its error giving exit code 1.
report=$(check --registry-root "$key")
rc=$?
lines=$(normal "$report")
[ "$rc" = 1 ] || fail "serve.sh --check of the stored configuration ended with $rc"
expect "HKLM\\$key\\SOFTWARE\\FASTCGI, as the module will load it"
expect "stored.fcgi: AppPath C:\\nowhere\\stored.exe does not exist: no process starts (\"C:\\nowhere\\stored.exe is not executable\" at every start) and its requests fail"
expect "Result: 1 error, no warnings"
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }

# A file with an error: 1; a check that cannot be made: 2.
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI\\g.fcgi]\n"BindPath"="x"\n' > "$work/noapp.reg"
report=$(check --reg "$work/noapp.reg")
rc=$?
lines=$(normal "$report")
[ "$rc" = 1 ] || fail "a file with an error: exit code $rc"
expect "g.fcgi: AppPath missing: the subkey is not loaded, and requests for g.fcgi reach no application"
for args in "--reg $work/none.reg" "--bogus"; do
  # shellcheck disable=SC2086
  out=$(check $args)
  rc=$?
  [ "$rc" = 2 ] || fail "serve.sh $args --check: exit code $rc, not 2: $out"
done
[ "$(stored_keys)" = "$before" ] || fail "the stored configuration changed: $(stored_keys)"
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }

# The encodings regedit saves a file in: UTF-16 with its byte order mark (its default), UTF-8 with
# and without a mark, ANSI. Each is checked in a scratch key: the report names the file, its keys
# outside FASTCGI are not written, and the stored configuration stays as it was.
reg_text() {
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI\\enc.fcgi]\r\n"AppPath"="C:\\\\nowhere\\\\enc.exe"\r\n'
  printf '"BindPath"="enc"\r\n"StartServer"=dword:00000002\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\FcgiTests\\serve-check-other-%s]\r\n"X"="1"\r\n' "$$"
}
reg_text | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$work/utf16.reg"
reg_text | { printf '\xef\xbb\xbf'; cat; } > "$work/utf8-mark.reg"
reg_text > "$work/plain.reg"
for file in utf16.reg utf8-mark.reg plain.reg; do
  report=$(check --reg "$work/$file" --registry-root "$key")
  rc=$?
  lines=$(normal "$report")
  [ "$rc" = 1 ] || fail "$file: exit code $rc, not 1"
  expect "$work/$file, as the module will load it"
  expect "enc.fcgi: pool on named pipe \\\\.\\pipe\\FastCGI\\enc"
  expect "enc.fcgi: value StartServer is not a value the module reads: it is ignored (did you mean StartServers?)"
  expect "Result: 1 error, 1 warning"
  if printf '%s\n' "$report" | grep -q 'FcgiCheck-'; then fail "$file: the report names the scratch key"; fi
  if "$WINE" reg query "HKLM\\SOFTWARE\\FcgiTests\\serve-check-other-$$" </dev/null >/dev/null 2>&1; then
    fail "$file: a key outside FASTCGI was written"
    "$WINE" reg delete "HKLM\\SOFTWARE\\FcgiTests\\serve-check-other-$$" /f </dev/null >/dev/null 2>&1
  fi
  [ "$(stored_keys)" = "$before" ] || fail "$file: the stored configuration changed: $(stored_keys)"
  no_scratch_left || fail "$file: a scratch key was left behind"
done
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }

# A path written with single backslashes is not .reg syntax: the line is named with its fix, the
# check is not made (2), and nothing is imported.
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI\\bs.fcgi]\n"AppPath"="C:\\bin\\app.exe"\n' > "$work/single.reg"
report=$(check --reg "$work/single.reg" --registry-root "$key")
rc=$?
lines=$(normal "$report")
[ "$rc" = 2 ] || fail "single backslashes: exit code $rc, not 2"
expect "serve.sh: $work/single.reg line 4: \"C:\\bin\\app.exe\" has a single backslash, which .reg syntax does not keep (\\b, \\n and the like are escapes): write every backslash twice, \"C:\\\\bin\\\\app.exe\""
[ "$(stored_keys)" = "$before" ] || fail "the stored configuration changed: $(stored_keys)"
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }
# Serving on a port that another program holds: named with a free one (exit 3) before anything is
# imported, so the stored configuration stays as it was.
holder_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
print("listening", flush=True); time.sleep(120)' "$holder_port" > "$work/holder.out" &
holder=$!
for _ in $(seq 100); do grep -q listening "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
report=$(BIN=$bin "$root/scripts/serve.sh" --reg "$root/examples/demo.reg" --registry-root "$key" --port "$holder_port" \
         </dev/null 2>&1)
rc=$?
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
[ "$rc" = 3 ] || fail "a port in use: exit code $rc, not 3"
printf '%s\n' "$report" | grep -q "port $holder_port is in use; choose another with --port" || fail "a port in use is not named"
[ "$(stored_keys)" = "$before" ] || fail "a port in use: the stored configuration changed: $(stored_keys)"
[ "$failed" = 0 ] || { echo "--- report:"; echo "$report"; exit 1; }
echo "serve.sh --check: demo report as expected, stored configuration unchanged, exit codes 0, 1 and 2, every encoding, single backslashes explained; a port in use named before anything is imported"
