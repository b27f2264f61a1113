#!/usr/bin/env bash
# Builds the libFuzzer drivers natively with clang and runs each for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer, several at once. FUZZ_SECONDS sets the time per
# driver (default 60), FUZZ_JOBS how many run at the same time (default: the number of cores),
# FUZZ_ONLY a space-separated list of drivers to run (default: every fuzz/*_fuzz.cpp).
# Each driver starts from its seeds (fuzz/corpus/<driver>/) and the corpus of earlier runs
# (build-fuzz/corpus/<driver>/, the only one written); a crash leaves its input in build-fuzz/crashes/.
# fuzz/<driver>.flags, when present, holds further libFuzzer flags for that driver.
#   scripts/fuzz.sh --coverage   instead: the source coverage of the parsers by those corpora
#                                (a build with clang's coverage mapping in build-fuzz-cov/)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
build=$top/build-fuzz
"$top/scripts/bootstrap.sh"

if [ "${1:-}" = --coverage ]; then
  cov=$top/build-fuzz-cov
  cmake -S "$top" -B "$cov" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DFCGI_FUZZ=ON -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
        -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build "$cov" -j "$(nproc)" --target fuzzers >/dev/null
  rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
  objects=()
  for driver in "$top"/fuzz/*_fuzz.cpp; do
    name=$(basename "$driver" .cpp)
    dirs=("$top/fuzz/corpus/$name")
    [ -d "$build/corpus/$name" ] && dirs+=("$build/corpus/$name")
    LLVM_PROFILE_FILE="$cov/profiles/$name.profraw" "$cov/bin/$name" -runs=0 "${dirs[@]}" >/dev/null 2>&1
    objects+=(-object "$cov/bin/$name")
  done
  llvm-profdata merge -sparse "$cov"/profiles/*.profraw -o "$cov/profiles/all.profdata"
  # The parsers' own sources only: not the drivers, the tests or the standard library.
  llvm-cov report "${objects[@]:1}" -instr-profile="$cov/profiles/all.profdata" \
      -ignore-filename-regex='(^/usr/|/fuzz/|/tests/)' | sed "s|$top/||"
  exit 0
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFCGI_SANITIZE=ON -DFCGI_FUZZ=ON -DCMAKE_CXX_FLAGS= >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers >/dev/null

if [ -n "${FUZZ_ONLY:-}" ]; then
  names=($FUZZ_ONLY)
else
  names=()
  for driver in "$top"/fuzz/*_fuzz.cpp; do names+=("$(basename "$driver" .cpp)"); done
fi
mkdir -p "$build/crashes"

run_one() {
  local name=$1 seeds=$top/fuzz/corpus/$1 corpus=$build/corpus/$1 flags=()
  mkdir -p "$corpus"
  [ -f "$top/fuzz/$name.flags" ] && read -r -a flags <"$top/fuzz/$name.flags"
  "$build/bin/$name" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" \
      "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) >"$build/$name.log" 2>&1
}

declare -A pids
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== $name (${seconds}s)"
  run_one "$name" &
  pids[$name]=$!
done

status=0
printf '%-24s %12s %8s %8s %8s  %s\n' driver executions cov ft corpus result
for name in "${names[@]}"; do
  result=ok
  wait "${pids[$name]}" || { result="CRASH: see $build/$name.log and $build/crashes/"; status=1; }
  log=$build/$name.log
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse)' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf '%-24s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
exit $status
