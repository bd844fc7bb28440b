#!/usr/bin/env python3
"""A local https update server for the updater's tests.

Listens on 127.0.0.1 under a certificate made now for the address 127.0.0.1 only (so "localhost" is a
host-name mismatch). Serves files from --dir and answers these paths:

  /file/NAME                 the file, with its Content-Length
  /status/CODE               that status, empty body
  /redirect/N/REST           302 to /redirect/N-1/REST; /redirect/0/REST is /REST
  /slow/NAME                 the file in 16 KiB pieces 5 ms apart, no Content-Length, ended by closing
  /cut/NAME                  the full Content-Length, half the file, then the connection closes
  /length/VALUE/NAME         "Content-Length: VALUE" as given, then the whole file, then the connection closes
  /announce/N                "Content-Length: N", 64 KiB of zeros, then the connection closes
  /big-json/MIB              a release record of about MIB MiB (its notes are long), no Content-Length
  /trickle/MS/NAME           the file with its Content-Length, in 4 KiB pieces MS milliseconds apart
  /stall/...                 reads the request and never answers; logs {"closed": path} once the client
                             has closed the connection
  /to-http/REST              302 to http://127.0.0.1:HTTP_PORT/REST, the same server without TLS
  /api/...                   204
  /log                       the requests received so far (path and headers), as JSON

The same paths are served without TLS on a second port. It prints one JSON line
{"port": P, "http_port": H, "certificate": PATH} and serves until stdin closes.
"""

import argparse
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificate(directory):
    cert = os.path.join(directory, "server-cert.pem")
    key = os.path.join(directory, "server-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = "."
    log = []
    log_lock = threading.Lock()
    http_port = 0

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(self.files, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 204 and status >= 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def closing(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path != "/log":
            with self.log_lock:
                self.log.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        parts = path.strip("/").split("/")
        try:
            self.route(parts)
        except FileNotFoundError:
            self.plain(404, b"no such file")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route(self, parts):
        kind = parts[0]
        if kind == "log":
            with self.log_lock:
                body = json.dumps(self.log).encode()
            self.plain(200, body, [("Content-Type", "application/json")])
        elif kind == "file":
            self.plain(200, self.read_file(parts[1]))
        elif kind == "status":
            self.plain(int(parts[1]))
        elif kind == "redirect":
            n = int(parts[1])
            rest = "/".join(parts[2:])
            if n == 0:
                self.route(rest.split("/"))
            else:
                self.plain(302, b"", [("Location", "/redirect/%d/%s" % (n - 1, rest))])
        elif kind == "slow":
            data = self.read_file(parts[1])
            self.closing(200, [])
            for i in range(0, len(data), 16384):
                self.wfile.write(data[i:i + 16384])
                self.wfile.flush()
                time.sleep(0.005)
        elif kind == "cut":
            data = self.read_file(parts[1])
            self.closing(200, [("Content-Length", str(len(data)))])
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
        elif kind == "length":
            data = self.read_file(parts[2])
            self.closing(200, [("Content-Length", parts[1])])
            self.wfile.write(data)
            self.wfile.flush()
        elif kind == "announce":
            self.closing(200, [("Content-Length", parts[1])])
            self.wfile.write(b"\0" * 65536)
            self.wfile.flush()
        elif kind == "big-json":
            mib = int(parts[1])
            self.closing(200, [("Content-Type", "application/json")])
            self.wfile.write(b'{"version": "9.0.0", "url": "https://127.0.0.1/p", "signature": "x", "notes": "')
            piece = b"a" * (1 << 20)
            for _ in range(mib):
                self.wfile.write(piece)
            self.wfile.write(b'"}')
            self.wfile.flush()
        elif kind == "trickle":
            data = self.read_file(parts[2])
            self.closing(200, [("Content-Length", str(len(data)))])
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
                self.wfile.flush()
                time.sleep(int(parts[1]) / 1000)
        elif kind == "stall":
            self.close_connection = True
            try:
                while self.connection.recv(1):
                    pass
            except (OSError, ssl.SSLError):
                pass
            with self.log_lock:
                self.log.append({"closed": self.path})
        elif kind == "to-http":
            self.plain(302, b"", [("Location", "http://127.0.0.1:%d/%s" % (self.http_port, "/".join(parts[1:])))])
        elif kind == "api":
            self.plain(204)
        else:
            self.plain(404, b"unknown path")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    Handler.files = args.dir
    cert_dir = tempfile.mkdtemp(prefix="update-server-")
    cert, key = make_certificate(cert_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    Handler.http_port = plain.server_address[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    for s in (server, plain):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "http_port": Handler.http_port, "certificate": cert}),
          flush=True)
    sys.stdin.read()
    server.shutdown()
    plain.shutdown()


if __name__ == "__main__":
    main()
