"""Traces that follow time: "?order=time" on the four address tree routes and on /path. Exact
answers on small graphs made by hand, and a plain reference of the three definitions compared
answer for answer (edges, their order, nodes) over random graphs; every other value of "order"
leaves the answers as they are, byte for byte."""
import json
import random
import re

import pytest
from conftest import chainflow_config, get_with_console, serve_chainflow, start_docstore
from rawwire import CommandTap

NODE_KEYS = {"id": "", "label": "", "title": "", "group": "", "value": 0, "shape": "", "type": ""}
EDGE_KEYS = {"txid": "", "from": "", "to": "", "label": 0.0, "arrows": "", "blockheight": 0}
EMPTY_NODE = dict(NODE_KEYS)
ROUTE_LOG_NAMES = {"network": "AddressNetwork", "sankey": "AddressSankey", "downstream": "AddressDownstream",
                   "downstream-sankey": "AddressDownstreamSankey"}


def node(id_):
    type_ = "address" if id_.startswith("a") else "tx"
    return {"id": id_, "label": id_, "title": id_, "group": "7", "value": 1,
            "shape": "dot" if type_ == "address" else "square", "type": type_}


def edge(from_, to, height, label=1.0, txid=None):
    return {"txid": txid if txid is not None else (to if from_.startswith("a") else from_),
            "from": from_, "to": to, "label": label, "arrows": "to", "blockheight": height}


def as_json(doc, keys):
    return {k: doc.get(k, default) for k, default in keys.items()}


# --- the reference: the definitions as written, over (edge, position) pairs -----------------------

def positions(edges, start, steps, downstream):
    """For each edge index, the set of positions it takes on time-ordered walks of at most `steps`
    edges that start at `start` (downstream) or end at it (upstream, counted from its end)."""
    found = {}
    frontier = [(i, 1) for i, e in enumerate(edges) if e["from" if downstream else "to"] == start]
    while frontier:
        nxt = []
        for i, p in frontier:
            if p in found.setdefault(i, set()):
                continue
            found[i].add(p)
            if p == steps:
                continue
            e = edges[i]
            for j, f in enumerate(edges):
                if downstream and f["from"] == e["to"] and f["blockheight"] >= e["blockheight"]:
                    nxt.append((j, p + 1))
                if not downstream and f["to"] == e["from"] and f["blockheight"] <= e["blockheight"]:
                    nxt.append((j, p + 1))
        frontier = nxt
    return found


def listing(nodes, edges, first, order, ends):
    """The answer: edges by (k, natural order), each once by identity; nodes `first`'s node, then
    the stored node of each end `ends(edge)` gives, in order, each once."""
    out_edges, keys = [], set()
    for i, _ in sorted(order, key=lambda ik: (ik[1], ik[0])):
        e = edges[i]
        key = (e["from"], e["to"], e["label"], e["blockheight"])
        if key not in keys:
            keys.add(key)
            out_edges.append(as_json(e, EDGE_KEYS))
    return {"nodes": nodes_of(nodes, first, out_edges, ends), "edges": out_edges or None}


def nodes_of(nodes, first, out_edges, ends):
    stored = {}
    for n in nodes:
        stored.setdefault(n["id"], n)
    own = stored.get(first)
    out_nodes = [as_json(own, NODE_KEYS) if own else dict(EMPTY_NODE)]
    shown = {out_nodes[0]["id"]}
    for e in out_edges:
        for end in ends(e):
            if end in stored and end not in shown:
                shown.add(end)
                out_nodes.append(as_json(stored[end], NODE_KEYS))
    return out_nodes


def reference_tree(nodes, edges, address, steps, downstream, max_edges=0):
    """The tree and whether `max_edges` cut it. steps None: no limit, which a shortest walk (it
    repeats no edge) never needs beyond len(edges)."""
    far = (lambda e: [e["to"]]) if downstream else (lambda e: [e["from"]])
    found = positions(edges, address, steps or max(1, len(edges)), downstream)
    answer = listing(nodes, edges, address, [(i, min(p)) for i, p in found.items()], far)
    if max_edges and len(answer["edges"] or []) > max_edges:
        kept = answer["edges"][:max_edges]
        return {"nodes": nodes_of(nodes, address, kept, far), "edges": kept}, True
    return answer, False


def reference_path(nodes, edges, from_, to, steps):
    ahead = positions(edges, from_, steps, downstream=True)   # e at position a from `from`
    behind = positions(edges, to, steps, downstream=False)    # a walk of c edges from e to `to`
    order = []
    for i, at in ahead.items():
        fits = [a for a in at if any(a + c - 1 <= steps for c in behind.get(i, ()))]
        if fits:
            order.append((i, min(fits)))
    return listing(nodes, edges, from_, order, lambda e: [e["from"], e["to"]])


def reference_sankey(network):
    number, out_nodes, links = {}, [], []
    for n in network["nodes"]:
        number[n["id"]] = len(out_nodes)
        out_nodes.append({"node": len(out_nodes), "name": n["id"]})

    def of(id_):
        if id_ not in number:
            number[id_] = len(out_nodes)
            out_nodes.append({"node": len(out_nodes), "name": id_})
        return number[id_]
    for e in network["edges"] or []:
        source = of(e["from"])
        links.append({"source": source, "target": of(e["to"]), "value": e["label"]})
    return {"nodes": out_nodes, "links": links or None}


# --- the server ---------------------------------------------------------------------------------

class Api:
    def __init__(self, proc, base, store=None):
        self.proc = proc
        self.base = base
        self.store = store

    def get(self, path, route):
        r, lines = get_with_console(self.proc, self.base + path)
        assert r.status_code == 200, (path, r.status_code, r.text)
        assert r.text.endswith("\n") and "\n" not in r.text[:-1]
        assert re.fullmatch(r"127\.0\.0\.1:\d+", lines[0]), lines
        assert re.fullmatch(rf"GET\t{re.escape(r.request.path_url)}\t{route}\t\S+", lines[-1][1]), lines
        return r, lines[1:-1]

    def tree(self, route, address, query):
        r, lines = self.get(f"/address/{route}/{address}?{query}", ROUTE_LOG_NAMES[route])
        return json.loads(r.text), lines, r

    def path(self, from_, to, query):
        r, lines = self.get(f"/path/{from_}/{to}?{query}", "Path")
        return json.loads(r.text), lines


def serve(procs, tmp_path, nodes, edges, blocked=(), store=None, **settings):
    store = store or start_docstore(procs)
    db = store.client()["chainflow"]
    if nodes:
        db.nodes.insert_many([dict(n) for n in nodes])
    if edges:
        db.edges.insert_many([dict(e) for e in edges])
    proc, base = serve_chainflow(procs, tmp_path / "run", dict(chainflow_config(store=store, blocked=blocked), **settings))
    proc.wait_for(r"webserver in port ")
    return Api(proc, base, store)


# --- graphs made by hand ------------------------------------------------------------------------

GRAPHS = {
    # aB pays tB1 in block 5, which pays aB1; aB1 spends in tB2 in block 3 (back in time: left
    # out) and in tB3 in block 7.
    "back in time": [edge("aB", "tB1", 5), edge("tB1", "aB1", 5), edge("aB1", "tB2", 3),
                     edge("tB2", "aB2", 3), edge("aB1", "tB3", 7), edge("tB3", "aB3", 7)],
    # aW reaches aW1 at block 9 in one step and at block 3 in two (through aWm): aW1's edge of
    # block 5 joins at step 3, its edge of block 10 at step 2. aWz, reached at step 2, pays aWq
    # at step 3, stored after aW1's edge of block 5, which was read a step earlier: step 3 is in
    # natural order across both.
    "earlier later": [edge("aW", "aW1", 9), edge("aW", "aWm", 2), edge("aWm", "aW1", 3),
                      edge("aW1", "aWz", 10), edge("aW1", "aWw", 5), edge("aWz", "aWq", 11)],
    # aC -> tC -> aC2 -> tC2 -> aC, all in block 4: one block's flows follow each other.
    "same block cycle": [edge("aC", "tC", 4), edge("tC", "aC2", 4), edge("aC2", "tC2", 4),
                         edge("tC2", "aC", 4)],
    # aD -> tD in block 5, tD -> aD in block 3: no time-ordered cycle.
    "backward cycle": [edge("aD", "tD", 5), edge("tD", "aD", 3)],
    # a chain aK0 -> aK1 -> ... -> aK4, heights rising; aK2 also paid aK9 earlier than it was paid.
    "chain": [edge(f"aK{i}", f"aK{i + 1}", 10 + i) for i in range(4)] + [edge("aK2", "aK9", 1)],
}
EDGES = [e for edges in GRAPHS.values() for e in edges]
NODES = [node(v) for v in sorted({e[k] for e in EDGES for k in ("from", "to")}) if v != "aWq"]


def graph_edges(name, *indexes):
    return [as_json(GRAPHS[name][i], EDGE_KEYS) for i in indexes]


CASES = [
    # (route, address or (from, to), steps, edges as (graph, indexes), node ids)
    ("downstream", "aB", None, ("back in time", 0, 1, 4, 5), ["aB", "tB1", "aB1", "tB3", "aB3"]),
    ("network", "aB3", None, ("back in time", 5, 4, 1, 0), ["aB3", "tB3", "aB1", "tB1", "aB"]),
    ("network", "aB2", None, ("back in time", 3, 2), ["aB2", "tB2", "aB1"]),  # tB1 paid aB1 too late
    ("downstream", "aW", 1, ("earlier later", 0, 1), ["aW", "aW1", "aWm"]),
    ("downstream", "aW", 2, ("earlier later", 0, 1, 2, 3), ["aW", "aW1", "aWm", "aWz"]),
    ("downstream", "aW", 3, ("earlier later", 0, 1, 2, 3, 4, 5), ["aW", "aW1", "aWm", "aWz", "aWw"]),
    ("downstream", "aW", None, ("earlier later", 0, 1, 2, 3, 4, 5), ["aW", "aW1", "aWm", "aWz", "aWw"]),
    ("network", "aWw", None, ("earlier later", 4, 2, 1), ["aWw", "aW1", "aWm", "aW"]),  # not aW -> aW1 at 9
    ("downstream", "aC", None, ("same block cycle", 0, 1, 2, 3), ["aC", "tC", "aC2", "tC2"]),
    ("network", "aC", 2, ("same block cycle", 3, 2), ["aC", "tC2", "aC2"]),
    ("downstream", "aD", None, ("backward cycle", 0), ["aD", "tD"]),
    ("network", "aD", None, ("backward cycle", 1), ["aD", "tD"]),
    ("downstream", "aK0", 1, ("chain", 0), ["aK0", "aK1"]),
    ("downstream", "aK0", 2, ("chain", 0, 1), ["aK0", "aK1", "aK2"]),
    ("downstream", "aK0", 3, ("chain", 0, 1, 2), ["aK0", "aK1", "aK2", "aK3"]),
    ("downstream", "aK1", None, ("chain", 1, 2, 3), ["aK1", "aK2", "aK3", "aK4"]),
    ("network", "aK9", None, ("chain", 4), ["aK9", "aK2"]),
    ("downstream", "aNobody", None, None, [""]),
    ("path", ("aK0", "aK4"), 3, None, ["aK0"]),
    ("path", ("aK0", "aK4"), 4, ("chain", 0, 1, 2, 3), ["aK0", "aK1", "aK2", "aK3", "aK4"]),
    ("path", ("aK0", "aK9"), None, None, ["aK0"]),  # aK2 paid aK9 before it was paid
    ("path", ("aC", "aC"), None, ("same block cycle", 0, 1, 2, 3), ["aC", "tC", "aC2", "tC2"]),
    ("path", ("aC", "aC"), 3, None, ["aC"]),
    ("path", ("aD", "aD"), None, None, ["aD"]),
    ("path", ("aW", "aWw"), None, ("earlier later", 1, 2, 4), ["aW", "aWm", "aW1", "aWw"]),
    ("path", ("aW", "aWq"), None, ("earlier later", 0, 1, 2, 3, 5), ["aW", "aW1", "aWm", "aWz"]),  # aWq: no node
    ("path", ("aW", "aWq"), 3, ("earlier later", 0, 3, 5), ["aW", "aW1", "aWz"]),
]


def test_hand_made_graphs(procs, tmp_path):
    api = serve(procs, tmp_path, NODES, EDGES)
    for route, where, steps, listed, node_ids in CASES:
        query = "order=time" + (f"&steps={steps}" if steps else "")
        expected = {"nodes": [as_json(node(i), NODE_KEYS) if i else EMPTY_NODE for i in node_ids],
                    "edges": graph_edges(listed[0], *listed[1:]) if listed else None}
        if route == "path":
            answer, lines = api.path(*where, query)
            assert answer == expected, (route, where, steps)
            assert reference_path(NODES, EDGES, *where, steps or 8) == expected, (where, steps)
        else:
            answer, lines, _ = api.tree(route, where, query)
            assert answer == expected, (route, where, steps)
            reference, _ = reference_tree(NODES, EDGES, where, steps, downstream=route == "downstream")
            assert reference == expected, (route, where, steps)
            sankey_route = "sankey" if route == "network" else "downstream-sankey"
            sankey, sankey_lines, _ = api.tree(sankey_route, where, query)
            assert sankey == reference_sankey(expected), (sankey_route, where, steps)
            assert sankey_lines == lines
        # Nothing on the console: only an address without a node costs its run-log line.
        assert lines == ([("log", "not found")] if node_ids == [""] else []), (route, where, steps)


def test_any_other_order_is_the_answer_as_stored(procs, tmp_path):
    import requests
    api = serve(procs, tmp_path, NODES, EDGES)
    for path in ("/address/network/aB3", "/address/sankey/aB2", "/address/downstream/aW?steps=2",
                 "/address/downstream-sankey/aW", "/path/aK0/aK9"):
        joiner = "&" if "?" in path else "?"
        plain = requests.get(api.base + path, timeout=30)
        for order in ("Time", "time2", "", "tree", "time%20"):
            other = requests.get(f"{api.base}{path}{joiner}order={order}", timeout=30)
            assert other.content == plain.content, (path, order)
        # The first "order" counts.
        assert requests.get(f"{api.base}{path}{joiner}order=x&order=time", timeout=30).content == plain.content
        timed = requests.get(f"{api.base}{path}{joiner}order=time&order=x", timeout=30)
        assert timed.content != plain.content, path  # the graphs have flows that go back in time
    # undefined, the request filter and CORS as for every answer.
    for path in ("/address/network/undefined?order=time", "/address/downstream-sankey/%75ndefined?order=time",
                 "/path/undefined/aK0?order=time"):
        assert requests.get(api.base + path, timeout=30).text == "not valid address\n"
    r = requests.get(api.base + "/address/sankey/aB3?order=time", headers={"Origin": "http://page"}, timeout=30)
    assert r.headers["Access-Control-Allow-Origin"] == "http://page"


def test_refused_client_gets_the_refusal_line_only(procs, tmp_path):
    api = serve(procs, tmp_path, NODES, EDGES, blocked=["127.0.0.1"])
    for path, route in (("/address/downstream/aW?order=time", "AddressDownstream"),
                        ("/path/aW/aWw?order=time", "Path")):
        r, lines = get_with_console(api.proc, api.base + path)
        assert r.text == "ip not allowed to post images\n"
        assert lines[1:-1] == []


def random_graph(seed, values=12, count=40):
    """Flows among a few values at a few heights, so that walks meet each other in one block, go
    back in time, repeat edges but for their txid, and go round; some values have no node."""
    rng = random.Random(seed)
    names = [f"a{i}" for i in range(values)]
    nodes = [node(v) for v in names if rng.random() < 0.8]
    edges = []
    for t in range(count):
        e = edge(rng.choice(names), rng.choice(names), rng.randint(1, 6), rng.choice([0.5, 1e-8, 2.0, 0.0]),
                 f"t{t}")
        edges.append(e)
        if rng.random() < 0.1:
            edges.append(dict(e, txid=f"t{t}dup"))
    rng.shuffle(nodes)
    return nodes, edges


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_graphs_match_the_definitions(procs, tmp_path, seed):
    nodes, edges = random_graph(seed)
    api = serve(procs, tmp_path, nodes, edges)
    listed = pruned = 0
    for value in [f"a{i}" for i in range(12)]:
        for steps in (1, 2, 3, 4, 5, 6, None):
            query = "order=time" + (f"&steps={steps}" if steps else "")
            for route in ("downstream", "network"):
                expected, _ = reference_tree(nodes, edges, value, steps, downstream=route == "downstream")
                answer, lines, _ = api.tree(route, value, query)
                assert answer == expected, (route, value, steps)
                listed += len(expected["edges"] or [])
            if steps is None:
                expected = reference_tree(nodes, edges, value, None, downstream=False)[0]
                sankey, _, _ = api.tree("sankey", value, query)
                assert sankey == reference_sankey(expected), value
                untimed = json.loads(api.get(f"/address/downstream/{value}", "AddressDownstream")[0].text)
                timed = reference_tree(nodes, edges, value, None, downstream=True)[0]
                pruned += len(timed["edges"] or []) < len(untimed["edges"] or [])
    rng = random.Random(seed)
    for _ in range(60):
        from_, to = f"a{rng.randrange(12)}", f"a{rng.randrange(12)}"
        steps = rng.choice([1, 2, 3, 4, 5, 6, None, 64])
        query = "order=time" + (f"&steps={steps}" if steps else "")
        answer, lines = api.path(from_, to, query)
        assert answer == reference_path(nodes, edges, from_, to, steps or 8), (from_, to, steps)
    assert listed > 200 and pruned > 0  # the graphs do have flows, and flows back in time


def test_budget_cuts_a_time_ordered_tree(procs, tmp_path):
    nodes, edges = random_graph(5)
    api = serve(procs, tmp_path, nodes, edges, maxTreeEdges=3)
    cut = 0
    for value in [f"a{i}" for i in range(12)]:
        for route, downstream in (("downstream", True), ("network", False)):
            expected, truncated = reference_tree(nodes, edges, value, None, downstream, max_edges=3)
            answer, lines, r = api.tree(route, value, "order=time")
            assert answer == expected, (route, value)
            if truncated:
                cut += 1
                assert r.headers["X-Tree-Truncated"] == "3"
                assert r.headers["Access-Control-Expose-Headers"] == "X-Tree-Truncated"
                direction = "downstream" if downstream else "upstream"
                assert lines[-1] == ("log", f"{direction} tree of {value} stopped at maxTreeEdges 3")
            else:
                assert "X-Tree-Truncated" not in r.headers
    assert cut > 3



@pytest.fixture
def tapped(procs):
    """docstore behind a relay that keeps the commands chainflow sends it."""
    tap = CommandTap(start_docstore(procs))
    yield tap
    tap.close()


def test_steps_of_several_values_are_put_in_order_through_the_index(procs, tmp_path, tapped):
    """A step whose edges come from several values is put in natural order from a read of their
    edges by value, unsorted, with record ids: no find of edges asks the server for an order,
    and the answers are the definition's."""
    api = serve(procs, tmp_path, NODES, EDGES, store=tapped)
    tapped.taken()
    ordered = 0
    for route, value, steps, downstream in (("downstream", "aW", 3, True), ("downstream", "aW", None, True),
                                            ("network", "aB3", None, False), ("downstream", "aK0", None, True)):
        answer, _, _ = api.tree(route, value, "order=time" + (f"&steps={steps}" if steps else ""))
        assert answer == reference_tree(NODES, EDGES, value, steps, downstream)[0], (route, value, steps)
        reads = [c for c in tapped.taken() if c.get("find") == "edges"]
        assert reads and all("sort" not in c for c in reads), (route, value, reads)
        ordered += sum(c.get("showRecordId") is True for c in reads)
    for from_, to in (("aW", "aWq"), ("aK0", "aK4"), ("aC", "aC")):
        answer, _ = api.path(from_, to, "order=time")
        assert answer == reference_path(NODES, EDGES, from_, to, 8), (from_, to)
        reads = [c for c in tapped.taken() if c.get("find") == "edges"]
        assert reads and all("sort" not in c for c in reads), (from_, to, reads)
        ordered += sum(c.get("showRecordId") is True for c in reads)
    assert ordered > 0  # the steps of several values were put in order, by record id
