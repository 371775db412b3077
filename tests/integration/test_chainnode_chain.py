"""chainnode serves whole chains: every block along the next-block links, every
transaction and every transaction an input spends, answered as a node does."""
import hashlib
import json
import re
from decimal import Decimal

import pytest
import requests

from conftest import FIXTURES, NODE_SAMPLES, start_chainnode

GENESIS_MESSAGE = ("The genesis block coinbase is not considered an ordinary transaction "
                   "and cannot be retrieved")
NO_SUCH_TX = "No such mempool or blockchain transaction. Use gettransaction for wallet transactions."
HEX64 = re.compile(r"^[0-9a-f]{64}$")
AMOUNT = re.compile(r'"value":(-?\d+\.\d+)[,}]')
BLOCK_KEYS = ["hash", "confirmations", "strippedsize", "size", "weight", "height", "version", "versionHex",
              "merkleroot", "tx", "time", "mediantime", "nonce", "bits", "difficulty", "chainwork", "nTx"]
TX_KEYS = ["txid", "hash", "version", "size", "vsize", "locktime", "vin", "vout", "hex",
           "blockhash", "confirmations", "time", "blocktime"]


class Rpc:
    """One keep-alive connection; returns (HTTP status, raw body, parsed body)."""

    def __init__(self, node):
        self.node = node
        self.session = requests.Session()
        self.session.auth = (node.user, node.password)
        self.next_id = 1

    def raw(self, method, *params):
        body = {"jsonrpc": "1.0", "id": self.next_id, "method": method, "params": list(params)}
        self.next_id += 1
        r = self.session.post(f"http://127.0.0.1:{self.node.port}/", data=json.dumps(body), timeout=10)
        return r.status_code, r.text, r.json()

    def result(self, method, *params):
        status, text, reply = self.raw(method, *params)
        assert status == 200 and reply["error"] is None, (method, params, text)
        return reply["result"]

    def results(self, calls):
        """The results of (method, *params) calls sent as batches."""
        out = []
        for start in range(0, len(calls), 200):
            body = [{"jsonrpc": "1.0", "id": i, "method": c[0], "params": list(c[1:])}
                    for i, c in enumerate(calls[start:start + 200])]
            replies = self.session.post(f"http://127.0.0.1:{self.node.port}/", data=json.dumps(body), timeout=30).json()
            assert all(r["error"] is None for r in replies), replies
            out += [r["result"] for r in replies]
        return out


BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def decode_address(text):
    """Version byte and 20-byte payload of a base58check address; fails on a bad checksum."""
    n = 0
    for c in text:
        n = n * 58 + BASE58.index(c)
    raw = n.to_bytes(25, "big")
    assert hashlib.sha256(hashlib.sha256(raw[:21]).digest()).digest()[:4] == raw[21:], text
    return raw[0], raw[1:21].hex()


def base58check(version, payload):
    raw = bytes([version]) + payload
    raw += hashlib.sha256(hashlib.sha256(raw).digest()).digest()[:4]
    n, text = int.from_bytes(raw, "big"), ""
    while n:
        n, r = divmod(n, 58)
        text = BASE58[r] + text
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + text


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def key_address(key_hex):
    """The address a node gives a public key: HASH160 of it under regtest's pay-to-pubkey-hash version."""
    return base58check(0x6F, hash160(bytes.fromhex(key_hex)))


def units(text):
    return int(Decimal(text) * 100_000_000)


def walk(rpc):
    """Follows nextblockhash from the lowest block; checks each block's links and
    fields; fetches every transaction and every spent transaction. Returns what it saw."""
    tip = rpc.result("getblockcount")
    lowest = 0
    status, _, reply = rpc.raw("getblockhash", 0)
    if status != 200:  # a fixture that starts above height 0
        lowest = tip
        while lowest > 0 and rpc.raw("getblockhash", lowest - 1)[0] == 200:
            lowest -= 1
    seen = {"blocks": [], "txs": {}, "raw": {}, "spent": set(), "genesis_coinbase": None}
    block_hash = rpc.result("getblockhash", lowest)
    previous = None
    while block_hash:
        block = rpc.result("getblock", block_hash, True)
        height = lowest + len(seen["blocks"])
        assert list(block)[:len(BLOCK_KEYS)] == BLOCK_KEYS
        assert block["hash"] == block_hash and block["height"] == height
        assert block["confirmations"] == tip - height + 1
        assert block["nTx"] == len(block["tx"]) >= 1
        assert rpc.result("getblockhash", height) == block_hash
        if previous:
            assert block["previousblockhash"] == previous["hash"]
        elif height == 0:
            assert "previousblockhash" not in block
        assert all(HEX64.match(t) for t in block["tx"])
        block_hex = rpc.result("getblock", block_hash, False)
        assert re.fullmatch(r"[0-9a-f]+", block_hex)
        seen["blocks"].append(block)

        for position, txid in enumerate(block["tx"]):
            status, text, reply = rpc.raw("getrawtransaction", txid, 1)
            if height == 0 and position == 0 and status == 500:
                assert reply == {"result": None, "error": {"code": -5, "message": GENESIS_MESSAGE}, "id": reply["id"]}
                seen["genesis_coinbase"] = txid
                continue
            assert status == 200, text
            tx = reply["result"]
            check_tx(tx, txid, block, tip, position == 0)
            assert rpc.result("getrawtransaction", txid, 0) == tx["hex"]
            seen["txs"][txid] = (tx, height)
            seen["raw"][txid] = text
        for txid in block["tx"][1:]:
            tx, _ = seen["txs"][txid]
            spent_total = 0
            for vin in tx["vin"]:
                assert set(vin) >= {"txid", "vout", "scriptSig", "sequence"} and "coinbase" not in vin
                spent = rpc.result("getrawtransaction", vin["txid"], 1)
                assert spent["txid"] == vin["txid"]
                assert 0 <= vin["vout"] < len(spent["vout"])
                assert (vin["txid"], vin["vout"]) not in seen["spent"], "spent twice"
                seen["spent"].add((vin["txid"], vin["vout"]))
                spent_total += units(str(spent["vout"][vin["vout"]]["value"]))
            out_total = sum(units(m) for m in AMOUNT.findall(seen["raw"][txid]))
            assert 0 < out_total <= spent_total
        previous = block
        block_hash = block.get("nextblockhash")
    assert lowest + len(seen["blocks"]) - 1 == tip
    assert rpc.result("getbestblockhash") == seen["blocks"][-1]["hash"]
    assert "nextblockhash" not in seen["blocks"][-1]
    return seen


def check_tx(tx, txid, block, tip, coinbase):
    assert list(tx) == TX_KEYS
    assert tx["txid"] == txid and HEX64.match(tx["hash"])
    assert tx["blockhash"] == block["hash"]
    assert tx["confirmations"] == tip - block["height"] + 1
    assert tx["time"] == tx["blocktime"] == block["time"]
    assert re.fullmatch(r"([0-9a-f]{2})+", tx["hex"])
    if coinbase:
        assert len(tx["vin"]) == 1 and list(tx["vin"][0]) == ["coinbase", "sequence"]
        assert tx["vin"][0]["sequence"] == 4294967295
    for n, out in enumerate(tx["vout"]):
        assert list(out) == ["value", "n", "scriptPubKey"] and out["n"] == n
        addresses = out["scriptPubKey"].get("addresses")
        assert addresses is None or (addresses and all(isinstance(a, str) for a in addresses))


def test_generated_chain_answers_every_transaction_and_input(procs):
    node = start_chainnode(procs, blocks=48, tx_per_block=6, seed=7)
    rpc = Rpc(node)
    seen = walk(rpc)
    blocks, txs = seen["blocks"], seen["txs"]

    # The shape: coinbase-only blocks 0 and 1, then six transactions besides the coinbase.
    assert [b["nTx"] for b in blocks] == [1, 1] + [7] * 46
    assert seen["genesis_coinbase"] == blocks[0]["tx"][0]
    assert [b["time"] - blocks[0]["time"] for b in blocks] == [600 * h for h in range(48)]
    assert len({(b["time"] // 3600) % 24 for b in blocks}) == 8

    # Every amount has 8 decimals, as a node writes them.
    for text in seen["raw"].values():
        values = AMOUNT.findall(text)
        assert values and all(re.fullmatch(r"\d+\.\d{8}", v) for v in values)
    for tx, _ in txs.values():
        assert tx["size"] == tx["vsize"] == len(tx["hex"]) // 2
    for b in blocks:
        assert b["size"] == len(rpc.result("getblock", b["hash"], 0)) // 2

    # Outputs with two addresses and with none; inputs several; addresses reused across blocks.
    outputs = [out for tx, _ in txs.values() for out in tx["vout"]]
    address_counts = [len(o["scriptPubKey"].get("addresses", [])) for o in outputs]
    assert 2 in address_counts and 0 in address_counts
    assert any(len(tx["vin"]) >= 2 and len(tx["vout"]) >= 2 for tx, _ in txs.values())
    heights_by_address = {}
    for tx, height in txs.values():
        for out in tx["vout"]:
            for a in out["scriptPubKey"].get("addresses", []):
                heights_by_address.setdefault(a, set()).add(height)
    assert sum(1 for hs in heights_by_address.values() if len(hs) >= 5) >= 5

    # Addresses are regtest base58check texts; single-address scripts carry their payload.
    for out in outputs:
        spk = out["scriptPubKey"]
        for address in spk.get("addresses", []):
            version, payload = decode_address(address)
            assert version == (0xC4 if spk["type"] == "scripthash" else 0x6F)
            if spk["type"] in ("pubkeyhash", "scripthash"):
                assert payload in spk["hex"]
    assert {o["scriptPubKey"]["type"] for o in outputs} == {"pubkey", "pubkeyhash", "scripthash", "multisig",
                                                             "nonstandard", "nulldata"}

    # Value flows back to an input's address (a cycle), and upstream chains run deep.
    def spent_addresses(tx):
        for vin in tx.get("vin", []):
            if "txid" in vin and vin["txid"] in txs:
                yield from txs[vin["txid"]][0]["vout"][vin["vout"]]["scriptPubKey"].get("addresses", [])
    assert any(set(spent_addresses(tx)) & {a for o in tx["vout"] for a in o["scriptPubKey"].get("addresses", [])}
               for tx, _ in txs.values())
    depth = {}
    for b in blocks:
        for txid in b["tx"]:
            if txid in txs:
                tx = txs[txid][0]
                depth[txid] = 1 + max((depth.get(v.get("txid"), 0) for v in tx["vin"]), default=0)
    assert max(depth.values()) >= 15

    # The one account holds what is left unspent.
    assert re.fullmatch(r'\{"result":\{"":\d+\.\d{8}\},"error":null,"id":\d+\}\n', rpc.raw("listaccounts")[1])


def test_generated_chain_depends_on_seed_alone(procs):
    a = Rpc(start_chainnode(procs, blocks=30, tx_per_block=4, seed=11))
    b = Rpc(start_chainnode(procs, blocks=30, tx_per_block=4, seed=11))
    c = Rpc(start_chainnode(procs, blocks=30, tx_per_block=4, seed=12))
    tip = a.result("getbestblockhash")
    assert b.result("getbestblockhash") == tip != c.result("getbestblockhash")
    block = a.result("getblock", tip, True)
    assert b.result("getblock", tip, True) == block
    assert b.result("getrawtransaction", block["tx"][2], 1) == a.result("getrawtransaction", block["tx"][2], 1)
    assert c.raw("getblock", tip, True)[2]["error"] == {"code": -5, "message": "Block not found"}


def test_generated_chain_start_time_sets_block_times(procs):
    rpc = Rpc(start_chainnode(procs, blocks=5, tx_per_block=1, seed=3, extra=["--start-time", "1700000000"]))
    tip = rpc.result("getblock", rpc.result("getbestblockhash"), True)
    assert tip["time"] == 1700000000 + 4 * 600


def test_small_fixture_walk_and_derived_fields(procs):
    node = start_chainnode(procs, fixture=FIXTURES / "small-chain.json")
    rpc = Rpc(node)
    seen = walk(rpc)
    blocks, txs = seen["blocks"], seen["txs"]
    fixture = json.loads((FIXTURES / "small-chain.json").read_text())

    assert len(blocks) == 6 and seen["genesis_coinbase"] == fixture["unfetchable"][0]
    # Written fields are kept, "confirmations" is always the node's own count.
    assert blocks[0]["confirmations"] == 6 and blocks[0]["nonce"] == 2 and blocks[0]["size"] == 285
    # Left out: height, links, time ten minutes after the block before, sizes from the serialization.
    assert [b["height"] for b in blocks] == list(range(6))
    assert blocks[2]["time"] == blocks[1]["time"] + 600
    assert blocks[4]["size"] == len(rpc.result("getblock", blocks[4]["hash"], False)) // 2
    assert blocks[3]["version"] == 536870912 and blocks[3]["versionHex"] == "20000000"

    t1 = txs[blocks[2]["tx"][1]][0]
    assert t1["locktime"] == 1 and t1["hash"] == t1["txid"] and t1["vin"][0]["scriptSig"] == {"asm": "", "hex": ""}
    t2 = txs[blocks[3]["tx"][1]][0]
    assert [o["scriptPubKey"].get("addresses") for o in t2["vout"]] == [
        ["bcrt1qyq84mdhpelzdfce93dxzjeugjftmpq3s2p0w96"],
        ["mgB9n5xsRVaTho9wnuzZQXE6vW8Np9HNNq", "2NFyRcpXWfwU33oBweAeH9x7k3bsQeHZwWL"],
        None,
        ["mg5WLZAbsJRSeVxfxZ9CiZC76TrhcxxzLp"],
    ]
    assert re.search(r'"value":29\.99990000,', seen["raw"][t1["txid"]])
    assert re.search(r'"value":0\.00000000,', seen["raw"][t2["txid"]])
    assert rpc.result("listaccounts") == {"": 12.5, "alice": 6.6029832, "bob": 0}
    assert '"alice":6.60298320' in rpc.raw("listaccounts")[1]


def test_fixture_of_recorded_answers_answers_like_the_node(procs):
    """Answers pasted into a fixture come back as the node sent them; only the
    confirmations differ, since this fixture's tip is block 102 itself."""
    rpc = Rpc(start_chainnode(procs, fixture=FIXTURES / "block-102.json"))
    for name in ["getblock_102_verbose", "getrawtransaction_sendmany6", "getrawtransaction_coinbase_h102",
                 "listaccounts", "getrawtransaction_notfound"]:
        request = json.loads((NODE_SAMPLES / f"{name}.request.json").read_text())
        expected = (NODE_SAMPLES / f"{name}.json").read_text()
        expected = re.sub(r'"confirmations":\d+', '"confirmations":1', expected)
        rpc.next_id = request["id"]
        status, text, _ = rpc.raw(request["method"], *request["params"])
        assert (status, text) == (int((NODE_SAMPLES / f"{name}.status.txt").read_text()), expected), name
    assert rpc.result("getblockcount") == 102
    assert rpc.raw("getblockhash", 101)[2]["error"] == {"code": -8, "message": "Block height out of range"}
    # One of the block's other transactions, listed as unfetchable: the node's not-found answer.
    block = rpc.result("getblock", rpc.result("getbestblockhash"))
    assert rpc.raw("getrawtransaction", block["tx"][2], 1)[2]["error"] == {"code": -5, "message": NO_SUCH_TX}


def test_recorded_pubkey_output_address_is_the_hash_of_its_key():
    """The rule the generated chain follows, on a real 0.16.3 node's answer: a
    pay-to-pubkey output's one address is HASH160 of the key in its script."""
    recorded = json.loads((NODE_SAMPLES / "getrawtransaction_coinbase_h102.json").read_text())["result"]
    outputs = [o["scriptPubKey"] for o in recorded["vout"] if o["scriptPubKey"]["type"] == "pubkey"]
    assert outputs
    for spk in outputs:
        assert spk["addresses"] == [key_address(spk["asm"].split()[0])]


@pytest.mark.parametrize("dialect", ["0.16", "current"])
def test_generated_addresses_derive_from_the_keys_in_the_scripts(procs, dialect):
    """Pay-to-pubkey and multisig outputs list the addresses of their keys (0.16), and a
    pay-to-pubkey-hash output's payload is the hash of the key its spend shows, so every
    address of one key is the same text whichever kind of output pays it."""
    rpc = Rpc(start_chainnode(procs, blocks=40, tx_per_block=8, seed=5, extra=["--dialect", dialect]))
    outputs = {}
    spends = []
    for height in range(rpc.result("getblockcount") + 1):
        block = rpc.result("getblock", rpc.result("getblockhash", height), 2)
        for tx in block["tx"]:
            for out in tx["vout"]:
                outputs[(tx["txid"], out["n"])] = out["scriptPubKey"]
            spends += [(vin, outputs[(vin["txid"], vin["vout"])]) for vin in tx["vin"] if "txid" in vin]
    checked = {"pubkey": 0, "multisig": 0, "pubkeyhash": 0}
    for spk in outputs.values():
        keys = [word for word in spk["asm"].split() if len(word) == 66]
        if spk["type"] in ("pubkey", "multisig") and dialect == "0.16":
            assert len(keys) == (1 if spk["type"] == "pubkey" else 2)
            assert spk["addresses"] == [key_address(k) for k in keys], spk
            checked[spk["type"]] += 1
    for vin, spent in spends:
        if spent["type"] == "pubkeyhash":
            key = vin["scriptSig"]["asm"].split()[-1]
            payload = spent["asm"].split()[2]
            assert hash160(bytes.fromhex(key)).hex() == payload
            address = spent["addresses"][0] if dialect == "0.16" else spent["address"]
            assert address == key_address(key)
            checked["pubkeyhash"] += 1
    assert checked["pubkeyhash"] >= 10
    if dialect == "0.16":
        assert checked["pubkey"] >= 10 and checked["multisig"] >= 10, checked


def spend_ages(rpc):
    """The age in blocks of every spent output, the heights of the outputs left unspent, and
    the node's account total, from the blocks at verbosity 2."""
    tip = rpc.result("getblockcount")
    hashes = rpc.results([("getblockhash", h) for h in range(tip + 1)])
    made, ages = {}, []
    for height, block in enumerate(rpc.results([("getblock", h, 2) for h in hashes])):
        for tx in block["tx"]:
            for vin in tx["vin"]:
                if "txid" in vin:
                    ages.append(height - made.pop((vin["txid"], vin["vout"]))[0])  # spent once, made before
            for out in tx["vout"]:
                if out["scriptPubKey"]["type"] != "nulldata" and not (height == 0):
                    made[(tx["txid"], out["n"])] = (height, units(str(out["value"])))
    return ages, made, tip


def test_long_tail_spend_ages_reach_back_to_the_first_blocks(procs):
    """--spend-ages long-tail: about half the spent outputs younger than 10 blocks, a
    quarter of those that can be older than 1,000 blocks, some as old as the chain, and
    many outputs left unspent from the early blocks on; the start-up line says the same."""
    node = start_chainnode(procs, blocks=3000, tx_per_block=3, seed=3, extra=["--spend-ages", "long-tail"])
    rpc = Rpc(node)
    ages, unspent, tip = spend_ages(rpc)
    young = sum(1 for a in ages if a < 10) / len(ages)
    old = sum(1 for a in ages if a > 1000) / len(ages)
    assert 0.45 <= young <= 0.55, young
    assert 0.12 <= old <= 0.25, old  # the first 1,000 blocks have nothing that old to spend
    assert max(ages) > 2000
    early = [h for h, _ in unspent.values() if h < 1000]
    assert len(early) > 500
    assert rpc.result("listaccounts") == {"": pytest.approx(sum(v for _, v in unspent.values()) / 1e8)}

    line = re.search(r"spends: (\d+) inputs, ([\d.]+)% of outputs younger than 10 blocks, ([\d.]+)% older than 1000, "
                     r"median age (\d+) blocks, oldest (\d+); (\d+) outputs left unspent", node.proc.stdout)
    assert line, node.proc.stdout
    assert int(line[1]) == len(ages) and int(line[5]) == max(ages) and int(line[6]) == len(unspent)
    assert float(line[2]) == pytest.approx(100 * young, abs=0.05) and float(line[3]) == pytest.approx(100 * old, abs=0.05)
    assert int(line[4]) == sorted(ages)[(len(ages) - 1) // 2]


def test_spend_ages_flag_changes_the_spends_only(procs):
    """The same seed with either rule: the same block and transaction counts and the same
    coinbase, different spends; the default is the recent rule."""
    args = dict(blocks=40, tx_per_block=5, seed=9)
    default = Rpc(start_chainnode(procs, **args))
    recent = Rpc(start_chainnode(procs, **args, extra=["--spend-ages", "recent"]))
    long_tail = Rpc(start_chainnode(procs, **args, extra=["--spend-ages", "long-tail"]))
    tip = default.result("getbestblockhash")
    assert recent.result("getblock", tip, 2) == default.result("getblock", tip, 2)
    a, b = default.result("getblock", tip, 2), long_tail.result("getblock", tip, 2)
    assert a["nTx"] == b["nTx"] and a["tx"][0]["txid"] == b["tx"][0]["txid"]
    assert [v["txid"] for t in a["tx"][1:] for v in t["vin"]] != [v["txid"] for t in b["tx"][1:] for v in t["vin"]]
