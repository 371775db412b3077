"""The fast walk's node batches against a front of chainnode that stalls them (half an answer, the
head alone, silence, a drip), answers them in another order, with wrong, repeated or missing ids,
or spoils one (fewer replies, an object instead of an array, 503, the connection closed midway).

A stalled or spoiled batch costs one run-log line and is asked again; then the walk stores exactly
what a walk straight against chainnode stores. A node that spoils every batch stops the walk with
status 1 once `fastWalk.retrySeconds` have passed, at most a node timeout later.
"""
import http.client
import json
import re
import select
import socket
import threading
import time

import pytest

from conftest import Processes, run_log_messages, start_chainnode, start_docstore
from test_walk_fast import COLLECTIONS, assert_same, config, genesis_of, start_chainflow, walk

TIMEOUT = 2          # nodeTimeoutSeconds of the spoiled walks
BLOCKS = 14
RETRY_LINE = "fast walk: a node request failed, trying again: "
DRIP_BYTES, DRIP_PAUSE = 64, 0.05


class BatchFront:
    """A kept-alive JSON-RPC front of `upstream` (a chainnode) that spoils the batches of `method`
    with at least `min_calls` calls, the first `times` of them (None: all), in the way `how` names.
    Every other request goes through as it is. Each spoiled batch is recorded with when it came and
    when the client closed its connection."""

    def __init__(self, upstream, how, method="getblock", times=1, min_calls=2):
        self.upstream, self.how, self.method, self.times, self.min_calls = upstream, how, method, times, min_calls
        self.user, self.password = upstream.user, upstream.password
        self.spoiled = []
        self.sizes = []  # of every batch of `method`, in order
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stopped = True
        self.listener.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buffered = b""
        with conn:
            try:
                while True:
                    head, body, buffered = self._read_request(conn, buffered)
                    if head is None:
                        return
                    status, data = self._forward(head, body)
                    calls = json.loads(body)
                    ours = isinstance(calls, list) and all(c["method"] == self.method for c in calls)
                    if ours:
                        with self.lock:
                            self.sizes.append(len(calls))
                    if self._spoils(calls):
                        record = {"came": time.monotonic(), "closed": None}
                        with self.lock:
                            self.spoiled.append(record)
                        self._spoil(conn, calls, data)
                        record["closed"] = time.monotonic()
                        return
                    close = head.get("connection", "").lower() == "close"
                    if self.how == "reorder" and ours:
                        data = json.dumps(list(reversed(json.loads(data)))).encode()
                    conn.sendall(self._response(status, data, close=close))
                    if close:
                        return
            except (OSError, ValueError):
                return

    def _spoils(self, calls):
        if self.how == "reorder" or not isinstance(calls, list) or len(calls) < self.min_calls:
            return False
        if any(c["method"] != self.method for c in calls):
            return False
        with self.lock:
            return self.times is None or len(self.spoiled) < self.times

    @staticmethod
    def _response(status, data, close=False, length=None):
        head = (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data) if length is None else length}\r\n"
                + ("Connection: close\r\n" if close else "") + "\r\n")
        return head.encode() + data

    def _spoil(self, conn, calls, data):
        replies = json.loads(data)
        ids = [r["id"] for r in replies]
        how = self.how
        if how in ("half", "headers", "silent", "drip"):
            whole = self._response(200, data)
            sent = {"half": whole[:len(whole) - len(data) // 2], "headers": whole[:len(whole) - len(data)],
                    "silent": b"", "drip": b""}[how]
            conn.sendall(sent)
            if how == "drip":
                for i in range(0, len(whole), DRIP_BYTES):
                    conn.sendall(whole[i:i + DRIP_BYTES])
                    if self._closed_by_client(conn, DRIP_PAUSE):
                        return
            self._closed_by_client(conn, 60)
            return
        if how == "close-midway":
            whole = self._response(200, data)
            conn.sendall(whole[:len(whole) - len(data) // 2])
            conn.shutdown(socket.SHUT_RDWR)
            return
        if how == "503":
            conn.sendall(self._response(503, b"Work queue depth exceeded", close=True))
            return
        if how == "wrong-id":
            replies[-1]["id"] = max(ids) + 1000
        elif how == "duplicate-id":
            replies.append(dict(replies[0]))
        elif how == "missing-id":
            del replies[1]["id"]
        elif how == "fewer":
            replies = replies[:-1]
        elif how == "object":
            replies = replies[0]
        conn.sendall(self._response(200, json.dumps(replies).encode()))
        self._closed_by_client(conn, 60)

    @staticmethod
    def _closed_by_client(conn, wait):
        readable, _, _ = select.select([conn], [], [], wait)
        if not readable:
            return False
        try:
            return conn.recv(65536) == b""
        except OSError:
            return True

    @staticmethod
    def _read_request(conn, data):
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None, None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                raise ValueError("closed within a request")
            rest += chunk
        return headers, rest[:length], rest[length:]

    def _forward(self, headers, body):
        upstream = http.client.HTTPConnection("127.0.0.1", self.upstream.port, timeout=30)
        try:
            upstream.request("POST", "/", body, {"Authorization": headers.get("authorization", ""),
                                                 "Content-Type": "application/json"})
            got = upstream.getresponse()
            return got.status, got.read()
        finally:
            upstream.close()


class _Closer:
    def __init__(self, front):
        self.front, self.name = front, "batch-front"

    def stop(self):
        self.front.close()

    def sanitizer_report(self):
        return None


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """One store and one chain for the module, and the stores of faithful walks at verbosity 2
    and 1 (databases "faithful2" and "faithful1")."""
    workdir = tmp_path_factory.mktemp("chain")
    procs = Processes(workdir)
    try:
        store = start_docstore(procs)
        node = start_chainnode(procs, blocks=BLOCKS, tx_per_block=5, seed=21)
        genesis = genesis_of(node)
        for verbosity in (2, 1):
            walk(procs, workdir / f"faithful{verbosity}", node, store, f"faithful{verbosity}", genesis=genesis,
                 fast_keys=keys(verbosity, 30))
        yield procs, store, node, genesis
    finally:
        reports = procs.stop_all()
    if reports:
        pytest.fail("sanitizer report in a child process:\n" + "\n".join(reports))


def keys(verbosity, retry):
    return {"fetchBlocks": 3, "nodeConnections": 2, "batchTransactions": 20, "verbosity": verbosity,
            "retrySeconds": retry}


def spoiled_walk(chain, tmp_path, database, front, verbosity, retry):
    procs, store, node, genesis = chain
    procs.started.append(_Closer(front))
    cfg = config(front, store, database, genesis=genesis, fast_keys=keys(verbosity, retry))
    cfg["nodeTimeoutSeconds"] = TIMEOUT
    return start_chainflow(procs, tmp_path / database, cfg, args=["-explore"])


def failure_lines(p):
    return [m[len(RETRY_LINE):] for m in run_log_messages(p.stdout) if m.startswith(RETRY_LINE)]


STALL = rf"getblock \(a batch of 3 calls\): no complete answer from the node within {TIMEOUT}s"

ONCE = [
    # how, method, verbosity, the failed batch's line (a pattern)
    ("half", "getblock", 2, STALL),
    ("headers", "getblock", 2, STALL),
    ("silent", "getblock", 2, STALL),
    ("drip", "getblock", 2, STALL),
    ("wrong-id", "getblock", 2, r"the node's batch answer has a reply to id \d+, which no call of the batch has"),
    ("duplicate-id", "getblock", 2, r"the node's batch answer has two replies to id \d+"),
    ("missing-id", "getblock", 2, r"a reply of the node's batch answer has no number id"),
    ("fewer", "getblock", 2, r"the node's batch answer has replies to 2 of its 3 calls"),
    ("object", "getblock", 2, r'status code: 200, response: "\{\\"result\\": \{.*" \.\.\. \(\d+ bytes\)'),
    ("503", "getblock", 2, r'status code: 503, response: "Work queue depth exceeded"'),
    ("close-midway", "getblock", 2, r"error reading json reply: .+"),
    # the batches of transactions asked for one by one go through the retry of their own
    ("silent", "getrawtransaction", 1,
     rf"getrawtransaction \(a batch of 5 calls\): no complete answer from the node within {TIMEOUT}s"),
    ("wrong-id", "getrawtransaction", 1,
     r"the node's batch answer has a reply to id \d+, which no call of the batch has"),
    ("fewer", "getrawtransaction", 1, r"the node's batch answer has replies to 4 of its 5 calls"),
]


@pytest.mark.parametrize("how, method, verbosity, line", ONCE,
                         ids=[f"{how}-{method}" for how, method, _, _ in ONCE])
def test_one_spoiled_batch_costs_one_line_and_is_asked_again(chain, tmp_path, how, method, verbosity, line):
    front = BatchFront(chain[2], how, method=method)
    database = f"once-{how}-{method}"
    p = spoiled_walk(chain, tmp_path, database, front, verbosity, retry=30)
    p.wait_for(r"server running", timeout=60)
    p.stop()
    assert len(front.spoiled) == 1
    lines = failure_lines(p)
    assert len(lines) == 1 and re.fullmatch(line, lines[0]), lines
    if how in ("half", "headers", "silent", "drip"):
        [spoiled] = front.spoiled
        assert TIMEOUT - 0.1 <= spoiled["closed"] - spoiled["came"] < TIMEOUT + 3, spoiled
    assert_same(chain[1], f"faithful{verbosity}", database)


def test_answers_in_any_order_are_matched_by_id(chain, tmp_path):
    """Every getblock batch answered in reverse order (the getblockhash batches before them in
    order): each block taken from its batch, no failure."""
    front = BatchFront(chain[2], "reorder")
    p = spoiled_walk(chain, tmp_path, "reordered", front, 2, retry=30)
    p.wait_for(r"server running", timeout=60)
    p.stop()
    assert failure_lines(p) == []
    assert "the walk ends" not in p.stdout
    assert sum(front.sizes) == BLOCKS and max(front.sizes) == 3, front.sizes  # each block asked for once
    assert_same(chain[1], "faithful2", "reordered")


ALWAYS = ["silent", "headers", "duplicate-id", "fewer", "503"]  # each fails a batch of any size


@pytest.mark.parametrize("how", ALWAYS)
def test_a_node_spoiling_every_batch_stops_the_walk_after_the_retry_time(chain, tmp_path, how):
    retry = 2
    front = BatchFront(chain[2], how, times=None, min_calls=1)
    p = spoiled_walk(chain, tmp_path, f"always-{how}", front, 2, retry=retry)
    assert p.wait(60) == 1
    took = time.monotonic() - front.spoiled[0]["came"]
    assert retry <= took < retry + 2 * TIMEOUT + 10, took
    messages = run_log_messages(p.stdout)
    assert messages[-1].startswith(f"fast walk stopped: the node did not answer for {retry} s"), messages[-3:]
    assert len(failure_lines(p)) >= 1
    assert "server running" not in p.stdout
    with chain[1].client() as client:
        assert all(client[f"always-{how}"][name].count_documents({}) == 0 for name in COLLECTIONS if name != "hourCounts")
