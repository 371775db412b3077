"""The walk against a node of a current version (chainnode --dialect current).

Such a node offers no "listaccounts", writes one "address" per output, and pays
to segwit outputs with bech32 ("bcrt1q...") and bech32m ("bcrt1p...") addresses.
"""
import json

from conftest import FIXTURES, chainflow_config, run_log_messages, start_chainflow, start_chainnode

NO_ACCOUNTS = "the node offers no account list (listaccounts: method not found); going on"


def walk(procs, tmp_path, docstore, node, genesis=None):
    genesis = genesis or node.call("getblockhash", [0]).json()["result"]
    cfg = chainflow_config(node=node, store=docstore, genesis=genesis)
    p = start_chainflow(procs, tmp_path / "cf", cfg, args=["-explore"])
    p.wait_for(r"server running\n(?:.*\n)*?.*port: \n(?:.*webserver in port .*\n)?.*\n", timeout=120)
    return p, [m for m in run_log_messages(p.stdout) if not m.startswith("webserver in port ")]


def node_chain(node):
    """Every block of the node's chain in order, with its transactions in full (verbosity 2)."""
    genesis = node.call("getblockhash", [0]).json()["result"]
    blocks, hash_ = [], genesis
    while hash_:
        block = node.call("getblock", [hash_, 2]).json()["result"]
        blocks.append(block)
        hash_ = block.get("nextblockhash")
    return blocks


def output_addresses(tx):
    return [o["scriptPubKey"]["address"] for o in tx["vout"] if "address" in o["scriptPubKey"]]


def expected_addresses(node, blocks):
    """The addresses the walk records: those paid by, and spent from by, every transaction but the first of a block."""
    found = set()
    for block in blocks:
        for tx in block["tx"][1:]:
            found.update(output_addresses(tx))
            for vin in tx["vin"]:
                spent = node.call("getrawtransaction", [vin["txid"], 1]).json()["result"]
                found.update(output_addresses({"vout": [spent["vout"][vin["vout"]]]}))
    return found


def test_method_not_found_from_listaccounts_is_one_line_and_the_walk_goes_on(procs, tmp_path, docstore):
    node = start_chainnode(procs, blocks=12, tx_per_block=3, seed=7, extra=["--dialect", "current"])
    p, messages = walk(procs, tmp_path, docstore, node)
    assert messages[0] == NO_ACCOUNTS
    assert messages[1:3] == ["blockchain exploration finished, time:", messages[2]]
    assert messages[3] == f"Block count: {node.call('getblockcount').json()['result']}"
    assert messages[4:] == ["server running", "port: ", messages[-1]]
    assert p.alive()
    blocks = node.call("getblockcount").json()["result"] + 1
    assert docstore.client()["chainflow"]["blocks"].count_documents({}) == blocks


def test_segwit_addresses_are_stored_as_the_node_writes_them(procs, tmp_path, docstore):
    node = start_chainnode(procs, blocks=30, tx_per_block=4, seed=3, extra=["--dialect", "current"])
    walk(procs, tmp_path, docstore, node)
    blocks = node_chain(node)
    db = docstore.client()["chainflow"]
    stored = {a["hash"] for a in db["address"].find()}
    assert stored == expected_addresses(node, blocks)
    assert any(a.startswith("bcrt1q") for a in stored) and any(a.startswith("bcrt1p") for a in stored)
    # Each address node is named by the address text itself, character for character.
    address_nodes = {n["id"] for n in db["nodes"].find({"type": "address"})}
    assert stored <= address_nodes
    # Every stored transaction record names an output address the node wrote
    # (or none, for a transaction that pays no address).
    paid = {tx["txid"]: set(output_addresses(tx)) for b in blocks for tx in b["tx"]}
    for record in db["txs"].find():
        assert record["to"] in (paid[record["txid"]] or {""}), record


def test_recorded_blocks_of_a_current_node_walk_like_any_other(procs, tmp_path, docstore):
    fixture = FIXTURES / "current-node" / "blocks-104-107.json"
    node = start_chainnode(procs, fixture=fixture, extra=["--dialect", "current"])
    recorded = json.loads(fixture.read_text())
    _, messages = walk(procs, tmp_path, docstore, node, genesis=recorded["blocks"][0]["hash"])
    assert messages[0] == NO_ACCOUNTS
    db = docstore.client()["chainflow"]
    assert db["blocks"].count_documents({}) == len(recorded["blocks"])
    stored = {a["hash"] for a in db["address"].find()}
    assert any(a.startswith("bcrt1") for a in stored), stored
