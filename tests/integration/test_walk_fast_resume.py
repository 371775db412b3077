"""The fast walk when it is stopped or its peers fail: resuming after kill -9 of chainflow or of
the persistent store, a chain that grows between runs, a reorg at the tip, a node that fails for
a while or for good, and two fast walks on one database. Each end state is compared, document
by document, with what standard walks leave.
"""
import json
import signal
import time

from conftest import free_port, run_log_messages, start_chainflow, start_chainnode, start_docstore
from test_walk_fast import CLOSING, assert_same, config, contents, genesis_of, walk
from test_walk_records import coinbase, h, name_hash, out, spend


# ---------------------------------------------------------------- resuming

def progress_height(store, database):
    with store.client() as client:
        record = client[database]["walkState"].find_one({"name": "fastWalk"})
    return record["lastHeight"] if record and record.get("lastHash") else -1


def wait_progress(store, database, height, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if progress_height(store, database) >= height:
            return
        assert proc.alive(), proc.stdout[-2000:]
        time.sleep(0.01)
    raise AssertionError(f"the walk did not reach height {height}")


def test_kill_9_of_chainflow_at_several_points_then_resume(procs, tmp_path):
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=40, tx_per_block=15, seed=3, extra=["--latency-ms", "5"])
    genesis = genesis_of(node)
    keys = {"batchTransactions": 30, "fetchBlocks": 2, "nodeConnections": 1}
    quick = start_chainnode(procs, blocks=40, tx_per_block=15, seed=3)
    walk(procs, tmp_path / "standard", quick, store, "standard", fast=False, genesis=genesis)
    for n, height in enumerate((6, 15, 24, 33)):
        p = start_chainflow(procs, tmp_path / f"run{n}", config(node, store, "fast", genesis=genesis, fast_keys=keys),
                            args=["-explore"])
        wait_progress(store, "fast", height, p)
        p.stop(signal.SIGKILL)
    last = walk(procs, tmp_path / "last", node, store, "fast", genesis=genesis, fast_keys=keys)
    assert_same(store, "standard", "fast")
    assert CLOSING in last.stdout


def test_kill_9_of_the_persistent_store_mid_walk(procs, tmp_path):
    """docstore with --dbpath killed twice while the fast walk writes: the walk waits for it,
    goes on when it is back, and the end state is that of a walk without interruption."""
    dbpath = tmp_path / "db"
    dbpath.mkdir()
    port = free_port()
    store = start_docstore(procs, dbpath=dbpath, port=port)
    reference = start_docstore(procs)
    node = start_chainnode(procs, blocks=40, tx_per_block=15, seed=4, extra=["--latency-ms", "5"])
    genesis = genesis_of(node)
    quick = start_chainnode(procs, blocks=40, tx_per_block=15, seed=4)
    walk(procs, tmp_path / "standard", quick, reference, "standard", fast=False, genesis=genesis)
    cfg = config(node, store, "fast", genesis=genesis,
                 fast_keys={"batchTransactions": 30, "fetchBlocks": 2, "nodeConnections": 1, "retrySeconds": 60})
    cfg["mongodb"]["ip"] = f"{store.address}/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"
    p = start_chainflow(procs, tmp_path / "fast", cfg, args=["-explore"])
    for height in (8, 26):
        wait_progress(store, "fast", height, p)
        store.proc.stop(signal.SIGKILL)
        time.sleep(1)
        store = start_docstore(procs, dbpath=dbpath, port=port)
    p.wait_for(r"server running", timeout=120)
    messages = run_log_messages(p.stdout)
    assert any(m.startswith("fast walk: storing a batch failed, trying again") or "failed, trying again" in m
               for m in messages)
    assert_same(reference, "standard", "fast", got_store=store)


def test_a_growing_chain_is_walked_on_from_its_old_tip(procs, tmp_path):
    store = start_docstore(procs)
    record = tmp_path / "requests.jsonl"
    short = start_chainnode(procs, blocks=30, tx_per_block=10, seed=9)
    genesis = genesis_of(short)
    walk(procs, tmp_path / "fast1", short, store, "fast", genesis=genesis)
    short.proc.stop()
    longer = start_chainnode(procs, blocks=55, tx_per_block=10, seed=9, record=record)
    second = walk(procs, tmp_path / "fast2", longer, store, "fast", genesis=genesis)
    # The second run asks for the old tip (now with a next link) and then only for newer blocks.
    asked = [json.loads(json.loads(line)["body"]) for line in record.read_text().splitlines()]
    calls = [c for body in asked for c in (body if isinstance(body, list) else [body])]
    heights = [longer.call("getblock", [c["params"][0], 1]).json()["result"]["height"]
               for c in calls if c["method"] == "getblock"]
    assert min(heights) == 29
    # One standard walk over the short chain, then one over the long one, store the same records
    # (the old tip keeps its empty next link); the hour counts are those of one walk over the long
    # chain, since the fast walk counted every block once.
    short2 = start_chainnode(procs, blocks=30, tx_per_block=10, seed=9)
    walk(procs, tmp_path / "standard1", short2, store, "standard", fast=False, genesis=genesis)
    walk(procs, tmp_path / "standard2", longer, store, "standard", fast=False, genesis=genesis)
    walk(procs, tmp_path / "once", longer, store, "once", fast=False, genesis=genesis)
    fast, standard, once = contents(store, "fast"), contents(store, "standard"), contents(store, "once")
    for name in ("blocks", "txs", "address", "nodes", "edges"):
        assert fast[name] == standard[name], name
    assert fast["hourCounts"] == once["hourCounts"]
    assert [d for d in fast["blocks"] if dict(d)["height"][1] == 29][0][6] == ("nexthash", ("string", ""))
    assert CLOSING in second.stdout


# ---------------------------------------------------------------- failures

def start_node_on(procs, port, blocks, tx_per_block, seed, extra=()):
    from conftest import ChainNode, binary
    p = procs.start([binary("chainnode"), "--port", port, "--user", "user", "--pass", "pass", "--blocks", blocks,
                     "--tx-per-block", tx_per_block, "--seed", seed, *extra], name="chainnode")
    p.wait_for(r"listening on ", timeout=60)
    return ChainNode(p, port, "user", "pass")


def test_a_node_that_fails_for_a_while_and_comes_back(procs, tmp_path):
    store = start_docstore(procs)
    port = free_port()
    node = start_node_on(procs, port, 40, 15, 12, extra=["--latency-ms", "5"])
    genesis = genesis_of(node)
    quick = start_chainnode(procs, blocks=40, tx_per_block=15, seed=12)
    walk(procs, tmp_path / "standard", quick, store, "standard", fast=False, genesis=genesis)
    p = start_chainflow(procs, tmp_path / "fast", config(node, store, "fast", genesis=genesis, fast_keys={
        "batchTransactions": 30, "fetchBlocks": 2, "nodeConnections": 2, "retrySeconds": 60}), args=["-explore"])
    wait_progress(store, "fast", 20, p)
    node.proc.stop(signal.SIGKILL)
    time.sleep(1.5)
    start_node_on(procs, port, 40, 15, 12)
    p.wait_for(r"server running", timeout=120)
    failures = [m for m in run_log_messages(p.stdout) if m.startswith("fast walk: a node request failed, trying again")]
    assert failures
    assert_same(store, "standard", "fast")


def test_a_node_that_never_comes_back_stops_the_walk_with_status_1(procs, tmp_path):
    store = start_docstore(procs)
    port = free_port()
    node = start_node_on(procs, port, 40, 15, 13, extra=["--latency-ms", "5"])
    genesis = genesis_of(node)
    keys = {"batchTransactions": 30, "fetchBlocks": 2, "nodeConnections": 1, "retrySeconds": 2}
    p = start_chainflow(procs, tmp_path / "fast", config(node, store, "fast", genesis=genesis, fast_keys=keys),
                        args=["-explore"])
    wait_progress(store, "fast", 15, p)
    node.proc.stop(signal.SIGKILL)
    assert p.wait(60) == 1
    messages = run_log_messages(p.stdout)
    assert messages[-1].startswith("fast walk stopped: the node did not answer for 2 s")
    assert "the next run goes on from the last stored block" in messages[-1]
    assert "server running" not in p.stdout
    # Once the node is back, the next run completes the walk.
    node = start_node_on(procs, port, 40, 15, 13)
    again = walk(procs, tmp_path / "again", node, store, "fast", genesis=genesis, fast_keys=keys)
    assert CLOSING in again.stdout
    walk(procs, tmp_path / "standard", node, store, "standard", fast=False, genesis=genesis)
    assert_same(store, "standard", "fast")


def test_two_fast_walks_on_one_database(procs, tmp_path):
    """The second waits for the lease of the first, then finds nothing left to walk."""
    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=30, tx_per_block=15, seed=14, extra=["--latency-ms", "3"])
    genesis = genesis_of(node)
    quick = start_chainnode(procs, blocks=30, tx_per_block=15, seed=14)
    walk(procs, tmp_path / "standard", quick, store, "standard", fast=False, genesis=genesis)
    keys = {"batchTransactions": 30, "fetchBlocks": 2, "nodeConnections": 1}
    runs = [start_chainflow(procs, tmp_path / f"fast{i}", config(node, store, "fast", genesis=genesis, fast_keys=keys),
                            args=["-explore"]) for i in range(2)]
    for p in runs:
        p.wait_for(r"server running", timeout=120)
    assert any("another fast walk" in m for p in runs for m in run_log_messages(p.stdout))
    assert_same(store, "standard", "fast")



# ---------------------------------------------------------------- a reorg at the tip

class StaleBlockNode:
    """A JSON-RPC front of a chainnode that also gives one block off its main chain, as a node
    gives a block that a reorg left behind: with confirmations -1 and no next link."""

    def __init__(self, node, stale):
        import http.server
        import threading
        import requests
        self.node, self.stale = node, stale
        self.user, self.password = node.user, node.password
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                calls = body if isinstance(body, list) else [body]
                replies = []
                for call in calls:
                    if call["method"] == "getblock" and call["params"][0] == front.stale["hash"]:
                        replies.append({"result": front.stale, "error": None, "id": call["id"]})
                    else:
                        replies.append(requests.post(f"http://127.0.0.1:{front.node.port}/", data=json.dumps(call),
                                                     auth=(front.user, front.password), timeout=10).json())
                data = json.dumps(replies if isinstance(body, list) else replies[0]).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def reorg_chains(tmp_path):
    """Two fixture chains that share blocks 0 to 3 and then part."""
    miner, alice, bob, carol = ("m" + c * 33 for c in "MABC")
    t = [h(0x100 + i) for i in range(20)]

    def block(i, txs, tag=""):
        return {"hash": name_hash(f"reorg block {i}{tag}"), "time": 1231000000 + 600 * i, "tx": [x["txid"] for x in txs]}

    shared = [[coinbase(t[0], out(50, miner))], [coinbase(t[1], out(50, alice))],
              [coinbase(t[2], out(50, bob)), spend(t[3], [(t[1], 0)], out(20, bob), out(29.9, alice))],
              [coinbase(t[4], out(50, miner)), spend(t[5], [(t[3], 1)], out(9, carol), out(20.8, alice))]]
    old_tip = [coinbase(t[6], out(50, miner)), spend(t[7], [(t[5], 1)], out(1, bob), out(19.7, carol))]
    new_tip = [[coinbase(t[8], out(50, carol)), spend(t[9], [(t[3], 0)], out(19.9, carol))],
               [coinbase(t[10], out(50, bob)), spend(t[11], [(t[9], 0), (t[5], 0)], out(28.8, alice))]]
    files = []
    for name, tail in (("old", [old_tip]), ("new", new_tip)):
        txs = shared + tail
        blocks = [block(i, b, "" if i < 4 else name) for i, b in enumerate(txs)]
        blocks[0]["height"] = 0
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps({"blocks": blocks, "transactions": [x for b in txs for x in b],
                                    "unfetchable": [], "accounts": {"": 0}}))
        files.append(path)
    return files


def test_a_reorg_at_the_tip(procs, tmp_path):
    store = start_docstore(procs)
    old_file, new_file = reorg_chains(tmp_path)
    old = start_chainnode(procs, fixture=old_file)
    genesis = genesis_of(old)
    stale = old.call("getblock", [json.loads(old_file.read_text())["blocks"][4]["hash"], 1]).json()["result"]
    stale["confirmations"] = -1
    walk(procs, tmp_path / "fast1", old, store, "fast", genesis=genesis)
    walk(procs, tmp_path / "standard1", old, store, "standard", fast=False, genesis=genesis)
    walk(procs, tmp_path / "counted", old, store, "counted", fast=False, genesis=genesis)
    old.proc.stop()

    new = start_chainnode(procs, fixture=new_file)
    front = StaleBlockNode(new, stale)
    try:
        second = walk(procs, tmp_path / "fast2", front, store, "fast", genesis=genesis)
    finally:
        front.close()
    walk(procs, tmp_path / "standard2", new, store, "standard", fast=False, genesis=genesis)
    walk(procs, tmp_path / "counted2", new, store, "counted", fast=False, genesis=genesis, start_from=3)

    messages = run_log_messages(second.stdout)
    assert [m for m in messages if "has left the node's main chain" in m] == [
        f"fast walk: block {stale['hash']} has left the node's main chain; going on after its ancestor "
        f"{stale['previousblockhash']} at height 3"]
    fast, standard = contents(store, "fast"), contents(store, "standard")
    for name in ("blocks", "txs", "address", "nodes", "edges"):
        assert fast[name] == standard[name], name
    # Nothing stored is deleted: the old tip stays, the new blocks follow it.
    assert [dict(b)["height"][1] for b in fast["blocks"]] == [0, 1, 2, 3, 4, 4, 5]
    # Every block walked was counted once: the old chain, then the new blocks above 3.
    assert contents(store, "counted")["hourCounts"] == fast["hourCounts"]
