"""The fast walk ("walkMode": "fast") against the standard walk over real processes.

The fast walk must leave the six chain collections exactly as the standard walk does:
the same documents, in the same natural order, with the same BSON types (only _id
differs). Each test walks one chain into two databases of one docstore, one per walk,
and compares them document by document. test_walk_fast_resume.py stops and fails it.
"""
import json

import pytest

from conftest import FIXTURES, chainflow_config, run_log_messages, start_chainflow, start_chainnode, start_docstore
from test_walk_records import h, typed

COLLECTIONS = ("blocks", "txs", "address", "nodes", "edges", "hourCounts")
CLOSING = "reached the end of blockchain"


def genesis_of(node):
    return node.call("getblockhash", [0]).json()["result"]


def config(node, store, database, *, fast=True, start_from=-1, genesis="", fast_keys=None):
    cfg = chainflow_config(node=node, store=store, database=database, start_from=start_from, genesis=genesis)
    if fast:
        cfg["walkMode"] = "fast"
    if fast_keys:
        cfg["fastWalk"] = fast_keys
    return cfg


def walk(procs, workdir, node, store, database, *, timeout=120, **kw):
    """Runs chainflow -explore until it serves, then stops it; returns the process."""
    p = start_chainflow(procs, workdir, config(node, store, database, **kw), args=["-explore"])
    p.wait_for(r"server running", timeout=timeout)
    p.stop()
    return p


def contents(store, database):
    """The six collections as typed documents in natural order."""
    with store.client() as client:
        db = client[database]
        return {name: [typed(d) for d in db[name].find({})] for name in COLLECTIONS}


def assert_same(store, want_db, got_db, got_store=None):
    want, got = contents(store, want_db), contents(got_store or store, got_db)
    for name in COLLECTIONS:
        assert len(got[name]) == len(want[name]), name
        for i, (w, g) in enumerate(zip(want[name], got[name])):
            assert g == w, f"{name}[{i}]"
    assert sum(len(v) for v in want.values()) > 0


def closing_lines(proc):
    lines = proc.stdout.splitlines()
    i = lines.index(CLOSING)
    return lines[i - 1:i + 1]


# ---------------------------------------------------------------- equality

def test_generated_chain_from_an_empty_store(procs, tmp_path):
    """The transactions taken from the blocks (verbosity 2) or asked for one by one (1)."""
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=60, tx_per_block=40, seed=7)
    genesis = genesis_of(node)
    standard = walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis)
    for verbosity in (2, 1):
        fast = walk(procs, tmp_path / f"fast{verbosity}", node, store, f"fast{verbosity}", genesis=genesis,
                    fast_keys={"batchTransactions": 300, "fetchBlocks": 3, "verbosity": verbosity})
        assert_same(store, "standard", f"fast{verbosity}")
        assert closing_lines(fast) == closing_lines(standard)
        assert "Block Height: " not in fast.stdout


def test_generated_chain_of_a_current_node(procs, tmp_path):
    """A current node has no "listaccounts" (the fast walk goes on without it) and gives the spent
    outputs in the block (verbosity 3); the store is the one of transactions asked for one by one,
    which is how the standard walk asks."""
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=50, tx_per_block=40, seed=8, extra=["--dialect", "current"])
    genesis = genesis_of(node)
    for verbosity in (1, 3):
        p = walk(procs, tmp_path / f"fast{verbosity}", node, store, f"fast{verbosity}", genesis=genesis,
                 fast_keys={"verbosity": verbosity})
        assert "the node offers no account list (listaccounts: method not found); going on" in run_log_messages(p.stdout)
    assert_same(store, "fast1", "fast3")


@pytest.mark.parametrize("fixture, genesis, start_from, verbosity", [
    ("small-chain.json", None, -1, 2),
    ("small-chain.json", None, 2, 1),
    ("walk-example.json", h(0xB0), 0, 2),
    ("block-102.json", None, -1, 3),
    ("current-node/blocks-104-107.json", None, -1, 2),
])
def test_fixture_chains(procs, tmp_path, fixture, genesis, start_from, verbosity):
    store = start_docstore(procs)
    node = start_chainnode(procs, fixture=FIXTURES / fixture)
    first = json.loads((FIXTURES / fixture).read_text())["blocks"][0]["hash"]
    genesis = genesis or first
    standard = walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis,
                    start_from=start_from)
    fast = walk(procs, tmp_path / "fast", node, store, "fast", genesis=genesis, start_from=start_from,
                fast_keys={"verbosity": verbosity})
    assert_same(store, "standard", "fast")
    assert closing_lines(fast) == closing_lines(standard)


def test_from_a_store_partly_filled_by_the_standard_walk(procs, tmp_path):
    """Both walks go on over a store that a standard walk filled from a higher startFromBlock:
    every record already there keeps its place and values, and the hour counts count again."""
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=50, tx_per_block=30, seed=11)
    genesis = genesis_of(node)
    for database in ("standard", "fast"):
        walk(procs, tmp_path / f"{database}-first", node, store, database, fast=False, genesis=genesis, start_from=30)
    walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis)
    walk(procs, tmp_path / "fast", node, store, "fast", genesis=genesis, fast_keys={"batchTransactions": 250})
    assert_same(store, "standard", "fast")


def test_another_walk_mode_is_the_standard_walk_with_one_line(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, fixture=FIXTURES / "walk-example.json")
    cfg = config(node, store, "other", genesis=h(0xB0))
    cfg["walkMode"] = "Fast"
    p = start_chainflow(procs, tmp_path / "other", cfg, args=["-explore"])
    p.wait_for(r"server running", timeout=60)
    assert [m for m in run_log_messages(p.stdout) if "walkMode" in m] == [
        'config.json: walkMode "Fast" is not known; the walk is the standard one']
    assert "Block Height: 2, num of Tx: 1/1" in p.stdout
    with store.client() as client:
        assert "walkState" not in client["other"].list_collection_names()


def test_both_walks_write_their_requests_alike(procs, tmp_path):
    """One request writer: the same headers and credentials from both walks, the calls of a batch
    written as the standard walk writes a call; only the standard walk asks the node to close."""
    store = start_docstore(procs)
    record = tmp_path / "requests.jsonl"
    node = start_chainnode(procs, blocks=6, tx_per_block=3, seed=5, record=record)
    genesis = genesis_of(node)
    walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis)
    standard_count = len(record.read_text().splitlines())
    walk(procs, tmp_path / "fast", node, store, "fast", genesis=genesis)
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    ours = lambda rs: [r for r in rs if ["User-Agent", "chainflow"] in r["headers"]]  # not the test's own calls
    standard, fast = ours(lines[:standard_count]), ours(lines[standard_count:])
    batches = [r for r in fast if json.loads(r["body"]).__class__ is list]
    assert batches and standard

    def head(r):
        return [(name, value) for name, value in r["headers"] if name not in ("Content-Length", "Connection")]

    want = head(standard[0])
    assert [name for name, _ in want] == ["Host", "User-Agent", "Content-Type", "Authorization"]
    assert all(head(r) == want and r["auth"] == "matched" for r in standard + fast)
    assert all(["Connection", "close"] in r["headers"] for r in standard)
    assert not any(name == "Connection" for r in batches for name, _ in r["headers"])
    call = json.loads(standard[-1]["body"])
    assert standard[-1]["body"] == (f'{{"jsonrpc":"1.0","method":"{call["method"]}",'
                                    f'"params":{json.dumps(call["params"], separators=(",", ":"))},"id":{call["id"]}}}')
    for r in batches:
        calls = json.loads(r["body"])
        assert r["body"] == "[" + ",".join(
            f'{{"jsonrpc":"1.0","method":"{c["method"]}","params":{json.dumps(c["params"], separators=(",", ":"))},'
            f'"id":{c["id"]}}}' for c in calls) + "]"
