"""The servers under load, in one run:

1. 10,000 connections to the API that each sent half a request head and wait: chainflow's threads
   (target: at most twice the cores plus 16) and the time a benign "/lasttx" takes meanwhile
   (target: under 100 ms).
2. 64 whole-tree requests of the demo store's largest tree at once, beside a stream of "/lasttx":
   the stream's 99th percentile (target: under 50 ms), chainflow's peak memory, and how many of
   the 64 were answered 503 (beyond the heavy pool's queue).
3. The same burst, then 60 seconds idle: chainflow's resident memory back within 200 MB of what
   it was before the burst.

The demo store is the `make run` demo's chain walked by this build (see bench/analyses.py).
BIN_DIR is the build's bin folder; HELD, BURST and IDLE_SECONDS change the sizes.
"""
import os
import resource
import socket
import statistics
import sys
import tempfile
import threading
import time
import shutil
from pathlib import Path

import pymongo
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
import analyses  # noqa: E402  (the demo store and the process helpers)

HELD = int(os.environ.get("HELD", "10000"))
BURST = int(os.environ.get("BURST", "64"))
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "60"))


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed(session, url):
    start = time.perf_counter()
    r = session.get(url, timeout=120)
    return time.perf_counter() - start, r


def held_heads(port, pid, base, results):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cores = os.cpu_count()
    before = threads_of(pid)
    held = []
    try:
        for _ in range(HELD):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /lasttx HTTP/1.1\r\nHost: x\r\nX-Half: ")
            held.append(s)
        time.sleep(1)
        during = threads_of(pid)
        session = requests.Session()
        times = sorted(timed(session, base + "/lasttx")[0] for _ in range(20))
        median = statistics.median(times)
        print(f"1. {HELD} half-sent heads held: threads {before} before, {during} while held "
              f"(limit {2 * cores + 16}); /lasttx meanwhile median {median * 1000:.1f} ms, "
              f"slowest {times[-1] * 1000:.1f} ms")
        results.append(("threads while heads are held", during <= 2 * cores + 16, f"{during}"))
        results.append(("a benign request while heads are held, under 100 ms", median < 0.1,
                        f"{median * 1000:.1f} ms"))
    finally:
        for s in held:
            s.close()


def burst(base, pid, tree_url):
    """64 tree requests at once beside a /lasttx stream; returns (statuses, stream times, peak MiB)."""
    statuses, stream, peak = [], [], [rss_mib(pid)]
    done = threading.Event()

    def heavy():
        try:
            statuses.append(requests.get(tree_url, timeout=600).status_code)
        except requests.RequestException as e:
            statuses.append(str(e))

    def light():
        session = requests.Session()
        while not done.is_set():
            stream.append(timed(session, base + "/lasttx")[0])

    def watch():
        while not done.is_set():
            peak.append(rss_mib(pid))
            time.sleep(0.05)

    side = [threading.Thread(target=light), threading.Thread(target=watch)]
    for t in side:
        t.start()
    time.sleep(0.5)
    heavies = [threading.Thread(target=heavy) for _ in range(BURST)]
    for t in heavies:
        t.start()
    for t in heavies:
        t.join()
    done.set()
    for t in side:
        t.join()
    return statuses, stream, max(peak)


def main():
    workdir = Path(tempfile.mkdtemp(prefix="chainflow-bench-load-"))
    children = analyses.Children(workdir)
    results = []
    try:
        store_port = analyses.free_port()
        children.start("docstore", [analyses.BIN_DIR / "docstore", "--port", store_port])
        analyses.wait_port(store_port)
        analyses.demo_store(children, store_port)
        db = pymongo.MongoClient("127.0.0.1", store_port, directConnection=True)["demo"]
        newest = next(db.address.find().sort("$natural", -1).limit(1))["hash"]
        # Room for the held connections and the requests beside them.
        proc, base = analyses.start_chainflow(children, "chainflow-load", store_port, "demo",
                                              httpMaxConnections=HELD + 1000)
        port = int(base.rsplit(":", 1)[1])

        held_heads(port, proc.pid, base, results)

        tree_url = f"{base}/address/network/{newest}"
        one = requests.get(tree_url, timeout=600)
        print(f"2. the tree of the newest address {newest}: {len(one.content)} bytes")
        time.sleep(2)
        before = rss_mib(proc.pid)
        statuses, stream, peak = burst(base, proc.pid, tree_url)
        stream.sort()
        p99 = stream[int(len(stream) * 0.99) - 1] if stream else float("nan")
        refused = sum(1 for s in statuses if s == 503)
        answered = sum(1 for s in statuses if s == 200)
        print(f"   {BURST} at once: {answered} answered, {refused} answered 503; /lasttx beside them: "
              f"{len(stream)} requests, p99 {p99 * 1000:.1f} ms, median {statistics.median(stream) * 1000:.1f} ms; "
              f"memory {before:.0f} MiB before, peak {peak:.0f} MiB")
        results.append(("/lasttx p99 beside the burst, under 50 ms", p99 < 0.05, f"{p99 * 1000:.1f} ms"))
        results.append(("every heavy request answered 200 or 503", answered + refused == BURST,
                        f"{answered} + {refused} of {BURST}"))

        time.sleep(IDLE_SECONDS)
        idle = rss_mib(proc.pid)
        print(f"3. after {IDLE_SECONDS} s idle: {idle:.0f} MiB ({idle - before:+.0f} MiB against before the burst)")
        results.append(("memory after the burst and 60 s idle within 200 MB of before", idle - before <= 200 * 1e6 / 2**20,
                        f"{idle - before:+.0f} MiB"))
    finally:
        children.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    analyses.report_targets(results)


if __name__ == "__main__":
    main()
