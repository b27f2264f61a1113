#!/usr/bin/env python3
"""README.md's "Debian's php-fpm", done as written: the pool file, the .reg file and the serve.sh
command are read from the README, and only the port (9000, 8080) and the folder (/srv/www) are
changed to ones of this test's own. Then a PHP page (tests/e2e/site.php) is used as a browser
would: a GET with the host the client asked for, a POST of a form, a cookie set and sent back, a
redirect, the HTTPS check PHP applications make, and a page that is not there.

php-fpm runs natively and finds the page under its own path, which the module sends because of the
application's DocumentRoot: nothing maps Wine's Z: drive for it.

usage: php_fpm_site.py SOURCE_DIR BIN_DIR WINE_RUN
Exit status 77 means the php-fpm the README names is not installed (the test is skipped). Every
process started here is ended before the script exits, and the private registry key is deleted.
"""
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import SKIP, free_port, wait_for_port  # noqa: E402

SECTION = "### Debian's php-fpm"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def recipe(readme):
    """The pool file, the .reg file and the serve command of the README's section."""
    start = readme.index(SECTION)
    end = min(i for i in (readme.find("\n## ", start + 1), readme.find("\n### ", start + 1), len(readme)) if i > 0)
    section = readme[start:end]
    pool = re.search(r"^```ini\n(.*?)^```", section, re.S | re.M).group(1)
    reg = re.search(r"^```\n(REGEDIT4\n.*?)^```", section, re.S | re.M).group(1)
    serve = re.search(r"^    (scripts/serve\.sh .*)$", section, re.M).group(1)
    fpm = re.search(r'"AppPath"="Z:(.*?)"', reg).group(1).replace("\\\\", "/")
    return pool, reg, serve, fpm


def request(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read().decode("latin-1")
    except (OSError, http.client.HTTPException) as e:
        return None, [], str(e)
    finally:
        conn.close()


def fields(page):
    return dict(line.split("=", 1) for line in page.splitlines() if "=" in line)


def header(headers, name):
    return [v for k, v in headers if k.lower() == name]


def listening_port(server, seconds=120):
    found = {}

    def read():
        for line in server.stdout:
            text = line.decode("latin-1")
            if "listening on 127.0.0.1:" in text and "port" not in found:
                found["port"] = int(text.rsplit(":", 1)[1])

    threading.Thread(target=read, daemon=True).start()
    deadline = time.time() + seconds
    while time.time() < deadline and "port" not in found and server.poll() is None:
        time.sleep(0.05)
    return found.get("port")


def browse(port, docroot):
    status, _, page = request(port, "GET", "/site.php", headers={"Host": "shop.example:8080"})
    seen = fields(page)
    check(status == 200, f"GET answers 200 (got {status}: {page[:200]!r})")
    check(seen.get("host") == "shop.example:8080", f"$_SERVER['HTTP_HOST'] is the client's (got {seen.get('host')!r})")
    check(seen.get("secure") == "no", f"a plain request is not taken for HTTPS (got {seen.get('secure')!r})")
    check(seen.get("script") == os.path.join(docroot, "site.php"),
          f"SCRIPT_FILENAME is under the DocumentRoot (got {seen.get('script')!r})")
    check(seen.get("document_root") == docroot, f"DOCUMENT_ROOT is the DocumentRoot (got {seen.get('document_root')!r})")

    status, _, page = request(port, "POST", "/site.php", body="name=Ann+Smith&age=42",
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    seen = fields(page)
    check(status == 200 and seen.get("method") == "POST" and seen.get("name") == "Ann Smith",
          f"a POSTed form reaches $_POST (got {status}, {seen.get('name')!r})")

    status, headers, page = request(port, "GET", "/site.php?do=remember")
    cookies = header(headers, "set-cookie")
    check(status == 200 and len(cookies) == 1 and cookies[0].startswith("visitor="),
          f"the page sets its cookie (got {status}, {cookies})")
    sent = cookies[0].split(";", 1)[0] if cookies else ""
    status, _, page = request(port, "GET", "/site.php", headers={"Cookie": sent})
    check(status == 200 and fields(page).get("visitor") == "Ann Smith",
          f"the cookie comes back in $_COOKIE (got {status}, {fields(page).get('visitor')!r})")

    status, headers, page = request(port, "GET", "/site.php?do=redirect")
    check(status == 303 and header(headers, "location") == ["/site.php?do=landed"],
          f"a redirect reaches the client (got {status}, {header(headers, 'location')})")
    status, _, page = request(port, "GET", "/site.php?do=landed")
    check(status == 200 and fields(page).get("action") == "landed", f"its target answers (got {status})")

    status, _, page = request(port, "GET", "/missing.php")
    check(status == 404, f"a page that is not there is php-fpm's 404 (got {status})")


def stop(process, how):
    if process is None or process.poll() is not None:
        return
    how()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL) if process.pid == os.getpgid(process.pid) else process.kill()
        process.wait()


def main():
    source_dir, bin_dir, wine_run = sys.argv[1:4]
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        pool, reg, serve, fpm = recipe(f.read())
    if not os.path.exists(fpm):
        print(f"{fpm} (the README's php-fpm) is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="php-fpm-site-")
    os.chmod(work, 0o755)  # php-fpm's workers run as the pool's user
    docroot = os.path.join(work, "www")
    os.mkdir(docroot, 0o755)
    shutil.copy(os.path.join(source_dir, "tests", "e2e", "site.php"), os.path.join(docroot, "site.php"))
    os.chmod(os.path.join(docroot, "site.php"), 0o644)
    fpm_port, web_port = free_port(), free_port()
    registry_root = f"SOFTWARE\\FcgiTests\\php-fpm-site-{os.getpid()}"
    fpm_process = server = None
    try:
        config = os.path.join(work, "php-fpm.conf")
        with open(config, "w") as f:
            f.write(f"[global]\nerror_log = {work}/php-fpm.log\ndaemonize = no\npid = {work}/php-fpm.pid\n")
            f.write(pool.replace("127.0.0.1:9000", f"127.0.0.1:{fpm_port}"))
        fpm_process = subprocess.Popen([fpm, "-F", "-y", config], cwd=work, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "php-fpm.stderr"), "wb"))
        wait_for_port(fpm_port, "php-fpm")
        with open(os.path.join(work, "php-fpm.reg"), "w", newline="\r\n") as f:
            f.write(reg.replace("localhost:9000", f"localhost:{fpm_port}").replace('"/srv/www"', f'"{docroot}"'))
        command = serve.replace("--port 8080", f"--port {web_port}").replace("--docroot /srv/www", f"--docroot {docroot}")
        args = command.split() + ["--registry-root", registry_root]
        args[0] = os.path.join(source_dir, args[0])
        # The README's check of a configuration finds nothing wrong with the recipe.
        checked = subprocess.run([args[0], "--reg", "php-fpm.reg", "--check"], cwd=work, env=dict(os.environ, BIN=bin_dir),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        check(checked.returncode == 0, "serve.sh --check finds no error in the recipe (exit "
              f"{checked.returncode}: {checked.stdout.decode('latin-1')[-600:]!r})")
        server = subprocess.Popen(args, cwd=work, env=dict(os.environ, BIN=bin_dir), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=open(os.path.join(work, "serve.stderr"), "wb"),
                                  start_new_session=True)
        port = listening_port(server)
        check(port == web_port, f"serve.sh serves the recipe on port {web_port} (got {port})")
        if port:
            browse(port, docroot)
    finally:
        stop(server, lambda: os.killpg(server.pid, signal.SIGINT))
        stop(fpm_process, fpm_process.terminate if fpm_process else None)
        subprocess.run([wine_run, "reg", "delete", f"HKLM\\{registry_root}", "/f"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        if failures:
            for log in ("serve.stderr", "php-fpm.stderr", "php-fpm.log"):
                path = os.path.join(work, log)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        print(f"{log}:\n" + f.read().decode("latin-1")[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
