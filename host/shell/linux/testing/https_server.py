#!/usr/bin/env python3
"""A small HTTPS server for the update tests: serves a folder on 127.0.0.1.

Usage: https_server.py FOLDER CERT KEY. Prints the port it listens on, then serves until stdin closes.
A file named X.status holding a number answers X with that status and no body; a file X.redirect
holding an address answers X with a redirect there; a file X.stall answers X with a long body
that comes one byte at a time, twice a second, until the client goes away.
"""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        local = self.translate_path(self.path)
        if os.path.exists(local + ".status"):
            with open(local + ".status") as f:
                self.send_response(int(f.read().strip()))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(local + ".redirect"):
            with open(local + ".redirect") as f:
                self.send_response(302)
                self.send_header("Location", f.read().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(local + ".stall"):
            self.send_response(200)
            self.send_header("Content-Length", str(100 << 20))
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                return
        super().do_GET()


def main():
    folder, cert, key = sys.argv[1:4]
    handler = lambda *a, **k: Handler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.handle_error = lambda *args: None  # clients that stop reading on purpose are no error
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the test closes the pipe
    server.shutdown()


if __name__ == "__main__":
    main()
