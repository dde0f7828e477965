#!/usr/bin/env python3
"""Loopback HTTP server for the download tests (127.0.0.1 only).

Usage:
    http_server.py --root DIR [--port-file FILE] [-- COMMAND [ARG...]]

Serves the files under DIR on 127.0.0.1 at a free port chosen at start.

With a COMMAND, the command runs with these environment variables and the
server stops when it ends; the script exits with the command's code:
    TORV_HTTP_PORT          the server's port
    TORV_HTTP_ROOT          DIR, absolute
    TORV_HTTP_REFUSED_PORT  a port that is bound but never listened on: every
                            connection to it is refused
"{port}" in the command's arguments is replaced by the port. Without a
command the server runs until SIGTERM or SIGINT. --port-file receives the
port once the server listens.

Control requests (GET, answered 200 with a short text; not counted):
    /_control/rule?path=/a.zip&mode=MODE[&fail=N][&status=CODE][&after=BYTES]
                  [&chunk=BYTES][&delay=MS][&wait=MS][&end=close]
        sets the behaviour for requests of that path (the query string of a
        request is ignored when matching). With fail=N the mode holds for the
        first N requests of the path after the rule was set; later ones get
        the file.
    /_control/release?path=/a.zip   lets stalled requests of the path go on
    /_control/count?path=/a.zip     the number of requests of the path so far
    /_control/header?path=/a.zip&name=Accept-Encoding
                                    the value of that header in the last
                                    request of the path ("-" when it had none)
    /_control/reset                 forgets rules and counts, releases stalls

Modes:
    file      the file under DIR (404 when there is none), never to be
              cached; the default
    cacheable the file, which clients may cache for an hour
    status    answers CODE (default 404) with a small HTML page
    reset     closes the connection without an answer
    truncate  headers with the full length, half of the body, then closes
    stall     waits until released, or wait= ms at most (after sending the headers and the first
              BYTES of the body when after= is given), then sends the rest,
              or ends the connection cleanly with end=close
    slow      the body in pieces of chunk= bytes (default 1024), delay= ms
              (default 100) apart (after its first after= bytes at once,
              when given)
    endless   headers without a length, then blocks of chunk= bytes (default
              65536), delay= ms (default 0) apart, until the client goes away
              or wait= ms passed (at most ENDLESS_LIMIT_BYTES or
              STALL_LIMIT_SECONDS)
    announce  headers with Content-Length length= (default 2147483648), then
              bytes as endless does; no file is needed for these two
    gzip      the file gzip-compressed (Content-Encoding: gzip, the length of
              the compressed bytes) when the request's Accept-Encoding names
              gzip, else as it is
"""

import argparse
import gzip
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

# A stalled request never waits longer than this, so a test that forgets to
# release cannot keep the server's threads alive.
STALL_LIMIT_SECONDS = 60
# An endless body ends after this much, so that a client that never stops
# reading cannot keep the server busy for ever.
ENDLESS_LIMIT_BYTES = 8 * 1024 * 1024 * 1024


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = {}
        self.counts = {}
        self.headers = {}
        self.releases = {}

    def release_event(self, path):
        with self.lock:
            return self.releases.setdefault(path, threading.Event())

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.counts.clear()
            self.headers.clear()
            releases, self.releases = self.releases, {}
        for event in releases.values():
            event.set()


class Handler(BaseHTTPRequestHandler):
    server_version = "torv-test/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path.startswith("/_control/"):
            self.control(url.path[len("/_control/"):], parse_qs(url.query))
            return
        # Rules, counts and files go by the decoded path ("/C#Lib.dll").
        url = url._replace(path=unquote(url.path))
        state = self.server.state
        with state.lock:
            state.counts[url.path] = state.counts.get(url.path, 0) + 1
            state.headers[url.path] = {k.lower(): " | ".join(self.headers.get_all(k)) for k in self.headers.keys()}
            rule = state.rules.get(url.path, {})
            if rule:
                rule["hits"] = rule.get("hits", 0) + 1
                if "fail" in rule and rule["hits"] > int(rule["fail"]):
                    rule = {}
        try:
            self.answer(url.path, rule)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def control(self, command, query):
        state = self.server.state
        path = query.get("path", [""])[0]
        text = "ok"
        if command == "rule":
            with state.lock:
                state.rules[path] = {k: v[0] for k, v in query.items() if k != "path"}
                state.releases[path] = threading.Event()
        elif command == "release":
            state.release_event(path).set()
        elif command == "count":
            with state.lock:
                text = str(state.counts.get(path, 0))
        elif command == "header":
            name = query.get("name", [""])[0].lower()
            with state.lock:
                text = state.headers.get(path, {}).get(name, "-")
        elif command == "reset":
            state.reset()
        else:
            self.send_error(400)
            return
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file_body(self, path):
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def headers_for(self, body, cacheable=False):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600" if cacheable else "no-cache, no-store")
        self.end_headers()

    def status_page(self, code):
        body = ("<html><body>status %d</body></html>" % code).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache, no-store")
        self.end_headers()
        self.wfile.write(body)

    def answer(self, path, rule):
        mode = rule.get("mode", "file")
        if mode == "reset":
            self.close_now()
            return
        if mode == "status":
            self.status_page(int(rule.get("status", "404")))
            return
        if mode in ("endless", "announce"):
            self.stream(
                None if mode == "endless" else int(rule.get("length", "2147483648")),
                int(rule.get("chunk", "65536")),
                int(rule.get("delay", "0")) / 1000.0,
                min(int(rule.get("wait", "0")) / 1000.0 or STALL_LIMIT_SECONDS, STALL_LIMIT_SECONDS),
            )
            return
        body = self.file_body(path)
        if body is None:
            self.status_page(404)
            return
        if mode == "stall":
            after = rule.get("after")
            if after is not None:
                self.headers_for(body)
                self.wfile.write(body[: int(after)])
                self.wfile.flush()
                body = body[int(after):]
            limit = int(rule["wait"]) / 1000.0 if "wait" in rule else STALL_LIMIT_SECONDS
            self.server.state.release_event(path).wait(limit)
            if rule.get("end") == "close":
                # A clean end of the connection, short of the announced
                # length. (Wine's urlmon hangs on a reset after a pause.)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if after is None:
                self.headers_for(body)
            self.wfile.write(body)
            return
        if mode == "gzip":
            self.gzip_answer(body)
            return
        self.headers_for(body, mode == "cacheable")
        if mode == "truncate":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_now()
        elif mode == "slow":
            chunk = int(rule.get("chunk", "1024"))
            delay = int(rule.get("delay", "100")) / 1000.0
            first = int(rule.get("after", "0"))
            if first:
                self.wfile.write(body[:first])
                self.wfile.flush()
            for at in range(first, len(body), chunk):
                self.wfile.write(body[at : at + chunk])
                self.wfile.flush()
                time.sleep(delay)
        else:
            self.wfile.write(body)

    def gzip_answer(self, body):
        accepted = [p.split(";")[0].strip().lower() for p in self.headers.get("Accept-Encoding", "").split(",")]
        packed = "gzip" in accepted
        if packed:
            body = gzip.compress(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if packed:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache, no-store")
        self.end_headers()
        self.wfile.write(body)

    def stream(self, length, chunk, delay, seconds):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-cache, no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = b"e" * chunk
        sent = 0
        started = time.monotonic()
        while sent < ENDLESS_LIMIT_BYTES and time.monotonic() - started < seconds:
            self.wfile.write(block)
            self.wfile.flush()
            sent += len(block)
            if delay:
                time.sleep(delay)

    def close_now(self):
        # An abortive close: the peer sees a reset, not a clean end.
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.connection.close()
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    root = os.path.realpath(args.root)
    os.makedirs(root, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.state = State()
    port = server.server_address[1]

    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind(("127.0.0.1", 0))
    refused_port = refused.getsockname()[1]

    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(port))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop(*_):
        server.state.reset()
        server.shutdown()
        server.server_close()
        refused.close()

    if not command:
        done = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: done.set())
        signal.signal(signal.SIGINT, lambda *_: done.set())
        done.wait()
        stop()
        return 0

    env = dict(os.environ, TORV_HTTP_PORT=str(port), TORV_HTTP_ROOT=root, TORV_HTTP_REFUSED_PORT=str(refused_port))
    try:
        code = subprocess.call([a.replace("{port}", str(port)) for a in command], env=env)
    finally:
        stop()
    return code


if __name__ == "__main__":
    sys.exit(main())
