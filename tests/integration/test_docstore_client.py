"""docstore through pymongo, a MongoDB client not written here.

Each test starts a real docstore process and talks to it over TCP, as any
application would.
"""
import datetime
import struct

import bson
import pymongo
import pytest
from bson.int64 import Int64
from bson.raw_bson import RawBSONDocument
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure, WriteError

from conftest import start_docstore
from rawwire import Wire


@pytest.fixture
def db(procs):
    store = start_docstore(procs)
    client = store.client()
    yield client.shop
    client.close()


def test_handshake_reports_a_standalone_mongodb_6(procs):
    store = start_docstore(procs)
    assert store.proc.stdout.startswith(f"listening on 127.0.0.1:{store.port}\n")
    client = store.client()
    assert client.admin.command("ping") == {"ok": 1.0}
    hello = client.admin.command("ismaster")
    assert hello["ismaster"] is True and "setName" not in hello and "topologyVersion" not in hello
    assert (hello["minWireVersion"], hello["maxWireVersion"]) == (0, 17)
    assert client.server_info()["version"] == "6.0.0"
    assert client.is_primary
    assert client.admin.command("getParameter", 1, featureCompatibilityVersion=1)["featureCompatibilityVersion"] == {
        "version": "6.0"}
    client.close()  # sends endSessions, which must be accepted quietly
    assert "error" not in store.proc.stderr.lower()


def test_find_with_limit_and_reverse_natural_order(db):
    db.items.insert_many([{"i": i, "odd": i % 2 == 1} for i in range(40)])
    newest = db.items.find({}, {"_id": 0, "i": 1}).sort("$natural", -1).limit(3)
    assert [d["i"] for d in newest] == [39, 38, 37]
    assert [d["i"] for d in db.items.find({"odd": True}).sort("$natural", -1).limit(2)] == [39, 37]
    assert [d["i"] for d in db.items.find({"i": {"$lt": 5}}).sort("$natural", 1)] == [0, 1, 2, 3, 4]
    assert [d["i"] for d in db.items.find().sort("i", pymongo.DESCENDING).skip(1).limit(2)] == [38, 37]
    assert db.items.find_one({"i": 7}, {"_id": 0}) == {"i": 7, "odd": True}


NUMBERS = [("int", 1), ("long", Int64(1)), ("double", 1.0), ("half", 1.5), ("text", "1"), ("big", Int64(2**53 + 1))]

FILTERS = [
    ({"v": 1}, ["int", "long", "double"]),
    ({"v": Int64(1)}, ["int", "long", "double"]),
    ({"v": 1.0}, ["int", "long", "double"]),
    ({"v": {"$gt": 1}}, ["half", "big"]),
    ({"v": {"$gte": 1, "$lte": 1.5}}, ["int", "long", "double", "half"]),
    ({"v": {"$in": [1.5, "1"]}}, ["half", "text"]),
    ({"v": {"$nin": [1]}}, ["half", "text", "big"]),
    ({"v": {"$ne": 1.0}}, ["half", "text", "big"]),
    ({"v": float(2**53)}, []),  # 2^53 as a double is not 2^53+1
    ({"v": Int64(2**53 + 1)}, ["big"]),
    ({"$or": [{"v": "1"}, {"v": 1.5}]}, ["half", "text"]),
    ({"v": {"$exists": True}, "name": {"$in": ["int", "text"]}}, ["int", "text"]),
]


@pytest.mark.parametrize("indexed", [False, True])
def test_filters_mix_number_types(db, indexed):
    db.nums.insert_many([{"name": n, "v": v} for n, v in NUMBERS])
    if indexed:
        db.nums.create_index("v")
        db.nums.create_index([("v", 1), ("name", 1)])
    for flt, names in FILTERS:
        assert [d["name"] for d in db.nums.find(flt)] == names, flt
        assert db.nums.count_documents(flt) == len(names), flt


def test_date_ranges(db):
    base = datetime.datetime(2021, 3, 1, 12, 0)
    db.blocks.insert_many([{"h": h, "datet": base + datetime.timedelta(hours=h)} for h in range(48)])
    day2 = {"datet": {"$gt": datetime.datetime(2021, 3, 2), "$lt": datetime.datetime(2021, 3, 3)}}
    assert [d["h"] for d in db.blocks.find(day2)] == list(range(13, 36))  # both bounds exclusive
    assert db.blocks.count_documents({"datet": {"$gte": base + datetime.timedelta(hours=47)}}) == 1
    assert db.blocks.count_documents({"datet": {"$gt": 0}}) == 0  # dates and numbers never compare
    assert db.blocks.find_one(sort=[("datet", -1)])["h"] == 47


def test_replacement_keeps_id_and_place(db):
    ids = db.edges.insert_many([{"n": i, "arrows": "to"} for i in range(5)]).inserted_ids
    result = db.edges.replace_one({"n": 2}, {"n": 2, "arrows": "from"})
    assert (result.matched_count, result.modified_count) == (1, 1)
    assert db.edges.replace_one({"n": 3}, {"n": 3, "arrows": "to"}).modified_count == 0  # same content
    docs = list(db.edges.find())
    assert [d["_id"] for d in docs] == ids
    assert [d["arrows"] for d in docs] == ["to", "to", "from", "to", "to"]
    assert db.edges.replace_one({"n": 99}, {"n": 99}).matched_count == 0
    with pytest.raises(WriteError) as e:
        db.edges.replace_one({"n": 1}, {"_id": "other", "n": 1})
    assert e.value.code == 66


def test_upsert_with_inc(db):
    for _ in range(3):
        db.hourCounts.update_one({"hour": "07"}, {"$inc": {"count": 1}}, upsert=True)
    first = db.hourCounts.update_one({"hour": "08"}, {"$inc": {"count": Int64(5)}}, upsert=True)
    assert first.upserted_id is not None and first.matched_count == 0
    assert list(db.hourCounts.find({}, {"_id": 0})) == [{"hour": "07", "count": 3}, {"hour": "08", "count": 5}]
    assert type(db.hourCounts.find_one({"hour": "08"})["count"]) is Int64
    db.hourCounts.update_many({}, {"$set": {"seen": True}, "$unset": {"nothing": ""}})
    assert db.hourCounts.count_documents({"seen": True}) == 2


def test_getmore_through_twenty_thousand_documents(db):
    for start in range(0, 20000, 5000):
        db.big.insert_many([{"i": i, "pad": "x" * 50} for i in range(start, start + 5000)])
    for batch in (0, 999):
        cursor = db.big.find({}, {"_id": 0, "i": 1}, batch_size=batch)
        assert [d["i"] for d in cursor] == list(range(20000))
    assert [d["i"] for d in db.big.find({"i": {"$gte": 19995}}).sort("$natural", -1)] == [19999, 19998, 19997, 19996,
                                                                                          19995]
    assert db.big.estimated_document_count() == 20000
    cursor = db.big.find(batch_size=10)
    next(cursor)
    cursor.close()  # killCursors


ERRORS = [
    (lambda db: db.command("frobnicate"), 59, "no such command: 'frobnicate'"),
    (lambda db: list(db.c.find({"a": {"$frob": 1}})), 2, "unknown operator: $frob"),
    (lambda db: list(db.c.find({"$frob": 1})), 2, "unknown top level operator: $frob"),
    (lambda db: list(db.c.find().sort("$natural", 2)), 2, "$natural sort cannot be set to a value other than -1 or 1."),
    (lambda db: list(db.c.find({}, {"a": 1, "b": 0})), 31254, "Cannot do exclusion on field b in inclusion projection"),
    (lambda db: list(db.c.find({"a": {"$regex": "x"}})), 238, "$regex"),
    (lambda db: db.c.update_one({}, {"$frob": {"a": 1}}), 9, "Unknown modifier: $frob"),
    (lambda db: db.c.update_many({}, {"$set": {"a": 1}, "$inc": {"a": 1}}), 40, "would create a conflict at 'a'"),
    (lambda db: db.c.update_one({"a": 1}, {"$inc": {"s": 1}}), 14, "Cannot apply $inc to a value of non-numeric type"),
    (lambda db: db.c.update_one({"a": 1}, {"$set": {"_id": 5}}), 66, "immutable field '_id'"),
    (lambda db: db.c.insert_one({"_id": [1]}), 53, "The '_id' value cannot be of type array"),
    (lambda db: db.command("drop", "missing"), 26, "ns not found"),
    (lambda db: db.command("create", "c"), 48, "Collection already exists. NS: shop.c"),
    (lambda db: db.command("find", "c", collation={"locale": "fr"}), 238, "collation"),
    (lambda db: db.command("find", "c", frob=1), 40415, "BSON field 'find.frob' is an unknown field."),
    (lambda db: db.command("find", "c", filter=5), 14, "BSON field 'find.filter' is the wrong type 'int'"),
    (lambda db: db.command("find", "c", limit=-1), 2, "value must be >= 0"),
    (lambda db: db.command("getMore", Int64(12345), collection="c"), 43, "cursor id 12345 not found"),
    (lambda db: db.command("insert", "c", documents=[{}], txnNumber=Int64(1)), 20, "Transaction numbers"),
    (lambda db: db.command("insert", "c", documents=[{}], writeConcern={"w": 2}), 2, "cannot use 'w' > 1"),
    (lambda db: db.command("aggregate", "c", pipeline=[{"$frob": {}}], cursor={}), 40324,
     "Unrecognized pipeline stage name: '$frob'"),
    (lambda db: db.command("aggregate", "c", pipeline=[{"$sort": {"a": 1}}], cursor={}), 238, "counting"),
    (lambda db: db.command("listDatabases"), 13, "listDatabases may only be run against the admin database."),
    (lambda db: db.command("listIndexes", "missing"), 26, "ns does not exist: shop.missing"),
    (lambda db: db.c.drop_index("nope_1"), 27, "index not found with name [nope_1]"),
    (lambda db: db.c.create_index([("a", "text")]), 238, "text indexes"),
    (lambda db: db.c.create_index([("a", 1)], name="a_1", sparse=True), 238, "sparse"),
]


def test_unsupported_and_invalid_requests_get_mongodb_errors(db):
    db.c.insert_one({"a": 1, "s": "text"})
    for call, code, text in ERRORS:
        with pytest.raises(OperationFailure) as e:
            call(db)
        assert e.value.code == code, (text, e.value.details)
        assert text in str(e.value), (text, e.value.details)
    assert db.c.count_documents({}) == 1


def test_requests_a_driver_will_not_build_get_mongodb_errors(procs):
    # pymongo refuses some of these itself, and whether it does depends on its build,
    # so they go over a raw connection.
    store = start_docstore(procs)
    wire = Wire(store)
    try:
        for body, code, text in [
            ({"insert": "c", "documents": [], "$db": "shop"}, 16, "Write batch sizes must be between 1 and 100000"),
            ({"update": "c", "updates": [], "$db": "shop"}, 16, "Write batch sizes must be between 1 and 100000"),
            ({"delete": "c", "deletes": [], "$db": "shop"}, 16, "Write batch sizes must be between 1 and 100000"),
        ]:
            reply = wire.msg(body)
            assert (reply["ok"], reply["code"]) == (0.0, code), (body, reply)
            assert text in reply["errmsg"], (body, reply)
        assert wire.msg({"count": "c", "$db": "shop"})["n"] == 0
        # a document naming _id twice, first or not, is refused; the one beside it is stored
        def int32(name, v):
            return b"\x10" + name + b"\x00" + struct.pack("<i", v)

        def raw(*elements):
            body = b"".join(elements)
            return RawBSONDocument(struct.pack("<i", 5 + len(body)) + body + b"\x00")

        for doc in (raw(int32(b"_id", 1), int32(b"a", 2), int32(b"_id", 3)),
                    raw(int32(b"a", 2), int32(b"_id", 1), int32(b"_id", 3))):
            reply = wire.msg({"insert": "c", "ordered": False, "$db": "shop"},
                             sequences=[("documents", [doc, raw(int32(b"_id", 9))])])
            assert reply["n"] == 1, reply
            assert [(e["index"], e["code"], e["errmsg"]) for e in reply["writeErrors"]] == [
                (0, 2, "can't have multiple _id fields in one document")], reply
            wire.msg({"delete": "c", "deletes": [{"q": {}, "limit": 0}], "$db": "shop"})
    finally:
        wire.close()


def test_indexes_list_drop_and_enforce_uniqueness(db):
    assert db.people.create_index([("email", 1)], unique=True) == "email_1"
    assert db.people.create_index([("city", 1), ("age", -1)]) == "city_1_age_-1"
    assert db.people.create_index([("email", 1)], unique=True) == "email_1"  # already there
    with pytest.raises(OperationFailure) as e:
        db.people.create_index([("city", 1), ("age", -1)], name="other")
    assert e.value.code == 85
    names = [ix["name"] for ix in db.people.list_indexes()]
    assert names == ["_id_", "email_1", "city_1_age_-1"]
    db.people.insert_one({"email": "a@x", "city": "Oslo", "age": 30})
    with pytest.raises(DuplicateKeyError) as e:
        db.people.insert_one({"email": "a@x"})
    assert "E11000 duplicate key error collection: shop.people index: email_1 dup key: { email: \"a@x\" }" in str(e.value)
    with pytest.raises(BulkWriteError) as e:
        db.people.insert_many([{"email": "b@x"}, {"email": "a@x"}, {"email": "c@x"}], ordered=False)
    assert e.value.details["nInserted"] == 2 and e.value.details["writeErrors"][0]["index"] == 1
    assert [p["email"] for p in db.people.find({"city": "Oslo", "age": 30})] == ["a@x"]
    db.people.drop_index("city_1_age_-1")
    assert [ix["name"] for ix in db.people.list_indexes()] == ["_id_", "email_1"]
    db.pairs.insert_many([{"dup": 1}, {"dup": 1.0}])
    with pytest.raises(OperationFailure) as e:
        db.pairs.create_index([("dup", 1)], unique=True)
    assert e.value.code == 11000
    assert [ix["name"] for ix in db.pairs.list_indexes()] == ["_id_"]


def test_a_long_batch_gets_each_document_checked_as_if_alone(procs):
    # An insert reads its next documents ahead of the one it stores; a key
    # repeated within the batch, a document given its _id by the server, one
    # with many fields and one that is not UTF-8 fare as they would alone.
    store = start_docstore(procs)
    client = store.client()
    client.shop.c.create_index([("email", 1)], unique=True)
    client.shop.c.create_index([("n", 1)])
    docs = [bson.encode({"_id": i, "email": f"{i}@x", "n": i % 3}) for i in range(20)]
    docs[15] = bson.encode({"_id": 15, "email": "3@x", "n": 0})  # document 3's key
    docs[10] = bson.encode({"email": "no-id@x", "n": 1})
    docs[12] = bson.encode({"_id": 12, **{f"f{k}": k for k in range(40)}, "email": "wide@x", "n": 0})
    docs[17] = bson.encode({"_id": 17, "email": "QQ", "n": 2}).replace(b"QQ", b"\xff\xfe")
    wire = Wire(store)
    try:
        reply = wire.msg({"insert": "c", "ordered": False, "$db": "shop"},
                         sequences=[("documents", [RawBSONDocument(d) for d in docs])])
    finally:
        wire.close()
    assert reply["n"] == 18, reply
    assert [(e["index"], e["code"]) for e in reply["writeErrors"]] == [(15, 11000), (17, 22)], reply
    c = client.shop.c
    assert c.find_one({"email": "3@x"})["_id"] == 3
    assert c.find_one({"email": "no-id@x"})["_id"] is not None
    assert c.find_one({"email": "wide@x"})["f39"] == 39
    stored = [i for i in range(20) if i not in (10, 15, 17)]
    assert sorted(d["_id"] for d in c.find({"n": {"$in": [0, 1, 2]}}) if isinstance(d["_id"], int)) == stored
    assert sorted(d["email"] for d in c.find({"email": {"$in": [f"{i}@x" for i in range(20)]}})) == sorted(
        f"{i}@x" for i in stored if i != 12)
    client.close()


def test_catalog_commands(db):
    client = db.client
    db.create_collection("made")
    db.other.insert_one({"x": 1})
    client.logs.events.insert_one({"e": 1})
    assert db.list_collection_names() == ["made", "other"]
    assert [c["name"] for c in db.list_collections(filter={"name": "other"})] == ["other"]
    info = next(db.list_collections(filter={"name": "made"}))
    assert info["type"] == "collection" and info["info"]["readOnly"] is False and "uuid" in info["info"]
    assert client.list_database_names() == ["logs", "shop"]
    assert db.command("drop", "other")["nIndexesWas"] == 1
    client.drop_database("logs")
    assert client.list_database_names() == ["shop"]
    assert db.made.count_documents({}) == 0
    assert list(db.nothing.find()) == []


def test_delete_one_and_many(db):
    db.d.insert_many([{"k": i % 3, "i": i} for i in range(30)])
    assert db.d.delete_one({"k": 1}).deleted_count == 1
    assert db.d.find_one({"k": 1})["i"] == 4
    assert db.d.delete_many({"k": {"$in": [0, 1]}}).deleted_count == 19
    assert [d["i"] for d in db.d.find()] == list(range(2, 30, 3))
    db.d.delete_many({"i": {"$in": [2, 29]}})  # the first and the last
    assert db.d.find_one()["i"] == 5
    assert next(db.d.find().sort("$natural", -1).limit(1))["i"] == 26
    assert db.d.delete_many({}).deleted_count == 8
    assert db.d.insert_one({"again": True}).acknowledged and db.d.count_documents({}) == 1


def test_nested_and_array_queries(db):
    db.t.insert_many([
        {"n": 1, "a": {"b": 1, "c": [1, 2]}},
        {"n": 2, "a": [{"b": 2}, {"b": 3}]},
        {"n": 3, "a": {"b": None}},
        {"n": 4},
    ])
    cases = [
        ({"a.b": 1}, [1]), ({"a.b": 3}, [2]), ({"a.c": 2}, [1]), ({"a.c": [1, 2]}, [1]),
        ({"a.b": None}, [3, 4]), ({"a.b": {"$exists": False}}, [4]), ({"a.1.b": 3}, [2]),
        ({"a.b": {"$gt": 1}}, [2]), ({"a": {"b": None}}, [3]),
    ]
    for flt, ns in cases:
        assert [d["n"] for d in db.t.find(flt)] == ns, flt
    assert db.t.find_one({"n": 1}, {"_id": 0, "a.c": 1}) == {"a": {"c": [1, 2]}}
    assert db.t.find_one({"n": 1}, {"_id": 0, "a.b": 0, "n": 0}) == {"a": {"c": [1, 2]}}


@pytest.mark.parametrize("indexed", [False, True])
def test_show_record_id_gives_each_document_its_place(db, indexed):
    if indexed:
        db.edges.create_index("to")
    db.edges.insert_many([{"_id": i, "to": f"a{i % 7}", "v": i} for i in range(50)])
    db.edges.replace_one({"_id": 3}, {"to": "a3", "v": "new"})
    db.edges.delete_one({"_id": 4})
    db.edges.insert_one({"_id": "late", "to": "a3"})
    values = ["a3", "a0"]
    expected = [d["_id"] for d in db.edges.find({"to": {"$in": values}})]
    for find in [dict(), dict(batch_size=2), dict(projection={"_id": 1})]:
        got = list(db.edges.find({"to": {"$in": values}}, show_record_id=True, **find))
        assert [d["_id"] for d in got] == expected
        assert all(isinstance(d["$recordId"], Int64) and list(d)[-1] == "$recordId" for d in got)
        assert [d["$recordId"] for d in got] == [i + 1 for i in expected[:-1]] + [51]
    by_v = list(db.edges.find({"to": "a0"}, show_record_id=True).sort("v", -1).limit(2))
    assert [(d["_id"], d["$recordId"]) for d in by_v] == [(49, 50), (42, 43)]
    assert "$recordId" not in db.edges.find_one({"_id": 0})


@pytest.mark.parametrize("index", ["none", "kept", "dropped midway", "created midway"])
def test_cursors_resume_in_place_while_documents_change(db, index):
    db.nodes.insert_many([{"type": "address" if i % 2 == 0 else "tx", "i": i} for i in range(200)])
    if index in ("kept", "dropped midway"):
        db.nodes.create_index("type")
    got = []
    for k, doc in enumerate(db.nodes.find({"type": "address"}, batch_size=10)):
        got.append(doc["i"])
        if k == 5:  # the first batch is in hand; the rest comes by getMore
            db.nodes.delete_many({"i": {"$in": [100, 102]}})  # ahead of the cursor: never seen
            db.nodes.insert_one({"type": "address", "i": 1000})  # at the end: seen
            db.nodes.delete_one({"i": 0})  # behind it: already seen
            db.nodes.replace_one({"i": 150}, {"type": "address", "i": 150, "new": True})  # keeps its place
            if index == "dropped midway":
                db.nodes.drop_index("type_1")
            if index == "created midway":
                db.nodes.create_index("type")
    assert got == [i for i in range(0, 200, 2) if i not in (100, 102)] + [1000]
    newest = db.nodes.find({"type": "address"}).sort("$natural", -1).limit(3)
    assert [d["i"] for d in newest] == [1000, 198, 196]
