#!/usr/bin/python3
"""An HTTPS address-publishing service on 127.0.0.1 for the publisher tests.

https_publish_peer.py CERT KEY PORT_FILE REQUEST_LOG

Writes its port to PORT_FILE once it listens and each request target to
REQUEST_LOG. The answer depends on the uuid: one containing "fail" gets a 500,
"nook" a 200 without OK, "stall" no answer for 30 s; any other "OK".
"""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the library's name
        with open(sys.argv[4], "a") as log:
            log.write(self.path + "\n")
        if "stall" in self.path:
            time.sleep(30)
            return
        status, body = 200, b"OK written"
        if "fail" in self.path:
            status, body = 500, b"OK? no: internal error"
        elif "nook" in self.path:
            body = b"not written"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
