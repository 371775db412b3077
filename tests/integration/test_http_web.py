"""The static web server over real HTTP: files, index pages, listings, content types, HEAD, conditional and
range requests, and the guarantee that nothing outside ./web is ever served."""
import email.utils
import hashlib
import os
import shutil
from urllib.parse import urljoin

import pytest

from conftest import run_log_messages
from test_http_wire import INDEX_PAGE, exchange, http, read_answers, request_bytes, start_api, web_port

CANARY = b"secret-canary-5d1f"
NUMBERS = b"0123456789abcdef"
APP_JS = b"console.log('chainflow');\n"
BLOB = bytes(range(32)) * 8


@pytest.fixture
def site(procs, tmp_path):
    """chainflow serving a ./web with files of several kinds, subdirectories and symlinks, beside secrets
    that live outside it. Returns (proc, port, workdir)."""
    proc, config = start_api(procs, tmp_path)
    work = tmp_path / "cf"
    web = work / "web"
    files = {
        "app.js": APP_JS,
        "style.css": b"body { margin: 0 }\n",
        "data.json": b'{"a":1}\n',
        "image.PNG": b"\x89PNG\r\n\x1a\n" + bytes(16),
        "blob": BLOB,
        "notes": b"plain words\n",
        "numbers.txt": NUMBERS,
        "sub/a.txt": b"a\n",
        "sub/b c.txt": b"b c\n",
        "sub/x&y.txt": b"xy\n",
        "sub/inner/deep.txt": b"deep\n",
        "withindex/index.html": b"<html><body>sub index</body></html>\n",
    }
    for name, data in files.items():
        (web / name).parent.mkdir(parents=True, exist_ok=True)
        (web / name).write_bytes(data)
    (work / "secret.txt").write_bytes(CANARY)
    (work / "outside").mkdir()
    (work / "outside" / "secret.txt").write_bytes(CANARY)
    (work / "webx").mkdir()  # shares the root's name as a prefix
    (work / "webx" / "secret.txt").write_bytes(CANARY)
    os.symlink("../app.js", web / "sub" / "in-link")
    os.symlink("../../secret.txt", web / "sub" / "out-link")
    os.symlink(work / "outside", web / "dir-out")
    os.symlink("../webx/secret.txt", web / "px")
    os.symlink("/etc", web / "etc")
    return proc, web_port(config), work


LISTING = (b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
           b'<a href="a.txt">a.txt</a>\n'
           b'<a href="b%20c.txt">b c.txt</a>\n'
           b'<a href="in-link">in-link</a>\n'
           b'<a href="inner/">inner/</a>\n'
           b'<a href="x&amp;y.txt">x&amp;y.txt</a>\n'
           b'</pre>\n')
HTML = "text/html; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"

# (method, target, status, Content-Type, body, Location); None is not checked.
FILES = [
    ("GET", "/", 200, HTML, INDEX_PAGE, None),
    ("GET", "/?q=1", 200, HTML, INDEX_PAGE, None),
    ("GET", "/index.html", 301, None, b"", "./"),
    ("GET", "/withindex/", 200, HTML, b"<html><body>sub index</body></html>\n", None),
    ("GET", "/withindex", 301, None, b"", "withindex/"),
    ("GET", "/withindex/index.html", 301, None, b"", "./"),
    ("GET", "/sub", 301, None, b"", "sub/"),
    ("GET", "/sub?x=1", 301, None, b"", "sub/?x=1"),
    ("GET", "/sub/", 200, HTML, LISTING, None),
    ("GET", "/sub//", 301, None, b"", "/sub/"),
    ("GET", "/sub/inner/../a.txt", 301, None, b"", "/sub/a.txt"),
    ("GET", "/app.js", 200, "text/javascript; charset=utf-8", APP_JS, None),
    ("GET", "/app.js/", 301, None, b"", "../app.js"),
    ("GET", "/style.css", 200, "text/css; charset=utf-8", None, None),
    ("GET", "/data.json", 200, "application/json", None, None),
    ("GET", "/image.PNG", 200, "image/png", None, None),
    ("GET", "/blob", 200, "application/octet-stream", BLOB, None),  # sniffed
    ("GET", "/notes", 200, PLAIN, b"plain words\n", None),  # sniffed
    ("GET", "/sub/b%20c.txt", 200, PLAIN, b"b c\n", None),
    ("GET", "/sub/x&y.txt", 200, PLAIN, b"xy\n", None),
    ("GET", "/sub/in-link", 200, PLAIN, APP_JS, None),  # a link inside: served, typed by its own name
    ("GET", "/missing", 404, PLAIN, b"404 page not found\n", None),
    ("GET", "/sub/missing/x", 404, PLAIN, b"404 page not found\n", None),
    ("GET", "/app.js/x", 404, PLAIN, b"404 page not found\n", None),
    ("GET", "/App.js", 404, PLAIN, b"404 page not found\n", None),
    ("POST", "/app.js", 405, PLAIN, None, None),
    ("DELETE", "/", 405, PLAIN, None, None),
]


def test_files_index_pages_listings_and_types(site):
    proc, port, _ = site
    for method, target, status, ctype, body, location in FILES:
        answer = http(port, method, target)
        case = (method, target, answer)
        assert answer.status == status, case
        if ctype is not None:
            assert answer.header("Content-Type") == ctype, case
        if body is not None:
            assert answer.body == body, case
        assert answer.header("Location") == location, case
        assert answer.header("Date"), case
    messages = run_log_messages(proc.stdout)
    assert f"webserver in port {port}" in messages
    assert not [m for m in messages if "\t" in m], "the web server writes no request log"


def test_a_removed_web_directory_answers_404(site):
    _, port, work = site
    shutil.rmtree(work / "web")
    assert http(port, "GET", "/").status == 404
    assert http(port, "GET", "/app.js").status == 404


# Targets sent exactly as written, each aiming at a file outside ./web.
ESCAPES = [
    "/../secret.txt",
    "/../../../../../../etc/passwd",
    "/..%2fsecret.txt",
    "/..%2Fsecret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E%2Fsecret.txt",
    "/.%2e/secret.txt",
    "/sub/../../secret.txt",
    "/sub/%2e%2e/%2e%2e/secret.txt",
    "/sub%2f..%2f..%2fsecret.txt",
    "//../secret.txt",
    "/./../secret.txt",
    "/..",
    "/%2e%2e",
    "/..\\secret.txt",
    "/%2e%2e%5csecret.txt",
    "/sub/..%00/secret.txt",
    "/secret.txt%00.html",
    "/sub/out-link",
    "/dir-out/secret.txt",
    "/dir-out/",
    "/px",
    "/etc/passwd",
    "/etc/",
    "/etc/hostname",
    "http://localhost/../secret.txt",
]


def test_nothing_outside_web_is_ever_served(site):
    _, port, _ = site
    passwd = open("/etc/passwd", "rb").read(64)
    for target in ESCAPES:
        seen = target
        for hop in range(3):  # follow a redirect or two: it must lead inside ./web
            data, _ = exchange(port, request_bytes("GET", seen))
            (answer,) = read_answers(data, ["GET"])
            assert CANARY not in data and passwd not in data, (target, seen, data[:300])
            assert b"secret.txt" not in answer.body and b"passwd" not in answer.body, (target, answer)
            if hop == 0:
                assert answer.status in (301, 400, 404), (target, answer)
            if answer.status != 301:
                break
            seen = urljoin(seen if seen.startswith("/") else "/", answer.header("Location"))


def test_head_and_conditional_requests(site):
    _, port, _ = site
    full = http(port, "GET", "/app.js")
    modified = full.header("Last-Modified")
    assert email.utils.parsedate_to_datetime(modified)
    assert full.header("Accept-Ranges") == "bytes"

    data, _ = exchange(port, request_bytes("HEAD", "/app.js"))
    (head,) = read_answers(data, ["HEAD"])
    assert head.status == 200
    assert head.header("Content-Length") == str(len(APP_JS))
    assert head.header("Content-Type") == "text/javascript; charset=utf-8"
    assert head.header("Last-Modified") == modified
    assert data.endswith(b"\r\n\r\n"), "HEAD sends no body"

    stamp = email.utils.parsedate_to_datetime(modified).timestamp()
    before = email.utils.formatdate(stamp - 86400, usegmt=True)
    after = email.utils.formatdate(stamp + 86400, usegmt=True)
    # (headers, status)
    cases = [
        ([("If-Modified-Since", modified)], 304),
        ([("If-Modified-Since", after)], 304),
        ([("If-Modified-Since", before)], 200),
        ([("If-Modified-Since", "not a date")], 200),
        ([("If-None-Match", "*")], 304),
        ([("If-None-Match", '"abc"'), ("If-Modified-Since", modified)], 200),
        ([("If-Unmodified-Since", before)], 412),
        ([("If-Unmodified-Since", modified)], 200),
        ([("If-Match", '"abc"')], 412),
        ([("If-Match", "*")], 200),
    ]
    for headers, status in cases:
        answer = http(port, "GET", "/app.js", headers=headers)
        assert answer.status == status, (headers, answer)
        if status == 304:
            assert answer.body == b"" and answer.header("Content-Type") is None, answer
            assert answer.header("Last-Modified") == modified
        if status == 200:
            assert answer.body == APP_JS

    listing = http(port, "GET", "/sub/")
    again = http(port, "GET", "/sub/", headers=[("If-Modified-Since", listing.header("Last-Modified"))])
    assert again.status == 304


def multipart_parts(answer):
    ctype = answer.header("Content-Type")
    assert ctype.startswith("multipart/byteranges; boundary="), ctype
    boundary = ctype.split("boundary=", 1)[1].encode()
    body = answer.body
    assert body.endswith(b"\r\n--" + boundary + b"--\r\n"), body
    parts = []
    for chunk in body[: -len(b"\r\n--" + boundary + b"--\r\n")].split(b"--" + boundary + b"\r\n")[1:]:
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
        parts.append((headers["Content-Range"], headers["Content-Type"], data))
    return parts


def test_range_requests(site):
    _, port, _ = site
    size = len(NUMBERS)
    modified = http(port, "GET", "/numbers.txt").header("Last-Modified")
    old = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() - 86400, usegmt=True)
    # (headers, status, Content-Range, body)
    cases = [
        ([("Range", "bytes=0-4")], 206, f"bytes 0-4/{size}", NUMBERS[0:5]),
        ([("Range", "bytes=-3")], 206, f"bytes {size - 3}-{size - 1}/{size}", NUMBERS[-3:]),
        ([("Range", "bytes=10-")], 206, f"bytes 10-{size - 1}/{size}", NUMBERS[10:]),
        ([("Range", "bytes=14-999")], 206, f"bytes 14-15/{size}", NUMBERS[14:]),
        ([("Range", "bytes=16-")], 416, f"bytes */{size}", None),
        ([("Range", "bytes=99-100,200-")], 416, f"bytes */{size}", None),
        ([("Range", "bytes=x-1")], 200, None, NUMBERS),
        ([("Range", "pages=1-2")], 200, None, NUMBERS),
        ([("Range", "bytes=0-15,0-15")], 200, None, NUMBERS),  # more than the file: the whole file
        ([("Range", "bytes=2-3"), ("If-Range", modified)], 206, f"bytes 2-3/{size}", NUMBERS[2:4]),
        ([("Range", "bytes=2-3"), ("If-Range", old)], 200, None, NUMBERS),
        ([("Range", "bytes=2-3"), ("If-Range", '"tag"')], 200, None, NUMBERS),
    ]
    for headers, status, content_range, body in cases:
        answer = http(port, "GET", "/numbers.txt", headers=headers)
        assert answer.status == status, (headers, answer)
        assert answer.header("Content-Range") == content_range, (headers, answer)
        if body is not None:
            assert answer.body == body, (headers, answer)
            assert answer.header("Content-Length") == str(len(body))

    several = http(port, "GET", "/numbers.txt", headers=[("Range", "bytes=1-2,-2,5-5")])
    assert several.status == 206
    assert several.header("Content-Length") == str(len(several.body))
    assert multipart_parts(several) == [
        (f"bytes 1-2/{size}", PLAIN, NUMBERS[1:3]),
        (f"bytes {size - 2}-{size - 1}/{size}", PLAIN, NUMBERS[-2:]),
        (f"bytes 5-5/{size}", PLAIN, NUMBERS[5:6]),
    ]

    data, _ = exchange(port, request_bytes("HEAD", "/numbers.txt", headers=[("Range", "bytes=0-4")]))
    (head,) = read_answers(data, ["HEAD"])
    assert head.status == 206 and head.header("Content-Length") == "5" and data.endswith(b"\r\n\r\n")


def test_large_file_is_sent_whole_and_in_ranges(site):
    _, port, work = site
    data = os.urandom(5 * 1024 * 1024 + 123)
    (work / "web" / "big.bin").write_bytes(data)
    whole = http(port, "GET", "/big.bin")
    assert whole.status == 200
    assert hashlib.sha256(whole.body).digest() == hashlib.sha256(data).digest()
    middle = http(port, "GET", "/big.bin", headers=[("Range", "bytes=1000000-3999999")])
    assert middle.status == 206 and middle.body == data[1000000:4000000]
