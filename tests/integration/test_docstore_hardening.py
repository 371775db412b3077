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
