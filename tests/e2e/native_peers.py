#!/usr/bin/env python3
"""fastcgi.dll (in nshttpd.exe, under Wine) in front of FastCGI applications this project did not
write, running natively on this machine and listening on a TCP port:

  php-cgi      the distribution's PHP (php-cgi -b 127.0.0.1:PORT) with tests/e2e/peer.php
  libfcgi      tests/e2e/libfcgi_app.c, built here with gcc against the distribution's libfcgi
  php-fpm      the distribution's PHP FastCGI process manager with tests/e2e/peer.php
  go           tests/e2e/peer_go.go, built here with Go's net/http/fcgi
  perl         tests/e2e/peer.pl on Perl's FCGI
  ruby         tests/e2e/peer.rb on Ruby's fcgi (its pure-Ruby implementation)
  early-close  tests/e2e/early_close_peer.py, the tests' own responder that answers and closes
               before it has read a large body

Every peer answers by the query string:
  raw        the request body, read to the end of the input stream, as application/octet-stream
  headers    status 201, two cookies, a header of its own, text/plain, "created\\n"
  location   a Location header only
  stderr     two lines on the error stream ("peer error line one", "peer error line two"), the
             first written with part of the second where the library lets it, then "logged\\n"
  early      status 403 and "forbidden\\n", without reading the body
  otherwise  the variables it received, NAME=value one per line, then "body-length=N" (the body
             read to the end of the input stream)

Every peer sits behind the configuration the README gives for a server started by other means: a
TCP BindPath, StartServers 0 and an AppPath that names an existing file, which is never started. (A
TCP pool whose processes the module starts sends nothing to a program that holds its port.)

usage: native_peers.py BIN_DIR WINE_RUN SOURCE_DIR PEER
Exit status 77 means the peer is not installed (the test is skipped). Every process started here
is ended before the script exits, and the private registry key is deleted.
"""
import collections
import contextlib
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
from peer_support import SKIP, free_port, wait_for_port, log_messages  # noqa: E402

SIZES = [0, 49151, 49152, 10 << 20]
MISSING_APP = r"C:\no\such\peer.exe"
REQUEST_SECONDS = 30  # a request that takes longer hangs: the check fails

failures = []
START = time.time()


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what + f"  [{time.time() - START:.1f}s]", flush=True)
    if not condition:
        failures.append(what)


def windows_path(path):
    """Wine's drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_form(path):
    """A path as the host hands it to the module: the Windows path with forward slashes."""
    return windows_path(path).replace("\\", "/")


def body_of(size):
    rng = random.Random(size)
    return bytes(range(256))[:size] + rng.randbytes(max(0, size - 256))


class Module:
    """nshttpd.exe with fastcgi.dll, configured from a registry key of its own."""

    def __init__(self, bin_dir, wine_run, work, docroot, extension, port, app_path):
        self.wine_run = wine_run
        self.bind_path = f"localhost:{port}"
        self.root = f"SOFTWARE\\FcgiTests\\native-peers-{os.getpid()}-{port}"
        key = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI\\{extension}"
        reg = os.path.join(work, "config.reg")
        with open(reg, "w", newline="\r\n") as f:
            f.write("REGEDIT4\n\n")
            f.write(f"[{key}]\n")
            f.write('"AppPath"="' + (app_path or MISSING_APP).replace("\\", "\\\\") + '"\n')
            f.write(f'"BindPath"="{self.bind_path}"\n')
            if app_path:
                f.write('"StartServers"=dword:00000000\n')
        self._serve(bin_dir, work, docroot, reg)

    def _serve(self, bin_dir, work, docroot, reg, extra_args=(), own_session=False):
        """Imports the .reg file `reg` and starts the server on it (self.root, self.wine_run set);
        with `own_session`, in a process group of its own, as a terminal's foreground job is."""
        subprocess.run([self.wine_run, "reg", "import", windows_path(reg)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
        self.stderr_path = os.path.join(work, "nshttpd.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [self.wine_run, os.path.join(bin_dir, "nshttpd.exe"), "--port", "0", "--docroot", windows_path(docroot),
             "--module", windows_path(os.path.join(bin_dir, "fastcgi.dll")), "--exit-on-stdin-eof",
             "--registry-root", self.root, *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, start_new_session=own_session)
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
        """(status, headers, body); status None when no answer came in time."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_SECONDS)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.getheaders(), response.read()
        except (OSError, http.client.HTTPException) as e:
            return None, [], str(e).encode()
        finally:
            conn.close()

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


def reg_value(value):
    """A value as a .reg file writes it: a number as a REG_DWORD, a text as a REG_SZ, a list of
    texts as a REG_MULTI_SZ."""
    if isinstance(value, int):
        return f"dword:{value:08x}"
    if isinstance(value, list):
        return "hex(7):" + ",".join(f"{b:02x}" for b in "".join(t + "\0" for t in value + [""]).encode("latin-1"))
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ConfiguredSite(Module):
    """nshttpd.exe with fastcgi.dll on a configuration of its own, in a registry key named after
    `name`: `subkeys` lists (subkey name, {value name: value}) of SOFTWARE\\FASTCGI ("" for its root)."""

    def __init__(self, bin_dir, wine_run, work, docroot, name, subkeys, extra_args=(), own_session=False):
        self.wine_run = wine_run
        self.work = work
        self.root = f"SOFTWARE\\FcgiTests\\{name}-{os.getpid()}"
        self._serve(bin_dir, work, docroot, self._reg_file("config.reg", subkeys), extra_args, own_session)

    def _reg_file(self, file_name, subkeys):
        base = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI"
        reg = os.path.join(self.work, file_name)
        with open(reg, "w", newline="\r\n") as f:
            f.write("REGEDIT4\n")
            for subkey, values in subkeys:
                f.write(f"\n[{base}\\{subkey}]\n" if subkey else f"\n[{base}]\n")
                for value_name, value in values.items():
                    f.write(f'"{value_name}"={reg_value(value)}\n')
        return reg

    def delete_subkey(self, subkey):
        """Deletes `subkey` of the running server's configuration, which the module then reloads."""
        subprocess.run([self.wine_run, "reg", "delete", f"HKLM\\{self.root}\\SOFTWARE\\FASTCGI\\{subkey}", "/f"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=120)

    def change_values(self, subkeys):
        """Writes `subkeys` (as for the constructor) into the running server's configuration, which
        the module then reloads."""
        reg = self._reg_file("change.reg", subkeys)
        subprocess.run([self.wine_run, "reg", "import", windows_path(reg)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)


@contextlib.contextmanager
def site_folder(prefix):
    """A folder of the test's own, with an empty document root in it; removed at the end."""
    work = tempfile.mkdtemp(prefix=prefix)
    docroot = os.path.join(work, "docroot")
    os.mkdir(docroot)
    try:
        yield work, docroot
    finally:
        shutil.rmtree(work, ignore_errors=True)


def verdict(passed_text):
    """The script's last line and exit status from the checks made."""
    print(f"{len(failures)} failed" if failures else passed_text)
    return 1 if failures else 0


def log_file(work, name):
    return open(os.path.join(work, name + ".stderr"), "wb")


def start_php_cgi(source_dir, work, docroot, port):
    php = shutil.which("php-cgi")
    if not php:
        return None
    shutil.copy(os.path.join(source_dir, "peer.php"), os.path.join(docroot, "peer.php"))
    # The module sends the script's Windows path (Z:/...); run from a folder in which "Z:" leads
    # to the root, as it does for Wine, and that path names the same file.
    os.symlink("/", os.path.join(work, "Z:"))
    env = dict(os.environ, PHP_FCGI_CHILDREN="0", PHP_FCGI_MAX_REQUESTS="0")
    return subprocess.Popen([php, "-b", f"127.0.0.1:{port}", "-d", "cgi.force_redirect=0", "-d", "post_max_size=64M",
                             "-d", "display_errors=stderr", "-d", "expose_php=0"],
                            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_file(work, "php-cgi"))


def start_php_fpm(source_dir, work, docroot, port):
    fpm = shutil.which("php-fpm") or shutil.which("php-fpm8.2") or next(
        (os.path.join("/usr/sbin", n) for n in sorted(os.listdir("/usr/sbin")) if n.startswith("php-fpm")), None)
    if not fpm:
        return None
    shutil.copy(os.path.join(source_dir, "peer.php"), os.path.join(docroot, "peer.php"))
    os.symlink("/", os.path.join(work, "Z:"))  # as for php-cgi: SCRIPT_FILENAME is a Z:/ path
    config = os.path.join(work, "php-fpm.conf")
    with open(config, "w") as f:
        f.write(f"""[global]
error_log = {work}/php-fpm.log
daemonize = no
pid = {work}/php-fpm.pid
[peer]
listen = 127.0.0.1:{port}
pm = static
pm.max_children = 2
chdir = {work}
clear_env = no
catch_workers_output = yes
php_admin_value[post_max_size] = 64M
php_admin_value[expose_php] = 0
php_admin_value[error_log] =
""")
    return subprocess.Popen([fpm, "-n", "-F", "-R", "-y", config], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log_file(work, "php-fpm"))


def start_libfcgi(source_dir, work, docroot, port):
    gcc = shutil.which("gcc")
    if not gcc or not os.path.exists("/usr/include/fcgiapp.h"):
        return None
    program = os.path.join(work, "libfcgi_app")
    subprocess.run([gcc, "-O1", "-o", program, os.path.join(source_dir, "libfcgi_app.c"), "-lfcgi"], check=True)
    open(os.path.join(docroot, "peer.lfcgi"), "w").close()
    return subprocess.Popen([program, f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_file(work, "libfcgi"))


def start_go(source_dir, work, docroot, port):
    go = shutil.which("go")
    if not go:
        return None
    program = os.path.join(work, "peer_go")
    env = dict(os.environ, GOCACHE=os.path.join(tempfile.gettempdir(), "fcgi-tests-go-cache"), GO111MODULE="off",
               GOFLAGS="", CGO_ENABLED="0")
    subprocess.run([go, "build", "-o", program, os.path.join(source_dir, "peer_go.go")], env=env, check=True,
                   timeout=240)
    open(os.path.join(docroot, "peer.go"), "w").close()
    return subprocess.Popen([program, f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_file(work, "go"))


def start_perl(source_dir, work, docroot, port):
    perl = shutil.which("perl")
    if not perl or subprocess.run([perl, "-MFCGI", "-e", "1"], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    open(os.path.join(docroot, "peer.pl"), "w").close()
    return subprocess.Popen([perl, os.path.join(source_dir, "peer.pl"), f"127.0.0.1:{port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file(work, "perl"))


def start_ruby(source_dir, work, docroot, port):
    ruby = shutil.which("ruby")
    if not ruby or subprocess.run([ruby, "-e", "require 'fcgi'"], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    open(os.path.join(docroot, "peer.rb"), "w").close()
    return subprocess.Popen([ruby, os.path.join(source_dir, "peer.rb"), "127.0.0.1", str(port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file(work, "ruby"))


def start_early_close(source_dir, work, docroot, port):
    open(os.path.join(docroot, "peer.early"), "w").close()
    return subprocess.Popen([sys.executable, os.path.join(source_dir, "early_close_peer.py"), "127.0.0.1", str(port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_file(work, "early-close"))


# standalone: behind StartServers 0 and an existing AppPath; consumed: variables the library takes
# into its own request object and does not hand on (it then prints URL_PATH, the path of the URL it
# built).
Peer = collections.namedtuple("Peer", "start extension script standalone writes_stderr consumed")
GO_CONSUMED = {"CONTENT_LENGTH", "CONTENT_TYPE", "PATH_INFO", "REMOTE_ADDR", "SERVER_PROTOCOL"}
PEERS = {
    "php-cgi": Peer(start_php_cgi, ".php", "peer.php", True, True, set()),
    "libfcgi": Peer(start_libfcgi, ".lfcgi", "peer.lfcgi", True, True, set()),
    "php-fpm": Peer(start_php_fpm, ".php", "peer.php", True, True, set()),
    "go": Peer(start_go, ".go", "peer.go", True, False, GO_CONSUMED),
    "perl": Peer(start_perl, ".pl", "peer.pl", True, True, set()),
    "ruby": Peer(start_ruby, ".rb", "peer.rb", True, True, set()),
    "early-close": Peer(start_early_close, ".early", "peer.early", True, True, set()),
}


def variables_of(page):
    out = {}
    for line in page.decode("latin-1").splitlines():
        name, sep, value = line.partition("=")
        if sep:
            out[name] = value
    return out


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name]


def check_variables(module, peer, url, docroot, name):
    status, _, page = module.request("POST", url + "/more/info?a=1&b=%41", body=b"hello",
                                     headers={"Content-Type": "text/plain", "User-Agent": "native-peers",
                                              "Cookie": "c=3"})
    seen = variables_of(page)
    check(status == 200, f"{name}: the variables page answers 200 (got {status})")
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
        "REQUEST_URI": f"{url}/more/info?a=1&b=%41",
        "SCRIPT_FILENAME": host_form(os.path.join(docroot, peer.script)),
        "DOCUMENT_ROOT": host_form(docroot),
        "GATEWAY_INTERFACE": "CGI/1.1",
        "body-length": "5",
    }
    if peer.consumed:
        # The framework built its URL from REQUEST_URI: path information is not doubled.
        expected["URL_PATH"] = f"{url}/more/info"
    for variable, value in expected.items():
        if variable in peer.consumed:
            continue
        check(seen.get(variable) == value, f"{name}: {variable} is {value!r} (got {seen.get(variable)!r})")


def check_bodies(module, url, name):
    # Answered at once: the application reads its input to the end, and the end comes.
    status, _, page = module.request("GET", url)
    check(status == 200 and variables_of(page).get("body-length") == "0",
          f"{name}: a GET without a body is answered (status {status})")
    status, _, page = module.request("POST", url, body=b"", headers={"Content-Length": "0"})
    check(status == 200 and variables_of(page).get("body-length") == "0",
          f"{name}: a POST of 0 bytes is answered (status {status})")
    for method in ("POST", "PUT"):
        for size in SIZES:
            body = body_of(size)
            status, _, echoed = module.request(method, url + "?raw", body=body,
                                               headers={"Content-Type": "application/octet-stream"})
            check(status == 200 and echoed == body,
                  f"{name}: {method} of {size} bytes comes back intact (status {status}, {len(echoed)} bytes)")
    # Values are passed whole.
    query = "pad=" + "q" * 12000
    status, _, page = module.request("GET", f"{url}?{query}")
    seen = variables_of(page)
    check(status == 200 and seen.get("QUERY_STRING") == query,
          f"{name}: a 12 KB query string arrives whole (status {status}, {len(seen.get('QUERY_STRING', ''))} chars)")
    cookie = "c=" + "k" * 5000
    status, _, page = module.request("GET", url, headers={"Cookie": cookie})
    got = variables_of(page).get("HTTP_COOKIE", "")
    check(status == 200 and got == cookie, f"{name}: a 5 KB cookie arrives whole (status {status}, {len(got)} chars)")


def check_answers(module, peer, url, name):
    status, headers, page = module.request("GET", url + "?headers")
    check(status == 201, f"{name}: Status 201 reaches the client (got {status})")
    cookies = header_values(headers, "set-cookie")
    check(len(cookies) == 2 and cookies[0].startswith("a=1") and cookies[1].startswith("b=2"),
          f"{name}: two Set-Cookie lines, in order (got {cookies})")
    check(header_values(headers, "x-native") != [], f"{name}: a header of the application's own")
    content_type = (header_values(headers, "content-type") or [""])[0]
    check(content_type.startswith("text/plain") and page == b"created\n",
          f"{name}: content type and body (got {content_type!r}, {page!r})")

    status, headers, page = module.request("GET", url + "?location")
    check(status == 302 and header_values(headers, "location") == ["/elsewhere"],
          f"{name}: Location gives 302 (got {status}, {header_values(headers, 'location')})")

    status, _, page = module.request("POST", url + "?early", body=body_of(1 << 20),
                                     headers={"Content-Type": "application/octet-stream"})
    check(status == 403 and page == b"forbidden\n",
          f"{name}: a 403 answered before a 1 MiB body was read reaches the client (got {status}, {page[:60]!r})")

    if peer.writes_stderr:
        status, headers, page = module.request("GET", url + "?stderr")
        in_head = [f"{k}: {v}" for k, v in headers if "peer error" in k + v]
        check(status == 200 and page == b"logged\n" and not in_head,
              f"{name}: error output is neither in the page nor in its head (got {status}, {page!r}, {in_head})")
        # Each line has the pool's bind path and the request's id in front: "[BINDPATH #ID] TEXT".
        lines = [line for line in log_messages(module.errors()) if line.startswith(f"[{module.bind_path} #")]
        for text in ("peer error line one", "peer error line two"):
            check(any(text in line for line in lines), f"{name}: {text!r} is in the server's error output")


def run_checks(module, peer, docroot, name):
    url = f"/{peer.script}"
    check_variables(module, peer, url, docroot, name)
    check_bodies(module, url, name)
    check_answers(module, peer, url, name)
    errors = module.errors()
    check("is not executable" not in errors and "Could not get ipc" not in errors,
          f"{name}: with StartServers 0 the module started nothing and said nothing of it")
    check("Could not connect" not in errors, f"{name}: every connection was made")


def main():
    bin_dir, wine_run, source_dir, peer_name = sys.argv[1:5]
    peer = PEERS[peer_name]
    work = tempfile.mkdtemp(prefix=f"native-{peer_name}-")
    docroot = os.path.join(work, "docroot")
    os.mkdir(docroot)
    port = free_port()
    process = module = None
    try:
        process = peer.start(source_dir, work, docroot, port)
        if process is None:
            print(f"{peer_name} is not installed")
            return SKIP
        wait_for_port(port, peer_name)
        app_path = windows_path(os.path.join(docroot, peer.script)) if peer.standalone else None
        module = Module(bin_dir, wine_run, work, docroot, peer.extension, port, app_path)
        run_checks(module, peer, docroot, peer_name)
        check(process.poll() is None, f"{peer_name} still runs")
    finally:
        if module:
            module.close()
            if failures:
                print("nshttpd stderr:\n" + module.errors()[-6000:])
        if process:
            # A polite stop first: a process manager ends its workers only when it is asked to.
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if failures:
            for log in sorted(n for n in os.listdir(work) if n.endswith((".stderr", ".log")) and n != "nshttpd.stderr"):
                with open(os.path.join(work, log), "rb") as f:
                    print(f"{log}:\n" + f.read().decode("latin-1")[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
