"""A scripted back-end for black-box tests: records the exact bytes of every request it gets and
answers as the test's script says.

A script is a function script(conn, request) that writes the reply on the socket conn; the
connection is closed when it returns. Every wait is bounded.
"""
import base64
import hashlib
import queue
import socket
import struct
import threading


class Request:
    """One request as the back-end read it."""

    def __init__(self, head, body, raw):
        self.raw = raw                      # head and body bytes exactly as received
        lines = head.decode("latin-1").split("\r\n")
        self.line = lines[0]                # "GET /api/x HTTP/1.1"
        self.fields = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:] if l]
        self.body = body                    # decoded from chunks where chunked
        self.trailer = []                   # trailer fields of a chunked body

    def get(self, name):
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        return values[0] if values else None


def read_until(conn, buf, marker, timeout):
    conn.settimeout(timeout)
    while marker not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("connection closed before %r" % marker)
        buf += chunk
    return buf


def read_exactly(conn, buf, n, timeout):
    conn.settimeout(timeout)
    while len(buf) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("connection closed %d bytes short" % (n - len(buf)))
        buf += chunk
    return buf


def read_line(conn, buf, timeout):
    line, _, rest = read_until(conn, buf, b"\r\n", timeout).partition(b"\r\n")
    return line, rest


def read_request(conn, timeout=10.0):
    """Reads one request head and its body (declared length or chunked); returns
    (Request, bytes read past it)."""
    buf = read_until(conn, b"", b"\r\n\r\n", timeout)
    head, _, rest = buf.partition(b"\r\n\r\n")
    request = Request(head, b"", head + b"\r\n\r\n")
    return request, read_body(conn, request, rest, timeout)


def read_body(conn, request, rest, timeout=10.0):
    """Reads the body of a request whose head has been read (its raw bytes hold the head), with
    `rest` the bytes read past the head; fills in its body, trailer and raw bytes and returns
    the bytes read past it."""
    raw = request.raw
    length = request.get("Content-Length")
    if request.get("Transfer-Encoding") == "chunked":
        while True:
            size_line, rest = read_line(conn, rest, timeout)
            raw += size_line + b"\r\n"
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            rest = read_exactly(conn, rest, size + 2, timeout)
            request.body += rest[:size]
            raw += rest[:size + 2]
            rest = rest[size + 2:]
        while True:  # the trailer section, up to its empty line
            line, rest = read_line(conn, rest, timeout)
            raw += line + b"\r\n"
            if not line:
                break
            request.trailer.append(tuple(p.strip() for p in line.decode("latin-1").split(":", 1)))
    elif length is not None:
        rest = read_exactly(conn, rest, int(length), timeout)
        request.body, rest = rest[:int(length)], rest[int(length):]
        raw += request.body
    request.raw = raw
    return rest


class Backend:
    """A listener on a free loopback port whose connections each carry one request, answered by
    `script` (which a test may replace). With `tls`, a server-side ssl.SSLContext, every
    connection begins with the TLS handshake."""

    def __init__(self, script=None, tls=None):
        self.script = script
        self.tls = tls
        self.requests = queue.Queue()
        self.errors = []
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls:
                conn.settimeout(10)
                conn = self.tls.wrap_socket(conn, server_side=True)
            with conn:
                if getattr(self.script, "raw", False):
                    self.script(conn, None)
                    return
                request, rest = read_request(conn)
                request.rest = rest
                self.requests.put(request)
                self.script(conn, request)
        except Exception as e:  # reported by the test through next_request / errors
            self.errors.append(e)

    def forget(self):
        """Drops the requests and errors that earlier tests left."""
        while not self.requests.empty():
            self.requests.get_nowait()
        self.errors.clear()

    def next_request(self, timeout=5.0):
        return self.requests.get(timeout=timeout)

    def close(self):
        self.closing = True
        self.listener.close()


def raw_script(script):
    """Marks a script that reads the request itself: it is called with None for the request."""
    script.raw = True
    return script


def reply(raw):
    """A script that sends raw bytes and closes."""
    def script(conn, request):
        conn.sendall(raw)
    return script


# RFC 6455 framing, enough for text, binary and close frames of any length.

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_accept(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def ws_mask(payload, key):
    n = len(payload)
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def ws_frame(opcode, payload, mask=False):
    head = bytes([0x80 | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = b"\x01\x02\x03\x04"
    return head + key + ws_mask(payload, key)


def ws_read_frame(conn, buf=b"", timeout=5.0):
    """Reads one frame; returns (opcode, unmasked payload, bytes read past it)."""
    buf = read_exactly(conn, buf, 2, timeout)
    opcode, n = buf[0] & 0x0F, buf[1] & 0x7F
    masked = buf[1] & 0x80
    at = 2
    if n == 126:
        buf = read_exactly(conn, buf, 4, timeout)
        n, at = struct.unpack("!H", buf[2:4])[0], 4
    elif n == 127:
        buf = read_exactly(conn, buf, 10, timeout)
        n, at = struct.unpack("!Q", buf[2:10])[0], 10
    key = b""
    if masked:
        buf = read_exactly(conn, buf, at + 4, timeout)
        key, at = buf[at:at + 4], at + 4
    buf = read_exactly(conn, buf, at + n, timeout)
    payload = buf[at:at + n]
    if masked:
        payload = ws_mask(payload, key)
    return opcode, payload, buf[at + n:]


# The client side of HTTP/1.1, for tests that keep a connection open or read a reply in pieces.

class Reply:
    def __init__(self, head):
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        self.fields = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:] if l]
        self.body = b""
        self.trailer = []

    def get(self, name):
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        return values[0] if values else None

    def fields_without_date(self):
        return sorted(f for f in self.fields if f[0] != "Date")


def read_head(conn, buf=b"", timeout=5.0):
    """Reads one reply head; returns (Reply, bytes read past it)."""
    head, _, rest = read_until(conn, buf, b"\r\n\r\n", timeout).partition(b"\r\n\r\n")
    return Reply(head), rest


def read_reply(conn, buf=b"", timeout=5.0, head_request=False):
    """Reads one final reply with its body (declared length, chunked with trailers, or up to the
    close); returns (Reply, bytes read past it)."""
    reply, rest = read_head(conn, buf, timeout)
    code = int(reply.status.split()[1])
    if head_request or code in (204, 304) or code < 200:
        return reply, rest
    if reply.get("Transfer-Encoding") == "chunked":
        while True:
            size_line, rest = read_line(conn, rest, timeout)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            rest = read_exactly(conn, rest, size + 2, timeout)
            reply.body += rest[:size]
            rest = rest[size + 2:]
        while True:
            line, rest = read_line(conn, rest, timeout)
            if not line:
                break
            reply.trailer.append(tuple(p.strip() for p in line.decode("latin-1").split(":", 1)))
    elif reply.get("Content-Length") is not None:
        n = int(reply.get("Content-Length"))
        rest = read_exactly(conn, rest, n, timeout)
        reply.body, rest = rest[:n], rest[n:]
    else:
        reply.body, rest = read_to_close(conn, rest, timeout), b""
    return reply, rest


def read_to_close(conn, buf=b"", timeout=5.0):
    conn.settimeout(timeout)
    while True:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            return buf
        if not chunk:
            return buf
        buf += chunk

