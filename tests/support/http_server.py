#!/usr/bin/python3
"""Small HTTP server for tests.

Binds 127.0.0.1 on a free port and prints the port on the first line of stdout. Exits when its
stdin closes (the test process is gone) or on SIGTERM. With --log FILE every request line
("GET /path?query HTTP/1.1") is appended to FILE as it arrives.

Paths (query strings are ignored unless said otherwise):
  /ok                 200, body "OK"
  /text?body=...      200, the body given (URL-decoded)
  /found              302 without Location (nothing to follow), body "found"
  /redirect?to=/p     302 with Location /p (a client that follows ends at /p)
  /notfound           404, body "not found"
  /error              500, body "server error"
  /status/NNN         status NNN, body "status NNN"
  /empty              200, empty body
  /big?size=N         200, N bytes (default 5000) of "0123456789", no NUL
  /nul                200, body b"abc\\0def" followed by 5000 bytes of "x" and b"\\0end"
  /hang               reads the request and never answers
  /trickle            200, a 1000-byte body sent one byte every 200 ms
  /agent              200, the request's User-Agent
  /echo...            200, the request target as received (path and query)
  anything else       404
"""
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

LOG = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        if LOG:
            with LOG_LOCK, open(LOG, "a", encoding="latin-1") as f:
                f.write(self.requestline + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = url.path
        if path == "/ok":
            self.reply(200, b"OK")
        elif path == "/text":
            self.reply(200, query.get("body", [""])[0].encode("latin-1", "replace"))
        elif path == "/found":
            self.reply(302, b"found")
        elif path == "/redirect":
            self.reply(302, b"moved", {"Location": query.get("to", ["/ok"])[0]})
        elif path == "/notfound":
            self.reply(404, b"not found")
        elif path == "/error":
            self.reply(500, b"server error")
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, b"status %d" % code)
        elif path == "/empty":
            self.reply(200, b"")
        elif path == "/big":
            size = int(query.get("size", ["5000"])[0])
            self.reply(200, (b"0123456789" * (size // 10 + 1))[:size])
        elif path == "/nul":
            self.reply(200, b"abc\0def" + b"x" * 5000 + b"\0end")
        elif path == "/hang":
            time.sleep(3600)
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass  # the client has given up
        elif path == "/agent":
            self.reply(200, (self.headers.get("User-Agent") or "").encode("latin-1"))
        elif path.startswith("/echo"):
            self.reply(200, self.path.encode("latin-1", "replace"))
        else:
            self.reply(404, b"no such path")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global LOG
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--log":
        LOG = args[1]
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
