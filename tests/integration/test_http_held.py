"""Connections that hold a server without finishing a request: the servers' threads do not grow with
them, and other clients are answered meanwhile; a held connection is closed at its time limit."""
import os
import socket
import time

import requests

from conftest import chainflow_config, serve_chainflow, start_docstore

HELD = 600  # connections, each with half a request head sent


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def hold(port, count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /lasttx HTTP/1.1\r\nHost: x\r\nX-Half: ")
        held.append(s)
    return held


def test_half_sent_heads_hold_no_threads_and_block_no_one(procs, tmp_path):
    store = start_docstore(procs)
    config = dict(chainflow_config(store=store), httpRequestTimeoutSeconds=30)
    proc, base = serve_chainflow(procs, tmp_path / "run", config)
    web = f"http://127.0.0.1:{config['server']['webserverPort']}"
    assert requests.get(base + "/lasttx", timeout=10).status_code == 200
    before = threads_of(proc.popen.pid)

    api_port = int(config["server"]["serverPort"])
    web_port = int(config["server"]["webserverPort"])
    held = hold(api_port, HELD) + hold(web_port, HELD // 2)
    try:
        time.sleep(0.5)
        during = threads_of(proc.popen.pid)
        assert during <= before + 4, (before, during)
        assert during <= 2 * os.cpu_count() + 16, during
        # Other clients are answered while every one of them is held.
        for _ in range(5):
            assert requests.get(base + "/lasttx", timeout=5).status_code == 200
        assert requests.get(web + "/", timeout=5).status_code in (200, 404)
    finally:
        for s in held:
            s.close()


def test_a_held_connection_is_closed_at_the_request_time_limit(procs, tmp_path):
    store = start_docstore(procs)
    config = dict(chainflow_config(store=store), httpRequestTimeoutSeconds=1)
    proc, base = serve_chainflow(procs, tmp_path / "run", config)
    [s] = hold(int(config["server"]["serverPort"]), 1)
    s.settimeout(10)
    start = time.monotonic()
    assert s.recv(100) == b""  # closed without an answer
    assert time.monotonic() - start < 8
    s.close()
