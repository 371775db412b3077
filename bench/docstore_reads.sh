#!/usr/bin/env bash
# docstore's index reads at two store sizes (a 10,000-value $in, with and without
# showRecordId, and a range on an indexed field), side by side with BEFORE_BIN when set.
#   BIN_DIR=build/bin [BEFORE_BIN=...] [EDGES=470000,4700000] bash bench/docstore_reads.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/docstore_reads.py" "$@"
