#!/usr/bin/env bash
# The time-ordered trees and paths on the demo store (3000 generated blocks of four transactions,
# walked by chainflow -explore), each beside the same request without "order=time", in one run:
# the "timeorder" part of bench/analyses.sh. BIN_DIR is the build's bin folder; BENCH_BLOCKS the
# blocks walked, BENCH_REPEAT the requests per figure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BENCH_PARTS=timeorder
export BENCH_DEMO_BLOCKS="${BENCH_BLOCKS:-${BENCH_DEMO_BLOCKS:-3000}}"
exec "$here/analyses.sh" "$@"
