#!/usr/bin/env bash
# The path search on a demo-sized store (3000 generated blocks of four
# transactions, walked by chainflow -explore), beside the upstream tree of the
# same addresses, measured in one run. BIN_DIR is the build's bin folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/paths.py" "$@"
