"""docstore's index reads as chainflow's trees and searches make them, at two store sizes.

For each store size (EDGES, default "470000,4700000": the edges of 100k and 1M generated
transactions) an `edges` collection of chainflow's edge shape (txid, from, to, label, arrows,
blockheight, and a block time datet; about three edges per `to` address, 250 per block) is loaded with indexes on `from`, `to` and
`datet` into a fresh in-memory docstore, and the same requests are timed:

- a 10,000-value `$in` on `edges.to`, every answer read (the tree and path level reads);
- the same with `showRecordId` (when the binary takes it);
- a range on `datet` that holds the newest 1/1000 of the documents (the `/last24hour` read),
  its first read apart (docstore orders an index's values on its first range read).

Each figure is the median of REPEAT (default 5) requests: wall time, and docstore's own CPU time
from /proc. BEFORE_BIN names another docstore binary measured first in the same run, side by
side. The ratio big/small of the CPU per answered document shows whether a read costs what it
answers (1.0) or grows with the store.
    BIN_DIR=build/bin [BEFORE_BIN=/path/to/docstore] python3 bench/docstore_reads.py
"""
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bson
import pymongo
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.raw_bson import RawBSONDocument

BIN_DIR = Path(os.environ.get("BIN_DIR", Path(__file__).resolve().parents[1] / "build" / "bin")).resolve()
SIZES = [int(x) for x in os.environ.get("EDGES", "470000,4700000").split(",")]
REPEAT = int(os.environ.get("REPEAT", "5"))
IN_VALUES = 10_000


def cpu_seconds(pid):
    """The CPU time of every thread of `pid` so far, to the nanosecond (schedstat)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def start(binary, workdir):
    out = open(workdir / "out", "w+")
    err = open(workdir / "err", "w")
    proc = subprocess.Popen([str(binary), "--port", "0"], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        out.seek(0)
        text = out.read()
        if "listening on" in text:
            return proc, int(text.strip().rsplit(":", 1)[1])
        time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"{binary} did not start")


def address(i):
    return f"1A{i:030d}"


def block_time(i):
    """The time of the block of edge i: 250 edges a block, ten minutes apart, as a chain's are."""
    return 1_600_000_000 + (i // 250) * 600


def load(coll, n):
    """n edges, encoded by patching one template (pure-Python BSON encoding would take minutes)."""
    addresses = max(1, n // 3)
    rng = random.Random(7)
    template = bson.encode({"_id": Int64(0), "txid": "0" * 64, "from": address(0), "to": address(0),
                            "label": 0.5, "arrows": "to", "blockheight": Int64(0), "datet": Int64(0)})
    at = {name: template.index(name.encode() + b"\0") + len(name) + 1
          for name in ("_id", "txid", "from", "to", "label", "blockheight", "datet")}
    raw = coll.with_options(codec_options=CodecOptions(document_class=RawBSONDocument))
    batch = []
    for i in range(n):
        d = bytearray(template)
        d[at["_id"]:at["_id"] + 8] = struct.pack("<q", i)
        d[at["txid"] + 4:at["txid"] + 68] = f"{i // 5:064x}".encode()
        d[at["from"] + 4:at["from"] + 36] = address(rng.randrange(addresses)).encode()
        d[at["to"] + 4:at["to"] + 36] = address(rng.randrange(addresses)).encode()
        d[at["label"]:at["label"] + 8] = struct.pack("<d", rng.random())
        d[at["blockheight"]:at["blockheight"] + 8] = struct.pack("<q", i // 250)
        d[at["datet"]:at["datet"] + 8] = struct.pack("<q", block_time(i))
        batch.append(RawBSONDocument(bytes(d)))
        if len(batch) == 20_000:
            raw.insert_many(batch, ordered=False)
            batch = []
    if batch:
        raw.insert_many(batch, ordered=False)
    return addresses


def timed(pid, run, repeat=None):
    walls, cpus, answered = [], [], 0
    for _ in range(repeat or REPEAT):
        c0, t0 = cpu_seconds(pid), time.perf_counter()
        answered = run()
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_seconds(pid) - c0)
    return statistics.median(walls), statistics.median(cpus), answered


def measure(binary, n):
    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start(binary, Path(tmp))
        try:
            client = pymongo.MongoClient(port=port, serverSelectionTimeoutMS=5000)
            coll = client.bench.edges
            # answers are counted, not decoded: the client's own cost stays out of the figures
            read = coll.with_options(codec_options=CodecOptions(document_class=RawBSONDocument))
            for key in ("from", "to", "datet"):
                coll.create_index(key)
            addresses = load(coll, n)
            rng = random.Random(11)
            values = [address(i) for i in rng.sample(range(addresses), min(IN_VALUES, addresses))]
            figures = {}
            figures["$in 10,000 on to"] = timed(proc.pid, lambda: sum(1 for _ in read.find({"to": {"$in": values}})))
            try:
                figures["  with showRecordId"] = timed(
                    proc.pid, lambda: sum(1 for _ in read.find({"to": {"$in": values}}, show_record_id=True)))
            except pymongo.errors.OperationFailure:
                figures["  with showRecordId"] = None
            since = block_time(n - n // 1000)
            figures["datet range, first read"] = timed(
                proc.pid, lambda: sum(1 for _ in read.find({"datet": {"$gte": Int64(since)}})), repeat=1)
            figures["datet range, newest 1/1000"] = timed(
                proc.pid, lambda: sum(1 for _ in read.find({"datet": {"$gte": Int64(since)}})))
            client.close()
            return figures
        finally:
            proc.terminate()
            proc.wait(10)


def main():
    binaries = []
    if os.environ.get("BEFORE_BIN"):
        binaries.append(("before", Path(os.environ["BEFORE_BIN"])))
    binaries.append(("this build", BIN_DIR / "docstore"))
    results = {}
    for label, binary in binaries:
        for n in SIZES:
            print(f"-- {label}: {n:,} edges", flush=True)
            results[(label, n)] = measure(binary, n)
    print(f"\n{'read':30} {'docstore':12} {'edges':>10} {'answered':>9} {'wall ms':>9} {'cpu ms':>9} {'cpu us/doc':>11}")
    for (label, n), figures in results.items():
        for name, fig in figures.items():
            if fig is None:
                print(f"{name:30} {label:12} {n:>10,} {'refused':>9}")
                continue
            wall, cpu, answered = fig
            per = cpu / max(answered, 1) * 1e6
            print(f"{name:30} {label:12} {n:>10,} {answered:>9,} {wall * 1e3:>9.1f} {cpu * 1e3:>9.1f} {per:>11.2f}")
    if len(SIZES) >= 2:
        small, big = SIZES[0], SIZES[-1]
        print(f"\nCPU per answered document at {big:,} edges against {small:,} (1.0: the read costs what it answers)")
        for label, _ in binaries:
            for name in results[(label, small)]:
                a, b = results[(label, small)][name], results[(label, big)][name]
                if a is None or b is None:
                    continue
                ra = a[1] / max(a[2], 1)
                rb = b[1] / max(b[2], 1)
                print(f"  {label:12} {name:30} {rb / ra if ra > 0 else float('nan'):6.2f}")


if __name__ == "__main__":
    sys.exit(main())
