#!/usr/bin/env bash
# The path search on the demo store (3000 generated blocks of four transactions, walked by
# chainflow -explore), beside the upstream and downstream trees of the same addresses, measured
# in one run: the "paths" part of bench/analyses.sh. BIN_DIR is the build's bin folder;
# BENCH_BLOCKS the blocks walked, BENCH_REPEAT the requests per figure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BENCH_PARTS=paths
export BENCH_DEMO_BLOCKS="${BENCH_BLOCKS:-${BENCH_DEMO_BLOCKS:-3000}}"
exec "$here/analyses.sh" "$@"
