#!/usr/bin/python3
"""Resident memory that idle HTTPS keep-alive connections cost the server.

Makes a throwaway certificate, then runs bench/idle_connections.py over TLS with it: COUNT
connections that each complete a TLS handshake, make one keep-alive request, read the reply and
stay open, idle. Use an optimised build: the sanitizers multiply every allocation.

    bench/idle_tls_connections.py [--binary build/frontd_test_server] [--count 10000]
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(HERE.parent / "build" / "frontd_test_server"))
    parser.add_argument("--count", type=int, default=10000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        crt, key = pathlib.Path(work, "cert.pem"), pathlib.Path(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(crt)],
                       check=True, capture_output=True, timeout=30)
        done = subprocess.run([sys.executable, str(HERE / "idle_connections.py"),
                               "--binary", args.binary, "--count", str(args.count),
                               "--tls", str(crt), str(key)], timeout=600)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
