#!/usr/bin/env python3
"""Local Velmiron workspace for development and end-to-end tests.

Serves the workspace pages over https for the workspace host and a few public-site pages for the public
site's hosts. It listens as an HTTP proxy: a webview whose network proxy points here asks for
"CONNECT <host>:443", and the tunnel is answered with TLS under a certificate made for those hosts, so
the application loads its real https addresses unchanged. Other hosts are refused; nothing leaves the
machine.

Run alone:  python3 tests/workspace/server.py --workspace-host H --public-host P --public-www-host W
It prints one JSON line with the proxy address and the certificate path, then serves until stopped.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, parse_qsl, quote, urlsplit

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
}


def make_certificate(directory, hosts):
    """A self-signed certificate for `hosts`, made now; the key never leaves `directory`."""
    cert = os.path.join(directory, "workspace-cert.pem")
    key = os.path.join(directory, "workspace-key.pem")
    san = ",".join("DNS:" + h for h in hosts)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + hosts[0],
         "-addext", "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


class Agent:
    """Steers pages for the end-to-end tests: a page with the agent script asks for its next step and
    posts the step's result back. Reports of every kind are kept in one queue, read by the test."""

    def __init__(self):
        self.lock = threading.Lock()
        self.steps = {}  # window label -> list of (id, code), oldest first
        self.step_ready = threading.Condition(self.lock)
        self.latest = {}  # window label -> the page instance that reported last
        self.results = {}  # step id -> (ok, value)
        self.result_ready = threading.Condition(self.lock)
        self.reports = queue.Queue()
        self.history = []  # every report, for failure messages
        self.next_id = 1

    def next_step(self, label, instance, timeout):
        """The next step for the page instance, or None. A page that has been replaced in its window (its
        request may still be pending while the new page starts) gets none."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                steps = self.steps.get(label)
                if steps and self.latest.get(label) == instance:
                    return steps.pop(0)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.step_ready.wait(left)

    def page_started(self, label, instance):
        with self.lock:
            self.latest[label] = instance
            self.step_ready.notify_all()

    def run(self, label, code, timeout=20.0):
        """Runs `code` (the body of an async function) in the page of window `label`; returns its value or
        raises with the page's error."""
        with self.lock:
            step_id = self.next_id
            self.next_id += 1
            self.steps.setdefault(label, []).append((step_id, code))
            self.step_ready.notify_all()
        deadline = time.monotonic() + timeout
        with self.lock:
            while step_id not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer from the page in window %r to: %s" % (label, code[:200]))
                self.result_ready.wait(left)
            ok, value = self.results.pop(step_id)
        if not ok:
            raise RuntimeError("page error: %s" % value)
        return value

    def finish(self, step_id, ok, value):
        with self.lock:
            self.results[step_id] = (ok, value)
            self.result_ready.notify_all()

    def wait_report(self, predicate, timeout=20.0):
        """The first report (arriving from now on, or queued) that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching report")
            try:
                report = self.reports.get(timeout=left)
            except queue.Empty:
                raise TimeoutError("no matching report") from None
            if predicate(report):
                return report


class BrowserSignIn:
    """The workspace's side of the browser sign-in: the handoff page issues a one-time code for the
    challenge it was given, and the completion page accepts that code only with a verifier whose S256
    challenge (RFC 7636) is the one the code was issued for."""

    def __init__(self):
        self.lock = threading.Lock()
        self.challenges = []
        self.issued = {}  # code -> the challenge it was issued for, until a completion uses it
        self.completions = []  # {"code", "verifier", "verified"} of every completion request

    @staticmethod
    def s256(verifier):
        digest = hashlib.sha256(verifier.encode("ascii")).digest()
        return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")

    def handoff(self, query):
        """Keeps the challenge and gives the code that the workspace sends back through the deep link. It
        holds a space and the characters that need escaping in a query, as a real code may."""
        challenge = parse_qs(query, keep_blank_values=True).get("challenge", [""])[0]
        code = "c %s+&=" % os.urandom(8).hex()
        with self.lock:
            self.challenges.append(challenge)
            self.issued[code] = challenge
        return code

    def complete(self, query):
        pairs = parse_qsl(query, keep_blank_values=True)
        code = next((v for k, v in pairs if k == "code"), None)
        verifier = next((v for k, v in pairs if k == "verifier"), None)
        with self.lock:
            challenge = self.issued.pop(code, None) if code is not None else None
            verified = (challenge is not None and verifier is not None and verifier.isascii()
                        and 43 <= len(verifier) <= 128 and self.s256(verifier) == challenge)
            self.completions.append({"code": code, "verifier": verifier, "verified": verified})

    def snapshot(self):
        with self.lock:
            return list(self.challenges), list(self.completions)


class WorkspaceServer:
    def __init__(self, workspace_host, public_hosts, directory, agent=None, port=0):
        self.workspace_host = workspace_host
        self.public_hosts = list(public_hosts)
        self.agent = agent
        self.requests = queue.Queue()  # (monotonic time, host, method, path) of every request served
        self.tunnels = queue.Queue()  # (host, "ok" or the TLS handshake's error) of every CONNECT
        self.sign_in = BrowserSignIn()
        # Extra answers of the public site (the update server lives there): functions of (path, headers)
        # that give (status, content type, body) or None, asked in order before the site's own pages.
        self.public_routes = []
        self.sessions = set()  # sign-in tokens handed out by /api/session
        hosts = [workspace_host] + self.public_hosts
        self.cert, self.key = make_certificate(directory, hosts)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(self.cert, self.key)
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), ProxyHandler)
        self.httpd.daemon_threads = True
        self.httpd.workspace = self
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="workspace-server", daemon=True)

    @property
    def proxy_url(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_CONNECT(self):
        ws = self.server.workspace
        host, _, port = self.path.rpartition(":")
        if port != "443" or host not in [ws.workspace_host] + ws.public_hosts:
            self.send_error(403, "only the workspace and public-site hosts are served here")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            tls = ws.tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError) as e:
            ws.tunnels.put((host, str(e) or type(e).__name__))
            self.close_connection = True
            return
        ws.tunnels.put((host, "ok"))
        PageHandler(tls, self.client_address, self.server)
        self.close_connection = True

    def _refuse(self):
        # Plain-http requests through the proxy: the application never loads any.
        self.send_error(403, "only https through CONNECT")

    do_GET = do_POST = do_HEAD = _refuse


class PageHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    @property
    def ws(self):
        return self.server.workspace

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def send_body(self, status, body, content_type, extra=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        return json.loads(raw or b"null")

    def do_GET(self):
        self.handle_request()

    def do_HEAD(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        url = urlsplit(self.path)
        host = self.host()
        self.ws.requests.put((time.monotonic(), host, self.command, self.path))
        if host == self.ws.workspace_host:
            if url.path.startswith("/__e2e/"):
                return self.agent_request(url)
            return self.workspace_page(url)
        if host in self.ws.public_hosts:
            return self.public_page(url)
        self.send_body(421, "misdirected", "text/plain")

    def static(self, name):
        with open(os.path.join(PAGES, name), "rb") as f:
            return f.read()

    def cookies(self):
        jar = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name:
                jar[name] = value
        return jar

    def session(self):
        """The workspace's sign-in: POST signs in with a persistent cookie (and a session cookie, which a
        browser drops when it ends); GET tells whether the request carried a valid sign-in and which cookies
        came with it."""
        if self.command == "POST":
            token = os.urandom(16).hex()
            self.ws.sessions.add(token)
            cookies = [("Set-Cookie", "velmiron_session=%s; Max-Age=2592000; Path=/; Secure; HttpOnly; SameSite=Lax"
                        % token),
                       ("Set-Cookie", "velmiron_visit=1; Path=/; Secure; SameSite=Lax")]
            return self.send_body(200, json.dumps({"signedIn": True}), "application/json", cookies)
        jar = self.cookies()
        state = {"signedIn": jar.get("velmiron_session") in self.ws.sessions, "cookies": sorted(jar)}
        return self.send_body(200, json.dumps(state), "application/json")

    def workspace_page(self, url):
        path = url.path
        if path == "/api/session" and self.command in ("GET", "POST"):
            return self.session()
        if path.startswith("/assets/"):
            name = os.path.basename(path)
            ext = os.path.splitext(name)[1]
            if name and ext in CONTENT_TYPES and os.path.isfile(os.path.join(PAGES, name)):
                return self.send_body(200, self.static(name), CONTENT_TYPES[ext])
            return self.send_body(404, "not found", "text/plain")
        if path == "/favicon.ico":
            return self.send_body(204, b"", "image/x-icon")
        extra = ()
        if path == "/desktop/handoff":
            # The code the signed-in browser would be sent back with, for the test that plays the browser.
            extra = (("Sign-In-Code", quote(self.ws.sign_in.handoff(url.query), safe="")),)
        elif path == "/auth/desktop":
            self.ws.sign_in.complete(url.query)
        # Every other path is a route of the single-page workspace, as on the hosted app.
        html = self.static("app.html").decode()
        agent = '<script src="/assets/e2e-agent.js"></script>' if self.ws.agent else ""
        html = html.replace("<!--e2e-agent-->", agent)
        public = self.ws.public_hosts
        html = html.replace("{/*config*/}", json.dumps({"publicHost": public[0], "publicWwwHost": public[-1]}))
        self.send_body(200, html, CONTENT_TYPES[".html"], extra)

    def public_page(self, url):
        for route in list(self.ws.public_routes):
            answer = route(url.path, self.headers)
            if answer is not None:
                status, content_type, body = answer
                return self.send_body(status, body, content_type)
        html = self.static("public.html").decode().replace("{path}", url.path.replace("<", "&lt;"))
        self.send_body(200, html, CONTENT_TYPES[".html"])

    def agent_request(self, url):
        agent = self.ws.agent
        if agent is None:
            return self.send_body(404, "not found", "text/plain")
        if url.path == "/__e2e/next" and self.command == "GET":
            query = parse_qs(url.query)
            step = agent.next_step(query.get("label", [""])[0], query.get("instance", [""])[0], timeout=10)
            if step is None:
                return self.send_body(204, b"", "application/json")
            return self.send_body(200, json.dumps({"id": step[0], "code": step[1]}), "application/json")
        if url.path == "/__e2e/result" and self.command == "POST":
            body = self.read_json()
            agent.finish(body["id"], body["ok"], body.get("value"))
            return self.send_body(204, b"", "application/json")
        if url.path == "/__e2e/report" and self.command == "POST":
            body = self.read_json()
            body["received"] = time.monotonic()
            if body.get("kind") == "script":
                agent.page_started(body.get("label", ""), body.get("instance", ""))
            agent.history.append(body)
            agent.reports.put(body)
            return self.send_body(204, b"", "application/json")
        self.send_body(404, "not found", "text/plain")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workspace-host", required=True)
    parser.add_argument("--public-host", required=True)
    parser.add_argument("--public-www-host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", help="folder for the certificate (default: a new temporary folder)")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="velmiron-workspace-")
    server = WorkspaceServer(args.workspace_host, [args.public_host, args.public_www_host], directory,
                             port=args.port).start()
    print(json.dumps({"proxy": server.proxy_url, "certificate": server.cert}), flush=True)
    try:
        server.thread.join()
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
