#!/usr/bin/env bash
# chainflow-labels' figures: a fresh import of ROWS generated rows into an
# in-memory docstore, then the same file again (every row already present),
# in rows per second, with the program's peak memory.
#   BIN_DIR=build/bin bash bench/labels.sh     (ROWS=1000000 by default)
set -euo pipefail
bin="${BIN_DIR:?set BIN_DIR to the bin folder of a build}"
rows="${ROWS:-1000000}"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/docstore" --port 0 > "$work/out" 2> "$work/err" & pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "docstore did not start: $(cat "$work/err")" >&2; exit 1; }

cat > "$work/config.json" <<JSON
{"mongodb": {"ip": "127.0.0.1:$port", "database": "labelbench"}}
JSON
# Addresses shaped like a node's (34 characters), two labels for every tenth.
awk -v n="$rows" 'BEGIN {
  print "address,label,source";
  for (i = 0; i < n; i++) {
    a = sprintf("1Bench%028d", int(i / 1.1));
    printf "%s,label %d,bench feed\n", a, i % 11;
  }
}' > "$work/labels.csv"

# Runs one import; prints its wall seconds and peak resident KiB.
import() {
  ( cd "$work" && /usr/bin/time -f "%e %M" "$bin/chainflow-labels" import labels.csv > "$work/import.out" 2> "$work/time" ) || true
  tail -1 "$work/time"
}

read -r fresh fresh_kib < <(import)
echo "fresh import:   $(cat "$work/import.out" | head -1)"
read -r again again_kib < <(import)
echo "second import:  $(cat "$work/import.out" | head -1)"
awk -v n="$rows" -v f="$fresh" -v a="$again" -v fk="$fresh_kib" -v ak="$again_kib" 'BEGIN {
  printf "fresh:   %d rows in %.2f s = %.0f rows/s (target >= 50000), peak %.0f MiB\n", n, f, n / f, fk / 1024;
  printf "present: %d rows in %.2f s = %.0f rows/s (target >= 100000), peak %.0f MiB\n", n, a, n / a, ak / 1024;
  if (n / f < 50000 || n / a < 100000) exit 1;
}'
