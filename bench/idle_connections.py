#!/usr/bin/python3
"""Resident memory that idle keep-alive connections cost the server.

Starts the server (frontd_test_server by default: the HTTP server alone) on a free loopback
port, warms it up, then opens COUNT connections that each make one keep-alive request, read the
reply and stay open, idle. Prints the server's resident set before and after and the difference
per connection. With --takeover each connection is instead taken over by the handler and echoes
one message, as a tunnel's client side would: what the HTTP/1.x server keeps for a tunnel.
Use an optimised build: the sanitizers multiply every allocation.

    bench/idle_connections.py [--binary build/frontd_test_server] [--count 10000] [--tls CRT KEY]
                              [--takeover] [--limits SECONDS]

--limits gives the connections handshake, header and idle limits (long enough not to fire):
what the timer that keeps them costs.
"""
import argparse
import pathlib
import resource
import socket
import ssl
import subprocess
import sys
import time

from server_process import free_port, settle, wait_listening

ROOT = pathlib.Path(__file__).resolve().parents[1]
WARM_UP = 200
TIMEOUT = 5.0


def idle_connection(port, tls, takeover=False):
    """A connection that has made one keep-alive request and read its whole reply; with
    takeover, one that the handler has taken over (frontd_test_server's /takeover echoes on
    it) and that has echoed one message."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    if tls:
        s = tls.wrap_socket(s, server_hostname="localhost")
    if takeover:
        s.sendall(b"GET /takeover HTTP/1.1\r\nHost: bench\r\n\r\nping")
        end = b"\r\n\r\nping"
    else:
        s.sendall(b"GET /fixed HTTP/1.1\r\nHost: bench\r\n\r\n")
        end = b"\r\n\r\nhello\n"
    reply = b""
    while not reply.endswith(end):
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: %r" % reply)
        reply += chunk
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "frontd_test_server"))
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--tls", nargs=2, metavar=("CRT", "KEY"))
    parser.add_argument("--takeover", action="store_true",
                        help="connections taken over by the handler (tunnels), not kept alive")
    parser.add_argument("--limits", type=int, metavar="SECONDS",
                        help="time limits on the connections (frontd_test_server -limits)")
    args = parser.parse_args()

    # Both ends need a descriptor per connection; the server inherits the raised limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.count + WARM_UP + 100
    if hard < need:
        sys.exit("open-file limit %d is below the %d needed" % (hard, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    port = free_port()
    argv = [args.binary, "-p", str(port)]
    if args.limits:
        argv += ["-limits", str(args.limits)]
    tls = None
    if args.tls:
        argv += ["-crt", args.tls[0], "-key", args.tls[1]]
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    conns = []
    try:
        wait_listening(port, server)
        conns = [idle_connection(port, tls, args.takeover) for _ in range(WARM_UP)]
        before = settle(server.pid)
        started = time.monotonic()
        conns += [idle_connection(port, tls, args.takeover) for _ in range(args.count)]
        after = settle(server.pid)
        per = (after - before) * 1024 / args.count
        print("%s%d idle %s connections%s in %.1f s" %
              ("TLS: " if tls else "", args.count, "taken-over" if args.takeover else "keep-alive",
               " with %d s limits" % args.limits if args.limits else "",
               time.monotonic() - started))
        print("server resident set: %d KiB before, %d KiB after" % (before, after))
        print("per connection: %.0f bytes" % per)
    finally:
        for c in conns:
            c.close()
        server.terminate()
        server.wait(timeout=5)


if __name__ == "__main__":
    main()
