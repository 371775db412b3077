"""docstore's restart on a store of chainflow's records: time until it listens and its memory.

A chain of TXS generated transactions (default 300,000; chainnode, 50 a block) is walked by
chainflow's fast walk into a docstore with --dbpath; then docstore is started on that dbpath again,
once per binary (BEFORE_BIN first when set, then this build's), each time with the journal's
pages dropped from the page cache first. Figures per start: seconds until "listening on", peak
resident memory while replaying (VmHWM), resident memory once listening, and the journal's size.
The target: peak at most 1.2x the resident memory once listening (the documents' own).

A store already made can be reused: DBPATH=dir keeps it (made there when missing).
    BIN_DIR=build/bin [BEFORE_BIN=/path/to/docstore] [TXS=300000] python3 bench/docstore_restart.py
A binary that rewrites the journal at start (compaction) may make it unreadable to an older
one: BEFORE_BIN writes the store and is started first for that reason.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

BIN = Path(os.environ.get("BIN_DIR", Path(__file__).resolve().parents[1] / "build" / "bin"))
TXS = int(os.environ.get("TXS", "300000"))
TX_PER_BLOCK = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, workdir, name):
    out = open(workdir / f"{name}.out", "wb")
    p = subprocess.Popen([str(a) for a in args], cwd=workdir, stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=dict(os.environ, TZ="UTC"))
    return p, workdir / f"{name}.out"


def wait_for(path, text, proc, timeout, poll=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        if proc.poll() is not None:
            raise SystemExit(f"{path.stem} exited with {proc.returncode}:\n{path.read_text()[-2000:]}")
        time.sleep(poll)
    raise SystemExit(f"no '{text}' from {path.stem} within {timeout}s")


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def make_store(dbpath, workdir):
    """Walks a generated chain of TXS transactions into a docstore on `dbpath`."""
    store_port, node_port = free_port(), free_port()
    procs = []
    try:
        # the oldest binary writes the store, so that every binary measured can read it
        walker_store = os.environ.get("BEFORE_BIN") or BIN / "docstore"
        store, store_out = start([walker_store, "--port", store_port, "--dbpath", dbpath], workdir, "docstore")
        procs.append(store)
        wait_for(store_out, "listening on ", store, 60)
        blocks = TXS // TX_PER_BLOCK + 2
        node, node_out = start([BIN / "chainnode", "--port", node_port, "--user", "u", "--pass", "p",
                                "--blocks", blocks, "--tx-per-block", TX_PER_BLOCK, "--seed", 1], workdir, "chainnode")
        procs.append(node)
        wait_for(node_out, "listening on ", node, 600)
        req = urllib.request.Request(f"http://127.0.0.1:{node_port}/", data=json.dumps(
            {"jsonrpc": "1.0", "method": "getblockhash", "params": [0], "id": 1}).encode(),
            headers={"Authorization": "Basic " + base64.b64encode(b"u:p").decode()})
        genesis = json.load(urllib.request.urlopen(req))["result"]
        config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
                  "genesisBlock": genesis, "startFromBlock": -1, "walkMode": "fast",
                  "server": {"serverIP": "", "serverPort": str(free_port()), "webserverPort": str(free_port()),
                             "allowedIPs": [], "blockedIPs": []},
                  "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "bench"}}
        (workdir / "config.json").write_text(json.dumps(config))
        flow, flow_out = start([BIN / "chainflow", "-explore"], workdir, "chainflow")
        procs.append(flow)
        wait_for(flow_out, "reached the end of blockchain", flow, 3600, poll=1)
    finally:
        for p in reversed(procs):
            stop(p)


def drop_cached(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def restart(binary, dbpath, workdir, name):
    drop_cached(dbpath / "journal")
    began = time.monotonic()
    p, out = start([binary, "--port", free_port(), "--dbpath", dbpath], workdir, name)
    peak_seen = 0
    try:
        deadline = time.monotonic() + 1800
        while "listening on " not in out.read_text(errors="replace"):
            if p.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"{binary} did not start:\n{out.read_text()[-2000:]}")
            peak_seen = max(peak_seen, status_kib(p.pid, "VmRSS"))
            time.sleep(0.01)
        seconds = time.monotonic() - began
        time.sleep(1)
        return {"seconds": seconds, "peak_kib": status_kib(p.pid, "VmHWM"), "rss_kib": status_kib(p.pid, "VmRSS")}
    finally:
        stop(p)


def main():
    work = Path(tempfile.mkdtemp(prefix="docstore-restart-"))
    keep = os.environ.get("DBPATH")
    dbpath = Path(keep) if keep else work / "db"
    try:
        if not (dbpath / "journal").exists():
            print(f"-- walking {TXS:,} transactions into {dbpath}", flush=True)
            began = time.monotonic()
            make_store(dbpath, work)
            print(f"   walked in {time.monotonic() - began:.0f} s", flush=True)
        size = (dbpath / "journal").stat().st_size
        binaries = []
        if os.environ.get("BEFORE_BIN"):
            binaries.append(("before", Path(os.environ["BEFORE_BIN"])))
        binaries.append(("this build", BIN / "docstore"))
        print(f"\njournal: {size / 2**20:,.0f} MiB for {TXS:,} transactions")
        print(f"{'docstore':12} {'listening after':>16} {'peak MiB':>9} {'MiB listening':>14} {'peak/listening':>15}")
        for label, binary in binaries:
            r = restart(binary, dbpath, work, label.replace(" ", "_"))
            print(f"{label:12} {r['seconds']:>14.2f} s {r['peak_kib'] / 1024:>9,.0f} {r['rss_kib'] / 1024:>14,.0f} "
                  f"{r['peak_kib'] / max(r['rss_kib'], 1):>15.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
