"""A raw connection to docstore: OP_MSG and OP_QUERY framed by hand.

For requests a driver refuses to build, and for framing faults no driver makes.
"""
import socket
import struct

import bson

OP_REPLY, OP_INSERT, OP_QUERY, OP_MSG = 1, 2002, 2004, 2013


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


class Wire:
    """One raw connection to docstore."""

    def __init__(self, store):
        self.sock = socket.create_connection(("127.0.0.1", store.port), timeout=10)
        self.next_id = 100

    def close(self):
        self.sock.close()

    def send(self, opcode, payload, request_id=None):
        request_id = request_id or self.next_id
        self.next_id += 1
        self.sock.sendall(struct.pack("<iiii", 16 + len(payload), request_id, 0, opcode) + payload)
        return request_id

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed by docstore")
            data += chunk
        return data

    def recv(self):
        """(responseTo, opcode, body) of the next reply."""
        length, _, response_to, opcode = struct.unpack("<iiii", self.recv_exact(16))
        return response_to, opcode, self.recv_exact(length - 16)

    def closed_by_peer(self):
        try:
            self.sock.settimeout(5)
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def msg(self, body, sequences=(), flags=0, checksum=False):
        """Sends an OP_MSG and returns the decoded reply document (None when no reply is due)."""
        payload = b"\x00" + bson.encode(body)
        for ident, docs in sequences:
            inner = ident.encode() + b"\x00" + b"".join(bson.encode(d) for d in docs)
            payload += b"\x01" + struct.pack("<i", 4 + len(inner)) + inner
        if checksum:
            flags |= 1
        head = struct.pack("<I", flags) + payload
        if checksum:
            request_id = self.next_id
            self.next_id += 1
            frame = struct.pack("<iiii", 16 + len(head) + 4, request_id, 0, OP_MSG) + head
            self.sock.sendall(frame + struct.pack("<I", crc32c(frame)))
        else:
            request_id = self.send(OP_MSG, head)
        if flags & 2:
            return None
        return self.reply_to(request_id)

    def reply_to(self, request_id, codec_options=bson.DEFAULT_CODEC_OPTIONS):
        response_to, opcode, data = self.recv()
        assert response_to == request_id and opcode == OP_MSG
        flags, kind = struct.unpack("<IB", data[:5])
        assert (flags, kind) == (0, 0)
        return bson.decode(data[5:], codec_options=codec_options)

    def query(self, ns, doc):
        payload = struct.pack("<i", 0) + ns.encode() + b"\x00" + struct.pack("<ii", 0, -1) + bson.encode(doc)
        request_id = self.send(OP_QUERY, payload)
        response_to, opcode, data = self.recv()
        assert (response_to, opcode) == (request_id, OP_REPLY)
        flags, cursor_id, start, count = struct.unpack("<iqii", data[:20])
        assert (cursor_id, start, count) == (0, 0, 1)
        return flags, bson.decode(data[20:])


class CommandTap:
    """A relay between a client and docstore that passes every byte on unchanged and keeps the
    command documents (section 0 of each OP_MSG) the client sends, for a test to read what a
    program really asked. Point the program at `address`; close() stops it."""

    def __init__(self, store):
        import threading

        self.store = store
        self.host = store.host
        self.commands = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def client(self, **kw):
        return self.store.client(**kw)

    def taken(self):
        """The commands kept since the last call, oldest first."""
        with self._lock:
            out, self.commands = self.commands, []
        return out

    def close(self):
        self._listener.close()

    def _accept(self):
        import threading

        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.store.port), timeout=60)
            for source, sink, keep in ((client, server, True), (server, client, False)):
                t = threading.Thread(target=self._relay, args=(source, sink, keep), daemon=True)
                t.start()

    def _relay(self, source, sink, keep):
        pending = b""
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                sink.sendall(data)
                if not keep:
                    continue
                pending += data
                while len(pending) >= 16:
                    length, _, _, opcode = struct.unpack("<iiii", pending[:16])
                    if len(pending) < length:
                        break
                    frame, pending = pending[:length], pending[length:]
                    if opcode == OP_MSG and frame[20] == 0:
                        size = struct.unpack("<i", frame[21:25])[0]
                        with self._lock:
                            self.commands.append(bson.decode(frame[21:21 + size]))
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            source.close()
