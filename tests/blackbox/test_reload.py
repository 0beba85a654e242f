"""Reloading on SIGHUP, which the reload key asks for: a valid file and certificate serve the
connections and requests that begin from then on, requests in flight finish on what they began
with, a broken file or certificate keeps the running configuration and logs why, and a changed
port is logged as ignored. Without the key SIGHUP ends the process (test_drain.py)."""
import shutil
import signal
import socket
import ssl
import subprocess
import threading

import pytest

from backend import Backend, read_reply
from conftest import Frontd, free_port, messages
from forwarding import LogMark

BOUND = 20  # seconds, every wait
RELOADED = "reload: configuration reloaded"
KEPT = "reload: kept the configuration in use: "


def answering(body, gate=None):
    """A back-end script that answers with body, once gate (when given) is open."""
    def script(conn, request):
        if gate is not None and request.line.startswith("GET /slow "):
            gate.wait(BOUND)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    return script


@pytest.fixture
def backends():
    gate = threading.Event()
    old, new = Backend(answering(b"old", gate)), Backend(answering(b"new"))
    yield old, new, gate
    gate.set()
    old.close()
    new.close()


def config(backend_port, extra=""):
    return "reload: yes\n%sdomains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d\n" % (
        extra, backend_port)


def get(s, path="/"):
    s.sendall(b"GET %s HTTP/1.1\r\nHost: app.test\r\n\r\n" % path.encode())
    reply, _ = read_reply(s, timeout=BOUND)
    return reply.body


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=BOUND)


def reload(proc, config_text, needle):
    """Writes the file, sends SIGHUP and waits for the log line; gives the log from the
    signal on."""
    mark = LogMark(proc)
    proc.write_config(config_text)
    proc.proc.send_signal(signal.SIGHUP)
    mark.wait(needle, timeout=BOUND)
    return proc.log()[mark.at:]


def test_a_changed_endpoint_serves_new_requests_while_those_in_flight_finish(tmp_path, backends):
    old, new, gate = backends
    proc = Frontd(tmp_path).start(config(old.port))
    kept_alive = connect(proc.port)
    assert get(kept_alive) == b"old"
    in_flight = connect(proc.port)
    in_flight.sendall(b"GET /slow HTTP/1.1\r\nHost: app.test\r\n\r\n")
    old.next_request(timeout=BOUND)
    old.next_request(timeout=BOUND)

    assert messages(reload(proc, config(new.port), RELOADED)) == [RELOADED]
    assert get(kept_alive) == b"new"
    with connect(proc.port) as fresh:
        assert get(fresh) == b"new"
    gate.set()
    reply, _ = read_reply(in_flight, timeout=BOUND)
    assert (reply.status, reply.body) == ("HTTP/1.1 200 OK", b"old")
    assert old.requests.empty()


BROKEN = [
    ("domains:\n  .test:\n    app:\n      to: [x]\n",
     "yaml: unmarshal errors:\n\t  line 4: cannot unmarshal !!seq into string"),
    ("reload: yes\nport: '80'\ndrain: -1\ndomains: {.test: {app: {to: x}}}\n",
     "yaml: unmarshal errors:\n\t  line 2: cannot unmarshal !!str `80` into int\n"
     "\t  line 3: cannot unmarshal !!int `-1` into uint32"),
    ("domains:\n  .test:\n  app: x\n y", "yaml: line 3: did not find expected key"),
    ("reload: yes\n", "no domains configured"),
    ("cert: {crt: /nonexistent/site.pem}\ndomains: {.test: {app: {to: x}}}\n",
     "open /nonexistent/site.pem: no such file or directory"),
]


def test_a_broken_file_keeps_the_configuration_in_use(tmp_path, backends):
    old, new, _ = backends
    proc = Frontd(tmp_path).start(config(old.port))
    for text, error in BROKEN:
        record = reload(proc, text, KEPT)
        assert record.endswith(KEPT + error + "\n"), text
        with connect(proc.port) as s:
            assert get(s) == b"old", text
    reload(proc, config(new.port), RELOADED)
    with connect(proc.port) as s:
        assert get(s) == b"new"


def test_a_changed_port_drain_or_reload_is_ignored(tmp_path, backends):
    old, new, _ = backends
    proc = Frontd(tmp_path).start(config(old.port))
    other = free_port()
    line = messages(reload(proc, "port: %d\ndrain: 5\n" % other + config(new.port)[12:],
                           RELOADED))[0]
    assert line == (RELOADED + "; port %d ignored: the listener stays on :%d; drain and reload "
                    "ignored: they keep their values from the start" % (other, proc.port))
    with pytest.raises(ConnectionRefusedError):
        connect(other)
    with connect(proc.port) as s:
        assert get(s) == b"new"
    # The file now says no reload, and no drain: SIGHUP still reloads, SIGTERM ends at once.
    reload(proc, config(old.port), RELOADED)
    with connect(proc.port) as s:
        assert get(s) == b"old"
    proc.proc.send_signal(signal.SIGTERM)
    assert proc.proc.wait(timeout=BOUND) == -signal.SIGTERM


def issue_certificate(certs, directory, name):
    """A new certificate for localhost from the test CA, as server.pem and server.key in
    directory; gives its DER form."""
    def ossl(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost/O=" + name)
    ossl("x509", "-req", "-in", "server.csr", "-CA", certs["ca"], "-CAkey",
         certs["dir"] + "/ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "30",
         "-extfile", certs["dir"] + "/ext.cnf")
    ossl("x509", "-in", "server.pem", "-outform", "DER", "-out", "server.der")
    return (directory / "server.der").read_bytes()


def test_a_new_certificate_is_presented_to_new_connections(tmp_path, backends, certs):
    old, _, _ = backends
    files = tmp_path / "tls"
    files.mkdir()
    shutil.copy(certs["crt"], files / "server.pem")
    shutil.copy(certs["key"], files / "server.key")
    proc = Frontd(tmp_path).start(config(old.port),
                                  args=["-crt", str(files / "server.pem"),
                                        "-key", str(files / "server.key")])
    context = ssl.create_default_context(cafile=certs["ca"])

    def tls_connect():
        return context.wrap_socket(connect(proc.port), server_hostname="localhost")

    first = tls_connect()
    started_with = first.getpeercert(binary_form=True)
    assert get(first) == b"old"

    (files / "server.pem").write_text("not a certificate\n")
    record = reload(proc, config(old.port), KEPT)
    assert record.endswith(KEPT + "tls: failed to find any PEM data in certificate input\n")
    with tls_connect() as s:
        assert s.getpeercert(binary_form=True) == started_with

    rotated = issue_certificate(certs, files, "rotated")
    assert rotated != started_with
    assert messages(reload(proc, config(old.port), "reload: configuration and")) == \
        ["reload: configuration and certificate reloaded"]
    with tls_connect() as s:
        assert s.getpeercert(binary_form=True) == rotated
        assert get(s) == b"old"
    # The connection made before goes on, with the certificate it began with.
    assert get(first) == b"old"
    first.close()


def test_a_reload_can_turn_https_on(tmp_path, backends, certs):
    old, _, _ = backends
    proc = Frontd(tmp_path).start(config(old.port))
    plain = connect(proc.port)
    assert get(plain) == b"old"
    cert = "cert: {crt: %s, key: %s}\n" % (certs["crt"], certs["key"])
    reload(proc, config(old.port, cert), "reload: configuration and certificate reloaded")
    context = ssl.create_default_context(cafile=certs["ca"])
    with context.wrap_socket(connect(proc.port), server_hostname="localhost") as s:
        assert get(s) == b"old"
    # A connection made before keeps speaking plain HTTP.
    assert get(plain) == b"old"
    plain.close()
