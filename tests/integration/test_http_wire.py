"""The HTTP connection layer of both servers: framing, limits, malformed requests, keep-alive and parallel
connections, both address families. Also the wire helpers the other HTTP tests use."""
import email.utils
import os
import re
import socket
import threading
import time
from pathlib import Path

import pytest

from conftest import chainflow_config, exchange, free_port, start_chainflow, start_docstore, wait_port


class Answer:
    """One HTTP response as read off the wire."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)] in the order sent
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def names(self):
        return [key.lower() for key, _ in self.headers]

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def __repr__(self):
        return f"<Answer {self.status} {self.headers} {self.body[:200]!r}>"


def read_answers(data, methods):
    """Splits `data` into one Answer per request method in `methods` (HEAD answers have no body)."""
    answers = []
    for method in methods:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            raise AssertionError(f"no complete answer in {data[:300]!r}")
        lines = data[:head_end].decode("latin-1").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        data = data[head_end + 4:]
        answer = Answer(int(status), reason, headers, b"")
        length = answer.header("Content-Length")
        if method != "HEAD" and length is not None and answer.status not in (204, 304):
            answer.body, data = data[:int(length)], data[int(length):]
        answers.append(answer)
    return answers


def request_bytes(method, target, headers=(), body=b"", close=True, version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", "Host: test"]
    lines += [f"{name}: {value}" for name, value in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def http(port, method, target, headers=(), host="127.0.0.1", body=b""):
    """One request on its own connection, the target sent exactly as given. Returns the Answer;
    `answer.client` holds the client's own address as the server sees it ("127.0.0.1:54321", "[::1]:54321")."""
    data, (address, client_port) = exchange(port, request_bytes(method, target, headers, body), host=host)
    (answer,) = read_answers(data, [method])
    answer.client = f"[{address}]:{client_port}" if ":" in address else f"{address}:{client_port}"
    return answer


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


INDEX_PAGE = b"<!doctype html><title>chainflow</title>\n"


def start_api(procs, tmp_path, name="cf", **settings):
    """docstore and chainflow in serving-only mode, with a ./web holding index.html; waits until both
    servers answer. Returns (proc, config)."""
    store = start_docstore(procs)
    config = chainflow_config(store=store, **settings)
    workdir = tmp_path / name
    (workdir / "web").mkdir(parents=True, exist_ok=True)
    (workdir / "web" / "index.html").write_bytes(INDEX_PAGE)
    proc = start_chainflow(procs, workdir, config)
    proc.wait_for(r"webserver in port ")
    assert wait_port(int(config["server"]["serverPort"])), proc.stdout
    assert wait_port(int(config["server"]["webserverPort"])), proc.stdout
    return proc, config


def api_port(config):
    return int(config["server"]["serverPort"])


def web_port(config):
    return int(config["server"]["webserverPort"])


@pytest.fixture
def api(procs, tmp_path):
    return start_api(procs, tmp_path)


MALFORMED = [
    # (what, raw request, expected status)
    ("not http", b"GARBAGE\r\n\r\n", 400),
    ("bad version", b"GET / HTTP/9\r\nHost: x\r\n\r\n", 400),
    ("blank in target", b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("bad header line", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400),
    ("invalid percent escape", b"GET /lasttx%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("cut percent escape", b"GET /lasttx% HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("bad content length", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nine\r\n\r\n", 400),
    ("header over the cap", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n", 431),
    ("body over the cap", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", 413),
]


@pytest.mark.parametrize("port_of", [api_port, web_port], ids=["api", "web"])
def test_malformed_requests_get_an_error_and_the_connection_closes(api, port_of):
    proc, config = api
    port = port_of(config)
    for what, raw, status in MALFORMED:
        # A second request behind the bad one is never answered: the connection closes.
        data, _ = exchange(port, raw + request_bytes("GET", "/", close=False))
        answers = read_answers(data, ["GET"])
        assert answers[0].status == status, (what, data[:300])
        assert answers[0].header("Connection") == "close", what
        assert data.count(b"HTTP/1.1 ") == 1, what
    # The servers live on.
    assert http(api_port(config), "GET", "/").status == 200
    assert http(web_port(config), "GET", "/missing").status == 404
    assert proc.alive()


def test_response_form_date_length_and_head(api):
    _, config = api
    port = api_port(config)
    answer = http(port, "GET", "/")
    assert answer.status == 200
    assert answer.body == b"ask for recommendations in /r\n"
    assert answer.header("Content-Type") == "text/plain; charset=utf-8"
    assert answer.header("Content-Length") == str(len(answer.body))
    stamp = email.utils.parsedate_to_datetime(answer.header("Date"))
    assert abs(stamp.timestamp() - time.time()) < 60
    assert answer.header("Date").endswith(" GMT")
    # HEAD matches no route: the 404's headers, no body on the wire.
    data, _ = exchange(port, request_bytes("HEAD", "/lasttx"))
    head_end = data.index(b"\r\n\r\n") + 4
    (head,) = read_answers(data, ["HEAD"])
    assert head.status == 404
    assert head.header("Content-Length") == str(len(b"404 page not found\n"))
    assert data[head_end:] == b""


def test_requests_on_one_connection_are_answered_in_order(api):
    _, config = api
    targets = ["/lasttx", "/", "/lasttx/", "/nosuch", "/map"]
    raw = b"".join(request_bytes("GET", t, close=False) for t in targets) + request_bytes("GET", "/")
    data, _ = exchange(api_port(config), raw)
    answers = read_answers(data, ["GET"] * (len(targets) + 1))
    assert [a.status for a in answers] == [200, 200, 301, 404, 200, 200]
    assert answers[0].body == b"[]\n" and answers[1].body == b"ask for recommendations in /r\n"


def test_http_1_0_closes_after_one_answer(api):
    _, config = api
    data, _ = exchange(api_port(config), request_bytes("GET", "/", close=False, version="HTTP/1.0") * 2)
    assert data.startswith(b"HTTP/1.0 200 OK\r\n")
    assert data.count(b"HTTP/1.0 ") == 1


@pytest.mark.parametrize("port_of", [api_port, web_port], ids=["api", "web"])
def test_connections_are_served_in_parallel(api, port_of):
    """A connection stalled in the middle of its request holds up no other."""
    _, config = api
    port = port_of(config)
    stalled = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # never finished
        stalled.append(s)
    try:
        results = []

        def client():
            results.append(http(port, "GET", "/").status)

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert len(results) == 8 and set(results) <= {200}, results
    finally:
        for s in stalled:
            s.close()


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
@pytest.mark.parametrize("port_of", [api_port, web_port], ids=["api", "web"])
def test_both_servers_answer_ipv4_and_ipv6_clients(api, port_of):
    _, config = api
    port = port_of(config)
    v4 = http(port, "GET", "/", host="127.0.0.1")
    v6 = http(port, "GET", "/", host="::1")
    assert v4.status == v6.status == 200
    assert re.fullmatch(r"127\.0\.0\.1:\d+", v4.client)
    assert re.fullmatch(r"\[::1\]:\d+", v6.client)


def listening_ports(pid):
    """The TCP ports process `pid` listens on, read from /proc."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_empty_port_setting_lets_the_system_pick(procs, tmp_path):
    store = start_docstore(procs)
    config = chainflow_config(store=store)
    config["server"]["serverPort"] = ""
    proc = start_chainflow(procs, tmp_path / "cf", config)
    proc.wait_for(r"webserver in port ")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        picked = listening_ports(proc.popen.pid) - {web_port(config)}
        if picked:
            break
        time.sleep(0.05)
    assert len(picked) == 1, (picked, proc.stdout)
    assert http(picked.pop(), "GET", "/").body == b"ask for recommendations in /r\n"
