"""docstore's wire protocol handling, spoken byte by byte over raw sockets.

Covers the framing a driver never gets wrong but a server must survive:
document sequences, checksums, moreToCome, legacy OP_QUERY, oversized and
malformed messages. After every fault the server must still serve others.
"""
import os
import random
import socket
import struct
import threading
import time

import bson
import pytest

from conftest import start_docstore
from rawwire import OP_INSERT, OP_MSG, OP_QUERY, Wire, crc32c


@pytest.fixture
def store(procs):
    return start_docstore(procs)


@pytest.fixture
def wire(store):
    w = Wire(store)
    yield w
    w.close()


def test_legacy_hello_over_op_query_then_op_msg(wire):
    flags, hello = wire.query("admin.$cmd", {"isMaster": 1, "helloOk": True, "client": {"driver": {"name": "raw"}},
                                             "compression": []})
    assert flags == 0 and hello["ismaster"] is True and hello["helloOk"] is True
    assert hello["maxMessageSizeBytes"] == 48000000 and hello["maxWireVersion"] == 17
    _, hello = wire.query("admin.$cmd", {"hello": 1})  # libmongoc's later polling checks
    assert hello["isWritablePrimary"] is True and "helloOk" not in hello
    _, wrapped = wire.query("admin.$cmd", {"$query": {"ismaster": 1}, "$readPreference": {"mode": "primary"}})
    assert wrapped["ismaster"] is True
    _, refused = wire.query("test.$cmd", {"find": "c"})
    assert (refused["ok"], refused["code"]) == (0.0, 352)
    flags, legacy = wire.query("test.c", {})
    assert flags & 2 and legacy["code"] == 5739101
    assert wire.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}


def test_document_sequences_and_body_arrays_both_carry_writes(wire):
    reply = wire.msg({"insert": "c", "$db": "t", "ordered": True}, sequences=[("documents", [{"_id": 1}, {"_id": 2}])])
    assert reply == {"n": 2, "ok": 1.0}
    assert wire.msg({"insert": "c", "$db": "t", "documents": [{"_id": 3}]}) == {"n": 1, "ok": 1.0}
    reply = wire.msg({"update": "c", "$db": "t"}, sequences=[("updates", [{"q": {"_id": 1}, "u": {"$set": {"x": 1}}}])])
    assert (reply["n"], reply["nModified"]) == (1, 1)
    reply = wire.msg({"delete": "c", "$db": "t"}, sequences=[("deletes", [{"q": {"_id": 2}, "limit": 1}])])
    assert reply["n"] == 1
    found = wire.msg({"find": "c", "$db": "t", "filter": {}})
    assert found["cursor"]["firstBatch"] == [{"_id": 1, "x": 1}, {"_id": 3}] and found["cursor"]["id"] == 0
    duplicate = wire.msg({"insert": "c", "$db": "t", "documents": [{"_id": 9}]}, sequences=[("documents", [{"_id": 8}])])
    assert duplicate["ok"] == 0.0
    unknown = wire.msg({"insert": "c", "$db": "t"}, sequences=[("documents", [{}]), ("extras", [{}])])
    assert unknown["code"] == 40415


def test_checksummed_messages_are_checked(store, wire):
    assert wire.msg({"ping": 1, "$db": "admin"}, checksum=True) == {"ok": 1.0}
    body = struct.pack("<I", 1) + b"\x00" + bson.encode({"ping": 1, "$db": "admin"})
    frame = struct.pack("<iiii", 16 + len(body) + 4, 7, 0, OP_MSG) + body
    wire.sock.sendall(frame + struct.pack("<I", crc32c(frame) ^ 1))
    _, _, data = wire.recv()
    assert bson.decode(data[5:])["ok"] == 0.0
    assert wire.closed_by_peer()
    assert Wire(store).msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}


def test_more_to_come_gets_no_reply_but_is_applied(wire):
    assert wire.msg({"insert": "c", "$db": "t", "documents": [{"_id": "quiet"}], "writeConcern": {"w": 0}},
                    flags=2) is None
    assert wire.msg({"count": "c", "$db": "t"}) == {"n": 1, "ok": 1.0}


MALFORMED = [
    # (description, OP_MSG payload after the flag bits)
    ("bad body length", b"\x00" + struct.pack("<i", 1000) + b"\x00" * 8),
    ("unterminated body", b"\x00" + struct.pack("<i", 12) + b"\x10a\x00\x01\x00\x00\x00\x01"),
    ("bad element type", b"\x00" + struct.pack("<i", 12) + b"\x66a\x00\x01\x00\x00\x00\x00"),
    ("string overruns", b"\x00" + struct.pack("<i", 14) + b"\x02a\x00\xff\x00\x00\x00hi\x00\x00"),
    ("no body", b"\x01" + struct.pack("<i", 6) + b"d\x00"),
    ("bad sequence size", b"\x00" + bson.encode({"ping": 1, "$db": "a"}) + b"\x01" + struct.pack("<i", 999) + b"d\x00"),
    ("two bodies", (b"\x00" + bson.encode({"ping": 1, "$db": "a"})) * 2),
]


@pytest.mark.parametrize("what,payload", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_messages_get_an_error_and_the_connection_goes_on(wire, what, payload):
    request_id = wire.send(OP_MSG, struct.pack("<I", 0) + payload)
    reply = wire.reply_to(request_id)
    assert reply["ok"] == 0.0 and reply["code"] in (22, 40413), (what, reply)
    assert wire.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}


def test_deep_nesting_is_refused_without_harm(wire):
    depth = 100000  # far deeper than any recursion could take
    # Level k is int32 length, "\x03a\x00", level k-1, "\x00": 8 bytes more than the level inside it.
    heads = [struct.pack("<i", 5 + 8 * k) + b"\x03a\x00" for k in range(depth, 0, -1)]
    doc = b"".join(heads) + b"\x05\x00\x00\x00\x00" + b"\x00" * depth
    request_id = wire.send(OP_MSG, struct.pack("<I", 0) + b"\x00" + doc)
    reply = wire.reply_to(request_id)
    assert reply["ok"] == 0.0 and "nesting" in reply["errmsg"]
    nested = {"v": 1}
    for _ in range(150):
        nested = {"n": nested}
    assert wire.msg({"insert": "c", "$db": "t", "documents": [nested]})["n"] == 1


FATAL = [
    ("declared length beyond 48 MB", lambda w: w.sock.sendall(struct.pack("<iiii", 48000001, 1, 0, OP_MSG))),
    ("declared length below a header", lambda w: w.sock.sendall(struct.pack("<iiii", 8, 1, 0, OP_MSG))),
    ("legacy OP_INSERT", lambda w: w.send(OP_INSERT, struct.pack("<i", 0) + b"t.c\x00" + bson.encode({}))),
    ("unknown required flag bit", lambda w: w.send(OP_MSG, struct.pack("<I", 1 << 5) + b"\x00" + bson.encode({"ping": 1}))),
    ("unknown section kind", lambda w: w.send(OP_MSG, struct.pack("<I", 0) + b"\x07" + bson.encode({"ping": 1}))),
]


@pytest.mark.parametrize("what,attack", FATAL, ids=[f[0] for f in FATAL])
def test_framing_faults_close_only_that_connection(store, what, attack):
    bystander = Wire(store)
    assert bystander.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}
    victim = Wire(store)
    attack(victim)
    try:
        victim.sock.settimeout(5)
        while victim.sock.recv(65536):  # an error reply may come first
            pass
    except ConnectionResetError:
        pass
    assert bystander.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}
    assert Wire(store).msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}
    assert store.proc.alive()


def test_a_huge_message_within_the_limit_is_read_and_answered(wire):
    docs = [{"_id": i, "blob": b"\x00" * (1 << 20)} for i in range(40)]  # 40 MiB in one insert
    assert wire.msg({"insert": "big", "$db": "t"}, sequences=[("documents", docs)])["n"] == 40
    reply = wire.msg({"find": "big", "$db": "t", "filter": {}, "batchSize": 40})
    assert len(reply["cursor"]["firstBatch"]) == 15  # batches stop near 16 MiB
    assert reply["cursor"]["id"] != 0


FUZZ_SEEDS = [
    {"insert": "c", "$db": "t", "documents": [{"a": 1, "b": [1, {"c": "x"}], "d": {"e": 2.5}}]},
    {"find": "c", "$db": "t", "filter": {"a": {"$in": [1, 2]}, "b.c": "x"}, "sort": {"a": -1}, "projection": {"b": 1}},
    {"update": "c", "$db": "t", "updates": [{"q": {"a": 1}, "u": {"$set": {"d.e": 3}, "$inc": {"n": 1}}, "upsert": True}]},
    {"delete": "c", "$db": "t", "deletes": [{"q": {"a": {"$gt": 5}}, "limit": 0}]},
    {"createIndexes": "c", "$db": "t", "indexes": [{"key": {"a": 1, "b.c": 1}, "name": "x"}]},
    {"aggregate": "c", "$db": "t", "pipeline": [{"$match": {"a": 1}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}],
     "cursor": {}},
]


def test_mutated_commands_never_bring_the_server_down(store):
    """Commands with random bytes changed: each gets an answer or a closed connection."""
    rng = random.Random(7)
    wire = Wire(store)
    lenient = bson.CodecOptions(unicode_decode_error_handler="replace")  # stored strings may be mangled too
    for _ in range(3000):
        raw = bytearray(bson.encode(rng.choice(FUZZ_SEEDS)))
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(raw))
            raw[pos] = rng.randrange(256) if rng.random() < 0.7 else raw[pos] ^ (1 << rng.randrange(8))
        try:
            request_id = wire.send(OP_MSG, struct.pack("<I", 0) + b"\x00" + bytes(raw))
            reply = wire.reply_to(request_id, lenient)
            assert "ok" in reply
        except (ConnectionError, OSError):
            wire = Wire(store)
    assert wire.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}
    assert store.proc.alive()


def test_error_messages_quoting_bad_utf8_stay_decodable(wire):
    raw = bson.encode({"find": "c", "$db": "t", "filter": {"a": {"$Z": 1}}}).replace(b"$Z", b"$\xff")
    reply = wire.reply_to(wire.send(OP_MSG, struct.pack("<I", 0) + b"\x00" + raw))  # strict decoding
    assert reply["code"] == 2 and reply["errmsg"] == "unknown operator: $\\xFF"


def test_missing_db_and_unknown_commands(wire):
    assert wire.msg({"ping": 1})["code"] == 40571
    reply = wire.msg({"frobnicate": 1, "$db": "admin"})
    assert (reply["code"], reply["errmsg"], reply["codeName"]) == (59, "no such command: 'frobnicate'", "CommandNotFound")
    assert wire.msg({"Ping": 1, "$db": "admin"})["code"] == 59  # names are case-sensitive


def test_many_connections_at_once(store):
    errors = []

    def client(n):
        try:
            w = Wire(store)
            for i in range(10):
                assert w.msg({"insert": "conc", "$db": "t", "documents": [{"c": n, "i": i}]})["n"] == 1
                assert w.msg({"count": "conc", "$db": "t", "query": {"c": n}})["n"] == i + 1
            w.close()
        except Exception as e:  # reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(120)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert Wire(store).msg({"count": "conc", "$db": "t"})["n"] == 1200


def frame(request_id, doc):
    payload = struct.pack("<I", 0) + b"\x00" + bson.encode(doc)
    return struct.pack("<iiii", 16 + len(payload), request_id, 0, OP_MSG) + payload


# Where the bytes of three messages sent back to back are cut into writes:
# each message may come with part or all of the next one, its head split or not.
CUTS = [
    ("all in one write", lambda n: []),
    ("one byte of the next message", lambda n: [n + 1]),
    ("a head split after 15 bytes", lambda n: [n + 15]),
    ("the next head whole, its body not", lambda n: [n + 16, n + 20]),
    ("cut inside the first body", lambda n: [n // 2, n + 3]),
    ("byte by byte", lambda n: list(range(1, 3 * n))),
]


@pytest.mark.parametrize("what,cuts", CUTS, ids=[c[0] for c in CUTS])
def test_messages_sent_back_to_back_are_each_answered_in_order(wire, what, cuts):
    docs = [{"insert": "seq", "$db": "t", "documents": [{"_id": k, "k": k}]} for k in range(2)]
    docs.append({"find": "seq", "$db": "t", "filter": {}, "sort": {"k": 1}})
    frames = [frame(500 + k, d) for k, d in enumerate(docs)]
    data = b"".join(frames)
    n = len(frames[0])
    bounds = [0] + sorted(c for c in set(cuts(n)) if 0 < c < len(data)) + [len(data)]
    wire.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for lo, hi in zip(bounds, bounds[1:]):
        wire.sock.sendall(data[lo:hi])
    assert wire.reply_to(500)["n"] == 1
    assert wire.reply_to(501)["n"] == 1
    batch = wire.reply_to(502)["cursor"]["firstBatch"]
    assert [d["k"] for d in batch] == [0, 1]
    assert wire.msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}  # nothing left over


def test_a_framing_fault_behind_a_good_message_in_one_write(store, wire):
    wire.sock.sendall(frame(600, {"ping": 1, "$db": "admin"}) + struct.pack("<iiii", 8, 601, 0, OP_MSG))
    assert wire.reply_to(600) == {"ok": 1.0}
    assert wire.closed_by_peer()
    store.proc.wait_for(r"message length 8 is invalid", stream="stderr")
    assert Wire(store).msg({"ping": 1, "$db": "admin"}) == {"ok": 1.0}


def test_the_start_of_a_next_message_read_with_one_has_the_message_deadline(procs):
    store = start_docstore(procs, extra=["--idleSeconds", "60", "--messageSeconds", "1"])
    w = Wire(store)
    ping = {"ping": 1, "$db": "admin"}
    w.sock.sendall(frame(700, ping) + frame(701, ping)[:5])
    assert w.reply_to(700) == {"ok": 1.0}
    assert w.closed_by_peer()
    store.proc.wait_for(r"message not complete within 1 s; closing", stream="stderr")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_an_answer_waiting_for_a_half_closed_peer_is_sent_whole_without_spinning(store, wire):
    # 14 MiB: more than the socket buffers of both ends hold
    docs = [{"_id": i, "blob": b"\x01" * (1 << 20)} for i in range(14)]
    assert wire.msg({"insert": "big", "$db": "t"}, sequences=[("documents", docs)])["n"] == 14
    request_id = wire.send(OP_MSG, struct.pack("<I", 0) + b"\x00" + bson.encode(
        {"find": "big", "$db": "t", "filter": {}, "batchSize": 14}))
    wire.sock.shutdown(socket.SHUT_WR)  # the peer sends no more, but reads on
    time.sleep(0.3)  # the answer stalls on the full socket
    before = cpu_seconds(store.proc.popen.pid)
    time.sleep(1.0)
    assert cpu_seconds(store.proc.popen.pid) - before < 0.5
    length, _, response_to, _ = struct.unpack("<iiii", wire.recv_exact(16))
    body, got = bytearray(length - 16), 0
    while got < len(body):
        n = wire.sock.recv_into(memoryview(body)[got:])
        assert n > 0
        got += n
    assert response_to == request_id
    assert len(bson.decode(bytes(body[5:]))["cursor"]["firstBatch"]) == 14
