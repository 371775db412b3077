"""chainnode's HTTP and JSON-RPC framing: statuses, headers, error bodies,
authentication, the request record, forced failures, latency, bad input and
bad start-up arguments."""
import base64
import json
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import FIXTURES, NODE_SAMPLES, binary, exchange, free_port, start_chainnode

SMALL = FIXTURES / "small-chain.json"


def raw_exchange(port, data, timeout=10):
    """Sends `data` on a new connection and reads until the node closes it."""
    return exchange(port, data, timeout=timeout)[0]


def parse_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return status, headers, body


def post_bytes(body, auth="user:pass", extra_headers="", path="/", method="POST"):
    body = body if isinstance(body, bytes) else body.encode()
    auth_line = f"Authorization: Basic {base64.b64encode(auth.encode()).decode()}\r\n" if auth is not None else ""
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{auth_line}"
            f"Connection: close\r\n{extra_headers}Content-Length: {len(body)}\r\n\r\n").encode() + body


def rpc_body(method, params=(), id=1):
    return json.dumps({"jsonrpc": "1.0", "id": id, "method": method, "params": list(params)})


@pytest.fixture
def node(procs):
    return start_chainnode(procs, fixture=SMALL)


def test_answer_framing_like_the_node(node):
    status, headers, body = parse_response(raw_exchange(node.port, post_bytes(rpc_body("getblockcount"))))
    assert status == 200
    assert [n for n, _ in headers] == ["Content-Type", "Date", "Content-Length", "Connection"]
    fields = dict(headers)
    assert fields["Content-Type"] == "application/json"
    assert fields["Connection"] == "close"
    assert int(fields["Content-Length"]) == len(body)
    time.strptime(fields["Date"], "%a, %d %b %Y %H:%M:%S GMT")
    assert body == b'{"result":5,"error":null,"id":1}\n'


def test_keep_alive_connection_serves_requests_in_turn(node):
    with requests.Session() as s:
        for i in range(1, 30):
            r = s.post(f"http://127.0.0.1:{node.port}/", data=rpc_body("getblockhash", [i % 6], id=i),
                       auth=("user", "pass"), timeout=10)
            assert r.status_code == 200 and r.json()["id"] == i
            assert "Connection" not in r.headers


@pytest.mark.parametrize("name", ["unknown_method", "getblockhash_out_of_range", "getrawtransaction_notfound",
                                  "getrawtransaction_genesis_coinbase", "getblockhash_0", "wrong_credentials"])
def test_error_answers_match_the_recorded_node(node, name):
    request = (NODE_SAMPLES / f"{name}.request.json").read_bytes()
    auth = "user:wrong" if name == "wrong_credentials" else "user:pass"
    status, headers, body = parse_response(raw_exchange(node.port, post_bytes(request, auth=auth)))
    recorded = (NODE_SAMPLES / f"{name}.headers.txt").read_text().split("\r\n")
    recorded_names = [line.split(":", 1)[0] for line in recorded[1:] if line]
    assert status == int((NODE_SAMPLES / f"{name}.status.txt").read_text())
    assert body == (NODE_SAMPLES / f"{name}.json").read_bytes()
    assert [n for n, _ in headers][:len(recorded_names)] == recorded_names
    for line in recorded[1:]:
        if line and not line.startswith(("Date", "Content-Length")):
            assert tuple(p.strip() for p in line.split(":", 1)) in headers


@pytest.mark.parametrize("auth", [None, "user:wrong", "other:pass", "user:", ":", "user:pass:x"])
def test_wrong_or_missing_credentials_get_401_and_empty_body(node, auth):
    status, headers, body = parse_response(raw_exchange(node.port, post_bytes(rpc_body("getblockcount"), auth=auth)))
    assert (status, body) == (401, b"")
    assert ("WWW-Authenticate", 'Basic realm="jsonrpc"') in headers
    assert ("Content-Length", "0") in headers


@pytest.mark.parametrize("header", ["Bearer dXNlcjpwYXNz", "Basic !!!notbase64", "basic dXNlcjpwYXNz", ""])
def test_malformed_authorization_is_refused(node, header):
    request = post_bytes(rpc_body("getblockcount"), auth=None, extra_headers=f"Authorization: {header}\r\n")
    assert parse_response(raw_exchange(node.port, request))[0] == 401


def test_empty_credentials_are_checked_too(procs):
    node = start_chainnode(procs, fixture=SMALL, user="", password="")
    assert node.call("getblockcount", auth=("", "")).status_code == 200
    assert node.call("getblockcount", auth=("", "x")).status_code == 401


def test_without_credentials_anything_goes(procs):
    p = procs.start([binary("chainnode"), "--port", "0", "--fixture", SMALL], name="chainnode")
    port = int(p.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))
    request = post_bytes(rpc_body("getblockcount"), auth=None)
    assert parse_response(raw_exchange(port, request))[0] == 200


def test_record_lines_show_framing_but_never_the_password(procs, tmp_path):
    record = tmp_path / "requests.jsonl"
    node = start_chainnode(procs, fixture=SMALL, user="walker", password="s3cret-pw", record=record)
    bodies = [rpc_body("getblockcount", id=1), rpc_body("getblockhash", [2], id=2), b"\xff\xfe not utf-8"]
    raw_exchange(node.port, post_bytes(bodies[0], auth="walker:s3cret-pw"))
    raw_exchange(node.port, post_bytes(bodies[1], auth="walker:bad", extra_headers="X-Trace: yes\r\n"))
    raw_exchange(node.port, post_bytes(bodies[2], auth=None))
    lines = record.read_text().splitlines()
    assert len(lines) == 3
    first, second, third = (json.loads(line) for line in lines)

    assert (first["method"], first["path"], first["version"], first["auth"]) == ("POST", "/", "HTTP/1.1", "matched")
    assert first["body"] == bodies[0]
    assert first["headers"] == [["Host", "127.0.0.1"], ["Content-Type", "application/json"],
                                ["Authorization", "matched"], ["Connection", "close"],
                                ["Content-Length", str(len(bodies[0]))]]
    assert second["auth"] == "mismatched" and ["Authorization", "mismatched"] in second["headers"]
    assert ["X-Trace", "yes"] in second["headers"] and second["body"] == bodies[1]
    assert third["auth"] == "missing" and third["bodyHex"] == bodies[2].hex() and "body" not in third

    text = record.read_text()
    for secret in ["s3cret-pw", base64.b64encode(b"walker:s3cret-pw").decode(), base64.b64encode(b"walker:bad").decode()]:
        assert secret not in text


def test_record_is_written_before_the_answer(procs, tmp_path):
    """A test may read the record as soon as it has the answer."""
    record = tmp_path / "requests.jsonl"
    node = start_chainnode(procs, fixture=SMALL, record=record)
    for i in range(1, 21):
        assert node.call("getblockhash", [i % 6], id=i).status_code == 200
        assert len(record.read_text().splitlines()) == i


def test_fail_makes_a_method_answer_the_given_error(procs):
    node = start_chainnode(procs, fixture=SMALL, extra=[
        "--fail", "getrawtransaction=-5:No such mempool or blockchain transaction",
        "--fail", "listaccounts",
        "--fail", "getblockcount=-32601:Method not found",
        "--fail", "getblockhash=-28:Loading: block index: 50%"])
    cases = [
        ("getrawtransaction", ["00" * 32, 1], 500, {"code": -5, "message": "No such mempool or blockchain transaction"}),
        ("listaccounts", [], 500, {"code": -1, "message": "listaccounts is set to fail"}),
        ("getblockcount", [], 404, {"code": -32601, "message": "Method not found"}),
        ("getblockhash", [1], 500, {"code": -28, "message": "Loading: block index: 50%"}),
    ]
    for method, params, status, error in cases:
        r = node.call(method, params, id="x")
        assert (r.status_code, r.json()) == (status, {"result": None, "error": error, "id": "x"}), method
    assert node.call("getbestblockhash").status_code == 200


def test_latency_delays_each_answer(procs):
    node = start_chainnode(procs, fixture=SMALL, extra=["--latency-ms", "300"])
    started = time.monotonic()
    assert node.call("getblockcount").json()["result"] == 5
    assert time.monotonic() - started >= 0.3


@pytest.mark.parametrize("body,status,error", [
    ("{not json", 500, {"code": -32700, "message": "Parse error"}),
    ("", 500, {"code": -32700, "message": "Parse error"}),
    ('{"method":"getblockcount"} trailing', 500, {"code": -32700, "message": "Parse error"}),
    ("42", 500, {"code": -32700, "message": "Top-level object parse error"}),
    ('"text"', 500, {"code": -32700, "message": "Top-level object parse error"}),
    ('{"id":1}', 400, {"code": -32600, "message": "Missing method"}),
    ('{"id":1,"method":null}', 400, {"code": -32600, "message": "Missing method"}),
    ('{"id":1,"method":7}', 400, {"code": -32600, "message": "Method must be a string"}),
    ('{"id":1,"method":"getblockcount","params":"x"}', 400, {"code": -32600, "message": "Params must be an array or object"}),
])
def test_malformed_requests_get_the_nodes_errors(node, body, status, error):
    r = requests.post(f"http://127.0.0.1:{node.port}/", data=body, auth=("user", "pass"), timeout=10)
    assert r.status_code == status
    reply = r.json()
    assert reply["result"] is None and reply["error"] == error
    assert r.text.endswith("}\n")


def test_parse_error_body_is_exactly_the_nodes(node):
    r = requests.post(f"http://127.0.0.1:{node.port}/", data="{", auth=("user", "pass"), timeout=10)
    assert r.text == '{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}\n'


@pytest.mark.parametrize("request_id", [1, 0, -7, 18446744073709551615, "abc", "", "é\"\\", None, [1, "a"], {"k": 2}, 2.5])
def test_ids_are_echoed(node, request_id):
    r = node.call("getblockcount", id=request_id)
    assert r.json()["id"] == request_id


def test_missing_id_is_answered_with_null(node):
    r = requests.post(f"http://127.0.0.1:{node.port}/", data='{"method":"getblockcount","params":[]}',
                      auth=("user", "pass"), timeout=10)
    assert r.json() == {"result": 5, "error": None, "id": None}


@pytest.mark.parametrize("method,params,error", [
    ("getblock", [], {"code": -1, "message": 'getblock "blockhash" ( verbosity )'}),
    ("getblock", ["00" * 32, True, 3], {"code": -1, "message": 'getblock "blockhash" ( verbosity )'}),
    ("getblock", [5], {"code": -1, "message": "JSON value is not a string as expected"}),
    ("getblock", ["00" * 32], {"code": -5, "message": "Block not found"}),
    ("getblock", ["nothex"], {"code": -5, "message": "Block not found"}),
    ("getblock", ["0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", "yes"],
     {"code": -1, "message": "JSON value is not a boolean as expected"}),
    ("getrawtransaction", [], {"code": -1, "message": 'getrawtransaction "txid" ( verbose )'}),
    ("getrawtransaction", ["zz", 1], {"code": -8, "message": "parameter 1 must be hexadecimal string (not 'zz')"}),
    ("getrawtransaction", [12, 1], {"code": -8, "message": "parameter 1 must be hexadecimal string (not '')"}),
    ("getrawtransaction", ["abcd", 1], {"code": -8, "message": "parameter 1 must be of length 64 (not 4)"}),
    ("getrawtransaction", ["00" * 32, "yes"],
     {"code": -3, "message": "Invalid type provided. Verbose parameter must be a boolean."}),
    ("getblockhash", [], {"code": -1, "message": "getblockhash height"}),
    ("getblockhash", ["1"], {"code": -1, "message": "JSON value is not an integer as expected"}),
    ("getblockhash", [1.5], {"code": -1, "message": "JSON integer out of range"}),
    ("getblockhash", [6], {"code": -8, "message": "Block height out of range"}),
    ("getblockhash", [-1], {"code": -8, "message": "Block height out of range"}),
    ("getblockcount", [1], {"code": -1, "message": "getblockcount"}),
    ("getbestblockhash", [1], {"code": -1, "message": "getbestblockhash"}),
    ("nosuchmethod", [], {"code": -32601, "message": "Method not found"}),
    ("GetBlockCount", [], {"code": -32601, "message": "Method not found"}),
])
def test_parameter_errors(node, method, params, error):
    r = node.call(method, params)
    assert r.status_code == (404 if error["code"] == -32601 else 500)
    assert r.json() == {"result": None, "error": error, "id": 1}


def test_parameter_forms_a_node_accepts(node):
    best = node.call("getbestblockhash").json()["result"]
    verbose = node.call("getblock", [best]).json()["result"]
    assert node.call("getblock", [best, 1]).json()["result"] == verbose
    assert node.call("getblock", [best.upper(), True]).json()["result"] == verbose
    assert node.call("getblock", {"blockhash": best, "verbosity": 0}).json()["result"] == \
        node.call("getblock", [best, False]).json()["result"]
    txid = verbose["tx"][1]
    tx = node.call("getrawtransaction", [txid, True]).json()["result"]
    assert node.call("getrawtransaction", {"txid": txid, "verbose": 1}).json()["result"] == tx
    assert node.call("getrawtransaction", [txid]).json()["result"] == tx["hex"]
    assert node.call("getrawtransaction", [txid, 0]).json()["result"] == tx["hex"]
    assert node.call("getblockhash", {"height": 0}).json()["result"] == \
        "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"
    r = node.call("getblockhash", {"hieght": 0})
    assert r.json()["error"] == {"code": -8, "message": "Unknown named parameter hieght"}
    assert node.call("listaccounts", [0, True]).json()["result"]["alice"] == 6.6029832


def test_batch_requests_are_answered_in_order(node):
    batch = [{"method": "getblockcount", "params": [], "id": 1}, {"method": "nosuch", "id": 2}, 7,
             {"method": "getblockhash", "params": [0], "id": 3}]
    r = requests.post(f"http://127.0.0.1:{node.port}/", data=json.dumps(batch), auth=("user", "pass"), timeout=10)
    assert r.status_code == 200
    assert r.json() == [
        {"result": 5, "error": None, "id": 1},
        {"result": None, "error": {"code": -32601, "message": "Method not found"}, "id": 2},
        {"result": None, "error": {"code": -32600, "message": "Invalid Request object"}, "id": None},
        {"result": "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", "error": None, "id": 3},
    ]


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/", 405, b"JSONRPC server handles only POST requests"),
    ("PUT", "/", 405, b"JSONRPC server handles only POST requests"),
    ("POST", "/other", 404, b""),
    ("POST", "/wallet/", 200, None),
])
def test_paths_and_methods(node, method, path, status, body):
    got_status, _, got_body = parse_response(raw_exchange(node.port, post_bytes(rpc_body("getblockcount"), path=path, method=method)))
    assert got_status == status
    if body is not None:
        assert got_body == body


@pytest.mark.parametrize("request_bytes,status", [
    (b"HELLO\r\n\r\n", 400),
    (b"POST / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", 413),
    (b"POST / HTTP/1.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
])
def test_bad_http_is_refused_and_the_node_goes_on(node, request_bytes, status):
    assert parse_response(raw_exchange(node.port, request_bytes))[0] == status
    assert node.call("getblockcount").json()["result"] == 5


def test_oversized_body_is_refused(node):
    try:
        r = requests.post(f"http://127.0.0.1:{node.port}/", data=b"[" * (2 * 1024 * 1024),
                          auth=("user", "pass"), timeout=10)
        assert r.status_code == 413
    except requests.exceptions.ConnectionError:
        pass  # the node closed while the body was still being sent
    assert node.call("getblockcount").status_code == 200


def test_deeply_nested_body_is_a_parse_error(node):
    r = requests.post(f"http://127.0.0.1:{node.port}/", data="[" * 100000 + "]" * 100000,
                      auth=("user", "pass"), timeout=10)
    assert r.status_code == 500 and r.json()["error"]["code"] == -32700


def test_expect_continue_is_honoured(node):
    body = rpc_body("getblockcount").encode()
    head = post_bytes(body, extra_headers="Expect: 100-continue\r\n")[:-len(body)]
    with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
        s.sendall(head)
        assert s.recv(1024).startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    status, _, reply = parse_response(data)
    assert status == 200 and json.loads(reply)["result"] == 5


@pytest.mark.parametrize("threads", ["1", "4"])
def test_many_connections_at_once(procs, threads):
    node = start_chainnode(procs, blocks=20, tx_per_block=3, seed=5, extra=["--latency-ms", "50", "--threads", threads])
    idle = socket.create_connection(("127.0.0.1", node.port))  # holds a connection open, sending nothing
    results, errors = [], []

    def client(k):
        try:
            with requests.Session() as s:
                for i in range(5):
                    r = s.post(f"http://127.0.0.1:{node.port}/", data=rpc_body("getblockhash", [(k + i) % 20], id=k),
                               auth=("user", "pass"), timeout=10)
                    results.append(r.json()["id"] == k and r.status_code == 200)
        except Exception as e:  # reported below
            errors.append(e)

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    idle.close()
    assert not errors and len(results) == 200 and all(results)
    # 40 clients of 5 calls with 50 ms each: served side by side, not one after another (10 s).
    assert time.monotonic() - started < 5


BAD_ARGUMENTS = [
    ([], "--port is required"),
    (["--port", "x", "--blocks", "1", "--tx-per-block", "1"], "--port must be a number"),
    (["--port", "70000", "--blocks", "1", "--tx-per-block", "1"], "--port must be a number"),
    (["--port", "0"], "give --fixture FILE, or --blocks N and --tx-per-block K"),
    (["--port", "0", "--blocks", "5"], "give --fixture FILE, or --blocks N and --tx-per-block K"),
    (["--port", "0", "--blocks", "0", "--tx-per-block", "1"], "--blocks must be between 1 and"),
    (["--port", "0", "--blocks", "-3", "--tx-per-block", "1"], "--blocks must be a whole number"),
    (["--port", "0", "--blocks", "1000000", "--tx-per-block", "1000"], "more than 20000000 transactions"),
    (["--port", "0", "--fixture", "f.json", "--blocks", "3"], "cannot be combined"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--fail", "=1:x"], "--fail takes METHOD"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--fail", "getblock=abc:x"], "--fail takes METHOD"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--fail", "getblock=5"], "--fail takes METHOD"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--latency-ms", "soon"], "--latency-ms must be"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--bind", "localhost:1"], "is not an IP address"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--record", "/nonexistent/dir/r.jsonl"], "cannot write the record file"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--verbose", "1"], "unknown argument --verbose"),
    (["--port", "0", "--blocks", "2", "--tx-per-block"], "--tx-per-block needs a value"),
    (["--port", "0", "--fixture", "/nonexistent.json"], "cannot be read"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--spend-ages", "old"], "--spend-ages must be recent or long-tail"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-every", "0"], "--grow-every must be seconds"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-every", "soon"], "--grow-every must be seconds"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-blocks", "3"], "need --grow-every"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--reorg-at", "5:1"], "need --grow-every"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-every", "1", "--reorg-at", "5"], "--reorg-at takes HEIGHT:DEPTH"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-every", "1", "--reorg-at", "5:0"], "--reorg-at takes HEIGHT:DEPTH"),
    (["--port", "0", "--blocks", "2", "--tx-per-block", "1", "--grow-every", "1", "--reorg-at", "3:4"], "--reorg-at takes HEIGHT:DEPTH"),
    (["--port", "0", "--blocks", "9", "--tx-per-block", "1", "--grow-every", "1", "--reorg-at", "6:2"], "below the tip the chain starts with"),
    (["--port", "0", "--fixture", "f.json", "--grow-every", "1"], "grows a generated chain, not a fixture"),
]


@pytest.mark.parametrize("args,message", BAD_ARGUMENTS)
def test_bad_arguments_stop_with_a_message(tmp_path, args, message):
    p = subprocess.run([binary("chainnode"), *args], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert p.returncode != 0
    assert message in p.stderr
    assert "listening on" not in p.stdout


def test_port_in_use_stops_with_a_message(procs, tmp_path):
    node = start_chainnode(procs, fixture=SMALL)
    p = subprocess.run([binary("chainnode"), "--port", str(node.port), "--fixture", SMALL], cwd=tmp_path,
                       capture_output=True, text=True, timeout=30)
    assert p.returncode != 0 and f"cannot listen on 127.0.0.1:{node.port}" in p.stderr


def block(hash_byte, txs, **fields):
    return {"hash": hash_byte * 32, "tx": txs, **fields}


CB = {"txid": "c1" * 32, "vin": [{"coinbase": "51"}], "vout": [{"value": 50, "scriptPubKey": {"addresses": ["mA"]}}]}
TX = {"txid": "d1" * 32, "vin": [{"txid": "c1" * 32, "vout": 0}], "vout": [{"value": 1, "scriptPubKey": {}}]}

BAD_FIXTURES = [
    ("[1, 2]", "must hold one JSON object"),
    ("{\"blocks\": [", "is not valid JSON"),
    ({"blocks": []}, '"blocks" must be a non-empty array'),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [CB], "extra": 1}, 'unknown member "extra"'),
    ({"blocks": [{"tx": ["c1" * 32]}], "transactions": [CB]}, 'blocks[0]: needs "hash"'),
    ({"blocks": [block("AA", ["c1" * 32])], "transactions": [CB]}, "blocks[0].hash: must be 64 lowercase"),
    ({"blocks": [block("aa", [])]}, "blocks[0].tx: must be a non-empty array"),
    ({"blocks": [block("aa", ["c1" * 32]), block("aa", ["d1" * 32])], "transactions": [CB, TX]}, "blocks[1].hash: appears twice"),
    ({"blocks": [block("aa", ["c1" * 32]), block("bb", ["d1" * 32], height=5)], "transactions": [CB, TX]},
     "blocks[1].height: must be 1"),
    ({"blocks": [block("aa", ["c1" * 32], height=2**63 - 1), block("bb", ["d1" * 32])], "transactions": [CB, TX]},
     "blocks[0].height: must be at most 2147483647"),
    ({"blocks": [block("aa", ["c1" * 32]), block("bb", ["d1" * 32], previousblockhash="cc" * 32)], "transactions": [CB, TX]},
     "blocks[1].previousblockhash: must be the hash of the block before"),
    ({"blocks": [block("aa", ["c1" * 32], nextblockhash="cc" * 32), block("bb", ["d1" * 32])], "transactions": [CB, TX]},
     "blocks[0].nextblockhash: must be the hash of the next block"),
    ({"blocks": [block("aa", ["c1" * 32], nTx=2)], "transactions": [CB]}, 'blocks[0].nTx: must be the length of "tx"'),
    ({"blocks": [block("aa", ["c1" * 32, "c1" * 32])], "transactions": [CB]}, "lists a transaction that another entry lists"),
    ({"blocks": [block("aa", ["c1" * 32, "d1" * 32])], "transactions": [CB]}, "is neither in \"transactions\" nor in \"unfetchable\""),
    ({"blocks": [block("aa", ["c1" * 32, "d1" * 32])], "transactions": [CB, {**TX, "vin": [{"txid": "e1" * 32, "vout": 0}]}]},
     "transactions[1].vin[0].txid: " + "e1" * 32 + " is neither"),
    ({"blocks": [block("aa", ["c1" * 32, "d1" * 32])], "transactions": [CB, {**TX, "vin": [{"txid": "c1" * 32, "vout": 3}]}]},
     "transactions[1].vin[0].vout: is past the last output"),
    ({"blocks": [block("aa", ["c1" * 32, "d1" * 32])], "transactions": [CB, {**TX, "vin": [{"coinbase": "51"}]}]},
     "only the first input of a block's first transaction is a coinbase"),
    ({"blocks": [block("aa", ["d1" * 32])], "transactions": [CB, TX]}, "needs a \"coinbase\" input first"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vout": [{"value": -1, "scriptPubKey": {}}]}]},
     "vout[0].value: must be a number of coins"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vout": [{"value": "1", "scriptPubKey": {}}]}]},
     "vout[0].value: must be a number of coins"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vout": [{"value": 1, "n": 4, "scriptPubKey": {}}]}]},
     "vout[0].n: must be 0"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vout": [{"value": 1}]}]},
     "vout[0].scriptPubKey: must be an object"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vout": [{"value": 1, "scriptPubKey": {"addresses": "mA"}}]}]},
     "addresses: must be an array of strings"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "hex": "abc"}]}, "hex: must be a string of hexadecimal"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "vin": [{"coinbase": "zz"}]}]}, "coinbase: must be a string"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [CB, CB]}, "has a txid that appears twice"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [CB], "unfetchable": ["c1" * 32]}, "is also listed as unfetchable"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": {"c1": CB}}, "transactions: must be an array"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [CB], "unfetchable": {"c1": 1}},
     "unfetchable: must be an array of transaction ids"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [CB], "accounts": {"a": "x"}}, "accounts.a: must be a number"),
    ({"blocks": [block("aa", ["c1" * 32], time="noon")], "transactions": [CB]}, "blocks[0].time: must be an integer"),
    ({"blocks": [block("aa", ["c1" * 32])], "transactions": [{**CB, "blockhash": "bb" * 32}]},
     "blockhash: must be the hash of the block that lists it"),
]


@pytest.mark.parametrize("content,message", BAD_FIXTURES)
def test_bad_fixtures_stop_with_a_message_that_points_at_the_place(tmp_path, content, message):
    path = tmp_path / "fixture.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    p = subprocess.run([binary("chainnode"), "--port", "0", "--fixture", path], cwd=tmp_path,
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 1
    assert message in p.stderr and str(path) in p.stderr


def test_minimal_fixture_is_completed(procs, tmp_path):
    path = tmp_path / "fixture.json"
    path.write_text(json.dumps({"blocks": [block("aa", ["c1" * 32]), block("bb", ["c2" * 32, "d1" * 32], height=1)],
                                "transactions": [CB, {**CB, "txid": "c2" * 32}, TX]}))
    node = start_chainnode(procs, fixture=path)
    assert node.call("listaccounts").json()["result"] == {"": 0}
    tx = node.call("getrawtransaction", ["d1" * 32, 1]).json()["result"]
    assert tx["vin"] == [{"txid": "c1" * 32, "vout": 0, "scriptSig": {"asm": "", "hex": ""}, "sequence": 4294967295}]
    assert tx["vout"] == [{"value": 1, "n": 0, "scriptPubKey": {}}]
    assert tx["blockhash"] == "bb" * 32 and tx["confirmations"] == 1 and tx["time"] == 1296688602 + 600
    cb = node.call("getrawtransaction", ["c1" * 32, 1]).json()["result"]
    assert cb["vin"] == [{"coinbase": "51", "sequence": 4294967295}] and cb["confirmations"] == 2
    first = node.call("getblock", ["aa" * 32]).json()["result"]
    assert first["nextblockhash"] == "bb" * 32 and "previousblockhash" not in first and first["merkleroot"] == "c1" * 32
