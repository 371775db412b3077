#!/usr/bin/env bash
# docstore's figures: find-one by indexed key and single inserts beside a
# bare TCP round trip of the same sizes, lookup time at 1,000 and 1,000,000
# documents, and memory per stored document. Runs against an in-memory
# docstore, then the insert figures again with --dbpath (sync batch).
#   BIN_DIR=build/bin bash bench/docstore.sh     (DOCS=1000000 OPS=20000 by default)
set -euo pipefail
bin="${BIN_DIR:?set BIN_DIR to the bin folder of a build}"
docs="${DOCS:-1000000}"
ops="${OPS:-20000}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts docstore with the given arguments; sets $port and $pid.
start() {
  "$bin/docstore" --port 0 "$@" > "$work/out" 2> "$work/err" & pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "docstore did not start: $(cat "$work/err")" >&2
  return 1
}

echo "-- in memory"
start
"$bin/docstore_bench" --port "$port" --pid "$pid" --docs "$docs" --ops "$ops"
kill "$pid"

echo "-- with --dbpath (sync batch), 100000 documents"
start --dbpath "$work/db"
"$bin/docstore_bench" --port "$port" --pid "$pid" --docs 100000 --ops "$ops" | grep -E "^(insert|loaded)"
