"""docstore against hostile requests: each costs a bounded amount and gets a
clear answer, and the server goes on serving everyone else.

Bounds are shown by what the server still does (an answer at once, a write
that completes while a long read runs, a connection refused beyond the cap),
never by timing; the measured figures are in bench/docstore_hardening.sh.
"""
import socket
import struct
import threading
import time

import bson
import pytest
from bson.int64 import Int64
from pymongo.errors import OperationFailure, WriteError

from conftest import start_docstore

OP_MSG = 2013


@pytest.fixture
def store(procs):
    return start_docstore(procs)


@pytest.fixture
def db(store):
    client = store.client()
    yield client.hard
    client.close()


def op_msg(body, request_id=1):
    payload = struct.pack("<I", 0) + b"\x00" + body
    return struct.pack("<iiii", 16 + len(payload), request_id, 0, OP_MSG) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by docstore")
        data += chunk
    return data


def raw_command(sock, body_bytes, request_id=1):
    """Sends an encoded command and returns the reply decoded strictly (bad UTF-8 raises)."""
    sock.sendall(op_msg(body_bytes, request_id))
    length, _, response_to, _ = struct.unpack("<iiii", recv_exact(sock, 16))
    body = recv_exact(sock, length - 16)
    assert response_to == request_id
    return bson.decode(body[5:])


# --- updates whose result would be huge ------------------------------------------------

HUGE_UPDATES = [
    # (update, code, text)
    ({"$set": {"arr.100000000": 1}}, 34, "can't backfill more than 1500000 elements"),
    ({"$set": {"arr.4000000000.x": 1}}, 28, "Cannot create field '4000000000'"),  # not a position
    ({"$inc": {"arr.1500004": 1}}, 34, "can't backfill more than 1500000 elements"),
    ({"$set": {"fresh.1600000": 1}}, 34, "can't backfill"),  # a new array is padded the same way
    # within the padding cap, but 1,500,000 nulls (12.4 MB) next to a 5 MB string pass 16 MiB
    ({"$set": {"arr.1500000": "x" * (5 << 20)}}, 17419, "Resulting document after update is larger than 16777216"),
    # many arrays, each padded within the cap, together far beyond 16 MiB
    ({"$set": {f"m{i}.1400000": 1 for i in range(40)}}, 17419, "Resulting document after update is larger than"),
]


@pytest.mark.parametrize("update,code,text", HUGE_UPDATES)
def test_huge_padding_is_refused_at_once_and_leaves_the_document(db, update, code, text):
    db.c.insert_one({"_id": 1, "arr": [1, 2, 3], "fresh": [], **{f"m{i}": [] for i in range(40)}})
    before = db.c.find_one({"_id": 1})
    with pytest.raises(WriteError) as e:
        db.c.update_one({"_id": 1}, update)
    assert e.value.code == code and text in str(e.value), e.value.details
    assert db.c.find_one({"_id": 1}) == before
    if any(path.startswith(("arr.", "fresh.")) for op in update.values() for path in op):
        with pytest.raises(WriteError) as e:  # an upsert seeded with the arrays pads the same way
            db.c.update_one({"_id": 2, "arr": [1, 2, 3], "fresh": []}, update, upsert=True)
        assert e.value.code == code
    assert db.c.count_documents({"_id": 2}) == 0


def test_padding_up_to_the_cap_is_done(db):
    db.c.insert_one({"_id": 1, "arr": [1]})
    db.c.update_one({"_id": 1}, {"$set": {"arr.1500001": "x" * (4 << 20)}})  # 1,500,000 nulls, 16.6 MB in all
    doc = db.c.find_one({"_id": 1})
    assert len(doc["arr"]) == 1500002 and doc["arr"][0] == 1 and len(doc["arr"][-1]) == 4 << 20
    assert doc["arr"][1] is None and doc["arr"][1500000 - 1] is None


def test_a_replacement_beyond_16_mib_is_refused(db):
    db.c.insert_one({"_id": 1, "a": 1})
    with pytest.raises(WriteError) as e:  # the id the server adds pushes it over
        db.c.replace_one({"_id": 1}, {"big": "x" * (16 * 1024 * 1024 - 20)})
    assert e.value.code == 17419
    db.c.replace_one({"_id": 1}, {"_id": 1, "big": "x" * 1000})
    assert len(db.c.find_one({"_id": 1})["big"]) == 1000


def test_unset_and_set_on_wide_documents(db):
    """Many fields edited in one update: a wide document is edited through a key map."""
    db.c.insert_one({"_id": 1, **{f"f{i}": i for i in range(30000)}})
    db.c.update_one({"_id": 1}, {"$unset": {f"f{i}": "" for i in range(0, 30000, 2)},
                                 "$set": {f"g{i}": i for i in range(20000)}})
    doc = db.c.find_one({"_id": 1})
    assert [k for k in doc if k.startswith("f")] == [f"f{i}" for i in range(1, 30000, 2)]
    assert list(doc)[-20000:] == sorted(f"g{i}" for i in range(20000))  # new fields in path order
    db.c.update_one({"_id": 1}, {"$inc": {"f1": 1, "f29999": 1}, "$unset": {"g0": ""}})
    doc = db.c.find_one({"_id": 1})
    assert (doc["f1"], doc["f29999"], "g0" in doc) == (2, 30000, False)


# --- $inc overflow -------------------------------------------------------------------

INT64_MAX = 2**63 - 1

INC_CASES = [
    # (stored, increment, result or the current-value text of the error)
    (Int64(INT64_MAX), 1, "(NumberLong)9223372036854775807"),
    (Int64(-INT64_MAX - 1), Int64(-1), "(NumberLong)-9223372036854775808"),
    (2**31 - 1, Int64(INT64_MAX), "(NumberInt)2147483647"),
    (2**31 - 1, 1, Int64(2**31)),  # int32 overflow widens to int64
    (Int64(INT64_MAX - 1), 1, Int64(INT64_MAX)),
    (Int64(INT64_MAX), 1.0, float(INT64_MAX) + 1.0),  # with a double it is double arithmetic
]


@pytest.mark.parametrize("stored,increment,expected", INC_CASES)
def test_inc_overflowing_int64_is_an_error(db, stored, increment, expected):
    db.c.insert_one({"_id": 1, "n": stored})
    if isinstance(expected, str):
        with pytest.raises(WriteError) as e:
            db.c.update_one({"_id": 1}, {"$inc": {"n": increment}})
        assert e.value.code == 2, e.value.details
        assert str(e.value.details["errmsg"]) == f"Failed to apply $inc operations to current value ({expected}) for document {{_id: 1}}"
        assert db.c.find_one({"_id": 1})["n"] == stored
    else:
        db.c.update_one({"_id": 1}, {"$inc": {"n": increment}})
        got = db.c.find_one({"_id": 1})["n"]
        assert got == expected and type(got) is type(expected)


# --- many clauses, and long reads beside writers --------------------------------------

def keyed_docs(n):
    return [{"_id": i, "k": i, "tags": [i % 5, 100 + i % 3], "g": i % 7} for i in range(n)]


def ids(cursor):
    return [d["_id"] for d in cursor]


def test_many_equality_clauses_answer_as_their_in_does(db):
    db.c.insert_many(keyed_docs(3000) + [{"_id": "none"}, {"_id": "null", "k": None}])
    wanted = list(range(0, 9000, 3))
    by_in = ids(db.c.find({"k": {"$in": wanted}}))
    assert by_in == list(range(0, 3000, 3))
    cases = [
        ({"$or": [{"k": v} for v in wanted]}, by_in),
        ({"$or": [{"k": {"$eq": v}} for v in wanted] + [{"k": {"$in": [1, 2]}}]}, sorted(by_in + [1, 2])),
        ({"$or": [{"k": v} for v in wanted] + [{"g": 1}]},
         [i for i in range(3000) if i % 3 == 0 or i % 7 == 1]),
        ({"$or": [{"k": float(v)} for v in wanted] + [{"k": None}]}, by_in + ["none", "null"]),
        ({"$nor": [{"k": v} for v in wanted]}, [i for i in range(3000) if i % 3] + ["none", "null"]),
        ({"$and": [{"k": {"$ne": v}} for v in wanted]}, [i for i in range(3000) if i % 3] + ["none", "null"]),
        ({"k": {"$lt": 30}, "$and": [{"k": {"$ne": v}} for v in wanted]}, [i for i in range(30) if i % 3]),
        ({"$and": [{"tags": 1}] * 500 + [{"tags": 101}] * 500}, [i for i in range(3000) if i % 5 == 1 and i % 3 == 1]),
        ({"$and": [{"tags": v} for v in range(20)]}, []),
        ({"$or": [{"tags": v} for v in range(3, 30)]}, [i for i in range(3000) if i % 5 >= 3]),
    ]
    for query, expected in cases:
        assert ids(db.c.find(query)) == expected, list(query)[0]
        assert db.c.count_documents(query) == len(expected)


def test_or_branches_use_their_indexes_and_stay_exact(db):
    db.c.create_index("k")
    db.c.create_index([("g", 1), ("tags", 1)])
    db.c.insert_many(keyed_docs(2000))
    query = {"$or": [{"k": 5}, {"k": {"$in": [7, 1500]}}, {"g": 3, "tags": 102}, {"k": 5}]}
    expected = [i for i in range(2000) if i in (5, 7, 1500) or (i % 7 == 3 and i % 3 == 2)]
    assert ids(db.c.find(query)) == expected
    assert ids(db.c.find(query).sort("$natural", -1).limit(3)) == expected[::-1][:3]
    # a cursor resumes correctly while documents come and go
    cursor = db.c.find(query, batch_size=10)
    first = [next(cursor)["_id"] for _ in range(10)]
    db.c.delete_one({"_id": expected[10]})
    db.c.insert_one({"_id": "late", "k": 5})
    assert first + ids(cursor) == expected[:10] + expected[11:] + ["late"]
    # a branch no index serves: the scan still finds everything
    assert ids(db.c.find({"$or": [{"k": 5}, {"g": {"$gt": 5}, "k": {"$lt": 20}}]})) == [5, 6, 13, "late"]


def test_a_write_goes_through_while_a_long_read_runs(store):
    """A find and a count that take seconds do not hold an insert back."""
    client = store.client()
    c = client.hard.c
    c.insert_many([{"_id": i, "v": i} for i in range(10000)])
    slow = {"$or": [{f"f{i}": i} for i in range(2000)] + [{"v": 7}]}  # 2000 paths: nothing folds
    for read in (lambda: list(c.find(slow)), lambda: c.count_documents(slow)):
        done = {}

        def run():
            done["result"] = read()

        reader = threading.Thread(target=run)
        reader.start()
        time.sleep(0.3)  # the read is under way
        writer = store.client()
        writer.hard.c.insert_one({"_id": "w"})
        writer.hard.c.delete_one({"_id": "w"})
        read_still_running = reader.is_alive()
        writer.close()
        reader.join(120)
        assert read_still_running, "the read ended before the insert was answered; make it longer"
        assert done["result"] in ([{"_id": 7, "v": 7}], 1)
    client.close()


# --- connections and the bytes they hold ----------------------------------------------

PING = bson.encode({"ping": 1, "$db": "admin"})


def connect(store):
    return socket.create_connection(("127.0.0.1", store.port), timeout=30)


def closed_by_server(sock, timeout=30):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def start_partial_message(store, declared, sent):
    """A connection that has sent `sent` bytes of a message declared as `declared` bytes."""
    sock = connect(store)
    head = struct.pack("<iiii", declared, 9, 0, OP_MSG) + struct.pack("<I", 0) + b"\x00"
    sock.sendall(head + b"\x00" * (sent - len(head)))
    return sock


def test_connections_beyond_the_cap_are_closed_and_the_rest_served(procs):
    store = start_docstore(procs, extra=["--maxConns", "4"])
    held = [connect(store) for _ in range(4)]
    for s in held:
        assert raw_command(s, PING)["ok"] == 1.0
    extra = [connect(store) for _ in range(3)]
    assert all(closed_by_server(s) for s in extra)
    store.proc.wait_for(r"connection refused because too many open connections: 4", stream="stderr")
    assert store.proc.stderr.count("too many open connections") == 1  # once per run of refusals
    held.pop().close()
    for _ in range(100):  # the server notices the close on its own thread
        s = connect(store)
        try:
            assert raw_command(s, PING)["ok"] == 1.0
            break
        except (ConnectionError, OSError):
            time.sleep(0.05)
        finally:
            s.close()
    else:
        raise AssertionError("no connection served after one closed")
    for s in held + extra:
        s.close()


def test_bytes_held_for_unfinished_messages_are_capped(procs):
    store = start_docstore(procs, extra=["--maxIncomingMB", "8"])
    first = start_partial_message(store, 48_000_000, 6 << 20)  # holds the whole budget
    time.sleep(0.2)
    second = start_partial_message(store, 48_000_000, 200_000)  # waits for it, then is closed
    small = connect(store)
    assert raw_command(small, PING)["ok"] == 1.0  # small messages never wait
    assert closed_by_server(second, timeout=60)
    store.proc.wait_for(r"incomplete messages of all connections hold 8388608 bytes, the most allowed; closing",
                        stream="stderr")
    first.close()
    # the budget is back: a 5 MB insert goes through
    body = bson.encode({"insert": "big", "$db": "hard", "documents": [{"_id": 1, "s": "x" * (5 << 20)}]})
    deadline = time.monotonic() + 30
    while True:
        s = connect(store)
        try:
            assert raw_command(s, body)["n"] == 1
            break
        except (ConnectionError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
        finally:
            s.close()
    assert raw_command(small, PING)["ok"] == 1.0
    small.close()
    second.close()


def threads_of(proc):
    for line in open(f"/proc/{proc.popen.pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


def test_idle_and_half_sent_connections_lock_nobody_out(procs):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 6000 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 6000:
        pytest.skip("this process may not open 6000 descriptors")
    store = start_docstore(procs)
    idle = [connect(store) for _ in range(5000)]
    held = [start_partial_message(store, 100_000, 30_000) for _ in range(50)]
    try:
        client = store.client()
        client.hard.c.insert_one({"_id": 1})
        assert client.hard.c.find_one() == {"_id": 1}
        assert raw_command(idle[-1], PING)["ok"] == 1.0  # an idle one is still served too
        # connections hold no thread: the workers are as many as the requests run at once
        assert threads_of(store.proc) < 100
        client.close()
    finally:
        for s in idle + held:
            s.close()


def test_idle_connections_and_unfinished_messages_are_closed(procs):
    store = start_docstore(procs, extra=["--idleSeconds", "2", "--messageSeconds", "1"])
    idle = connect(store)
    half = start_partial_message(store, 1000, 100)
    busy = connect(store)
    message = op_msg(PING, 7)
    # a message arriving in pieces within its deadline is answered, and a
    # connection in use is never idle
    began = time.monotonic()
    while time.monotonic() - began < 3:
        for k in range(0, len(message), 9):
            busy.sendall(message[k:k + 9])
            time.sleep(0.01)
        length = struct.unpack("<i", recv_exact(busy, 4))[0]
        assert bson.decode(recv_exact(busy, length - 4)[12 + 5:])["ok"] == 1.0
        time.sleep(0.5)
    assert closed_by_server(half, timeout=10)
    assert closed_by_server(idle, timeout=10)
    store.proc.wait_for(r"message not complete within 1 s; closing", stream="stderr")
    assert store.proc.stderr.count("not complete within") == 1  # idle closes are not logged
    # a driver reconnects when its idle connection was closed
    client = store.client()
    assert client.admin.command("ping")["ok"] == 1.0
    time.sleep(3)
    assert client.admin.command("ping")["ok"] == 1.0
    client.close()
    busy.close()


def test_failing_accepts_back_off_and_serving_goes_on(procs, tmp_path):
    """Out of file descriptors: accept fails, is logged once, and works again once some close."""
    from conftest import binary, free_port
    port = free_port()
    proc = procs.start(["prlimit", "--nofile=24:24", binary("docstore"), "--port", port], name="docstore")
    proc.wait_for(r"listening on ")

    class Store:
        pass
    store = Store()
    store.port = port
    # One connection served and closed first, so that the server has been
    # through a peer's close once before descriptors run out (under UBSan a
    # first check of an error's category then needs a descriptor of its own).
    first = connect(store)
    assert raw_command(first, PING)["ok"] == 1.0
    first.close()
    time.sleep(0.3)
    held = []
    for _ in range(40):
        held.append(connect(store))
    proc.wait_for(r"accept failed: Too many open files", stream="stderr")
    time.sleep(1.5)  # many retries fail meanwhile
    # One line for each run of failures: a descriptor the server frees late
    # (a busy machine) may let one accept through, which ends a run.
    log = proc.stderr
    assert log.count("accept failed") == log.count("accepting again") + 1
    assert log.count("accept failed") <= 3
    for s in held[:36]:
        s.close()
    proc.wait_for(r"accepting again after \d+ failed attempts", timeout=30, stream="stderr")
    s = connect(store)
    assert raw_command(s, PING)["ok"] == 1.0
    s.close()
    for s in held[36:]:
        s.close()


# --- invalid UTF-8 --------------------------------------------------------------------

def spoiled(command):
    """`command` encoded with every "QQ" turned into two bytes that are not UTF-8."""
    return bson.encode(command).replace(b"QQ", b"\xff\xfe")


BAD_UTF8 = [
    # (command, code of the answer or of its write error, text)
    ({"insert": "c", "$db": "t", "documents": [{"s": "aQQ"}]}, 22, "invalid UTF-8 in a field name or string"),
    ({"insert": "c", "$db": "t", "documents": [{"kQQ": 1}]}, 22, "invalid UTF-8"),
    ({"insert": "c", "$db": "t", "documents": [{"d": {"deep": ["QQ"]}}]}, 22, "invalid UTF-8"),
    ({"update": "c", "$db": "t", "updates": [{"q": {"_id": 1}, "u": {"$set": {"s": "QQ"}}}]}, 22, "invalid UTF-8"),
    ({"update": "c", "$db": "t", "updates": [{"q": {"_id": 1}, "u": {"$set": {"QQ": 1}}}]}, 22, "invalid UTF-8"),
    ({"update": "c", "$db": "t", "updates": [{"q": {"_id": 1}, "u": {"_id": 1, "r": "QQ"}}]}, 22, "invalid UTF-8"),
    ({"update": "c", "$db": "t", "updates": [{"q": {"_id": 5, "s": "QQ"}, "u": {"$set": {"x": 1}}, "upsert": True}]},
     22, "invalid UTF-8"),
    ({"insert": "cQQ", "$db": "t", "documents": [{}]}, 73, "Invalid collection name: 'c\\xFF\\xFE' is not valid UTF-8"),
    ({"find": "c", "$db": "tQQ"}, 73, "Invalid database name: 't\\xFF\\xFE' is not valid UTF-8"),
    ({"createIndexes": "c", "$db": "t", "indexes": [{"key": {"a": 1}, "name": "iQQ"}]}, 73, "Invalid index name"),
    ({"createIndexes": "c", "$db": "t", "indexes": [{"key": {"aQQ": 1}, "name": "i"}]}, 22, "invalid UTF-8"),
]


def test_invalid_utf8_is_refused_with_a_decodable_message(store):
    sock = connect(store)
    assert raw_command(sock, bson.encode({"insert": "c", "$db": "t", "documents": [{"_id": 1, "s": "ok"}]}))["n"] == 1
    for n, (command, code, text) in enumerate(BAD_UTF8):
        reply = raw_command(sock, spoiled(command), request_id=10 + n)  # decoded strictly
        error = reply["writeErrors"][0] if "writeErrors" in reply else reply
        assert (error.get("code"), text in error.get("errmsg", "")) == (code, True), (command, reply)
    after = raw_command(sock, bson.encode({"find": "c", "$db": "t"}), request_id=99)
    assert after["cursor"]["firstBatch"] == [{"_id": 1, "s": "ok"}]
    names = raw_command(sock, bson.encode({"listIndexes": "c", "$db": "t"}), request_id=100)
    assert [ix["name"] for ix in names["cursor"]["firstBatch"]] == ["_id_"]
    sock.close()
