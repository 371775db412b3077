#!/usr/bin/env bash
# The entity grouping (chainflow-entities update) on a store of the demo's
# size and on a generated chain of 1,000,000 transactions, against docstore.
set -euo pipefail
cd "$(dirname "$0")"
exec /usr/bin/python3 entities.py "$@"
