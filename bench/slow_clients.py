#!/usr/bin/python3
"""How many silent and half-header clients a frontd still holds after a while.

Starts frontd (build/frontd by default) on a free loopback port with one domain and, with
--timeouts, the "timeouts" key given (YAML flow mapping, e.g. "{header: 10, idle: 10}"); opens
COUNT connections that send nothing and COUNT that send half a request head, then watches them
for SECONDS and prints how many frontd has closed and when the last one went.

    bench/slow_clients.py [--binary build/frontd] [--count 100] [--seconds 15]
                          [--timeouts "{header: 10, idle: 10}"]
"""
import argparse
import pathlib
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

from server_process import free_port, wait_listening

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "frontd"))
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--timeouts", help="the value of the timeouts key")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.count + 100
    if hard < need:
        sys.exit("open-file limit %d is below the %d needed" % (hard, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    port = free_port()
    with tempfile.NamedTemporaryFile("w", suffix=".yaml") as cfg:
        cfg.write("domains: {.test: {app: {to: http://127.0.0.1:9/}}}\n")
        if args.timeouts:
            cfg.write("timeouts: %s\n" % args.timeouts)
        cfg.flush()
        server = subprocess.Popen([args.binary, "-p", str(port), "-f", cfg.name],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        clients = []
        try:
            wait_listening(port, server)
            watch = selectors.DefaultSelector()
            for kind in ("silent", "half-header"):
                for _ in range(args.count):
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    if kind == "half-header":
                        s.sendall(b"GET / HTTP/1.1\r\nHost: app.test\r\n")
                    s.setblocking(False)
                    watch.register(s, selectors.EVENT_READ, kind)
                    clients.append(s)
            began = time.monotonic()
            closed = {"silent": 0, "half-header": 0}
            last = None
            while time.monotonic() - began < args.seconds and sum(closed.values()) < len(clients):
                for key, _ in watch.select(timeout=0.1):
                    try:
                        data = key.fileobj.recv(65536)
                    except ConnectionResetError:
                        data = b""
                    if data:
                        continue  # a 408 before the close
                    watch.unregister(key.fileobj)
                    closed[key.data] += 1
                    last = time.monotonic() - began
            print("timeouts: %s" % (args.timeouts or "(none)"))
            for kind, n in closed.items():
                print("%s clients closed by frontd within %.0f s: %d of %d"
                      % (kind, args.seconds, n, args.count))
            if last is not None:
                print("the last close came after %.1f s" % last)
        finally:
            for s in clients:
                s.close()
            server.terminate()
            server.wait(timeout=5)


if __name__ == "__main__":
    main()
