#!/usr/bin/env bash
# Requests per second for GET / at 64 connections: chainflow (serving-only,
# against docstore, writing its request log) beside http_baseline, a minimal
# Beast server answering a constant body. The two are measured in turns
# (ROUNDS rounds of DURATION seconds each), so that a busy machine slows both
# alike; prints every round and the median ratio.
#   BIN_DIR=build/bin bash bench/http_bench.sh    (ROUNDS=5 DURATION=10 for longer runs)
set -euo pipefail
bin="${BIN_DIR:?set BIN_DIR to the bin folder of a build}"
bin="$(cd "$bin" && pwd)"  # the servers start in their own folders
duration="${DURATION:-3}"
rounds="${ROUNDS:-3}"
connections=64
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
# Requests per second from wrk's summary.
rps() { wrk -t"$threads" -c"$connections" -d"${duration}s" "http://127.0.0.1:$1/" | awk '/^Requests\/sec:/ {print $2}'; }

store_port=$(free_port); api_port=$(free_port); web_port=$(free_port); base_port=$(free_port)
"$bin/docstore" --port "$store_port" > "$work/docstore.out" 2>&1 & pids+=($!)
wait_port "$store_port"
mkdir -p "$work/cf/web"
cat > "$work/cf/config.json" <<JSON
{"server": {"serverPort": "$api_port", "webserverPort": "$web_port", "allowedIPs": [], "blockedIPs": []},
 "mongodb": {"ip": "127.0.0.1:$store_port", "database": "bench"}}
JSON
(cd "$work/cf" && exec "$bin/chainflow" > "$work/chainflow.out" 2>&1) & pids+=($!)
wait_port "$api_port"
"$bin/http_baseline" "$base_port" > "$work/baseline.out" 2>&1 & pids+=($!)
wait_port "$base_port"

wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:$api_port/" > /dev/null  # warm-up
echo "GET / at $connections connections, ${duration}s per run, $threads wrk threads, $(nproc) cores"
ratios=()
for round in $(seq "$rounds"); do
  chainflow_rps=$(rps "$api_port")
  baseline_rps=$(rps "$base_port")
  ratio=$(awk -v a="$chainflow_rps" -v b="$baseline_rps" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "round $round: chainflow $chainflow_rps requests/s, http_baseline $baseline_rps requests/s, ratio $ratio"
done
logged=$(grep -c $'\tIndex\t' "$work/chainflow.out" || true)
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "chainflow wrote $logged request-log lines"
echo "median ratio chainflow / http_baseline: $median (goal: at least 0.8)"
