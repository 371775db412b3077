#!/usr/bin/env bash
# The explorer's routes (/search, /stats, /blocks, /tx decoded) on the demo store beside /lasttx,
# with the documents docstore examined for each. BIN_DIR is the build's bin folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/explorer.py" "$@"
