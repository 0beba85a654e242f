"""Mutated HTTP/1.x requests and a strict reading of them by python's h11, for the differential
check of frontd's request parser (test_request_differential.py, and the soak's longer run).

A case is built from parts (method, target, version, line ends, fields, framing, body), each
part usually well formed and now and then replaced by an odd variant or hit by a byte-level
mutation; the tags name what was done, so that a disagreement can be traced to its cause. The
"Host" field is never mutated, so that frontd routes every case to the back-end. A generator
with the same seed makes the same cases.
"""
import random
from dataclasses import dataclass, field

import h11

METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FOO", "M-SEARCH", "get", "G{T",
           "GE\x00T", "G\xe9T", "", "GET\t"]
TARGETS = ["/", "/a/b?c=d", "/%41%zz", "/a b", "/\x7f", "//x", "/\xe9", "*", "",
           "http://app.test/x", "app.test:80", "/a#frag", "/a?\x01", "/" + "a" * 300]
VERSIONS = ["HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "HTTP/2.0", "HTTP/0.9", "http/1.1", "HTTP/1",
            "HTTP/1.10", "HTTP/ 1.1", "HTTP/11"]
NAMES = ["Accept", "X-A", "X_Under", "X.Dot", "X A", "X(", "X\x01", "X\xe9", "", "X:", "X\t",
         "Connection", "Expect", "Upgrade", "Te"]
VALUES = ["v", "", " lead", "trail ", "a\tb", "a\x00b", "a\x7fb", "a\xe9b", "a\rb", "a\x0bb",
          "close", "keep-alive", "100-continue", "x" * 200]
LENGTHS = ["{n}", "+{n}", "-1", "0x{n}", " {n} ", "{n},{n}", "{n}, {m}", "0{n}",
           "99999999999999999999", "{n}a", ""]
CODINGS = ["chunked", "Chunked", "gzip, chunked", "chunked, gzip", "identity", "chunked, chunked",
           "chunked\t", " chunked", "chunked,", "x-custom", "gzip"]
CHUNK_SIZES = ["{x}", "{X}", "0{x}", "0x{x}", "{x} ", " {x}", "{x};a=b", "{x};a=\"q\"", "{x};",
               "{x} ;a", "-{x}", "fffffffffffffffffff", "{x}\x00", "g"]
TRAILERS = [[], [("X-T", "1")], [("Content-Length", "5")], [("X T", "1")], [("X-T", "a\x00")]]


@dataclass
class Case:
    number: int
    data: bytes
    tags: list = field(default_factory=list)


def _mutate_bytes(rng, text):
    """One byte of text replaced, inserted or deleted."""
    if not text:
        return chr(rng.randrange(256))
    at = rng.randrange(len(text))
    byte = chr(rng.choice([0, 9, 10, 13, 32, 34, 44, 58, 59, 127, 128, 255, rng.randrange(256)]))
    kind = rng.randrange(3)
    if kind == 0:
        return text[:at] + byte + text[at + 1:]
    if kind == 1:
        return text[:at] + byte + text[at:]
    return text[:at] + text[at + 1:]


class Generator:
    """Seeded cases; `odds` is the chance that any one part is odd."""

    def __init__(self, seed, odds=0.15):
        self.rng = random.Random(seed)
        self.odds = odds

    def _part(self, tags, name, usual, variants):
        rng = self.rng
        if rng.random() >= self.odds:
            return usual
        if rng.random() < 0.7:
            value = rng.choice(variants)
            tags.append("%s=%r" % (name, value))
            return value
        tags.append("%s mutated" % name)
        return _mutate_bytes(rng, usual)

    def _chunked(self, tags, body, eol):
        rng = self.rng
        out, rest = "", body
        while rest:
            n = rng.randint(1, len(rest))
            piece, rest = rest[:n], rest[n:]
            size = self._part(tags, "chunk size", "{x}", CHUNK_SIZES)
            size = size.replace("{x}", "%x" % n).replace("{X}", "%X" % n)
            end = self._part(tags, "chunk end", eol, ["", "\n", "\r", "x\r\n"])
            out += size + eol + piece + end
        last = self._part(tags, "last chunk", "0", ["00", "0;e", "0x0", " 0", ""])
        out += last + eol
        trailer = TRAILERS[0]
        if rng.random() < self.odds:
            trailer = rng.choice(TRAILERS)
            tags.append("trailer=%r" % trailer)
        for n, v in trailer:
            out += "%s: %s%s" % (n, v, eol)
        return out + eol

    def _framing(self, tags, body, eol):
        """The framing fields and the body as sent."""
        rng = self.rng
        n, m = len(body), len(body) + rng.randint(1, 3)
        kind = rng.choice(["none", "length", "length", "chunked", "chunked", "both", "two lengths"])
        if kind == "none":
            return [], ""
        if kind == "length" or kind == "two lengths":
            value = self._part(tags, "length", "{n}", LENGTHS)
            value = value.replace("{n}", str(n)).replace("{m}", str(m))
            fields = [("Content-Length", value)]
            if kind == "two lengths":
                fields.append(("Content-Length", rng.choice(["%d" % n, "%d" % m])))
                tags.append("two lengths")
            return fields, body
        coding = self._part(tags, "coding", "chunked", CODINGS)
        fields = [("Transfer-Encoding", coding)]
        if kind == "both":
            fields.append(("Content-Length", "%d" % rng.randint(0, n + 5)))
            tags.append("length and coding")
        return fields, self._chunked(tags, body, eol)

    def case(self, number):
        rng, tags = self.rng, []
        eol = self._part(tags, "line end", "\r\n", ["\n", "\r", "\r\r\n", "\n\r"])
        method = self._part(tags, "method", rng.choice(METHODS[:4]), METHODS)
        target = self._part(tags, "target", rng.choice(TARGETS[:2]), TARGETS)
        version = self._part(tags, "version", "HTTP/1.1", VERSIONS)
        line_gap = self._part(tags, "request line blank", " ", ["  ", "\t", ""])
        fields = [("Host", "app.test")]
        for _ in range(rng.randint(0, 4)):
            name = self._part(tags, "name", rng.choice(NAMES[:4]), NAMES)
            value = self._part(tags, "value", "v", VALUES)
            fields.append((name, value))
        body = "".join(chr(rng.randrange(32, 127)) for _ in range(rng.randint(0, 24)))
        framing, sent_body = self._framing(tags, body, eol)
        fields += framing
        rng.shuffle(fields)
        head = method + line_gap + target + " " + version + eol
        for name, value in fields:
            colon = self._part(tags, "colon", ": ", [":", " : ", ":\t", " :"])
            if name == "Host":
                colon = ": "
            head += name + colon + value + eol
            if rng.random() < self.odds / 4:
                tags.append("fold")
                head += rng.choice([" folded", "\tfolded", " "]) + eol
        data = (head + eol + sent_body).encode("latin-1")
        return Case(number, data, tags)


@dataclass
class Verdict:
    """What a parser made of a case: "accept" with the first request's method and body,
    "reject" with the status hinted (and the method, when the head was taken and the body
    refused), or "incomplete" (it waits for more input)."""
    kind: str
    method: bytes = b""
    body: bytes = b""
    status: int = 0


def reference(data):
    """h11's reading of data as the input of a server connection."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    method, body = b"", b""
    try:
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                return Verdict("incomplete")
            if isinstance(event, h11.Request):
                method = event.method
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                return Verdict("accept", method, body)
    except h11.RemoteProtocolError as e:
        return Verdict("reject", method, status=e.error_status_hint)
