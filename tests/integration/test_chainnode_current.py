"""chainnode's current dialect (--dialect current) against the recorded answers of a
node of version 31.0, segwit address texts checked by an implementation of their
own, getblock verbosity 2 and 3, batches and keep-alive connections in both dialects."""
import base64
import hashlib
import json
import re
import socket
from decimal import Decimal

import pytest
import requests

from conftest import FIXTURES, start_chainnode

CURRENT = FIXTURES / "current-node"
SMALL = FIXTURES / "small-chain.json"
H107 = "2dec9ea94ac6a8c9966d790a85fd3ffc088b474f1eb2aaef0ffe01975d50e782"
TX05 = "af674c5bf6326840a3277653133409e11e91ab1505e51e5e46ac25323bb74c3b"
TX05B = "08080e70bfda47d82381a9de01c34a185c3ad9a17efddc26ba7035ecebfbb752"
ABAB = "ab" * 32
NOT_ALONE = ("blockhash", "confirmations", "time", "blocktime")


def recorded(name):
    """(status, headers in order, body text) of a recorded answer."""
    head, _, body = (CURRENT / f"{name}.http").read_bytes().partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]
    return int(lines[0].split()[1]), headers, body.decode()


def recorded_json(name):
    return json.loads(recorded(name)[2])


class Rpc:
    def __init__(self, node, user=None, password=None):
        self.url = f"http://127.0.0.1:{node.port}/"
        self.session = requests.Session()
        self.session.auth = (user or node.user, password or node.password)

    def post(self, body):
        r = self.session.post(self.url, data=body if isinstance(body, str) else json.dumps(body), timeout=20)
        return r.status_code, r.headers, r.text

    def result(self, method, *params):
        status, _, text = self.post({"jsonrpc": "1.0", "id": 1, "method": method, "params": list(params)})
        reply = json.loads(text)
        assert status == 200 and reply["error"] is None, (method, params, text)
        return reply["result"]

    def batch(self, calls):
        status, _, text = self.post([{"jsonrpc": "1.0", "id": i, "method": m, "params": list(p)}
                                     for i, (m, *p) in enumerate(calls)])
        assert status == 200, text
        replies = json.loads(text)
        assert [r["id"] for r in replies] == list(range(len(calls)))
        return replies


def current_node(procs, **kw):
    return start_chainnode(procs, extra=["--dialect", "current"], **kw)


# ---- independent address and descriptor checks ------------------------------

BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (b >> i) & 1 else 0
    return chk


def decode_segwit(address):
    """(hrp, witness version, program bytes); asserts the checksum is the one its version requires."""
    assert address == address.lower()
    hrp, _, data = address.rpartition("1")
    values = [BECH32_CHARSET.index(c) for c in data]
    constant = bech32_polymod([ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp] + values)
    version = values[0]
    assert constant == (1 if version == 0 else 0x2BC830A3), address
    acc, bits, program = 0, 0, []
    for v in values[1:-6]:
        acc, bits = (acc << 5) | v, bits + 5
        if bits >= 8:
            bits -= 8
            program.append((acc >> bits) & 0xFF)
    assert bits < 5 and (acc & ((1 << bits) - 1)) == 0
    return hrp, version, bytes(program)


def decode_base58check(text):
    n = 0
    for c in text:
        n = n * 58 + BASE58.index(c)
    raw = n.to_bytes(25, "big")
    assert hashlib.sha256(hashlib.sha256(raw[:21]).digest()).digest()[:4] == raw[21:], text
    return raw[0], raw[1:21]


def descriptor_checksum(desc):
    charset = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "
    gen = [0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]
    symbols, groups = [], []
    for c in desc:
        v = charset.index(c)
        symbols.append(v & 31)
        groups.append(v >> 5)
        if len(groups) == 3:
            symbols.append(groups[0] * 9 + groups[1] * 3 + groups[2])
            groups = []
    if len(groups) == 1:
        symbols.append(groups[0])
    elif len(groups) == 2:
        symbols.append(groups[0] * 3 + groups[1])
    chk = 1
    for v in symbols + [0] * 8:
        top = chk >> 35
        chk = (chk & 0x7FFFFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    chk ^= 1
    return "".join(BECH32_CHARSET[(chk >> (5 * (7 - i))) & 31] for i in range(8))


def check_script(spk):
    """The address, its kind and the descriptor agree with the script bytes."""
    kind, script = spk["type"], bytes.fromhex(spk["hex"])
    desc, _, checksum = spk["desc"].partition("#")
    assert checksum == descriptor_checksum(desc), spk
    if kind in ("witness_v0_keyhash", "witness_v0_scripthash", "witness_v1_taproot"):
        hrp, version, program = decode_segwit(spk["address"])
        assert hrp == "bcrt" and version == (1 if kind == "witness_v1_taproot" else 0)
        assert len(program) == {"witness_v0_keyhash": 20}.get(kind, 32)
        assert script == bytes([0x51 if version else 0, len(program)]) + program
        assert desc == (f"rawtr({program.hex()})" if version else f"addr({spk['address']})")
    elif kind in ("pubkeyhash", "scripthash"):
        version, payload = decode_base58check(spk["address"])
        assert version == (0x6F if kind == "pubkeyhash" else 0xC4) and payload.hex() in spk["hex"]
        assert desc == f"addr({spk['address']})"
    else:
        assert "address" not in spk
        if kind in ("nulldata", "nonstandard"):
            assert desc == f"raw({spk['hex']})"
    return kind


def stripped_size(raw):
    """The serialization's size without witness data (read here from the bytes)."""
    if raw[4:6] != b"\x00\x01":
        return len(raw)
    at = 6

    def compact():
        nonlocal at
        first = raw[at]
        at += 1
        width = {253: 2, 254: 4, 255: 8}.get(first, 0)
        value = int.from_bytes(raw[at:at + width], "little") if width else first
        at += width
        return value
    inputs = compact()
    for _ in range(inputs):
        at += 36
        script = compact()
        at += script + 4
    for _ in range(compact()):
        at += 8
        script = compact()
        at += script
    witness_start = at
    for _ in range(inputs):
        for _ in range(compact()):
            item = compact()
            at += item
    assert len(raw) - at == 4
    return len(raw) - 2 - (at - witness_start)


# ---- the recorded answers -----------------------------------------------------

RECORDED_CASES = [
    ("04_getblock_height107_14tx", {"id": 1, "method": "getblock", "params": [H107, True]}),
    ("10_getblock_height107_verbosity2", {"id": 1, "method": "getblock", "params": [H107, 2]}),
    ("10_getblock_height107_verbosity3", {"id": 1, "method": "getblock", "params": [H107, 3]}),
    ("05_getrawtransaction_segwit_taproot", {"id": 1, "method": "getrawtransaction", "params": [TX05, 1]}),
    ("05b_getrawtransaction_taproot_input", {"id": 1, "method": "getrawtransaction", "params": [TX05B, 1]}),
    ("07_getrawtransaction_nonexistent", {"id": 1, "method": "getrawtransaction", "params": [ABAB, 1]}),
    ("08_getblock_zz", {"id": 1, "method": "getblock", "params": ["zz", True]}),
    ("01_listaccounts", {"jsonrpc": "1.0", "id": 1, "method": "listaccounts", "params": []}),
    ("11_batch_three_calls", [{"id": 1, "method": "getrawtransaction", "params": [TX05, 1]},
                              {"id": 2, "method": "getrawtransaction", "params": [ABAB, 1]},
                              {"id": 3, "method": "getblockhash", "params": [107]}]),
    ("12_batch_empty", []),
]


def test_fixture_of_recorded_answers_answers_like_the_current_node(procs):
    """Status, header names and body byte for byte; only the confirmations differ,
    since this fixture's tip is block 107."""
    node = current_node(procs, fixture=CURRENT / "blocks-104-107.json")
    rpc = Rpc(node)
    for name, request in RECORDED_CASES:
        status, headers, body = recorded(name)
        body = body.replace('"confirmations":44', '"confirmations":1').replace('"confirmations":47', '"confirmations":4')
        got_status, got_headers, got_body = rpc.post(request)
        assert (got_status, got_body) == (status, body), name
        assert list(got_headers) == [n for n, _ in headers], name
    assert rpc.result("getblockcount") == 107

    status, headers, body = recorded("09_wrong_credentials")
    got_status, got_headers, got_body = Rpc(node, node.user, "wrong").post({"id": 1, "method": "getblockcount", "params": []})
    assert (got_status, got_body) == (status, body) and list(got_headers) == [n for n, _ in headers]


def test_recorded_addresses_pass_the_checks_used_below():
    """The test's own bech32, bech32m, base58check and descriptor checks accept what the node wrote."""
    kinds = set()
    for tx in recorded_json("10_getblock_height107_verbosity3")["result"]["tx"]:
        for out in tx["vout"]:
            kinds.add(check_script(out["scriptPubKey"]))
        for vin in tx["vin"]:
            if "prevout" in vin:
                kinds.add(check_script(vin["prevout"]["scriptPubKey"]))
        raw = bytes.fromhex(tx["hex"])
        assert tx["weight"] == 3 * stripped_size(raw) + len(raw)
    assert {"pubkeyhash", "scripthash", "witness_v0_keyhash", "witness_v1_taproot", "nulldata"} <= kinds


# ---- a generated chain in the current dialect, field by field -----------------

def key_orders():
    """The member orders the recorded answers show."""
    v1 = recorded_json("04_getblock_height107_14tx")["result"]
    v3 = recorded_json("10_getblock_height107_verbosity3")["result"]
    alone = recorded_json("05_getrawtransaction_segwit_taproot")["result"]
    spend = next(v for t in v3["tx"] for v in t["vin"] if "txinwitness" in v and "txid" in v)
    legacy = next(v for t in v3["tx"] for v in t["vin"] if "txid" in v and "txinwitness" not in v)
    spk_address = alone["vout"][0]["scriptPubKey"]
    spk_none = v3["tx"][0]["vout"][1]["scriptPubKey"]
    return {
        "block": list(v1), "coinbase_tx": list(v1["coinbase_tx"]), "alone": list(alone),
        "in_block": list(v3["tx"][1]), "coinbase_in_block": list(v3["tx"][0]),
        "coinbase_vin": list(v3["tx"][0]["vin"][0]), "segwit_vin": [k for k in spend if k != "prevout"], "legacy_vin": [k for k in legacy if k != "prevout"],
        "prevout": list(spend["prevout"]), "vout": list(alone["vout"][0]),
        "spk_address": list(spk_address), "spk_none": list(spk_none),
    }


def test_generated_current_chain_has_the_recorded_shape(procs):
    rpc = Rpc(current_node(procs, blocks=30, tx_per_block=10, seed=4))
    keys = key_orders()
    tip = rpc.result("getblockcount")
    kinds, witness_spends = set(), 0
    for height in range(1, tip + 1):
        block_hash = rpc.result("getblockhash", height)
        block = rpc.result("getblock", block_hash, 1)
        assert list(block) == [k for k in keys["block"] if k != "nextblockhash" or height < tip]
        assert list(block["coinbase_tx"]) == keys["coinbase_tx"]
        assert block["target"] == "7fffff" + "0" * 58 and block["nTx"] == len(block["tx"])
        block_bytes = bytes.fromhex(rpc.result("getblock", block_hash, 0))
        assert block["size"] == len(block_bytes)
        assert block["weight"] == 3 * block["strippedsize"] + block["size"]
        for position, txid in enumerate(block["tx"]):
            tx = rpc.result("getrawtransaction", txid, 1)
            assert list(tx) == keys["alone"]
            raw = bytes.fromhex(tx["hex"])
            assert tx["size"] == len(raw) and tx["weight"] == 3 * stripped_size(raw) + len(raw)
            assert tx["vsize"] == (tx["weight"] + 3) // 4
            assert (tx["hash"] != tx["txid"]) == (raw[4:6] == b"\x00\x01")
            if position == 0:
                assert list(tx["vin"][0]) == keys["coinbase_vin"]
                assert block["coinbase_tx"]["coinbase"] == tx["vin"][0]["coinbase"]
                assert block["coinbase_tx"]["witness"] == tx["vin"][0]["txinwitness"][0]
            for vin in tx["vin"][1 if position == 0 else 0:]:
                spent = rpc.result("getrawtransaction", vin["txid"], 1)["vout"][vin["vout"]]["scriptPubKey"]
                segwit = spent["type"].startswith("witness_")
                assert list(vin) == keys["segwit_vin" if segwit else "legacy_vin"]
                if segwit:
                    witness_spends += 1
                    assert vin["scriptSig"] == {"asm": "", "hex": ""}
            for out in tx["vout"]:
                assert list(out) == keys["vout"]
                spk = out["scriptPubKey"]
                assert list(spk) == keys["spk_address" if "address" in spk else "spk_none"]
                kinds.add(check_script(spk))
    assert kinds == {"pubkeyhash", "scripthash", "witness_v0_keyhash", "witness_v0_scripthash", "witness_v1_taproot",
                     "multisig", "nonstandard", "nulldata"}
    assert witness_spends > 20
    assert Rpc.post(rpc, {"id": 1, "method": "listaccounts", "params": []})[:3:2] == \
        (404, '{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1}\n')


CURRENT_ERRORS = [
    ("getblock", ["zz"], -8, "blockhash must be of length 64 (not 2, for 'zz')"),
    ("getblock", ["0x" + "00" * 32], -8, "blockhash must be of length 64 (not 66, for '0x" + "00" * 32 + "')"),
    ("getblock", ["zz" * 32], -8, "blockhash must be hexadecimal string (not '" + "zz" * 32 + "')"),
    ("getblock", ["00" * 32], -5, "Block not found"),
    ("getrawtransaction", ["zz", 1], -8, "parameter 1 must be of length 64 (not 2, for 'zz')"),
    ("getrawtransaction", [ABAB, 1], -5,
     "No such mempool or blockchain transaction. Use gettransaction for wallet transactions."),
    ("listaccounts", [], -32601, "Method not found"),
]


def test_current_error_codes_and_texts(procs):
    node = current_node(procs, blocks=4, tx_per_block=1)
    rpc = Rpc(node)
    for method, params, code, message in CURRENT_ERRORS:
        status, _, text = rpc.post({"id": 5, "method": method, "params": params})
        assert json.loads(text) == {"result": None, "error": {"code": code, "message": message}, "id": 5}, method
        assert status == (404 if code == -32601 else 500)
    genesis_coinbase = rpc.result("getblock", rpc.result("getblockhash", 0), 1)["tx"][0]
    expected = recorded("06_getrawtransaction_genesis_coinbase")
    assert rpc.post({"jsonrpc": "1.0", "id": 1, "method": "getrawtransaction", "params": [genesis_coinbase, 1]})[::2] == \
        (expected[0], expected[2])
    # A block hash of either case is read in both dialects.
    tip = rpc.result("getbestblockhash")
    assert rpc.result("getblock", tip.upper())["hash"] == tip


# ---- verbosity 2 and 3, in both dialects ---------------------------------------

@pytest.mark.parametrize("dialect", ["0.16", "current"])
def test_verbosity_2_and_3_agree_with_getrawtransaction(procs, dialect):
    rpc = Rpc(start_chainnode(procs, blocks=12, tx_per_block=6, seed=9, extra=["--dialect", dialect]))
    current = dialect == "current"
    for height in range(rpc.result("getblockcount") + 1):
        block_hash = rpc.result("getblockhash", height)
        v1, v2, v3 = (rpc.result("getblock", block_hash, v) for v in (1, 2, 3))
        assert list(v1) == list(v2) == list(v3)
        assert {k: v for k, v in v2.items() if k != "tx"} == {k: v for k, v in v1.items() if k != "tx"}
        assert [t["txid"] for t in v2["tx"]] == v1["tx"]
        if not current:
            assert v3 == v2
        for position, (tx2, tx3) in enumerate(zip(v2["tx"], v3["tx"])):
            if height == 0:
                break  # the genesis coinbase is in the block but cannot be fetched
            alone = rpc.result("getrawtransaction", tx2["txid"], 1)
            expected = {k: v for k, v in alone.items() if k not in NOT_ALONE}
            fee = tx2.pop("fee", None)
            assert tx2 == expected and list(tx2) == list(expected)
            assert (fee is not None) == (current and position > 0)
            if not current:
                continue
            assert [{k: v for k, v in vin.items() if k != "prevout"} for vin in tx3["vin"]] == tx2["vin"]
            spent_total = 0
            for vin in tx3["vin"][1 if position == 0 else 0:]:
                spent_tx = rpc.result("getrawtransaction", vin["txid"], 1)
                out = spent_tx["vout"][vin["vout"]]
                spent_block = rpc.result("getblock", spent_tx["blockhash"], 1)
                assert vin["prevout"] == {"generated": "coinbase" in spent_tx["vin"][0], "height": spent_block["height"],
                                          "value": out["value"], "scriptPubKey": out["scriptPubKey"]}
                spent_total += Decimal(str(out["value"]))
            if fee is not None:
                assert Decimal(str(fee)) == spent_total - sum(Decimal(str(o["value"])) for o in tx2["vout"])


def test_verbosity_2_of_fixture_blocks(procs):
    """A fixture block whose transactions are all held is answered in full; one that lists an
    unfetchable transaction is refused as a node refuses a block whose data it lacks."""
    rpc = Rpc(start_chainnode(procs, fixture=SMALL))
    genesis = rpc.result("getblockhash", 0)
    assert rpc.post({"id": 1, "method": "getblock", "params": [genesis, 2]})[::2] == \
        (500, '{"result":null,"error":{"code":-1,"message":"Block not available (pruned data)"},"id":1}\n')
    assert rpc.result("getblock", genesis, 1)["hash"] == genesis
    block = rpc.result("getblock", rpc.result("getblockhash", 3), 2)
    for tx in block["tx"]:
        alone = rpc.result("getrawtransaction", tx["txid"], 1)
        assert tx == {k: v for k, v in alone.items() if k not in NOT_ALONE}


# ---- the walk of a current-dialect chain ----------------------------------------

def test_walk_by_next_block_with_prevouts_matching_the_spent_outputs(procs):
    """Every block from the genesis block along nextblockhash, at verbosity 3: each input's
    prevout is the output it spends, each output is spent once, and the chain pays to all
    four kinds of address."""
    rpc = Rpc(current_node(procs, blocks=60, tx_per_block=12, seed=21))
    keys = key_orders()
    outputs, spent = {}, set()
    address_kinds = set()
    block_hash, height = rpc.result("getblockhash", 0), 0
    while block_hash:
        block = rpc.result("getblock", block_hash, 3)
        assert block["height"] == height
        for position, tx in enumerate(block["tx"]):
            assert list(tx) == keys["coinbase_in_block" if position == 0 else "in_block"]
            for vin in tx["vin"]:
                if "coinbase" in vin:
                    continue
                assert list(vin["prevout"]) == keys["prevout"]
                key = (vin["txid"], vin["vout"])
                assert key in outputs and key not in spent, key
                spent.add(key)
                out, out_height, generated = outputs[key]
                assert vin["prevout"] == {"generated": generated, "height": out_height,
                                          "value": out["value"], "scriptPubKey": out["scriptPubKey"]}
            for out in tx["vout"]:
                outputs[(tx["txid"], out["n"])] = (out, height, "coinbase" in tx["vin"][0])
                spk = out["scriptPubKey"]
                if "address" in spk:
                    address_kinds.add("legacy" if spk["type"] in ("pubkeyhash", "scripthash") else spk["type"])
        block_hash, height = block.get("nextblockhash"), height + 1
    assert height == 60 and len(spent) > 500
    assert address_kinds == {"legacy", "witness_v0_keyhash", "witness_v0_scripthash", "witness_v1_taproot"}


# ---- batches and keep-alive, in both dialects -------------------------------------

@pytest.mark.parametrize("dialect", ["0.16", "current"])
def test_batch_answers_in_order_with_each_calls_own_error(procs, tmp_path, dialect):
    record = tmp_path / "record.jsonl"
    node = start_chainnode(procs, blocks=6, tx_per_block=2, record=record, extra=["--dialect", dialect])
    rpc = Rpc(node)
    tip_hash = rpc.result("getbestblockhash")
    calls = [
        {"jsonrpc": "1.0", "id": "a", "method": "getblockcount", "params": []},
        {"jsonrpc": "1.0", "id": 2, "method": "getrawtransaction", "params": [ABAB, 1]},
        {"jsonrpc": "1.0", "id": 3, "method": "getblockhash", "params": [99]},
        {"jsonrpc": "1.0", "id": 4, "method": "nosuchmethod", "params": []},
        7,
        {"jsonrpc": "1.0", "id": None, "method": "getblock", "params": [tip_hash, 2]},
        {"jsonrpc": "1.0", "id": 6, "method": "listaccounts", "params": []},
    ]
    status, _, text = rpc.post(calls)
    assert status == 200
    replies = json.loads(text)
    assert len(replies) == len(calls)
    for call, reply in zip(calls, replies):
        if not isinstance(call, dict):
            assert reply == {"result": None, "error": {"code": -32600, "message": "Invalid Request object"}, "id": None}
            continue
        # Each element is answered as the same call alone would be.
        _, _, alone = rpc.post(call)
        assert reply == json.loads(alone), call
    assert replies[4]["error"]["code"] == -32600
    assert rpc.post([])[::2] == (200, "[]\n")

    many = [{"id": i, "method": "getblockhash", "params": [i % 6]} for i in range(300)]
    status, _, text = rpc.post(many)
    assert status == 200 and [r["id"] for r in json.loads(text)] == list(range(300))

    lines = [json.loads(line) for line in record.read_text().splitlines()]
    batch_line = next(line for line in lines if line["body"].startswith("[{"))
    assert json.loads(batch_line["body"]) == calls and batch_line["auth"] == "matched"


def http_request(port, body, extra=""):
    auth = base64.b64encode(b"user:pass").decode()
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n{extra}"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def read_responses(sock, count):
    """Reads `count` whole responses; returns (headers dict, body) each, and whether the peer then closed."""
    data, responses = b"", []
    while len(responses) < count:
        chunk = sock.recv(65536)
        assert chunk, "connection closed early"
        data += chunk
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if not sep:
                break
            headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
            length = int(headers["Content-Length"])
            if len(rest) < length:
                break
            responses.append((headers, rest[:length]))
            data = rest[length:]
    return responses


@pytest.mark.parametrize("dialect", ["0.16", "current"])
def test_keep_alive_serves_pipelined_requests_and_honours_close(procs, dialect):
    node = start_chainnode(procs, blocks=8, tx_per_block=2, extra=["--dialect", dialect])
    with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
        # Several requests in flight on one connection: answered in turn.
        bodies = [json.dumps({"id": i, "method": "getblockhash", "params": [i]}) for i in range(8)]
        s.sendall(b"".join(http_request(node.port, b) for b in bodies))
        replies = read_responses(s, 8)
        assert [json.loads(body)["id"] for _, body in replies] == list(range(8))
        assert all("Connection" not in headers for headers, _ in replies)
        # A batch on the same connection, then one that asks to close.
        s.sendall(http_request(node.port, json.dumps([{"id": 1, "method": "getblockcount", "params": []}])))
        assert json.loads(read_responses(s, 1)[0][1]) == [{"result": 7, "error": None, "id": 1}]
        s.sendall(http_request(node.port, '{"id":9,"method":"getblockcount","params":[]}', "Connection: close\r\n"))
        headers, body = read_responses(s, 1)[0]
        assert headers["Connection"] == "close" and json.loads(body)["id"] == 9
        assert s.recv(100) == b""
