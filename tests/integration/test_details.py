"""The transaction and block routes over real HTTP: "/tx/{txid}" and "/block/{hashOrHeight}", on records
stored with pymongo as the walker stores them."""
import datetime as dt
import json

import bson
import requests

from conftest import chainflow_config, serve_chainflow, start_docstore

UTC = dt.timezone.utc
T = "a1" * 32
U = "b2" * 32
H0 = "00" * 31 + "0a"
H1 = "00" * 31 + "0b"
WHEN = dt.datetime.fromtimestamp(1231006505, UTC)


def block_doc(hash_, height, tx, nxt=""):
    return {"hash": hash_, "confirmations": bson.Int64(3), "size": 285, "height": bson.Int64(height), "tx": tx,
            "previoushash": "", "nexthash": nxt, "time": bson.Int64(1231006505), "datet": WHEN,
            "date": {"hour": 18, "day": 3, "month": 1, "year": 2009}}


def tx_doc(txid, frm, to):
    return {"hex": "0100", "txid": txid, "hash": txid, "from": frm, "to": to, "amount": 0.0, "blockhash": H1,
            "blockheight": "1", "time": bson.Int64(1231006505), "datet": WHEN,
            "date": {"hour": 18, "day": 3, "month": 1, "year": 2009}}


def edge(txid, frm, to, amount):
    return {"txid": txid, "from": frm, "to": to, "label": amount, "arrows": "to", "blockheight": bson.Int64(1)}


def test_tx_and_block(procs, tmp_path):
    store = start_docstore(procs)
    db = store.client()["chainflow"]
    db.blocks.insert_many([block_doc(H0, 0, [], H1), block_doc(H1, 1, [T])])
    db.txs.insert_many([tx_doc(T, "1X", "1A"), tx_doc(U, "1A", "1B")])
    db.edges.insert_many([edge(T, "1X", T, 0.5), edge(T, T, "1A", 0.3), edge(T, T, "1B", 0.19),
                          edge(U, "1A", U, 0.3), edge(U, U, "1C", 1e-8)])
    proc, base = serve_chainflow(procs, tmp_path / "run", chainflow_config(store=store))

    def get(path):
        r = requests.get(base + path, headers={"Origin": "http://x.example"}, timeout=10)
        assert r.status_code == 200 and r.headers["Content-Type"] == "text/plain; charset=utf-8", path
        assert r.headers["Access-Control-Allow-Origin"] == "http://x.example", path
        return r.text

    tx_json = ('{"hex":"0100","txid":"%s","hash":"%s","from":"%s","to":"%s","amount":0,"blockhash":"' + H1
               + '","blockheight":"1","time":1231006505,"datef":"2009-01-03T18:15:05Z",'
               '"Date":{"hour":18,"day":3,"month":1,"year":2009}}')
    edge_json = '{"txid":"%s","from":"%s","to":"%s","label":%s,"arrows":"to","blockheight":1}'
    assert get(f"/tx/{T}") == ('{"tx":[' + tx_json % (T, T, "1X", "1A") + '],"in":[' + edge_json % (T, "1X", T, "0.5")
                               + '],"out":[' + edge_json % (T, T, "1A", "0.3") + "," + edge_json % (T, T, "1B", "0.19")
                               + '],"decoded":null}\n')
    assert json.loads(get(f"/tx/{U.upper()}"))["out"] == [json.loads(edge_json % (U, U, "1C", "1e-8"))]
    # A txid with edges but no stored record, and one the store does not know.
    db.edges.insert_one(edge("c3" * 32, "1A", "c3" * 32, 2.0))
    assert json.loads(get("/tx/" + "c3" * 32)) == {"tx": None, "in": [json.loads(edge_json % ("c3" * 32, "1A", "c3" * 32, "2"))],
                                                   "out": None, "decoded": None}
    assert get("/tx/" + "d4" * 32) == '{"tx":null,"in":null,"out":null,"decoded":null}\n'

    block_json = ('{"hash":"' + H1 + '","confirmations":3,"size":285,"height":1,"txid":["' + T + '"],'
                  '"previoushash":"","nexthash":"","time":1231006505,"datef":"2009-01-03T18:15:05Z",'
                  '"Date":{"hour":18,"day":3,"month":1,"year":2009}}\n')
    assert get(f"/block/{H1}") == block_json
    assert get("/block/1") == block_json
    assert get("/block/001") == block_json
    assert json.loads(get("/block/0"))["nexthash"] == H1
    assert json.loads(get(f"/block/{H0}"))["txid"] == []
    for path in ("/block/2", "/block/" + "ff" * 32, "/block/-1", "/block/1e3", "/block/0x1", "/block/" + "0" * 63,
                 "/tx/" + T[:-1], "/tx/" + T + "0", "/tx/" + "g" * 64, "/tx/undefined"):
        assert get(path) == "null\n", path

    routes = [line.split("\t")[2] for line in proc.stdout.splitlines() if "\t" in line]
    assert routes == ["Tx"] * 4 + ["Block"] * 5 + ["Block"] * 6 + ["Tx"] * 4

    refused_config = chainflow_config(store=store, blocked=["127.0.0.1"])
    _, refused = serve_chainflow(procs, tmp_path / "refused", refused_config)
    for path in (f"/tx/{T}", "/block/1", "/tx/x"):
        assert requests.get(refused + path, timeout=10).text == "ip not allowed to post images\n"
