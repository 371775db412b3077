#!/usr/bin/env bash
# Following the tip for thousands of rounds: chainflow's resident memory after
# the first walk and at the end, side by side, over a chain that grows by a
# block every few rounds (FOLLOW_SECONDS of rounds, 20 ms apart).
set -euo pipefail
cd "$(dirname "$0")"
bin="${BIN_DIR:-../build/bin}"
/usr/bin/python3 follow_bench.py --bin "$bin" "$@"
