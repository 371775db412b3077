"""chainflow-entities against docstore: the grouping of random value-flow graphs compared entity by
entity with a plain reference, `show`, the command line, kill -9 of the program and of the
persistent store during an update, a store grown between updates or by a second fast walk, and the two entity routes
over HTTP against a reference of the value between entities."""
import json
import random
import signal
import time

import pytest
import requests

from conftest import (binary, chainflow_config, free_port, run_log_messages, serve_chainflow, start_chainnode,
                      start_docstore)
from entity_reference import flows, group
from test_walk_fast import genesis_of, walk


def entities_config(store, database, address=None):
    return {"mongodb": {"ip": address or store.address, "database": database}}


def run_entities(procs, workdir, store, database, *args, address=None, wait=True, timeout=120):
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "config.json").write_text(json.dumps(entities_config(store, database, address)))
    p = procs.start([binary("chainflow-entities"), *args], name="chainflow-entities", cwd=workdir)
    if wait:
        p.wait(timeout)
    return p


def random_edges(seed, transactions, addresses=None, pool_name=None):
    """Edges of a random graph shaped as the walks store them: per transaction its first input,
    its outputs, then its other inputs; some transactions pay equal amounts (mixing), spend from
    one address alone, or spend one address twice; a few get an input edge stored again much later
    (a walk stopped within the transaction and run again)."""
    rng = random.Random(seed)
    addresses = addresses or max(8, transactions // 2)
    pool = [f"addr{pool_name or seed}-{i}" for i in range(addresses)]
    edges, late = [], []
    for t in range(transactions):
        txid = f"{seed:04x}{t:060x}"
        height = t // 7
        # Popular addresses come back often, which makes large entities.
        n_in = rng.choice([1, 1, 2, 2, 3, 5])
        inputs = [pool[min(int(rng.paretovariate(1.2)) - 1, addresses - 1)] if rng.random() < 0.3
                  else rng.choice(pool) for _ in range(n_in)]
        if rng.random() < 0.05:
            inputs.append(inputs[0])
        n_out = rng.choice([1, 2, 2, 3])
        outputs = list(dict.fromkeys(rng.choice(pool) for _ in range(n_out)))
        mixing = rng.random() < 0.08
        amounts = [1.5] * len(outputs) if mixing else [round(rng.uniform(0.001, 9), 8) for _ in outputs]

        def edge(frm, to, amount):
            return {"txid": txid, "from": frm, "to": to, "label": amount, "arrows": "to", "blockheight": height}

        tx_edges = [edge(inputs[0], txid, round(rng.uniform(0.1, 5), 8))]
        tx_edges += [edge(txid, o, a) for o, a in zip(outputs, amounts)]
        tx_edges += [edge(i, txid, round(rng.uniform(0.1, 5), 8)) for i in inputs[1:]]
        if len(tx_edges) > 2 and rng.random() < 0.03:
            late.append(tx_edges.pop())
        edges += tx_edges
    return edges + late


def fill(store, database, edges):
    with store.client() as client:
        db = client[database]
        db.edges.create_index("to")
        db.edges.create_index("from")
        for at in range(0, len(edges), 20000):
            db.edges.insert_many([dict(e) for e in edges[at:at + 20000]], ordered=True)


def stored_grouping(store, database):
    with store.client() as client:
        db = client[database]
        members = {d["address"]: d["entity"] for d in db.entities.find()}
        info = {d["entity"]: (d["size"], d["firstHeight"], d["lastHeight"]) for d in db.entityInfo.find()}
        state = db.entityState.find_one({"name": "entities"})
        assert db.entities.count_documents({}) == len(members), "an address stored twice"
    return members, info, state


def assert_grouping(store, database, edges):
    want_members, want_info, counts = group(edges)
    members, info, state = stored_grouping(store, database)
    assert members == want_members
    assert info == want_info
    assert state["pending"] == []
    done = state["done"]
    assert (done["transactions"], done["joining"], done["mixing"]) == \
           (counts["transactions"], counts["joining"], counts["mixing"])
    assert (done["addresses"], done["entities"], done["edges"]) == (len(members), len(info), len(edges))
    return counts


@pytest.mark.parametrize("seed,transactions", [(1, 300), (2, 2000), (3, 9000), (4, 30000)])
def test_random_graphs_against_the_reference(procs, tmp_path, seed, transactions):
    store = start_docstore(procs)
    edges = random_edges(seed, transactions)
    fill(store, "random", edges)
    p = run_entities(procs, tmp_path, store, "random", "update")
    assert p.popen.returncode == 0, p.stderr
    counts = assert_grouping(store, "random", edges)
    assert counts["mixing"] > 0 and counts["joining"] > 0
    summary = [m for m in run_log_messages(p.stdout) if m.startswith("entities: ")]
    assert summary == [f"entities: {counts['transactions']} transactions grouped ({counts['joining']} joining, "
                       f"{counts['mixing']} mixing left out); {len(group(edges)[0])} addresses in "
                       f"{len(group(edges)[1])} entities"]


def test_a_store_grown_between_updates_groups_only_new_transactions(procs, tmp_path):
    store = start_docstore(procs)
    old, new = random_edges(5, 3000, addresses=3000, pool_name="p"), random_edges(9, 3000, addresses=3000, pool_name="p")
    edges = old + new
    fill(store, "grown", old)
    assert run_entities(procs, tmp_path / "one", store, "grown", "update").popen.returncode == 0
    fill(store, "grown", new)
    second = run_entities(procs, tmp_path / "two", store, "grown", "update")
    assert second.popen.returncode == 0, second.stderr
    assert_grouping(store, "grown", edges)
    third = run_entities(procs, tmp_path / "three", store, "grown", "update")
    assert "entities: 0 transactions grouped (0 joining, 0 mixing left out)" in third.stdout


def test_show_and_the_command_line(procs, tmp_path):
    store = start_docstore(procs)
    edges = random_edges(6, 400)
    fill(store, "show", edges)
    with store.client() as client:
        client["show"].nodes.insert_one({"id": "lonely", "type": "address"})
    assert run_entities(procs, tmp_path, store, "show", "update").popen.returncode == 0
    members, info, _ = stored_grouping(store, "show")
    largest = max(info, key=lambda e: info[e][0])
    member = sorted(a for a, e in members.items() if e == largest)[-1]
    shown = run_entities(procs, tmp_path, store, "show", "show", member)
    assert shown.popen.returncode == 0
    rows = shown.stdout.splitlines()
    assert rows[0] == "entity,size,address"
    assert rows[1:] == [f"{largest},{info[largest][0]},{a}" for a in sorted(a for a, e in members.items()
                                                                            if e == largest)]
    alone = run_entities(procs, tmp_path, store, "show", "show", "lonely")
    assert (alone.popen.returncode, alone.stdout) == (0, "entity,size,address\nlonely,1,lonely\n")
    unknown = run_entities(procs, tmp_path, store, "show", "show", "nowhere")
    assert unknown.popen.returncode == 1 and "nowhere: the store knows no such address" in unknown.stderr
    for args in ([], ["show"], ["update", "x"], ["list"]):
        bad = run_entities(procs, tmp_path, store, "show", *args)
        assert bad.popen.returncode == 64 and bad.stderr.startswith("usage: chainflow-entities update")
    no_store = run_entities(procs, tmp_path, store, "show", "update", address=f"127.0.0.1:{free_port()}",
                            timeout=60)
    assert no_store.popen.returncode == 2


def state_version(store, database):
    with store.client() as client:
        state = client[database].entityState.find_one({"name": "entities"})
    return state["version"] if state else 0


def wait_for_progress(store, database, proc, edges_at_least, after_version, timeout=60):
    """Waits until the update `proc` has written a batch of its own (its lease took one version past
    `after_version`) and the grouping has reached `edges_at_least` edges or holds a plan."""
    deadline = time.monotonic() + timeout
    with store.client() as client:
        while time.monotonic() < deadline:
            state = client[database].entityState.find_one({"name": "entities"})
            if state and state["version"] > after_version + 1 and \
                    (state["done"]["edges"] >= edges_at_least or state["pending"]):
                return
            if not proc.alive():
                return
            time.sleep(0.002)
    raise AssertionError("the update made no progress")


def test_kill_9_of_the_update_then_a_rerun(procs, tmp_path):
    store = start_docstore(procs)
    edges = random_edges(7, 60000)
    fill(store, "killed", edges)
    killed_midway = 0
    for n, share in enumerate((0.02, 0.2, 0.45, 0.7, 0.9)):
        before = state_version(store, "killed")
        p = run_entities(procs, tmp_path / f"run{n}", store, "killed", "update", wait=False)
        wait_for_progress(store, "killed", p, int(len(edges) * share), before)
        killed_midway += p.alive()
        p.stop(signal.SIGKILL)
    assert killed_midway >= 3
    last = run_entities(procs, tmp_path / "last", store, "killed", "update")
    assert last.popen.returncode == 0, last.stderr
    assert_grouping(store, "killed", edges)


def test_kill_9_of_the_persistent_store_during_an_update(procs, tmp_path):
    dbpath = tmp_path / "db"
    dbpath.mkdir()
    port = free_port()
    store = start_docstore(procs, dbpath=dbpath, port=port)
    edges = random_edges(8, 40000)
    fill(store, "crash", edges)
    address = f"{store.address}/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"
    for n, share in enumerate((0.1, 0.5)):
        before = state_version(store, "crash")
        p = run_entities(procs, tmp_path / f"run{n}", store, "crash", "update", address=address, wait=False)
        wait_for_progress(store, "crash", p, int(len(edges) * share), before)
        store.proc.stop(signal.SIGKILL)
        assert p.wait(60) in (0, 3)
        store = start_docstore(procs, dbpath=dbpath, port=port)
    last = run_entities(procs, tmp_path / "last", store, "crash", "update", address=address)
    assert last.popen.returncode == 0, last.stderr
    assert_grouping(store, "crash", edges)


def test_the_entity_routes(procs, tmp_path):
    store = start_docstore(procs)
    edges = random_edges(11, 4000, addresses=3000)
    fill(store, "api", edges)
    assert run_entities(procs, tmp_path / "update", store, "api", "update").popen.returncode == 0
    members, info, _ = stored_grouping(store, "api")
    largest = max(info, key=lambda e: (info[e][0], e))
    group_of = sorted(a for a, e in members.items() if e == largest)
    paid_only = next(e["to"] for e in edges if e["from"] == e["txid"] and e["to"] not in members)
    labels = [{"address": group_of[-1], "label": "exchange", "source": "a.csv"},
              {"address": group_of[0], "label": "hot wallet", "source": "b.csv"},
              {"address": group_of[-1], "label": "cold", "source": "a.csv"},
              {"address": paid_only, "label": "shop", "source": "c.csv"}]
    with store.client() as client:
        db = client["api"]
        db.nodes.insert_many([{"id": paid_only, "type": "address"}, {"id": edges[0]["txid"], "type": "tx"}])
        db.labels.insert_many([dict(l) for l in labels])
    proc, base = serve_chainflow(procs, tmp_path / "serve", chainflow_config(store=store, database="api"))

    def get(path):
        r = requests.get(base + path, headers={"Origin": "http://front.example"}, timeout=30)
        assert r.status_code == 200 and r.headers["Access-Control-Allow-Origin"] == "http://front.example", path
        assert r.text.endswith("\n"), path
        return r.text

    by_address = sorted([l for l in labels if l["address"] in group_of], key=lambda l: l["address"])
    answer = json.loads(get(f"/entity/{group_of[len(group_of) // 2]}"))
    assert answer == {"entity": largest, "size": info[largest][0], "firstHeight": info[largest][1],
                      "lastHeight": info[largest][2], "addresses": group_of[:1000], "labels": by_address}
    assert list(answer) == ["entity", "size", "firstHeight", "lastHeight", "addresses", "labels"]
    assert len(group_of) > 2000
    for page, want in (("1", group_of[1000:2000]), ("2", group_of[2000:]), ("0", group_of[:1000]), ("x", group_of[:1000]),
                       ("99", [])):
        assert json.loads(get(f"/entity/{largest}?page={page}"))["addresses"] == want, page
    assert get(f"/entity/{paid_only}") == json.dumps(
        {"entity": paid_only, "size": 1, "firstHeight": None, "lastHeight": None, "addresses": [paid_only],
         "labels": [labels[3]]}, separators=(",", ":")) + "\n"
    for path in ("/entity/nowhere", f"/entity/{edges[0]['txid']}", "/entity/nowhere/flows"):
        assert get(path) == "null\n", path
    assert get("/entity/undefined") == "not valid address\n"
    assert get("/entity/%75ndefined/flows") == "not valid address\n"

    for address in (largest, paid_only, sorted(info)[0]):
        entity = members.get(address, address)
        want_received, want_sent = flows(edges, members, [a for a, e in members.items() if e == entity] or [address])
        got = json.loads(get(f"/entity/{address}/flows"))
        assert list(got) == ["received", "sent"]
        for name, want in (("received", want_received), ("sent", want_sent)):
            rows = [(f["entity"], f["amount"], f["count"]) for f in got[name]]
            assert [(r[0], r[2]) for r in rows] == [(w[0], w[2]) for w in want], (address, name)
            assert [r[1] for r in rows] == pytest.approx([w[1] for w in want]), (address, name)
    assert json.loads(get(f"/entity/{largest}/flows"))["received"], "no flow into the largest entity"

    routes = [line.split("\t")[2] for line in proc.stdout.splitlines() if "\t" in line]
    assert set(routes) == {"Entity", "EntityFlows"}
    _, refused = serve_chainflow(procs, tmp_path / "refused",
                                 chainflow_config(store=store, database="api", blocked=["127.0.0.1"]))
    for path in (f"/entity/{largest}", f"/entity/{largest}/flows"):
        assert requests.get(refused + path, timeout=10).text == "ip not allowed to post images\n"


def test_a_store_grown_by_a_second_fast_walk(procs, tmp_path):
    """With walkMode "fast" chainflow groups after each walk, with one run-log line: the second walk
    over a longer chain groups only the transactions of the new blocks."""
    store = start_docstore(procs)
    short = start_chainnode(procs, blocks=30, tx_per_block=12, seed=21)
    genesis = genesis_of(short)
    first = walk(procs, tmp_path / "fast1", short, store, "walked", genesis=genesis)
    short.proc.stop()
    longer = start_chainnode(procs, blocks=50, tx_per_block=12, seed=21)
    second = walk(procs, tmp_path / "fast2", longer, store, "walked", genesis=genesis)
    with store.client() as client:
        edges = list(client["walked"].edges.find())
    members, info, counts = group(edges)
    lines = [[m for m in run_log_messages(p.stdout) if m.startswith("entities: ")] for p in (first, second)]
    assert len(lines[0]) == 1 and len(lines[1]) == 1
    once = int(lines[0][0].split()[1])
    again = int(lines[1][0].split()[1])
    assert 0 < again < counts["transactions"] and once + again == counts["transactions"]
    assert_grouping(store, "walked", edges)

    standard = walk(procs, tmp_path / "standard", longer, store, "standard", fast=False, genesis=genesis)
    assert not [m for m in run_log_messages(standard.stdout) if m.startswith("entities")]
    with store.client() as client:
        assert "entityState" not in client["standard"].list_collection_names()
