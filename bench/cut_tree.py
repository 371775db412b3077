"""The cost of a tree cut at maxTreeEdges beside the whole tree, run by bench/cut_tree.sh.

On a dense generated store (BENCH_BLOCKS blocks of BENCH_TX_PER_BLOCK transactions, default
2502 x 100, about 250,000 transactions whose payments go a quarter to sixteen hot addresses,
walked by chainflow -explore's fast walk) the upstream tree of the hottest address (the most stored edges
into it) with maxTreeEdges 10,000, 250,000 and 0 (no limit), and on the demo store (3000 blocks
of four transactions) the whole tree of its hottest address, without a limit and under the
default maxTreeEdges 250,000 (above its size). Each tree is asked of the binaries of BIN_DIR
beside those of OLD_BIN (the bin folder of an earlier RelWithDebInfo build to compare with), and
of REL_BIN_DIR (this branch's Release build) beside OLD_REL_BIN (an earlier Release build's), each
pair in turn, BENCH_REPEAT times (default 3), a fresh process per binary and limit. OLD_BIN and
OLD_REL_BIN have no default: without one, its build type measures this build alone, with no old
column and none of the targets against the old binary.

Figures per tree: edges answered, documents docstore examined (serverStatus' scannedObjects,
the first request), store messages (requests sent to docstore through a counting relay, in a pass
of their own), the median wall time, and chainflow's peak resident memory (VmHWM).

Targets: the same answer from both binaries (when an old one is named); a cut tree's edges the first N of the whole tree's;
documents examined for the 10,000 cut at most 3x the edges it answers plus the one-level fanout
of its steps (all edges into each value it steps into, and its node: a step reads them whole);
the whole trees at most 1.1x the old binary's wall time and at most 3x its store messages, and the
tree cut at 250,000 at most 1.2x the old binary's wall time and at most 4x its store messages (both
when an old binary is named).
"""
import json
import os
import shutil
import socket
import statistics
import tempfile
import threading
import time
from pathlib import Path

import pymongo
import requests

from analyses import Children, free_port, report_targets, rpc, start_chainflow, wait_port

HERE = Path(__file__).resolve().parent
BIN_DIR = Path(os.environ.get("BIN_DIR", HERE.parent / "build" / "bin")).resolve()
REL_BIN_DIR = Path(os.environ.get("REL_BIN_DIR", HERE.parent / "build-release" / "bin")).resolve()
OLD_BIN = Path(os.environ["OLD_BIN"]) if os.environ.get("OLD_BIN") else None
OLD_REL_BIN = Path(os.environ["OLD_REL_BIN"]) if os.environ.get("OLD_REL_BIN") else None
BLOCKS = int(os.environ.get("BENCH_BLOCKS", "2502"))
TX_PER_BLOCK = int(os.environ.get("BENCH_TX_PER_BLOCK", "100"))
DEMO_BLOCKS = int(os.environ.get("BENCH_DEMO_BLOCKS", "3000"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
CUTS = [int(c) for c in os.environ.get("BENCH_CUTS", "10000,250000,0").split(",")]


def walk_chain(children, store_port, database, blocks, per_block, seed):
    """A generated chain walked into `database` by this build's chainflow -explore."""
    node_port = free_port()
    node = children.start(f"chainnode-{database}", [BIN_DIR / "chainnode", "--port", node_port, "--blocks", blocks,
                                                    "--tx-per-block", per_block, "--seed", seed,
                                                    "--user", "u", "--pass", "p"])
    wait_port(node_port)
    workdir = children.workdir / f"walk-{database}"
    workdir.mkdir()
    config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
              "genesisBlock": rpc(node_port, "getblockhash", [0]), "startFromBlock": -1,
              "server": {"serverIP": "", "serverPort": str(free_port()), "webserverPort": str(free_port()),
                         "allowedIPs": [], "blockedIPs": []},
              "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": database}, "walkMode": "fast"}
    (workdir / "config.json").write_text(json.dumps(config))
    start = time.perf_counter()
    walker = children.start(f"walk-{database}", [BIN_DIR / "chainflow", "-explore"], cwd=workdir)
    wait_port(int(config["server"]["serverPort"]), timeout=3600)
    print(f"   {database}: {blocks} blocks of {per_block} transactions walked in "
          f"{time.perf_counter() - start:.0f} s", flush=True)
    walker.terminate()
    walker.wait(60)
    node.terminate()
    node.wait(30)


def hottest(db):
    """The address with the most stored edges into it, the count of edges into each value, and
    all edges' count."""
    counts, total = {}, 0
    for e in db.edges.find({}, {"to": 1, "_id": 0}):
        counts[e["to"]] = counts.get(e["to"], 0) + 1
        total += 1
    addresses = {d["hash"] for d in db.address.find({}, {"hash": 1, "_id": 0})}
    _, a = max((n, a) for a, n in counts.items() if a in addresses)
    return a, counts, total


def examined(client):
    return client.admin.command("serverStatus")["metrics"]["queryExecutor"]["scannedObjects"]


def peak_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


class CountingRelay:
    """Forwards one port to docstore's and counts the messages clients send it (each a
    request: a round trip)."""

    def __init__(self, target_port):
        self.target = target_port
        self.messages = 0
        self.lock = threading.Lock()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, False), daemon=True).start()

    def pump(self, src, dst, count):
        pending = b""
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                if count:
                    pending += data
                    while len(pending) >= 4:
                        length = int.from_bytes(pending[:4], "little")
                        if len(pending) < length:
                            break
                        pending = pending[length:]
                        with self.lock:
                            self.messages += 1
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def take(self):
        with self.lock:
            n, self.messages = self.messages, 0
        return n


def measure(children, store_port, client, database, path, cut, pair, label):
    """The binaries of `pair` (this build's, and the old one's when named) on `path` with
    maxTreeEdges `cut`, asked in turn."""
    procs, bases = [], []
    for i, binary in enumerate(pair):
        proc, base = start_chainflow(children, f"{label}-{i}-{database}-{cut}", store_port, database,
                                     binary=binary, maxTreeEdges=cut)
        procs.append(proc)
        bases.append(base)
    session = requests.Session()
    rows = [{"times": []} for _ in pair]
    for round_ in range(REPEAT):
        for i, base in enumerate(bases):
            before = examined(client)
            start = time.perf_counter()
            r = session.get(base + path, timeout=3600)
            elapsed = time.perf_counter() - start
            r.raise_for_status()
            rows[i]["times"].append(elapsed)
            if round_ == 0:
                rows[i]["examined"] = examined(client) - before
                rows[i]["body"] = r.text
    for i, proc in enumerate(procs):
        rows[i]["peak"] = peak_kib(proc.pid)
        rows[i]["wall"] = statistics.median(rows[i]["times"])
        proc.terminate()
        proc.wait(30)
    return rows


def messages(children, relay, database, path, cut, binary, label):
    proc, base = start_chainflow(children, f"relay-{label}-{database}-{cut}", relay.port, database,
                                 binary=binary, maxTreeEdges=cut)
    relay.take()
    requests.get(base + path, timeout=3600).raise_for_status()
    n = relay.take()
    proc.terminate()
    proc.wait(30)
    return n


def main():
    olds = [folder / "chainflow" for folder in (OLD_BIN, OLD_REL_BIN) if folder is not None]
    for program in [BIN_DIR / "chainflow", BIN_DIR / "docstore", BIN_DIR / "chainnode", REL_BIN_DIR / "chainflow"] + olds:
        if not program.exists():
            raise SystemExit(f"{program} is not built (OLD_BIN and OLD_REL_BIN name the bin folders of the builds "
                             "to compare with)")
    for name, folder in (("OLD_BIN", OLD_BIN), ("OLD_REL_BIN", OLD_REL_BIN)):
        if folder is None:
            print(f"{name} is not set: its build type measures this build alone, without the old column and "
                  "without the targets against the old binary", flush=True)
    workdir = Path(tempfile.mkdtemp(prefix="chainflow-bench-cut-tree-"))
    children = Children(workdir)
    results = []
    try:
        store_port = free_port()
        children.start("docstore", [BIN_DIR / "docstore", "--port", store_port])
        wait_port(store_port)
        client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
        print("stores", flush=True)
        walk_chain(children, store_port, "dense", BLOCKS, TX_PER_BLOCK, 11)
        walk_chain(children, store_port, "demo", DEMO_BLOCKS, 4, 7)
        relay = CountingRelay(store_port)

        trees = []
        for database, cuts in (("dense", CUTS), ("demo", [250000, 0])):
            address, into, total = hottest(client[database])
            print(f"   {database}: {total} edges; the hottest address {address} has {into[address]} edges into it",
                  flush=True)
            trees.append((database, f"/address/network/{address}", cuts, into))

        pairs = (("RelWithDebInfo", (BIN_DIR / "chainflow",) + ((OLD_BIN / "chainflow",) if OLD_BIN else ())),
                 ("Release", (REL_BIN_DIR / "chainflow",) + ((OLD_REL_BIN / "chainflow",) if OLD_REL_BIN else ())))
        beside = "new beside old" if OLD_BIN or OLD_REL_BIN else "this build alone"
        print(f"\nupstream trees, {beside}, {REPEAT} requests each asked in turn, "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"   {'store':6} {'maxTreeEdges':>12} {'build':15} {'edges':>9} {'examined new':>13} {'old':>10} "
              f"{'messages new':>13} {'old':>7} {'wall new':>10} {'old':>9} {'ratio':>6} {'peak new':>10} {'old':>9}")
        whole = {}
        for database, path, cuts, into in trees:
            for cut in sorted(cuts, key=lambda c: c or 1 << 62, reverse=True):
                for label, pair in pairs:
                    new, old = (measure(children, store_port, client, database, path, cut, pair, label) + [None])[:2]
                    if old:
                        same = new["body"] == old["body"]
                        results.append((f"{database} maxTreeEdges {cut} {label}: the same answer as the old binary",
                                        same, "same" if same else "differs"))
                    tree = json.loads(new["body"])
                    edges = tree["edges"] or []
                    if cut == 0:
                        whole[database] = edges
                    elif database in whole:
                        prefix = edges == whole[database][:len(edges)]
                        results.append((f"{database} maxTreeEdges {cut}: the first {len(edges)} edges of the whole "
                                        "tree", prefix, "yes" if prefix else "no"))
                    sent = ["", ""]
                    if label == "RelWithDebInfo":
                        sent = [messages(children, relay, database, path, cut, b, f"{label}{i}")
                                for i, b in enumerate(pair)]
                    sent += [""] * (2 - len(sent))
                    if old:
                        ratio = new["wall"] / old["wall"]
                        print(f"   {database:6} {cut:12} {label:15} {len(edges):9} {new['examined']:13} "
                              f"{old['examined']:10} {sent[0]:>13} {sent[1]:>7} {new['wall'] * 1000:8.1f}ms "
                              f"{old['wall'] * 1000:7.1f}ms {ratio:5.2f}x {new['peak'] / 1024:8.1f}MB "
                              f"{old['peak'] / 1024:7.1f}MB", flush=True)
                    else:
                        print(f"   {database:6} {cut:12} {label:15} {len(edges):9} {new['examined']:13} {'':>10} "
                              f"{sent[0]:>13} {'':>7} {new['wall'] * 1000:8.1f}ms {'':>9} {'':>6} "
                              f"{new['peak'] / 1024:8.1f}MB", flush=True)
                    if old and cut == 250000 and len(edges) == cut:
                        results.append((f"{database} maxTreeEdges {cut} {label}: wall at most 1.2x the old binary's",
                                        ratio <= 1.2, f"{ratio:.2f}x"))
                        if label == "RelWithDebInfo":
                            results.append((f"{database} maxTreeEdges {cut}: store messages at most 4x the old binary's",
                                            sent[0] <= 4 * sent[1], f"{sent[0]} and {sent[1]}"))
                    if old and (cut == 0 or len(edges) < cut):
                        results.append((f"{database} whole tree (maxTreeEdges {cut}) {label}: wall at most 1.1x the old binary's",
                                        ratio <= 1.1, f"{ratio:.2f}x"))
                        if label == "RelWithDebInfo":
                            results.append((f"{database} whole tree (maxTreeEdges {cut}): store messages at most 3x the old binary's",
                                            sent[0] <= 3 * sent[1], f"{sent[0]} and {sent[1]}"))
                    if cut == 10000 and label == "RelWithDebInfo":
                        # The steps it answers: each reads all the edges into its value, and its node.
                        stepped = {e["to"] for e in edges}
                        fanout = sum(into.get(v, 0) + 1 for v in stepped)
                        results.append((f"{database} maxTreeEdges 10000: documents examined at most 3x the edges "
                                        "answered plus the edges and nodes of the steps answered",
                                        new["examined"] <= 3 * len(edges) + fanout,
                                        f"{new['examined']} examined, {len(edges)} answered, steps' fanout {fanout}"))
    finally:
        children.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    report_targets(results)


if __name__ == "__main__":
    main()
