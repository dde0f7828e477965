#!/usr/bin/env python3
"""Loopback servers for the registration service tests, around one command.

    wex_servers.py WORK_DIR -- COMMAND...

Makes a test CA and a certificate for "localhost" (openssl), then serves in
this one process:

- the registration service: HTTPS on 127.0.0.1:443. The last segment of the
  request's object path names the answer (RESPONSES below); the n-th request
  (from 1) for an object path is recorded as WORK_DIR/records/<key>-<n>.head
  (the request line, then one line per header in arrival order, UTF-8) and
  <key>-<n>.body (the body's bytes), where the key is the path without its
  outer slashes and with "_" for each inner one;
- over the same HTTPS, GET /files/<PATH> answers the file TORV_HTTP_ROOT/<PATH>
  (the tree of tests/support/http_server.py when this runs inside it; 404
  when there is none), so that the online mode's downloads meet TLS; path
  segments that start with "ignored" are left out;
- a CONNECT proxy on a free port of 127.0.0.1, which tunnels only to
  localhost:443 and logs each CONNECT line to WORK_DIR/records/proxy.log.

For the downloads over HTTPS (GET, on the same port):
- /served/NAME: the file NAME of TORV_HTTP_ROOT (404 when there is none);
- /to-https/NAME: a redirect (302) to https://localhost/served/NAME;
- /to-http/NAME: a redirect (302) to the loopback HTTP server's
  http://127.0.0.1:TORV_HTTP_PORT/NAME, when this runs inside
  tests/support/http_server.py.

The command runs with TORV_TEST_CA (the CA certificate, DER), TORV_TEST_RECORDS
and TORV_TEST_PROXY_PORT in its environment; this script ends with its exit
code after stopping both servers. A server that cannot start fails the run.
"""

import http.server
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

SOAP_HEAD = ('<?xml version="1.0" encoding="utf-8"?>'
             '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
             '<soap:Body>')
SOAP_TAIL = '</soap:Body></soap:Envelope>'


def answer(result_text):
    return (SOAP_HEAD +
            '<GetOnlinePackageRootURLResponse xmlns="http://registration.test/">'
            '<GetOnlinePackageRootURLResult>' + result_text +
            '</GetOnlinePackageRootURLResult></GetOnlinePackageRootURLResponse>' +
            SOAP_TAIL).encode()


def padded(result_text, size):
    # Comment padding ahead of the envelope grows the answer without
    # changing it.
    body = answer(result_text)
    head = b'<?xml version="1.0" encoding="utf-8"?>'
    rest = body[len(head):]
    filler = size - len(body) - len(b'<!---->')
    return head + b'<!--' + b'p' * max(filler, 0) + b'-->' + rest


# Answer name -> (body bytes, pieces): the body is sent in that many pieces
# with a pause between them, so that the reader sees it arrive in parts.
RESPONSES = {
    'good': (answer('0000https://127.0.0.1/base/'), 1),
    'four': (answer('abcd'), 1),
    'five': (answer('abcdZ'), 1),
    'no-result': ((SOAP_HEAD + '<Other>0000https://x/</Other>' + SOAP_TAIL).encode(), 1),
    'not-xml': (b'this is no XML <at all', 1),
    'in-parts': (padded('0000https://127.0.0.1/parts/', 200000), 4),
    'too-long': (padded('0000https://127.0.0.1/long/', 1024 * 1024 + 1000), 2),
    # Base URLs of the HTTPS file tree: a good one, and two that would
    # break the module's command line.
    'https-base': (answer('0000https://localhost/files/served-https/'), 1),
    'quote-base': (answer('0000https://localhost/files/served-https/ --other-switch "x/'), 1),
    'control-base': (answer('0000https://localhost/files/served-https/&#9;--other-switch/'), 1),
}


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(['openssl', *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt',
            '-days', '2', '-subj', '/CN=torv test CA',
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
            '-subj', '/CN=localhost')
    with open(os.path.join(directory, 'server.ext'), 'w') as f:
        f.write('subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n'
                'basicConstraints=CA:FALSE\n')
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key',
            '-CAcreateserial', '-out', 'server.crt', '-days', '2', '-extfile', 'server.ext')
    openssl('x509', '-in', 'ca.crt', '-outform', 'DER', '-out', 'ca.der')


class Records:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()

    def add(self, name, head_lines, body):
        with self.lock:
            n = 1
            while os.path.exists(os.path.join(self.directory, '%s-%d.head' % (name, n))):
                n += 1
            base = os.path.join(self.directory, '%s-%d' % (name, n))
            with open(base + '.body', 'wb') as f:
                f.write(body)
            with open(base + '.head', 'w', encoding='utf-8', newline='\n') as f:
                f.write('\n'.join(head_lines) + '\n')

    def log(self, name, line):
        with self.lock:
            with open(os.path.join(self.directory, name), 'a') as f:
                f.write(line + '\n')


def service_handler(records):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def download(self, path):
            # The loopback HTTP server's files and port, when this runs inside
            # tests/support/http_server.py.
            head, _, name = path.lstrip('/').partition('/')
            if head in ('to-http', 'to-https'):
                where = ('http://127.0.0.1:%s/%s' % (os.environ.get('TORV_HTTP_PORT', '0'), name)
                         if head == 'to-http' else 'https://localhost/served/' + name)
                self.send_response(302)
                self.send_header('Location', where)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            full = os.path.join(os.environ.get('TORV_HTTP_ROOT', '/nonexistent'), name)
            data = None
            if '/' not in name and os.path.isfile(full):
                with open(full, 'rb') as f:
                    data = f.read()
            self.send_response(200 if data is not None else 404)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Length', str(len(data or b'')))
            self.send_header('Cache-Control', 'no-cache, no-store')
            self.end_headers()
            self.wfile.write(data or b'')

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path.split('/')[1:2] in (['served'], ['to-http'], ['to-https']):
                self.download(path)
                return
            if urllib.parse.unquote(path).startswith('/files/'):
                self.serve_file(urllib.parse.unquote(path))
                return
            self.do_POST()

        def do_POST(self):
            length = int(self.headers.get('Content-Length', '0') or 0)
            body = self.rfile.read(length) if length > 0 else b''
            # Through a tunnel Wine still sends the absolute form.
            path = urllib.parse.urlsplit(self.path).path
            name = path.rstrip('/').rsplit('/', 1)[-1]
            records.add(path.strip('/').replace('/', '_'), [self.requestline] + ['%s: %s' % (k, v) for k, v in self.headers.items()],
                        body)
            known = name in RESPONSES or name == 'http-base'
            data, pieces = RESPONSES.get(name, (b'', 1))
            if name == 'http-base':
                # The loopback HTTP server of the downloads, when this runs
                # inside tests/support/http_server.py.
                data = answer('0000http://127.0.0.1:%s/served/' % os.environ.get('TORV_HTTP_PORT', '0'))
            self.send_response(200 if known else 404)
            self.send_header('Content-Type', 'text/xml; charset=utf-8')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            step = (len(data) + pieces - 1) // pieces if data else 0
            for at in range(0, len(data), max(step, 1)):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                if pieces > 1:
                    time.sleep(0.2)

        def serve_file(self, path):
            root = os.path.realpath(os.environ.get('TORV_HTTP_ROOT', '/nonexistent'))
            # Segments that start with "ignored" are dropped: a base URL may
            # hold any text there and still name a served folder.
            kept = [p for p in path[len('/files/'):].split('/') if p and not p.startswith('ignored')]
            file = os.path.realpath(os.path.join(root, *kept)) if kept else root
            data = None
            if file.startswith(root + os.sep) and os.path.isfile(file):
                with open(file, 'rb') as f:
                    data = f.read()
            self.send_response(200 if data is not None else 404)
            self.send_header('Content-Length', str(len(data or b'')))
            self.send_header('Cache-Control', 'no-store')
            self.end_headers()
            self.wfile.write(data or b'')

    return Handler


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(ThreadingServer):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        return sock, address

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so that a client
        # that never finishes it holds up no other.
        try:
            request.settimeout(10)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print('handshake failed:', e, file=sys.stderr)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def proxy_handler(records):
    allowed = {'localhost:443', '127.0.0.1:443'}

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            client = self.request
            client.settimeout(10)
            head = b''
            while b'\r\n\r\n' not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b'\r\n', 1)[0].decode('latin-1')
            records.log('proxy.log', line)
            parts = line.split()
            if len(parts) < 2 or parts[0] != 'CONNECT' or parts[1] not in allowed:
                client.sendall(b'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n')
                return
            upstream = socket.create_connection(('127.0.0.1', 443), timeout=10)
            client.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
            rest = head.split(b'\r\n\r\n', 1)[1]
            if rest:
                upstream.sendall(rest)
            sockets = [client, upstream]
            try:
                while True:
                    ready, _, _ = select.select(sockets, [], [], 10)
                    if not ready:
                        return
                    for s in ready:
                        data = s.recv(65536)
                        if not data:
                            return
                        (upstream if s is client else client).sendall(data)
            finally:
                upstream.close()

    return Handler


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def wine_path(path):
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def main():
    if len(sys.argv) < 4 or sys.argv[2] != '--':
        print(__doc__, file=sys.stderr)
        return 2
    work = sys.argv[1]
    command = sys.argv[3:]
    shutil.rmtree(work, ignore_errors=True)
    certs = os.path.join(work, 'certs')
    records_dir = os.path.join(work, 'records')
    os.makedirs(certs)
    os.makedirs(records_dir)
    make_certificates(certs)
    records = Records(records_dir)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, 'server.crt'), os.path.join(certs, 'server.key'))
    service = TlsServer(('127.0.0.1', 443), service_handler(records), context)
    proxy = ProxyServer(('127.0.0.1', 0), proxy_handler(records))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (service, proxy)]
    for t in threads:
        t.start()

    env = dict(os.environ)
    env['TORV_TEST_CA'] = wine_path(os.path.join(certs, 'ca.der'))
    env['TORV_TEST_RECORDS'] = wine_path(records_dir)
    env['TORV_TEST_PROXY_PORT'] = str(proxy.server_address[1])
    try:
        return subprocess.run(command, env=env).returncode
    finally:
        for s in (service, proxy):
            s.shutdown()
            s.server_close()


if __name__ == '__main__':
    sys.exit(main())
