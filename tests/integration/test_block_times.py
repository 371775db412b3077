"""GET /blocktimes?heights=...: the times of many block heights in one request, for the dates the
pages show beside heights."""
import json
import re

import pytest
from conftest import chainflow_config, get_with_console, serve_chainflow, start_docstore

BLOCKS = [{"hash": f"{h:064x}", "height": h, "time": 1_700_000_000 + 600 * h, "tx": []} for h in (0, 1, 2, 5, 7, 40)]


def serve(procs, tmp_path, **config):
    store = start_docstore(procs)
    db = store.client()["chainflow"]
    db.blocks.insert_many([dict(b) for b in BLOCKS])
    db.blocks.insert_one({"hash": "f" * 64, "height": 5, "time": 1})  # a second block of one height: the first counts
    proc, base = serve_chainflow(procs, tmp_path / "run", chainflow_config(store=store, **config))
    proc.wait_for(r"webserver in port ")
    return proc, base


def times(*heights):
    return [{"height": h, "time": 1_700_000_000 + 600 * h} for h in heights]


CASES = [
    ("heights=7,0,5", times(0, 5, 7)),
    ("heights=5,5,5", times(5)),
    ("heights=3,4", []),                        # no block stored at these heights
    ("heights=1,x,-2,,2.0,0x7,40", times(1, 40)),  # items that are no heights are left out
    ("heights=", []),
    ("", []),
    ("other=1&heights=2&heights=7", times(2)),  # the first "heights" counts
    ("heights=" + ",".join(str(h) for h in range(2000)) + ",40", times(0, 1, 2, 5, 7, 40)),
    ("heights=" + ",".join(["9"] * 999 + ["40"]), times(40)),
    ("heights=" + "1" * 19, []),                  # more digits than any height
]


def test_times_of_many_heights_in_one_request(procs, tmp_path):
    proc, base = serve(procs, tmp_path)
    for query, expected in CASES:
        r, lines = get_with_console(proc, f"{base}/blocktimes?{query}" if query else f"{base}/blocktimes")
        assert r.status_code == 200 and r.text.endswith("\n"), query
        assert json.loads(r.text) == expected, query[:80]
        assert re.fullmatch(r"GET\t/blocktimes\S*\tBlockTimes\t\S+", lines[-1][1]), lines
    # The list is cut at 1,000 distinct heights: 40 is the 1,001st.
    r, _ = get_with_console(proc, f"{base}/blocktimes?heights=" + ",".join(str(h) for h in range(1000, 2000)) + ",40")
    assert json.loads(r.text) == []


def test_refused_client_gets_the_refusal_line_only(procs, tmp_path):
    proc, base = serve(procs, tmp_path, blocked=["127.0.0.1"])
    r, lines = get_with_console(proc, f"{base}/blocktimes?heights=1")
    assert r.text == "ip not allowed to post images\n"
    assert lines[1:-1] == []
