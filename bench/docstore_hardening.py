"""docstore under hostile requests, measured side by side in one run.

For each figure the hostile request is timed next to a benign one of the same
size, so the ratios say what the hostile shape costs beyond the work itself:
  - a find whose $or has 50,000 equality clauses over 20,000 documents, next
    to the same values as one $in;
  - an insert's wait while that find (and a find over 2,000 distinct paths,
    which no hashing shortens) runs, next to an insert on an idle server;
  - an update padding an array by 100,000,000 elements, next to a one-field $set;
  - the server's resident memory while 30 connections each hold 44 MB of a
    declared 48,000,000-byte message, and after they close;
  - a new pymongo client's first answer (connect, handshake, a find) on an idle
    server, next to the same while 5,000 idle connections and 50 half-sent
    messages are held open (target: under 1 s), with the server's threads.
Usage: python3 bench/docstore_hardening.py PORT PID
"""
import socket
import statistics
import struct
import sys
import threading
import time

import pymongo
from pymongo.errors import WriteError

port, pid = int(sys.argv[1]), int(sys.argv[2])


def client():
    return pymongo.MongoClient("127.0.0.1", port, directConnection=True, serverSelectionTimeoutMS=5000)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


c = client().bench.docs
c.drop()
c.insert_many([{"_id": i, "k": i, "v": i} for i in range(20000)])
values = [i * 3 for i in range(50000)]

t_or = timed(lambda: list(c.find({"$or": [{"k": v} for v in values]})))
t_in = timed(lambda: list(c.find({"k": {"$in": values}})))
print(f"find, $or of 50,000 equalities over 20,000 docs: {t_or:8.3f} s   same values as $in: {t_in:8.3f} s   ratio {t_or / t_in:6.1f}")
t_and = timed(lambda: c.count_documents({"$and": [{"k": {"$ne": v}} for v in values]}))
t_nin = timed(lambda: c.count_documents({"k": {"$nin": values}}))
print(f"count, $and of 50,000 $ne:                      {t_and:8.3f} s   same values as $nin: {t_nin:7.3f} s   ratio {t_and / t_nin:6.1f}")

w = client().bench.other


def insert_wait():
    return timed(lambda: w.insert_one({}))


idle = statistics.median(insert_wait() for _ in range(50))
for name, query in (("$or of 50,000 equalities", {"$or": [{"k": v} for v in values]}),
                    ("$or over 2,000 distinct paths", {"$or": [{f"f{i}": i} for i in range(2000)]})):
    reader = threading.Thread(target=lambda: list(c.find(query)))
    reader.start()
    time.sleep(0.1)
    waits = []
    while reader.is_alive() and len(waits) < 20:
        waits.append(insert_wait())
    reader.join()
    worst = max(waits) if waits else 0.0
    print(f"insert during a find with {name:30}: worst of {len(waits):2} {worst * 1000:8.2f} ms   idle {idle * 1000:6.2f} ms   ratio {worst / idle:8.1f}")

u = client().bench.pad
u.drop()
u.insert_one({"_id": 1, "arr": [1, 2, 3]})


def pad():
    try:
        u.update_one({"_id": 1}, {"$set": {"arr.100000000": 1}})
    except WriteError:
        pass


t_pad = timed(pad)
t_set = timed(lambda: u.update_one({"_id": 1}, {"$set": {"x": 1}}))
print(f"update padding an array to 100,000,000:          {t_pad * 1000:8.2f} ms   a one-field $set: {t_set * 1000:6.2f} ms   ratio {t_pad / t_set:6.1f}")

base = rss_mb()
socks = []
head = struct.pack("<iiii", 48_000_000, 1, 0, 2013) + struct.pack("<I", 0) + b"\x00"
chunk = b"\x00" * (1 << 20)


def hold():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    socks.append(s)
    try:
        s.sendall(head)
        for _ in range(44):
            s.sendall(chunk)
    except OSError:
        pass


threads = [threading.Thread(target=hold) for _ in range(30)]
for t in threads:
    t.start()
for t in threads:
    t.join(30)
held = rss_mb()
for s in socks:
    s.close()
time.sleep(1.0)
after = rss_mb()
print(f"memory: before {base:7.1f} MB   30 x 44 MB unfinished messages {held:7.1f} MB   after they close {after:7.1f} MB")


# --- held connections ---------------------------------------------------------------------

def first_answer():
    c = client()
    try:
        c.hard.c.find_one()
    finally:
        c.close()


def threads():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


import resource  # noqa: E402

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
quiet = statistics.median(timed(first_answer) for _ in range(5))
idle, half = [], []
for _ in range(5000):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError:
        break
small_head = struct.pack("<iiii", 100_000, 1, 0, 2013) + struct.pack("<I", 0) + b"\x00"
for _ in range(50):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(small_head + b"\x00" * 30_000)
        half.append(s)
    except OSError:
        break
time.sleep(0.5)
held_threads = threads()
try:
    loaded = timed(first_answer)
    answer = f"{loaded:6.3f} s"
except pymongo.errors.PyMongoError as e:
    answer = f"not served ({type(e).__name__})"
print(f"held connections: a new client's first answer {quiet:6.3f} s on an idle server, {answer} beside "
      f"{len(idle)} idle connections and {len(half)} half-sent messages; server threads {held_threads}")
for s in idle + half:
    s.close()
