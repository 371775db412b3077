#!/usr/bin/env bash
# The servers under load: held connections, a burst of heavy requests beside
# light ones, and the memory after it (see bench/http_load.py).
#   BIN_DIR=build/bin bash bench/http_load.sh    (HELD=10000 BURST=64 IDLE_SECONDS=60)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/http_load.py" "$@"
