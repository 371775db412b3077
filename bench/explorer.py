"""The explorer's routes on the demo store (3000 blocks, four transactions each, walked by this build):
/search, /stats, /blocks and /tx with "decoded" beside /lasttx, a read of ten documents, as the
baseline, in one run against one docstore; and the documents docstore examined for each (its
serverStatus count), beside the collections' sizes, which a scan would have read.

The first request of a kind also builds docstore's value order of the index it reads (once per
server). Targets: /search and /stats examine no more documents than they answer (at most 11 per kind of
hit; one for /stats); /search answers within 4 times the time of /lasttx."""
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pymongo
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
import analyses  # noqa: E402  the demo store and the process helpers

REPEAT = int(analyses.os.environ.get("BENCH_REPEAT", "15"))
REGTEST = "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"


def scanned(client):
    return client.admin.command("serverStatus")["metrics"]["queryExecutor"]["scannedObjects"]


def measure(session, client, base, path):
    """The first request's milliseconds (a range read's first use of an index builds its value order in
    docstore), the median of REPEAT requests, and the documents the last one examined."""
    times = []
    examined = 0
    for _ in range(REPEAT):
        before = scanned(client)
        start = time.perf_counter()
        r = session.get(base + path, timeout=60)
        times.append((time.perf_counter() - start) * 1000)
        examined = scanned(client) - before
        assert r.status_code == 200, path
    return times[0], statistics.median(times), examined


def main():
    workdir = Path(tempfile.mkdtemp(prefix="chainflow-bench-explorer-"))
    children = analyses.Children(workdir)
    results = []
    try:
        store_port = analyses.free_port()
        children.start("docstore", [analyses.BIN_DIR / "docstore", "--port", store_port])
        analyses.wait_port(store_port)
        client = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)
        analyses.demo_store(children, store_port)
        db = client["demo"]
        _, base = analyses.start_chainflow(children, "chainflow-explorer", store_port, "demo", genesisBlock=REGTEST)
        rng = random.Random(5)
        txids = [t["txid"] for t in db.txs.find({}, {"txid": 1})]
        addresses = [a["hash"] for a in db.address.find({}, {"hash": 1})]
        sizes = {c: db[c].estimated_document_count() for c in ("blocks", "txs", "address", "nodes", "edges")}
        print(f"\nthe demo store: {', '.join(f'{n:,} {c}' for c, n in sizes.items())}; median of {REPEAT} requests")
        session = requests.Session()
        paths = [("/lasttx", "ten transaction records, newest first (baseline)"),
                 ("/stats", "every collection's count and the stored tip"),
                 ("/blocks", "the 25 latest blocks"),
                 (f"/search/{rng.choice(txids)[:6]}", "a transaction prefix"),
                 (f"/search/{rng.choice(txids)[:6].upper()}", "the same in upper case"),
                 (f"/search/{rng.choice(addresses)[:6]}", "an address prefix"),
                 ("/search/2,998", "a height with a comma"),
                 (f"/tx/{txids[-1]}", "a transaction decoded, its fee from the spent ones")]
        figures = {}
        print(f"   {'request':<28} {'first ms':>9} {'ms':>8} {'examined':>9}  what")
        for path, what in paths:
            first, ms, examined = measure(session, client, base, path)
            figures[path] = (ms, examined)
            print(f"   {path[:28]:<28} {first:9.2f} {ms:8.2f} {examined:9,}  {what}", flush=True)
        baseline = figures["/lasttx"][0]
        searches = [p for p in figures if p.startswith("/search/")]
        worst = max(figures[p][1] for p in searches)
        results.append(("/search examines at most 4 x 11 documents", worst <= 44, f"{worst} at most"))
        results.append(("/stats examines at most one document", figures["/stats"][1] <= 1, f"{figures['/stats'][1]}"))
        slowest = max(figures[p][0] for p in searches)
        results.append(("/search within 4x of /lasttx", slowest <= 4 * baseline,
                        f"{slowest:.2f} ms against {baseline:.2f} ms ({slowest / baseline:.1f}x)"))
    finally:
        children.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
    analyses.report_targets(results)


if __name__ == "__main__":
    main()
