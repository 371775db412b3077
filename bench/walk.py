"""Benchmark of `chainflow -explore` against docstore and a generated chainnode chain,
in both walk modes: the standard walk, then the fast walk ("walkMode": "fast") over the
same chain in the same run.

Figures: transactions per second over the whole walk; the rate over the last tenth
of the transactions against the first tenth; chainflow's own CPU time against its wall
time; its peak resident memory for a short and a long chain of the same shape.
Targets: last tenth at least 80% of the first, CPU at most 20% of wall, and peak memory
of the long walk within 25% (plus 8 MiB) of the short one. Exits 1 when one is missed.

The walk sends one request at a time, so the three processes take turns. By default
all three run on one CPU (WALK_CPU picks it; WALK_CPU=none lets them roam): on a
virtual machine a wakeup across CPUs costs more the idler the machine is, which
otherwise makes the figures follow the load of the machine more than the walk.

The fast walk keeps several requests in flight, so its three processes run on any CPU.
Its figures: transactions per second and the ratio to the standard walk's (target >= 40),
first and last tenth (>= 80%), peak memory against the cache size (within cache + 100 MiB),
where the time goes (each process's CPU seconds against the wall time) and the limit: the
busier of the two stand-ins, whose CPU seconds are the time it needs to serve the same
requests alone. WALK_STANDARD_TXS=N measures the standard walk over the first N
transactions of the long chain only (it says so), for a quicker run; WALK_FAST_ONLY=1 runs
the fast walk alone (no standard walk to compare with, no spend ages).

Then the spend ages: the fast walk over two chains of WALK_AGED_TXS transactions (default
the long chain's count), both in the current dialect, at verbosity 2 and at 3: the
short-spend chain above and one whose inputs spend old outputs as a real chain's do
(chainnode --spend-ages long-tail: half younger than 10 blocks, a quarter older than 1,000,
back to the first blocks), with a cache of WALK_AGED_CACHE_MIB (default the fast walk's).
chainnode records the requests of these four walks (--record): every transaction whose
outputs the walk's output cache did not hold is one getrawtransaction call (one for all the
inputs of a block that spend it), so 1 - calls / inputs, the inputs counted by chainnode at
start-up, is the share of inputs served by the cache (a floor: a call may serve several). At verbosity 3 the block
brings every spent output (prevout) and nothing is looked up. Target: the long-tail chain
at verbosity 3 at least 80% of the short-spend chain's rate at verbosity 3. WALK_AGES_ONLY=1
runs this part alone.

Then the store's journal: the fast walk over the long chain with docstore in memory and with
--dbpath (its default sync mode), one after the other in the same run (WALK_DBPATH_ROUNDS
times each, alternating), with each one's rate, docstore's CPU per transaction and the
ratio of the two rates (target: --dbpath at least 80% of the in-memory rate).
WALK_DOCSTORE_BEFORE=PATH adds the same pair with that docstore binary (an earlier build) and
prints docstore's CPU per transaction against it. WALK_DBPATH_ONLY=1 runs this part alone.

WALK_STANDARD_ONLY=1 runs only the standard walk over the long chain (WALK_STANDARD_TXS
bounds it), WALK_STANDARD_ROUNDS times (default 1), alternating with WALK_DOCSTORE_BEFORE's
docstore when given, and prints each docstore's rate.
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
TX_PER_BLOCK = int(os.environ.get("WALK_TX_PER_BLOCK", "50"))
LONG_TXS = int(os.environ.get("WALK_TXS", "100000"))
SHORT_TXS = LONG_TXS // 5
FAST_CACHE_MIB = int(os.environ.get("WALK_FAST_CACHE_MIB", "256"))
AGED_TXS = int(os.environ.get("WALK_AGED_TXS", str(LONG_TXS)))
AGED_CACHE_MIB = int(os.environ.get("WALK_AGED_CACHE_MIB", str(FAST_CACHE_MIB)))
DBPATH_ROUNDS = int(os.environ.get("WALK_DBPATH_ROUNDS", "1"))
DOCSTORE_BEFORE = os.environ.get("WALK_DOCSTORE_BEFORE")
FAST_ONLY = os.environ.get("WALK_FAST_ONLY") == "1"
TICK = os.sysconf("SC_CLK_TCK")
PIN = os.environ.get("WALK_CPU", str(max(os.sched_getaffinity(0))))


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


def start(args, workdir, name, pin=True):
    out = open(workdir / f"{name}.out", "wb")
    if PIN != "none" and pin:
        args = ["taskset", "-c", PIN, *args]
    p = subprocess.Popen([str(a) for a in args], cwd=workdir, stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True, env=dict(os.environ, TZ="UTC"))
    return p, workdir / f"{name}.out"


def stop(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def walk(txs, workdir, fast=None, stop_after=None, node_args=(), store_args=(), store_bin=None):
    """One walk over a chain of `txs` transactions; `fast`: the fastWalk keys of a fast walk;
    `stop_after`: a standard walk stopped after that many transactions; `node_args`, `store_args`:
    more arguments for chainnode and docstore; `store_bin`: another docstore binary."""
    blocks = txs // TX_PER_BLOCK + 2  # blocks 0 and 1 hold only their coinbase
    store_port, node_port = free_port(), free_port()
    procs = []
    pin = fast is None  # the fast walk's stand-ins serve side by side, each on a CPU of its own
    try:
        store, store_out = start([store_bin or BIN / "docstore", "--port", store_port, *store_args], workdir,
                                  "docstore", pin)
        procs.append(store)
        wait_for(store_out, "listening on ", store, 30)
        node, node_out = start([BIN / "chainnode", "--port", node_port, "--user", "u", "--pass", "p",
                                "--blocks", blocks, "--tx-per-block", TX_PER_BLOCK, "--seed", 1, *node_args], workdir,
                                "chainnode", pin)
        procs.append(node)
        wait_for(node_out, "listening on ", node, 300)
        import urllib.request, base64
        req = urllib.request.Request(f"http://127.0.0.1:{node_port}/", data=json.dumps(
            {"jsonrpc": "1.0", "method": "getblockhash", "params": [0], "id": 1}).encode(),
            headers={"Authorization": "Basic " + base64.b64encode(b"u:p").decode()})
        genesis = json.load(urllib.request.urlopen(req))["result"]
        config = {"user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisTx": "",
                  "genesisBlock": genesis, "startFromBlock": -1,
                  "server": {"serverIP": "", "serverPort": str(free_port()), "webserverPort": str(free_port()),
                             "allowedIPs": [], "blockedIPs": []},
                  "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "bench"}}
        if fast is not None:
            config["walkMode"] = "fast"
            config["fastWalk"] = fast
        (workdir / "config.json").write_text(json.dumps(config))
        if fast is not None:
            return fast_walk(workdir, store, node, store_port, procs)
        peers_before = cpu_seconds(store.pid) + cpu_seconds(node.pid)
        began = time.monotonic()
        flow, flow_out = start([BIN / "chainflow", "-explore"], workdir, "chainflow")
        procs.append(flow)

        samples = []  # (seconds since start, transactions handled)
        handled, offset, rest = 0, 0, b""
        with open(flow_out, "rb") as f:
            while True:
                chunk = f.read()
                if chunk:
                    lines = (rest + chunk).split(b"\n")
                    rest = lines.pop()
                    handled += sum(1 for line in lines if line.startswith(b"Block Height: "))
                    samples.append((time.monotonic() - began, handled))
                    if any(line.startswith(b"reached the end of blockchain") for line in lines):
                        break
                    if stop_after and handled >= stop_after:
                        break
                elif flow.poll() is not None:
                    raise SystemExit(f"chainflow exited with {flow.returncode}")
                else:
                    time.sleep(0.05)
        wall = time.monotonic() - began
        cpu = cpu_seconds(flow.pid)
        peers = cpu_seconds(store.pid) + cpu_seconds(node.pid) - peers_before
        peak = peak_rss_kib(flow.pid)
        if stop_after:
            return {"txs": handled, "wall": wall, "cpu": cpu, "peak_kib": peak, "samples": samples, "errors": 0,
                    "peers": peers}
        lines = flow_out.read_text(errors="replace").splitlines()
        first = next((i for i, l in enumerate(lines) if l.startswith("Block Height: ")), len(lines))
        end = next((i for i, l in enumerate(lines) if l.endswith("blockchain exploration finished, time:")), len(lines))
        walked = lines[first:end]
        errors = sum(1 for line in walked if line[:4].isdigit() and line[4:5] == "/")
        return {"txs": handled, "wall": wall, "cpu": cpu, "peak_kib": peak, "samples": samples, "errors": errors,
                "peers": peers}
    finally:
        for p in reversed(procs):
            stop(p)


def fast_walk(workdir, store, node, store_port, procs):
    """Runs the fast walk of workdir/config.json; samples its progress record for the rate."""
    import pymongo
    client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
    before = {p: cpu_seconds(p.pid) for p in (store, node)}
    began = time.monotonic()
    flow, flow_out = start([BIN / "chainflow", "-explore"], workdir, "chainflow", pin=False)
    procs.append(flow)
    samples = []
    try:
        while True:
            record = client["bench"]["walkState"].find_one({"name": "fastWalk"})
            if record and record.get("lastHash"):
                samples.append((time.monotonic() - began, max(0, record["lastHeight"] - 1) * TX_PER_BLOCK))
            text = flow_out.read_text(errors="replace")
            if "reached the end of blockchain" in text:
                break
            if flow.poll() is not None:
                raise SystemExit(f"chainflow exited with {flow.returncode}:\n{text[-2000:]}")
            time.sleep(0.02)
        wall = time.monotonic() - began
        lines = text.splitlines()
        handled = int(next(l for l in lines if l.startswith("realBlocks")).rsplit(" ", 1)[1])
        errors = sum(1 for l in lines if "failed" in l or "cannot" in l)
        return {"txs": handled, "wall": wall, "cpu": cpu_seconds(flow.pid), "peak_kib": peak_rss_kib(flow.pid),
                "samples": samples + [(wall, handled)], "errors": errors,
                "store_cpu": cpu_seconds(store.pid) - before[store], "node_cpu": cpu_seconds(node.pid) - before[node]}
    finally:
        client.close()


def aged_walk(txs, workdir, spend_ages, verbosity):
    """A fast walk in the current dialect with chainnode's record; adds the inputs and the lookups."""
    record = workdir / "record.jsonl"
    result = walk(txs, workdir, fast={"cacheMiB": AGED_CACHE_MIB, "verbosity": verbosity},
                  node_args=["--dialect", "current", "--spend-ages", spend_ages, "--record", record])
    spends = next(l for l in (workdir / "chainnode.out").read_text().splitlines() if l.startswith("spends: "))
    result["inputs"] = int(spends.split()[1])
    result["spends_line"] = spends
    lookups = 0
    for line in record.read_text().splitlines():
        body = json.loads(json.loads(line).get("body", "null") or "null")
        for call in body if isinstance(body, list) else [body]:
            lookups += isinstance(call, dict) and call.get("method") == "getrawtransaction"
    result["lookups"] = lookups
    return result


def tenth_rate(samples, total, first):
    """Transactions per second over the first (or last) tenth of the transactions."""
    lo, hi = (0, total // 10) if first else (total - total // 10, total)
    t_lo = next(t for t, n in samples if n >= lo) if lo else samples[0][0]
    t_hi = next(t for t, n in samples if n >= hi)
    return (hi - lo) / max(t_hi - t_lo, 1e-9)


def tenth_span_rate(samples, total, k):
    """Transactions per second over tenth `k` (0 to 9) of the transactions."""
    lo, hi = total * k // 10, total * (k + 1) // 10
    t_lo = next(t for t, n in samples if n >= lo) if lo else samples[0][0]
    t_hi = next(t for t, n in samples if n >= hi)
    return (hi - lo) / max(t_hi - t_lo, 1e-9)


def standard_and_fast_walks():
    ok = True
    standard_txs = int(os.environ.get("WALK_STANDARD_TXS", "0"))
    with tempfile.TemporaryDirectory() as tmp:
        short_dir, long_dir, fast_dir = Path(tmp) / "short", Path(tmp) / "long", Path(tmp) / "fast"
        for d in (short_dir, long_dir, fast_dir):
            d.mkdir()
        if FAST_ONLY:
            return fast_figures(walk(LONG_TXS, fast_dir, fast={"cacheMiB": FAST_CACHE_MIB}), None)
        short = walk(SHORT_TXS, short_dir, stop_after=standard_txs // 5 if standard_txs else None)
        long = walk(LONG_TXS, long_dir, stop_after=standard_txs or None)
        fast = walk(LONG_TXS, fast_dir, fast={"cacheMiB": FAST_CACHE_MIB})
    rate = long["txs"] / long["wall"]
    first, last = tenth_rate(long["samples"], long["txs"], True), tenth_rate(long["samples"], long["txs"], False)
    cpu_share = long["cpu"] / long["wall"]
    print("walk: " + (f"all three processes on CPU {PIN}" if PIN != "none" else "processes on any CPU"))
    print(f"walk: {long['txs']} transactions in {long['wall']:.1f} s: {rate:.0f} tx/s")
    print(f"walk: first tenth {first:.0f} tx/s, last tenth {last:.0f} tx/s ({100 * last / first:.0f}%, target >= 80%)")
    print(f"walk: chainflow CPU {long['cpu']:.1f} s of {long['wall']:.1f} s wall ({100 * cpu_share:.1f}%, target <= 20%)")
    print(f"walk: docstore and chainnode together used {long['peers']:.1f} s CPU in that time")
    print(f"walk: peak memory {short['peak_kib'] / 1024:.1f} MiB at {short['txs']} transactions, "
          f"{long['peak_kib'] / 1024:.1f} MiB at {long['txs']} (target: flat)")
    if long["errors"] or short["errors"]:
        print(f"walk: {long['errors'] + short['errors']} run-log error lines during the walks")
        ok = False
    ok &= long["txs"] >= LONG_TXS
    ok &= last >= 0.8 * first
    ok &= cpu_share <= 0.20
    ok &= long["peak_kib"] <= short["peak_kib"] * 1.25 + 8 * 1024
    if standard_txs:
        print(f"walk: the standard walk was measured over the first {long['txs']} transactions of the chain only "
              f"(WALK_STANDARD_TXS={standard_txs})")
    return fast_figures(fast, rate) and ok


def fast_figures(fast, rate):
    """Prints the fast walk's figures; `rate`: the standard walk's, none when it was not walked."""
    ok = True
    fast_rate = fast["txs"] / fast["wall"]
    f_first = tenth_rate(fast["samples"], fast["txs"], True)
    f_last = tenth_rate(fast["samples"], fast["txs"], False)
    busiest = max(fast["node_cpu"], fast["store_cpu"])
    limit = fast["txs"] / busiest if busiest > 0 else float("inf")
    if rate is None:
        print(f"fast: {fast['txs']} transactions in {fast['wall']:.1f} s: {fast_rate:.0f} tx/s (the standard walk "
              f"not walked: WALK_FAST_ONLY=1)")
    else:
        print(f"fast: {fast['txs']} transactions of the same chain in {fast['wall']:.1f} s: {fast_rate:.0f} tx/s, "
              f"{fast_rate / rate:.1f}x the standard walk's {rate:.0f} tx/s (target >= 40x)")
    print(f"fast: first tenth {f_first:.0f} tx/s, last tenth {f_last:.0f} tx/s ({100 * f_last / f_first:.0f}%, "
          f"target >= 80%)")
    tenths = [tenth_span_rate(fast["samples"], fast["txs"], k) for k in range(10)]
    print("fast: rate by tenth of the transactions: " + ", ".join(f"{r:.0f}" for r in tenths) + " tx/s")
    print(f"fast: peak memory {fast['peak_kib'] / 1024:.1f} MiB with a {FAST_CACHE_MIB} MiB cache "
          f"(target <= {FAST_CACHE_MIB + 100} MiB)")
    print(f"fast: CPU seconds in {fast['wall']:.1f} s wall: chainflow {fast['cpu']:.1f}, "
          f"chainnode {fast['node_cpu']:.1f}, docstore {fast['store_cpu']:.1f}")
    print(f"fast: per transaction: chainflow {1e6 * fast['cpu'] / fast['txs']:.0f} us, "
          f"chainnode {1e6 * fast['node_cpu'] / fast['txs']:.0f} us, docstore {1e6 * fast['store_cpu'] / fast['txs']:.0f} us "
          f"of CPU, {1e6 * fast['wall'] / fast['txs']:.0f} us of wall")
    slower = "chainnode" if fast["node_cpu"] >= fast["store_cpu"] else "docstore"
    print(f"fast: limit: {slower}, the busier stand-in, needs {busiest:.1f} s to serve these requests alone: "
          f"{limit:.0f} tx/s; the walk reached {100 * fast_rate / limit:.0f}% of it")
    if fast["errors"]:
        print(f"fast: {fast['errors']} run-log error lines during the walk")
        ok = False
    ok &= fast["txs"] >= LONG_TXS
    ok &= rate is None or fast_rate >= 40 * rate
    ok &= f_last >= 0.8 * f_first
    ok &= fast["peak_kib"] <= (FAST_CACHE_MIB + 100) * 1024
    return ok


def spend_age_walks():
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        aged = {}
        for spend_ages in ("recent", "long-tail"):
            for verbosity in (2, 3):
                d = Path(tmp) / f"{spend_ages}-{verbosity}"
                d.mkdir()
                aged[spend_ages, verbosity] = aged_walk(AGED_TXS, d, spend_ages, verbosity)
    for spend_ages in ("recent", "long-tail"):
        print(f"ages: {spend_ages} chain: {aged[spend_ages, 2]['spends_line']}")
    for (spend_ages, verbosity), r in aged.items():
        r["rate"] = r["txs"] / r["wall"]
        hits = ("no lookups (prevout in the block)" if r["lookups"] == 0 and verbosity >= 3 else
                f"{r['lookups']} getrawtransaction calls for {r['inputs']} inputs, inputs served by the cache "
                f">= {100 * (1 - r['lookups'] / max(r['inputs'], 1)):.1f}%")
        print(f"ages: {spend_ages} chain, verbosity {verbosity}: {r['txs']} transactions in {r['wall']:.1f} s: "
              f"{r['rate']:.0f} tx/s; {hits}; CPU per transaction: chainflow {1e6 * r['cpu'] / r['txs']:.0f} us, "
              f"chainnode {1e6 * r['node_cpu'] / r['txs']:.0f} us, docstore {1e6 * r['store_cpu'] / r['txs']:.0f} us; "
              f"peak memory {r['peak_kib'] / 1024:.1f} MiB (cache {AGED_CACHE_MIB} MiB)")
        if r["errors"]:
            print(f"ages: {r['errors']} run-log error lines during that walk")
            ok = False
        ok &= r["txs"] >= AGED_TXS
    v3_share = aged["long-tail", 3]["rate"] / aged["recent", 3]["rate"]
    v2_share = aged["long-tail", 2]["rate"] / aged["recent", 2]["rate"]
    print(f"ages: long-tail against short-spend: verbosity 3 {100 * v3_share:.0f}% (target >= 80%), "
          f"verbosity 2 {100 * v2_share:.0f}%")
    ok &= v3_share >= 0.8
    return ok


def journal_walks():
    ok = True
    binaries = [("", None)] + ([(" (before)", Path(DOCSTORE_BEFORE))] if DOCSTORE_BEFORE else [])
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(DBPATH_ROUNDS):
            for label, store_bin in binaries:
                for kind in ("memory", "dbpath"):
                    d = Path(tmp) / f"{kind}{label.strip(' ()')}-{r}"
                    d.mkdir()
                    args = ["--dbpath", d / "db"] if kind == "dbpath" else []
                    result = walk(LONG_TXS, d, fast={"cacheMiB": FAST_CACHE_MIB}, store_args=args, store_bin=store_bin)
                    if kind == "dbpath":
                        result["journal_bytes"] = (d / "db" / "journal").stat().st_size
                    runs.setdefault((label, kind), []).append(result)
    print(f"journal: the fast walk over {LONG_TXS} transactions, {DBPATH_ROUNDS} round(s) of each, alternating")
    per_tx = {}
    for label, _ in binaries:
        rate = {}
        for kind in ("memory", "dbpath"):
            rs = runs[label, kind]
            txs, wall, store = (sum(r[k] for r in rs) for k in ("txs", "wall", "store_cpu"))
            rate[kind] = txs / wall
            per_tx[label, kind] = 1e6 * store / txs
            where = "in memory" if kind == "memory" else "with --dbpath (sync batch)"
            journal = f", journal {rs[-1]['journal_bytes'] / 2**20:.0f} MiB" if kind == "dbpath" else ""
            print(f"journal: docstore{label} {where}: {rate[kind]:.0f} tx/s, docstore CPU "
                  f"{per_tx[label, kind]:.1f} us per transaction{journal}")
            for r in rs:
                if r["errors"]:
                    print(f"journal: {r['errors']} run-log error lines during a walk")
                    ok = False
                ok &= r["txs"] >= LONG_TXS
        share = rate["dbpath"] / rate["memory"]
        print(f"journal: docstore{label} with --dbpath at {100 * share:.0f}% of its in-memory rate"
              + (" (target >= 80%)" if not label else ""))
        if not label:
            ok &= share >= 0.8
    if DOCSTORE_BEFORE:
        for kind in ("memory", "dbpath"):
            ratio = per_tx["", kind] / per_tx[" (before)", kind]
            print(f"journal: docstore CPU per transaction {'in memory' if kind == 'memory' else 'with --dbpath'}: "
                  f"{per_tx['', kind]:.1f} us against {per_tx[' (before)', kind]:.1f} us before ({100 * ratio:.0f}%, "
                  f"target <= 50%)")
            ok &= ratio <= 0.5
    return ok


def standard_walks_only():
    binaries = [("", None)] + ([(" (before)", Path(DOCSTORE_BEFORE))] if DOCSTORE_BEFORE else [])
    standard_txs = int(os.environ.get("WALK_STANDARD_TXS", "0"))
    rounds = int(os.environ.get("WALK_STANDARD_ROUNDS", "1"))
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            for label, store_bin in binaries:
                d = Path(tmp) / f"standard{label.strip(' ()')}-{r}"
                d.mkdir()
                runs.setdefault(label, []).append(walk(LONG_TXS, d, stop_after=standard_txs or None,
                                                       store_bin=store_bin))
    print("walk: " + (f"all three processes on CPU {PIN}" if PIN != "none" else "processes on any CPU")
          + f", {rounds} round(s) of each, alternating")
    for label, rs in runs.items():
        txs, wall, peers = (sum(r[k] for r in rs) for k in ("txs", "wall", "peers"))
        print(f"walk: docstore{label}: {txs} transactions in {wall:.1f} s: {txs / wall:.0f} tx/s; "
              f"docstore and chainnode together {1e6 * peers / txs:.0f} us CPU per transaction; "
              + ", ".join(f"{r['txs'] / r['wall']:.0f}" for r in rs) + " tx/s by round")
    return all(r["txs"] >= (standard_txs or LONG_TXS) for rs in runs.values() for r in rs)


def main():
    if os.environ.get("WALK_STANDARD_ONLY") == "1":
        ok = standard_walks_only()
        print("walk: " + ("all targets met" if ok else "a target was missed"))
        return 0 if ok else 1
    ok = True
    dbpath_only = os.environ.get("WALK_DBPATH_ONLY") == "1"
    ages_only = os.environ.get("WALK_AGES_ONLY") == "1"
    if not dbpath_only:
        if not ages_only:
            ok &= standard_and_fast_walks()
        if not FAST_ONLY:
            ok &= spend_age_walks()
    if not ages_only and not FAST_ONLY:
        ok &= journal_walks()
    print("walk: " + ("all targets met" if ok else "a target was missed"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
