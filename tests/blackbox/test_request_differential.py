"""frontd's HTTP/1.x request parser against h11's over the same mutated requests: every request
that one takes and the other refuses, or that both take with another method or body, is a
disagreement, and each must be one of those written down as intended (docs/reliability.md).

FRONTD_DIFFERENTIAL_CASES and FRONTD_DIFFERENTIAL_SEED run more cases or other ones.
"""
import ast
import os
import re

import pytest

from backend import Backend, raw_script
from conftest import Frontd
from differential import run, serve_reading
from forwarding import config

CASES = int(os.environ.get("FRONTD_DIFFERENTIAL_CASES", "4000"))
SEED = int(os.environ.get("FRONTD_DIFFERENTIAL_SEED", "15"))



def target_of(data):
    line = re.split(rb"\r?\n", data.lstrip(b"\r\n"), 1)[0]
    parts = re.split(rb"[ \t]+", line)
    return parts[1] if len(parts) > 1 else b""


def high_bytes_in_target(data):
    return any(b >= 0x80 for b in target_of(data))


def empty_coding(data):
    codings = re.findall(rb"\r?\nTransfer-Encoding:([^\r\n]*)", data.split(b"\r\n\r\n")[0])
    return any(not c.strip(b" \t") for value in codings for c in value.split(b","))


# Where frontd takes what h11 refuses: each is a property of the bytes sent.
LAXER = [
    ("blanks between the parts of the request line (RFC 9112 section 3: a recipient may split "
     "the line on whitespace); frontd writes a request line of its own",
     lambda data: re.match(rb"[^\r\n]* [ \t]", data.lstrip(b"\r\n"))),
    ("bytes over 0x7F in the request target: taken as the URL parser does, the path escaped "
     "again and the query passed on as it came", high_bytes_in_target),
    ("a line end before the request line is skipped (RFC 9112 section 2.2)",
     lambda data: data[:1] in (b"\r", b"\n")),
    ("empty elements of the Transfer-Encoding list (RFC 9110 section 5.6.1: a recipient "
     "ignores them)", empty_coding),
]

# Where frontd refuses what h11 takes, by the part that the case made odd.
STRICTER = {
    "fold": "obs-fold (RFC 9112 section 5.2: a server rejects it or replaces it)",
    "line end": "line ends other than CR LF (RFC 9112 section 2.2)",
    "two lengths": "more than one Content-Length (RFC 9112 section 6.3, rule 5)",
    "length": "a Content-Length that is not one decimal number (RFC 9112 section 6.3, rule 5)",
    "length and coding": "Content-Length with Transfer-Encoding (RFC 9112 section 6.3, rule 3)",
    "chunk size": "chunk syntax (RFC 9112 section 7.1)",
    "chunk end": "chunk syntax (RFC 9112 section 7.1)",
    "last chunk": "chunk syntax (RFC 9112 section 7.1)",
    "trailer": "trailer field syntax (RFC 9112 section 7.1.2)",
    "value": "DEL and control bytes in a field value (RFC 9110 section 5.5)",
    "name": "a field name that is no token (RFC 9110 section 5.1)",
    "colon": "a blank before the colon, or a fold (RFC 9112 section 5.1)",
    "version": "versions other than HTTP/1.0 and HTTP/1.1 (RFC 9112 section 2.3)",
    "target": "a request target of no form that RFC 9112 section 3.2 allows for the method",
    "method": "a method that is no token (RFC 9110 section 9.1)",
    "request line blank": "a tab or no blank between the parts of the request line",
}


# Variants of a part that are well formed, so that they cannot be why frontd refuses a request.
TOKEN = re.compile(r"[-!#$%&'*+.^_`|~0-9A-Za-z]+$")
WELL_FORMED = {
    "method": lambda v: TOKEN.match(v),
    "name": lambda v: TOKEN.match(v),
    "value": lambda v: all(c == "\t" or " " <= c < "\x7f" or c >= "\x80" for c in v),
    "colon": lambda v: v in (":", ":\t"),
    "version": lambda v: v in ("HTTP/1.0", "HTTP/1.1"),
    "coding": lambda v: v in ("chunked", "Chunked", "gzip, chunked", "chunked\t", " chunked"),
    "trailer": lambda v: v in ("[]", "[('X-T', '1')]", "[('Content-Length', '5')]"),
}


def odd_part(tag):
    """The part a tag names, unless the variant it names is a well-formed one."""
    part, _, variant = tag.partition("=")
    if part.endswith(" mutated"):
        return part[:-len(" mutated")]
    if variant and part in WELL_FORMED and WELL_FORMED[part](ast.literal_eval(variant)
                                                             if part != "trailer" else variant):
        return None
    return part


def explain(case, mine, theirs):
    """The reason a disagreement is intended, or None."""
    if theirs.kind == "reject" and mine.kind == "accept":
        if mine.status and theirs.method:
            return ("frontd answered itself before the body, which h11 refused; the broken body "
                    "then ends the connection")
        return next((reason for reason, holds in LAXER if holds(case.data)), None)
    if mine.kind == "reject" and theirs.kind == "accept":
        head = case.data.split(b"\r\n\r\n")[0]
        if b" HTTP/1.0\r\n" in head and re.search(rb"\nTransfer-Encoding:", head, re.I):
            return "Transfer-Encoding in HTTP/1.0 (RFC 9112 section 6.1: faulty framing)"
        for part in map(odd_part, case.tags):
            if part in STRICTER:
                return STRICTER[part]
    if mine.kind == "forwarded unreadable" and high_bytes_in_target(case.data):
        return "the back-end refused a query with bytes over 0x7F as frontd passed it on"
    return None


@pytest.fixture(scope="module")
def reading():
    backend = Backend(raw_script(serve_reading))
    yield backend
    backend.close()


def test_request_parser_agrees_with_h11(tmp_path, reading):
    proc = Frontd(tmp_path).start(config(reading.port, 9))
    try:
        counts, unexplained = run(proc.port, SEED, CASES, explain)
        assert proc.alive(), proc.log()
    finally:
        proc.stop()
    report = "\n".join("%r: frontd %s, h11 %s, odd parts %s" % (case.data, mine, theirs, case.tags)
                       for case, mine, theirs in unexplained[:10])
    assert not unexplained, "%d disagreements without a reason:\n%s" % (len(unexplained), report)
    # The generator must reach both decisions, or the check proves nothing.
    assert counts["agree"] > CASES // 2, counts
    assert len(counts) > 4, counts
    for needle in ("AddressSanitizer", "runtime error", "terminate called"):
        assert needle not in proc.log()
