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
    documents in natural order. Gives the tree and the console trace, run-log lines as ("log", text).
    Downstream it is the mirror walk: a step reads the edges from its value and steps on into their
    targets. `steps`: a step of that depth (the address's own is 1) does not step on. `max_edges`:
    the walk stops where it would gather one edge more."""

    def __init__(self, nodes, edges, downstream=False, steps=None, max_edges=None):
        self.nodes = nodes
        self.edges = edges
        self.trace = []
        self.near, self.far = ("from", "to") if downstream else ("to", "from")
        self.steps = steps
        self.max_edges = max_edges
        self.stopped = False

    @staticmethod
    def edge_in(edges, e):
        return edges is not None and any(x["from"] == e["from"] and x["to"] == e["to"] and x["label"] == e["label"]
                                         and x["blockheight"] == e["blockheight"] for x in edges)

    @staticmethod
    def node_in(nodes, n):
        return nodes is not None and any(x["id"] == n["id"] for x in nodes)

    def up_tree(self, address, network, depth=1):
        nodes, edges = network
        nodes = list(nodes) if nodes is not None else None
        edges = list(edges) if edges is not None else None
        found = next((n for n in self.nodes if n["id"] == address), None)
        if found is None:
            self.trace.append(("log", "not found"))
        n = as_json(found, NODE_KEYS) if found else dict(EMPTY_NODE)
        if not self.node_in(nodes, n):
            nodes = (nodes or []) + [n]
        for e in [as_json(x, EDGE_KEYS) for x in self.edges if x[self.near] == address]:
            if not self.edge_in(edges, e):
                if self.max_edges is not None and len(edges or []) >= self.max_edges:
                    self.stopped = True
                    return nodes, edges
                edges = (edges or []) + [e]
            up = next((x for x in self.edges if x[self.near] == e[self.far]), None)
            end_branch = up is None
            if end_branch:
                self.trace += [("log", "not found"), "not found"]
            up = as_json(up, EDGE_KEYS) if up else dict(EDGE_KEYS)
            self.trace += [f"{e['from']} - {e['to']}", str(end_branch).lower()]
            gathered = self.edge_in(edges, up)
            self.trace.append(str(gathered).lower())
            if not gathered and not end_branch and (self.steps is None or depth < self.steps):
                up_nodes, up_edges = self.up_tree(e[self.far], (nodes, edges), depth + 1)
                for x in up_nodes or []:
                    if not self.node_in(nodes, x):
                        nodes.append(x)
                for x in up_edges or []:
                    if not self.edge_in(edges, x):
                        edges = (edges or []) + [x]
                if self.stopped:
                    return nodes, edges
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


ROUTES = {"network": "AddressNetwork", "sankey": "AddressSankey", "downstream": "AddressDownstream",
          "downstream-sankey": "AddressDownstreamSankey"}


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
        route = ROUTES[path.split("/")[2]]
        last = lines[-1]
        assert isinstance(last, tuple) and re.fullmatch(rf"GET\t{re.escape(path)}\t{route}\t\S+", last[1]), lines
        assert body.endswith("\n") and "\n" not in body[:-1]
        return json.loads(body), lines[1:-1]


@pytest.fixture
def store(procs):
    return start_docstore(procs)


def serve(procs, tmp_path, store, nodes=(), edges=(), **settings):
    db = store.client()["chainflow"]
    if nodes:
        db.nodes.insert_many([dict(n) for n in nodes])
    if edges:
        db.edges.insert_many([dict(e) for e in edges])
    proc, base = serve_chainflow(procs, tmp_path / "run", dict(chainflow_config(store=store), **settings))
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


def test_trace_and_failed_reads_are_cut_at_max_trace_lines(procs, tmp_path, store):
    """Past maxTraceLines a tree prints one line with the count of the trace lines it withheld, and
    one run-log line with the count of the failed reads it did not log; the answer is the same."""
    nodes = [node("aA"), dict(node("tT", "tx"), value="x")]
    edges = [edge("tT", "aA", 1.0), edge("aB", "tT", 1.0), edge("tU", "aA", 1.0), edge("tV", "aA", 2.0)]
    edges[1]["label"] = edges[2]["label"] = "bad"
    bad_label = ("log", 'stored value of "label" cannot be read as a number')
    whole = serve(procs, tmp_path / "whole", store, nodes, edges).walk("/address/network/aA")
    assert whole[1] == [bad_label, bad_label, "not found", "tT - aA", "true", "false"]

    cut = Api(*serve_chainflow(procs, tmp_path / "cut", dict(chainflow_config(store=store), maxTraceLines=1)))
    cut.proc.wait_for(r"webserver in port ")
    tree, trace = cut.walk("/address/network/aA")
    assert tree == whole[0]
    assert trace == [bad_label, "not found", "trace of aA cut after 1 lines (3 more)",
                     ("log", "tree of aA: 1 more failed reads not logged after 1")]
    # Under the limit, and with 0 (no limit), a tree prints what it always did.
    for limit in (6, 0):
        api = Api(*serve_chainflow(procs, tmp_path / f"limit{limit}",
                                   dict(chainflow_config(store=store), maxTraceLines=limit)))
        api.proc.wait_for(r"webserver in port ")
        assert api.walk("/address/network/aA") == whole


# --- hop limit, downstream, budget ---------------------------------------------------------------

# aA was paid by t1 and t2; t1 spent aB, which t2 paid too; t2 spent aC, which nothing paid.
# Upstream of aA, t2 is first met four steps deep (above aB), then again from aA itself.
DEEP_FIRST_NODES = [node("aA"), node("aB"), node("aC"), node("t1", "tx"), node("t2", "tx")]
DEEP_FIRST_EDGES = [edge("t1", "aA", 1), edge("t2", "aA", 2), edge("aB", "t1", 3), edge("t2", "aB", 4),
                    edge("aC", "t2", 5)]
CYCLE_NODES = CASES["cycle ends where the address's first incoming edge is gathered"][0]
CYCLE_EDGES = CASES["cycle ends where the address's first incoming edge is gathered"][1]

LIMIT_CASES = {
    # name: (nodes, edges, route, address, steps, tree edges as indexes into edges, node ids)
    "steps=1: the address's node and the edges into it": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "network", "aA", 1, [0, 1], ["aA"]),
    "steps=2: and the transactions that paid it": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "network", "aA", 2, [0, 2, 1, 4], ["aA", "t1", "t2"]),
    "steps=3: t2 above aB is too deep, so it is walked from aA": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "network", "aA", 3, [0, 2, 3, 1, 4], ["aA", "t1", "aB", "t2"]),
    "steps=4: t2 walked where it is first met, as without a limit": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "network", "aA", 4, [0, 2, 3, 4, 1], ["aA", "t1", "aB", "t2"]),
    "no limit": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "network", "aA", None, [0, 2, 3, 4, 1], ["aA", "t1", "aB", "t2"]),
    "cycle, steps=2": (CYCLE_NODES, CYCLE_EDGES, "network", "aA", 2, [0, 1], ["aA", "t1"]),
    "cycle, steps=3": (CYCLE_NODES, CYCLE_EDGES, "network", "aA", 3, [0, 1, 2], ["aA", "t1", "aB"]),
    "cycle, steps=4 closes it": (CYCLE_NODES, CYCLE_EDGES, "network", "aA", 4, [0, 1, 2, 3],
                                 ["aA", "t1", "aB", "t2"]),
    "downstream of aC: t2, then aA and aB, then t1 from aB": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "downstream", "aC", None, [4, 1, 3, 2, 0],
        ["aC", "t2", "aB", "t1"]),
    "downstream of aC, steps=2": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "downstream", "aC", 2, [4, 1, 3], ["aC", "t2"]),
    "downstream of aA, which pays nobody": (
        DEEP_FIRST_NODES, DEEP_FIRST_EDGES, "downstream", "aA", None, [], ["aA"]),
    "downstream cycle": (CYCLE_NODES, CYCLE_EDGES, "downstream", "aA", None, [3, 2, 1, 0],
                         ["aA", "t2", "aB", "t1"]),
}


def test_hop_limit_and_downstream_cases(procs, tmp_path, store):
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES)
    cycle = serve(procs, tmp_path / "cycle", start_docstore(procs), CYCLE_NODES, CYCLE_EDGES)
    for name, (nodes, edges, route, address, steps, gathered, node_ids) in LIMIT_CASES.items():
        reference = ReferenceWalk(nodes, edges, downstream=route == "downstream", steps=steps)
        expected = reference.tree(address)
        assert expected["edges"] == ([as_json(edges[i], EDGE_KEYS) for i in gathered] or None), name
        assert [n["id"] for n in expected["nodes"]] == node_ids, name
        server = cycle if edges is CYCLE_EDGES else api
        query = f"?steps={steps}" if steps else ""
        sankey_route = "sankey" if route == "network" else "downstream-sankey"
        tree, trace = server.walk(f"/address/{route}/{address}{query}")
        assert (tree, trace) == (expected, reference.trace), name
        sankey, trace = server.walk(f"/address/{sankey_route}/{address}{query}")
        assert sankey == reference_sankey(expected), name
        assert trace == reference.trace + ["network generated", "Sankey generated"], name


def test_hop_limit_trace_at_the_limit(procs, tmp_path, store):
    """A step at the limit still looks beyond every edge it gathers: three lines each."""
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES)
    _, trace = api.walk("/address/network/aA?steps=1")
    assert trace == ["t1 - aA", "false", "false", "t2 - aA", "false", "false"]


@pytest.mark.parametrize("query", ["?steps=0", "?steps=-1", "?steps=abc", "?steps=", "?steps", "?steps=1.5",
                                   "?steps=+2", "?Steps=1", "?steps=99999999999999999999999",
                                   "?steps=2x", "?other=1", ""])
def test_steps_that_are_not_a_positive_integer_are_ignored(procs, tmp_path, store, query):
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES)
    plain, plain_trace = api.walk("/address/network/aA")
    assert api.walk(f"/address/network/aA{query}") == (plain, plain_trace)
    assert len(plain["edges"]) == 5


def test_steps_among_other_parameters(procs, tmp_path, store):
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES)
    limited, _ = api.walk("/address/network/aA?steps=1")
    assert api.walk("/address/network/aA?x=7&steps=1&steps=3")[0] == limited
    assert api.walk("/address/network/aA?steps=01")[0] == limited


def test_steps_are_read_percent_decoded(procs, tmp_path, store):
    import http.client
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES)
    limited, _ = api.walk("/address/network/aA?steps=1")
    assert len(limited["edges"]) < 5

    def raw(target):
        # requests would unescape "%31" itself; http.client sends the target as it is.
        conn = http.client.HTTPConnection("127.0.0.1", int(api.base.rsplit(":", 1)[1]), timeout=30)
        conn.request("GET", target)
        body = conn.getresponse().read().decode()
        conn.close()
        api.proc.wait_for(r"\t" + re.escape(target) + r"\t")  # the request log has it as it came
        return json.loads(body)

    for query in ("?steps=%31", "?%73teps=1", "?steps=%30%31"):
        assert raw(f"/address/network/aA{query}") == limited, query
    # A broken escape is no parameter: the whole tree.
    assert len(raw("/address/network/aA?steps=%3")["edges"]) == 5


def test_downstream_unknown_and_undefined(procs, tmp_path, store):
    api = serve(procs, tmp_path, store, EXAMPLE_NODES, EXAMPLE_EDGES)
    for address in ("Undefined", "undefined2", "aNobody"):
        tree, trace = api.walk(f"/address/downstream/{address}")
        assert tree == {"nodes": [EMPTY_NODE], "edges": None}
        assert trace == [("log", "not found")]
        sankey, trace = api.walk(f"/address/downstream-sankey/{address}?steps=2")
        assert sankey == {"nodes": [{"node": 0, "name": ""}], "links": None}
        assert trace == [("log", "not found"), "network generated", "Sankey generated"]
    for path in ("/address/downstream/undefined", "/address/downstream-sankey/%75ndefined"):
        body, lines = api.get(path)
        assert body == "not valid address\n"
        assert len(lines) == 2 and lines[1][0] == "log" and lines[1][1].split("\t")[2] == ROUTES[path.split("/")[2]]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graphs_both_directions_with_limits(procs, tmp_path, store, seed):
    """The batched walk against the documented one, both ways, with and without a hop limit."""
    nodes, edges = random_graph(seed)
    api = serve(procs, tmp_path, store, nodes, edges)
    for address in [f"a{i}" for i in range(14)] + ["t3", "t9"]:
        for downstream in (False, True):
            for steps in (None, 1, 2, 3, 5):
                reference = ReferenceWalk(nodes, edges, downstream=downstream, steps=steps)
                expected = reference.tree(address)
                route, sankey_route = ("downstream", "downstream-sankey") if downstream else ("network", "sankey")
                query = f"?steps={steps}" if steps else ""
                tree, trace = api.walk(f"/address/{route}/{address}{query}")
                assert (tree, trace) == (expected, reference.trace), (address, downstream, steps)
                sankey, _ = api.walk(f"/address/{sankey_route}/{address}{query}")
                assert sankey == reference_sankey(expected), (address, downstream, steps)


def test_in_query_keeps_natural_order_per_value(store):
    """What the batched reads rely on: an indexed $in query gives the documents of each value in
    natural order."""
    db = store.client()["chainflow"]
    docs = [{"to": f"v{i % 3}", "n": i} for i in range(30)]
    random.Random(4).shuffle(docs)
    db.edges.insert_many(docs)
    db.edges.create_index("to")
    got = list(db.edges.find({"to": {"$in": ["v2", "v0", "v1"]}}))
    for value in ("v0", "v1", "v2"):
        assert [d["n"] for d in got if d["to"] == value] == [d["n"] for d in docs if d["to"] == value]


def test_budget_cuts_a_tree_where_it_would_gather_one_edge_more(procs, tmp_path, store):
    nodes, edges = random_graph(2)
    api = serve(procs, tmp_path, store, nodes, edges, maxTreeEdges=4)
    cut = 0
    for address in [f"a{i}" for i in range(14)]:
        for downstream in (False, True):
            full = ReferenceWalk(nodes, edges, downstream=downstream).tree(address)
            reference = ReferenceWalk(nodes, edges, downstream=downstream, max_edges=4)
            expected = reference.tree(address)
            route = "downstream" if downstream else "network"
            path = f"/address/{route}/{address}"
            mark = len(api.proc.stdout)
            r, lines = get_with_console(api.proc, api.base + path)
            assert json.loads(r.text) == expected, path
            truncated = len(full["edges"] or []) > 4
            assert truncated == reference.stopped
            if truncated:
                cut += 1
                assert expected["edges"] == full["edges"][:4]
                assert r.headers["X-Tree-Truncated"] == "4"
                direction = "downstream" if downstream else "upstream"
                assert lines[1:-1] == reference.trace + [("log", f"{direction} tree of {address} stopped at "
                                                                  "maxTreeEdges 4")]
            else:
                assert "X-Tree-Truncated" not in r.headers
                assert lines[1:-1] == reference.trace
            assert api.proc.stdout[mark:].count("maxTreeEdges") == (1 if truncated else 0)
    assert cut > 5  # the case is exercised


def test_budget_header_is_readable_across_origins(procs, tmp_path, store):
    import requests
    api = serve(procs, tmp_path, store, DEEP_FIRST_NODES, DEEP_FIRST_EDGES, maxTreeEdges=2)
    r = requests.get(api.base + "/address/sankey/aA", headers={"Origin": "http://page"}, timeout=30)
    assert r.headers["X-Tree-Truncated"] == "2"
    assert r.headers["Access-Control-Expose-Headers"] == "X-Tree-Truncated"
    assert len(json.loads(r.text)["links"]) == 2
    # A tree within the budget is answered as without one.
    r = requests.get(api.base + "/address/sankey/aA?steps=1", headers={"Origin": "http://page"}, timeout=30)
    assert "X-Tree-Truncated" not in r.headers and "Access-Control-Expose-Headers" not in r.headers


def two_cycle(label):
    """aA paid by tT1 from aB, aB paid by tT2 from aA."""
    return [edge("tT1", "aA", label), edge("aB", "tT1", label), edge("tT2", "aB", label), edge("aA", "tT2", label)]


TWO_CYCLE_NODES = [node("aA"), node("aB"), node("tT1", "tx"), node("tT2", "tx")]


@pytest.mark.parametrize("route,trace", [
    ("network", ["tT1 - aA", "aB - tT1", "tT2 - aB", "aA - tT2"]),
    ("downstream", ["aA - tT2", "tT2 - aB", "aB - tT1", "tT1 - aA"]),
])
def test_nan_labels_on_a_cycle_end_the_tree(procs, tmp_path, store, route, trace):
    """NaN equals nothing, so no first edge of the cycle is ever found gathered; the walk still
    steps into each value once and ends. The answer cannot be written as JSON: a line end."""
    api = serve(procs, tmp_path, store, TWO_CYCLE_NODES, two_cycle(float("nan")))
    body, lines = api.get(f"/address/{route}/aA")
    assert body == "\n"
    printed = [line for line in lines[1:-1] if not isinstance(line, tuple)]
    assert printed == [x for line in trace for x in (line, "false", "false")]
    assert any(isinstance(line, tuple) and "json: unsupported value: nan" in line[1] for line in lines)
    body, _ = api.get(f"/address/{'sankey' if route == 'network' else 'downstream-sankey'}/aA")
    assert body == "\n"


@pytest.mark.parametrize("downstream", [False, True])
def test_finite_labels_on_the_same_cycle_answer_the_documented_walk(procs, tmp_path, store, downstream):
    edges = two_cycle(0.5)
    api = serve(procs, tmp_path, store, TWO_CYCLE_NODES, edges)
    for address in ("aA", "tT1"):
        reference = ReferenceWalk(TWO_CYCLE_NODES, edges, downstream=downstream)
        expected = reference.tree(address)
        tree, trace = api.walk(f"/address/{'downstream' if downstream else 'network'}/{address}")
        assert (tree, trace) == (expected, reference.trace)


def wide_graph(seed, width=5000):
    """One transaction paid from `width` addresses, each paid by a transaction of its own from
    a few of 40 shared addresses: levels wide enough to be read in pieces at once, and more
    edges than an answer writes on one thread."""
    rng = random.Random(seed)
    pool = [f"ap{i}" for i in range(40)]
    nodes = [node("a0"), node("t0", "tx")] + [node(a) for a in pool]
    edges = [edge("t0", "a0", 2.0, height=900)]
    for i in range(width):
        a, t = f"aw{i}", f"tw{i}"
        nodes += [node(a), node(t, "tx")] if i % 7 else [node(t, "tx")]  # some addresses have no node
        edges.append(edge(a, "t0", rng.choice([0.5, 1e-8, 0.0, -0.0]), "t0", 900))
        edges.append(edge(t, a, rng.choice([0.5, 3.25]), t, 800))
        for p in rng.sample(pool, rng.randint(1, 2)):
            edges.append(edge(p, t, rng.choice([0.5, 1e-8]), t, 800))
    rng.shuffle(edges)
    return nodes, edges


def walk_with_sets(nodes, edges, address, downstream=False):
    """The documented walk as ReferenceWalk gives it (without NaN labels, for which Python's
    tuples see one NaN object as equal to itself), with hash sets for its membership tests and
    an explicit stack for its recursion, as its merge allows: fast enough for wide graphs."""
    near, far = ("from", "to") if downstream else ("to", "from")
    into, first_node = {}, {}
    for e in edges:
        into.setdefault(e[near], []).append(e)
    for n in nodes:
        first_node.setdefault(n["id"], n)
    key = lambda e: (e["from"], e["to"], e["label"], e["blockheight"])  # noqa: E731
    out_nodes, out_edges, node_ids, edge_keys, trace = [], [], set(), set(), []

    def enter(value):
        n = first_node.get(value)
        if n is None:
            trace.append(("log", "not found"))
        n = as_json(n or {}, NODE_KEYS)
        if n["id"] not in node_ids:
            node_ids.add(n["id"])
            out_nodes.append(n)
        stack.append(iter(into.get(value, [])))

    stack = []
    enter(address)
    while stack:
        e = next(stack[-1], None)
        if e is None:
            stack.pop()
            continue
        if key(e) not in edge_keys:
            edge_keys.add(key(e))
            out_edges.append(as_json(e, EDGE_KEYS))
        beyond = into.get(e[far])
        if not beyond:
            trace += [("log", "not found"), "not found"]
        trace += [f"{e['from']} - {e['to']}", "true" if not beyond else "false"]
        gathered = key(beyond[0] if beyond else EDGE_KEYS) in edge_keys
        trace.append("true" if gathered else "false")
        if beyond and not gathered:
            enter(e[far])
    return {"nodes": out_nodes, "edges": out_edges or None}, trace


def test_wide_levels_read_in_pieces_match_the_documented_walk(procs, tmp_path, store):
    nodes, edges = wide_graph(5)
    small_nodes, small_edges = random_graph(1)
    for address in [f"a{i}" for i in range(14)]:  # the fast copy is the documented walk
        for downstream in (False, True):
            reference = ReferenceWalk(small_nodes, small_edges, downstream=downstream)
            assert walk_with_sets(small_nodes, small_edges, address, downstream) == (
                reference.tree(address), reference.trace)
    api = serve(procs, tmp_path, store, nodes, edges)
    for address, downstream in (("a0", False), ("ap3", True)):
        expected, expected_trace = walk_with_sets(nodes, edges, address, downstream)
        route = "downstream" if downstream else "network"
        tree, trace = api.walk(f"/address/{route}/{address}")
        assert tree == expected, address
        assert [x for x in trace if not isinstance(x, tuple)] == [x for x in expected_trace if not isinstance(x, tuple)]
        sankey, _ = api.walk(f"/address/{'downstream-sankey' if downstream else 'sankey'}/{address}")
        assert sankey == reference_sankey(expected), address


def hot_graph(seed, transactions=700):
    """Transactions between 80 addresses of which three are hot: half the payments go to one of
    them and a hot address often pays on, so the trees are deep and the hot addresses' edges
    many, as on a busy chain."""
    rng = random.Random(seed)
    hot = ["ah0", "ah1", "ah2"]
    pool = [f"ap{i}" for i in range(77)]
    nodes = [node(a) for a in hot + pool if a != "ap5"]  # one address without a node
    edges = []
    for t in range(transactions):
        txid = f"tx{t}"
        nodes.append(node(txid, "tx"))
        for a in rng.sample(pool, rng.randint(1, 3)) + ([rng.choice(hot)] if rng.random() < 0.3 else []):
            edges.append(edge(a, txid, rng.choice([0.5, 1e-8, 2.0]), txid, 200 + t))
        for a in rng.sample(pool, rng.randint(0, 2)) + ([rng.choice(hot)] if rng.random() < 0.5 else []):
            edges.append(edge(txid, a, rng.choice([0.5, 3.25]), txid, 200 + t))
    return nodes, edges


def examined(store):
    return store.client()["chainflow"].command("serverStatus")["metrics"]["queryExecutor"]["scannedObjects"]


def test_a_cut_tree_is_the_first_edges_of_the_whole_one_and_reads_about_what_it_answers(procs, tmp_path, store):
    """At each cut, the tree cut at maxTreeEdges is the whole tree's first edges and its trace the
    whole trace's first lines; the documents it has docstore examine stay within three times the
    edges it answers (256 at least) plus the edges and node of each value it steps into (a step
    reads them whole); one cut well short of the whole tree reads less than the whole tree."""
    nodes, edges = hot_graph(3)
    whole_api = serve(procs, tmp_path / "whole", store, nodes, edges)
    into = {}
    for e in edges:
        into[e["to"]] = into.get(e["to"], 0) + 1
    for address, downstream in (("ah0", False), ("ah1", True)):
        route = "downstream" if downstream else "network"
        before = examined(store)
        whole, whole_trace = whole_api.walk(f"/address/{route}/{address}")
        whole_examined = examined(store) - before
        assert (whole, whole_trace) == walk_with_sets(nodes, edges, address, downstream)
        assert len(whole["edges"]) > 2000
        printed = [x for x in whole_trace if not isinstance(x, tuple)]
        for cut in (1, 37, 400, 1500):
            config = dict(chainflow_config(store=store), maxTreeEdges=cut)
            proc, base = serve_chainflow(procs, tmp_path / f"{route}-{cut}", config)
            proc.wait_for(r"webserver in port ")
            api = Api(proc, base)
            before = examined(store)
            tree, trace = api.walk(f"/address/{route}/{address}")
            cut_examined = examined(store) - before
            assert tree["edges"] == whole["edges"][:cut], (route, cut)
            assert tree["nodes"] == whole["nodes"][:len(tree["nodes"])], (route, cut)
            cut_printed = [x for x in trace if not isinstance(x, tuple)]
            assert cut_printed == printed[:len(cut_printed)], (route, cut)
            assert trace[-1] == ("log", f"{'downstream' if downstream else 'upstream'} tree of {address} "
                                        f"stopped at maxTreeEdges {cut}")
            if downstream:
                fanout = sum(1 + sum(1 for e in edges if e["from"] == v) for v in {e["from"] for e in tree["edges"]})
            else:
                fanout = sum(1 + into.get(v, 0) for v in {e["to"] for e in tree["edges"]})
            # Below 256 edges a cut tree may read ahead as if it had gathered 256.
            assert cut_examined <= 3 * max(cut, 256) + fanout, (route, cut, cut_examined, fanout)
            if cut * 4 < len(whole["edges"]):
                assert cut_examined < whole_examined, (route, cut)
