"""docstore's ordered reads of a single-field index: a find sorted by the indexed field and bounded at most by a
range of it is answered from the index in order, reading only what it returns (serverStatus'
metrics.queryExecutor.scannedObjects), and gives what a sort of every match gives, through inserts, updates,
deletes, mixed types, arrays and compaction."""
import random

import pymongo
from bson.int64 import Int64

from conftest import start_docstore

SCANNED = ("metrics", "queryExecutor", "scannedObjects")


def scanned(client):
    status = client.admin.command("serverStatus")
    for key in SCANNED:
        status = status[key]
    return status


def expected(docs, lo, hi, direction, limit, kind):
    """What MongoDB answers from an index on k: the documents whose k is of `kind` within the bounds in k's order,
    ties in natural order, the whole list reversed for a descending sort (the index read backwards)."""
    hits = [d for d in docs if isinstance(d.get("k"), kind) and not isinstance(d.get("k"), bool)
            and (lo is None or d["k"] >= lo) and (hi is None or d["k"] < hi)]
    hits.sort(key=lambda d: d["k"])
    if direction < 0:
        hits.reverse()
    return [d["_id"] for d in hits][:limit]


def test_ranges_follow_the_index(procs):
    store = start_docstore(procs)
    client = store.client()
    c = client["t"]["r"]
    c.create_index([("k", pymongo.ASCENDING)])
    rng = random.Random(5)
    words = ["".join(rng.choice("abcdef") for _ in range(rng.randint(1, 5))) for _ in range(300)]
    docs = []
    for i, w in enumerate(words):
        doc = {"_id": i, "k": w if i % 3 else Int64(rng.randint(0, 50))}
        docs.append(doc)
    c.insert_many(docs)
    # Change keys and delete some, so the order is kept through both.
    for i in range(0, 300, 7):
        c.update_one({"_id": i}, {"$set": {"k": "ca" + str(i)}})
        docs[i]["k"] = "ca" + str(i)
    for i in range(1, 300, 11):
        c.delete_one({"_id": i})
    docs = [d for d in docs if d["_id"] % 11 != 1]

    def check(lo, hi, direction, limit, kind):
        q = {}
        if lo is not None or hi is not None:
            q["k"] = {**({"$gte": lo} if lo is not None else {}), **({"$lt": hi} if hi is not None else {})}
        before = scanned(client)
        got = [d["_id"] for d in c.find(q, sort=[("k", direction)], limit=limit)]
        read = scanned(client) - before
        assert got == expected(docs, lo, hi, direction, limit, kind), (lo, hi, direction, limit)
        return read

    for lo, hi in (("ab", "ac"), ("c", "d"), ("ca", "cb"), ("", None), ("f", None), ("zz", None)):
        for direction in (1, -1):
            assert check(lo, hi, direction, 10, str) <= 11
    strings = sum(isinstance(d["k"], str) for d in docs)
    for lo, hi in ((Int64(10), Int64(20)), (None, Int64(5)), (Int64(45), None)):
        for direction in (1, -1):
            read = check(lo, hi, direction, 5, int)
            # Read from the open end, the strings (the next bracket up) are passed over first.
            assert read <= 6 + (strings if hi is None and direction < 0 else 0), (lo, hi, direction, read)
    top = list(c.find({"k": {"$lt": Int64(1000)}}, sort=[("k", -1)], limit=1))
    assert top[0]["k"] == max(d["k"] for d in docs if isinstance(d["k"], int))

    # An array on the field: the order has no one place for it, so the general path answers, still right.
    c.insert_one({"_id": 1000, "k": ["ab", "zz"]})
    assert [d["_id"] for d in c.find({"k": {"$gte": "ab", "$lt": "ac"}}, sort=[("k", 1)])] == \
           sorted([d["_id"] for d in docs if isinstance(d["k"], str) and "ab" <= d["k"] < "ac"] + [1000],
                  key=lambda i: ("ab" if i == 1000 else next(d["k"] for d in docs if d["_id"] == i), i))
    c.delete_one({"_id": 1000})
    assert check("ab", "ac", 1, 10, str) <= 11

    # Deleting most documents closes the gaps (compaction renumbers every id): the order stays right.
    c.delete_many({"_id": {"$gte": 20}})
    docs = [d for d in docs if d["_id"] < 20]
    for lo, hi in (("a", "g"), ("", None)):
        assert check(lo, hi, 1, 100, str) <= 101
        assert check(lo, hi, -1, 3, str) <= 4
