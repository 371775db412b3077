"""How two values are connected, through "/path/{from}/{to}?steps=N": exact answers on small
graphs made by hand, the steps parameter, "undefined", and agreement with a reference copy of
the definition over random graphs."""
import json
import random
import re
from collections import deque

import pytest
from conftest import chainflow_config, exchange, get_with_console, serve_chainflow, start_docstore
from rawwire import CommandTap

NODE_KEYS = {"id": "", "label": "", "title": "", "group": "", "value": 0, "shape": "", "type": ""}
EDGE_KEYS = {"txid": "", "from": "", "to": "", "label": 0.0, "arrows": "", "blockheight": 0}
EMPTY_NODE = dict(NODE_KEYS)
DEFAULT_STEPS, MOST_STEPS = 8, 64


def node(id_):
    type_ = "address" if id_.startswith("a") else "tx"
    return {"id": id_, "label": id_, "title": id_, "group": "7", "value": 1,
            "shape": "dot" if type_ == "address" else "square", "type": type_}


def edge(from_, to, label=1.0, txid=None, height=7):
    return {"txid": txid if txid is not None else (to if from_.startswith("a") else from_),
            "from": from_, "to": to, "label": label, "arrows": "to", "blockheight": height}


def as_json(doc, keys):
    return {k: doc.get(k, default) for k, default in keys.items()}


def distances(edges, start, steps, forward):
    """Breadth-first distances from `start` (forward) or to it (backward), to depth `steps`."""
    ahead = {}
    for e in edges:
        u, v = (e["from"], e["to"]) if forward else (e["to"], e["from"])
        ahead.setdefault(u, []).append(v)
    dist, queue = {start: 0}, deque([start])
    while queue:
        u = queue.popleft()
        if dist[u] == steps:
            continue
        for v in ahead.get(u, []):
            if v not in dist:
                dist[v] = dist[u] + 1
                queue.append(v)
    return dist


def reference_paths(nodes, edges, from_, to, steps):
    """The answer as the definition states it, over documents in natural order."""
    d_from = distances(edges, from_, steps, forward=True)
    d_to = distances(edges, to, steps, forward=False)
    listed = [e for e in edges if e["from"] in d_from and e["to"] in d_to
              and d_from[e["from"]] + 1 + d_to[e["to"]] <= steps]
    listed.sort(key=lambda e: d_from[e["from"]])  # stable: natural order within one distance
    out_edges, keys = [], set()
    for e in listed:
        key = (e["from"], e["to"], e["label"], e["blockheight"])
        if key not in keys:
            keys.add(key)
            out_edges.append(as_json(e, EDGE_KEYS))
    stored = {}
    for n in nodes:
        stored.setdefault(n["id"], n)
    first = stored.get(from_)
    out_nodes = [as_json(first, NODE_KEYS) if first else dict(EMPTY_NODE)]
    seen = {from_}
    for e in out_edges:
        for end in (e["from"], e["to"]):
            if end not in seen:
                seen.add(end)
                if end in stored:
                    out_nodes.append(as_json(stored[end], NODE_KEYS))
    return {"nodes": out_nodes, "edges": out_edges or None}


class Api:
    def __init__(self, proc, base, store=None):
        self.proc = proc
        self.base = base
        self.store = store

    def get(self, path, **kwargs):
        r, lines = get_with_console(self.proc, self.base + path, **kwargs)
        sent = r.request.path_url  # as the client sent it: unreserved escapes ("%75") decoded
        assert r.status_code == 200, (path, r.status_code, r.text)
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.text.endswith("\n") and "\n" not in r.text[:-1]
        # The request filter's line first, the request log line with the URI as sent last.
        assert re.fullmatch(r"127\.0\.0\.1:\d+", lines[0]), lines
        assert re.fullmatch(rf"GET\t{re.escape(sent)}\tPath\t\S+", lines[-1][1]), lines
        return r.text, lines[1:-1]

    def paths(self, path):
        body, lines = self.get(path)
        return json.loads(body), lines


def serve(procs, tmp_path, nodes, edges, store=None, **config):
    store = store or start_docstore(procs)
    db = store.client()["chainflow"]
    if nodes:
        db.nodes.insert_many([dict(n) for n in nodes])
    if edges:
        db.edges.insert_many([dict(e) for e in edges])
    proc, base = serve_chainflow(procs, tmp_path / "run", chainflow_config(store=store, **config))
    proc.wait_for(r"webserver in port ")
    return Api(proc, base, store)


# Small graphs side by side in one store, each under names of its own.
GRAPHS = {
    # aC1 -> tC1 -> aC2 -> tC2 -> aC1: a cycle of four.
    "cycle": ([node("aC1"), node("aC2"), node("tC1"), node("tC2")],
              [edge("aC1", "tC1"), edge("tC1", "aC2"), edge("aC2", "tC2"), edge("tC2", "aC1")]),
    # aS pays tD1 and tD2, both pay aD; stored out of order.
    "diamond": ([node("aD"), node("tD2"), node("aS"), node("tD1")],
                [edge("tD2", "aD", 2.0), edge("aS", "tD1", 1.0), edge("tD1", "aD", 1.0), edge("aS", "tD2", 2.0)]),
    # aP1 reaches aP2 in two steps through tP1, and in four through tP2, aPm, tP3; aPm has no node.
    "two lengths": ([node("aP1"), node("aP2"), node("tP1"), node("tP2"), node("tP3")],
                    [edge("aP1", "tP2"), edge("tP2", "aPm"), edge("aPm", "tP3"), edge("tP3", "aP2"),
                     edge("aP1", "tP1"), edge("tP1", "aP2")]),
    # aR is paid and pays nobody; tR2 pays aR twice in one output, stored once per txid.
    "receiver": ([node("aR"), node("aR0"), node("tR")],
                 [edge("aR0", "tR"), edge("tR", "aR", 0.5), edge("tR", "aR", 0.5, txid="tRdup")]),
    # aL pays itself back in two steps; aL2 pays itself nothing.
    "loop": ([node("aL"), node("tL"), node("aL2")], [edge("aL", "tL"), edge("tL", "aL")]),
    # a chain of ten edges from aK0 to aK10.
    "chain": ([node(f"aK{i}") for i in range(11)], [edge(f"aK{i}", f"aK{i + 1}", height=i) for i in range(10)]),
}
NODES = [n for nodes, _ in GRAPHS.values() for n in nodes]
EDGES = [e for _, edges in GRAPHS.values() for e in edges]


def graph_edges(name, *indexes):
    return [as_json(GRAPHS[name][1][i], EDGE_KEYS) for i in indexes]


def node_json(id_):
    return as_json(node(id_), NODE_KEYS)


CASES = [
    # (path, edges as (graph, indexes), node ids, run-log lines)
    ("/path/aC1/aC2", ("cycle", 0, 1, 2, 3), ["aC1", "tC1", "aC2", "tC2"], []),  # around again: 6 steps
    ("/path/aC1/aC2?steps=5", ("cycle", 0, 1), ["aC1", "tC1", "aC2"], []),
    ("/path/aC1/aC2?steps=2", ("cycle", 0, 1), ["aC1", "tC1", "aC2"], []),
    ("/path/aC1/aC2?steps=1", None, ["aC1"], []),
    ("/path/aC2/aC1", ("cycle", 2, 3, 0, 1), ["aC2", "tC2", "aC1", "tC1"], []),
    ("/path/aS/aD", ("diamond", 1, 3, 0, 2), ["aS", "tD1", "tD2", "aD"], []),
    ("/path/tD1/aD", ("diamond", 2), ["tD1", "aD"], []),
    ("/path/aD/aS", None, ["aD"], []),
    ("/path/aP1/aP2", ("two lengths", 0, 4, 1, 5, 2, 3), ["aP1", "tP2", "tP1", "aP2", "tP3"], []),
    ("/path/aP1/aP2?steps=4", ("two lengths", 0, 4, 1, 5, 2, 3), ["aP1", "tP2", "tP1", "aP2", "tP3"], []),
    ("/path/aP1/aP2?steps=3", ("two lengths", 4, 5), ["aP1", "tP1", "aP2"], []),
    ("/path/aP1/aPm", ("two lengths", 0, 1), ["aP1", "tP2"], []),  # aPm has no node
    ("/path/aPm/aP2", ("two lengths", 2, 3), [""] + ["tP3", "aP2"], [("log", "not found")]),
    ("/path/aR/aR0", None, ["aR"], []),  # pays nobody
    ("/path/aR0/aR", ("receiver", 0, 1), ["aR0", "tR", "aR"], []),  # two documents, one edge
    ("/path/aNobody/aR", None, [""], [("log", "not found")]),
    ("/path/aR0/aNobody", None, ["aR0"], []),
    ("/path/aL/aL", ("loop", 0, 1), ["aL", "tL"], []),  # from equal to to: the cycles through it
    ("/path/aL/aL?steps=1", None, ["aL"], []),
    ("/path/aL2/aL2", None, ["aL2"], []),  # a walk of no edges lists none
    ("/path/Undefined/aR", None, [""], [("log", "not found")]),
    # The steps parameter: the chain needs ten.
    ("/path/aK0/aK10", None, ["aK0"], []),
    ("/path/aK0/aK10?steps=9", None, ["aK0"], []),
    ("/path/aK0/aK10?steps=10", ("chain", *range(10)), [f"aK{i}" for i in range(11)], []),
    ("/path/aK0/aK10?steps=65", ("chain", *range(10)), [f"aK{i}" for i in range(11)], []),
    ("/path/aK0/aK10?steps=0", None, ["aK0"], []),
    ("/path/aK0/aK10?steps=-1", None, ["aK0"], []),
    ("/path/aK0/aK10?steps=abc", None, ["aK0"], []),
    ("/path/aK0/aK8?steps=abc", ("chain", *range(8)), [f"aK{i}" for i in range(9)], []),
    ("/path/aK0/aK8", ("chain", *range(8)), [f"aK{i}" for i in range(9)], []),
    ("/path/aK0/aK8?steps=7", None, ["aK0"], []),
    ("/path/aK%30/aK8?other=1&steps=8", ("chain", *range(8)), [f"aK{i}" for i in range(9)], []),
]


def test_hand_made_graphs(procs, tmp_path):
    api = serve(procs, tmp_path, NODES, EDGES)
    for path, listed, node_ids, log in CASES:
        answer, lines = api.paths(path)
        expected_edges = graph_edges(listed[0], *listed[1:]) if listed else None
        expected = {"nodes": [node_json(i) if i else EMPTY_NODE for i in node_ids], "edges": expected_edges}
        assert answer == expected, path
        assert lines == log, path  # the search prints nothing; an unstored `from` costs one run-log line
        # The table agrees with the definition.
        m = re.fullmatch(r"/path/([^/]+)/([^/?]+)(?:\?(.*))?", path)
        query = dict(p.split("=") for p in (m.group(3) or "").split("&") if "=" in p)
        steps = query.get("steps", "")
        steps = min(int(steps), MOST_STEPS) if steps.isdigit() and int(steps) > 0 else DEFAULT_STEPS
        from_, to = (re.sub("%30", "0", v) for v in (m.group(1), m.group(2)))
        assert reference_paths(NODES, EDGES, from_, to, steps) == expected, path


def test_max_tree_edges_cuts_a_path_answer_as_it_cuts_a_tree(procs, tmp_path):
    import requests
    store = start_docstore(procs)
    db = store.client()["chainflow"]
    db.nodes.insert_many([dict(n) for n in NODES])
    db.edges.insert_many([dict(e) for e in EDGES])
    whole = reference_paths(NODES, EDGES, "aK0", "aK10", 10)
    for limit, listed in ((4, 4), (10, 10), (0, 10)):
        proc, base = serve_chainflow(procs, tmp_path / f"limit{limit}",
                                     dict(chainflow_config(store=store), maxTreeEdges=limit))
        proc.wait_for(r"webserver in port ")
        # The chain's heights rise along it, so the time-ordered answer is the same.
        for query in ("?steps=10", "?steps=10&order=time"):
            r = requests.get(base + "/path/aK0/aK10" + query, headers={"Origin": "http://example.test"}, timeout=30)
            answer = r.json()
            assert answer["edges"] == whole["edges"][:listed], (limit, query)
            assert answer["nodes"] == whole["nodes"][:listed + 1], (limit, query)  # the ends of the edges listed
            cut = listed < len(whole["edges"])
            assert r.headers.get("X-Tree-Truncated") == (str(limit) if cut else None), (limit, query)
            if cut:
                assert r.headers["Access-Control-Expose-Headers"] == "X-Tree-Truncated"
        if limit == 4:  # one run-log line for each of the two cut answers
            proc.wait_for(r"(?s)stopped at maxTreeEdges 4.*path from aK0 to aK10 stopped at maxTreeEdges 4")


def test_written_as_the_other_answers(procs, tmp_path):
    api = serve(procs, tmp_path, NODES, EDGES)
    body, _ = api.get("/path/aR0/aR")
    assert body.startswith('{"nodes":[{"id":"aR0","label":"aR0",') and '"label":0.5,"arrows":"to"' in body
    body, _ = api.get("/path/aR/aR0")
    assert body.endswith('"edges":null}\n')
    import requests
    r = requests.get(api.base + "/path/aR0/aR", headers={"Origin": "http://example.test"}, timeout=30)
    assert r.headers["Access-Control-Allow-Origin"] == "http://example.test"
    r = requests.get(api.base + "/path/aR0/aR/", allow_redirects=False, timeout=30)
    assert r.status_code == 301 and r.headers["Location"] == "/path/aR0/aR"
    for path in ("/path/aR0", "/path/aR0/aR/x", "/path/a%2Fb/aR"):
        assert requests.get(api.base + path, timeout=30).status_code == 404, path


def test_path_variables_are_percent_decoded(procs, tmp_path):
    """Sent byte for byte: an HTTP client library would decode these escapes itself."""
    api = serve(procs, tmp_path, NODES, EDGES)
    port = int(api.base.rsplit(":", 1)[1])
    expected, _ = api.get("/path/aR0/aR")
    for target, body in ((b"/path/%61R0/%61R", expected), (b"/path/%75ndefined/aR", "not valid address\n"),
                         (b"/path/aR0/%75ndefined?steps=2", "not valid address\n")):
        raw, _ = exchange(port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert raw.startswith(b"HTTP/1.1 200 ") and raw.endswith(body.encode()), (target, raw)
    api.proc.wait_for(r"GET\t/path/aR0/%75ndefined\?steps=2\tPath\t")


@pytest.mark.parametrize("path", ["/path/undefined/aR", "/path/aR0/undefined", "/path/%75ndefined/aR",
                                  "/path/undefined/undefined?steps=3"])
def test_undefined_is_not_a_valid_address(procs, tmp_path, path):
    api = serve(procs, tmp_path, NODES, EDGES)
    body, lines = api.get(path)
    assert body == "not valid address\n"
    assert lines == []


def test_refused_client_gets_the_refusal_line_only(procs, tmp_path):
    api = serve(procs, tmp_path, NODES, EDGES, blocked=["127.0.0.1"])
    body, lines = api.get("/path/aR0/aR")
    assert body == "ip not allowed to post images\n"
    assert lines == []


def random_graph(seed):
    """A store as a walk leaves it, with the rough edges of a real one: addresses without a node,
    outputs paid twice, edges equal but for their txid, cycles, self-payments."""
    rng = random.Random(seed)
    addresses = [f"a{i}" for i in range(16)]
    nodes = [node(a) for a in addresses if rng.random() < 0.8]
    edges = []
    for t in range(26):
        txid = f"t{t}"
        nodes.append(node(txid))
        for a in rng.sample(addresses, rng.randint(1, 2)):
            edges.append(edge(a, txid, rng.choice([0.5, 1e-8, 2.0, 0.0, -0.0]), txid, 100 + t))
        for a in rng.sample(addresses, rng.randint(1, 3)):
            e = edge(txid, a, rng.choice([0.5, 1e-8, 3.25]), txid, 100 + t)
            edges.append(e)
            if rng.random() < 0.15:
                edges.append(dict(e, txid=txid + "dup"))
    rng.shuffle(edges)
    rng.shuffle(nodes)
    return nodes, edges


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graphs_match_the_definition(procs, tmp_path, seed):
    nodes, edges = random_graph(seed)
    api = serve(procs, tmp_path, nodes, edges)
    rng = random.Random(seed * 7)
    values = [f"a{i}" for i in range(17)] + ["t1", "t5"]
    listed = 0
    for _ in range(60):
        from_, to = rng.choice(values), rng.choice(values)
        steps = rng.choice([None, 1, 2, 3, 4, 5, 6, 8, 12, 64])
        query = "" if steps is None else f"?steps={steps}"
        expected = reference_paths(nodes, edges, from_, to, steps or DEFAULT_STEPS)
        answer, _ = api.paths(f"/path/{from_}/{to}{query}")
        assert answer == expected, (from_, to, steps)
        listed += len(expected["edges"] or [])
    assert listed > 100  # the pairs did meet paths



@pytest.fixture
def tapped(procs):
    """docstore behind a relay that keeps the commands chainflow sends it."""
    tap = CommandTap(start_docstore(procs))
    yield tap
    tap.close()


def edge_reads(commands):
    """The finds of "edges" among `commands`."""
    return [c for c in commands if c.get("find") == "edges"]


def assert_read_through_the_index(commands, context):
    """Every find of edges by a set of values asks no order, so that a server answers it from the
    index on its key, and asks for the record ids that put the documents back in order."""
    reads = [c for c in edge_reads(commands) if any(isinstance(v, dict) and "$in" in v for v in c["filter"].values())]
    assert reads, context
    for c in reads:
        assert "sort" not in c and "hint" not in c, (context, c)
        assert c.get("showRecordId") is True, (context, c)


def test_levels_are_read_through_the_index(procs, tmp_path, tapped):
    """Each distance level reads the edges of its values unsorted, with record ids: where the
    server answers in the order of the index (by value), the answers stay in natural order."""
    api = serve(procs, tmp_path, NODES, EDGES, store=tapped)
    tapped.taken()
    for path, from_, to, steps in (("/path/aK0/aK8", "aK0", "aK8", 8), ("/path/aP1/aP2", "aP1", "aP2", 8),
                                   ("/path/aC1/aC2?steps=64", "aC1", "aC2", 64), ("/path/aS/aD", "aS", "aD", 8),
                                   ("/path/aNobody/aR", "aNobody", "aR", 8)):
        answer, _ = api.paths(path)
        assert answer == reference_paths(NODES, EDGES, from_, to, steps), path
        assert_read_through_the_index(tapped.taken(), path)


def test_a_level_of_more_values_than_one_query_carries(procs, tmp_path, tapped):
    """aH pays 10,001 transactions, each of which pays aE: the second level's values go in more
    than one query, and the edges of both levels come back in natural order, stored shuffled."""
    rng = random.Random(3)
    edges = [edge("aH", f"tH{i}", height=i % 7) for i in range(10_001)]
    edges += [edge(f"tH{i}", "aE", label=0.5, height=i % 5) for i in range(10_001)]
    rng.shuffle(edges)
    nodes = [node("aH"), node("aE"), node("tH17")]
    api = serve(procs, tmp_path, nodes, edges, store=tapped)
    tapped.taken()
    for path, from_, to, steps in (("/path/aH/aE", "aH", "aE", 8), ("/path/aH/aE?steps=2", "aH", "aE", 2),
                                   ("/path/aH/tH17?steps=1", "aH", "tH17", 1)):
        answer, _ = api.paths(path)
        assert answer == reference_paths(nodes, edges, from_, to, steps), path
        commands = tapped.taken()
        assert_read_through_the_index(commands, path)
        if steps == 2:  # aH's edges, then the 10,001 transactions' in two queries; aE's backward
            assert [len(c["filter"]["from"]["$in"]) for c in edge_reads(commands) if "from" in c["filter"]] == \
                   [1, 10_000, 1]
