"""The upstream address tree through "/address/network/{address}" and "/address/sankey/{address}":
the graph gathered, the console trace line for line, the run-log lines, and the Sankey numbering."""
import json
import math
import random
import re

import pytest
from conftest import chainflow_config, get_with_console, run_log_messages, serve_chainflow, start_docstore

NODE_KEYS = {"id": "", "label": "", "title": "", "group": "", "value": 0, "shape": "", "type": ""}
EDGE_KEYS = {"txid": "", "from": "", "to": "", "label": 0.0, "arrows": "", "blockheight": 0}
EMPTY_NODE = dict(NODE_KEYS)


def node(id_, type_="address", group="170"):
    return {"id": id_, "label": id_, "title": id_, "group": group, "value": 1,
            "shape": "dot" if type_ == "address" else "square", "type": type_}


def edge(from_, to, label, txid=None, height=170):
    return {"txid": txid if txid is not None else (to if from_.startswith("a") else from_),
            "from": from_, "to": to, "label": label, "arrows": "to", "blockheight": height}


def as_json(doc, keys):
    """A stored document as chainflow writes it: every field in order, missing ones empty."""
    return {k: doc.get(k, default) for k, default in keys.items()}


class ReferenceWalk:
    """The tree walk as the documented algorithm states it, recursion and merge included, over
    documents in natural order. Gives the tree and the console trace, run-log lines as ("log", text)."""

    def __init__(self, nodes, edges):
        self.nodes = nodes
        self.edges = edges
        self.trace = []

    @staticmethod
    def edge_in(edges, e):
        return edges is not None and any(x["from"] == e["from"] and x["to"] == e["to"] and x["label"] == e["label"]
                                         and x["blockheight"] == e["blockheight"] for x in edges)

    @staticmethod
    def node_in(nodes, n):
        return nodes is not None and any(x["id"] == n["id"] for x in nodes)

    def up_tree(self, address, network):
        nodes, edges = network
        nodes = list(nodes) if nodes is not None else None
        edges = list(edges) if edges is not None else None
        found = next((n for n in self.nodes if n["id"] == address), None)
        if found is None:
            self.trace.append(("log", "not found"))
        n = as_json(found, NODE_KEYS) if found else dict(EMPTY_NODE)
        if not self.node_in(nodes, n):
            nodes = (nodes or []) + [n]
        for e in [as_json(x, EDGE_KEYS) for x in self.edges if x["to"] == address]:
            if not self.edge_in(edges, e):
                edges = (edges or []) + [e]
            up = next((x for x in self.edges if x["to"] == e["from"]), None)
            end_branch = up is None
            if end_branch:
                self.trace += [("log", "not found"), "not found"]
            up = as_json(up, EDGE_KEYS) if up else dict(EDGE_KEYS)
            self.trace += [f"{e['from']} - {e['to']}", str(end_branch).lower()]
            gathered = self.edge_in(edges, up)
            self.trace.append(str(gathered).lower())
            if not gathered and not end_branch:
                up_nodes, up_edges = self.up_tree(e["from"], (nodes, edges))
                for x in up_nodes or []:
                    if not self.node_in(nodes, x):
                        nodes.append(x)
                for x in up_edges or []:
                    if not self.edge_in(edges, x):
                        edges = (edges or []) + [x]
        return nodes, edges

    def tree(self, address):
        nodes, edges = self.up_tree(address, (None, None))
        return {"nodes": nodes, "edges": edges}


def reference_sankey(tree):
    """Sankey data with every edge end that names no tree node numbered after the tree's nodes."""
    numbers, nodes = {}, []
    for i, n in enumerate(tree["nodes"] or []):
        nodes.append({"node": i, "name": n["id"]})
        numbers[n["id"]] = i

    def number(v):
        if v not in numbers:
            numbers[v] = len(nodes)
            nodes.append({"node": len(nodes), "name": v})
        return numbers[v]

    links = None
    for e in tree["edges"] or []:
        source, target = number(e["from"]), number(e["to"])
        links = (links or []) + [{"source": source, "target": target, "value": e["label"]}]
    return {"nodes": nodes or None, "links": links}


class Api:
    """chainflow serving one docstore database; each call gives the body and what the request
    printed on the console."""

    def __init__(self, proc, base):
        self.proc = proc
        self.base = base

    def get(self, path):
        r, lines = get_with_console(self.proc, self.base + path)
        assert r.status_code == 200, (path, r.status_code, r.text)
        return r.text, lines

    def walk(self, path):
        """The body as JSON and the trace: the console lines between the request filter's line and
        the request log line."""
        body, lines = self.get(path)
        assert re.fullmatch(r"127\.0\.0\.1:\d+", lines[0]), lines
        route = "AddressNetwork" if "/network/" in path else "AddressSankey"
        last = lines[-1]
        assert isinstance(last, tuple) and re.fullmatch(rf"GET\t{re.escape(path)}\t{route}\t\S+", last[1]), lines
        assert body.endswith("\n") and "\n" not in body[:-1]
        return json.loads(body), lines[1:-1]


@pytest.fixture
def store(procs):
    return start_docstore(procs)


def serve(procs, tmp_path, store, nodes=(), edges=()):
    db = store.client()["chainflow"]
    if nodes:
        db.nodes.insert_many([dict(n) for n in nodes])
    if edges:
        db.edges.insert_many([dict(e) for e in edges])
    proc, base = serve_chainflow(procs, tmp_path / "run", chainflow_config(store=store))
    proc.wait_for(r"webserver in port ")  # written by the web server's own task: not in a request's lines
    return Api(proc, base)


# The documented example: A was paid by T, whose only input B has nothing flowing into it.
EXAMPLE_NODES = [node("aA"), node("tT", "tx")]
EXAMPLE_EDGES = [edge("tT", "aA", 0.5), edge("aB", "tT", 1e-8)]


def test_documented_example_tree_trace_and_run_log(procs, tmp_path, store):
    api = serve(procs, tmp_path, store, EXAMPLE_NODES, EXAMPLE_EDGES)
    log_before = len(run_log_messages(api.proc.stdout))
    tree, trace = api.walk("/address/network/aA")
    assert tree == {"nodes": [as_json(n, NODE_KEYS) for n in EXAMPLE_NODES],
                    "edges": [as_json(e, EDGE_KEYS) for e in EXAMPLE_EDGES]}
    assert trace == ["tT - aA", "false", "false",
                     ("log", "not found"), "not found", "aB - tT", "true", "false"]
    # The run log (console and file alike) got the failed upward check of aB, then the request line.
    file_text = next((tmp_path / "run" / "logs").glob("log-*.log")).read_text()
    messages = run_log_messages(file_text)[log_before:]
    assert messages[0] == "not found" and messages[1].startswith("GET\t/address/network/aA\tAddressNetwork\t")
    assert len(messages) == 2

    sankey, trace = api.walk("/address/sankey/aA")
    assert trace[-2:] == ["network generated", "Sankey generated"]
    # aB is in no tree node: it gets node 2 of its own instead of the address's number 0.
    assert sankey == {"nodes": [{"node": 0, "name": "aA"}, {"node": 1, "name": "tT"}, {"node": 2, "name": "aB"}],
                      "links": [{"source": 1, "target": 0, "value": 0.5}, {"source": 2, "target": 1, "value": 1e-8}]}
    body, _ = api.get("/address/sankey/aA")
    assert '"value":0.5}' in body and '"value":1e-8}' in body


CASES = {
    # name: (nodes, edges, address, tree edges as indexes into edges, trace)
    "cycle ends where the address's first incoming edge is gathered": (
        [node("aA"), node("aB"), node("t1", "tx"), node("t2", "tx")],
        [edge("t1", "aA", 1), edge("aB", "t1", 1), edge("t2", "aB", 2), edge("aA", "t2", 2)],
        "aA", [0, 1, 2, 3],
        ["t1 - aA", "false", "false", "aB - t1", "false", "false", "t2 - aB", "false", "false",
         "aA - t2", "false", "true"]),
    "two edges that differ only in txid appear once": (
        [node("aA")],
        [edge("tT", "aA", 3, txid="x"), edge("tT", "aA", 3, txid="y")],
        "aA", [0],
        [("log", "not found"), "not found", "tT - aA", "true", "false",
         ("log", "not found"), "not found", "tT - aA", "true", "false"]),
    "two outputs of one transaction: both edges, the transaction walked once": (
        [node("aA"), node("tT", "tx")],
        [edge("tT", "aA", 1), edge("tT", "aA", 2), edge("aB", "tT", 3)],
        "aA", [0, 2, 1],
        ["tT - aA", "false", "false", ("log", "not found"), "not found", "aB - tT", "true", "false",
         "tT - aA", "false", "true"]),
    "0 and -0 are one label": (
        [node("aA")],
        [edge("tT", "aA", 0.0), edge("tT", "aA", -0.0)],
        "aA", [0],
        [("log", "not found"), "not found", "tT - aA", "true", "false"] * 2),
    "labels one bit apart are two edges": (
        [node("aA")],
        [edge("tT", "aA", 0.1), edge("tT", "aA", math.nextafter(0.1, 1.0))],
        "aA", [0, 1],
        [("log", "not found"), "not found", "tT - aA", "true", "false"] * 2),
    "an address without a node or edges": (
        [], [], "aNobody", [], [("log", "not found")]),
}


@pytest.mark.parametrize("name", CASES)
def test_tree_cases(procs, tmp_path, store, name):
    nodes, edges, address, gathered, trace = CASES[name]
    api = serve(procs, tmp_path, store, nodes, edges)
    reference = ReferenceWalk(nodes, edges)
    expected = reference.tree(address)
    assert reference.trace == trace  # the table agrees with the documented algorithm
    assert expected["edges"] == ([as_json(edges[i], EDGE_KEYS) for i in gathered] or None)

    tree, got_trace = api.walk(f"/address/network/{address}")
    assert tree == expected
    assert got_trace == trace
    sankey, got_trace = api.walk(f"/address/sankey/{address}")
    assert sankey == reference_sankey(expected)
    assert got_trace == trace + ["network generated", "Sankey generated"]


def test_unknown_address_answers_one_empty_node(procs, tmp_path, store):
    api = serve(procs, tmp_path, store, EXAMPLE_NODES, EXAMPLE_EDGES)
    for address in ("Undefined", "undefined2"):  # walked like any address
        tree, trace = api.walk(f"/address/network/{address}")
        assert tree == {"nodes": [EMPTY_NODE], "edges": None}
        assert trace == [("log", "not found")]
        sankey, trace = api.walk(f"/address/sankey/{address}")
        assert sankey == {"nodes": [{"node": 0, "name": ""}], "links": None}
        assert trace == [("log", "not found"), "network generated", "Sankey generated"]


@pytest.mark.parametrize("path", ["/address/network/undefined", "/address/sankey/undefined",
                                  "/address/sankey/%75ndefined", "/address/network/%75ndefined"])
def test_undefined_is_not_a_valid_address(procs, tmp_path, store, path):
    api = serve(procs, tmp_path, store, EXAMPLE_NODES, EXAMPLE_EDGES)
    body, lines = api.get(path)
    assert body == "not valid address\n"
    # Only the request filter's line and the request log: no walk, no lookup.
    assert len(lines) == 2 and re.fullmatch(r"127\.0\.0\.1:\d+", lines[0]) and lines[1][0] == "log"


def random_graph(seed):
    """A store as a walk leaves it, with the rough edges a real one has: addresses without a
    node, outputs paid twice by one transaction, edges equal but for their txid, cycles."""
    rng = random.Random(seed)
    addresses = [f"a{i}" for i in range(14)]
    nodes, edges = [], []
    for a in addresses:
        if rng.random() < 0.8:
            nodes.append(node(a))
    for t in range(22):
        txid = f"t{t}"
        nodes.append(node(txid, "tx"))
        height = 100 + t
        for a in rng.sample(addresses, rng.randint(1, 3)):
            edges.append(edge(a, txid, rng.choice([0.5, 1e-8, 2.0, 0.0, -0.0]), txid, height))
        for a in rng.sample(addresses, rng.randint(1, 3)):
            e = edge(txid, a, rng.choice([0.5, 1e-8, 3.25]), txid, height)
            edges.append(e)
            if rng.random() < 0.15:
                edges.append(dict(e, txid=txid + "dup"))
    rng.shuffle(edges)
    return nodes, edges


@pytest.mark.parametrize("seed", [1, 2])
def test_random_graphs_match_the_documented_walk(procs, tmp_path, store, seed):
    nodes, edges = random_graph(seed)
    api = serve(procs, tmp_path, store, nodes, edges)
    for address in [f"a{i}" for i in range(14)] + ["t3", "t9"]:
        reference = ReferenceWalk(nodes, edges)
        expected = reference.tree(address)
        tree, trace = api.walk(f"/address/network/{address}")
        assert tree == expected, address
        assert trace == reference.trace, address
        sankey, _ = api.walk(f"/address/sankey/{address}")
        assert sankey == reference_sankey(expected), address


def test_deep_chain_is_walked_to_its_end(procs, tmp_path, store):
    """A chain far deeper than a call stack of one frame per step would bear."""
    steps = 6000
    values = [f"a{i // 2}" if i % 2 == 0 else f"t{i // 2}" for i in range(steps + 1)]
    edges = [edge(values[i + 1], values[i], 1.0, height=i) for i in range(steps)]
    api = serve(procs, tmp_path, store, [node(v) for v in values], edges)
    body, lines = api.get("/address/network/a0")
    tree = json.loads(body)
    assert [n["id"] for n in tree["nodes"]] == values[:-1]  # the last source has nothing above it
    assert [e["from"] for e in tree["edges"]] == values[1:]
    assert lines.count("not found") == 1


def test_documents_that_cannot_be_read_end_their_reads(procs, tmp_path, store):
    """A stored value of the wrong type ends the read it is met in: the walk logs that error and
    goes on with what was read before it, and the process keeps serving."""
    nodes = [node("aA"), dict(node("tT", "tx"), value="x")]
    edges = [edge("tT", "aA", 1.0), edge("aB", "tT", 1.0), edge("tU", "aA", 1.0), edge("tV", "aA", 2.0)]
    edges[1]["label"] = edges[2]["label"] = "bad"
    api = serve(procs, tmp_path, store, nodes, edges)
    bad_label = ("log", 'stored value of "label" cannot be read as a number')

    tree, trace = api.walk("/address/network/aA")
    assert tree == {"nodes": [as_json(nodes[0], NODE_KEYS)], "edges": [as_json(edges[0], EDGE_KEYS)]}
    # The read of the edges into aA stops at tU's; the upward check of tT fails on aB's.
    assert trace == [bad_label, bad_label, "not found", "tT - aA", "true", "false"]

    tree, trace = api.walk("/address/network/tT")
    assert tree == {"nodes": [EMPTY_NODE], "edges": None}
    assert trace == [("log", 'stored value of "value" cannot be read as an integer'), bad_label]
