#!/usr/bin/env python3
"""chainnode figures: how fast a generated chain of 1,000,000 transactions is
ready, how much memory it holds, and how long one call takes on loopback.

Calls are timed from the first byte sent to the last byte of the answer read,
one at a time like chainflow's walker: each on a new connection (as chainflow
sends them, "Connection: close"), then all on one kept-alive connection. The
walk goes along the chain and asks for every transaction and every input's
spent transaction, so the answers have the sizes chainflow meets.

Usage: bench/chainnode_bench.py [--bin DIR] [--blocks N] [--tx-per-block K] [--calls C] [--threads T]
Prints one "name: value unit" line per figure.
"""
import argparse
import base64
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def find_binary(bin_dir):
    path = Path(bin_dir or os.environ.get("CHAINFLOW_BIN_DIR", ROOT / "build" / "bin")) / "chainnode"
    if not path.exists():
        sys.exit(f"chainnode_bench: {path} is not built")
    return path


class Caller:
    """Sends JSON-RPC calls over raw sockets; `keep_alive` reuses one connection."""

    def __init__(self, port, keep_alive):
        self.port = port
        self.keep_alive = keep_alive
        self.sock = None
        self.auth = base64.b64encode(b"bench:bench").decode()
        self.next_id = 1
        self.times = {}

    def call(self, method, *params):
        body = json.dumps({"jsonrpc": "1.0", "method": method, "params": list(params), "id": self.next_id}).encode()
        self.next_id += 1
        head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-Type: application/json\r\n"
                f"Authorization: Basic {self.auth}\r\n{'' if self.keep_alive else 'Connection: close' + chr(13) + chr(10)}"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        started = time.perf_counter()
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(head + body)
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(65536)
        header, _, rest = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", header).group(1))
        while len(rest) < length:
            rest += self.sock.recv(65536)
        elapsed = time.perf_counter() - started
        if not self.keep_alive:
            self.sock.close()
            self.sock = None
        self.times.setdefault(method, []).append(elapsed)
        reply = json.loads(rest)
        if reply["error"] is not None:
            raise RuntimeError(f"{method} {params}: {reply['error']}")
        return reply["result"]


def walk(caller, start_height, calls):
    """Walks from `start_height` until `calls` calls were made."""
    made = 0
    block_hash = caller.call("getblockhash", start_height)
    while block_hash and made < calls:
        block = caller.call("getblock", block_hash, True)
        made += 1
        for txid in block["tx"][1:]:
            tx = caller.call("getrawtransaction", txid, 1)
            made += 1
            for vin in tx["vin"]:
                caller.call("getrawtransaction", vin["txid"], 1)
                made += 1
        block_hash = block.get("nextblockhash")


def echo_baseline(rounds=3000, answer_bytes=3000):
    """Round trips of a bare loopback echo with the same kind of client: what the
    machine itself costs per call, to read the node's figures against."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()

    def serve():
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while conn.recv(65536):
            conn.sendall(b"x" * answer_bytes)
        conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = socket.create_connection(server.getsockname())
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        client.sendall(b"y" * 250)
        got = 0
        while got < answer_bytes:
            got += len(client.recv(65536))
        times.append(time.perf_counter() - started)
    client.close()
    thread.join(5)
    server.close()
    times.sort()
    print(f"loopback_echo_baseline_median_us: {statistics.median(times) * 1e6:.0f} us")
    print(f"loopback_echo_baseline_p99_us: {times[int(len(times) * 0.99)] * 1e6:.0f} us")


def report(prefix, caller):
    all_times = [t for ts in caller.times.values() for t in ts]
    for method, ts in sorted(caller.times.items()) + [("all", all_times)]:
        ts = sorted(ts)
        p99 = ts[min(len(ts) - 1, int(len(ts) * 0.99))]
        print(f"{prefix}_{method}_calls: {len(ts)}")
        print(f"{prefix}_{method}_median_us: {statistics.median(ts) * 1e6:.0f} us")
        print(f"{prefix}_{method}_p99_us: {p99 * 1e6:.0f} us")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin")
    ap.add_argument("--blocks", type=int, default=10002)
    ap.add_argument("--tx-per-block", type=int, default=100)
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--threads", type=int, help="chainnode's --threads")
    args = ap.parse_args()

    port_probe = socket.socket()
    port_probe.bind(("127.0.0.1", 0))
    port = port_probe.getsockname()[1]
    port_probe.close()

    cmd = [str(find_binary(args.bin)), "--port", str(port), "--user", "bench", "--pass", "bench",
           "--blocks", str(args.blocks), "--tx-per-block", str(args.tx_per_block), "--seed", "1"]
    if args.threads:
        cmd += ["--threads", str(args.threads)]
    started = time.perf_counter()
    node = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in node.stdout:
            lines.append(line)
            if line.startswith("listening on "):
                break
        ready = time.perf_counter() - started
        summary = re.search(r"(\d+) transactions .* ready in ([\d.]+) s", "".join(lines))
        if not summary:
            sys.exit("chainnode_bench: chainnode did not start:\n" + "".join(lines))
        rss_kb = int(re.search(r"VmRSS:\s+(\d+)", Path(f"/proc/{node.pid}/status").read_text()).group(1))
        print(f"chainnode_transactions: {summary.group(1)}")
        print(f"chainnode_chain_built_s: {float(summary.group(2)):.3f} s")
        print(f"chainnode_start_to_listening_s: {ready:.3f} s")
        print(f"chainnode_rss_mb: {rss_kb / 1024:.0f} MB")

        # Start deep in the chain, where inputs spend outputs of all ages.
        middle = args.blocks // 2
        fresh = Caller(port, keep_alive=False)
        walk(fresh, middle, args.calls)
        report("chainnode_new_connection", fresh)
        kept = Caller(port, keep_alive=True)
        walk(kept, middle + 7, args.calls)
        report("chainnode_keep_alive", kept)
        echo_baseline()
    finally:
        node.terminate()
        node.wait(10)


if __name__ == "__main__":
    main()
