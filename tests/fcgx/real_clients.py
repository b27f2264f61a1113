#!/usr/bin/env python3
"""echo.exe (FCGX_OpenSocket on a TCP port, under Wine) against FastCGI clients this project did
not write: the distribution's cgi-fcgi and nginx's fastcgi_pass, with and without kept connections;
and threaded.exe behind nginx for a chunked upload, which nginx passes on with an empty
CONTENT_LENGTH: the application reads its input to the end of the stream.

usage: real_clients.py BIN_DIR WINE_RUN {cgi-fcgi|nginx}
Exit status 77 means the client is not installed (the test is skipped).
"""
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_support import SKIP, free_port, wait_for_port  # noqa: E402

SIZES = [0, 1, 8184, 8185, 1 << 20]


def body_of(size):
    rng = random.Random(size)
    return bytes(rng.getrandbits(8) for _ in range(size))


class EchoApp:
    def __init__(self, bin_dir, wine_run, program="echo.exe"):
        self.port = free_port()
        self.proc = subprocess.Popen([wine_run, os.path.join(bin_dir, program), "--port", str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, program)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def split_response(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        sys.exit(f"no header block in response: {raw[:200]!r}")
    return head.decode("latin-1"), body


failures = []


START = time.time()


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what + f"  [{time.time() - START:.1f}s]")
    if not condition:
        failures.append(what)


def run_cgi_fcgi(app):
    client = shutil.which("cgi-fcgi")
    if not client:
        return SKIP

    def request(method, query, body=b""):
        env = dict(os.environ, REQUEST_METHOD=method, QUERY_STRING=query, SCRIPT_NAME="/echo",
                   SERVER_PROTOCOL="HTTP/1.0", CONTENT_LENGTH=str(len(body)))
        out = subprocess.run([client, "-bind", "-connect", f"127.0.0.1:{app.port}"], input=body, env=env,
                             stdout=subprocess.PIPE, timeout=60).stdout
        return split_response(out)

    head, page = request("GET", "a=1&b=2")
    check("text/html" in head and b"QUERY_STRING=a=1&amp;b=2" in page and b"REQUEST_METHOD=GET" in page,
          "cgi-fcgi GET answers the page with the CGI variables")
    for size in SIZES:
        body = body_of(size)
        head, echoed = request("POST", "raw", body)
        check("application/octet-stream" in head and echoed == body, f"cgi-fcgi POST of {size} bytes echoed exactly")
    return 0


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  fastcgi_temp_path {dir}/fastcgi;
  proxy_temp_path {dir}/proxy;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  client_max_body_size 16m;
  fastcgi_buffering off;
  upstream kept {{ server 127.0.0.1:{app}; keepalive 4; }}
  server {{
    listen 127.0.0.1:{http};
    include /etc/nginx/fastcgi_params;
    location /kept/ {{ fastcgi_pass kept; fastcgi_keep_conn on; }}
    location /once/ {{ fastcgi_pass 127.0.0.1:{app}; }}
    location /chunked/ {{ fastcgi_pass 127.0.0.1:{threaded}; }}
  }}
}}
"""


def established_to(port):
    """Connections whose remote end is the application's port: nginx's side of them."""
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if remote_port == port and fields[3] == "01":  # 01: established
                count += 1
    return count


def chunked_upload(http_port, body):
    """POSTs body in chunks (no Content-Length); the answer's body, or None."""
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
    pieces = (body[at:at + 65536] for at in range(0, len(body), 65536))
    conn.request("POST", "/chunked/upload", body=pieces, encode_chunked=True,
                 headers={"Content-Type": "application/octet-stream", "Transfer-Encoding": "chunked"})
    response = conn.getresponse()
    answer = response.read()
    conn.close()
    return answer if response.status == 200 else None


def run_nginx(app, bin_dir, wine_run):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx or not os.path.exists("/etc/nginx/fastcgi_params"):
        return SKIP
    work = tempfile.mkdtemp(prefix="fcgx-nginx-")
    http_port = free_port()
    threaded = EchoApp(bin_dir, wine_run, "threaded.exe")
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=work, app=app.port, http=http_port, threaded=threaded.port))
    server = subprocess.Popen([nginx, "-p", work, "-c", conf, "-e", os.path.join(work, "error.log")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(http_port, "nginx")
        # The application serves one connection at a time, and a kept connection stays its own
        # until nginx lets it go: the single-use connections come first.
        for location in ("once", "kept"):
            conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
            conn.request("GET", f"/{location}/page?x=1")
            response = conn.getresponse()
            page = response.read()
            check(response.status == 200 and b"QUERY_STRING=x=1" in page and b"REQUEST_METHOD=GET" in page,
                  f"nginx /{location}/ GET answers the page")
            for size in SIZES:
                body = body_of(size)
                conn.request("POST", f"/{location}/upload?raw", body=body,
                             headers={"Content-Type": "application/octet-stream"})
                response = conn.getresponse()
                echoed = response.read()
                check(response.status == 200 and echoed == body,
                      f"nginx /{location}/ POST of {size} bytes echoed exactly")
            conn.close()
            time.sleep(0.5)
            connections = established_to(app.port)
            if location == "kept":
                check(connections == 1, f"kept connection stays open for the next request (open: {connections})")
            else:
                check(connections == 0, f"connection without FCGI_KEEP_CONN is closed (open: {connections})")
        body = body_of(2000000)
        answer = chunked_upload(http_port, body)
        check(answer is not None and answer.endswith(body),
              "nginx chunked POST of 2000000 bytes reaches threaded.exe whole "
              f"({'no answer' if answer is None else len(answer)})")
    finally:
        server.kill()
        server.wait()
        threaded.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    bin_dir, wine_run, client = sys.argv[1], sys.argv[2], sys.argv[3]
    if client == "nginx" and not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
        print("nginx is not installed")
        return SKIP
    if client == "cgi-fcgi" and not shutil.which("cgi-fcgi"):
        print("cgi-fcgi is not installed")
        return SKIP
    app = EchoApp(bin_dir, wine_run)
    try:
        result = run_nginx(app, bin_dir, wine_run) if client == "nginx" else run_cgi_fcgi(app)
        check(app.proc.poll() is None, "echo.exe still runs")
    finally:
        app.close()
    if result == SKIP:
        return SKIP
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
