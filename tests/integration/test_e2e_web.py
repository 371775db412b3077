"""The web front-end in a real browser: chromium, driven by playwright-core
(tests/e2e/run.mjs), against chainflow serving a walked demo chain, with the
front-end served by chainflow's own static web server. Screenshots of every
view land in tests/e2e/artifacts/<build folder>/."""
import csv
import fcntl
import io
import json
import os
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

import requests

import pytest

from conftest import (BIN_DIR, SOURCE_DIR, binary, chainflow_config, free_port, serve_chainflow, start_chainnode,
                      start_docstore, wait_port)

E2E = SOURCE_DIR / "tests" / "e2e"
WEB = SOURCE_DIR / "web"
CHROMIUM = "/usr/bin/chromium"
BLOCKS = 180  # ten minutes apart: the last 144 lie in the last day
TX_PER_BLOCK = 4


def need_tools():
    missing = [t for t in ("node", "npm") if not shutil.which(t)]
    if not os.access(CHROMIUM, os.X_OK):
        missing.append(CHROMIUM)
    if missing:
        pytest.fail(f"{', '.join(missing)} missing: scripts/setup installs nodejs, npm and chromium")


def locked(folder):
    """An exclusive lock per folder, so parallel test runs install into it one at a time."""
    name = f"chainflow-npm-{zlib.crc32(str(folder).encode())}.lock"
    handle = open(Path(os.environ.get("TMPDIR", "/tmp")) / name, "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def run(args, cwd, timeout, env=None):
    done = subprocess.run(args, cwd=cwd, env={**os.environ, **(env or {})}, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def install_e2e_packages():
    with locked(E2E):
        stamp = E2E / "node_modules" / ".package-lock.json"
        if not stamp.exists() or (E2E / "package-lock.json").stat().st_mtime > stamp.stat().st_mtime:
            rc, out = run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], E2E, 300,
                          env={"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD": "1"})
            assert rc == 0, f"npm ci in tests/e2e failed:\n{out}"


def build_site(workdir, api_port):
    """workdir/web: a copy of the repository's front-end with its vendor files and a settings.js."""
    rc, out = run([str(SOURCE_DIR / "scripts" / "web-vendor")], SOURCE_DIR, 300)
    assert rc == 0, f"scripts/web-vendor failed:\n{out}"
    site = Path(workdir) / "web"
    shutil.copytree(WEB, site, ignore=shutil.ignore_patterns("node_modules", "settings.js", ".*"))
    (site / "settings.js").write_text(f'window.chainflowSettings = {{"apiPort": "{api_port}"}};\n')


def test_frontend_data_preparation():
    """The pure parts of the front-end (hour order, Sankey preparation), under node's test runner."""
    need_tools()
    rc, out = run(["node", "--test", str(E2E / "frontend.test.mjs")], E2E, 120)
    assert rc == 0, out


def test_every_view_in_chromium(procs, tmp_path):
    need_tools()
    install_e2e_packages()

    store = start_docstore(procs)
    node = start_chainnode(procs, blocks=BLOCKS, tx_per_block=TX_PER_BLOCK, seed=7,
                           extra=["--start-time", int(time.time()) - BLOCKS * 600])
    genesis = node.call("getblockhash", [0]).json()["result"]
    config = chainflow_config(node=node, store=store, genesis=genesis)
    workdir = tmp_path / "run"
    build_site(workdir, config["server"]["serverPort"])
    proc, api = serve_chainflow(procs, workdir, config, args=["-explore"], timeout=300)
    web_port = int(config["server"]["webserverPort"])
    assert wait_port(web_port), f"the static web server does not listen on {web_port}"

    # The same store served to a client that the request filter refuses.
    refused_config = chainflow_config(store=store, blocked=["127.0.0.1"])
    _, refused_api = serve_chainflow(procs, tmp_path / "refused", refused_config)

    # And to a server whose edge budget cuts large trees.
    budget_config = dict(chainflow_config(store=store), maxTreeEdges=5)
    _, budget_api = serve_chainflow(procs, tmp_path / "budget", budget_config)
    label_addresses(workdir, api)
    group_and_label_an_entity(workdir, store)

    artifacts = E2E / "artifacts" / Path(BIN_DIR).parent.name
    shutil.rmtree(artifacts / "downloads", ignore_errors=True)
    rc, out = run(["node", str(E2E / "run.mjs"), "--web", f"http://127.0.0.1:{web_port}/", "--api", api,
                   "--refused-api", refused_api, "--budget-api", budget_api, "--dead-api", f"http://127.0.0.1:{free_port()}",
                   "--artifacts", str(artifacts), "--chromium", CHROMIUM], E2E, 900)
    print(out)
    assert rc == 0, f"browser tests failed:\n{out}\nchainflow stdout (end):\n{proc.stdout[-3000:]}"
    assert proc.alive()
    check_graphml_downloads(artifacts / "downloads")


def label_addresses(workdir, api):
    """Labels, through chainflow-labels, for the receiver of the newest transaction (the address the browser
    tests open), one label of it unique, and for the addresses that paid it."""
    newest = requests.get(api + "/lasttx", timeout=30).json()[0]["to"]
    sankey = requests.get(api + "/address/sankey/" + newest, timeout=120).json()
    names = {n["node"]: n["name"] for n in sankey["nodes"]}
    payers = sorted({names[l["source"]] for l in sankey["links"] if l["target"] == 0} - {newest})
    rows = [f"{newest},exchange,e2e", f"{newest},suspect-one,e2e"]
    rows += [f"{a},payer {i}" for i, a in enumerate(payers[:3])]
    (workdir / "e2e-labels.csv").write_text("address,label,source\n" + "\n".join(rows) + "\n")
    done = subprocess.run([binary("chainflow-labels"), "import", "e2e-labels.csv"], cwd=workdir, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def group_and_label_an_entity(workdir, store):
    """The entities of the walked chain (chainflow-entities update), and two labels on two members of the
    largest one, so that the others show them through their entity."""
    done = subprocess.run([binary("chainflow-entities"), "update"], cwd=workdir, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    with store.client() as client:
        db = client["chainflow"]
        largest = db.entityInfo.find_one(sort=[("size", -1)])
        members = sorted(m["address"] for m in db.entities.find({"entity": largest["entity"]}))
    assert len(members) >= 3, members
    (workdir / "e2e-entity.csv").write_text(f"address,label,source\n{members[0]},entity-one,e2e\n"
                                            f"{members[1]},entity-two,e2e\n")
    done = subprocess.run([binary("chainflow-labels"), "import", "e2e-entity.csv"], cwd=workdir, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def check_graphml_downloads(downloads):
    """Every GraphML file the browser downloaded parses as GraphML whose nodes and edges are those of the
    CSV files of the same view, edges naming nodes of the graph."""
    ns = {"g": "http://graphml.graphdrawing.org/xmlns"}
    files = sorted(downloads.glob("*.graphml"))
    assert len(files) >= 5, files
    for path in files:
        root = ET.parse(path).getroot()
        assert root.tag == "{http://graphml.graphdrawing.org/xmlns}graphml", path
        keys = {k.get("id"): (k.get("for"), k.get("attr.type")) for k in root.findall("g:key", ns)}
        assert keys["amount"] == ("edge", "double") and keys["blockheight"] == ("edge", "long"), keys
        (graph,) = root.findall("g:graph", ns)
        assert graph.get("edgedefault") == "directed"
        nodes = {n.get("id"): {d.get("key"): d.text for d in n.findall("g:data", ns)} for n in graph.findall("g:node", ns)}
        edges = [(e.get("source"), e.get("target"), {d.get("key"): d.text for d in e.findall("g:data", ns)})
                 for e in graph.findall("g:edge", ns)]
        stem = path.name[:-len(".graphml")]
        edge_rows = list(csv.DictReader(io.StringIO((downloads / f"{stem}-edges.csv").read_text())))
        node_rows = list(csv.DictReader(io.StringIO((downloads / f"{stem}-nodes.csv").read_text())))
        assert [(r["from"], r["to"]) for r in edge_rows] == [(s, t) for s, t, _ in edges], path
        assert [r["id"] for r in node_rows] == list(nodes), path
        assert all(s in nodes and t in nodes for s, t, _ in edges), path
        for row, (_, _, data) in zip(edge_rows, edges):
            assert data.get("txid", "") == row["txid"], path
            if row["amount"]:
                assert float(data["amount"]) == float(row["amount"]), path
        for row in node_rows:
            assert nodes[row["id"]].get("type") == row["type"], path
        answer = json.loads((downloads / f"{stem}.json").read_text())
        if isinstance(answer, dict) and "edges" in answer:
            assert len(edges) == len(answer["edges"] or []), path
            assert {n["id"] for n in answer["nodes"] or []} <= set(nodes), path
    # The labels travel with the nodes.
    assert any(data.get("labels") for path in files for data in
               ({d.get("key"): d.text for d in n.iter("{http://graphml.graphdrawing.org/xmlns}data")}
                for n in ET.parse(path).getroot().iter("{http://graphml.graphdrawing.org/xmlns}node")))
