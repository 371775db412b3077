#!/usr/bin/env bash
# The chain walk over a generated chain: transactions per second, steadiness,
# chainflow's share of the CPU and its peak memory at two chain lengths.
set -euo pipefail
cd "$(dirname "$0")"
exec /usr/bin/python3 walk.py "$@"
