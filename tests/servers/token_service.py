#!/usr/bin/python3
"""A small OAuth2 token-introspection service for the tests (RFC 7662 style).

    token_service.py ADDRESS PORT TOKENS_FILE READY_FILE

TOKENS_FILE holds "TOKEN USER" lines; it is read on every request, so a test
can add or withdraw tokens while the service runs. A POST with token=TOKEN
(form-encoded), or a GET with an "Authorization: Bearer TOKEN" header, is
answered with {"active": true, "username": USER, "email": USER} for a known
token and {"active": false} otherwise. READY_FILE is written once the service
listens; each request is appended to READY_FILE.log as "METHOD PATH known".
The service ends when its parent process goes.
"""

import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def known_tokens(path):
    tokens = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    tokens[parts[0]] = parts[1]
    except OSError:
        pass
    return tokens


class Handler(BaseHTTPRequestHandler):
    tokens_file = ""
    log_file = ""

    def answer(self, token):
        user = known_tokens(self.tokens_file).get(token)
        body = {"active": True, "username": user, "email": user} if user else {"active": False}
        data = json.dumps(body).encode()
        with open(self.log_file, "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path} {'known' if user else 'unknown'}\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        self.answer((form.get("token") or [""])[0])

    def do_GET(self):
        auth = self.headers.get("Authorization") or ""
        self.answer(auth[7:] if auth.lower().startswith("bearer ") else "")

    def log_message(self, *args):
        pass


def main():
    address, port, tokens_file, ready_file = sys.argv[1:5]
    Handler.tokens_file = tokens_file
    Handler.log_file = ready_file + ".log"
    server = ThreadingHTTPServer((address, int(port)), Handler)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watch_parent, daemon=True).start()
    with open(ready_file, "w", encoding="utf-8") as f:
        f.write(f"{server.server_address[1]}\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
