#!/usr/bin/env python3
"""The online recipe of docs/online.md, served by nginx, around one command.

    online_recipe.py --work DIR --doc docs/online.md --module SIGNED.exe
                     --stub torv-signed.exe --pack torv-pack -- COMMAND...

Lays out the maker's folder of the page in DIR/example-online from the page's
blocks (nginx.conf, meta.xml, product.xml), with the signed MODULE as
app/setup.exe and the stub as torv-signed.exe, and runs the page's certificate
block there (a test CA and a certificate for localhost). The one change to
the page's meta.xml: the module's <params> get the switches of the test's
module after the page's own (it records its command line to DIR/module.record
and exits 7). Runs the page's build block with sh and torv-pack on the PATH
(its output in DIR/online-build.log), then starts nginx as the page says, on
127.0.0.1:443, and runs the command with TORV_TEST_CA (the CA, DER) and
TORV_RECIPE_DIR (the maker's folder) in its environment. nginx is stopped when
the command ends; the script ends with the command's exit code. A block that
is missing, a build that fails or an nginx that does not listen fail the run.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import time

# wex_servers.py lies one folder up, beside the other network tests.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wex_servers import wine_path  # noqa: E402

MODULE_SWITCHES = ' --helper-exit=7 --helper-record=%s'


def block(doc, name):
    """The fenced block after "<!-- example: NAME -->"."""
    tag = doc.find('<!-- example: %s -->' % name)
    if tag < 0:
        raise SystemExit('docs/online.md has no block "%s"' % name)
    start = doc.index('\n', doc.index('```', tag)) + 1
    return doc[start:doc.index('\n```', start) + 1]


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data.encode() if isinstance(data, str) else data)


def lay_out(args, doc):
    folder = os.path.join(args.work, 'example-online')
    record = wine_path(os.path.join(args.work, 'module.record'))
    meta = block(doc, 'online-meta')
    if '</params>' not in meta:
        raise SystemExit('the page\'s meta.xml has no <params>')
    put(os.path.join(folder, 'meta.xml'), meta.replace('</params>', MODULE_SWITCHES % record + '</params>'))
    put(os.path.join(folder, 'nginx.conf'), block(doc, 'online-nginx'))
    site = os.path.join(folder, 'site', 'product')
    put(os.path.join(site, 'product.xml'), block(doc, 'online-product'))
    put(os.path.join(site, 'app', 'readme.txt'), 'the product\'s readme\n')
    put(os.path.join(site, 'doc', 'manual.txt'), 'the manual, fetched by the module when it wants it\n')
    shutil.copy(args.module, os.path.join(site, 'app', 'setup.exe'))
    shutil.copy(args.stub, os.path.join(folder, 'torv-signed.exe'))
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(args.pack)) + ':/usr/bin:/bin')
    for name in ('online-certificate', 'online-build'):
        put(os.path.join(folder, name + '.sh'), block(doc, name))
        log_path = os.path.join(args.work, name + '.log')
        with open(log_path, 'wb') as log:
            ran = subprocess.run(['sh', '-e', name + '.sh'], cwd=folder, env=env, stdout=log,
                                 stderr=subprocess.STDOUT)
        if ran.returncode != 0:
            with open(log_path) as log:
                sys.stderr.write(log.read())
            raise SystemExit('the page\'s block %s failed' % name)
    return folder, os.path.join(folder, 'ca.der')


def reachable_by_others(path):
    """Whether every folder above path lets other users through."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def listening(port, nginx, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and nginx.poll() is None:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def main():
    if '--' not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index('--')
    parser = argparse.ArgumentParser()
    for option in ('--work', '--doc', '--module', '--stub', '--pack'):
        parser.add_argument(option, required=True)
    args = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    with open(args.doc, encoding='utf-8') as f:
        doc = f.read()
    folder, ca = lay_out(args, doc)

    # As the page says, in the folder that holds the configuration.
    command_line = ['nginx', '-p', folder, '-c', os.path.join(folder, 'nginx.conf'), '-e', 'error.log']
    if not reachable_by_others(folder):
        # nginx's workers run as nobody, who cannot read a build tree below
        # a private folder (a checkout in /root): they run as root here.
        command_line += ['-g', 'user root;']
    nginx = subprocess.Popen(command_line, cwd=folder)
    try:
        if not listening(443, nginx, 10):
            error_log = os.path.join(folder, 'error.log')
            if os.path.exists(error_log):
                with open(error_log) as f:
                    sys.stderr.write(f.read())
            print('nginx does not listen on 127.0.0.1:443', file=sys.stderr)
            return 1
        env = dict(os.environ, TORV_TEST_CA=wine_path(ca), TORV_RECIPE_DIR=wine_path(folder))
        return subprocess.run(command, env=env).returncode
    finally:
        nginx.terminate()
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()


if __name__ == '__main__':
    sys.exit(main())
