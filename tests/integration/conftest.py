"""Shared harness for the process-level tests.

Every test starts the real programs of the build under test (chainflow, docstore,
chainnode) as child processes on free loopback ports, talks to them over TCP and
stops them afterwards. A child that printed a sanitizer report fails the test.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("CHAINFLOW_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("CHAINFLOW_BIN_DIR", SOURCE_DIR / "build" / "bin"))
FIXTURES = SOURCE_DIR / "tests" / "fixtures"
NODE_SAMPLES = FIXTURES / "node-0.16.3"

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")


def binary(name):
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports for the programs under test come from below the kernel's ephemeral
# range, so that no outgoing connection of a program (or of a test running
# beside it) can hold one by the time it is listened on; a lock file per port
# keeps test processes that run side by side from picking the same one.
_PORT_LOCKS = Path(tempfile.gettempdir()) / "chainflow-test-ports"
_PORT_RANGE = (max(1024, min(20000, _ephemeral_low() - 4000)), _ephemeral_low())


def _claim(port):
    _PORT_LOCKS.mkdir(exist_ok=True)
    lock = _PORT_LOCKS / str(port)
    try:
        fd = os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    except FileExistsError:
        try:
            owner = int(lock.read_text() or "0")
            os.kill(owner, 0)
            return False  # held by a live test process
        except (ValueError, ProcessLookupError, PermissionError, OSError):
            lock.unlink(missing_ok=True)  # left by a process that is gone
            return _claim(port) if not lock.exists() else False
    with os.fdopen(fd, "w") as f:
        f.write(str(os.getpid()))
    return True


def _bindable(port):
    try:
        with socket.socket(socket.AF_INET) as s:
            s.bind(("0.0.0.0", port))
    except OSError:
        return False
    try:
        s6 = socket.socket(socket.AF_INET6)
    except OSError:
        return True  # no IPv6 here
    with s6:
        try:
            s6.bind(("::", port))
        except OSError:
            return False
    return True


def free_port():
    """A port nothing listens on, outside the ephemeral range, not handed to another test process."""
    low, high = _PORT_RANGE
    for _ in range(500):
        port = random.randrange(low, high)
        if not _claim(port):
            continue
        if _bindable(port):
            return port
    raise AssertionError(f"no free port between {low} and {high}")


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def exchange(port, raw, host="127.0.0.1", timeout=10):
    """Sends `raw` on a new connection and reads until the server closes it.
    Returns the bytes read and the client's own (address, port)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        local = s.getsockname()[:2]
        s.sendall(raw)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks), local


class Proc:
    """A child process whose standard output and error go to files in `workdir`."""

    def __init__(self, args, workdir, name, env=None, stdin=subprocess.DEVNULL):
        self.args = [str(a) for a in args]
        self.workdir = Path(workdir)
        self.name = name
        self.stdout_path = self.workdir / f"{name}.stdout"
        self.stderr_path = self.workdir / f"{name}.stderr"
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0")
        full_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        full_env.setdefault("TZ", "UTC")
        if env:
            full_env.update(env)
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.popen = subprocess.Popen(self.args, cwd=self.workdir, env=full_env,
                                      stdout=self._out, stderr=self._err, stdin=stdin,
                                      start_new_session=True)

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def alive(self):
        return self.popen.poll() is None

    def wait_for(self, pattern, timeout=10.0, stream="stdout"):
        """Waits until `pattern` (a regex) appears in the stream; returns the match."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            text = self.stdout if stream == "stdout" else self.stderr
            m = rx.search(text)
            if m:
                return m
            if not self.alive():
                text = self.stdout if stream == "stdout" else self.stderr
                m = rx.search(text)
                if m:
                    return m
                raise AssertionError(f"{self.name} exited with {self.popen.returncode} before /{pattern}/;\n"
                                     f"stdout:\n{self.stdout[-3000:]}\nstderr:\n{self.stderr[-3000:]}")
            time.sleep(0.02)
        raise AssertionError(f"{self.name}: no /{pattern}/ within {timeout}s;\n"
                             f"stdout:\n{self.stdout[-3000:]}\nstderr:\n{self.stderr[-3000:]}")

    def wait(self, timeout=30.0):
        """Waits for the process to end by itself and returns its exit status."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout}s;\n"
                                 f"stdout:\n{self.stdout[-3000:]}\nstderr:\n{self.stderr[-3000:]}")

    def send_signal(self, sig):
        if self.alive():
            os.killpg(self.popen.pid, sig)

    def stop(self, sig=signal.SIGTERM):
        if self.alive():
            self.send_signal(sig)
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.send_signal(signal.SIGKILL)
                self.popen.wait(10)
        self._out.close()
        self._err.close()

    def sanitizer_report(self):
        for text in (self.stderr, self.stdout):
            if SANITIZER_REPORT.search(text):
                return text[-6000:]
        return None


class Processes:
    """Starts children for one test and stops all of them at its end."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.started = []

    def start(self, args, name=None, cwd=None, env=None, **kw):
        name = name or Path(str(args[0])).name
        cwd = Path(cwd) if cwd else self.workdir
        cwd.mkdir(parents=True, exist_ok=True)
        p = Proc(args, cwd, f"{name}-{len(self.started)}", env=env, **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        reports = []
        for p in reversed(self.started):
            p.stop()
            r = p.sanitizer_report()
            if r:
                reports.append(f"{p.name}:\n{r}")
        return reports


@pytest.fixture
def procs(tmp_path):
    ps = Processes(tmp_path)
    yield ps
    reports = ps.stop_all()
    if reports:
        pytest.fail("sanitizer report in a child process:\n" + "\n".join(reports))


class Docstore:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.host = "127.0.0.1"

    @property
    def address(self):
        """What goes after mongodb:// in chainflow's "ip" setting."""
        return f"{self.host}:{self.port}"

    def client(self, **kw):
        import pymongo
        return pymongo.MongoClient(self.host, self.port, serverSelectionTimeoutMS=5000,
                                   directConnection=True, **kw)


def start_docstore(procs, dbpath=None, port=None, extra=()):
    port = port or free_port()
    args = [binary("docstore"), "--port", port]
    if dbpath:
        args += ["--dbpath", dbpath]
    args += list(extra)
    p = procs.start(args, name="docstore")
    p.wait_for(r"listening on ")
    return Docstore(p, port)


@pytest.fixture
def docstore(procs):
    return start_docstore(procs)


class ChainNode:
    def __init__(self, proc, port, user, password):
        self.proc = proc
        self.port = port
        self.user = user
        self.password = password

    def call(self, method, params=None, id=1, auth=None):
        import requests
        body = {"jsonrpc": "1.0", "method": method, "params": params or [], "id": id}
        return requests.post(f"http://127.0.0.1:{self.port}/", data=json.dumps(body),
                             auth=auth if auth is not None else (self.user, self.password), timeout=10)


def start_chainnode(procs, *, fixture=None, blocks=None, tx_per_block=None, seed=None,
                    user="user", password="pass", record=None, extra=()):
    port = free_port()
    args = [binary("chainnode"), "--port", port, "--user", user, "--pass", password]
    if fixture:
        args += ["--fixture", fixture]
    else:
        args += ["--blocks", blocks, "--tx-per-block", tx_per_block, "--seed", seed if seed is not None else 1]
    if record:
        args += ["--record", record]
    args += list(extra)
    p = procs.start(args, name="chainnode")
    p.wait_for(r"listening on ", timeout=60)
    return ChainNode(p, port, user, password)


def chainflow_config(*, node=None, store=None, database="chainflow", server_port=None,
                     web_port=None, start_from=-1, genesis="", allowed=(), blocked=()):
    """A config.json as a dict, pointing at the given chainnode and docstore."""
    return {
        "user": node.user if node else "",
        "pass": node.password if node else "",
        "host": "127.0.0.1",
        "port": str(node.port) if node else "",
        "genesisTx": "",
        "genesisBlock": genesis,
        "startFromBlock": start_from,
        "server": {
            "serverIP": "",
            "serverPort": str(server_port or free_port()),
            "webserverPort": str(web_port or free_port()),
            "allowedIPs": list(allowed),
            "blockedIPs": list(blocked),
        },
        "mongodb": {"ip": store.address if store else "127.0.0.1:1", "database": database},
    }


def start_chainflow(procs, workdir, config, args=(), env=None, raw_config=None):
    """Writes config.json (a dict, or `raw_config` text as it is) into `workdir` and starts chainflow there."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    if raw_config is not None:
        (workdir / "config.json").write_bytes(raw_config if isinstance(raw_config, bytes) else raw_config.encode())
    elif config is not None:
        (workdir / "config.json").write_text(json.dumps(config))
    return procs.start([binary("chainflow"), *args], name="chainflow", cwd=workdir, env=env)


def log_files(workdir):
    return sorted((Path(workdir) / "logs").glob("log-*.log"))


def run_log_messages(text):
    """The messages of run-log lines (date, time, message), in order."""
    out = []
    for line in text.splitlines():
        m = re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$", line)
        if m:
            out.append(m.group(1))
    return out


def serve_chainflow(procs, workdir, config, args=(), env=None, timeout=30.0):
    """Starts chainflow with `config` (a chainflow_config dict), serving-only unless `args` say
    "-explore", and waits until its API port answers; returns the process and the API's base URL."""
    port = int(config["server"]["serverPort"])
    proc = start_chainflow(procs, workdir, config, args=args, env=env)
    if not wait_port(port, timeout=timeout):
        raise AssertionError(f"chainflow did not listen on {port};\nstdout:\n{proc.stdout[-3000:]}\n"
                             f"stderr:\n{proc.stderr[-3000:]}")
    return proc, f"http://127.0.0.1:{port}"


def console_lines(text):
    """Console output as lines, each run-log line (date, time, message) as ("log", message)."""
    out = []
    for line in text.splitlines():
        m = re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$", line)
        out.append(("log", m.group(1)) if m else line)
    return out


def get_with_console(proc, url, timeout=60):
    """GETs `url` from chainflow `proc`; returns the response and the console lines (as
    console_lines gives them) that were printed while it was answered."""
    import requests
    mark = len(proc.stdout)
    response = requests.get(url, timeout=timeout)
    return response, console_lines(proc.stdout[mark:])
