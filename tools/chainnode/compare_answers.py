#!/usr/bin/env python3
"""Every answer of two chainnode binaries, side by side: for a change that must
leave the answers as they were.

    compare_answers.py OLD_BINARY NEW_BINARY [--blocks N --tx-per-block K]

Both binaries serve the same chains, one after another: a generated chain (seeds 1
and 7) and each chain fixture of tests/fixtures, each in the 0.16 and the current
dialect. For each chain the same calls go to both, in batches: getblockcount,
getbestblockhash, listaccounts, getblockhash of every height and of the heights
beside the chain, getblock of every block at verbosity 0 to 3 and as true and
false, getrawtransaction of every transaction the blocks list (both forms), and a
few calls that fail. The status and the body of each answer must be the same bytes.
Prints one line per chain and the totals; exits 1 at the first difference.
"""
import argparse
import http.client
import json
import socket
import subprocess
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
FIXTURES = [SOURCE_DIR / "tests" / "fixtures" / name for name in
            ("small-chain.json", "block-102.json", "walk-example.json", "current-node/blocks-104-107.json")]
BATCH = 200
UNKNOWN = "ab" * 32


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, binary, chain_args):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--port", str(self.port), *chain_args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if line.startswith("listening on "):
                break
        else:
            raise SystemExit(f"{binary} {' '.join(chain_args)} did not start")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def post(self, body):
        self.conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
        r = self.conn.getresponse()
        return r.status, r.read()

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(10)


def call(method, *params, id_=1):
    return {"jsonrpc": "1.0", "id": id_, "method": method, "params": list(params)}


def calls_for(node):
    """The calls for the chain `node` serves, read from its own answers."""
    def result(method, *params):
        status, body = node.post(json.dumps(call(method, *params)))
        return status, json.loads(body)["result"]

    tip = result("getblockcount")[1]
    heights = list(range(0, tip + 1))
    if result("getblockhash", 0)[0] != 200:  # a fixture that starts above height 0
        heights = [h for h in range(0, tip + 1) if result("getblockhash", h)[0] == 200]
    calls = [call("getblockcount"), call("getbestblockhash"), call("listaccounts"),
             call("getblockhash", heights[0] - 1), call("getblockhash", tip + 1),
             call("getblock", UNKNOWN), call("getrawtransaction", UNKNOWN, 1), call("nosuchmethod")]
    txids = []
    for h in heights:
        calls.append(call("getblockhash", h))
        block_hash = result("getblockhash", h)[1]
        for verbosity in (0, 1, 2, 3, True, False):
            calls.append(call("getblock", block_hash, verbosity))
        txids += result("getblock", block_hash, 1)[1]["tx"]
    for txid in txids:
        calls.append(call("getrawtransaction", txid, 0))
        calls.append(call("getrawtransaction", txid, 1))
    return calls, len(heights), len(txids)


def compare(old_binary, new_binary, chain_args):
    old, new = Node(old_binary, chain_args), Node(new_binary, chain_args)
    try:
        calls, blocks, txs = calls_for(new)
        for i, c in enumerate(calls):
            c["id"] = i
        answers = 0
        for start in range(0, len(calls), BATCH):
            body = json.dumps(calls[start:start + BATCH])
            a, b = old.post(body), new.post(body)
            if a != b:
                for c in calls[start:start + BATCH]:
                    one = json.dumps(c)
                    if old.post(one) != new.post(one):
                        raise SystemExit(f"differs: {' '.join(chain_args)}: {one}")
                raise SystemExit(f"differs: {' '.join(chain_args)}: a batch at call {start}")
            answers += len(json.loads(a[1]))
        # Each call alone too, for the first batch: the plain (not batched) answer path.
        for c in calls[:BATCH]:
            one = json.dumps(c)
            a, b = old.post(one), new.post(one)
            if a != b:
                raise SystemExit(f"differs: {' '.join(chain_args)}: {one}")
            answers += 1
        return blocks, txs, answers
    finally:
        old.stop()
        new.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--blocks", type=int, default=120)
    parser.add_argument("--tx-per-block", type=int, default=25)
    parser.add_argument("--extra", action="append", default=[],
                        help="a further argument for both binaries' generated chains (repeatable)")
    args = parser.parse_args()
    chains = []
    for dialect in ("0.16", "current"):
        for seed in (1, 7):
            chains.append(["--blocks", str(args.blocks), "--tx-per-block", str(args.tx_per_block),
                           "--seed", str(seed), "--dialect", dialect, *args.extra])
        for fixture in FIXTURES:
            chains.append(["--fixture", str(fixture), "--dialect", dialect])
    total = 0
    for chain_args in chains:
        blocks, txs, answers = compare(args.old, args.new, chain_args)
        total += answers
        print(f"same: {' '.join(chain_args)}: {blocks} blocks, {txs} transactions, {answers} answers")
    print(f"all {len(chains)} chains: {total} answers, every one the same bytes")


if __name__ == "__main__":
    main()
