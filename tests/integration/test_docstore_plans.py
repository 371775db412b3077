"""Which reads docstore's planner makes, seen through pymongo and `explain`.

The answers must not change with the plan: every case is checked against the
same query on a collection without indexes, and the plan (index or scan) and
the documents it read are checked through explain's executionStats.
"""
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
