#!/usr/bin/env bash
# The analyses' benchmark: chainflow beside an Express peer on "/lasttx" and "/map",
# the cost of "/address/sankey" as its tree grows, a 30-second load at 256
# connections, the demo store's trees beside the previous release's, and the path search on the
# demo store beside its trees. BENCH_PARTS picks parts (compare,sankey,load,trees,paths). The
# first part needs wrk, node and npm, the load wrk (scripts/setup); BIN_DIR is the build's bin
# folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/analyses.py" "$@"
