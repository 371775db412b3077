"""The fast walk ("walkMode": "fast") against the standard walk over real processes.

The fast walk must leave the six chain collections exactly as the standard walk does:
the same documents, in the same natural order, with the same BSON types (only _id
differs). Each test walks one chain into two databases of one docstore, one per walk,
and compares them document by document; then resuming, following a growing chain,
a reorg at the tip and a node that fails.
"""
import json
import signal
import time
from pathlib import Path

import pytest

from conftest import (FIXTURES, chainflow_config, run_log_messages, start_chainflow, start_chainnode,
                      start_docstore)
from test_walk_records import coinbase, h, name_hash, out, spend, typed, write_chain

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


def assert_same(store, want_db, got_db):
    want, got = contents(store, want_db), contents(store, got_db)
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

@pytest.mark.parametrize("verbosity", [3, 1])
def test_generated_chain_from_an_empty_store(procs, tmp_path, verbosity):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=60, tx_per_block=40, seed=7)
    genesis = genesis_of(node)
    standard = walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis)
    fast = walk(procs, tmp_path / "fast", node, store, "fast", genesis=genesis,
                fast_keys={"batchTransactions": 300, "fetchBlocks": 3, "verbosity": verbosity})
    assert_same(store, "standard", "fast")
    assert closing_lines(fast) == closing_lines(standard)
    assert "Block Height: " not in fast.stdout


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
