#!/usr/bin/env bash
# docstore's restart on a store of chainflow's records: seconds until it listens and peak memory,
# side by side with BEFORE_BIN when set.
#   BIN_DIR=build/bin [BEFORE_BIN=...] [TXS=300000] [DBPATH=dir] bash bench/docstore_restart.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BIN_DIR="${BIN_DIR:-$here/../build/bin}"
exec /usr/bin/python3 "$here/docstore_restart.py" "$@"
