"""The chain walk when its peers fail: a database that dies and comes back, a node that dies,
refuses a method or cannot give a transaction; and the progress line on a terminal."""
import json
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import (BIN_DIR, binary, chainflow_config, free_port, run_log_messages, start_chainflow,
                      start_chainnode, start_docstore)
from test_walk_records import coinbase, dump, h, out, plain_lines, run_walk, spend, write_chain

END_LINES = ["realBlocks (blocks with Fee and Amount values): {}", "reached the end of blockchain"]


def end_lines(count):
    return [END_LINES[0].format(count), END_LINES[1]]


def walk_messages(stdout):
    """Run-log messages written during the walk: after the accounts, before its closing line."""
    messages = run_log_messages(stdout)
    return messages[1:messages.index("blockchain exploration finished, time:")]


def planned_saves(node, genesis, start_from=-1):
    """Per block: the number of store calls (saves and hour counts) the walk makes for each
    transaction it handles, and one for the block itself, as the node's answers imply."""
    plan = []
    current = genesis
    while current:
        block = node.call("getblock", [current, True]).json()["result"]
        if block["height"] > start_from:
            per_tx = []
            for txid in block["tx"][1:]:
                tx = node.call("getrawtransaction", [txid, 1]).json()["result"]
                outputs = sum(len(o["scriptPubKey"].get("addresses", [])) for o in tx["vout"])
                calls = 1 + 2 * outputs
                for vin in tx["vin"]:
                    spent = node.call("getrawtransaction", [vin["txid"], 1]).json()["result"]
                    origins = len(spent["vout"][vin["vout"]]["scriptPubKey"].get("addresses", []))
                    if origins:  # node, address, the edge in (once), per output the edge out and the hour
                        calls += origins * (2 + (1 if outputs else 0) + 2 * outputs) + 1
                per_tx.append(calls)
            plan.append((block["height"], per_tx))
        current = block.get("nextblockhash", "")
    return plan


def sorted_docs(db):
    return {name: sorted((str(sorted((k, repr(v)) for k, v in d.items() if k != "_id")) for d in docs))
            for name, docs in db.items() if name != "hourCounts"}


def test_database_killed_mid_walk_then_walked_again(procs, tmp_path):
    dbpath = tmp_path / "db"
    dbpath.mkdir()
    port = free_port()
    store = start_docstore(procs, dbpath=dbpath, port=port)
    node = start_chainnode(procs, blocks=4, tx_per_block=1, seed=5, extra=["--latency-ms", "300"])
    genesis = node.call("getblockhash", [0]).json()["result"]
    plan = planned_saves(node, genesis)

    cfg = chainflow_config(node=node, store=store, genesis=genesis)
    cfg["mongodb"]["ip"] = f"{store.address}/?serverSelectionTimeoutMS=200&connectTimeoutMS=200"
    walk = start_chainflow(procs, tmp_path / "first", cfg, args=["-explore"])
    walk.wait_for(r"Block Height: ", timeout=60)
    store.proc.stop(signal.SIGKILL)   # while the walker waits for the node
    walk.wait_for(r"server running", timeout=120)
    assert walk.alive()
    walk.stop()

    # Everything from the first handled transaction on failed: one run-log line per store call.
    failed = [m for m in walk_messages(walk.stdout)]
    first_height = plan[[bool(per_tx) for _, per_tx in plan].index(True)][0]
    expected = sum(sum(per_tx) + 1 for height, per_tx in plan if height >= first_height)
    assert len(failed) == expected, "\n".join(failed)
    assert plain_lines(walk.stdout)[-2:] == end_lines(sum(len(t) for _, t in plan))

    # Back up with its journal: a second walk completes the records and duplicates none.
    store = start_docstore(procs, dbpath=dbpath, port=port)
    run_walk(procs, tmp_path / "second", node, store, genesis=genesis, timeout=120)
    fresh = start_docstore(procs)
    run_walk(procs, tmp_path / "fresh", node, fresh, genesis=genesis, timeout=120)
    db, want = dump(store), dump(fresh)
    keys = {"blocks": ("hash",), "txs": ("txid",), "address": ("hash",), "nodes": ("id",),
            "edges": ("txid", "to", "from", "blockheight", "label")}
    for name, key in keys.items():
        ids = [tuple(d[k] for k in key) for d in db[name]]
        assert len(ids) == len(set(ids)), f"duplicate in {name}"
    assert sorted_docs(db) == sorted_docs(want)


def test_node_dies_mid_walk(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=4, tx_per_block=3, seed=2, extra=["--latency-ms", "200"])
    genesis = node.call("getblockhash", [0]).json()["result"]
    cfg = chainflow_config(node=node, store=store, genesis=genesis)
    walk = start_chainflow(procs, tmp_path / "run", cfg, args=["-explore"])
    walk.wait_for(r"Block Height: 2, num of Tx: 1/3", timeout=60)
    node.proc.stop(signal.SIGKILL)
    assert walk.wait(timeout=60) == 1   # the closing getblockcount fails: a fatal log
    lines = plain_lines(walk.stdout)
    assert lines[-2:] == end_lines(3)
    assert [l for l in lines if l.startswith("Block Height")] == [f"Block Height: 2, num of Tx: {k}/3" for k in (1, 2, 3)]
    failures = walk_messages(walk.stdout)
    # The three transactions of block 2, then the next block: each one line, then the walk ends.
    assert len(failures) == 4, failures
    assert all("127.0.0.1" in f for f in failures), failures
    assert [b["height"] for b in dump(store)["blocks"]] == [0, 1, 2]
    assert dump(store)["blocks"][2]["tx"] == []
    assert walk.stderr == ""


def test_node_refusing_getblock_ends_the_walk(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=3, tx_per_block=1, extra=["--fail", "getblock=-1:no blocks today"])
    walk = run_walk(procs, tmp_path / "run", node, store, genesis=h(1))
    assert walk_messages(walk.stdout) == ["-1: no blocks today"]
    assert plain_lines(walk.stdout) == end_lines(0)
    assert any(m.startswith("Block count: ") for m in run_log_messages(walk.stdout))
    assert all(not docs for docs in dump(store).values())


def test_node_refusing_getrawtransaction_skips_each_transaction(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=4, tx_per_block=2, extra=["--fail", "getrawtransaction=-5:gone"])
    genesis = node.call("getblockhash", [0]).json()["result"]
    walk = run_walk(procs, tmp_path / "run", node, store, genesis=genesis)
    assert walk_messages(walk.stdout) == ["-5: gone"] * 4
    assert plain_lines(walk.stdout) == [
        "Block Height: 2, num of Tx: 1/2", "originAddresses: 0", "outputAddresses: 0",
        "Block Height: 2, num of Tx: 2/2", "originAddresses: 0", "outputAddresses: 0",
        "Block Height: 3, num of Tx: 1/2", "originAddresses: 0", "outputAddresses: 0",
        "Block Height: 3, num of Tx: 2/2", "originAddresses: 0", "outputAddresses: 0",
        *end_lines(4)]
    db = dump(store)
    assert [(b["height"], b["tx"]) for b in db["blocks"]] == [(0, []), (1, []), (2, []), (3, [])]
    assert all(not db.get(name) for name in ("txs", "nodes", "edges", "address", "hourCounts"))


def test_transactions_the_node_cannot_give(procs, tmp_path):
    """A listed transaction the node cannot give is skipped; an input spending one counts as an origin."""
    f = tmp_path / "gaps.json"
    gone_listed, gone_spent, t = h(0x301), h(0x302), h(0x303)
    blocks = [[coinbase(h(0x100), out(50, "G"))],
              [coinbase(h(0x101), out(1.0, "P"))],
              [coinbase(h(0x102)), spend(t, [(gone_spent, 0), (h(0x101), 0)], out(0.9, "Q"))]]
    hashes = write_chain(f, blocks, unfetchable=[gone_listed, gone_spent])
    body = json.loads(f.read_text())
    body["blocks"][2]["tx"].insert(1, gone_listed)
    f.write_text(json.dumps(body))

    store = start_docstore(procs)
    node = start_chainnode(procs, fixture=f)
    walk = run_walk(procs, tmp_path / "run", node, store, genesis=hashes[0])
    failures = walk_messages(walk.stdout)
    assert len(failures) == 2 and all(m.startswith("-5: ") for m in failures), failures
    assert plain_lines(walk.stdout) == [
        "Block Height: 2, num of Tx: 1/2", "originAddresses: 0", "outputAddresses: 0",
        "Block Height: 2, num of Tx: 2/2", "originAddresses: 2", "outputAddresses: 1",
        *end_lines(2)]
    db = dump(store)
    assert [n["id"] for n in db["nodes"]] == [t, "Q", "P"]
    assert [(e["from"], e["to"]) for e in db["edges"]] == [("P", t), (t, "Q")]
    assert [(x["txid"], x["from"], x["to"]) for x in db["txs"]] == [(t, "P", "Q")]
    assert db["blocks"][2]["tx"] == [t]


def test_progress_line_only_on_a_terminal(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=12, tx_per_block=2, seed=4, extra=["--latency-ms", "20"])
    genesis = node.call("getblockhash", [0]).json()["result"]
    workdir = tmp_path / "tty"
    workdir.mkdir()
    (workdir / "config.json").write_text(json.dumps(chainflow_config(node=node, store=store, genesis=genesis)))
    master, slave = pty.openpty()
    stdout = open(workdir / "stdout", "wb")
    env = dict(os.environ, TZ="UTC", TERM="xterm", ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.Popen([binary("chainflow"), "-explore"], cwd=workdir, stdout=stdout, stderr=slave,
                         stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 90
    try:
        while time.monotonic() < deadline and b"server running" not in (workdir / "stdout").read_bytes():
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                try:
                    seen += os.read(master, 65536)
                except OSError:
                    break
        while select.select([master], [], [], 0.3)[0]:
            try:
                seen += os.read(master, 65536)
            except OSError:
                break
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(10)
        stdout.close()
        os.close(master)
    text = seen.decode(errors="replace")
    draws = re.findall(r"\rheight (\d+) \((\d+\.\d)% of chain\)[^\r]*", text)
    assert len(draws) >= 2, text
    assert any("tx/s" in d for d in re.findall(r"\r[^\r]*", text)), text
    heights = [int(hgt) for hgt, _ in draws]
    assert heights == sorted(heights) and max(heights) <= 11
    assert text.endswith("\r\x1b[K")   # cleared when the walk ends
    assert "\r" not in (workdir / "stdout").read_text()
    assert plain_lines((workdir / "stdout").read_text())[-2:] == end_lines(20)
