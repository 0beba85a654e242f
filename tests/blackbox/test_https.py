"""The HTTPS listener: TLS versions, ALPN, plain HTTP sent to the TLS port, and the
certificate files at start-up. Against frontd_test_server, and build/frontd where it matters.
"""
import os
import re
import socket
import ssl
import subprocess

import pytest

from conftest import BINARY, exchange

HANDSHAKE_ERROR = re.compile(r"http: TLS handshake error from 127\.0\.0\.1:(\d+): (.*)\n")


@pytest.fixture
def https(test_server, certs):
    return test_server.start("", args=["-crt", certs["crt"], "-key", certs["key"]])


def client_context(certs, alpn=None):
    ctx = ssl.create_default_context(cafile=certs["ca"])
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    return ctx


def read_to_end(s):
    """What the peer sends until it closes."""
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


def tls_get(port, ctx, path=b"/fixed"):
    """One request over TLS; returns (negotiated ALPN, TLS version, raw reply)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.selected_alpn_protocol(), s.version(), read_to_end(s)


@pytest.mark.parametrize("offered,selected", [
    (None, None),
    (["http/1.1"], "http/1.1"),
    (["spdy/3", "http/1.1"], "http/1.1"),
])
def test_alpn_and_requests(https, certs, offered, selected):
    alpn, version, reply = tls_get(https.port, client_context(certs, offered))
    assert alpn == selected
    assert version in ("TLSv1.2", "TLSv1.3")
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\nhello\n")


@pytest.mark.parametrize("offered", [["h2", "http/1.1"], ["http/1.1", "h2"], ["h2"]])
def test_alpn_prefers_h2_in_the_servers_order(https, certs, offered):
    ctx = client_context(certs, offered)
    with socket.create_connection(("127.0.0.1", https.port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert s.selected_alpn_protocol() == "h2"


def test_tls12_is_accepted(https, certs):
    ctx = client_context(certs, ["http/1.1"])
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    assert tls_get(https.port, ctx)[1] == "TLSv1.2"


def test_curl_keep_alive_over_tls(https, certs):
    url = "https://localhost:%d/fixed" % https.port
    done = subprocess.run(["curl", "-sS", "--max-time", "5", "--cacert", certs["ca"], "--http1.1",
                           url, url], capture_output=True, timeout=10)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"hello\nhello\n"
    assert "Re-using existing connection" in subprocess.run(
        ["curl", "-sS", "-v", "--max-time", "5", "--cacert", certs["ca"], "--http1.1", url, url],
        capture_output=True, timeout=10, text=True).stderr


def test_requests_in_records_of_one_segment(https, certs):
    """Three requests, each in a TLS record of its own, reach the server in one send: the later
    ones wait inside the session, not on the socket, when the first has been answered."""
    ctx = client_context(certs, ["http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", https.port), timeout=5) as s:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                s.sendall(outgoing.read())
                incoming.write(s.recv(65536))
        s.sendall(outgoing.read())
        for path in (b"/one", b"/two", b"/three"):
            tls.write(b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        s.sendall(outgoing.read())
        replies = b""
        while replies.count(b"HTTP/1.1 ") < 3:
            try:
                replies += tls.read(65536)
            except ssl.SSLWantReadError:
                data = s.recv(65536)
                assert data, replies
                incoming.write(data)
    assert replies.count(b"HTTP/1.1 200 OK\r\n") == 3, replies


def test_tls11_is_refused(https, certs):
    done = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % https.port, "-tls1_1",
         "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", certs["ca"]],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=10, text=True)
    assert done.returncode != 0
    log = https.wait_log(": unsupported protocol\n")
    # Each line names the client and the reason (the readiness probe's reads "EOF").
    reasons = [m.group(2) for m in HANDSHAKE_ERROR.finditer(log)]
    assert "unsupported protocol" in reasons, log
    # Serving goes on.
    assert tls_get(https.port, client_context(certs))[2].endswith(b"hello\n")


@pytest.mark.parametrize("start", [b"GET / HTTP/1.1", b"HEAD / HTTP/1.0", b"POST /x HTTP/1.1",
                                   b"PUT /x HTTP/1.1", b"OPTIONS * HTTP/1.1"])
def test_plain_http_to_the_tls_port(https, certs, start):
    request = start + b"\r\nHost: localhost\r\n\r\n"
    with socket.create_connection(("127.0.0.1", https.port), timeout=5) as s:
        local_port = s.getsockname()[1]
        s.sendall(request)
        data = read_to_end(s)
    assert data == b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
    https.wait_log("http: TLS handshake error from 127.0.0.1:%d: "
                   "client sent an HTTP request to an HTTPS server\n" % local_port)
    assert tls_get(https.port, client_context(certs))[2].endswith(b"hello\n")


def test_other_bytes_to_the_tls_port(https):
    assert exchange(https.port, b"hello there\r\n\r\n") == b""
    https.wait_log(": tls: first record does not look like a TLS handshake\n")


@pytest.fixture
def pem_files(tmp_path, certs):
    (tmp_path / "empty.pem").write_text("")
    (tmp_path / "garbage.pem").write_text("not pem at all\n")
    (tmp_path / "other.key").write_bytes(subprocess.run(
        ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
        capture_output=True, check=True).stdout)
    return {"empty": str(tmp_path / "empty.pem"), "garbage": str(tmp_path / "garbage.pem"),
            "other": str(tmp_path / "other.key"), "missing": str(tmp_path / "missing.pem"),
            "dir": str(tmp_path), "crt": certs["crt"], "key": certs["key"]}


@pytest.mark.parametrize("crt,key,message", [
    ("crt", "", "open : no such file or directory"),
    ("missing", "key", "open {missing}: no such file or directory"),
    ("dir", "key", "read {dir}: is a directory"),
    ("empty", "key", "tls: failed to find any PEM data in certificate input"),
    ("garbage", "key", "tls: failed to find any PEM data in certificate input"),
    ("crt", "garbage", "tls: failed to find any PEM data in key input"),
    ("key", "key", "tls: failed to find any PEM data in certificate input"),
    ("crt", "other", "tls: private key does not match public key"),
])
def test_bad_certificate_files_end_the_start(test_server, pem_files, crt, key, message):
    path = lambda name: pem_files[name] if name else ""
    status, err = test_server.run(["-p", "0", "-crt", path(crt), "-key", path(key)])
    assert status == 2
    lines = err.split("\n")
    assert lines[0].endswith("listening on :0...")
    assert lines[1] == "panic: " + message.format(**pem_files)


@pytest.mark.skipif(not os.path.exists(BINARY), reason="build/frontd not built")
def test_frontd_binds_before_reading_the_certificate(frontd, certs, tmp_path):
    """With the port taken, the listener's error comes first; with it free, the key's."""
    config = "domains:\n  localhost:\n    app:\n      to: http://127.0.0.1:1\n"
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        status, err = frontd.run(["-p", str(port), "-crt", certs["crt"], "-key", ""], config)
    assert status == 2
    assert "panic: listen tcp :%d: bind: address already in use\n" % port in err

    status, err = frontd.run(["-p", "0", "-crt", certs["crt"]], config)
    assert status == 2
    assert "panic: open : no such file or directory\n" in err
