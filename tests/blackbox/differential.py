"""frontd's reading of a mutated request, taken from the wire, beside h11's (request_mutations.py).

frontd's verdict: its own 400 (or 431, 501, 505) is a rejection; a request that reaches the
back-end is an acceptance, with the method and the body the back-end got; a reply of frontd's
own that is no refusal (a 404 for a target that names another host) is an acceptance without a
body to compare; no reply within the wait means frontd waits for more input. The back-end reads
what frontd forwards with h11 too, so every forwarded request must also be one that h11 takes.
"""
import re
import socket
import threading
import time

import h11

from backend import Backend, raw_script, read_head
from request_mutations import CASE_FIELD, Generator, Verdict, reference

REFUSALS = (400, 413, 431, 501, 505)
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


class RecordingBackend:
    """Reads each forwarded request with h11 and keeps it by its case number."""

    def __init__(self):
        self.received = {}    # case number -> Verdict of the forwarded request
        self.unreadable = []  # forwarded bytes without a case number, with h11's error
        self.lock = threading.Lock()
        self.server = Backend(raw_script(lambda conn, _: self._serve(conn)))
        self.port = self.server.port

    def _serve(self, conn):
        conn.settimeout(5)
        parser = h11.Connection(h11.SERVER)
        raw, number, method, body = b"", None, b"", b""
        try:
            while True:
                event = parser.next_event()
                if event is h11.NEED_DATA:
                    chunk = conn.recv(65536)
                    raw += chunk
                    parser.receive_data(chunk)
                elif isinstance(event, h11.Request):
                    method = event.method
                    number = dict(event.headers).get(CASE_FIELD.lower().encode())
                elif isinstance(event, h11.Data):
                    body += event.data
                elif isinstance(event, h11.EndOfMessage):
                    break
        except (h11.RemoteProtocolError, OSError) as e:
            # A body that the client broke ends frontd's upstream connection inside it; a head
            # that h11 refuses is kept under its case number, found in the bytes.
            if number is None:
                found = re.search(rb"\r\n%s: (\d+)\r\n" % CASE_FIELD.encode(), raw)
                with self.lock:
                    if found:
                        self.received[int(found.group(1))] = Verdict("forwarded unreadable")
                    else:
                        self.unreadable.append((raw, repr(e)))
            return
        conn.sendall(ANSWER)
        with self.lock:
            self.received[int(number)] = Verdict("accept", method, body)

    def wait_for(self, number, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if number in self.received:
                    return self.received.pop(number)
            time.sleep(0.005)
        return None

    def close(self):
        self.server.close()


def frontd_verdict(port, backend, case, wait=3.0):
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        try:
            s.sendall(case.data)
            buf = b""
            while True:
                reply, buf = read_head(s, buf, timeout=wait)
                status = int(reply.status.split()[1])
                if status >= 200:
                    break
        except (socket.timeout, EOFError, ConnectionResetError) as e:
            # No reply: frontd waits for more, or closed without a word.
            return Verdict("incomplete" if isinstance(e, socket.timeout) else "closed")
    if status in REFUSALS:
        return Verdict("reject", status=status)
    # Every reply that the back-end gave carries the fixed policy; frontd's own replies do not.
    if reply.get("Permissions-Policy") is None:
        return Verdict("accept", status=status)
    return backend.wait_for(case.number, wait) or Verdict("forwarded unseen", status=status)


def agree(mine, theirs):
    """Whether two verdicts make the same decision: both reject, or both accept the same
    method and body (a reply of frontd's own has no body to compare)."""
    if mine.kind == "reject" or theirs.kind == "reject":
        return mine.kind == theirs.kind
    if mine.kind != "accept" or theirs.kind != "accept":
        return False
    if mine.status:  # frontd answered itself: nothing was forwarded to compare
        return True
    return mine.method == theirs.method and mine.body == theirs.body


def run(port, backend, seed, cases, explain):
    """Runs `cases` cases of the generator seeded with `seed`. Returns (counts, unexplained):
    counts of agreements, intended disagreements by reason, and cases h11 held incomplete;
    unexplained, the disagreements that `explain(case, frontd, h11)` has no reason for."""
    generator = Generator(seed)
    counts, unexplained = {"agree": 0, "incomplete": 0}, []
    for number in range(cases):
        case = generator.case(number)
        theirs = reference(case.data)
        if theirs.kind == "incomplete":
            counts["incomplete"] += 1
            continue
        mine = frontd_verdict(port, backend, case)
        if agree(mine, theirs):
            counts["agree"] += 1
            continue
        reason = explain(case, mine, theirs)
        if reason is None:
            unexplained.append((case, mine, theirs))
        else:
            counts[reason] = counts.get(reason, 0) + 1
    return counts, unexplained
