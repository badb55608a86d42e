#!/usr/bin/env python3
"""Targets for the end-to-end tests: an HTTP server and a TCP digest server on loopback.

HTTP (threaded, HTTP/1.0):
  GET  /files/NAME     the file NAME of --dir, with Content-Length
  GET  /close/NAME     the same bytes without Content-Length: the close ends the body
  GET  /slow/ID        64 KiB every 20 ms until GET /stop/ID (or 120 s); its Content-Length
                       is that of the whole 120 s, so a stream cut short is seen as such
  GET  /stop/ID        ends the /slow/ID stream (also one not yet started)
  GET  /reset/N        N bytes of a longer body (Content-Length says 2 N), then a reset (RST)
  POST /upload         answers the sha256 hex digest of the request body
Digest (raw TCP): reads until the peer's end of stream, answers the sha256 hex digest, closes.

Prints "http PORT" and "digest PORT" on stdout once both listen; with --ipv6 the HTTP server
also listens on [::1] (on a port of its own) and "http6 PORT" follows.
"""
import argparse
import hashlib
import http.server
import os
import socket
import struct
import socketserver
import sys
import threading
import time

stops = {}
stops_lock = threading.Lock()


def stop_event(key):
    with stops_lock:
        return stops.setdefault(key, threading.Event())


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/files/"):
            self.path = "/" + self.path[len("/files/"):]
            return super().do_GET()
        if self.path.startswith("/close/"):
            return self.close_delimited(self.path[len("/close/"):])
        if self.path.startswith("/slow/"):
            return self.slow(stop_event(self.path[len("/slow/"):]))
        if self.path.startswith("/reset/"):
            return self.reset_after(int(self.path[len("/reset/"):]))
        if self.path.startswith("/stop/"):
            stop_event(self.path[len("/stop/"):]).set()
            return self.reply(b"stopped\n")
        self.send_error(404)

    def do_POST(self):
        if self.path != "/upload":
            return self.send_error(404)
        left = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        self.reply(h.hexdigest().encode())

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def close_delimited(self, name):
        path = os.path.join(self.directory, os.path.basename(name))
        if not os.path.isfile(path):
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 16)
                if not chunk:
                    break
                self.wfile.write(chunk)
        self.close_connection = True

    def reset_after(self, n):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(2 * n))
        self.end_headers()
        self.wfile.write(b"r" * n)
        self.wfile.flush()
        time.sleep(0.5)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def slow(self, stop):
        chunk = b"s" * (1 << 16)
        rounds = 6000
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(rounds * len(chunk)))
        self.end_headers()
        try:
            for _ in range(rounds):
                if stop.wait(0.02):
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True


class DigestHandler(socketserver.BaseRequestHandler):
    def handle(self):
        h = hashlib.sha256()
        while True:
            data = self.request.recv(1 << 16)
            if not data:
                break
            h.update(data)
        self.request.sendall(h.hexdigest().encode())


# The listen backlog of a real server (socketserver's default is 5): the load table opens a
# thousand target connections at once, and a full accept queue drops handshakes, which the
# kernel later answers with resets that the tunnel rightly passes on.
BACKLOG = 1024


class ThreadingTCP(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = BACKLOG


class ThreadingHTTP(http.server.ThreadingHTTPServer):
    request_queue_size = BACKLOG


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ipv6", action="store_true")
    args = ap.parse_args()

    def handler(*a, **kw):
        return Handler(*a, directory=args.dir, **kw)

    httpd = ThreadingHTTP(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    digest = ThreadingTCP(("127.0.0.1", 0), DigestHandler)
    threading.Thread(target=digest.serve_forever, daemon=True).start()
    print("http", httpd.server_address[1], flush=True)
    print("digest", digest.server_address[1], flush=True)
    if args.ipv6:
        class HTTP6(ThreadingHTTP):
            address_family = socket.AF_INET6
        httpd6 = HTTP6(("::1", 0), handler)
        httpd6.daemon_threads = True
        threading.Thread(target=httpd6.serve_forever, daemon=True).start()
        print("http6", httpd6.server_address[1], flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
