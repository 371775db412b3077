"""chainflow in walkMode "follow" over a chainnode that grows while it runs: the resident memory
(VmRSS) once the first walk is done and after thousands of rounds, measured in one run. Rounds
are 20 ms apart (follow.pollMilliseconds); the chain grows by one block every 0.1 s."""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as r:
        return json.loads(r.read())


def wait_line(path, pattern, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if re.search(pattern, path.read_text(errors="replace")):
            return
        time.sleep(0.05)
    raise SystemExit(f"{pattern!r} not seen in {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("FOLLOW_SECONDS", "90")))
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="follow-bench-")
    from pathlib import Path
    work = Path(work)
    procs = []

    def start(cmd, name, cwd=work):
        out = open(work / f"{name}.out", "w")
        p = subprocess.Popen([str(c) for c in cmd], cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        procs.append(p)
        return p, work / f"{name}.out"

    try:
        store_port, node_port, api_port = free_port(), free_port(), free_port()
        _, store_out = start([f"{args.bin}/docstore", "--port", store_port], "docstore")
        wait_line(store_out, "listening on ", 30)
        _, node_out = start([f"{args.bin}/chainnode", "--port", node_port, "--user", "u", "--pass", "p",
                             "--blocks", 200, "--tx-per-block", 20, "--seed", 5, "--grow-every", "0.1",
                             "--grow-blocks", 100000], "chainnode")
        wait_line(node_out, "listening on ", 60)
        req = urllib.request.Request(f"http://127.0.0.1:{node_port}/", data=json.dumps(
            {"jsonrpc": "1.0", "id": 1, "method": "getblockhash", "params": [0]}).encode())
        req.add_header("Authorization", "Basic dTpw")
        genesis = json.loads(urllib.request.urlopen(req, timeout=10).read())["result"]
        run = work / "chainflow"
        run.mkdir()
        (run / "config.json").write_text(json.dumps({
            "user": "u", "pass": "p", "host": "127.0.0.1", "port": str(node_port), "genesisBlock": genesis,
            "startFromBlock": -1, "walkMode": "follow", "follow": {"pollMilliseconds": 20, "confirmations": 1},
            "server": {"serverPort": str(api_port), "webserverPort": str(free_port())},
            "mongodb": {"ip": f"127.0.0.1:{store_port}", "database": "follow"}}))
        flow, flow_out = start([f"{args.bin}/chainflow", "-explore"], "chainflow", cwd=run)
        wait_line(flow_out, "reached the end of blockchain", 120)
        time.sleep(2)
        first = rss_kib(flow.pid)
        height0 = status(api_port)["storedHeight"]
        started = time.monotonic()
        samples = []
        while time.monotonic() - started < args.seconds:
            time.sleep(args.seconds / 6)
            samples.append(rss_kib(flow.pid))
        s = status(api_port)
        stored_rounds = flow_out.read_text(errors="replace").count("follow: stored ")
        at_most = int((time.monotonic() - started) / 0.02)
        print(f"follow_rounds: {stored_rounds} that stored blocks, at most {at_most} in all "
              f"({s['storedHeight'] - height0} blocks stored)")
        print(f"follow_rss_after_first_walk_kib: {first}")
        print(f"follow_rss_samples_kib: {' '.join(map(str, samples))}")
        print(f"follow_rss_end_kib: {samples[-1]} ({(samples[-1] - first) / first * 100:+.1f} %)")
        flow.send_signal(signal.SIGTERM)
        flow.wait(15)
        print(f"follow_stop_exit_status: {flow.returncode}")
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()
