"""Start-up: settings, run log, database connection, run modes and the node connection."""
import base64
import json
import os
import pty
import re
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import (binary, chainflow_config, free_port, log_files, run_log_messages, start_chainflow,
                      start_docstore)


class RecordingNode:
    """A small JSON-RPC peer that records every request and answers from a table of methods."""

    def __init__(self, answers=None, status=None):
        self.requests = []
        self.answers = answers or {}
        self.status = status or {}
        node = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                node.requests.append({"requestline": self.requestline, "headers": list(self.headers.items()),
                                      "body": body})
                call = json.loads(body)
                method = call["method"]
                status, text = node.reply(method, call)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reply(self, method, call):
        if method in self.status:
            return self.status[method]
        if method in self.answers:
            return 200, json.dumps({"result": self.answers[method], "error": None, "id": call["id"]})
        return 404, json.dumps({"result": None, "error": {"code": -32601, "message": "Method not found"},
                                "id": call["id"]})

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def node():
    n = RecordingNode(answers={"listaccounts": {"": 0.0, "savings": 1.5, "dust": 0.00000001},
                               "getblockcount": 120})
    yield n
    n.close()


def node_config(store, node_port, user="rpcuser", password="s3cret-pass", **kw):
    cfg = chainflow_config(store=store, **kw)
    cfg.update({"user": user, "pass": password, "host": "127.0.0.1", "port": str(node_port)})
    return cfg


def serving_lines(proc):
    """The run-log messages up to serving, without the static server's line, which may fall anywhere."""
    # The web server's line may fall between any two of them.
    proc.wait_for(r"server running\n(?:.*\n)*?.*port: \n(?:.*webserver in port .*\n)?.*\n", timeout=20)
    return [m for m in run_log_messages(proc.stdout) if not m.startswith("webserver in port ")]


# --- settings ---------------------------------------------------------------------------------

def test_missing_config_gives_two_lines_and_empty_settings(procs, tmp_path):
    p = start_chainflow(procs, tmp_path, None)
    assert p.wait() == 2
    messages = run_log_messages(p.stdout)
    assert len(messages) == 2
    assert messages[0].startswith("open config.json: ")
    # With every setting empty the database address is just "mongodb://", which cannot work.
    assert p.stderr.strip()
    [log] = log_files(tmp_path)
    assert log.read_text() == p.stdout


@pytest.mark.parametrize("name,raw,lines", [
    ("malformed", '{"server": {"serverPort": "1"', 1),
    ("cut off", json.dumps({"server": {"serverPort": "1"}, "mongodb": {"ip": "x"}})[:30], 1),
    ("not an object", '["server"]', 1),
    ("binary", b"\x00\xff\xfe\x01" * 64, 1),
    ("nested thousands deep", "[" * 100000 + "]" * 100000, 1),
], ids=lambda v: v if isinstance(v, str) and len(v) < 40 else "")
def test_unreadable_settings_leave_everything_empty(procs, tmp_path, name, raw, lines):
    p = start_chainflow(procs, tmp_path, None, raw_config=raw)
    assert p.wait() == 2
    assert len(run_log_messages(p.stdout)) == lines


def test_huge_config_is_refused_with_a_line(procs, tmp_path):
    raw = b'{"user": "' + b"a" * (17 * 1024 * 1024) + b'"}'
    p = start_chainflow(procs, tmp_path, None, raw_config=raw)
    assert p.wait() == 2
    messages = run_log_messages(p.stdout)
    assert len(messages) == 2 and "config" in messages[0]


def test_keys_in_any_case_and_extra_keys_are_read(procs, tmp_path, docstore):
    port = str(free_port())
    raw = json.dumps({"SERVER": {"SERVERPORT": port, "WebServerPort": str(free_port()), "unknown": 1},
                      "MongoDB": {"IP": docstore.address, "Database": "cased"},
                      "extra": {"deep": [1, 2]}, "genesisTx": {"any": "thing"}})
    p = start_chainflow(procs, tmp_path, None, raw_config=raw)
    messages = serving_lines(p)
    # genesisTx of the wrong type costs one line and nothing else.
    assert messages[0].startswith("config.json: ")
    assert messages[-3:] == ["server running", "port: ", port]


def test_port_as_number_leaves_the_node_address_ending_in_a_colon(procs, tmp_path, docstore):
    cfg = node_config(docstore, 1)
    cfg["port"] = 18332
    p = start_chainflow(procs, tmp_path, None, raw_config=json.dumps(cfg), args=["-explore"])
    assert p.wait(30) == 1
    messages = run_log_messages(p.stdout)
    assert messages[0].startswith("config.json: ") and '"port"' in messages[0]
    assert messages[-1].startswith('error listing accounts: Post "http://127.0.0.1:/"')


# --- run log ----------------------------------------------------------------------------------

def test_logs_that_is_a_file_stops_start_up(procs, tmp_path):
    (tmp_path / "logs").write_text("not a directory")
    p = start_chainflow(procs, tmp_path, None)
    assert p.wait() == 2
    assert p.stdout == ""
    assert "logs/log-" in p.stderr


def test_two_starts_give_two_log_files(procs, tmp_path):
    for _ in range(2):
        assert start_chainflow(procs, tmp_path, None).wait() == 2
    files = log_files(tmp_path)
    assert len(files) == 2
    for f in files:
        assert re.fullmatch(r"log-\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC\.log", f.name)
        assert len(f.read_text().splitlines()) == 2


# --- database ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["-explore"]])
def test_unreachable_database_stops_before_the_mode_test(procs, tmp_path, node, args):
    cfg = node_config(None, node.port)
    cfg["mongodb"]["ip"] = f"127.0.0.1:{free_port()}"
    p = start_chainflow(procs, tmp_path, cfg, args=args)
    assert p.wait(30) == 2
    assert "No suitable servers found" in p.stderr
    assert "server running" not in p.stdout
    assert node.requests == []
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", int(cfg["server"]["serverPort"])), timeout=0.5)


@pytest.mark.parametrize("args", [[], ["explore"], ["-Explore"], ["--explore"], ["-explorex"], ["x", "-explore"]])
def test_anything_but_explore_first_serves_only(procs, tmp_path, docstore, node, args):
    cfg = node_config(docstore, node.port)
    p = start_chainflow(procs, tmp_path, cfg, args=args)
    assert serving_lines(p)[-3:] == ["server running", "port: ", cfg["server"]["serverPort"]]
    assert node.requests == []


# --- exploring mode and the node connection ---------------------------------------------------

GENESIS = "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"


def test_exploring_run_talks_to_the_node_in_order(procs, tmp_path, docstore, node):
    # One block at height 0 with no next link: fetched, not stored (startFromBlock 0).
    node.answers["getblock"] = {"hash": GENESIS, "confirmations": 1, "size": 285, "height": 0,
                                "tx": ["aa" * 32], "time": 1296688602, "previousblockhash": ""}
    cfg = node_config(docstore, node.port, genesis=GENESIS, start_from=0)
    p = start_chainflow(procs, tmp_path, cfg, args=["-explore"])
    messages = serving_lines(p)
    accounts = messages[:3]
    assert sorted(accounts) == sorted([": 0 BTC", "savings: 1.5 BTC", "dust: 0.00000001 BTC"])
    rest = messages[3:]
    assert rest[0] == "blockchain exploration finished, time:"
    assert re.fullmatch(r"\d+(\.\d+)?(ns|µs|ms|s)", rest[1])
    assert rest[2:] == ["Block count: 120", "server running", "port: ", cfg["server"]["serverPort"]]
    assert "starting to explore blockchain" in p.stdout

    # Framing: one POST per call, the three headers, basic auth, members in order, ids from 1.
    assert [json.loads(r["body"])["method"] for r in node.requests] == ["listaccounts", "getblock", "getblockcount"]
    assert json.loads(node.requests[1]["body"])["params"] == [GENESIS, True]
    for i, r in enumerate(node.requests, start=1):
        assert r["requestline"] == "POST / HTTP/1.1"
        headers = {k.lower(): v for k, v in r["headers"]}
        assert headers["content-type"] == "application/json"
        assert headers["connection"] == "close"
        assert headers["authorization"] == "Basic " + base64.b64encode(b"rpcuser:s3cret-pass").decode()
        assert int(headers["content-length"]) == len(r["body"])
        assert "transfer-encoding" not in headers
        body = json.loads(r["body"])
        assert list(body) == ["jsonrpc", "method", "params", "id"]
        assert body["jsonrpc"] == "1.0" and body["id"] == i
        assert body["params"] == [] or body["method"] == "getblock"
    assert "s3cret-pass" not in p.stdout + p.stderr


def test_empty_credentials_are_still_sent(procs, tmp_path, docstore, node):
    cfg = node_config(docstore, node.port, user="", password="")
    p = start_chainflow(procs, tmp_path, cfg, args=["-explore"])
    serving_lines(p)
    headers = {k.lower(): v for k, v in node.requests[0]["headers"]}
    assert headers["authorization"] == "Basic " + base64.b64encode(b":").decode()


def test_blue_line_only_on_a_terminal_whose_term_is_not_dumb(procs, tmp_path, docstore, node):
    def run(term, terminal):
        cfg = node_config(docstore, node.port)
        work = tmp_path / f"{term}-{terminal}"
        work.mkdir()
        (work / "config.json").write_text(json.dumps(cfg))
        env = dict(os.environ, TERM=term, TZ="UTC", ASAN_OPTIONS="detect_leaks=0")
        if terminal:
            master, slave = pty.openpty()
            proc = subprocess.Popen([binary("chainflow"), "-explore"], cwd=work, env=env, stdout=slave,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            os.close(slave)
            out = b""
            while b"server running" not in out:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            proc.kill()
            proc.wait()
            os.close(master)
            return out.decode(errors="replace").replace("\r\n", "\n")
        p = start_chainflow(procs, work, cfg, args=["-explore"], env={"TERM": term})
        p.wait_for("server running", timeout=20)
        return p.stdout

    assert "\x1b[34mstarting to explore blockchain\n\x1b[0m" in run("xterm", True)
    for term, terminal in [("dumb", True), ("xterm", False)]:
        out = run(term, terminal)
        assert "starting to explore blockchain\n" in out and "\x1b[" not in out
    # The blue line is console-only.
    for f in log_files(tmp_path / "xterm-True"):
        assert "starting to explore" not in f.read_text()


@pytest.mark.parametrize("answer,expected", [
    ((500, json.dumps({"result": None, "error": {"code": -1, "message": "method refused"}, "id": 1})),
     "error listing accounts: -1: method refused"),
    ((401, ""), 'error listing accounts: status code: 401, response: ""'),
    ((200, "<html>\n\"oops\""), 'error listing accounts: status code: 200, response: "<html>\\n\\"oops\\""'),
    ((200, json.dumps({"result": "not accounts", "error": None, "id": 1})), "error listing accounts: "),
])
def test_listaccounts_failures_end_with_status_one(procs, tmp_path, docstore, answer, expected):
    n = RecordingNode(status={"listaccounts": answer})
    try:
        cfg = node_config(docstore, n.port)
        p = start_chainflow(procs, tmp_path, cfg, args=["-explore"])
        assert p.wait(30) == 1
        last = run_log_messages(p.stdout)[-1]
        assert last.startswith(expected), last
        assert "s3cret-pass" not in p.stdout + p.stderr
        assert [json.loads(r["body"])["method"] for r in n.requests] == ["listaccounts"]
    finally:
        n.close()
    # Start-up makes the indexes, but nothing is stored.
    db = docstore.client()["chainflow"]
    assert all(db[name].count_documents({}) == 0 for name in db.list_collection_names())


def test_refused_node_connection_ends_with_status_one(procs, tmp_path, docstore):
    cfg = node_config(docstore, free_port())
    p = start_chainflow(procs, tmp_path, cfg, args=["-explore"])
    assert p.wait(30) == 1
    last = run_log_messages(p.stdout)[-1]
    assert last.startswith(f'error listing accounts: Post "http://127.0.0.1:{cfg["port"]}/"')
    assert "refused" in last.lower()


def test_failed_block_count_is_fatal(procs, tmp_path, docstore):
    n = RecordingNode(answers={"listaccounts": {}},
                      status={"getblockcount": (500, json.dumps({"result": None,
                                                                 "error": {"code": -28, "message": "Loading"},
                                                                 "id": 2}))})
    try:
        p = start_chainflow(procs, tmp_path, node_config(docstore, n.port), args=["-explore"])
        assert p.wait(30) == 1
        assert run_log_messages(p.stdout)[-1] == "-28: Loading"
        assert "server running" not in p.stdout
    finally:
        n.close()
