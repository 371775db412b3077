"""walkMode "follow": chainflow serves at once, walks with the fast walk's engine behind the
servers, then follows a chainnode that grows while it runs; GET /status and GET /metrics say
where it stands; outages of the node and the store are waited out with one line each; SIGTERM
stops it in order and a restart goes on. The stores are compared, document by document, with
those of one fast walk of the same blocks."""
import signal
import time

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

from conftest import (ChainNode, binary, free_port, run_log_messages, start_chainflow, start_chainnode,
                      start_docstore, wait_port)
from test_walk_fast import COLLECTIONS, CLOSING, config, contents, genesis_of, walk

SEED = 11
TX = 12
FAST_KEYS = {"batchTransactions": 40, "fetchBlocks": 2, "nodeConnections": 2, "retrySeconds": 5}


def follow_config(node, store, database, genesis, *, confirmations=2, poll=1):
    cfg = config(node, store, database, genesis=genesis, fast_keys=FAST_KEYS)
    cfg["walkMode"] = "follow"
    cfg["follow"] = {"pollSeconds": poll, "confirmations": confirmations}
    return cfg


def api(cfg):
    return f"http://127.0.0.1:{cfg['server']['serverPort']}"


def status(cfg):
    r = requests.get(api(cfg) + "/status", headers={"Origin": "http://example.org"}, timeout=5)
    assert r.status_code == 200 and r.headers["Access-Control-Allow-Origin"] == "http://example.org"
    return r.json()


def wait_stored(cfg, height, proc, timeout=60):
    assert wait_port(int(cfg["server"]["serverPort"]))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.alive(), proc.stdout[-3000:]
        s = status(cfg)
        if s["storedHeight"] is not None and s["storedHeight"] >= height:
            return s
        time.sleep(0.1)
    raise AssertionError(f"not stored up to {height}: {status(cfg)}\n{proc.stdout[-3000:]}")


def node_args(port, blocks, extra=()):
    return [binary("chainnode"), "--port", port, "--user", "user", "--pass", "pass", "--blocks", blocks,
            "--tx-per-block", TX, "--seed", SEED, *extra]


def start_node_at(procs, port, blocks, extra=()):
    p = procs.start(node_args(port, blocks, extra), name="chainnode")
    p.wait_for(r"listening on ", timeout=60)
    return ChainNode(p, port, "user", "pass")


def reference(procs, tmp_path, store, blocks, genesis):
    """One fast walk of a chain of `blocks` blocks into the database "reference"."""
    quick = start_chainnode(procs, blocks=blocks, tx_per_block=TX, seed=SEED)
    walk(procs, tmp_path / "reference", quick, store, "reference", genesis=genesis, fast_keys=FAST_KEYS)


# What a block's record says of the chain when it was stored: the same blocks stored at another
# moment differ in these alone.
WHEN_STORED = ("confirmations", "nexthash")


def assert_same(store, want_db, got_db):
    """The two databases hold the same documents in the same order, a block's record compared but
    for WHEN_STORED; a stored next hash must be that of the block stored after it, if any."""
    want, got = contents(store, want_db), contents(store, got_db)
    for name in COLLECTIONS:
        strip = (lambda d: [kv for kv in d if kv[0] not in WHEN_STORED]) if name == "blocks" else (lambda d: d)
        assert len(got[name]) == len(want[name]), name
        for i, (w, g) in enumerate(zip(want[name], got[name])):
            assert strip(g) == strip(w), f"{name}[{i}]"
    blocks = [dict(b) for b in got["blocks"]]
    for b, after in zip(blocks, blocks[1:]):
        assert b["nexthash"] in (("string", ""), after["hash"])  # empty for a tip stored with one confirmation
    assert sum(len(v) for v in want.values()) > 0


def stop_in_order(proc):
    """SIGTERM; the process must end by itself, with status 0, within 10 s, with one line saying so."""
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(10)
    assert code == 0 and time.monotonic() - started < 10, proc.stdout[-3000:]
    assert [m for m in run_log_messages(proc.stdout) if m.startswith("stopped by SIGTERM")] != []


def stored_heights(store, database):
    with store.client() as client:
        return [b["height"] for b in client[database]["blocks"].find({})]


def test_serves_at_once_walks_then_follows_a_growing_chain(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=30, tx_per_block=TX, seed=SEED,
                           extra=["--latency-ms", "3", "--grow-every", "0.4", "--grow-blocks", "8"])
    genesis = genesis_of(node)
    cfg = follow_config(node, store, "follow", genesis)
    started = time.monotonic()
    p = start_chainflow(procs, tmp_path / "follow", cfg, args=["-explore"])
    assert wait_port(int(cfg["server"]["serverPort"]), timeout=5)
    first = status(cfg)
    assert time.monotonic() - started < 3
    assert first["mode"] == "follow" and first["startedAt"].endswith("Z") and first["lastError"] is None
    # The servers' lines come before the walk's.
    p.wait_for(CLOSING, timeout=60)
    lines = p.stdout.splitlines()
    assert min(i for i, l in enumerate(lines) if "server running" in l) < lines.index("starting to explore blockchain")
    # 30 blocks (heights 0 to 29) and 8 more: the tip ends at 37; with 2 confirmations 36 is the last walked.
    s = wait_stored(cfg, 36, p)
    time.sleep(1.5)  # a round or more after the last block
    s = status(cfg)
    assert (s["storedHeight"], s["nodeHeight"], s["walking"]) == (36, 37, False)
    assert s["storedHash"] == node.call("getblockhash", [36]).json()["result"]
    assert s["lastBlockTime"].endswith("Z")
    assert stored_heights(store, "follow") == list(range(37))  # each once, in order
    assert p.stdout.count(CLOSING) == 1
    rounds = [m for m in run_log_messages(p.stdout) if m.startswith("follow: stored ")]
    assert rounds and rounds[-1].endswith("height 36")

    families = list(text_string_to_metric_families(requests.get(api(cfg) + "/metrics", timeout=5).text))
    types = {f.name: f.type for f in families}
    samples = [x for f in families for x in f.samples]
    value = {x.name: x.value for x in samples if not x.labels}
    assert types["chainflow_walk_blocks"] == types["chainflow_http_requests"] == "counter"
    assert types["chainflow_http_request_duration_seconds"] == "histogram"
    assert types["chainflow_stored_height"] == types["chainflow_http_connections_open"] == "gauge"
    assert value["chainflow_stored_height"] == 36 and value["chainflow_node_height"] == 37
    assert value["chainflow_walk_blocks_total"] == 37 and value["chainflow_walk_errors_total"] == 0
    hashes = [node.call("getblockhash", [h]).json()["result"] for h in range(37)]
    walked = sum(len(node.call("getblock", [x, 1]).json()["result"]["tx"]) - 1 for x in hashes)
    assert value["chainflow_walk_transactions_total"] == walked > 0
    requests_total = {(x.labels["route"], x.labels["code"]): x.value
                      for x in samples if x.name == "chainflow_http_requests_total"}
    assert requests_total[("Status", "200")] >= 3
    count = [x.value for x in samples
             if x.name == "chainflow_http_request_duration_seconds_count" and x.labels["route"] == "Status"]
    assert count == [requests_total[("Status", "200")]]
    assert value["chainflow_http_connections_open"] >= 1  # this one
    stop_in_order(p)

    reference(procs, tmp_path, store, 37, genesis)
    assert_same(store, "reference", "follow")


def test_a_reorganisation_within_the_confirmations_never_reaches_the_store(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=12, tx_per_block=TX, seed=SEED,
                           extra=["--grow-every", "0.5", "--grow-blocks", "6", "--reorg-at", "14:2"])
    genesis = genesis_of(node)
    cfg = follow_config(node, store, "follow", genesis, confirmations=3)
    p = start_chainflow(procs, tmp_path / "follow", cfg, args=["-explore"])
    node.proc.wait_for(r"reorganisation: blocks 13 to 14 replaced", timeout=30)
    wait_stored(cfg, 17 - 2, p, timeout=60)  # 12 blocks, 6 grown, 1 more by the reorganisation: tip 18 - 1
    heights = stored_heights(store, "follow")
    assert heights == list(range(len(heights)))
    with store.client() as client:
        for b in client["follow"]["blocks"].find({}):
            assert node.call("getblock", [b["hash"], 1]).json()["result"]["confirmations"] > 0
    assert not [m for m in run_log_messages(p.stdout) if "has left the node's main chain" in m]
    stop_in_order(p)


def outage_lines(proc, peer):
    messages = run_log_messages(proc.stdout)
    return ([m for m in messages if m.startswith(f"the {peer} cannot be reached")],
            [m for m in messages if m.startswith(f"the {peer} answers again")])


def test_outages_of_the_node_and_the_store_are_waited_out(procs, tmp_path):
    dbpath = tmp_path / "db"
    dbpath.mkdir()
    store_port = free_port()
    store = start_docstore(procs, dbpath=dbpath, port=store_port)
    node_port = free_port()
    node = start_node_at(procs, node_port, 20)
    genesis = genesis_of(node)
    cfg = follow_config(node, store, "follow", genesis)
    cfg["mongodb"]["ip"] = f"{store.address}/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"
    cfg["nodeTimeoutSeconds"] = 2
    p = start_chainflow(procs, tmp_path / "follow", cfg, args=["-explore"])
    p.wait_for(CLOSING, timeout=60)

    node.proc.stop(signal.SIGKILL)
    time.sleep(4)
    assert status(cfg)["lastError"] is not None  # the API answers meanwhile
    node = start_node_at(procs, node_port, 24)  # longer, as if it had grown while down
    wait_stored(cfg, 22, p)
    down, up = outage_lines(p, "node")
    assert (len(down), len(up)) == (1, 1), run_log_messages(p.stdout)

    store.proc.stop(signal.SIGKILL)
    time.sleep(1)
    node.proc.stop()
    node = start_node_at(procs, node_port, 27)  # blocks to store while the store is away
    time.sleep(3)
    assert requests.get(api(cfg) + "/status", timeout=10).status_code == 200
    store = start_docstore(procs, dbpath=dbpath, port=store_port)
    wait_stored(cfg, 25, p, timeout=90)
    down, up = outage_lines(p, "database")
    assert (len(down), len(up)) == (1, 1), run_log_messages(p.stdout)
    assert p.alive()
    stop_in_order(p)

    reference(procs, tmp_path, store, 26, genesis)
    assert_same(store, "reference", "follow")


@pytest.mark.parametrize("moment", ["first walk", "round"])
def test_sigterm_then_a_restart_ends_as_an_uninterrupted_run(procs, tmp_path, moment):
    store = start_docstore(procs)
    node_port = free_port()
    slow = ["--latency-ms", "15"]
    node = start_node_at(procs, node_port, 30, slow)
    genesis = genesis_of(node)
    cfg = follow_config(node, store, "follow", genesis, confirmations=1)
    p = start_chainflow(procs, tmp_path / "run1", cfg, args=["-explore"])
    if moment == "first walk":
        wait_stored(cfg, 8, p)
    else:
        wait_stored(cfg, 29, p)
        node.proc.stop()
        node = start_node_at(procs, node_port, 45, slow)
        wait_stored(cfg, 31, p)
    stop_in_order(p)
    p = start_chainflow(procs, tmp_path / "run2", cfg, args=["-explore"])
    assert wait_port(int(cfg["server"]["serverPort"]))
    final = 29 if moment == "first walk" else 44
    wait_stored(cfg, final, p, timeout=90)
    stop_in_order(p)
    reference(procs, tmp_path, store, final + 1, genesis)
    assert_same(store, "reference", "follow")


@pytest.mark.parametrize("mode,args", [("serve", []), ("fast", ["-explore"]), ("standard", ["-explore"])])
def test_sigterm_in_every_mode_exits_0_after_one_line(procs, tmp_path, mode, args):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=6, tx_per_block=3, seed=SEED)
    cfg = config(node, store, "db", genesis=genesis_of(node), fast=mode == "fast")
    p = start_chainflow(procs, tmp_path / mode, cfg, args=args)
    p.wait_for(r"server running", timeout=60)
    assert wait_port(int(cfg["server"]["serverPort"]))
    assert status(cfg)["mode"] == mode
    stop_in_order(p)
    assert len([m for m in run_log_messages(p.stdout) if m.startswith("stopped by")]) == 1


def test_sigint_during_a_fast_walk_releases_the_lease(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=40, tx_per_block=TX, seed=SEED, extra=["--latency-ms", "20"])
    genesis = genesis_of(node)
    cfg = config(node, store, "fast", genesis=genesis, fast_keys=FAST_KEYS)
    p = start_chainflow(procs, tmp_path / "fast", cfg, args=["-explore"])
    deadline = time.monotonic() + 30
    while not stored_heights(store, "fast") and time.monotonic() < deadline:
        time.sleep(0.05)
    p.send_signal(signal.SIGINT)
    assert p.wait(10) == 0
    assert any(m.startswith("stopped by SIGINT") for m in run_log_messages(p.stdout))
    assert "server running" not in p.stdout
    # A walk right after takes the lease at once and ends as an uninterrupted one.
    started = time.monotonic()
    walk(procs, tmp_path / "again", node, store, "fast", genesis=genesis, fast_keys=FAST_KEYS)
    assert time.monotonic() - started < 30
    reference(procs, tmp_path, store, 40, genesis)
    assert_same(store, "reference", "fast")
