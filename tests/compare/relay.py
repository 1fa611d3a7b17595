#!/usr/bin/env python3
"""A logging TCP relay on 127.0.0.1 between the updater and a server.

  relay.py --listen PORT --to PORT --log DIR [--tls CERT KEY]

Each accepted connection gets its own connection to 127.0.0.1:--to and a
number in the order of acceptance; every byte the client sends goes to
DIR/NNN.req as it passes, and DIR/NNN.info says how the connection went
(with --tls: the handshake, which the relay ends itself so that the bytes
it logs are the requests, not ciphertext; the server behind it is plain).
Prints "ready" once it listens; ends on SIGTERM.
"""
import argparse
import os
import select
import signal
import socket
import ssl
import sys
import threading

IDLE_SECONDS = 120


class Connection:
    def __init__(self, client, number, args, context):
        self.client = client
        self.base = os.path.join(args.log, "%03d" % number)
        self.to = args.to
        self.context = context

    def info(self, text):
        with open(self.base + ".info", "a") as f:
            f.write(text + "\n")

    def run(self):
        upstream = None
        try:
            if self.context is not None:
                self.client.settimeout(30)
                try:
                    self.client = self.context.wrap_socket(self.client, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.info("handshake failed: %s" % (getattr(e, "reason", None) or type(e).__name__))
                    return
                self.info("tls %s %s, server name %s" % (self.client.version(), self.client.cipher()[0],
                                                          getattr(self.client, "sni", None)))
            upstream = socket.create_connection(("127.0.0.1", self.to), timeout=30)
            self.pump(upstream)
        except OSError as e:
            self.info("error: %s" % type(e).__name__)
        finally:
            for s in (self.client, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def pump(self, upstream):
        client = self.client
        client.setblocking(False)
        upstream.setblocking(False)
        pending = {client: b"", upstream: b""}  # bytes still to send to that socket
        other = {client: upstream, upstream: client}
        with open(self.base + ".req", "ab") as log:
            while True:
                readers = [s for s in (client, upstream) if not pending[other[s]]]
                writers = [s for s in (client, upstream) if pending[s]]
                # TLS may hold decrypted bytes that select() does not see.
                ready = [s for s in readers if isinstance(s, ssl.SSLSocket) and s.pending()]
                wready = []
                if not ready:
                    ready, wready, _ = select.select(readers, writers, [], IDLE_SECONDS)
                    if not ready and not wready:
                        self.info("idle for %d s" % IDLE_SECONDS)
                        return
                for s in wready:
                    try:
                        pending[s] = pending[s][s.send(pending[s]):]
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                        pass
                for s in ready:
                    try:
                        data = s.recv(65536)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self.info("closed by the %s" % ("client" if s is client else "server"))
                        self.flush(other[s], pending[other[s]])
                        return
                    if s is client:
                        log.write(data)
                        log.flush()
                    pending[other[s]] += data

    @staticmethod
    def flush(sock, data):
        try:
            sock.setblocking(True)
            sock.settimeout(10)
            sock.sendall(data)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    os.makedirs(args.log, exist_ok=True)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)

        def remember_name(sock, name, _context):
            sock.sni = name

        context.sni_callback = remember_name
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.listen))
    server.listen(16)
    print("ready", flush=True)
    number = 0
    while True:
        client, _ = server.accept()
        number += 1
        threading.Thread(target=Connection(client, number, args, context).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
