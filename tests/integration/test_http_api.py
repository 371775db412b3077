"""The API server over real HTTP: routes, redirects, 404s, the request log, CORS, the request filter and the
start of the server."""
import re
import socket
import time

import pytest

from conftest import (chainflow_config, free_port, log_files, run_log_messages, start_chainflow, start_docstore,
                      wait_port)
from test_http_wire import api, api_port, http, ipv6_loopback, start_api  # noqa: F401 (api is a fixture)

REFUSAL = b"ip not allowed to post images\n"
INDEX = b"ask for recommendations in /r\n"
PLAIN = "text/plain; charset=utf-8"
NOT_FOUND = b"404 page not found\n"
DURATION = r"(\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s)"
CORS_HEADERS = ("access-control-allow-origin", "access-control-allow-headers", "access-control-allow-methods",
                "access-control-max-age", "access-control-expose-headers", "access-control-allow-credentials",
                "vary")

FILTERED_ROUTES = ["/alladdresses", "/lastaddr", "/lasttx", "/address/network/1BvBM", "/address/sankey/1BvBM",
                   "/map", "/totalhouranalysis", "/last24hour"]


def request_log(proc):
    """The request-log lines of the run log so far, as (method, uri, route, duration)."""
    return [tuple(m.split("\t")) for m in run_log_messages(proc.stdout) if "\t" in m]


# (method, target, status, Location, body); a body of None is not checked (a route's own answer).
ROUTING = [
    ("GET", "/", 200, None, INDEX),
    ("GET", "/lasttx", 200, None, None),
    ("GET", "/address/network/1BvBM", 200, None, None),
    ("GET", "/address/sankey/1Bv%42M", 200, None, None),
    # path cleaning, query kept
    ("GET", "/address//network/x", 301, "/address/network/x", b""),
    ("GET", "//lasttx", 301, "/lasttx", b""),
    ("GET", "/./lasttx?a=1", 301, "/lasttx?a=1", b""),
    ("GET", "/map/../lasttx", 301, "/lasttx", b""),
    ("GET", "/%2e%2e/lasttx", 301, "/lasttx", b""),
    ("GET", "/address/network/a%2F..%2Fb", 301, "/address/network/b", b""),
    # strict slash, query kept
    ("GET", "/lasttx/", 301, "/lasttx", b""),
    ("GET", "/lasttx/?x=%41&y", 301, "/lasttx?x=%41&y", b""),
    ("GET", "/address/sankey/1BvBM/", 301, "/address/sankey/1BvBM", b""),
    ("GET", "/lasttx%2F", 301, "/lasttx", b""),
    # everything else: 404, never 405
    ("POST", "/lasttx", 404, None, NOT_FOUND),
    ("PUT", "/lasttx", 404, None, NOT_FOUND),
    ("DELETE", "/lasttx", 404, None, NOT_FOUND),
    ("get", "/lasttx", 404, None, NOT_FOUND),
    ("Get", "/", 404, None, NOT_FOUND),
    ("POST", "/lasttx/", 404, None, NOT_FOUND),
    ("GET", "/LastTx", 404, None, NOT_FOUND),
    ("GET", "/address/network/", 404, None, NOT_FOUND),
    ("GET", "/address/network", 404, None, NOT_FOUND),
    ("GET", "/address/network/a%2Fb", 404, None, NOT_FOUND),
    ("GET", "/address/network/a/b", 404, None, NOT_FOUND),
    ("GET", "/nosuchpath", 404, None, NOT_FOUND),
    ("GET", "/r", 404, None, NOT_FOUND),
    ("GET", "/index.html", 404, None, NOT_FOUND),
    ("OPTIONS", "/lasttx", 404, None, NOT_FOUND),  # no Origin: the router answers
]


def test_routing_redirects_and_not_found(api):
    proc, config = api
    port = api_port(config)
    for method, target, status, location, body in ROUTING:
        answer = http(port, method, target)
        case = (method, target, answer)
        assert answer.status == status, case
        assert answer.header("Location") == location, case
        if body is not None:
            assert answer.body == body, case
        if status == 404:
            assert answer.header("Content-Type") == PLAIN, case
        assert not set(answer.names()) & set(CORS_HEADERS), case
    # Only the four requests that reached a handler were logged, in order.
    assert [line[:3] for line in request_log(proc)] == [
        ("GET", "/", "Index"),
        ("GET", "/lasttx", "GetLastTx"),
        ("GET", "/address/network/1BvBM", "AddressNetwork"),
        ("GET", "/address/sankey/1Bv%42M", "AddressSankey"),
    ]


def test_every_route_answers_in_the_response_form(api):
    _, config = api
    for target in ["/"] + FILTERED_ROUTES:
        answer = http(api_port(config), "GET", target)
        assert answer.status == 200, target
        assert answer.header("Content-Type") == PLAIN, target
        assert answer.header("Date"), target
        assert answer.body.endswith(b"\n") and answer.body.count(b"\n") == 1, (target, answer.body)


def test_request_log_line_per_handled_request(api, tmp_path):
    proc, config = api
    port = api_port(config)
    targets = {"/": "Index", "/lasttx?x=%41&y": "GetLastTx", "/address/network/1Bv%42M": "AddressNetwork",
               "/last24hour": "GetLast24HourAnalysis"}
    for target in targets:
        assert http(port, "GET", target).status == 200
    lines = request_log(proc)
    assert [(m, u, n) for m, u, n, _ in lines] == [("GET", t, n) for t, n in targets.items()]
    for line in lines:
        assert len(line) == 4 and re.fullmatch(DURATION, line[3]), line
    # The same lines, stamped, reach the log file.
    (log_file,) = log_files(tmp_path / "cf")
    assert [tuple(m.split("\t"))[:3] for m in run_log_messages(log_file.read_text()) if "\t" in m] == \
        [(m, u, n) for m, u, n, _ in lines]


# (request headers, method, target, status, expected CORS headers, the router answered)
ORIGIN = "http://front.example:8080"
CORS = [
    # simple requests: the origin echoed on 200, 301 and 404 alike
    ([("Origin", ORIGIN)], "GET", "/", 200, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", ORIGIN)], "GET", "/lasttx", 200, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", ORIGIN)], "GET", "/lasttx/", 301, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", ORIGIN)], "GET", "/nosuch", 404, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", ORIGIN)], "POST", "/lasttx", 404, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", "null")], "GET", "/", 200, {"access-control-allow-origin": "null"}),
    ([], "GET", "/", 200, {}),
    ([("Origin", "")], "GET", "/", 200, {}),
    ([], "OPTIONS", "/lasttx", 404, {}),
    ([("Origin", "")], "OPTIONS", "/lasttx", 404, {}),
    # preflights
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "PUT"),
      ("Access-Control-Request-Headers", "x-requested-with")], "OPTIONS", "/lasttx", 200,
     {"access-control-allow-origin": ORIGIN, "access-control-allow-headers": "X-Requested-With",
      "access-control-allow-methods": "PUT"}),
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "GET"), ("Access-Control-Request-Headers", "Accept")],
     "OPTIONS", "/lasttx", 200, {"access-control-allow-origin": ORIGIN}),
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "OPTIONS"),
      ("Access-Control-Request-Headers", "origin, access-control-allow-origin,X-REQUESTED-WITH")], "OPTIONS",
     "/nosuch", 200, {"access-control-allow-origin": ORIGIN, "access-control-allow-methods": "OPTIONS",
                      "access-control-allow-headers": "Access-Control-Allow-Origin,X-Requested-With"}),
    ([("Origin", ORIGIN)], "OPTIONS", "/lasttx", 400, {}),
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "DELETE")], "OPTIONS", "/lasttx", 405, {}),
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "get")], "OPTIONS", "/lasttx", 405, {}),
    ([("Origin", ORIGIN), ("Access-Control-Request-Method", "GET"),
      ("Access-Control-Request-Headers", "X-Requested-With, Content-Type")], "OPTIONS", "/lasttx", 403, {}),
]


def test_cors_preflights_and_simple_requests(api):
    proc, config = api
    port = api_port(config)
    for headers, method, target, status, expected in CORS:
        answer = http(port, method, target, headers=headers)
        case = (headers, method, target, answer)
        assert answer.status == status, case
        got = {name: answer.header(name) for name in CORS_HEADERS if answer.header(name) is not None}
        assert got == expected, case
        if method == "OPTIONS" and any(h == "Origin" and v for h, v in headers):
            assert answer.body == b"", case
    # Preflights, redirects and 404s leave no request-log line; the three served GETs do.
    assert [line[:3] for line in request_log(proc)] == [
        ("GET", "/", "Index"), ("GET", "/lasttx", "GetLastTx"), ("GET", "/", "Index"), ("GET", "/", "Index"),
        ("GET", "/", "Index")]


V6 = ipv6_loopback()

# (allowed, blocked, served from 127.0.0.1, served from ::1)
FILTERS = [
    ([], [], True, True),
    ([], ["127.0.0.1"], False, True),
    ([], ["10.0.0.5"], True, True),
    (["127.0.0.1"], [], True, False),
    (["127.0.0.1", "10.0.0.5"], [], True, False),  # one equal entry is enough
    (["127.0.0.1", "::1"], [], True, True),
    (["::1"], [], False, True),
    (["::1"], ["::1"], False, False),  # blocked wins
    (["[::1]"], [], False, False),
    (["localhost"], [], False, False),  # text only
]


@pytest.mark.parametrize("allowed,blocked,v4_served,v6_served", FILTERS)
def test_request_filter(procs, tmp_path, allowed, blocked, v4_served, v6_served):
    proc, config = start_api(procs, tmp_path, allowed=allowed, blocked=blocked)
    port = api_port(config)
    clients = [("127.0.0.1", v4_served)] + ([("::1", v6_served)] if V6 else [])
    expected_log = []
    for host, served in clients:
        for target in FILTERED_ROUTES:
            mark = len(proc.stdout)
            answer = http(port, "GET", target, host=host)
            assert answer.status == 200, (host, target)
            if served:
                assert answer.body != REFUSAL, (host, target)
            else:
                assert answer.body == REFUSAL, (host, target, answer.body)
            # The client's address as the connection reports it, as a plain console line.
            assert answer.client in proc.stdout[mark:].splitlines(), (answer.client, proc.stdout[mark:])
            expected_log.append(target)
        # Index takes no filter.
        index = http(port, "GET", "/", host=host)
        assert index.body == INDEX
        assert index.client not in proc.stdout.splitlines()
        expected_log.append("/")
    assert [uri for _, uri, _, _ in request_log(proc)] == expected_log


def occupied_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", 0))
    s.listen()
    return s


@pytest.mark.parametrize("port_text,message", [
    (None, r"listen tcp :\d+: bind: .*in use"),
    ("notaport", r"listen tcp :notaport: invalid port"),
    ("70000", r"listen tcp :70000: invalid port"),
    ("-1", r"listen tcp :-1: invalid port"),
    (" 80", r"listen tcp : 80: invalid port"),
])
def test_api_port_that_cannot_be_listened_on_is_fatal(procs, tmp_path, port_text, message):
    store = start_docstore(procs)
    holder = occupied_port()
    try:
        config = chainflow_config(store=store)
        config["server"]["serverPort"] = port_text if port_text is not None else str(holder.getsockname()[1])
        proc = start_chainflow(procs, tmp_path / "cf", config)
        assert proc.wait() == 1, proc.stdout
        messages = [m for m in run_log_messages(proc.stdout) if not m.startswith("webserver in port")]
        assert re.fullmatch(message, messages[-1]), messages
        assert messages[-4:-1] == ["server running", "port: ", config["server"]["serverPort"]], messages
    finally:
        holder.close()


def test_web_port_that_cannot_be_listened_on_leaves_the_api_running(procs, tmp_path):
    holder = occupied_port()
    try:
        store = start_docstore(procs)
        config = chainflow_config(store=store, web_port=holder.getsockname()[1])
        proc = start_chainflow(procs, tmp_path / "cf", config)
        proc.wait_for(r"webserver in port ")
        assert wait_port(api_port(config))
        assert http(api_port(config), "GET", "/").body == INDEX
        assert proc.alive()
        messages = run_log_messages(proc.stdout)
        assert f"webserver in port {holder.getsockname()[1]}" in messages
        assert not [m for m in messages if "listen" in m], messages
        # Standard error names the failure.
        proc.wait_for(rf"the front-end is not served: listen tcp :{holder.getsockname()[1]}: bind: ", stream="stderr")
    finally:
        holder.close()


def test_same_port_for_both_servers_ends_one_of_them(procs, tmp_path):
    store = start_docstore(procs)
    port = free_port()
    config = chainflow_config(store=store, server_port=port, web_port=port)
    proc = start_chainflow(procs, tmp_path / "cf", config)
    # Either the API answers (the front-end is then missing) or the process ends with the fatal log.
    deadline = time.monotonic() + 15
    while proc.alive() and time.monotonic() < deadline:
        try:
            if http(port, "GET", "/").body == INDEX:
                break
        except (OSError, AssertionError):
            pass  # refused, or taken by the web server of a process that is ending
        time.sleep(0.05)
    if proc.alive():
        assert http(port, "GET", "/").body == INDEX
    else:
        assert proc.wait() == 1
        assert re.fullmatch(rf"listen tcp :{port}: (bind|listen): .*in use", run_log_messages(proc.stdout)[-1])
