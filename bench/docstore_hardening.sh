#!/usr/bin/env bash
# docstore's hardening figures (bench/docstore_hardening.py): hostile requests
# timed next to benign ones of the same size, in one run against one server.
# BEFORE_BIN may name another docstore binary (an older build) to run the same
# figures against, one after the other, for a before/after comparison.
#   BIN_DIR=build/bin bash bench/docstore_hardening.sh
set -euo pipefail
bin="${BIN_DIR:?set BIN_DIR to the bin folder of a build}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run() {
  "$1" --port 0 > "$work/out" 2> "$work/err" & pid=$!
  local port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "docstore did not start: $(cat "$work/err")" >&2; return 1; }
  /usr/bin/python3 "$here/docstore_hardening.py" "$port" "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

if [ -n "${BEFORE_BIN:-}" ]; then
  echo "-- before: $BEFORE_BIN"
  run "$BEFORE_BIN"
fi
echo "-- $bin/docstore"
run "$bin/docstore"
