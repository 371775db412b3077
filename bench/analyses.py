"""The analyses' benchmark, run by bench/analyses.sh.

1. Requests per second at 64 connections (wrk) for "/lasttx" and "/map" (10,000 nodes and 10,000
   edges), chainflow beside an Express server on the official MongoDB driver (bench/peers/express)
   that answers the same two routes with the same bodies from the same docstore. Target: chainflow
   at least 3x the peer on both.
2. "/address/sankey" on generated stores: a tree of 10,000 steps takes at most 10x the time of one
   of 1,000.
3. A 30-second load at 256 connections over a mix of the analyses: no failed request, and
   chainflow's resident memory flat over the run.

4. The trees of the `make run` demo store (3000 blocks, four transactions each, walked by
   chainflow -explore): the largest upstream tree (of the newest address) as "/address/network" and
   "/address/sankey", each beside the same request to the previous release (commit a85992d, built
   from git into the build folder once), and the downstream tree of the oldest address. Target:
   the upstream tree at least 20x faster than the previous release's, with the same bodies.
5. "paths": the path search "/path/{from}/{to}" on the same demo store for address pairs 2, 4, 6
   and 8 steps apart and a pair with no path, each beside the upstream tree of `to` and the
   downstream tree of `from`, as medians of BENCH_REPEAT requests (default 7). No target.
   bench/paths.sh runs this part alone.
6. "timeorder": the time-ordered trees ("?order=time") of the four address routes on the demo
   store's largest address (the one with the most stored edges), at 1, 2, 4, 6 and 8 steps and
   without a limit, and the time-ordered paths of part 5's pairs, each beside the same request
   without "order", the two asked in turn, medians of BENCH_REPEAT requests each. Target: no
   time-ordered answer more than 1.5x the time of the untimed answer of the same route and steps.
   bench/timeorder.sh runs this part alone.

Prints the figures and a verdict per target; exits 1 when a target is missed.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pymongo
import requests

HERE = Path(__file__).resolve().parent
BIN_DIR = Path(os.environ.get("BIN_DIR", HERE.parent / "build" / "bin"))
PEER_DIR = HERE / "peers" / "express"
LOAD_SCRIPT = HERE / "analyses_load.lua"

COMPARE_SECONDS = int(os.environ.get("BENCH_COMPARE_SECONDS", "10"))
LOAD_SECONDS = int(os.environ.get("BENCH_LOAD_SECONDS", "30"))
PARTS = os.environ.get("BENCH_PARTS", "compare,sankey,load,trees,paths,timeorder").split(",")
REFERENCE_COMMIT = "a85992d"
DEMO_BLOCKS = int(os.environ.get("BENCH_DEMO_BLOCKS", "3000"))
PATH_REPEAT = int(os.environ.get("BENCH_REPEAT", "7"))
ENV = dict(os.environ, TZ="UTC")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port} after {timeout}s")


class Children:
    """The processes this run started; each is stopped by its own id at the end."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []

    def start(self, name, args, cwd=None):
        out = open(self.workdir / f"{name}.out", "wb")
        p = subprocess.Popen([str(a) for a in args], cwd=cwd or self.workdir, env=ENV, stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_chainflow(children, name, store_port, database, binary=None, **settings):
    workdir = children.workdir / name
    workdir.mkdir()
    port = free_port()
    config = {"user": "", "pass": "", "host": "127.0.0.1", "port": "", "genesisTx": "", "genesisBlock": "",
              "startFromBlock": -1,
              "server": {"serverIP": "", "serverPort": str(port), "webserverPort": str(free_port()),
                         "allowedIPs": [], "blockedIPs": []},
              "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": database}, **settings}
    (workdir / "config.json").write_text(json.dumps(config))
    proc = children.start(name, [binary or BIN_DIR / "chainflow"], cwd=workdir)
    wait_port(port)
    return proc, f"http://127.0.0.1:{port}"


# --- data -------------------------------------------------------------------------------------

HEX = "0123456789abcdef"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def txid(rng):
    return "".join(rng.choice(HEX) for _ in range(64))


def address(rng):
    return "1" + "".join(rng.choice(B58) for _ in range(33))


def node_doc(id_, kind, height):
    return {"id": id_, "label": id_, "title": id_, "group": str(height), "value": 1,
            "shape": "dot" if kind == "address" else "square", "type": kind}


def edge_doc(tx, from_, to, label, height):
    return {"txid": tx, "from": from_, "to": to, "label": label, "arrows": "to", "blockheight": height}


def fill_listing_store(db, rng):
    """10,000 nodes and 10,000 edges shaped like a walk's, 1,000 transactions, 200 addresses."""
    nodes, edges, txs = [], [], []
    addresses = [address(rng) for _ in range(5000)]
    nodes += [node_doc(a, "address", 100 + i // 50) for i, a in enumerate(addresses)]
    start = datetime(2024, 5, 1, tzinfo=timezone.utc)
    for i in range(5000):
        t, height = txid(rng), 100 + i // 5
        nodes.append(node_doc(t, "tx", height))
        edges.append(edge_doc(t, rng.choice(addresses), t, round(rng.uniform(0, 50), 8), height))
        edges.append(edge_doc(t, t, rng.choice(addresses), round(rng.uniform(0, 50), 8), height))
        if i < 1000:
            when = start + timedelta(minutes=10 * i)
            txs.append({"hex": "".join(rng.choice(HEX) for _ in range(450)), "txid": t, "hash": t,
                        "from": edges[-2]["from"], "to": edges[-1]["to"], "amount": 0.0,
                        "blockhash": txid(rng), "blockheight": str(height), "time": int(when.timestamp()),
                        "datet": when, "date": {"hour": when.hour, "day": when.day, "month": when.month,
                                                "year": when.year}})
    db.nodes.insert_many(nodes)
    db.edges.insert_many(edges)
    db.txs.insert_many(txs)
    db.address.insert_many([{"hash": a, "amount": 0.0, "inbittrex": False} for a in addresses[:200]])
    db.hourCounts.insert_many([{"hour": f"{h:02}", "count": rng.randint(1, 500)} for h in range(24)])
    for collection, key in (("nodes", "id"), ("nodes", "type"), ("edges", "to")):
        db[collection].create_index(key)


def fill_tree(db, rng, steps):
    """An upstream tree of exactly `steps` steps: every address was paid by one transaction,
    every transaction spent one to three addresses; the leaves have nothing flowing into them.
    Returns the root address."""
    root = address(rng)
    nodes, edges = [], []
    queue = deque([(root, "address")])
    walked = 0
    while walked < steps:
        value, kind = queue.popleft()
        walked += 1
        nodes.append(node_doc(value, kind, 500))
        if kind == "address":
            t = txid(rng)
            edges.append(edge_doc(t, t, value, round(rng.uniform(0, 5), 8), 500))
            queue.append((t, "tx"))
        else:
            for _ in range(rng.choice((1, 2, 2, 3))):
                a = address(rng)
                edges.append(edge_doc(value, a, value, round(rng.uniform(0, 5), 8), 500))
                queue.append((a, "address"))
    nodes += [node_doc(v, k, 500) for v, k in queue]
    db.nodes.insert_many(nodes)
    db.edges.insert_many(edges)
    return root


# --- measuring --------------------------------------------------------------------------------

def wrk(url, connections, seconds, threads=4, script=None):
    args = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--timeout", "30s", "--latency"]
    if script:
        args += ["-s", str(script)]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = sum(int(x) for x in socket_errors.groups()) if socket_errors else 0
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p99 = re.search(r"99%\s+(\S+)", out)
    return {"rps": rps, "requests": total, "errors": errors, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "p99": p99.group(1) if p99 else "?"}


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def timed_get(session, url):
    start = time.perf_counter()
    r = session.get(url, timeout=600)
    elapsed = time.perf_counter() - start
    r.raise_for_status()
    return elapsed, r.text


def ensure_peer_installed():
    if not (PEER_DIR / "node_modules" / ".package-lock.json").exists():
        print("installing the peer's packages (npm ci)", flush=True)
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=PEER_DIR, check=True)


# --- the three parts --------------------------------------------------------------------------

def compare_with_peer(children, store_port, results):
    ensure_peer_installed()
    _, ours = start_chainflow(children, "chainflow-listing", store_port, "bench")
    peer_port = free_port()
    children.start("peer", ["node", PEER_DIR / "server.js", peer_port,
                            f"mongodb://127.0.0.1:{store_port}/?directConnection=true", "bench"], cwd=PEER_DIR)
    wait_port(peer_port)
    peer = f"http://127.0.0.1:{peer_port}"

    print(f"\n1. requests per second at 64 connections, {COMPARE_SECONDS}s each (wrk)")
    print(f"   {'route':8} {'chainflow':>12} {'express peer':>14} {'ratio':>7}  p99 chainflow / peer")
    for path in ("/lasttx", "/map"):
        a, b = requests.get(ours + path, timeout=60), requests.get(peer + path, timeout=60)
        if a.content != b.content:
            raise SystemExit(f"{path}: the peer's body differs from chainflow's "
                             f"({len(a.content)} and {len(b.content)} bytes)")
        mine = wrk(ours + path, 64, COMPARE_SECONDS)
        theirs = wrk(peer + path, 64, COMPARE_SECONDS)
        ratio = mine["rps"] / theirs["rps"]
        print(f"   {path:8} {mine['rps']:12.1f} {theirs['rps']:14.1f} {ratio:6.2f}x  "
              f"{mine['p99']} / {theirs['p99']}   (body {len(a.content)} bytes)")
        results.append((f"{path} at least 3x the peer", ratio >= 3.0, f"{ratio:.2f}x"))
        results.append((f"{path} without failed requests", mine["errors"] + mine["non2xx"] == 0,
                        f"{mine['errors']} socket errors, {mine['non2xx']} non-2xx"))


def sankey_scaling(children, store_port, results):
    client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
    db = client["benchtree"]
    rng = random.Random(11)
    roots = {steps: fill_tree(db, rng, steps) for steps in (1000, 10000)}
    for collection, key in (("nodes", "id"), ("edges", "to")):
        db[collection].create_index(key)
    _, base = start_chainflow(children, "chainflow-tree", store_port, "benchtree")

    print("\n2. /address/sankey on generated trees (median wall time of one request)")
    session = requests.Session()
    urls = {steps: f"{base}/address/sankey/{root}" for steps, root in roots.items()}
    times = {steps: [] for steps in urls}
    links = {}
    for steps, url in urls.items():  # warm-up
        links[steps] = timed_get(session, url)[1].count("source")
    # Rounds of both sizes, so that a passing load on the machine weighs on both alike.
    for _ in range(5):
        for steps, repeat in ((1000, 3), (10000, 1)):
            for _ in range(repeat):
                times[steps].append(timed_get(session, urls[steps])[0])
    medians = {steps: statistics.median(t) for steps, t in times.items()}
    for steps in urls:
        print(f"   {steps:6} steps: {medians[steps] * 1000:9.1f} ms  ({links[steps]} links, "
              f"{len(times[steps])} runs)")
    ratio = medians[10000] / medians[1000]
    print(f"   10,000 steps take {ratio:.2f}x the time of 1,000")
    results.append(("sankey: 10,000 steps at most 10x 1,000", ratio <= 10.0, f"{ratio:.2f}x"))


def load(children, store_port, results):
    client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
    root = fill_tree(client["bench"], random.Random(5), 60)
    proc, base = start_chainflow(children, "chainflow-load", store_port, "bench")
    script = children.workdir / "load.lua"
    script.write_text(LOAD_SCRIPT.read_text().replace("ROOT", root))

    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append(rss_kib(proc.pid))
            done.wait(1.0)

    print(f"\n3. {LOAD_SECONDS}s at 256 connections over a mix of the analyses (wrk)")
    before = rss_kib(proc.pid)
    sampler = threading.Thread(target=sample)
    sampler.start()
    outcome = wrk(base + "/", 256, LOAD_SECONDS, threads=8, script=script)
    done.set()
    sampler.join()
    print("   RSS MiB per second:", " ".join(f"{s / 1024:.0f}" for s in samples))
    third = max(1, len(samples) // 3)
    early, late = max(samples[third:2 * third]), max(samples[2 * third:])
    print(f"   {outcome['requests']} requests, {outcome['rps']:.1f}/s, p99 {outcome['p99']}, "
          f"{outcome['errors']} socket errors, {outcome['non2xx']} non-2xx")
    print(f"   chainflow RSS: {before / 1024:.1f} MiB before, {early / 1024:.1f} MiB in the middle third, "
          f"{late / 1024:.1f} MiB in the last third")
    results.append(("load: no failed request", outcome["errors"] + outcome["non2xx"] == 0,
                    f"{outcome['errors']} socket errors, {outcome['non2xx']} non-2xx"))
    flat = late <= early * 1.10 + 4096
    results.append(("load: memory flat (last third within 10% of the middle third)", flat,
                    f"{early / 1024:.1f} -> {late / 1024:.1f} MiB"))
    if proc.poll() is not None:
        results.append(("load: chainflow still running", False, f"exit status {proc.returncode}"))


def reference_binary():
    """chainflow of the previous release, built from git into the build folder on first use."""
    root = BIN_DIR.parent / f"bench-reference-{REFERENCE_COMMIT}"
    binary = root / "build" / "bin" / "chainflow"
    if binary.exists():
        return binary
    print(f"building chainflow {REFERENCE_COMMIT} for the tree comparison (once)", flush=True)
    shutil.rmtree(root, ignore_errors=True)
    (root / "src").mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(HERE.parent), "archive", REFERENCE_COMMIT], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(root / "src")], input=archive, check=True)
    subprocess.run(["cmake", "-S", root / "src", "-B", root / "build", "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", root / "build", "-j", "6", "--target", "chainflow"], check=True,
                   stdout=subprocess.DEVNULL)
    return binary


def rpc(port, method, params):
    body = json.dumps({"jsonrpc": "1.0", "id": 1, "method": method, "params": params})
    return requests.post(f"http://127.0.0.1:{port}/", data=body, auth=("u", "p"), timeout=60).json()["result"]


def demo_store(children, store_port):
    """The demo's chain walked into the database "demo" by this build's chainflow -explore, once
    per run."""
    if pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)["demo"].address.estimated_document_count():
        return
    node_port = free_port()
    children.start("chainnode", [BIN_DIR / "chainnode", "--port", node_port, "--blocks", DEMO_BLOCKS,
                                 "--tx-per-block", 4, "--seed", 7, "--user", "u", "--pass", "p"])
    wait_port(node_port)
    workdir = children.workdir / "demo-walk"
    workdir.mkdir()
    config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
              "genesisBlock": rpc(node_port, "getblockhash", [0]), "startFromBlock": -1,
              "server": {"serverIP": "", "serverPort": str(free_port()), "webserverPort": str(free_port()),
                         "allowedIPs": [], "blockedIPs": []},
              "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "demo"}}
    (workdir / "config.json").write_text(json.dumps(config))
    print(f"\n4. walking the demo chain ({DEMO_BLOCKS} blocks) into the store", flush=True)
    start = time.perf_counter()
    walker = children.start("demo-walk", [BIN_DIR / "chainflow", "-explore"], cwd=workdir)
    wait_port(int(config["server"]["serverPort"]), timeout=1800)
    print(f"   walked in {time.perf_counter() - start:.0f} s", flush=True)
    walker.send_signal(signal.SIGTERM)
    walker.wait(30)


def demo_trees(children, store_port, results):
    reference = reference_binary()
    demo_store(children, store_port)
    db = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)["demo"]
    newest = next(db.address.find().sort("$natural", -1).limit(1))["hash"]
    oldest = next(db.address.find().sort("$natural", 1).limit(1))["hash"]
    _, ours = start_chainflow(children, "chainflow-demo", store_port, "demo")
    _, theirs = start_chainflow(children, "chainflow-reference", store_port, "demo", binary=reference)
    session = requests.Session()

    def median(url, runs):
        times, body = [], None
        for _ in range(runs):
            elapsed, body = timed_get(session, url)
            times.append(elapsed)
        return statistics.median(times), body

    print(f"   upstream tree of the newest address {newest}, downstream of the oldest {oldest}")
    print(f"   {'request':42} {'this build':>12} {REFERENCE_COMMIT:>12} {'speed-up':>9}")
    for route in ("network", "sankey"):
        path = f"/address/{route}/{newest}"
        mine, body = median(ours + path, 5)
        old, old_body = median(theirs + path, 3)
        if body != old_body:
            raise SystemExit(f"{path}: the bodies differ ({len(body)} and {len(old_body)} bytes)")
        if route == "network":
            tree = json.loads(body)
            print(f"   the tree: {len(tree['nodes'])} nodes, {len(tree['edges'] or [])} edges, {len(body)} bytes")
        print(f"   {'/address/' + route + '/NEWEST':42} {mine * 1000:10.1f}ms {old * 1000:10.1f}ms "
              f"{old / mine:8.1f}x")
        results.append((f"demo: upstream /address/{route} at least 20x faster than {REFERENCE_COMMIT}",
                        old / mine >= 20.0, f"{old / mine:.1f}x"))
    for path, label in ((f"/address/network/{newest}?steps=6", "/address/network/NEWEST?steps=6"),
                        (f"/address/downstream/{oldest}", "/address/downstream/OLDEST"),
                        (f"/address/downstream-sankey/{oldest}", "/address/downstream-sankey/OLDEST"),
                        (f"/address/downstream/{oldest}?steps=6", "/address/downstream/OLDEST?steps=6")):
        mine, body = median(ours + path, 5)
        tree = json.loads(body)
        count = len(tree.get("edges") or tree.get("links") or [])
        print(f"   {label:42} {mine * 1000:10.1f}ms {'':>12} {'':>9}  ({count} edges, {len(body)} bytes)")


def path_pairs(edges, rng):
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


def demo_paths(children, store_port, results):
    demo_store(children, store_port)
    db = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)["demo"]
    edges = list(db.edges.find({}, {"from": 1, "to": 1, "_id": 0}))
    _, base = start_chainflow(children, "chainflow-paths", store_port, "demo")
    session = requests.Session()

    def median(path):
        times, body = [], None
        for _ in range(PATH_REPEAT):
            elapsed, body = timed_get(session, base + path)
            times.append(elapsed * 1000)
        data = json.loads(body)
        return statistics.median(times), len(data.get("edges") or [])

    print(f"\n5. /path/FROM/TO on the demo store ({db.nodes.estimated_document_count()} nodes, {len(edges)} edges) "
          f"beside the trees of its ends, medians of {PATH_REPEAT} requests in ms")
    print(f"   {'apart':>6} {'path':>9} {'edges':>6} {'upstream(TO)':>13} {'edges':>6} "
          f"{'downstream(FROM)':>17} {'edges':>6}")
    for from_, to, apart in path_pairs(edges, random.Random(7)):
        path_ms, path_edges = median(f"/path/{from_}/{to}")
        up_ms, up_edges = median(f"/address/network/{to}")
        down_ms, down_edges = median(f"/address/downstream/{from_}")
        print(f"   {apart:>6} {path_ms:9.2f} {path_edges:6} {up_ms:13.2f} {up_edges:6} {down_ms:17.2f} {down_edges:6}")


def largest_address(db):
    """The address with the most stored edges, in and out."""
    counts = {}
    for e in db.edges.find({}, {"from": 1, "to": 1, "_id": 0}):
        for end in (e["from"], e["to"]):
            counts[end] = counts.get(end, 0) + 1
    addresses = {d["hash"] for d in db.address.find({}, {"hash": 1, "_id": 0})}
    return max((n, a) for a, n in counts.items() if a in addresses)


def demo_time_order(children, store_port, results):
    demo_store(children, store_port)
    db = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)["demo"]
    count, largest = largest_address(db)
    edges = list(db.edges.find({}, {"from": 1, "to": 1, "_id": 0}))
    _, base = start_chainflow(children, "chainflow-timeorder", store_port, "demo")
    session = requests.Session()

    def side_by_side(path):
        """Medians in ms of `path` without and with order=time, asked in turn, and the edges
        (links) each lists."""
        joiner = "&" if "?" in path else "?"
        urls = (base + path, base + path + joiner + "order=time")
        times, bodies = ([], []), ["", ""]
        for _ in range(PATH_REPEAT):
            for i, url in enumerate(urls):
                elapsed, bodies[i] = timed_get(session, url)
                times[i].append(elapsed * 1000)
        listed = [len((lambda d: d.get("edges") or d.get("links") or [])(json.loads(b))) for b in bodies]
        return statistics.median(times[0]), statistics.median(times[1]), listed

    print(f"\n6. time-ordered answers beside today's on the demo store, medians of {PATH_REPEAT} requests in ms;"
          f"\n   the largest address {largest} ({count} edges)")
    print(f"   {'request':44} {'untimed':>9} {'edges':>6} {'time':>9} {'edges':>6} {'ratio':>6}")
    worst = 0.0
    rows = [(f"/address/{route}/{largest}{q}", f"/address/{route}/LARGEST{q}")
            for route in ("network", "sankey", "downstream", "downstream-sankey")
            for q in ("?steps=1", "?steps=2", "?steps=4", "?steps=6", "?steps=8", "")]
    rows += [(f"/path/{f}/{t}", f"/path ({apart} apart)") for f, t, apart in path_pairs(edges, random.Random(7))]
    for path, label in rows:
        plain, timed, (plain_edges, timed_edges) = side_by_side(path)
        ratio = timed / plain
        worst = max(worst, ratio)
        print(f"   {label:44} {plain:9.2f} {plain_edges:6} {timed:9.2f} {timed_edges:6} {ratio:5.2f}x", flush=True)
    results.append(("demo: no time-ordered answer more than 1.5x its untimed answer", worst <= 1.5,
                    f"worst {worst:.2f}x"))


def main():
    needed = {"wrk"} if "load" in PARTS else set()
    if "compare" in PARTS:
        needed |= {"wrk", "node", "npm"}
    for tool in sorted(needed):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing: run scripts/setup")
    for program in ("chainflow", "docstore", "chainnode"):
        if not (BIN_DIR / program).exists():
            raise SystemExit(f"{BIN_DIR / program} is not built")
    workdir = Path(tempfile.mkdtemp(prefix="chainflow-bench-analyses-"))
    children = Children(workdir)
    results = []
    try:
        store_port = free_port()
        children.start("docstore", [BIN_DIR / "docstore", "--port", store_port])
        wait_port(store_port)
        client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
        fill_listing_store(client["bench"], random.Random(3))

        if "compare" in PARTS:
            compare_with_peer(children, store_port, results)
        if "sankey" in PARTS:
            sankey_scaling(children, store_port, results)
        if "load" in PARTS:
            load(children, store_port, results)
        if "trees" in PARTS:
            demo_trees(children, store_port, results)
        if "paths" in PARTS:
            demo_paths(children, store_port, results)
        if "timeorder" in PARTS:
            demo_time_order(children, store_port, results)
    finally:
        children.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    print("\ntargets")
    for name, ok, figure in results:
        print(f"   {'PASS' if ok else 'FAIL'}  {name}: {figure}")
    sys.exit(0 if all(ok for _, ok, _ in results) else 1)


if __name__ == "__main__":
    main()
