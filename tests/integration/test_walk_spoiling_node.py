"""The walk against a node that spoils its answers: next-block links that lead back, heights out
of step, answers lacking what a record is made of, a huge unreadable answer, and answers that
never come, come a byte at a time, come short or leave the connection open.

A SpoilingNode stands in front of a chainnode: it passes every call on and spoils the ones a
test chooses, in their content or in how they are delivered."""
import http.client
import json
import select
import socket
import threading
import time

import pytest

from conftest import chainflow_config, log_files, run_log_messages, start_chainflow, start_chainnode, start_docstore
from test_walk_records import dump, plain_lines

END_LINE = "reached the end of blockchain"
COUNT_LINE = "realBlocks (blocks with Fee and Amount values): "


class SpoilingNode:
    """A JSON-RPC peer on a raw socket that passes calls on to `upstream` (a chainnode).

    `spoil(method, params, reply)` may change the upstream reply (a dict, changed in place or
    returned anew) or return (status, body bytes) to send instead. `delivery(method, params)`
    names how the reply goes out: "normal" (whole, then closed), "keep-open" (whole, then the
    connection held until the client closes it), "silent" (nothing, held), "drip" (a byte every
    half second), "short" (a Content-Length 100 bytes longer than the body, then held), "late"
    (whole after 1.5 s). Each call is recorded with when it came and when the client closed."""

    def __init__(self, upstream, spoil=None, delivery=None):
        self.upstream = upstream
        self.user, self.password = upstream.user, upstream.password
        self.spoil = spoil or (lambda method, params, reply: None)
        self.delivery = delivery or (lambda method, params: "normal")
        self.calls = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stopped = True
        self.listener.close()

    def methods(self):
        with self.lock:
            return [c["method"] for c in self.calls]

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(60)
            try:
                head, body = self._read_request(conn)
            except (OSError, ValueError):
                return
            call = json.loads(body)
            record = {"method": call["method"], "params": call["params"], "came": time.monotonic(), "closed": None}
            with self.lock:
                self.calls.append(record)
            status, data = self._answer(head, body, call)
            how = self.delivery(call["method"], call["params"])
            if how == "late":
                time.sleep(1.5)
            length = len(data) + (100 if how == "short" else 0)
            response = (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {length}\r\n"
                        + ("" if how in ("keep-open", "short") else "Connection: close\r\n") + "\r\n").encode() + data
            try:
                if how == "silent":
                    pass
                elif how == "drip":
                    for i in range(len(response)):
                        conn.sendall(response[i:i + 1])
                        if self._closed_by_client(conn, 0.5):
                            break
                else:
                    conn.sendall(response)
                if how in ("silent", "drip", "short", "keep-open"):
                    self._closed_by_client(conn, 60)
            except OSError:
                pass
            record["closed"] = time.monotonic()

    @staticmethod
    def _closed_by_client(conn, wait):
        """Waits up to `wait` seconds for the client to close; True once it has."""
        readable, _, _ = select.select([conn], [], [], wait)
        if not readable:
            return False
        try:
            return conn.recv(4096) == b""
        except OSError:
            return True

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                raise ValueError("closed before a request")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                raise ValueError("closed within a request")
            body += chunk
        return headers, body

    def _answer(self, headers, body, call):
        upstream = http.client.HTTPConnection("127.0.0.1", self.upstream.port, timeout=30)
        try:
            upstream.request("POST", "/", body, {"Authorization": headers.get("authorization", ""),
                                                 "Content-Type": "application/json"})
            got = upstream.getresponse()
            status, data = got.status, got.read()
        finally:
            upstream.close()
        reply = json.loads(data)
        spoiled = self.spoil(call["method"], call["params"], reply)
        if isinstance(spoiled, tuple):
            return spoiled
        return status, (json.dumps(spoiled if spoiled is not None else reply) + "\n").encode()


@pytest.fixture
def chain(procs):
    """A generated chain of 8 blocks, two transactions each from block 2 on, and its block hashes."""
    node = start_chainnode(procs, blocks=8, tx_per_block=2, seed=3)
    hashes = [node.call("getblockhash", [i]).json()["result"] for i in range(8)]
    return node, hashes


def spoiling(procs, upstream, **kw):
    node = SpoilingNode(upstream, **kw)
    procs.started.append(_Closer(node))
    return node


class _Closer:
    """Lets the per-test process list close a SpoilingNode with the processes."""

    def __init__(self, node):
        self.node = node
        self.name = "spoiling-node"

    def stop(self):
        self.node.close()

    def sanitizer_report(self):
        return None


def walk(procs, workdir, node, *, genesis, timeout_seconds=None, store=None, serve=True):
    """Runs chainflow -explore against `node`; waits until it serves (then stops it) or, with
    `serve` false, until it ends. Returns the process, its store and the seconds to that point."""
    store = store or start_docstore(procs)
    cfg = chainflow_config(node=node, store=store, genesis=genesis)
    if timeout_seconds is not None:
        cfg["nodeTimeoutSeconds"] = timeout_seconds
    began = time.monotonic()
    p = start_chainflow(procs, workdir, cfg, args=["-explore"])
    if serve:
        p.wait_for(r"server running\n(?:.*\n)*?.*port: \n(?:.*webserver in port .*\n)?.*\n", timeout=120)
        took = time.monotonic() - began
        p.stop()
    else:
        p.wait(timeout=120)
        took = time.monotonic() - began
    return p, store, took


def walk_messages(stdout):
    """Run-log messages written during the walk: after the accounts, before its closing line."""
    messages = run_log_messages(stdout)
    return messages[1:messages.index("blockchain exploration finished, time:")]


def closing(p):
    """What follows the walk: the two closing console lines, then the start-up's own lines up to
    the API port's line (ports differ from run to run)."""
    messages = run_log_messages(p.stdout)
    after = messages[messages.index("blockchain exploration finished, time:") + 2:]
    start_up = [m for m in after if not m.startswith(("webserver in port ", "stopped by "))]  # ends with the port
    return plain_lines(p.stdout)[-2:], start_up[:-1]


def without_ids(docs):
    return [{k: v for k, v in d.items() if k != "_id"} for d in docs]


# ---------------------------------------------------------------- each block once

def relink(height, field, value):
    def spoil(method, params, reply):
        result = reply.get("result")
        if method == "getblock" and isinstance(result, dict) and result.get("height") == height:
            result[field] = value
    return spoil


def drop_next_of(height):
    def spoil(method, params, reply):
        result = reply.get("result")
        if method == "getblock" and isinstance(result, dict) and result.get("height") == height:
            result.pop("nextblockhash", None)
    return spoil


@pytest.mark.parametrize("case", ["a block naming itself", "block 5 naming the genesis block",
                                  "the tip naming its parent", "a height jump"])
def test_a_walk_follows_each_block_once(procs, tmp_path, chain, case):
    upstream, hashes = chain
    if case == "a block naming itself":
        spoil, last, line = relink(3, "nextblockhash", hashes[3]), 3, (
            f"the walk ends: block {hashes[3]} (height 3) names block {hashes[3]} as its next block, "
            "which this walk has already followed")
    elif case == "block 5 naming the genesis block":
        spoil, last, line = relink(5, "nextblockhash", hashes[0]), 5, (
            f"the walk ends: block {hashes[5]} (height 5) names block {hashes[0]} as its next block, "
            "which this walk has already followed")
    elif case == "the tip naming its parent":
        spoil, last, line = relink(7, "nextblockhash", hashes[6]), 7, (
            f"the walk ends: block {hashes[7]} (height 7) names block {hashes[6]} as its next block, "
            "which this walk has already followed")
    else:
        spoil, last, line = relink(4, "height", 9), 3, (
            f"the walk ends: block {hashes[4]} has height 9, but it follows block {hashes[3]} at height 3")

    node = spoiling(procs, upstream, spoil=spoil)
    p, store, _ = walk(procs, tmp_path / "spoiled", node, genesis=hashes[0])
    assert walk_messages(p.stdout) == [line]
    fetched = [c["params"][0] for c in node.calls if c["method"] == "getblock"]
    assert len(fetched) == len(set(fetched)), "a block fetched twice"
    assert fetched == hashes[:last + 1] + ([hashes[4]] if case == "a height jump" else [])

    # The same as a walk whose chain ends at the last block walked: every record and counter
    # once, the closing lines, the block count and the servers.
    reference = spoiling(procs, upstream, spoil=drop_next_of(last))
    q, reference_store, _ = walk(procs, tmp_path / "reference", reference, genesis=hashes[0])
    assert walk_messages(q.stdout) == []
    assert closing(p) == closing(q)
    assert closing(p)[1] == ["Block count: 7", "server running", "port: "]
    db, want = dump(store), dump(reference_store)
    assert sorted(db) == sorted(want)
    for name in db:
        if name != "blocks":
            assert without_ids(db[name]) == without_ids(want[name]), name
    assert [(b["hash"], b["height"]) for b in db["blocks"]] == [(h, i) for i, h in enumerate(hashes[:last + 1])]
    assert [b["tx"] for b in db["blocks"]] == [b["tx"] for b in want["blocks"]]
    assert sum(c["count"] for c in db["hourCounts"]) > 0


# ---------------------------------------------------------------- what a record is made of

def drop(method, members, which=lambda params, result: True):
    def spoil(m, params, reply):
        result = reply.get("result")
        if m == method and isinstance(result, dict) and which(params, result):
            for member in members:
                result.pop(member, None)
    return spoil


@pytest.mark.parametrize("members,missing", [
    (["hash"], '"hash"'), (["height"], '"height"'), (["tx"], '"tx"'), (["height", "time", "tx"], '"height", "tx"')])
def test_a_block_lacking_a_member_ends_the_walk(procs, tmp_path, chain, members, missing):
    upstream, hashes = chain
    node = spoiling(procs, upstream, spoil=drop("getblock", members, lambda params, result: params[0] == hashes[3]))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0])
    assert walk_messages(p.stdout) == [f"cannot read the block answer: it has no {missing}"]
    db = dump(store)
    assert [(b["hash"], b["height"]) for b in db["blocks"]] == [(h, i) for i, h in enumerate(hashes[:3])]
    assert closing(p)[0] == [COUNT_LINE + "2", END_LINE]
    assert closing(p)[1][0] == "Block count: 7"


def test_blocks_lacking_height_time_and_tx_store_nothing(procs, tmp_path, chain):
    upstream, hashes = chain
    node = spoiling(procs, upstream, spoil=drop("getblock", ["height", "time", "tx"]))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0])
    assert walk_messages(p.stdout) == ['cannot read the block answer: it has no "height", "tx"']
    assert node.methods() == ["listaccounts", "getblock", "getblockcount"]
    assert all(not docs for docs in dump(store).values())


@pytest.mark.parametrize("member", ["txid", "vin", "vout"])
def test_a_transaction_lacking_a_member_is_a_failed_call(procs, tmp_path, chain, member):
    upstream, hashes = chain
    block2 = upstream.call("getblock", [hashes[2], True]).json()["result"]
    spoiled = block2["tx"][1]
    node = spoiling(procs, upstream, spoil=drop("getrawtransaction", [member],
                                                lambda params, result: params[0] == spoiled))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0])
    failures = walk_messages(p.stdout)
    asked = [c for c in node.calls if c["method"] == "getrawtransaction" and c["params"][0] == spoiled]
    assert failures == [f'cannot read the transaction answer: it has no "{member}"'] * len(asked)
    assert len(asked) >= 1
    db = dump(store)
    assert spoiled not in [t["txid"] for t in db["txs"]]
    assert spoiled not in [n["id"] for n in db["nodes"]]
    assert all(t["txid"] and t["hex"] and t["from"] for t in db["txs"])
    assert [b["height"] for b in db["blocks"]] == list(range(8))   # the walk goes on
    assert closing(p)[0] == [COUNT_LINE + "12", END_LINE]


# ---------------------------------------------------------------- an unreadable answer

def test_a_huge_unreadable_answer_is_logged_short(procs, tmp_path, chain):
    upstream, hashes = chain
    body = b"<html>" + b"x" * (200 * 1024)

    def spoil(method, params, reply):
        if method == "getblock" and params[0] == hashes[2]:
            return 500, body

    node = spoiling(procs, upstream, spoil=spoil)
    p, _, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0])
    [line] = walk_messages(p.stdout)
    assert line.startswith('status code: 500, response: "<html>xxx'), line[:80]
    assert line.endswith(f'" ... ({len(body)} bytes)'), line[-80:]
    assert len(line) < 400
    [log] = log_files(tmp_path / "run")
    assert log.stat().st_size < 4000


# ---------------------------------------------------------------- time limits

def only(method, how, which=lambda params: True):
    return lambda m, params: how if m == method and which(params) else "normal"


@pytest.mark.parametrize("how", ["silent", "drip", "short"])
def test_a_block_without_a_complete_answer_fails_at_the_limit(procs, tmp_path, chain, how):
    upstream, hashes = chain
    node = spoiling(procs, upstream, delivery=only("getblock", how, lambda params: params[0] == hashes[2]))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0], timeout_seconds=1)
    assert walk_messages(p.stdout) == ["getblock: no complete answer from the node within 1s"]
    [spoiled] = [c for c in node.calls if c["params"] and c["params"][0] == hashes[2]]
    assert 0.9 <= spoiled["closed"] - spoiled["came"] < 10, spoiled
    assert closing(p)[0] == [COUNT_LINE + "0", END_LINE]
    assert closing(p)[1][0] == "Block count: 7"
    assert [b["height"] for b in dump(store)["blocks"]] == [0, 1]


def test_a_transaction_dripped_a_byte_at_a_time_is_skipped_at_the_limit(procs, tmp_path, chain):
    upstream, hashes = chain
    spoiled = upstream.call("getblock", [hashes[2], True]).json()["result"]["tx"][1]
    node = spoiling(procs, upstream, delivery=only("getrawtransaction", "drip", lambda params: params[0] == spoiled))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0], timeout_seconds=1)
    failures = walk_messages(p.stdout)
    assert failures and set(failures) == {"getrawtransaction: no complete answer from the node within 1s"}
    db = dump(store)
    assert spoiled not in [t["txid"] for t in db["txs"]]
    assert [b["height"] for b in db["blocks"]] == list(range(8))


@pytest.mark.parametrize("method,message", [
    ("listaccounts", "error listing accounts: listaccounts: no complete answer from the node within 1s"),
    ("getblockcount", "getblockcount: no complete answer from the node within 1s"),
])
def test_start_up_calls_without_an_answer_are_fatal_at_the_limit(procs, tmp_path, chain, method, message):
    upstream, hashes = chain
    node = spoiling(procs, upstream, delivery=only(method, "silent"))
    p, _, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0], timeout_seconds=1, serve=False)
    assert p.popen.returncode == 1
    assert run_log_messages(p.stdout)[-1] == message
    assert "server running" not in p.stdout


@pytest.mark.parametrize("limit,fails", [(1, True), (0, False), (None, False)])
def test_a_late_answer_within_the_limit_or_without_one_is_taken(procs, tmp_path, chain, limit, fails):
    upstream, hashes = chain
    node = spoiling(procs, upstream, delivery=only("getblock", "late", lambda params: params[0] == hashes[6]))
    p, store, _ = walk(procs, tmp_path / "run", node, genesis=hashes[0], timeout_seconds=limit)
    assert walk_messages(p.stdout) == (["getblock: no complete answer from the node within 1s"] if fails else [])
    assert len(dump(store)["blocks"]) == (6 if fails else 8)


def test_a_node_keeping_connections_open_costs_no_wait(procs, tmp_path):
    upstream = start_chainnode(procs, blocks=50, tx_per_block=1, seed=7)
    genesis = upstream.call("getblockhash", [0]).json()["result"]
    node = spoiling(procs, upstream, delivery=lambda method, params: "keep-open")
    p, store, took = walk(procs, tmp_path / "run", node, genesis=genesis)
    calls = len(node.calls)
    assert calls > 100
    assert walk_messages(p.stdout) == []
    assert len(dump(store)["blocks"]) == 50
    # A second's wait per call, as before, would take `calls` seconds.
    assert took < calls / 4, f"{calls} calls took {took:.1f}s"
    assert all(c["closed"] is not None for c in node.calls)   # each connection closed by chainflow
