#!/usr/bin/env bash
# The reload under its full load: 64 clients for 30 s against nshttpd while the configuration
# changes three times (an application added, one's MaxServers changed, one removed). The same test
# runs in make test with 8 s. Prints the requests, the failed ones, the refused connections and
# the answers of another configuration than the one in force; all but the first must be 0.
#   bench/reload.sh [clients] [seconds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${BUILD:-$here/../build}/bin
export E2E_RELOAD_CLIENTS=${1:-64} E2E_RELOAD_SECONDS=${2:-30}
cd "$bin"
"$here/../scripts/wine-run.sh" "$bin/e2e_reload_test.exe" \
  --gtest_filter='EndToEndReload.UnderLoad*' </dev/null
