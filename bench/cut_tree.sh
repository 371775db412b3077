#!/usr/bin/env bash
# A tree cut at maxTreeEdges beside the whole tree on a dense generated store, this build beside
# an earlier one in one run when OLD_BIN, OLD_REL_BIN name its bin folders (this build alone
# without them): edges answered, documents examined, store messages, wall time, peak memory.
# BIN_DIR is the build's bin folder, REL_BIN_DIR the Release build's; BENCH_BLOCKS,
# BENCH_TX_PER_BLOCK size the dense store, BENCH_REPEAT the requests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
export REL_BIN_DIR="${REL_BIN_DIR:-$here/../build-release/bin}"
exec /usr/bin/python3 "$here/cut_tree.py" "$@"
