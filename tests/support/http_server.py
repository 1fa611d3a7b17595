"""An HTTP/1.1 file server on 127.0.0.1 for transfer tests: serves a directory
with keep-alive, ranges and validators, and misbehaves on the paths a test
names.

Usage: http_server.py --root DIR --port-file FILE [--log FILE] [--rules FILE]
                      [--rule 'PATH BEHAVIOUR ARGS...']... [--lifetime S]

The port (chosen free) is written to --port-file once the server listens.
The server ends after --lifetime seconds (600).

Log: one line per request, written when its answer is done:
    conn=C req=R GET /target range=bytes=N- if-range=V status=S sent=B rule=NAME
C is the serial number of the connection (1, 2, ... in accepting order), R
the request's number on it, B the body bytes written. Equal C on two lines
means the connection was reused.

Files: the request target is %-unescaped to bytes and looked up as they are,
so a file named in UTF-8 on disk is found by the UTF-8-escaped form and its
GB2312-escaped form gets 404. Every file has an ETag ("size-mtime_ns" in hex)
and a Last-Modified; "Range: bytes=N-" or "bytes=N-M" is answered with 206
and Content-Range, and If-Range that matches neither validator gets the whole
file with 200.

Rules, one per line in --rules (read again whenever it changes, so a test can
change behaviour between requests; '#' starts a comment) or --rule options:
    PATH BEHAVIOUR [ARGS] [times=K]
PATH is the request path without the query, %-unescaped. With times=K the
rule applies to the first K requests of PATH (counted from the rule's
appearance) and the file is served normally afterwards; without it, always.
    cut N              announces the whole length, sends N body bytes, closes
    stall N [S]        sends N body bytes, then nothing for S seconds (300)
    trickle T [N]      sends N bytes (0) at once, then one byte every T seconds
    length D           announces the length plus D (negative: shorter) and
                       sends the whole body; when D > 0 the connection is
                       closed after it
    range-shift D      answers a range with 206 whose Content-Range (and body)
                       starts D bytes after the asked start
    range-ignore       answers a range with 200 and the whole file
    partial            answers 206 (Content-Range of the whole file) even
                       without Range
    status CODE        answers CODE with a short body (e.g. 502, 503, 504)
    etag VALUE         uses "VALUE" as the ETag
    close              serves the file, then closes the connection
"""
import argparse
import os
import shlex
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler

KEEPALIVE_IDLE_S = 30


class Rules:
    def __init__(self, path, fixed):
        self.path = path
        self.fixed = fixed
        self.stamp = None
        self.from_file = []
        self.counts = {}
        self.lock = threading.Lock()

    @staticmethod
    def parse(line):
        line = line.split("#", 1)[0].strip()
        if not line:
            return None
        words = shlex.split(line)
        if len(words) < 2:
            raise ValueError("rule needs a path and a behaviour: %r" % line)
        times = None
        args = []
        for w in words[2:]:
            if w.startswith("times="):
                times = int(w[6:])
            else:
                args.append(w)
        return {"path": words[0], "what": words[1], "args": args, "times": times, "text": line}

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        rules = []
        if stamp is not None:
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    r = self.parse(line)
                    if r:
                        rules.append(r)
        self.from_file = rules
        # A changed file starts its counts afresh.
        self.counts = {k: v for k, v in self.counts.items() if k[0] == "fixed"}

    def take(self, path):
        """The rule for this request of PATH, counting it; None: serve."""
        with self.lock:
            self._reload()
            for source, rules in (("file", self.from_file), ("fixed", self.fixed)):
                for i, r in enumerate(rules):
                    if r["path"] != path:
                        continue
                    key = (source, i, r["text"])
                    n = self.counts.get(key, 0)
                    self.counts[key] = n + 1
                    if r["times"] is not None and n >= r["times"]:
                        continue
                    return r
        return None


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, log, rules):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.fsencode(os.path.abspath(root))
        self.log_file = log
        self.rules = rules
        self.serial = 0
        self.lock = threading.Lock()

    def next_serial(self):
        with self.lock:
            self.serial += 1
            return self.serial

    def log_line(self, text):
        with self.lock:
            if self.log_file:
                self.log_file.write(text + "\n")
                self.log_file.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestHttp/1"
    timeout = KEEPALIVE_IDLE_S

    def setup(self):
        super().setup()
        self.conn_serial = self.server.next_serial()
        self.requests = 0
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def log_request(self, code="-", size="-"):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def finish_log(self, status, sent, rule):
        self.server.log_line(
            "conn=%d req=%d %s %s range=%s if-range=%s status=%s sent=%d rule=%s"
            % (self.conn_serial, self.requests, self.command, self.path,
               (self.headers.get("Range") or "-").replace(" ", ""),
               (self.headers.get("If-Range") or "-").replace(" ", ""),
               status, sent, rule["what"] if rule else "-"))

    def short(self, code, rule):
        body = ("%d\r\n" % code).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        sent = 0
        if self.command != "HEAD":
            self.wfile.write(body)
            sent = len(body)
        self.finish_log(code, sent, rule)

    def send_body(self, f, offset, count):
        """Writes COUNT bytes of F from OFFSET; the number written."""
        if count <= 0:
            return 0
        return self.connection.sendfile(f, offset, count)

    def answer(self, head):
        self.requests += 1
        raw = self.path.encode("latin-1")
        target = raw.split(b"?", 1)[0]
        path_bytes = urllib.parse.unquote_to_bytes(target)
        rule_path = path_bytes.decode("utf-8", "surrogateescape")
        rule = self.server.rules.take(rule_path)
        what = rule["what"] if rule else None
        args = rule["args"] if rule else []

        if what == "status":
            self.short(int(args[0]), rule)
            return
        local = os.path.normpath(os.path.join(self.server.root, path_bytes.lstrip(b"/")))
        if not (local == self.server.root or local.startswith(self.server.root + b"/")) or not os.path.isfile(local):
            self.short(404, rule)
            return

        st = os.stat(local)
        size = st.st_size
        etag = '"%x-%x"' % (size, st.st_mtime_ns)
        if what == "etag":
            etag = '"%s"' % args[0]
        modified = formatdate(st.st_mtime, usegmt=True)

        start, end = 0, size - 1
        status = 200
        asked = self.headers.get("Range")
        if asked:
            r = parse_range(asked, size)
            if_range = self.headers.get("If-Range")
            honour = if_range is None or if_range in (etag, modified)
            if r is None:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.finish_log(416, 0, rule)
                return
            if honour and what != "range-ignore":
                start, end = r
                status = 206
                if what == "range-shift":
                    start = min(max(start + int(args[0]), 0), size - 1)
        elif what == "partial":
            status = 206

        length = end - start + 1
        announced = length + (int(args[0]) if what == "length" else 0)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(announced))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            self.finish_log(status, 0, rule)
            return

        sent = 0
        with open(local, "rb") as f:
            try:
                if what == "cut":
                    sent = self.send_body(f, start, min(int(args[0]), length))
                    self.close_connection = True
                elif what == "stall":
                    sent = self.send_body(f, start, min(int(args[0]), length))
                    self.finish_log(status, sent, rule)
                    time.sleep(float(args[1]) if len(args) > 1 else 300)
                    self.close_connection = True
                    return
                elif what == "trickle":
                    first = min(int(args[1]) if len(args) > 1 else 0, length)
                    sent = self.send_body(f, start, first)
                    while sent < length:
                        time.sleep(float(args[0]))
                        sent += self.send_body(f, start + sent, 1)
                else:
                    sent = self.send_body(f, start, length)
                    if what == "close" or (what == "length" and int(args[0]) > 0):
                        self.close_connection = True
            except OSError:
                self.close_connection = True
        self.finish_log(status, sent, rule)


def parse_range(text, size):
    """(start, end) of "bytes=N-" / "bytes=N-M" / "bytes=-K"; None when unsatisfiable."""
    text = text.strip()
    if not text.startswith("bytes=") or "," in text:
        return None
    first, _, last = text[6:].partition("-")
    try:
        if first == "":
            k = int(last)
            return (max(size - k, 0), size - 1) if k > 0 and size > 0 else None
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return None
    return start, min(end, size - 1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log")
    p.add_argument("--rules")
    p.add_argument("--rule", action="append", default=[])
    p.add_argument("--lifetime", type=float, default=600)
    a = p.parse_args()
    fixed = [r for r in (Rules.parse(t) for t in a.rule) if r]
    log = open(a.log, "a", buffering=1) if a.log else None
    server = Server(a.root, log, Rules(a.rules, fixed))
    threading.Timer(a.lifetime, server.shutdown).start()
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    # Threads still stalling must not hold the process.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
