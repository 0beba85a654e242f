#!/usr/bin/python3
"""The demo back-end: answers every request with a page that shows what it received, and
streams server-sent events on /events, so that forwarding can be watched end to end."""
import html
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.endswith("/events"):
            return self.events()
        lines = [self.requestline] + ["%s: %s" % kv for kv in self.headers.items()]
        page = ("<!doctype html><title>frontd demo back-end</title>"
                "<h1>The demo back-end received</h1><pre>%s</pre>"
                '<p><a href="/events">/events</a> streams five events, one a second.</p>'
                % html.escape("\n".join(lines))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_POST = do_GET

    def events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for n in range(1, 6):
            self.wfile.write(b"data: event %d at %s\n\n" % (n, time.strftime("%H:%M:%S").encode()))
            self.wfile.flush()
            time.sleep(1)
        self.close_connection = True

    def log_message(self, fmt, *args):
        sys.stderr.write("back-end: %s\n" % (fmt % args))


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 56113
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
