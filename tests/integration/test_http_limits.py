"""Connection limits of both servers over raw sockets: the time a request may take to arrive, the time a
kept-alive connection may idle, the cap on open connections, and answers that take long to read. Also the
Host header rules and "OPTIONS *"."""
import hashlib
import json
import socket
import time

import pytest

from conftest import chainflow_config, exchange, start_chainflow, start_docstore, wait_port
from test_http_wire import api, api_port, read_answers, request_bytes, web_port  # noqa: F401 (api is a fixture)

# Far below these the servers must have acted; far above the short limits the tests configure, so a slow
# machine does not fail them.
CLOSE_WITHIN = 15.0
BIG_FILE_BYTES = 24 * 1024 * 1024


def start_limited(procs, tmp_path, **limits):
    """docstore and chainflow in serving-only mode with the given config.json limit keys; ./web holds
    index.html. Returns (proc, config, store)."""
    store = start_docstore(procs)
    config = chainflow_config(store=store)
    config.update(limits)
    workdir = tmp_path / "cf"
    (workdir / "web").mkdir(parents=True)
    (workdir / "web" / "index.html").write_bytes(b"<!doctype html><title>chainflow</title>\n")
    proc = start_chainflow(procs, workdir, config)
    proc.wait_for(r"webserver in port ")
    assert wait_port(api_port(config)), proc.stdout
    assert wait_port(web_port(config)), proc.stdout
    return proc, config, store


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=CLOSE_WITHIN * 2)
    return s


def read_one_answer(s):
    """Reads one whole answer to a GET off `s`, which stays open."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, f"closed before an answer: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "closed in the middle of an answer"
        body += chunk
    assert len(body) == length, "bytes beyond the answer"
    return head + b"\r\n\r\n" + body


def seconds_until_closed(s):
    """Waits for the server to close `s` without answering; returns how long that took."""
    start = time.monotonic()
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    assert data == b"", f"an answer instead of a close: {data[:200]!r}"
    return time.monotonic() - start


PORTS = pytest.mark.parametrize("port_of", [api_port, web_port], ids=["api", "web"])


def drip(s, data, pause):
    """Sends `data` a byte at a time; stops quietly when the server has closed."""
    for byte in data:
        try:
            s.sendall(bytes([byte]))
        except OSError:
            return
        time.sleep(pause)


# (how the client stalls, what it does once connected)
STALLS = [
    ("sends nothing", lambda s: None),
    ("half a head", lambda s: s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")),
    # Every byte comes soon after the last: the limit is for the whole request, not for each read.
    ("a head dripped", lambda s: drip(s, b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 40, 0.1)),
    ("a body short of its length", lambda s: s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")),
]


@PORTS
def test_a_request_that_does_not_arrive_in_time_is_closed(procs, tmp_path, port_of):
    # The idle limit is long, so only the request limit can close these.
    _, config, _ = start_limited(procs, tmp_path, httpRequestTimeoutSeconds=1, httpIdleTimeoutSeconds=60)
    port = port_of(config)
    for what, stall in STALLS:
        with connect(port) as s:
            start = time.monotonic()
            stall(s)
            seconds_until_closed(s)
            elapsed = time.monotonic() - start
        assert 0.9 <= elapsed < CLOSE_WITHIN, (what, elapsed)
    # A request that arrives in time is answered as ever.
    data, _ = exchange(port, request_bytes("GET", "/"))
    assert data.startswith(b"HTTP/1.1 200 OK\r\n")


@PORTS
def test_an_idle_kept_alive_connection_is_closed(procs, tmp_path, port_of):
    _, config, _ = start_limited(procs, tmp_path, httpRequestTimeoutSeconds=60, httpIdleTimeoutSeconds=2)
    port = port_of(config)
    with connect(port) as s:
        s.sendall(request_bytes("GET", "/", close=False))
        assert read_one_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
        # A next request well inside the idle limit is served on the same connection.
        time.sleep(0.5)
        s.sendall(request_bytes("GET", "/", close=False))
        assert read_one_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
        elapsed = seconds_until_closed(s)
    assert 1.9 <= elapsed < CLOSE_WITHIN, elapsed


@PORTS
def test_limits_of_zero_are_no_limits(procs, tmp_path, port_of):
    _, config, _ = start_limited(procs, tmp_path, httpRequestTimeoutSeconds=0, httpIdleTimeoutSeconds=0)
    port = port_of(config)
    with connect(port) as quiet, connect(port) as half:
        quiet.sendall(request_bytes("GET", "/", close=False))
        assert read_one_answer(quiet).startswith(b"HTTP/1.1 200 OK\r\n")
        half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        time.sleep(2.5)  # well past the short limits the other tests use
        quiet.sendall(request_bytes("GET", "/", close=False))
        half.sendall(b"\r\n")
        for s in (quiet, half):
            assert read_one_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")


@PORTS
def test_beyond_the_connection_cap_accept_waits_and_drops_nothing(procs, tmp_path, port_of):
    proc, config, _ = start_limited(procs, tmp_path, httpMaxConnections=4)
    port = port_of(config)
    held = []
    try:
        for _ in range(4):
            s = connect(port)
            s.sendall(request_bytes("GET", "/", close=False))
            read_one_answer(s)  # accepted, and now idles on its kept-alive connection
            held.append(s)
        # The fifth is queued by the system but not taken in while four are open.
        fifth = connect(port)
        fifth.sendall(request_bytes("GET", "/"))
        fifth.settimeout(1.5)
        with pytest.raises(socket.timeout):
            fifth.recv(65536)
        # One closes: the fifth is served.
        held.pop().close()
        fifth.settimeout(CLOSE_WITHIN)
        assert read_one_answer(fifth).startswith(b"HTTP/1.1 200 OK\r\n")
        fifth.close()
        # The held connections were never cut.
        for s in held:
            s.sendall(request_bytes("GET", "/", close=False))
            assert read_one_answer(s).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for s in held:
            s.close()
    assert proc.alive()


def read_slowly(port, target, bytes_per_second):
    """GETs `target` over a connection with a small receive buffer, reading no faster than
    `bytes_per_second`. Returns the body and the seconds the answer took."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.settimeout(CLOSE_WITHIN * 2)
        s.connect(("127.0.0.1", port))
        start = time.monotonic()
        s.sendall(request_bytes("GET", target))
        chunks, got = [], 0
        while True:
            chunk = s.recv(64 * 1024)
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
            ahead = got / bytes_per_second - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        elapsed = time.monotonic() - start
    (answer,) = read_answers(b"".join(chunks), ["GET"])
    return answer, elapsed


def big_map(store, count, title_bytes):
    """Stores `count` nodes with long titles; returns the /map body they give."""
    nodes = [{"id": f"n{i}", "label": f"n{i}", "title": "t" * title_bytes, "group": "1", "value": 1,
              "shape": "dot", "type": "address"} for i in range(count)]
    with store.client() as client:
        client["chainflow"]["nodes"].insert_many([dict(node) for node in nodes])
    return (json.dumps({"nodes": nodes, "edges": []}, separators=(",", ":")) + "\n").encode()


def test_an_answer_read_slowly_is_not_cut(procs, tmp_path):
    """The writes of a long answer run well past both limits; nothing cuts them."""
    proc, config, store = start_limited(procs, tmp_path, httpRequestTimeoutSeconds=1, httpIdleTimeoutSeconds=1)
    content = hashlib.sha256(b"seed").digest() * (BIG_FILE_BYTES // 32)
    (tmp_path / "cf" / "web" / "big.bin").write_bytes(content)
    map_body = big_map(store, count=10000, title_bytes=2400)
    rate = BIG_FILE_BYTES / 4  # about four seconds for each answer
    answer, elapsed = read_slowly(web_port(config), "/big.bin", rate)
    assert answer.status == 200
    assert len(answer.body) == len(content) and answer.body == content
    assert elapsed > 3, elapsed
    answer, elapsed = read_slowly(api_port(config), "/map", rate)
    assert answer.status == 200
    assert len(answer.body) == len(map_body) and answer.body == map_body
    assert elapsed > 3, elapsed
    assert proc.alive()


# (what, raw request, status on either server)
HOST_RULES = [
    ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", 400),
    ("HTTP/1.1 with two", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("HTTP/1.1 with two, in other cases", b"GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400),
    ("HTTP/1.0 with two", b"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", 200),
    ("HTTP/1.1 with one", b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200),
]


@PORTS
def test_host_header_rules(api, port_of):
    _, config = api
    port = port_of(config)
    for what, raw, status in HOST_RULES:
        # A refused request closes the connection: the one behind it is never answered.
        data, _ = exchange(port, raw + request_bytes("GET", "/"))
        answers = read_answers(data, ["GET"])
        assert answers[0].status == status, (what, data[:300])
        if status == 400:
            assert answers[0].header("Connection") == "close", what
            assert data.count(b" 200 OK\r\n") == 0, what


@PORTS
def test_options_asterisk_is_answered(api, port_of):
    _, config = api
    port = port_of(config)
    for headers in [(), (("Origin", "http://example.test"), ("Access-Control-Request-Method", "GET"))]:
        raw = request_bytes("OPTIONS", "*", headers, close=False) + request_bytes("GET", "/")
        data, _ = exchange(port, raw)
        first, second = read_answers(data, ["OPTIONS", "GET"])
        assert first.status == 200, (headers, data[:300])
        assert first.header("Location") is None and first.header("Content-Length") == "0"
        assert first.body == b""
        # The connection goes on.
        assert second.status == 200
    # Any other method with "*" is left as it was: path cleaning's redirect on the API, the file server's
    # own answer on the web port.
    data, _ = exchange(port, request_bytes("GET", "*"))
    (answer,) = read_answers(data, ["GET"])
    assert answer.status == 301
