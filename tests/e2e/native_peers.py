#!/usr/bin/env python3
"""fastcgi.dll (in nshttpd.exe, under Wine) in front of FastCGI applications this project did not
write, running natively on this machine and listening on a TCP port:

  php-cgi   the distribution's PHP (php-cgi -b 127.0.0.1:PORT) with tests/e2e/peer.php
  libfcgi   tests/e2e/libfcgi_app.c, built here with gcc against the distribution's libfcgi

The module's application has BindPath "localhost:PORT" and an AppPath that does not exist: it
says "<AppPath> is not executable" at each start attempt, starts nothing, and connects to the port,
where the native peer is the one listening.

usage: native_peers.py BIN_DIR WINE_RUN SOURCE_DIR {php-cgi|libfcgi}
Exit status 77 means the peer is not installed (the test is skipped). Every process started here
is ended before the script exits, and the private registry key is deleted.
"""
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import SKIP, free_port, wait_for_port  # noqa: E402

SIZES = [0, 49151, 49152, 10 << 20]
MISSING_APP = r"C:\no\such\peer.exe"

failures = []
START = time.time()


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what + f"  [{time.time() - START:.1f}s]", flush=True)
    if not condition:
        failures.append(what)


def windows_path(path):
    """Wine's drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def body_of(size):
    rng = random.Random(size)
    return bytes(range(256))[:size] + rng.randbytes(max(0, size - 256))


class Module:
    """nshttpd.exe with fastcgi.dll, configured from a registry key of its own."""

    def __init__(self, bin_dir, wine_run, work, docroot, extension, port):
        self.wine_run = wine_run
        self.root = f"SOFTWARE\\FcgiTests\\native-peers-{os.getpid()}-{port}"
        key = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI\\{extension}"
        reg = os.path.join(work, "config.reg")
        with open(reg, "w", newline="\r\n") as f:
            f.write("REGEDIT4\n\n")
            f.write(f"[{key}]\n")
            f.write('"AppPath"="' + MISSING_APP.replace("\\", "\\\\") + '"\n')
            f.write(f'"BindPath"="localhost:{port}"\n')
        subprocess.run([wine_run, "reg", "import", windows_path(reg)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
        self.stderr_path = os.path.join(work, "nshttpd.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [wine_run, os.path.join(bin_dir, "nshttpd.exe"), "--port", "0", "--docroot", windows_path(docroot),
             "--module", windows_path(os.path.join(bin_dir, "fastcgi.dll")), "--exit-on-stdin-eof",
             "--registry-root", self.root],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.port = self._listening_port()

    def _listening_port(self):
        found = {}

        def read():
            for line in self.proc.stdout:
                text = line.decode("latin-1")
                if "listening on 127.0.0.1:" in text and "port" not in found:
                    found["port"] = int(text.rsplit(":", 1)[1])
            # keep draining so the server never blocks on a full pipe

        threading.Thread(target=read, daemon=True).start()
        deadline = time.time() + 60
        while time.time() < deadline and "port" not in found and self.proc.poll() is None:
            time.sleep(0.05)
        if "port" not in found:
            sys.exit("nshttpd did not report its port: " + self.errors())
        return found["port"]

    def errors(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n")

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        subprocess.run([self.wine_run, "reg", "delete", f"HKLM\\{self.root}", "/f"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def start_php(source_dir, work, docroot, port):
    php = shutil.which("php-cgi")
    if not php:
        return None
    shutil.copy(os.path.join(source_dir, "peer.php"), os.path.join(docroot, "peer.php"))
    # The module sends the script's Windows path (Z:/...) as PATH_TRANSLATED; run from a folder in
    # which "Z:" leads to the root, as it does for Wine, and that path names the same file.
    os.symlink("/", os.path.join(work, "Z:"))
    env = dict(os.environ, PHP_FCGI_CHILDREN="0", PHP_FCGI_MAX_REQUESTS="0")
    return subprocess.Popen([php, "-b", f"127.0.0.1:{port}", "-d", "cgi.force_redirect=0", "-d", "post_max_size=64M",
                             "-d", "display_errors=stderr", "-d", "expose_php=0"],
                            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "php.stderr"), "wb"))


def start_libfcgi(source_dir, work, docroot, port):
    gcc = shutil.which("gcc")
    if not gcc or not os.path.exists("/usr/include/fcgiapp.h"):
        return None
    program = os.path.join(work, "libfcgi_app")
    subprocess.run([gcc, "-O1", "-o", program, os.path.join(source_dir, "libfcgi_app.c"), "-lfcgi"], check=True)
    with open(os.path.join(docroot, "peer.lfcgi"), "w"):
        pass
    return subprocess.Popen([program, f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


PEERS = {"php-cgi": (start_php, ".php", "peer.php"), "libfcgi": (start_libfcgi, ".lfcgi", "peer.lfcgi")}


def variables_of(page):
    out = {}
    for line in page.decode("latin-1").splitlines():
        name, sep, value = line.partition("=")
        if sep:
            out[name] = value
    return out


def run_checks(module, script, docroot, peer_name):
    url = f"/{script}"
    response, page = module.request("POST", url + "/more/info?a=1&b=%41", body=b"hello",
                                    headers={"Content-Type": "text/plain", "User-Agent": "native-peers",
                                             "Cookie": "c=3"})
    seen = variables_of(page)
    check(response.status == 200, f"{peer_name}: the variables page answers 200 (got {response.status})")
    expected = {
        "REQUEST_METHOD": "POST",
        "QUERY_STRING": "a=1&b=%41",
        "CONTENT_LENGTH": "5",
        "CONTENT_TYPE": "text/plain",
        "HTTP_USER_AGENT": "native-peers",
        "HTTP_COOKIE": "c=3",
        "PATH_INFO": "/more/info",
        "SERVER_PORT": str(module.port),
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REMOTE_ADDR": "127.0.0.1",
        "REQUEST_LINE": f"POST {url}/more/info?a=1&b=%41 HTTP/1.1",
        "body-length": "5",
    }
    for name, value in expected.items():
        check(seen.get(name) == value, f"{peer_name}: {name} is {value!r} (got {seen.get(name)!r})")

    response, page = module.request("GET", url)
    check(response.status == 200 and variables_of(page).get("body-length") == "0"
          and "CONTENT_LENGTH" not in variables_of(page),
          f"{peer_name}: a GET without a body is answered")

    for method in ("POST", "PUT"):
        for size in SIZES:
            body = body_of(size)
            response, echoed = module.request(method, url + "?raw", body=body,
                                              headers={"Content-Type": "application/octet-stream"})
            check(response.status == 200 and echoed == body,
                  f"{peer_name}: {method} of {size} bytes comes back intact (status {response.status}, "
                  f"{len(echoed)} bytes)")

    response, page = module.request("GET", url + "?headers")
    check(response.status == 201, f"{peer_name}: Status 201 reaches the client (got {response.status})")
    cookies = [v for k, v in response.getheaders() if k.lower() == "set-cookie"]
    check(len(cookies) == 2 and cookies[0].startswith("a=1") and cookies[1].startswith("b=2"),
          f"{peer_name}: two Set-Cookie lines, in order (got {cookies})")
    check(response.getheader("X-Native") is not None, f"{peer_name}: a header of the application's own")
    check((response.getheader("Content-Type") or "").startswith("text/plain") and page == b"created\n",
          f"{peer_name}: content type and body (got {response.getheader('Content-Type')!r}, {page!r})")

    response, page = module.request("GET", url + "?location")
    check(response.status == 302 and response.getheader("Location") == "/elsewhere",
          f"{peer_name}: Location gives 302 (got {response.status}, {response.getheader('Location')!r})")

    errors = module.errors()
    check(f"{MISSING_APP} is not executable\n" in errors,
          f"{peer_name}: the module said it could not start the missing AppPath")
    check("Could not connect" not in errors, f"{peer_name}: every connection was made")


def main():
    bin_dir, wine_run, source_dir, peer_name = sys.argv[1:5]
    start_peer, extension, script = PEERS[peer_name]
    work = tempfile.mkdtemp(prefix=f"native-{peer_name}-")
    docroot = os.path.join(work, "docroot")
    os.mkdir(docroot)
    port = free_port()
    peer = module = None
    try:
        peer = start_peer(source_dir, work, docroot, port)
        if peer is None:
            print(f"{peer_name} is not installed")
            return SKIP
        wait_for_port(port, peer_name)
        module = Module(bin_dir, wine_run, work, docroot, extension, port)
        run_checks(module, script, docroot, peer_name)
        check(peer.poll() is None, f"{peer_name} still runs")
    finally:
        if module:
            module.close()
            if failures:
                print("nshttpd stderr:\n" + module.errors())
        if peer:
            peer.kill()
            peer.wait()
        if failures and os.path.exists(os.path.join(work, "php.stderr")):
            with open(os.path.join(work, "php.stderr"), "rb") as f:
                print("php-cgi stderr:\n" + f.read().decode("latin-1")[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
