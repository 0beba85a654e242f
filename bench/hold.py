"""Connections that bench/run holds open against a proxy to weigh them: idle keep-alive
connections, idle HTTP/2 connections over TLS and open WebSocket tunnels, each having carried
one exchange first. Also the proxy's processes: their resident set and CPU time from /proc."""
import os
import socket
import ssl

import h2.config
import h2.connection
import h2.events

from server_process import settle, tree

TIMEOUT = 10.0
WARM_UP = 200


def cpu_seconds(pid):
    """User and system time of the process tree so far."""
    ticks = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def read_reply(s, buffered=b""):
    """Reads one HTTP/1.1 reply with a Content-Length; returns its head."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed: %r" % data[:200])
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("reply cut short")
        body += chunk
    return head


def keepalive(port):
    """A connection that has made one proxied GET and read its reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    head = read_reply(s)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("not 200: %r" % head[:200])
    return s


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    return context


def h2_tls(port, context):
    """An HTTP/2 connection over TLS that has made one proxied GET and read its reply."""
    s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT),
                            server_hostname="localhost")
    if s.selected_alpn_protocol() != "h2":
        raise RuntimeError("no h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "https"),
                          (":authority", "127.0.0.1:%d" % port), (":path", "/small")],
                      end_stream=True)
    s.sendall(conn.data_to_send())
    done = False
    while not done:
        data = s.recv(65536)
        if not data:
            raise RuntimeError("connection closed")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            done = done or isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset))
        s.sendall(conn.data_to_send())
    return (s, conn)


def tunnel(port):
    """A WebSocket tunnel to the echo back-end that has carried one message each way."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(b"GET /echo HTTP/1.1\r\nHost: tunnel.test\r\nConnection: Upgrade\r\n"
              b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: %r" % got)
        got += chunk
    if not got.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError("no switch: %r" % got[:200])
    got = got.partition(b"\r\n\r\n")[2]
    s.sendall(b"ping")
    while len(got) < 4:
        chunk = s.recv(64)
        if not chunk:
            raise RuntimeError("tunnel closed")
        got += chunk
    return s


def bytes_per_connection(pid, open_one, count):
    """Warms up, then holds count connections from open_one(); the growth of pid's resident
    set divided by count. Everything is closed again before it returns."""
    held = []
    try:
        held = [open_one() for _ in range(WARM_UP)]
        before = settle(pid)
        held += [open_one() for _ in range(count)]
        after = settle(pid)
        return (after - before) * 1024 / count
    finally:
        for h in held:
            (h[0] if isinstance(h, tuple) else h).close()
