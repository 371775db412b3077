#!/usr/bin/env bash
# chainnode: a generated chain of 1,000,000 transactions, how fast it is ready
# and how big, and the time per call on loopback and in-process.
set -euo pipefail
cd "$(dirname "$0")"
bin="${BIN_DIR:-../build/bin}"
/usr/bin/python3 chainnode_bench.py --bin "$bin" "$@"
if [ -x "$bin/chainnode_answers_bench" ]; then
  "$bin/chainnode_answers_bench" --benchmark_format=console 2>/dev/null \
    | awk '/^BM_/ { printf "chainnode_inprocess_%s: %s %s\n", $1, $2, $3 }'
fi
