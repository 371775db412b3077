"""The chain walk over real processes: what `chainflow -explore` stores, prints and asks the node.

Each test starts docstore, a chainnode serving a small fixture chain and chainflow -explore,
then reads the database back with pymongo, keeping the BSON types of every value.
"""
import datetime
import hashlib
import json
import re
import threading
from pathlib import Path

import pytest
from bson.int64 import Int64

from conftest import (FIXTURES, chainflow_config, run_log_messages, start_chainflow, start_chainnode,
                      start_docstore)

COLLECTIONS = ("blocks", "txs", "address", "nodes", "edges", "hourCounts")


def h(n):
    """A 64-digit hash text with the number `n` in its last digits."""
    return f"{n:064x}"


def name_hash(name):
    return hashlib.sha256(name.encode()).hexdigest()


# ---------------------------------------------------------------- fixtures

def out(value, *addresses, address=None):
    """A transaction output paying `addresses` ("addresses" list), or one lone "address" text."""
    spk = {"type": "pubkeyhash"}
    if addresses:
        spk["addresses"] = list(addresses)
    if address is not None:
        spk["address"] = address
    if not addresses and address is None:
        spk["type"] = "nonstandard"
    return {"value": value, "scriptPubKey": spk}


def coinbase(txid, *outputs):
    return {"txid": txid, "vin": [{"coinbase": "01" + txid[-4:]}], "vout": list(outputs) or [out(50, "miner")]}


def spend(txid, inputs, *outputs):
    return {"txid": txid, "vin": [{"txid": t, "vout": n} for t, n in inputs], "vout": list(outputs)}


def write_chain(path, blocks, unfetchable=(), first_time=1231000000):
    """A fixture file: `blocks` is a list of lists of transactions (dicts), coinbase first."""
    fixture_blocks = []
    for i, txs in enumerate(blocks):
        block = {"hash": name_hash(f"block {path.name} {i}"), "time": first_time + 600 * i,
                 "tx": [t["txid"] for t in txs]}
        if i == 0:
            block["height"] = 0
        fixture_blocks.append(block)
    body = {"accounts": {"": 0}, "blocks": fixture_blocks,
            "transactions": [t for txs in blocks for t in txs], "unfetchable": list(unfetchable)}
    path.write_text(json.dumps(body, indent=1))
    return [b["hash"] for b in fixture_blocks]


# ---------------------------------------------------------------- running

def run_walk(procs, workdir, node, store, *, start_from=-1, genesis="", env=None, timeout=60):
    """Runs chainflow -explore until it serves, then stops it; returns the process."""
    cfg = chainflow_config(node=node, store=store, start_from=start_from, genesis=genesis)
    p = start_chainflow(procs, workdir, cfg, args=["-explore"], env=env)
    p.wait_for(r"server running", timeout=timeout)
    p.stop()
    return p


def plain_lines(text):
    """The plain console lines of chainflow's standard output (run-log lines have a stamp)."""
    stamp = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
    return [line for line in text.splitlines() if not stamp.match(line) and line != "starting to explore blockchain"]


def recorded_calls(path):
    """(method, params, id) of every JSON-RPC request chainnode received, in order."""
    calls = []
    for line in Path(path).read_text().splitlines():
        body = json.loads(json.loads(line)["body"])
        calls.append((body["method"], body["params"], body["id"]))
    return calls


def typed(value):
    """`value` with every scalar paired with its BSON type, so int32 and int64 differ."""
    if isinstance(value, dict):
        return [(k, typed(v)) for k, v in value.items() if k != "_id"]
    if isinstance(value, list):
        return ["array", [typed(v) for v in value]]
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, Int64):
        return ("int64", int(value))
    if isinstance(value, int):
        return ("int32", value)
    if isinstance(value, float):
        return ("double", value)
    if isinstance(value, datetime.datetime):
        return ("datetime", value)
    if isinstance(value, str):
        return ("string", value)
    raise AssertionError(f"unexpected stored value {value!r}")


def dump(store, database="chainflow"):
    """Every collection as lists of documents in natural order."""
    with store.client() as client:
        db = client[database]
        return {name: list(db[name].find({})) for name in db.list_collection_names()}


def i32(v):
    return ("int32", v)


def i64(v):
    return ("int64", v)


def s(v):
    return ("string", v)


def dbl(v):
    return ("double", v)


def utc(seconds):
    return ("datetime", datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).replace(tzinfo=None))


def date_doc(seconds):
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return [("hour", i32(t.hour)), ("day", i32(t.day)), ("month", i32(t.month)), ("year", i32(t.year))]


def node_doc(id, group, kind):
    shape = "square" if kind == "tx" else "dot"
    return [("id", s(id)), ("label", s(id)), ("title", s(id)), ("group", s(group)), ("value", i32(1)),
            ("shape", s(shape)), ("type", s(kind))]


def edge_doc(txid, frm, to, label, height):
    return [("txid", s(txid)), ("from", s(frm)), ("to", s(to)), ("label", dbl(label)), ("arrows", s("to")),
            ("blockheight", i64(height))]


def address_doc(a):
    return [("hash", s(a)), ("amount", dbl(0.0)), ("inbittrex", ("bool", False))]


# ---------------------------------------------------------------- the worked example

EXAMPLE = FIXTURES / "walk-example.json"
B0, B1, B2 = h(0xB0), h(0xB1), h(0xB2)
C1, T = h(0xC1), h(0x7A)
X, A, B = "mXxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxX", "mAaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaA", "mBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbB"
TIMES = {B0: 1231000000, B1: 1231003000, B2: 1231006505}


@pytest.fixture
def example(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, fixture=EXAMPLE, record=tmp_path / "requests.jsonl")
    return store, node, tmp_path / "requests.jsonl"


def test_worked_example_is_stored_exactly(procs, tmp_path, example):
    store, node, record = example
    walk = run_walk(procs, tmp_path / "run", node, store, start_from=-1, genesis=B0)
    calls = recorded_calls(record)
    answers = {b: node.call("getblock", [b, True]).json()["result"] for b in (B0, B1, B2)}
    tx_hex = node.call("getrawtransaction", [T, 1]).json()["result"]["hex"]

    def block_doc(b, tx, prev, nxt, height, confirmations):
        return [("hash", s(b)), ("confirmations", i64(confirmations)), ("size", i32(answers[b]["size"])),
                ("height", i64(height)), ("tx", ["array", [s(t) for t in tx]]), ("previoushash", s(prev)),
                ("nexthash", s(nxt)), ("time", i64(TIMES[b])), ("datet", utc(TIMES[b])), ("date", date_doc(TIMES[b]))]

    db = {name: [typed(d) for d in docs] for name, docs in dump(store).items()}
    assert db["blocks"] == [block_doc(B0, [], "", B1, 0, 3), block_doc(B1, [], B0, B2, 1, 2),
                            block_doc(B2, [T], B1, "", 2, 1)]
    assert db["txs"] == [[("hex", s(tx_hex)), ("txid", s(T)), ("hash", s(T)), ("from", s(X)), ("to", s(B)),
                          ("amount", dbl(0.0)), ("blockhash", s(B2)), ("blockheight", s("2")),
                          ("time", i64(TIMES[B2])), ("datet", utc(TIMES[B2])), ("date", date_doc(TIMES[B2]))]]
    assert db["nodes"] == [node_doc(T, "2", "tx"), node_doc(A, "2", "address"), node_doc(B, "2", "address"),
                           node_doc(X, "2", "address")]
    assert db["address"] == [address_doc(A), address_doc(B), address_doc(X)]
    assert db["edges"] == [edge_doc(T, X, T, 0.5, 2), edge_doc(T, T, A, 0.3, 2), edge_doc(T, T, B, 0.19, 2)]
    assert db["hourCounts"] == [[("hour", s("18")), ("count", i32(2))]]
    assert "dateCounts" not in db

    assert plain_lines(walk.stdout) == [
        "Block Height: 2, num of Tx: 1/1",
        "originAddresses: 1",
        "outputAddresses: 2",
        "realBlocks (blocks with Fee and Amount values): 1",
        "reached the end of blockchain",
    ]
    messages = run_log_messages(walk.stdout)
    assert messages[:2] == [": 0 BTC", "blockchain exploration finished, time:"]
    assert re.fullmatch(r"[0-9.]+(ms|s|\xb5s)", messages[2]), messages[2]
    assert messages[3] == "Block count: 2"
    assert walk.stderr == ""

    assert calls == [
        ("listaccounts", [], 1),
        ("getblock", [B0, True], 2),
        ("getblock", [B1, True], 3),
        ("getblock", [B2, True], 4),
        ("getrawtransaction", [T, 1], 5),
        ("getrawtransaction", [C1, 1], 6),
        ("getblockcount", [], 7),
    ]


def test_indexes_back_every_lookup(procs, tmp_path, example):
    store, node, _ = example
    run_walk(procs, tmp_path / "run", node, store, genesis=B0)
    with store.client() as client:
        db = client["chainflow"]
        keys = {name: sorted(tuple(k for k, _ in ix["key"].items()) for ix in db[name].list_indexes())
                for name in COLLECTIONS}
        for ix in (ix for name in COLLECTIONS for ix in db[name].list_indexes()):
            assert not ix.get("unique", False), ix
        assert "dateCounts" not in db.list_collection_names()
    assert keys == {
        "blocks": [("_id",), ("hash",), ("height",)],
        "txs": [("_id",), ("datet",), ("txid",)],
        "address": [("_id",), ("hash",)],
        "nodes": [("_id",), ("id",), ("type",)],
        "edges": [("_id",), ("from",), ("to",), ("txid", "to", "from", "blockheight", "label")],
        "hourCounts": [("_id",), ("hour",)],
    }


def test_second_walk_changes_no_record_and_counts_hours_again(procs, tmp_path, example):
    store, node, _ = example
    run_walk(procs, tmp_path / "first", node, store, genesis=B0)
    first = dump(store)
    second_walk = run_walk(procs, tmp_path / "second", node, store, genesis=B0)
    second = dump(store)
    for name in ("blocks", "txs", "address", "nodes", "edges"):
        assert second[name] == first[name], name  # _id included: nothing rewritten into a new document
    assert [typed(d) for d in second["hourCounts"]] == [[("hour", s("18")), ("count", i32(4))]]
    assert second["hourCounts"][0]["_id"] == first["hourCounts"][0]["_id"]
    assert "realBlocks (blocks with Fee and Amount values): 1" in plain_lines(second_walk.stdout)


@pytest.mark.parametrize("start_from, stored, progress, count", [
    (-1, [B0, B1, B2], ["Block Height: 2, num of Tx: 1/1"], 1),
    (0, [B1, B2], ["Block Height: 2, num of Tx: 1/1"], 1),
    (1, [B2], ["Block Height: 2, num of Tx: 1/1"], 1),
    (2, [], [], 0),          # at the tip: every block fetched, nothing stored
    (99, [], [], 0),
])
def test_start_from_block(procs, tmp_path, example, start_from, stored, progress, count):
    store, node, record = example
    walk = run_walk(procs, tmp_path / "run", node, store, start_from=start_from, genesis=B0)
    db = dump(store)
    assert [b["hash"] for b in db.get("blocks", [])] == stored
    lines = plain_lines(walk.stdout)
    assert [line for line in lines if line.startswith("Block Height")] == progress
    assert lines[-2:] == [f"realBlocks (blocks with Fee and Amount values): {count}", "reached the end of blockchain"]
    calls = [c[0] for c in recorded_calls(record)]
    assert calls[:4] == ["listaccounts", "getblock", "getblock", "getblock"]  # StartFromBlock skips work, not requests
    assert calls[-1] == "getblockcount"
    if not stored:
        assert db.get("hourCounts", []) == [] and db.get("nodes", []) == []


def test_empty_genesis_block_asks_the_node_nothing(procs, tmp_path, example):
    store, node, record = example
    walk = run_walk(procs, tmp_path / "run", node, store, genesis="")
    assert plain_lines(walk.stdout) == ["realBlocks (blocks with Fee and Amount values): 0",
                                          "reached the end of blockchain"]
    assert recorded_calls(record) == [("listaccounts", [], 1), ("getblockcount", [], 2)]
    assert all(not docs for docs in dump(store).values())


@pytest.mark.parametrize("genesis", [B0.upper(), "b0", "B0", "0b0", "00b0"])
def test_hash_texts_go_out_as_64_lowercase_digits(procs, tmp_path, example, genesis):
    store, node, record = example
    run_walk(procs, tmp_path / "run", node, store, genesis=genesis)
    calls = recorded_calls(record)
    assert calls[1] == ("getblock", [B0, True], 2)
    assert [b["hash"] for b in dump(store)["blocks"]] == [B0, B1, B2]


@pytest.mark.parametrize("genesis, message", [
    (B0 + "0", "max hash string length is 64 bytes"),
    ("b0g", "encoding/hex: invalid byte: U+0067 'g'"),
])
def test_refused_genesis_text_ends_the_walk_after_one_line(procs, tmp_path, example, genesis, message):
    store, node, record = example
    walk = run_walk(procs, tmp_path / "run", node, store, genesis=genesis)
    messages = run_log_messages(walk.stdout)
    assert messages[1] == message
    assert messages[2] == "blockchain exploration finished, time:"
    assert [c[0] for c in recorded_calls(record)] == ["listaccounts", "getblockcount"]
    assert plain_lines(walk.stdout)[-2:] == ["realBlocks (blocks with Fee and Amount values): 0",
                                               "reached the end of blockchain"]


# ---------------------------------------------------------------- shapes of transactions

def test_transaction_shapes(procs, tmp_path):
    """Coinbase-only blocks, inputs spending outputs without an address, a transaction paying
    no address, an output with a lone "address" text as newer nodes write it."""
    f = tmp_path / "shapes.json"
    cb = [h(0x100 + i) for i in range(5)]
    t_noaddr_in, t_nopay, t_lone, t_last = h(0x201), h(0x202), h(0x203), h(0x204)
    blocks = [
        [coinbase(cb[0], out(50, "G"))],
        [coinbase(cb[1], out(1.0, "P"), out(2.0), out(0.5, "Q", "R"))],   # output 1 pays no address
        [coinbase(cb[2], out(50, "M"))],                                   # coinbase only
        [coinbase(cb[3], out(50, "M")),
         spend(t_noaddr_in, [(cb[1], 1), (cb[1], 0)], out(0.7, "S")),      # first input: no address
         spend(t_nopay, [(cb[1], 2)], out(0.4)),                           # pays no address
         spend(t_lone, [(t_noaddr_in, 0)], out(0.6, address="L"))],        # newer nodes' lone address
        [coinbase(cb[4], out(50, "M")),
         spend(t_last, [(t_lone, 0)], out(0.5, "U"))],
    ]
    hashes = write_chain(f, blocks)
    times = [1231000000 + 600 * i for i in range(5)]

    store = start_docstore(procs)
    record = tmp_path / "requests.jsonl"
    node = start_chainnode(procs, fixture=f, record=record)
    walk = run_walk(procs, tmp_path / "run", node, store, start_from=0, genesis=hashes[0])
    db = dump(store)

    assert plain_lines(walk.stdout) == [
        "Block Height: 3, num of Tx: 1/3", "originAddresses: 2", "outputAddresses: 1",
        "Block Height: 3, num of Tx: 2/3", "originAddresses: 2", "outputAddresses: 0",
        "Block Height: 3, num of Tx: 3/3", "originAddresses: 1", "outputAddresses: 1",
        "Block Height: 4, num of Tx: 1/1", "originAddresses: 1", "outputAddresses: 1",
        "realBlocks (blocks with Fee and Amount values): 4",
        "reached the end of blockchain",
    ]
    assert [(b["hash"], b["tx"]) for b in db["blocks"]] == [
        (hashes[1], []), (hashes[2], []), (hashes[3], [t_noaddr_in, t_nopay, t_lone]), (hashes[4], [t_last])]
    assert [(t["txid"], t["from"], t["to"]) for t in db["txs"]] == [
        (t_noaddr_in, "P", "S"), (t_nopay, "R", ""), (t_lone, "S", "L"), (t_last, "L", "U")]
    assert [(e["from"], e["to"], e["label"]) for e in db["edges"]] == [
        ("P", t_noaddr_in, 1.0), (t_noaddr_in, "S", 0.7),
        ("S", t_lone, 0.7), (t_lone, "L", 0.6),
        ("L", t_last, 0.6), (t_last, "U", 0.5)]
    assert [(n["id"], n["type"], n["group"]) for n in db["nodes"]] == [
        (t_noaddr_in, "tx", "3"), ("S", "address", "3"), ("P", "address", "3"),
        (t_nopay, "tx", "3"), ("Q", "address", "3"), ("R", "address", "3"),
        (t_lone, "tx", "3"), ("L", "address", "3"),
        (t_last, "tx", "4"), ("U", "address", "4")]
    assert [a["hash"] for a in db["address"]] == ["S", "P", "Q", "R", "L", "U"]
    hour = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H")
    assert sorted((c["hour"], c["count"]) for c in db["hourCounts"]) == sorted(
        [(hour(times[3]), 2), (hour(times[4]), 1)] if hour(times[3]) != hour(times[4])
        else [(hour(times[3]), 3)])

    sent = [c for c in recorded_calls(record) if c[0] == "getrawtransaction"]
    assert all(re.fullmatch(r"[0-9a-f]{64}", c[1][0]) and c[1][1] == 1 for c in sent)
    assert [c[1][0] for c in sent][-2:] == [t_last, t_lone]


def test_two_walkers_against_one_database_lose_no_count(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=40, tx_per_block=6, seed=3)
    genesis = node.call("getblockhash", [0]).json()["result"]
    cfgs = [chainflow_config(node=node, store=store, genesis=genesis) for _ in range(2)]
    walkers = [start_chainflow(procs, tmp_path / f"w{i}", cfg, args=["-explore"]) for i, cfg in enumerate(cfgs)]
    for w in walkers:
        w.wait_for(r"server running", timeout=120)
        w.stop()
    total = sum(c["count"] for c in dump(store)["hourCounts"])

    alone = start_docstore(procs)
    run_walk(procs, tmp_path / "alone", node, alone, genesis=genesis, timeout=120)
    single = sum(c["count"] for c in dump(alone)["hourCounts"])
    assert single > 0
    assert total == 2 * single
    hours = [c["hour"] for c in dump(store)["hourCounts"]]
    assert len(hours) == len(set(hours))
