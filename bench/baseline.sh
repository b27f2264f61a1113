#!/usr/bin/env bash
# Builds an earlier revision's fastcgi.dll and bulk_app.exe (and copies this tree's memory_app.exe
# and hello.exe beside them, to run on that revision's library) for before-and-after runs:
#
#   bench/baseline.sh REVISION          e.g. bench/baseline.sh main
#   BASELINE_BIN=build-baseline/out/bin BULK_ONLY=1 bench/http_bench.sh
#   scripts/wine-run.sh build/bin/app_memory_bench.exe --app 'Z:\...\build-baseline\out\bin\memory_app.exe'
#
# The revision's sources go to build-baseline/src, its build to build-baseline/out.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
revision=${1:?usage: bench/baseline.sh REVISION}
out=$root/build-baseline
rm -rf "$out/src" && mkdir -p "$out/src"
git -C "$root" archive "$revision" | tar -x -C "$out/src"
cmake -S "$out/src" -B "$out/out" -DCMAKE_TOOLCHAIN_FILE="$out/src/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/out" -j "${JOBS:-6}" --target fastcgi bulk_app ns-httpd40 >/dev/null
# The memory bench's application and hello.exe use only the FCGX_ API, so this tree's programs run
# on the earlier library as well (the one beside them).
cp "${BUILD:-$root/build}/bin/memory_app.exe" "${BUILD:-$root/build}/bin/hello.exe" "$out/out/bin/"
echo "$out/out/bin"
