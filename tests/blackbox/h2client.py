"""A small HTTP/2 client over TLS on Debian's python3-h2, for the black-box tests: several
streams on one connection, each read to its end or its reset; and hand-made frames where the
exact frames matter. Every wait is bounded."""
import socket
import ssl
import struct
import time
from collections import namedtuple

import hpack

import h2.config
import h2.connection
import h2.events
import h2.settings


class Stream:
    def __init__(self):
        self.informational = []  # header lists of 1xx replies, in order
        self.headers = None      # the final reply's header list
        self.data = b""
        self.trailers = None
        self.reset = None        # the RST_STREAM error code
        self.ended = False

    @property
    def done(self):
        return self.ended or self.reset is not None

    @property
    def status(self):
        return int(dict(self.headers)[":status"])

    def fields(self):
        """The final reply's fields less ":status" and "date", sorted."""
        return sorted((n, v) for n, v in self.headers if n not in (":status", "date"))


class PiecewiseTls:
    """TLS over a socket through memory BIOs, so that a test decides how the records' bytes go
    out: with pause set, the next write sends the first half of its bytes, waits pause
    seconds, then sends the rest. Offers what H2Client uses of a socket."""

    def __init__(self, port, ca, timeout):
        ctx = ssl.create_default_context(cafile=ca)
        ctx.set_alpn_protocols(["h2"])
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.pause = None
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                assert time.monotonic() < deadline, "no TLS handshake in time"
                self._flush()
                self._fill()
        self._flush()

    def selected_alpn_protocol(self):
        return self.tls.selected_alpn_protocol()

    def _flush(self):
        out = self.outgoing.read()
        if out:
            self.raw.sendall(out)

    def _fill(self):
        data = self.raw.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()

    def sendall(self, data):
        self.tls.write(data)
        out = self.outgoing.read()
        if self.pause:
            self.raw.sendall(out[:len(out) // 2])
            time.sleep(self.pause)
            out, self.pause = out[len(out) // 2:], None
        self.raw.sendall(out)

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                self._fill()
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def close(self):
        self.raw.close()


class H2Client:
    """With piecewise, the connection's TLS is a PiecewiseTls (self.sock)."""

    def __init__(self, port, ca, timeout=5.0, validate=True, max_header_list_size=None,
                 piecewise=False):
        if piecewise:
            self.sock = PiecewiseTls(port, ca, timeout)
            self.local_port = self.sock.raw.getsockname()[1]
        else:
            ctx = ssl.create_default_context(cafile=ca)
            ctx.set_alpn_protocols(["h2", "http/1.1"])
            raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            self.local_port = raw.getsockname()[1]
            self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.timeout = timeout
        config = h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8",
            validate_outbound_headers=validate, normalize_outbound_headers=validate)
        self.conn = h2.connection.H2Connection(config)
        self.conn.initiate_connection()
        if max_header_list_size is not None:
            # Announced by a second SETTINGS frame; the decoder takes the new limit once the
            # server acknowledges it, which comes before any reply.
            self.conn.update_settings(
                {h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: max_header_list_size})
        self.streams = {}
        self.terminated = None     # GOAWAY's error code
        self.last_stream_id = None  # ... and the last stream it names
        self.ping_acks = []  # the payloads of PING acknowledgements, in order
        self._send()

    def close(self):
        self.sock.close()

    def _send(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def request(self, method, host, path="/", headers=(), body=None, end=True):
        """Opens a stream; a body is sent whole (waiting for window as needed)."""
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "https"), (":authority", host),
                  (":path", path)] + list(headers)
        self.streams[sid] = Stream()
        self.conn.send_headers(sid, fields, end_stream=end and body is None)
        self._send()
        if body is not None:
            self.send_body(sid, body, end=end)
        return sid

    def send_body(self, sid, body, end=True):
        deadline = time.monotonic() + self.timeout
        while body:
            window = min(self.conn.local_flow_control_window(sid),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                assert time.monotonic() < deadline, "no window to send the body"
                self._read_once()
                continue
            self.conn.send_data(sid, body[:window])
            body = body[window:]
            self._send()
        if end:
            self.conn.end_stream(sid)
            self._send()

    def reset(self, sid, code=8):
        self.conn.reset_stream(sid, code)
        self._send()

    def _read_once(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        for event in self.conn.receive_data(data):
            self._on(event)
        self._send()

    def _on(self, event):
        s = self.streams.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.InformationalResponseReceived):
            s.informational.append(event.headers)
        elif isinstance(event, h2.events.ResponseReceived):
            s.headers = event.headers
        elif isinstance(event, h2.events.DataReceived):
            s.data += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            s.trailers = event.headers
        elif isinstance(event, h2.events.StreamEnded):
            s.ended = True
        elif isinstance(event, h2.events.StreamReset):
            s.reset = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event.error_code
            self.last_stream_id = event.last_stream_id
        elif isinstance(event, h2.events.PingAckReceived):
            self.ping_acks.append(event.ping_data)

    def ping(self, payload):
        """Sends a PING and reads until its acknowledgement comes."""
        self.conn.ping(payload)
        self._send()
        self.wait(until=lambda: payload in self.ping_acks)

    def wait(self, *sids, until=None):
        """Reads until every stream in sids is done (or until() holds); returns the streams."""
        deadline = time.monotonic() + self.timeout
        done = until or (lambda: all(self.streams[sid].done for sid in sids))
        while not done():
            assert time.monotonic() < deadline, "streams not done in time"
            assert self.terminated is None, "connection terminated: %r" % self.terminated
            self._read_once()
        return [self.streams[sid] for sid in sids]


# Frame types and error codes of RFC 9113 sections 6 and 7.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
FLOW_CONTROL_ERROR = 3
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

Frame = namedtuple("Frame", "type flags stream payload")


class RawH2:
    """An HTTP/2 connection over TLS that writes and reads frames as given, with no state of its
    own beyond HPACK's."""

    def __init__(self, port, ca, timeout=5.0):
        ctx = ssl.create_default_context(cafile=ca)
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.timeout = timeout
        self.encoder = hpack.Encoder()
        self.buf = b""
        self.sock.sendall(PREFACE)
        self.send(SETTINGS, 0, 0)

    def close(self):
        self.sock.close()

    def send(self, type, flags, stream, payload=b""):
        head = struct.pack("!I", len(payload))[1:] + struct.pack("!BBI", type, flags, stream)
        self.sock.sendall(head + payload)

    def request(self, stream, host, path):
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", host), (":path", path)]
        self.send(HEADERS, END_HEADERS | END_STREAM, stream, self.encoder.encode(fields))

    def read_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        n = int.from_bytes(self.buf[:3], "big")
        type, flags, stream = struct.unpack("!BBI", self.buf[3:9])
        frame = Frame(type, flags, stream & 0x7FFFFFFF, self.buf[9:9 + n])
        self.buf = self.buf[9 + n:]
        return frame

    def read_until(self, type):
        """Reads frames until one of the type comes; returns it."""
        deadline = time.monotonic() + self.timeout
        while True:
            assert time.monotonic() < deadline, "no frame of type %d in time" % type
            frame = self.read_frame()
            if frame.type == type:
                return frame
