"""frontd's reading of a mutated request, taken from the wire, beside h11's (request_mutations.py).

frontd's verdict: its own 400 (or 431, 501, 505) is a rejection; a request that reaches the
back-end is an acceptance, with the method and the body the back-end got, which its reply
carries back; a reply of frontd's own that is no refusal (a preflight's 200, a 404 for a target
that names another host) is an acceptance without a body to compare; no reply within the wait
means frontd waits for more input. The back-end reads what frontd forwards with h11 too, so
every forwarded request must also be one that h11 takes.
"""
import socket

import h11

from backend import read_reply
from request_mutations import Generator, Verdict, reference

REFUSALS = (400, 413, 431, 501, 505)


def serve_reading(conn, _):
    """The back-end: reads the forwarded request with h11 and answers with the method and the
    body it read, or, when h11 refuses the request, with the error in "X-Unreadable"."""
    conn.settimeout(5)
    parser = h11.Connection(h11.SERVER)
    method, body = b"", b""
    try:
        while True:
            event = parser.next_event()
            if event is h11.NEED_DATA:
                parser.receive_data(conn.recv(65536))
            elif isinstance(event, h11.Request):
                method = event.method
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                break
    except h11.RemoteProtocolError as e:
        error = repr(e).encode("ascii", "backslashreplace").replace(b"\r", b"").replace(b"\n", b"")
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Unreadable: %s\r\nContent-Length: 0\r\n\r\n" % error)
        return
    except OSError:
        # A body that the client broke ends frontd's upstream connection inside it.
        return
    reply = method + b"\n" + body
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(reply), reply))


def frontd_verdict(port, case, wait=3.0):
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        try:
            s.sendall(case.data)
            buf = b""
            while True:
                reply, buf = read_reply(s, buf, timeout=wait)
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
    if reply.get("X-Unreadable") is not None:
        return Verdict("forwarded unreadable", status=status)
    method, _, body = reply.body.partition(b"\n")
    return Verdict("accept", method, body)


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


def run(port, seed, cases, explain):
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
        mine = frontd_verdict(port, case)
        if agree(mine, theirs):
            counts["agree"] += 1
            continue
        reason = explain(case, mine, theirs)
        if reason is None:
            unexplained.append((case, mine, theirs))
        else:
            counts[reason] = counts.get(reason, 0) + 1
    return counts, unexplained
