"""The listing and hour endpoints over real HTTP: "/alladdresses", "/lastaddr", "/lasttx", "/map",
"/totalhouranalysis", "/last24hour"; on an empty store, a filled one, an unreachable one."""
import datetime as dt
import json
import re
import signal
import time
from zoneinfo import ZoneInfo

import pytest

from conftest import chainflow_config, get_with_console, serve_chainflow, start_chainnode, start_docstore

UTC = dt.timezone.utc
EMPTY_NODE = {"id": "", "label": "", "title": "", "group": "", "value": 0, "shape": "", "type": ""}
NULL_HOURS = {"labels": None, "data": None}


class Api:
    def __init__(self, proc, base):
        self.proc = proc
        self.base = base

    def get(self, path):
        """The body, checked to be one line of text, and the run-log messages the request wrote
        (the request log line last)."""
        r, lines = get_with_console(self.proc, self.base + path)
        assert r.status_code == 200, (path, r.status_code)
        assert r.text.endswith("\n") and "\n" not in r.text[:-1], r.text[:200]
        messages = [line[1] for line in lines if isinstance(line, tuple)]
        assert re.fullmatch(rf"GET\t{re.escape(path)}\t\w+\t\S+", messages[-1]), messages
        return r.text, messages[:-1]

    def json(self, path):
        body, errors = self.get(path)
        return json.loads(body), errors


def serve(procs, tmp_path, store, env=None, ip=None, **config_kw):
    config = chainflow_config(store=store, **config_kw)
    if ip:
        config["mongodb"]["ip"] = ip
    proc, base = serve_chainflow(procs, tmp_path / "run", config, env=env)
    proc.wait_for(r"webserver in port ")  # written by the web server's own task: not in a request's lines
    return Api(proc, base)


@pytest.fixture
def store(procs):
    return start_docstore(procs)


def tx_doc(i, when, height=170, hour=None):
    return {"hex": f"01000000{i:04x}", "txid": f"tx{i}", "hash": f"tx{i}", "from": f"from{i}", "to": f"to{i}",
            "amount": 0.0, "blockhash": f"block{height}", "blockheight": str(height),
            "time": int(when.timestamp()), "datet": when,
            "date": {"hour": when.hour if hour is None else hour, "day": when.day, "month": when.month,
                     "year": when.year}}


EMPTY_ANSWERS = {
    "/alladdresses": [],
    "/lastaddr": [],
    "/lasttx": [],
    "/map": {"nodes": [], "edges": []},
    "/totalhouranalysis": NULL_HOURS,
    "/last24hour": NULL_HOURS,
}


def test_empty_store(procs, tmp_path, store):
    api = serve(procs, tmp_path, store)
    for path, expected in EMPTY_ANSWERS.items():
        assert api.json(path) == (expected, []), path
    body, _ = api.get("/map")
    assert body == '{"nodes":[],"edges":[]}\n'
    assert api.get("/lasttx")[0] == "[]\n"
    # The tree of an address the store does not hold: its failed node lookup is the one line.
    assert api.json("/address/network/x") == ({"nodes": [EMPTY_NODE], "edges": None}, ["not found"])
    assert api.json("/address/sankey/x") == ({"nodes": [{"node": 0, "name": ""}], "links": None}, ["not found"])


def test_filled_store_listings(procs, tmp_path, store):
    db = store.client()["chainflow"]
    for i in range(12):  # one at a time: natural order is the order of storing
        db.address.insert_one({"hash": f"addr{i:02}", "amount": 0.0, "inbittrex": False})
    nodes = [{"id": f"addr{i:02}", "label": f"addr{i:02}", "title": f"addr{i:02}", "group": "170", "value": 1,
              "shape": "dot" if i % 3 else "square", "type": "address" if i % 3 else "tx"} for i in range(12)]
    db.nodes.insert_many([dict(n) for n in nodes])
    edges = [{"txid": "addr00", "from": "addr00", "to": "addr01", "label": 0.00000001, "arrows": "to",
              "blockheight": 170},
             {"txid": "addr03", "from": "addr03", "to": "addr02", "label": 0.5, "arrows": "to",
              "blockheight": 9_000_000_000}]
    db.edges.insert_many([dict(e) for e in edges])
    genesis = dt.datetime.fromtimestamp(1231006505, UTC)
    db.txs.insert_many([tx_doc(i, genesis + dt.timedelta(minutes=10 * i), height=170 + i) for i in range(14)])

    api = serve(procs, tmp_path, store, env={"TZ": "Asia/Kolkata"})

    addresses, errors = api.json("/lastaddr")
    assert errors == []
    assert addresses == [{"hash": f"addr{i:02}", "amount": 0, "inbittrex": False} for i in range(11, 1, -1)]

    txs, _ = api.json("/lasttx")
    assert [t["txid"] for t in txs] == [f"tx{i}" for i in range(13, 3, -1)]
    last = txs[-1]  # tx4: 40 minutes after the genesis block, shown in the server's zone (+05:30)
    assert list(last) == ["hex", "txid", "hash", "from", "to", "amount", "blockhash", "blockheight", "time",
                          "datef", "Date"]
    assert last["blockheight"] == "174" and last["datef"] == "2009-01-04T00:25:05+05:30"
    assert last["Date"] == {"hour": 18, "day": 3, "month": 1, "year": 2009}  # as stored, keys in order
    assert list(last["Date"]) == ["hour", "day", "month", "year"]
    body, _ = api.get("/lasttx")
    assert '"blockheight":"174","time":1231008905,"datef":"2009-01-04T00:25:05+05:30"' in body

    assert api.json("/alladdresses") == ([n for n in nodes if n["type"] == "address"], [])
    network, errors = api.json("/map")
    assert errors == [] and network == {"nodes": nodes, "edges": edges}
    body, _ = api.get("/map")
    assert '"label":1e-8,' in body and '"label":0.5,' in body and '"blockheight":9000000000}' in body


def test_whole_graph_reads_stop_at_ten_thousand(procs, tmp_path, store):
    db = store.client()["chainflow"]
    db.nodes.insert_many([{"id": f"n{i}", "type": "address" if i % 2 == 0 else "tx"} for i in range(20002)])
    db.edges.insert_many([{"from": f"n{i}", "to": f"n{i + 1}", "label": 1.0} for i in range(10001)])
    api = serve(procs, tmp_path, store)
    addresses, _ = api.json("/alladdresses")
    assert [n["id"] for n in addresses] == [f"n{i}" for i in range(0, 20000, 2)]
    network, _ = api.json("/map")
    assert [n["id"] for n in network["nodes"]] == [f"n{i}" for i in range(10000)]
    assert [e["from"] for e in network["edges"]] == [f"n{i}" for i in range(10000)]


def test_documents_that_cannot_be_read_end_their_reads(procs, tmp_path, store):
    """A stored value of the wrong type ends the read it is met in; the answer holds what was read
    before it, and the run log gets the error where the endpoint logs its read errors."""
    db = store.client()["chainflow"]
    db.nodes.insert_many([{"id": "n0", "type": "address"}, {"id": "n1", "type": "address", "value": "x"},
                          {"id": "n2", "type": "address"}])
    db.edges.insert_many([{"from": "n0", "to": "n2", "label": 0.5}])
    now = dt.datetime.now(UTC).replace(microsecond=0)
    txs = [tx_doc(i, now) for i in range(5)]
    txs[2]["blockheight"] = 172  # a number where text belongs
    db.txs.insert_many(txs)
    api = serve(procs, tmp_path, store)

    addresses, errors = api.json("/alladdresses")
    assert [n["id"] for n in addresses] == ["n0"] and errors == []
    network, errors = api.json("/map")
    assert [n["id"] for n in network["nodes"]] == ["n0"] and len(network["edges"]) == 1
    assert errors == ['stored value of "value" cannot be read as an integer']
    last, errors = api.json("/lasttx")
    assert [t["txid"] for t in last] == ["tx4", "tx3"]
    assert errors == ['stored value of "blockheight" cannot be read as a string']
    # Newest first here too: the two read before the bad one are counted.
    assert api.json("/last24hour") == ({"labels": [str(now.hour)], "data": [2]},
                                       ['stored value of "blockheight" cannot be read as a string'])


def test_total_hour_analysis(procs, tmp_path, store):
    db = store.client()["chainflow"]
    db.hourCounts.insert_many([{"hour": "18", "count": 5}, {"hour": "07", "count": 2}, {"hour": "00", "count": 1}])
    api = serve(procs, tmp_path, store)
    assert api.json("/totalhouranalysis") == ({"labels": ["00", "07", "18"], "data": [1, 2, 5]}, [])


def zone_where_it_is(hour, minute):
    """A POSIX TZ text for a fixed zone whose local time now is hour:minute, and its offset."""
    now = time.time()
    offset = (hour * 3600 + minute * 60 - int(now) % 86400) % 86400
    if offset > 43200:
        offset -= 86400
    sign = "-" if offset >= 0 else "+"  # POSIX counts west of Greenwich as positive
    a = abs(offset)
    return f"CFT{sign}{a // 3600}:{a // 60 % 60:02}:{a % 60:02}", offset


def test_last_24_hours(procs, tmp_path, store):
    """The documented example: at 10:45 local time, transactions at 10:50 and 23:30 the day before
    and at 00:20 and 10:15 today count; 10:40 the day before and one in the future do not."""
    tz, offset = zone_where_it_is(10, 45)
    local_now = time.time() + offset
    midnight = local_now - local_now % 86400  # today's local midnight, in local seconds

    def at(day, hour, minute):  # day 0 is today, -1 the day before; stored hour as the walker would
        utc = midnight + day * 86400 + hour * 3600 + minute * 60 - offset
        return dt.datetime.fromtimestamp(utc, UTC).replace(microsecond=0), hour

    db = store.client()["chainflow"]
    times = [at(-1, 10, 50), at(-1, 23, 30), at(0, 0, 20), at(0, 10, 15), at(-1, 10, 40), at(0, 11, 45),
             at(-3, 10, 0)]
    db.txs.insert_many([tx_doc(i, when, hour=hour) for i, (when, hour) in enumerate(times)])
    db.hourCounts.insert_one({"hour": "10", "count": 7})  # the totals are another collection

    api = serve(procs, tmp_path, store, env={"TZ": tz})
    assert api.json("/last24hour") == ({"labels": ["0", "10", "23"], "data": [1, 2, 1]}, [])
    assert api.json("/totalhouranalysis") == ({"labels": ["10"], "data": [7]}, [])


def test_last_24_hours_sorts_unpadded_hours_as_text(procs, tmp_path, store):
    now = dt.datetime.now(UTC).replace(microsecond=0)
    db = store.client()["chainflow"]
    db.txs.insert_many([tx_doc(i, now - dt.timedelta(hours=1 + i), hour=h) for i, h in enumerate([2, 9, 10, 23, 9])])
    db.txs.insert_one(tx_doc(9, now - dt.timedelta(days=2), hour=5))  # too old
    api = serve(procs, tmp_path, store)
    assert api.json("/last24hour") == ({"labels": ["10", "2", "23", "9"], "data": [1, 1, 1, 2]}, [])


FILTERED = ["/alladdresses", "/lastaddr", "/lasttx", "/map", "/totalhouranalysis", "/last24hour",
            "/address/network/addr01", "/address/sankey/addr01"]


def test_refused_client_gets_only_the_refusal(procs, tmp_path, store):
    db = store.client()["chainflow"]
    db.nodes.insert_one({"id": "addr01", "type": "address"})
    db.edges.insert_one({"from": "tx", "to": "addr01", "label": 1.0})
    api = serve(procs, tmp_path, store, blocked=["127.0.0.1"])
    for path in FILTERED:
        r, lines = get_with_console(api.proc, api.base + path)
        assert r.text == "ip not allowed to post images\n", path
        assert len(lines) == 2 and re.fullmatch(r"127\.0\.0\.1:\d+", lines[0]), (path, lines)
        assert lines[1][0] == "log" and lines[1][1].startswith(f"GET\t{path}\t"), (path, lines)


# What each endpoint answers with the database gone, and how many run-log lines it writes before
# the request log line.
UNREACHABLE = {
    "/alladdresses": ([], 0),
    "/lastaddr": ([], 1),
    "/lasttx": ([], 1),
    "/map": ({"nodes": [], "edges": []}, 2),
    "/address/network/addr01": ({"nodes": [EMPTY_NODE], "edges": None}, 2),
    "/address/sankey/addr01": ({"nodes": [{"node": 0, "name": ""}], "links": None}, 2),
    "/totalhouranalysis": (NULL_HOURS, 0),
    "/last24hour": (NULL_HOURS, 1),
}


def test_database_unreachable(procs, tmp_path, store):
    db = store.client()["chainflow"]
    db.nodes.insert_one({"id": "addr01", "type": "address"})
    db.edges.insert_one({"from": "tx", "to": "addr01", "label": 1.0})
    db.txs.insert_one(tx_doc(1, dt.datetime.now(UTC) - dt.timedelta(hours=1)))
    db.hourCounts.insert_one({"hour": "10", "count": 7})
    api = serve(procs, tmp_path, store, ip=f"{store.address}/?serverSelectionTimeoutMS=500")
    assert api.json("/lasttx")[0] != []  # reachable at first

    store.proc.send_signal(signal.SIGKILL)
    store.proc.popen.wait(10)
    for path, (expected, error_lines) in UNREACHABLE.items():
        answer, errors = api.json(path)
        assert answer == expected, path
        assert len(errors) == error_lines, (path, errors)
        assert all(e and not e.startswith("GET\t") for e in errors), (path, errors)
    assert api.proc.alive()


def test_walked_chain(procs, tmp_path, store):
    """What a walk stored, as the listings show it: the same documents, in the same orders."""
    node = start_chainnode(procs, blocks=40, tx_per_block=3, seed=7)
    genesis = node.call("getblockhash", [0]).json()["result"]
    config = chainflow_config(node=node, store=store, genesis=genesis)
    proc, base = serve_chainflow(procs, tmp_path / "run", config, args=["-explore"], env={"TZ": "Europe/Berlin"},
                                 timeout=120)
    proc.wait_for(r"webserver in port ")
    api = Api(proc, base)
    db = store.client()["chainflow"]

    def stored(collection, keys):
        return [{k: d.get(k) for k in keys} for d in db[collection].find({})]

    node_keys = list(EMPTY_NODE)
    edge_keys = ["txid", "from", "to", "label", "arrows", "blockheight"]
    nodes, edges = stored("nodes", node_keys), stored("edges", edge_keys)
    assert nodes and edges
    assert api.json("/map") == ({"nodes": nodes, "edges": edges}, [])
    assert api.json("/alladdresses") == ([n for n in nodes if n["type"] == "address"], [])
    addresses = stored("address", ["hash", "amount", "inbittrex"])
    assert api.json("/lastaddr") == (addresses[::-1][:10], [])
    assert all(a["amount"] == 0 and a["inbittrex"] is False for a in addresses)

    txs, _ = api.json("/lasttx")
    stored_txs = list(db.txs.find({}))[::-1][:10]
    assert [t["txid"] for t in txs] == [t["txid"] for t in stored_txs]
    for t, s in zip(txs, stored_txs):
        assert isinstance(t["blockheight"], str) and t["blockheight"] == s["blockheight"]
        assert t["datef"] == s["datet"].replace(tzinfo=UTC).astimezone(ZoneInfo("Europe/Berlin")).isoformat()
        assert t["Date"] == {"hour": s["date"]["hour"], "day": s["date"]["day"], "month": s["date"]["month"],
                             "year": s["date"]["year"]}
    counts = sorted(stored("hourCounts", ["hour", "count"]), key=lambda c: c["hour"])
    assert api.json("/totalhouranalysis")[0] == {"labels": [c["hour"] for c in counts] or None,
                                                 "data": [c["count"] for c in counts] or None}

