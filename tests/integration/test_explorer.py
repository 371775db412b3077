"""The explorer's routes over a real walk: "decoded" of /tx against chainnode's own answers for the same
transactions, /blocks, /stats and /search against what pymongo reads from the store, and docstore's count
of documents examined to show that /stats and /search read no collection through."""
import json
import os
import subprocess

import pytest
import requests

from conftest import binary, chainflow_config, serve_chainflow, start_chainnode, start_docstore

NODE_TYPES = {"pubkey": "p2pk", "pubkeyhash": "p2pkh", "scripthash": "p2sh", "multisig": "multisig",
              "witness_v0_keyhash": "p2wpkh", "witness_v0_scripthash": "p2wsh", "witness_v1_taproot": "p2tr",
              "nulldata": "nulldata", "nonstandard": "nonstandard"}


def units(coins):
    return round(coins * 100_000_000)


@pytest.fixture
def walked(procs, tmp_path):
    """docstore, a chainnode of 40 generated blocks in the current dialect, a finished walk, and chainflow serving;
    returns (node, store, api base, database, working folder)."""
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=40, tx_per_block=4, seed=11, extra=["--dialect", "current"])
    genesis = node.call("getblockhash", [0]).json()["result"]
    config = chainflow_config(node=node, store=store, genesis=genesis)
    workdir = tmp_path / "run"
    proc, base = serve_chainflow(procs, workdir, config, args=["-explore"], timeout=120)
    proc.wait_for(r"webserver in port ", timeout=120)
    return node, store, base, store.client()["chainflow"], workdir


def get(base, path):
    r = requests.get(base + path, timeout=30)
    assert r.status_code == 200 and r.text.endswith("\n"), (path, r.status_code, r.text[:200])
    return json.loads(r.text)


def test_decoded_transactions_are_the_nodes(walked):
    node, _, base, db, _ = walked
    stored = {t["txid"] for t in db.txs.find({}, {"txid": 1})}
    assert len(stored) > 100
    fees, in_minus_out = {}, {}
    for height in range(1, 40):
        block = node.call("getblock", [node.call("getblockhash", [height]).json()["result"], 3]).json()["result"]
        for t in block["tx"][1:]:
            fees[t["txid"]] = t["fee"]
            in_minus_out[t["txid"]] = (sum(units(i["prevout"]["value"]) for i in t["vin"])
                                       - sum(units(o["value"]) for o in t["vout"]))
    with_fee = 0
    for txid in sorted(stored):
        answer = get(base, f"/tx/{txid}")
        decoded, expected = answer["decoded"], node.call("getrawtransaction", [txid, 1]).json()["result"]
        assert {k: decoded[k] for k in ("version", "locktime", "size", "vsize", "weight")} == \
               {k: expected[k] for k in ("version", "locktime", "size", "vsize", "weight")}, txid
        assert decoded["inputs"] == [{"txid": i["txid"], "vout": i["vout"], "coinbase": None} for i in expected["vin"]]
        assert len(decoded["outputs"]) == len(expected["vout"])
        for ours, theirs in zip(decoded["outputs"], expected["vout"]):
            spk = theirs["scriptPubKey"]
            assert (ours["n"], units(ours["value"]), ours["type"]) == \
                   (theirs["n"], units(theirs["value"]), NODE_TYPES[spk["type"]]), txid
            if "address" in spk:
                assert ours["addresses"] == [spk["address"]], txid
            elif spk["type"] in ("nulldata", "nonstandard"):
                assert ours["addresses"] == [], txid
        # The fee when every spent transaction is stored (the walk stores no coinbase), else null.
        if all(i["txid"] in stored for i in expected["vin"]):
            assert decoded["fee"] is not None, txid
            assert units(decoded["fee"]) == units(fees[txid]) == in_minus_out[txid], txid
            with_fee += 1
        else:
            assert decoded["fee"] is None, txid
    assert with_fee > 10


def scanned(db):
    return db.command("serverStatus")["metrics"]["queryExecutor"]["scannedObjects"]


def test_blocks_stats_and_search(walked, tmp_path):
    _, store, base, db, workdir = walked
    blocks = list(db.blocks.find({}))
    assert len(blocks) == 40
    summary = [{"hash": b["hash"], "height": b["height"], "time": b["time"], "size": b["size"], "txCount": len(b["tx"])}
               for b in sorted(blocks, key=lambda b: -b["height"])]
    assert get(base, "/blocks") == summary[:25]
    assert get(base, "/blocks?before=15") == summary[25:]
    assert get(base, "/blocks?before=0") == []
    assert get(base, "/blocks?before=x") == summary[:25]  # not a height: the newest

    # Labels, one of them on an address the store does not hold.
    addresses = sorted(a["hash"] for a in db.address.find({}))
    (workdir / "l.csv").write_text(f"address,label\n{addresses[0]},Suspect Mixer\n{addresses[1]},suspected\n"
                                   "mNotWalked,SUSPENDED\n")
    env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0", **os.environ}
    done = subprocess.run([binary("chainflow-labels"), "import", "l.csv"], cwd=workdir, capture_output=True, env=env,
                          timeout=60)
    assert done.stdout.decode().splitlines() == ["l.csv: 3 stored, 0 already present, 0 refused",
                                                 "l.csv: 1 of these labels name an address the store does not hold yet"]

    before = scanned(db)
    stats = get(base, "/stats")
    assert scanned(db) - before <= 1  # the tip, from the height index; counts read nothing
    assert stats == {"blocks": 40, "transactions": db.txs.count_documents({}), "addresses": len(addresses),
                     "nodes": db.nodes.count_documents({}), "flows": db.edges.count_documents({}), "labels": 3,
                     "storedHeight": 39}

    txids = sorted(t["txid"] for t in db.txs.find({}))
    hashes = sorted((b["hash"], b["height"]) for b in blocks)

    def expected(prefix):
        lower = prefix.lower()
        hexed = all(c in "0123456789abcdef" for c in lower)
        digits = prefix.replace(",", "").replace(" ", "")
        at_height = [{"hash": h, "height": n} for h, n in hashes if digits.isdigit() and n == int(digits)]
        return {"addresses": [a for a in addresses if a.startswith(prefix)][:10],
                "labels": sorted([{"label": l, "address": a} for l, a in
                                  (("Suspect Mixer", addresses[0]), ("suspected", addresses[1]),
                                   ("SUSPENDED", "mNotWalked")) if l.lower().startswith(lower)],
                                 key=lambda x: x["label"].lower())[:10],
                "transactions": sorted({t for t in txids if t.startswith(lower)})[:10] if hexed else [],
                "blocks": at_height + ([{"hash": h, "height": n} for h, n in hashes if h.startswith(lower)][:10]
                                       if hexed else [])}

    cases = [txids[5][:4], txids[5][:4].upper(), txids[7][:12], hashes[3][0][:5].upper(), addresses[2][:4],
             addresses[2][:6], "susp", "SUSPE", "suspec", "zzzz", "0000", "0039"]
    total = db.txs.count_documents({}) + len(addresses) + 40 + 3
    for prefix in cases:
        before = scanned(db)
        assert get(base, f"/search/{prefix}") == expected(prefix), prefix
        # Each kind reads at most its ten documents and the one after them.
        assert scanned(db) - before <= 4 * 11, (prefix, scanned(db) - before, total)

    empty = {"addresses": [], "labels": [], "transactions": [], "blocks": []}
    assert get(base, "/search/abc") == empty  # too short
    block12 = {**empty, "blocks": [{"hash": h, "height": 12} for h, n in hashes if n == 12]}
    assert get(base, "/search/12") == block12
    assert get(base, "/search/1,2") == block12
    assert get(base, "/search/1%202") == block12
    assert get(base, "/search/99") == empty
    assert requests.get(base + "/search/", timeout=10).status_code in (301, 404)
