"""chainnode --grow-every: a generated chain that grows while it is served, block by
block as its generator would have made it, and reorganises its tip when told to
(--reorg-at HEIGHT:DEPTH), as seen through the RPC."""
import json
import time
from decimal import Decimal

import pytest
import requests

from conftest import start_chainnode


class Rpc:
    def __init__(self, node):
        self.node = node
        self.session = requests.Session()
        self.session.auth = (node.user, node.password)

    def text(self, method, *params):
        body = {"jsonrpc": "1.0", "id": 1, "method": method, "params": list(params)}
        r = self.session.post(f"http://127.0.0.1:{self.node.port}/", data=json.dumps(body), timeout=10)
        return r.status_code, r.text

    def result(self, method, *params):
        status, text = self.text(method, *params)
        reply = json.loads(text, parse_float=Decimal)
        assert status == 200 and reply["error"] is None, (method, params, text)
        return reply["result"]

    def wait_for_tip(self, height, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.result("getblockcount") == height:
                return
            time.sleep(0.02)
        raise AssertionError(f"the tip is at {self.result('getblockcount')}, not {height}")


def every_answer(rpc, verbosities):
    """Every answer the chain gives, as text, by call: heights, blocks, transactions, the tip, the account."""
    tip = rpc.result("getblockcount")
    answers = {("getbestblockhash",): rpc.text("getbestblockhash"), ("listaccounts",): rpc.text("listaccounts"),
               ("getblockhash", tip + 1): rpc.text("getblockhash", tip + 1)}
    for h in range(tip + 1):
        block_hash = rpc.result("getblockhash", h)
        answers["getblockhash", h] = rpc.text("getblockhash", h)
        for v in verbosities:
            answers["getblock", h, v] = rpc.text("getblock", block_hash, v)
        for txid in rpc.result("getblock", block_hash, 1)["tx"][(1 if h == 0 else 0):]:
            for verbose in (0, 1):
                answers["getrawtransaction", txid, verbose] = rpc.text("getrawtransaction", txid, verbose)
    return answers


@pytest.mark.parametrize("dialect,spend_ages", [("0.16", "recent"), ("current", "long-tail")])
def test_a_grown_chain_answers_as_the_chain_generated_that_long(procs, dialect, spend_ages):
    chain = ["--dialect", dialect, "--spend-ages", spend_ages]
    growing = Rpc(start_chainnode(procs, blocks=12, tx_per_block=4, seed=21,
                                  extra=[*chain, "--grow-every", "0.05", "--grow-blocks", "6"]))
    made_long = Rpc(start_chainnode(procs, blocks=18, tx_per_block=4, seed=21, extra=chain))

    # The tip as it starts: no next block, one confirmation; once grown, both as a node shows them.
    first_tip = growing.result("getblock", growing.result("getblockhash", 11), 1)
    if first_tip["height"] == growing.result("getblockcount"):
        assert "nextblockhash" not in first_tip and first_tip["confirmations"] == 1
    growing.wait_for_tip(17)
    grown = growing.result("getblock", first_tip["hash"], 1)
    assert grown["nextblockhash"] == growing.result("getblockhash", 12) and grown["confirmations"] == 7
    assert growing.result("getbestblockhash") == growing.result("getblockhash", 17)

    verbosities = (0, 1, 2, 3) if dialect == "current" else (0, 1, 2)
    assert every_answer(growing, verbosities) == every_answer(made_long, verbosities)
    time.sleep(0.3)  # --grow-blocks 6: no more
    assert growing.result("getblockcount") == 17
    assert growing.node.proc.stdout.count("\ntip ") == 6


def test_a_reorganisation_replaces_the_tip_and_keeps_the_stale_blocks(procs):
    # Grows from tip 9 to 13; then blocks 12 and 13 are replaced by three new ones (tip 14).
    node = start_chainnode(procs, blocks=10, tx_per_block=3, seed=4,
                           extra=["--grow-every", "0.05", "--grow-blocks", "4", "--reorg-at", "13:2"])
    rpc = Rpc(node)
    before = Rpc(start_chainnode(procs, blocks=14, tx_per_block=3, seed=4))  # the chain as it was at tip 13
    rpc.wait_for_tip(14)
    time.sleep(0.3)
    assert rpc.result("getblockcount") == 14

    old = [before.result("getblockhash", h) for h in range(14)]
    new = [rpc.result("getblockhash", h) for h in range(15)]
    assert new[:12] == old[:12] and new[12] != old[12] and new[13] != old[13]
    assert rpc.result("getbestblockhash") == new[14]
    assert f"reorganisation: blocks 12 to 13 replaced, tip 14 {new[14]}" in node.proc.stdout

    # The new branch builds on block 11, which now leads to it.
    at11 = rpc.result("getblock", new[11], 1)
    assert at11["nextblockhash"] == new[12] and at11["confirmations"] == 4
    for h in (12, 13, 14):
        block = rpc.result("getblock", new[h], 1)
        assert block["previousblockhash"] == new[h - 1] and block["height"] == h and block["confirmations"] == 15 - h

    # The replaced blocks: still served, off the main chain, as a node shows a stale block.
    for h in (12, 13):
        stale = rpc.result("getblock", old[h], 2)
        was = before.result("getblock", old[h], 2)
        assert stale["confirmations"] == -1 and "nextblockhash" not in stale
        assert stale["previousblockhash"] == old[h - 1] and stale["height"] == h
        assert stale["tx"] == was["tx"]
        assert rpc.text("getblock", old[h], 0) == before.text("getblock", old[h], 0)
    stale_txid = before.result("getblock", old[13], 1)["tx"][1]
    stale_tx = rpc.result("getrawtransaction", stale_txid, 1)
    was_tx = before.result("getrawtransaction", stale_txid, 1)
    assert stale_tx["blockhash"] == old[13] and stale_tx["confirmations"] == 0
    assert "time" not in stale_tx and "blocktime" not in stale_tx
    assert {k: v for k, v in stale_tx.items() if k != "confirmations"} == {
        k: v for k, v in was_tx.items() if k not in ("confirmations", "time", "blocktime")}

    # The main chain spends each output once, and only outputs of the main chain made before.
    made, value_left = {}, Decimal(0)
    for h in range(15):
        for tx in rpc.result("getblock", new[h], 2)["tx"]:
            for vin in tx["vin"]:
                if "txid" in vin:
                    value_left -= made.pop((vin["txid"], vin["vout"]))
            for out in tx["vout"]:
                if h > 0 and out["scriptPubKey"]["type"] != "nulldata":
                    made[tx["txid"], out["n"]] = out["value"]
                    value_left += out["value"]
    assert rpc.result("listaccounts") == {"": value_left}
