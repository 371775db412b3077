"""Which reads docstore's planner makes, seen through pymongo and `explain`.

The answers must not change with the plan: every case is checked against the
same query on a collection without indexes, and the plan (index or scan) and
the documents it read are checked through explain's executionStats.
"""
import datetime

import pytest
from bson.int64 import Int64
from pymongo.errors import OperationFailure

from conftest import start_docstore


@pytest.fixture
def client(procs):
    store = start_docstore(procs)
    c = store.client()
    yield c
    c.close()


def explain(coll, query, **find):
    return coll.database.command("explain", {"find": coll.name, "filter": query, **find},
                                 verbosity="executionStats")


def plan_of(result):
    plan = result["queryPlanner"]["winningPlan"]
    return plan["inputStage"]["indexName"] if plan["stage"] == "FETCH" else plan["stage"]


def edge_docs(n):
    # three edges per `to` value, spread over the collection as a walk stores them
    return [{"_id": i, "to": f"a{(i * 7919) % (n // 3)}", "from": f"a{i % 101}", "k": i % 50, "g": i % 4}
            for i in range(n)]


def test_an_in_of_any_length_is_answered_from_the_index_in_natural_order(client):
    plain, indexed = client.t.plain, client.t.indexed
    docs = edge_docs(30000)
    plain.insert_many(docs)
    indexed.insert_many(docs)
    indexed.create_index("to")
    indexed.create_index([("k", 1), ("g", 1)])
    values = [f"a{v}" for v in range(0, 10000, 2)] + ["a1", "a1", "missing"] + list(range(6000))
    # (query, plan, what the index alone selects: the documents the plan reads)
    cases = [
        ({"to": {"$in": values}}, "to_1", None),
        ({"to": {"$in": values[:100]}}, "to_1", None),
        ({"to": {"$in": values}, "g": 2}, "to_1", {"to": {"$in": values}}),
        ({"$or": [{"to": {"$in": values[:5000]}}, {"to": {"$in": values[5000:]}}]}, "to_1", None),
        ({"k": {"$in": list(range(50))}, "g": {"$in": [0, 1, 2, 3]}}, "k_1_g_1", None),
        # the product of a compound index's lists beyond the collection: a scan
        ({"k": {"$in": list(range(200))}, "g": {"$in": list(range(200))}}, "COLLSCAN", {}),
    ]
    for query, plan, selected in cases:
        expected = [d["_id"] for d in plain.find(query)]
        assert [d["_id"] for d in indexed.find(query)] == expected, plan
        assert [d["_id"] for d in indexed.find(query, batch_size=7).sort("$natural", -1)] == expected[::-1], plan
        result = explain(indexed, query)
        assert plan_of(result) == plan
        stats = result["executionStats"]
        assert stats["nReturned"] == len(expected)
        read = len(expected) if selected is None else plain.count_documents(selected)
        assert stats["totalDocsExamined"] == read, plan
    count = client.t.command("explain", {"count": "indexed", "query": {"to": {"$in": values}}})
    assert plan_of(count) == "to_1"
    assert count["executionStats"]["nReturned"] == plain.count_documents({"to": {"$in": values}})


def test_a_long_in_cursor_resumes_in_place_while_documents_change(client):
    c = client.t.edges
    c.create_index("to")
    c.insert_many(edge_docs(9000))
    values = [f"a{v}" for v in range(0, 6000)]
    got = []
    for n, d in enumerate(c.find({"to": {"$in": values}}, batch_size=50)):
        got.append(d["_id"])
        if n == 120:
            c.delete_many({"_id": {"$in": [8000, 8001]}})  # ahead: never seen
            c.insert_one({"_id": "late", "to": "a5"})  # at the end: seen
            c.replace_one({"_id": 7000}, {"to": "elsewhere"})  # ahead, no longer matching
            c.replace_one({"_id": 7001}, {"to": "a7"})  # ahead, still matching, in its place
    assert got == [i for i in range(9000) if i not in (8000, 8001, 7000)] + ["late"]


def test_explain_names_its_plan_and_refuses_what_it_cannot_explain(client):
    c = client.t.c
    c.insert_many([{"_id": i, "k": i} for i in range(10)])
    assert plan_of(explain(c, {"k": 3})) == "COLLSCAN"
    assert plan_of(explain(c, {"_id": 3})) == "_id_"
    assert explain(c, {"_id": 3})["executionStats"]["totalDocsExamined"] == 1
    assert plan_of(explain(client.t.missing, {"k": 1})) == "EOF"
    planner = client.t.command("explain", {"find": "c", "filter": {"k": 1}}, verbosity="queryPlanner")
    assert "executionStats" not in planner and plan_of(planner) == "COLLSCAN"
    refusals = [
        ({"explain": {"find": "c"}, "verbosity": "loud"}, "BadValue"),
        ({"explain": {"find": "c", "bogus": 1}}, "IDLUnknownField"),
        ({"explain": {"insert": "c", "documents": [{}]}}, "NotImplemented"),
        ({"explain": {"find": "c", "filter": {"k": {"$bad": 1}}}}, "BadValue"),
    ]
    for command, code in refusals:
        with pytest.raises(OperationFailure) as e:
            client.t.command(command)
        assert e.value.details["codeName"] == code, command
    assert c.count_documents({}) == 10


def mixed_docs(n):
    # numbers of three types, NaN, dates, strings, null, missing and arrays on one path
    kinds = [lambda i: i, lambda i: Int64(i), lambda i: i + 0.5, lambda i: float("nan"),
             lambda i: datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=i), lambda i: f"s{i:05d}",
             lambda i: None, lambda i: [i, i + 1000]]
    docs = []
    for i in range(n):
        d = {"_id": i, "g": i % 3}
        if i % 9 != 8:
            d["t"] = kinds[i % 9 if i % 9 < 8 else 0](i)
        docs.append(d)
    return docs


DAY = datetime.datetime(2020, 1, 10)
RANGES = [
    {"t": {"$gte": 3000}},
    {"t": {"$gt": 3000, "$lt": 3100}},
    {"t": {"$gte": 3000.5, "$lte": Int64(3090)}},
    {"t": {"$lt": 40}},
    {"t": {"$lte": float("nan")}},
    {"t": {"$gte": float("nan")}},
    {"t": {"$gte": DAY}},
    {"t": {"$gt": DAY, "$lt": DAY + datetime.timedelta(days=3)}},
    {"t": {"$gte": "s04000"}},
    {"t": {"$lte": None}},
    {"t": {"$gte": None}},
    {"t": {"$gt": 10, "$lt": "s"}},  # two brackets: nothing
    {"t": {"$gte": 200, "$lt": 100}},  # empty
    {"t": {"$gte": 2000}, "g": 1},
    {"$and": [{"t": {"$gt": 100}}, {"t": {"$lt": 5000}}]},
]


def test_ranges_on_an_indexed_field_are_read_through_its_order(client):
    plain, indexed = client.t.plain, client.t.indexed
    docs = mixed_docs(6000)
    plain.insert_many(docs)
    indexed.insert_many(docs)
    indexed.create_index("t")
    for query in RANGES:
        expected = [d["_id"] for d in plain.find(query)]
        assert [d["_id"] for d in indexed.find(query)] == expected, query
        assert [d["_id"] for d in indexed.find(query, batch_size=5).sort("$natural", -1)] == expected[::-1], query
        stats = explain(indexed, query)
        assert plan_of(stats) == "t_1", query
        assert stats["executionStats"]["totalDocsExamined"] < len(docs) // 2, query
    # MinKey and MaxKey bounds span brackets: a scan, with the same answers
    from bson.max_key import MaxKey
    from bson.min_key import MinKey
    for query in [{"t": {"$gt": MinKey()}}, {"t": {"$lt": MaxKey()}}]:
        assert [d["_id"] for d in indexed.find(query)] == [d["_id"] for d in plain.find(query)]
        assert plan_of(explain(indexed, query)) == "COLLSCAN"


EPOCH = datetime.datetime(2020, 1, 1)
KINDS = {"int": lambda i: i, "long": Int64, "date": lambda i: EPOCH + datetime.timedelta(seconds=i),
         "mixed numbers": lambda i: i if i % 3 else float(i)}


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_order_of_an_index_follows_every_change(client, kind):
    v = KINDS[kind]
    plain, indexed = client.t.plain, client.t.indexed
    indexed.create_index("t")
    for c in (plain, indexed):
        c.insert_many([{"_id": i, "t": v(i)} for i in range(3000)])
    query = {"t": {"$gte": v(1000), "$lt": v(2500)}}
    assert len(list(indexed.find(query))) == 1500  # the order is made here; from now on it is kept
    changes = [
        lambda c: c.insert_many([{"_id": f"n{i}", "t": v(1200 + i)} for i in range(5)]),
        lambda c: c.replace_one({"_id": 5}, {"t": v(1100)}),  # moves into the range, keeps its place
        lambda c: c.update_one({"_id": 1500}, {"$set": {"t": v(9999)}}),  # moves out
        lambda c: c.update_one({"_id": 1501}, {"$set": {"t": [v(1), v(2000)]}}),  # an array now
        lambda c: c.delete_many({"_id": {"$lt": 2000, "$gte": 100}}),  # most go: ids renumbered
        lambda c: c.insert_one({"_id": "last", "t": v(1000)}),
    ]
    for change in changes:
        change(plain)
        change(indexed)
        expected = [d["_id"] for d in plain.find(query)]
        assert [d["_id"] for d in indexed.find(query)] == expected
        assert plan_of(explain(indexed, query)) == "t_1"
