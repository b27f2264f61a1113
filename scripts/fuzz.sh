#!/usr/bin/env bash
# Builds the libFuzzer drivers natively with clang and runs each for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer. FUZZ_SECONDS sets the time per driver (default 60).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=$top/build-fuzz
"$top/scripts/bootstrap.sh"
# The libraries get coverage instrumentation too, so the fuzzer sees inside the parsers.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFCGI_SANITIZE=ON -DFCGI_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
status=0
for driver in "$top"/fuzz/*_fuzz.cpp; do
  name=$(basename "$driver" .cpp)
  corpus=$build/corpus/$name
  mkdir -p "$corpus" "$build/crashes"
  seeds=$top/fuzz/corpus/$name
  echo "== $name (${seconds}s)"
  if ! "$build/bin/$name" -max_total_time="$seconds" -artifact_prefix="$build/crashes/$name-" \
       "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) 2>"$build/$name.log"; then
    echo "!! $name found a crash; see $build/$name.log and $build/crashes/"
    status=1
  fi
  tail -n 1 "$build/$name.log"
done
exit $status
