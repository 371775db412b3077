"""The path search's benchmark, run by bench/paths.sh.

Walks a generated chain the size of the `make run` demo (BENCH_BLOCKS blocks, default 3000, four
transactions each) into docstore, then times "/path/{from}/{to}" for address pairs that lie 2, 4,
6 and 8 steps apart and for a pair with no path, each beside "/address/network/{to}" (the upstream
tree of the same target) and "/address/network/{from}", as medians of BENCH_REPEAT requests
(default 7). Prints the figures; no target.
"""
import base64
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request
from collections import deque
from pathlib import Path

import pymongo
import requests

BIN = Path(os.environ.get("BIN_DIR", Path(__file__).resolve().parent.parent / "build" / "bin"))
BLOCKS = int(os.environ.get("BENCH_BLOCKS", "3000"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "7"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, text, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in path.read_text(errors="replace"):
            return
        if proc.poll() is not None:
            raise SystemExit(f"{path.name}: exited with {proc.returncode}")
        time.sleep(0.1)
    raise SystemExit(f"{path.name}: no {text!r} after {timeout} s")


def start(args, workdir, name):
    out = workdir / f"{name}.out"
    p = subprocess.Popen([str(a) for a in args], cwd=workdir, stdout=open(out, "wb"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    return p, out


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)


def median_ms(session, url):
    times = []
    for _ in range(REPEAT):
        began = time.perf_counter()
        r = session.get(url, timeout=600)
        times.append((time.perf_counter() - began) * 1000)
        assert r.status_code == 200, (url, r.status_code)
    return statistics.median(times), r.text


def pairs(edges, rng):
    """(from, to, distance) for addresses 2, 4, 6 and 8 steps apart, and one pair with no path."""
    out_of, into = {}, {}
    for e in edges:
        out_of.setdefault(e["from"], []).append(e["to"])
        into.setdefault(e["to"], []).append(e["from"])
    addresses = sorted(a for a in out_of if a in into and len(a) < 64)
    chosen = []
    for distance in (2, 4, 6, 8):
        for _ in range(200):
            start = rng.choice(addresses)
            dist, queue = {start: 0}, deque([start])
            while queue:
                u = queue.popleft()
                if dist[u] < distance:
                    for v in out_of.get(u, []):
                        if v not in dist:
                            dist[v] = dist[u] + 1
                            queue.append(v)
            ends = sorted(v for v, d in dist.items() if d == distance)
            if ends:
                chosen.append((start, rng.choice(ends), str(distance)))
                break
    receivers = sorted(a for a in into if a not in out_of and len(a) < 64)
    if receivers:
        chosen.append((rng.choice(receivers), rng.choice(addresses), "none"))
    return chosen


def main():
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        store_port, node_port, api_port = free_port(), free_port(), free_port()
        procs = []
        try:
            store, store_out = start([BIN / "docstore", "--port", store_port], workdir, "docstore")
            procs.append(store)
            wait_for(store_out, "listening on ", store, 30)
            node, node_out = start([BIN / "chainnode", "--port", node_port, "--user", "u", "--pass", "p",
                                    "--blocks", BLOCKS, "--tx-per-block", 4, "--seed", 7], workdir, "chainnode")
            procs.append(node)
            wait_for(node_out, "listening on ", node, 120)
            req = urllib.request.Request(f"http://127.0.0.1:{node_port}/", data=json.dumps(
                {"jsonrpc": "1.0", "method": "getblockhash", "params": [0], "id": 1}).encode(),
                headers={"Authorization": "Basic " + base64.b64encode(b"u:p").decode()})
            genesis = json.load(urllib.request.urlopen(req))["result"]
            config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
                      "genesisBlock": genesis, "startFromBlock": -1,
                      "server": {"serverIP": "", "serverPort": str(api_port), "webserverPort": str(free_port()),
                                 "allowedIPs": [], "blockedIPs": []},
                      "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "bench"}}
            (workdir / "config.json").write_text(json.dumps(config))
            began = time.monotonic()
            flow, flow_out = start([BIN / "chainflow", "-explore"], workdir, "chainflow")
            procs.append(flow)
            wait_for(flow_out, "reached the end of blockchain", flow, 1800)
            walked = time.monotonic() - began
            stop(node)
            with pymongo.MongoClient(f"mongodb://127.0.0.1:{store_port}") as client:
                db = client["bench"]
                edges = list(db.edges.find({}, {"from": 1, "to": 1, "_id": 0}))
                node_count = db.nodes.count_documents({})
            print(f"paths: {BLOCKS} blocks walked in {walked:.0f} s: {node_count} nodes, {len(edges)} edges")
            base = f"http://127.0.0.1:{api_port}"
            with requests.Session() as session:
                session.get(base + "/", timeout=60)
                print(f"paths: medians of {REPEAT} requests, in ms")
                print(f"{'apart':>6} {'path':>9} {'edges':>6} {'tree(to)':>9} {'edges':>6} {'tree(from)':>10} {'edges':>6}")
                for from_, to, apart in pairs(edges, random.Random(7)):
                    path_ms, body = median_ms(session, f"{base}/path/{from_}/{to}")
                    path_edges = len(json.loads(body)["edges"] or [])
                    to_ms, body = median_ms(session, f"{base}/address/network/{to}")
                    to_edges = len(json.loads(body)["edges"] or [])
                    from_ms, body = median_ms(session, f"{base}/address/network/{from_}")
                    from_edges = len(json.loads(body)["edges"] or [])
                    print(f"{apart:>6} {path_ms:9.2f} {path_edges:6} {to_ms:9.2f} {to_edges:6} {from_ms:10.2f} {from_edges:6}")
        finally:
            for p in reversed(procs):
                stop(p)


if __name__ == "__main__":
    main()
