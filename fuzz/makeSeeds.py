#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/: documents and messages built
the way the tests build them, and files copied from tests/fixtures.

Run it again after changing it; libFuzzer adds its own finds elsewhere
(build-fuzz/), so these stay small. Needs Debian's python3-bson."""
import json
import shutil
import struct
from pathlib import Path

import bson
from bson import json_util
from bson.binary import Binary
from bson.code import Code
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
FIXTURES = HERE.parent / "tests" / "fixtures"


def doc(text):
    """Extended JSON text to BSON, as the tests' json() helper does."""
    return bson.encode(json_util.loads(text))


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def element(kind, key, payload):
    return bytes([kind]) + key.encode() + b"\0" + payload


def raw_document(*elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def bson_string(s):
    b = s.encode()
    return struct.pack("<i", len(b) + 1) + b + b"\0"


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def op_msg(body, sequences=(), flags=0, request_id=1):
    sections = b"\0" + body
    for identifier, docs in sequences:
        payload = identifier.encode() + b"\0" + b"".join(docs)
        sections += b"\1" + struct.pack("<i", len(payload) + 4) + payload
    length = 16 + 4 + len(sections) + (4 if flags & 1 else 0)
    message = struct.pack("<iiii", length, request_id, 0, 2013) + struct.pack("<I", flags) + sections
    if flags & 1:
        message += struct.pack("<I", crc32c(message))
    return message


def op_query(collection, query, request_id=1):
    payload = struct.pack("<i", 0) + collection.encode() + b"\0" + struct.pack("<ii", 0, -1) + query
    return struct.pack("<iiii", 16 + len(payload), request_id, 0, 2004) + payload


def bson_seeds():
    every_type = bson.encode({
        "double": 1.5, "string": "text", "doc": {"a": {"b": [1, 2]}}, "array": [1, "x", None],
        "binary": Binary(b"\1\2\3", 0), "old_binary": Binary(b"\1\2\3", 2), "oid": ObjectId("0123456789abcdef01234567"),
        "bool": True, "date": json_util.loads('{"$date": "2020-01-01T00:00:00Z"}'), "null": None,
        "regex": Regex("^a.*", "i"), "code": Code("f()"), "scoped": Code("f(x)", {"x": 1}),
        "int32": 7, "timestamp": Timestamp(1, 2), "int64": Int64(1 << 40),
        "decimal": Decimal128("1.25"), "min": MinKey(), "max": MaxKey(),
    })
    write("docstore_bson_validate", "every-type.bson", every_type)
    legacy = raw_document(
        element(0x06, "undefined", b""),
        element(0x0C, "dbpointer", bson_string("db.coll") + bytes(12)),
        element(0x0E, "symbol", bson_string("sym")),
    )
    write("docstore_bson_validate", "legacy-types.bson", legacy)
    write("docstore_bson_validate", "empty.bson", bson.encode({}))
    nested = {"v": 1}
    for _ in range(40):
        nested = {"n": nested}
    write("docstore_bson_validate", "nested.bson", bson.encode(nested))
    write("docstore_bson_validate", "block-record.bson", bson.encode(json.loads((FIXTURES / "block-102.json").read_text())))


def wire_seeds():
    find = doc('{"find": "blocks", "filter": {"height": {"$gte": 100}}, "limit": 5, "$db": "chainflow"}')
    write("docstore_wire", "find.msg", op_msg(find))
    insert = doc('{"insert": "txs", "ordered": true, "$db": "chainflow"}')
    docs = [doc('{"_id": 1, "txid": "aa", "vout": [{"value": 1.5}]}'), doc('{"_id": 2, "txid": "bb"}')]
    write("docstore_wire", "insert-sequence.msg", op_msg(insert, [("documents", docs)]))
    write("docstore_wire", "checksum.msg", op_msg(doc('{"ping": 1, "$db": "admin"}'), flags=1))
    update = doc('{"update": "blocks", "$db": "chainflow"}')
    statement = doc('{"q": {"hash": "ab"}, "u": {"$set": {"next": "cd"}}, "upsert": true}')
    write("docstore_wire", "update-more-to-come.msg", op_msg(update, [("updates", [statement])], flags=2))
    write("docstore_wire", "hello.query", op_query("admin.$cmd", doc('{"$query": {"hello": 1}, "$readPreference": {"mode": "primary"}}')))
    write("docstore_wire", "ismaster.query", op_query("admin.$cmd", doc('{"isMaster": 1, "client": {"driver": {"name": "x"}}}')))


FILTERS = [
    ('{"a": {"$in": [1, "x", {"$numberLong": "5"}]}, "b.c": {"$exists": true}}', ['{"a": "x", "b": {"c": null}}', '{"a": [5, 6]}']),
    ('{"$or": [{"a": 1}, {"a.b": {"$gt": 2, "$lt": 10}}], "$nor": [{"c": null}]}', ['{"a": [{"b": 3}], "c": 1}', '{"a": 1}']),
    ('{"$and": [{"d": {"$gte": {"$date": "2020-01-01T00:00:00Z"}}}, {"e": {"$not": {"$eq": 3}}}]}',
     ['{"d": {"$date": "2021-01-01T00:00:00Z"}, "e": [1, 3]}']),
    ('{"a": [3, 1], "n": {"$nin": [null, {"$numberDouble": "NaN"}]}, "s": {"$ne": "x"}}', ['{"a": [[3, 1], 2], "n": 1.0}']),
    ('{"_id": {"$oid": "0123456789abcdef01234567"}, "x.1": 9}', ['{"_id": {"$oid": "0123456789abcdef01234567"}, "x": [8, 9]}']),
]

UPDATES = [
    ('{"$set": {"a.4": 5, "c.d": 2}, "$unset": {"b": ""}}', '{"k": "a"}', ['{"_id": 1, "a": [1, 2], "b": 2}']),
    ('{"$inc": {"n": {"$numberInt": "2147483647"}, "m": 0.5}}', '{"_id": 7, "k": {"$eq": 2}}', ['{"_id": 1, "n": {"$numberInt": "1"}}']),
    ('{"$setOnInsert": {"d": 3}, "$set": {"e": [1, {"f": 2}]}}', '{"a.b": 1, "$and": [{"c": 2}]}', ['{"_id": "x", "e": 1}']),
    ('{"v": 2, "_id": 9}', '{"k": 1}', ['{"_id": 9, "v": 1, "w": 2}']),
    ('{"$set": {"_id": 1, "x.y.z": null}}', '{"k": {"$in": [1]}}', ['{"_id": 1, "x": {"y": 5}}']),
]

PROJECTIONS = [
    ('{"a": 1, "b.c": 1}', ['{"_id": 1, "a": 2, "b": [{"c": 1, "d": 2}, 3], "e": 4}']),
    ('{"_id": 0, "vout": 0}', ['{"_id": 1, "txid": "aa", "vout": [{"value": 1}]}']),
    ('{"x.y.z": true, "_id": false}', ['{"x": {"y": {"z": 1, "w": 2}}}', '{"x": [{"y": [{"z": 1}]}]}']),
    ('{"a": {"$slice": 1}}', ['{"a": [1, 2]}']),
]


def query_seeds():
    for i, (f, docs) in enumerate(FILTERS):
        write("docstore_filter", f"filter-{i}.bson", doc(f) + b"".join(doc(d) for d in docs))
    for i, (u, q, docs) in enumerate(UPDATES):
        write("docstore_update", f"update-{i}.bson", doc(u) + doc(q) + b"".join(doc(d) for d in docs))
    for i, (p, docs) in enumerate(PROJECTIONS):
        write("docstore_projection", f"projection-{i}.bson", doc(p) + b"".join(doc(d) for d in docs))


def chainnode_seeds():
    node = FIXTURES / "node-0.16.3"
    for request in sorted(node.glob("*.request.json"))[:6]:
        shutil.copy(request, CORPUS / "chainnode_rpc_request" / request.name)
    write("chainnode_rpc_request", "named-params.json",
          '{"jsonrpc": "1.0", "id": "x", "method": "getblock", "params": {"blockhash": '
          '"0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", "verbosity": 0}}')
    write("chainnode_rpc_request", "told-to-fail.json", '{"method": "getblockcount", "params": null, "id": 7}')
    write("chainnode_rpc_request", "not-an-object.json", '[1, 2')
    for name in ("small-chain.json", "walk-example.json"):
        shutil.copy(FIXTURES / name, CORPUS / "chainnode_fixture" / name)
    write("chainnode_fixture", "base-height.json",
          '{"blocks": [{"hash": "' + "0" * 63 + '1", "height": 500, "tx": ["' + "0" * 63 + '2"], "nextblockhash": "'
          + "0" * 63 + '3"}, {"hash": "' + "0" * 63 + '3", "previousblockhash": "' + "0" * 63 + '1", "tx": ["' + "0" * 63
          + '4"]}], "accounts": {"a": 1}, "transactions": [{"txid": "' + "0" * 63 + '4", "vin": [{"coinbase": "00"}], '
          '"vout": []}], "unfetchable": ["' + "0" * 63 + '2"]}')


def chainflow_seeds():
    config = {
        "user": "u", "pass": "p", "host": "127.0.0.1", "port": "18443", "genesisTx": "", "genesisBlock": "",
        "startFromBlock": -1,
        "server": {"serverIP": "", "serverPort": "8080", "webserverPort": "8081",
                   "allowedIPs": ["127.0.0.1", "10.0.0.0/8"], "blockedIPs": ["::1"]},
        "mongodb": {"ip": "127.0.0.1:27017", "database": "chainflow"},
    }
    write("chainflow_config", "config.json", json.dumps(config, indent=2))
    write("chainflow_config", "wrong-types.json", '{"startFromBlock": "5", "server": {"allowedIPs": [null, 1]}, "mongodb": []}')
    write("chainflow_config", "not-json.json", '{"user": "u",')
    node = FIXTURES / "node-0.16.3"
    for name in ("getblock_102_verbose.json", "getrawtransaction_6in2out.json", "getrawtransaction_coinbase_h102.json",
                 "getrawtransaction_notfound.json", "getblockcount.json"):
        shutil.copy(node / name, CORPUS / "chainflow_node_answers" / name)
    shutil.copy(FIXTURES / "block-102.json", CORPUS / "chainflow_node_answers" / "block-102.json")
    write("chainflow_node_answers", "bad-bytes.txt", b"<html>\xff\xfe\xc3\x28 \xe2\x82\xac\x00\x07</html>")
    for i, target in enumerate(["/", "/address/network/1BvBM%2Fx?depth=2&x", "http://host:80/a/../b/./c//d/",
                                "*", "/%zz", "/lasttx/?", "/../../etc/passwd", "/%2e%2e/%2E/a%20b"]):
        write("chainflow_url_path", f"target-{i}.txt", target)
    for i, (size, header) in enumerate([(10000, "bytes=0-99,-50"), (10000, "bytes=500-"), (100, "bytes=200-300"),
                                        (4096, "bytes=0-0,2-2, 4-4 ,1-"), (0, "bytes=-1"), (100, "items=0-1"),
                                        (1 << 40, "bytes=0-18446744073709551615")]):
        write("chainflow_byte_ranges", f"range-{i}.bin", struct.pack("<Q", size << 1) + header.encode())
    for i, request in enumerate(["GET\n/\n", "GET\n/lasttx/\n", "get\n/address/network/abc\n", "GET\n//a/../map?x=1\n",
                                 "GET\n/address/sankey/a%2Fb/\n", "POST\n/alladdresses\n", "GET\n/x/y/\n/x/{id}/\n",
                                 "GET\n/totalhouranalysis?\n/{a}\n"]):
        write("chainflow_router", f"request-{i}.txt", request)
    # Raw transactions as stored: a segwit spend, a coinbase paying a key, a legacy sendmany, taproot outputs.
    for name, source in (("segwit-6in2out.hex", node / "getrawtransaction_6in2out.json"),
                         ("coinbase-p2pk.hex", node / "getrawtransaction_coinbase_h102.json"),
                         ("legacy-sendmany.hex", node / "getrawtransaction_sendmany6.json")):
        write("chainflow_raw_transaction", name, json.loads(source.read_text())["result"]["hex"])
    answer = (FIXTURES / "current-node" / "05_getrawtransaction_segwit_taproot.http").read_bytes()
    write("chainflow_raw_transaction", "taproot.hex", json.loads(answer.split(b"\r\n\r\n", 1)[1])["result"]["hex"])
    write("chainflow_raw_transaction", "empty-legacy.hex", "01000000000000000000")


if __name__ == "__main__":
    if CORPUS.exists():
        for folder in CORPUS.iterdir():
            # Regression inputs are kept; everything else is rebuilt.
            for f in folder.iterdir():
                if not f.name.startswith("regression-"):
                    f.unlink()
    for folder in ("chainnode_rpc_request", "chainnode_fixture", "chainflow_node_answers", "chainflow_raw_transaction"):
        (CORPUS / folder).mkdir(parents=True, exist_ok=True)
    bson_seeds()
    wire_seeds()
    query_seeds()
    chainnode_seeds()
    chainflow_seeds()
