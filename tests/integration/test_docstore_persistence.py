"""docstore with --dbpath: what a client was told is stored survives
restarts and crashes; damage is reported, never silently dropped."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
from pymongo.errors import PyMongoError

from conftest import binary, free_port, start_docstore


def journal_of(dbpath):
    return dbpath / "journal"


@pytest.mark.parametrize("sync", ["batch", "always", "none"])
def test_restart_keeps_every_acknowledged_write(procs, tmp_path, sync):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath, extra=["--sync", sync])
    client = store.client()
    db = client.chain
    db.blocks.insert_many([{"height": h, "hash": f"h{h}"} for h in range(300)])
    db.blocks.create_index("hash")
    db.blocks.replace_one({"height": 10}, {"height": 10, "hash": "replaced"})
    db.blocks.update_one({"height": 11}, {"$set": {"seen": True}})
    db.blocks.delete_many({"height": {"$gte": 250}})
    db.hourCounts.update_one({"hour": "03"}, {"$inc": {"count": 1}}, upsert=True)
    db.create_collection("empty")
    client.scratch.junk.insert_one({"x": 1})
    client.drop_database("scratch")
    client.close()
    store.proc.stop()
    assert store.proc.popen.returncode == 0

    again = start_docstore(procs, dbpath=dbpath, extra=["--sync", sync])
    db = again.client().chain
    assert db.blocks.count_documents({}) == 250
    assert [b["height"] for b in db.blocks.find().sort("$natural", -1).limit(2)] == [249, 248]
    assert db.blocks.find_one({"hash": "replaced"})["height"] == 10
    assert [b["height"] for b in db.blocks.find({"height": {"$in": [9, 10, 11]}})] == [9, 10, 11]  # place kept
    assert db.blocks.find_one({"height": 11})["seen"] is True
    assert db.hourCounts.find_one({}, {"_id": 0}) == {"hour": "03", "count": 1}
    assert sorted(db.list_collection_names()) == ["blocks", "empty", "hourCounts"]
    assert [ix["name"] for ix in db.blocks.list_indexes()] == ["_id_", "hash_1"]
    # the index, filled once after the replay, serves reads and follows writes again
    for query, found in [({"hash": "h20"}, 1), ({"hash": {"$in": ["h20", "h21", "replaced", "h260"]}}, 3)]:
        stats = db.command("explain", {"find": "blocks", "filter": query})["executionStats"]
        assert (stats["nReturned"], stats["totalDocsExamined"]) == (found, found)
    db.blocks.insert_one({"height": 1000, "hash": "h20"})
    assert [b["height"] for b in db.blocks.find({"hash": "h20"})] == [20, 1000]
    assert again.client().list_database_names() == ["chain"]


def test_kill_nine_during_writes_loses_nothing_acknowledged(procs, tmp_path):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath)
    acked = {}
    stop = threading.Event()

    def writer(w):
        coll = store.client(socketTimeoutMS=3000).crash.log
        i = 0
        try:
            while not stop.is_set():
                coll.insert_one({"w": w, "i": i})
                acked[w] = i + 1
                i += 1
        except PyMongoError:
            pass

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.8)
    store.proc.send_signal(signal.SIGKILL)
    store.proc.popen.wait(10)
    stop.set()
    for t in threads:
        t.join()

    again = start_docstore(procs, dbpath=dbpath)
    coll = again.client().crash.log
    for w, n in acked.items():
        assert n > 10
        got = [d["i"] for d in coll.find({"w": w, "i": {"$lt": n}})]
        assert got == list(range(n)), f"writer {w}"


@pytest.mark.parametrize("sync", ["batch", "always"])
def test_kill_nine_amid_many_writers_sharing_journal_writes(procs, tmp_path, sync):
    """Many connections write at once, so their records reach the journal in
    shared writes: after a kill -9 every acknowledged batch and increment is
    there, in each writer's order, and no increment counts twice."""
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath, extra=["--sync", sync])
    writers = 24
    acked = [0] * writers  # batches of 5 inserts and one increment, acknowledged
    sent = [0] * writers   # increments sent, acknowledged or not
    stop = threading.Event()

    def writer(w):
        db = store.client(socketTimeoutMS=3000).crash
        i = 0
        try:
            while not stop.is_set():
                db.log.insert_many([{"w": w, "i": i, "k": k} for k in range(5)])
                sent[w] = i + 1
                db.counts.update_one({"_id": w}, {"$inc": {"n": 1}}, upsert=True)
                acked[w] = i + 1
                i += 1
        except PyMongoError:
            pass

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    store.proc.send_signal(signal.SIGKILL)
    store.proc.popen.wait(10)
    stop.set()
    for t in threads:
        t.join()

    again = start_docstore(procs, dbpath=dbpath)
    db = again.client().crash
    assert sum(acked) > 2 * writers
    for w in range(writers):
        got = [(d["i"], d["k"]) for d in db.log.find({"w": w, "i": {"$lt": acked[w]}})]
        assert got == [(i, k) for i in range(acked[w]) for k in range(5)], f"writer {w}"
        counted = (db.counts.find_one({"_id": w}) or {}).get("n", 0)
        assert acked[w] <= counted <= sent[w], f"writer {w}"


def test_torn_tail_is_cut_with_one_log_line(procs, tmp_path):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath)
    store.client().t.c.insert_many([{"_id": i} for i in range(20)])
    store.proc.send_signal(signal.SIGKILL)
    store.proc.popen.wait(10)
    whole = journal_of(dbpath).stat().st_size
    with open(journal_of(dbpath), "ab") as f:
        f.write(b"\x30\x00\x00\x00\xde\xad\xbe\xef\x06t\x00c\x00")  # a record cut short by the crash

    again = start_docstore(procs, dbpath=dbpath)
    assert again.client().t.c.count_documents({}) == 20
    torn = [line for line in again.proc.stderr.splitlines() if "torn tail" in line]
    assert len(torn) == 1 and "cut a torn tail of 13 bytes" in torn[0]
    assert journal_of(dbpath).stat().st_size == whole
    again.client().t.c.insert_one({"_id": "after"})
    again.proc.stop()
    third = start_docstore(procs, dbpath=dbpath)
    assert third.client().t.c.count_documents({}) == 21
    assert "torn tail" not in third.proc.stderr


def run_docstore(args, timeout=30):
    return subprocess.run([binary("docstore"), *map(str, args)], capture_output=True, text=True, timeout=timeout)


def test_damage_inside_the_journal_stops_start_up(procs, tmp_path):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath)
    store.client().t.c.insert_many([{"_id": i, "pad": "x" * 100} for i in range(50)])
    store.proc.stop()
    data = bytearray(journal_of(dbpath).read_bytes())
    data[len(data) // 2] ^= 0xFF
    journal_of(dbpath).write_bytes(bytes(data))
    result = run_docstore(["--port", free_port(), "--dbpath", dbpath])
    assert result.returncode == 1
    assert "damaged at offset" in result.stderr and "refusing to start" in result.stderr
    assert "listening on" not in result.stdout
    assert journal_of(dbpath).read_bytes() == bytes(data)  # left for the operator, not cut


def test_mostly_dead_journal_is_compacted(procs, tmp_path):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath)
    db = store.client().walk
    db.edges.insert_many([{"n": i, "arrows": "to"} for i in range(100)])
    for round_ in range(40):  # 4000 rewrites of 100 documents
        for i in range(100):
            db.edges.replace_one({"n": i}, {"n": i, "arrows": f"r{round_}"})
    size = journal_of(dbpath).stat().st_size
    assert "journal compacted" in store.proc.stderr
    assert size < 100 * 200 * 3
    store.proc.stop()
    again = start_docstore(procs, dbpath=dbpath)
    docs = list(again.client().walk.edges.find({}, {"_id": 0}))
    assert docs == [{"n": i, "arrows": "r39"} for i in range(100)]


def record_ids(coll):
    return {d["_id"]: d["$recordId"] for d in coll.find({}, {"_id": 1}, show_record_id=True)}


@pytest.mark.parametrize("compacted", [False, True])
def test_record_ids_are_the_same_after_a_restart(procs, tmp_path, compacted):
    dbpath = tmp_path / "db"
    store = start_docstore(procs, dbpath=dbpath)
    client = store.client()
    edges = client.walk.edges
    edges.insert_many([{"_id": i, "n": i} for i in range(3000)])
    edges.delete_many({"_id": {"$gte": 2990}})  # the newest go: the next id is not the last one's + 1
    edges.delete_many({"_id": {"$lt": 2500 if compacted else 10}})
    edges.replace_one({"_id": 2600}, {"n": "replaced"})  # keeps its record id
    expected = record_ids(edges)
    assert list(expected.values()) == sorted(expected.values()) and len(set(expected.values())) == len(expected)
    assert expected[2600] == 2601
    client.close()
    store.proc.stop()

    # the second start replays the journal as written (and, mostly dead, rewrites
    # it); the third replays what the second left, with one insert after it
    for run in range(2):
        again = start_docstore(procs, dbpath=dbpath)
        assert ("journal compacted" in again.proc.stderr) == (compacted and run == 0)
        client = again.client()
        edges = client.walk.edges
        assert record_ids(edges) == expected
        if run == 0:
            edges.insert_one({"_id": "new"})
            expected["new"] = 3001
        client.close()
        again.proc.stop()


def test_start_up_refusals_are_clear(procs, tmp_path):
    occupied = start_docstore(procs)
    result = run_docstore(["--port", occupied.port])
    assert result.returncode == 1 and f"cannot listen on 127.0.0.1:{occupied.port}" in result.stderr

    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    result = run_docstore(["--port", free_port(), "--dbpath", not_a_dir])
    assert result.returncode == 1 and "is not a directory" in result.stderr

    locked = tmp_path / "shared"
    start_docstore(procs, dbpath=locked)
    result = run_docstore(["--port", free_port(), "--dbpath", locked])
    assert result.returncode == 1 and "in use by another docstore" in result.stderr

    for args, text in [(["--port", "99999"], "--port must be a number"), (["--sync", "sometimes"], "--sync must be"),
                       (["--frob"], "unknown option"), (["--dbpath"], "needs a value"),
                       (["--bind", "not-an-address", "--port", "0"], "invalid --bind address")]:
        result = run_docstore(args)
        assert result.returncode != 0 and text in result.stderr, args


def test_listens_on_loopback_unless_told_otherwise(procs):
    store = start_docstore(procs)
    assert store.proc.stdout.startswith("listening on 127.0.0.1:")
    addresses = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)} - {"127.0.0.1"}
    for address in addresses:
        with pytest.raises(OSError):
            socket.create_connection((address, store.port), timeout=1).close()
    port = free_port()
    anywhere = procs.start([binary("docstore"), "--bind", "0.0.0.0", "--port", port], name="docstore-any")
    anywhere.wait_for(rf"listening on 0\.0\.0\.0:{port}")
