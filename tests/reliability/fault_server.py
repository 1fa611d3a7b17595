"""A small HTTP server on 127.0.0.1 for fault tests: serves a directory, and
for one path misbehaves. Usage: fault_server.py PORTFILE ROOT PATH MODE
  cut:   announces the whole length, sends half of the body, closes;
  stall: announces the whole length, sends half of the body, then sends
         nothing more for 300 s (the client's read time-out must fire).
Writes its port to PORTFILE once it listens; ends after 600 s at most."""
import http.server
import os
import sys
import threading
import time

portfile, root, fault_path, mode = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def do_GET(self):
        local = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(local):
            self.send_error(404)
            return
        body = open(local, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if self.path != fault_path:
            self.wfile.write(body)
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if mode == "stall":
            time.sleep(300)
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Timer(600, server.shutdown).start()
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
