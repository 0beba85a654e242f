#!/usr/bin/python3
"""What survives an orderly stop under load: 20 slow requests and 10 WebSockets in flight when
the stop signal comes.

For each server in turn (frontd with `drain`, frontd without it, nginx with its graceful stop,
SIGQUIT), in front of one back-end in this process: opens the slow requests (the back-end holds
each reply until a second after the signal) and the WebSockets (the back-end echoes), sends
the signal, then reads every reply and sends one message through every WebSocket and closes
it. A request survives when its whole reply comes; a WebSocket when its echo and the close
come. Prints one line per server with the time from the signal to its end.

    bench/stop_under_load.py [--binary build/frontd] [--drain 30]
"""
import argparse
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from peers import nginx_main
from server_process import free_port, wait_listening

ROOT = pathlib.Path(__file__).resolve().parents[1]
SLOW, SOCKETS = 20, 10
TIMEOUT = 10.0
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
HANDSHAKE = (b"GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
             b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             b"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\n\r\n")
SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
MESSAGE = b"\x81\x85\x01\x02\x03\x04" + bytes(a ^ b for a, b in zip(b"hello", b"\x01\x02\x03\x04\x01"))
ECHO = b"\x81\x05hello"
CLOSE = b"\x88\x80\x01\x02\x03\x04"


class Backend:
    """Holds /slow replies until released; answers an upgrade with 101, then echoes frames
    unmasked until the close."""

    def __init__(self):
        self.release = threading.Event()
        self.arrived = threading.Semaphore(0)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            conn.settimeout(60)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.arrived.release()
            if b"GET /ws " not in head:
                self.release.wait(60)
                conn.sendall(OK)
                return
            conn.sendall(SWITCH)
            while True:
                frame = conn.recv(4096)
                if not frame:
                    return
                opcode = frame[0] & 0x0F
                payload = bytes(b ^ frame[2 + i % 4] for i, b in enumerate(frame[6:]))
                conn.sendall(bytes([0x80 | opcode, len(payload)]) + payload)
                if opcode == 8:
                    return


def read_all(s, want):
    s.settimeout(TIMEOUT)
    got = b""
    try:
        while len(got) < len(want):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


def measure(name, start, stop_signal, backend):
    proc, port = start()
    slow, sockets = [], []
    for _ in range(SLOW):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(b"GET /slow HTTP/1.1\r\nHost: app.test\r\n\r\n")
        slow.append(s)
    for _ in range(SOCKETS):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(HANDSHAKE)
        sockets.append(s)
    for _ in range(SLOW + SOCKETS):
        if not backend.arrived.acquire(timeout=TIMEOUT):
            sys.exit(name + ": the back-end did not get every request")
    for s in sockets:
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
    began = time.monotonic()
    end = {}
    waiter = threading.Thread(target=lambda: end.update(status=proc.wait(), at=time.monotonic()))
    proc.send_signal(stop_signal)
    waiter.start()
    time.sleep(1)
    backend.release.set()
    requests = sum(read_all(s, b"\r\n\r\nok").endswith(b"\r\n\r\nok") for s in slow)
    tunnels = 0
    for s in sockets:
        try:
            s.sendall(MESSAGE)
            if read_all(s, ECHO) == ECHO:
                s.sendall(CLOSE)
                tunnels += read_all(s, b"\x88\x00") == b"\x88\x00"
        except OSError:
            pass
    waiter.join(timeout=40)
    if end:
        ended = "ended %.1f s after the signal, status %d" % (end["at"] - began, end["status"])
    else:
        proc.kill()
        waiter.join()
        ended = "still running 40 s after the signal"
    for s in slow + sockets:
        s.close()
    backend.release.clear()
    print("%-30s %2d of %d slow requests, %2d of %d WebSockets survived; %s" %
          (name, requests, SLOW, tunnels, SOCKETS, ended), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build" / "frontd"))
    parser.add_argument("--drain", type=int, default=30)
    args = parser.parse_args()
    backend = Backend()
    work = pathlib.Path(tempfile.mkdtemp(prefix="stop_under_load."))
    os.chmod(work, 0o755)
    routes = "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d\n" % backend.port

    def frontd(drain):
        def start():
            config = work / "frontd.yaml"
            config.write_text(("drain: %d\n" % drain if drain is not None else "") + routes)
            port = free_port()
            proc = subprocess.Popen([args.binary, "-p", str(port), "-f", str(config)],
                                    stderr=open(work / "frontd.log", "ab"))
            wait_listening(port, proc)
            return proc, port
        return start

    def nginx():
        port = free_port()
        (work / "tmp").mkdir(exist_ok=True)
        config = work / "nginx.conf"
        config.write_text(nginx_main(work, "nginx", 1, 1024) + f"""
http {{
  access_log off;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://127.0.0.1:{backend.port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $http_connection;
      proxy_buffering off;
      proxy_read_timeout 300s;
    }}
  }}
}}
""")
        proc = subprocess.Popen(["nginx", "-c", str(config), "-g", "daemon off;"])
        wait_listening(port, proc)
        return proc, port

    measure("frontd, drain: %d (SIGTERM)" % args.drain, frontd(args.drain), signal.SIGTERM,
            backend)
    measure("frontd, no drain (SIGTERM)", frontd(None), signal.SIGTERM, backend)
    measure("nginx (SIGQUIT)", nginx, signal.SIGQUIT, backend)


if __name__ == "__main__":
    main()
