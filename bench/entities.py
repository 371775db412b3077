"""Benchmark of `chainflow-entities update` against docstore, on two generated chains walked
by the fast walk: one of the demo's size (3000 blocks of four transactions) and one of
1,000,000 transactions (50 a block). The walk's own grouping is set aside (its three
collections dropped), then the update runs alone.

Figures per chain: transactions grouped per second over the whole update (process start
included; target >= 50,000/s on the long chain), the update's peak resident memory, the
largest entity, and a second update with nothing new (target: under a second). Exits 1
when a target is missed. ENTITIES_TXS=N sets the long chain's transactions.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BIN = Path(os.environ.get("BIN_DIR", Path(__file__).resolve().parents[1] / "build" / "bin"))
LONG_TXS = int(os.environ.get("ENTITIES_TXS", "1000000"))
TARGET_RATE = 50_000
TARGET_SECOND_UPDATE = 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, text, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        if proc.poll() is not None:
            raise SystemExit(f"{path.stem} exited with {proc.returncode}:\n{path.read_text()[-2000:]}")
        time.sleep(0.05)
    raise SystemExit(f"no '{text}' from {path.stem} within {timeout}s")


def start(args, workdir, name):
    out = open(workdir / f"{name}.out", "wb")
    p = subprocess.Popen([str(a) for a in args], cwd=workdir, stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True, env=dict(os.environ, TZ="UTC"))
    return p, workdir / f"{name}.out"


def stop(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)


def rpc(port, method, params):
    import urllib.request, base64
    req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=json.dumps(
        {"jsonrpc": "1.0", "method": method, "params": params, "id": 1}).encode(),
        headers={"Authorization": "Basic " + base64.b64encode(b"u:p").decode()})
    return json.load(urllib.request.urlopen(req))["result"]


def update(workdir):
    """One chainflow-entities update: wall seconds, peak RSS in MiB, its summary line."""
    out = open(workdir / "update.out", "wb")
    began = time.monotonic()
    p = subprocess.Popen([str(BIN / "chainflow-entities"), "update"], cwd=workdir, stdout=out,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - began
    text = (workdir / "update.out").read_text()
    if status != 0:
        raise SystemExit(f"chainflow-entities update failed ({status}):\n{text[-2000:]}")
    return seconds, usage.ru_maxrss / 1024, text.strip().splitlines()[-1]


def measure(name, blocks, tx_per_block, workdir):
    import pymongo
    store_port, node_port = free_port(), free_port()
    procs = []
    try:
        store, store_out = start([BIN / "docstore", "--port", store_port], workdir, "docstore")
        procs.append(store)
        wait_for(store_out, "listening on ", store, 30)
        node, node_out = start([BIN / "chainnode", "--port", node_port, "--user", "u", "--pass", "p",
                                "--blocks", blocks, "--tx-per-block", tx_per_block, "--seed", 1], workdir, "chainnode")
        procs.append(node)
        wait_for(node_out, "listening on ", node, 300)
        config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
                  "genesisBlock": rpc(node_port, "getblockhash", [0]), "startFromBlock": -1, "walkMode": "fast",
                  "server": {"serverIP": "", "serverPort": str(free_port()), "webserverPort": str(free_port()),
                             "allowedIPs": [], "blockedIPs": []},
                  "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "bench"}}
        (workdir / "config.json").write_text(json.dumps(config))
        flow, flow_out = start([BIN / "chainflow", "-explore"], workdir, "chainflow")
        procs.append(flow)
        wait_for(flow_out, "server running", flow, 3600)
        stop(flow)
        stop(node)
        with pymongo.MongoClient("127.0.0.1", store_port, directConnection=True) as client:
            db = client["bench"]
            for c in ("entities", "entityInfo", "entityState"):
                db.drop_collection(c)
            edges = db.edges.estimated_document_count()
        seconds, rss, line = update(workdir)
        with pymongo.MongoClient("127.0.0.1", store_port, directConnection=True) as client:
            db = client["bench"]
            done = db.entityState.find_one({"name": "entities"})["done"]
            largest = next(db.entityInfo.find().sort("size", -1).limit(1), None)
        again, again_rss, _ = update(workdir)
        txs = done["transactions"]
        rate = txs / seconds
        print(f"{name}: {txs:,} transactions ({edges:,} edges) grouped in {seconds:.2f} s: {rate:,.0f} tx/s; "
              f"peak memory {rss:.0f} MiB")
        print(f"  {done['joining']:,} joining, {done['mixing']:,} mixing left out; {done['addresses']:,} addresses "
              f"in {done['entities']:,} entities; the largest {largest['size'] if largest else 0:,} addresses "
              f"({largest['entity'] if largest else '-'})")
        print(f"  second update, nothing new: {again * 1000:.0f} ms, peak memory {again_rss:.0f} MiB")
        print(f"  {line}")
        return rate, again
    finally:
        for p in reversed(procs):
            stop(p)


def main():
    failed = False
    with tempfile.TemporaryDirectory(prefix="chainflow-bench-entities-") as tmp:
        demo = Path(tmp) / "demo"
        demo.mkdir()
        _, demo_again = measure("demo-sized store (3000 blocks x 4)", 3000, 4, demo)
        failed |= demo_again >= TARGET_SECOND_UPDATE
        long = Path(tmp) / "long"
        long.mkdir()
        per_block = 50
        rate, again = measure(f"generated chain of {LONG_TXS:,} transactions", LONG_TXS // per_block + 2, per_block,
                              long)
        if rate < TARGET_RATE:
            print(f"!! {rate:,.0f} tx/s is below the target of {TARGET_RATE:,}")
            failed = True
        if again >= TARGET_SECOND_UPDATE:
            print(f"!! the second update took {again:.2f} s, the target is under {TARGET_SECOND_UPDATE} s")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
