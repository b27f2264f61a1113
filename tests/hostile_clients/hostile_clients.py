#!/usr/bin/env python3
"""Hostile clients against nshttpd.exe with fastcgi.dll in front of real application pools (under Wine).

Every case is one row of a table: a name, what the client does (bytes, pacing, half-closes,
resets, leaving), and what must hold. Three groups, each a test of its own with a server of its
own:

  table       request heads, bodies and connections that misbehave, one connection each (in
              parallel); after every case a normal request and the status page must answer
  crosstalk   many concurrent clients, each with a unique token in its query, a header, a cookie
              and its body, on kept and fresh connections, on a pipe pool and a TCP pool, while
              others leave in the middle: every answer carries its own token and no other
  exhaustion  slow heads, slow bodies, idle and flooding connections, clients that leave while
              the application is slow, against a server with few workers, one case at a time

What must hold in every case, besides its own row: nshttpd still runs and serves; every byte that
comes back parses as well-formed HTTP/1.x answers (a status line first, never raw bytes); no
answer carries a token of another case or client. Every wait is bounded (a deadline), none is
proof by itself.

The applications (routed by extension; the files exist in the document root):
  /t.echo   examples/echo.cpp on a pipe pool: every CGI variable and the body, in an HTML page
  /t.tcp    the same program on a TCP pool (BindPath localhost:PORT)
  /t.slow   tests/e2e/e2e_app.cpp on a pipe pool: "sleep=MS" in the query, the body echoed after
            its process id
CustomVars passes the request header X-Token as HTTP_X_TOKEN; MaxPostData is 1 MiB.

usage: hostile_clients.py BIN_DIR WINE_RUN GROUP
"""
import collections
import concurrent.futures
import json
import os
import random
import re
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from peer_support import free_port, log_messages  # noqa: E402
from native_peers import Module, windows_path  # noqa: E402

SERVER_TIMEOUT = 10       # nshttpd --timeout: the head limit, the first-request wait, the body's base limit
MAX_POST_DATA = 1 << 20   # the module's MaxPostData
ANSWER_SECONDS = 30       # how long any answer may take before the case counts as hung
SLOW_SECONDS = SERVER_TIMEOUT + 8  # a limit of the server's, with room for a busy machine
PROMPT_SECONDS = 5        # a normal request beside an attack: answered at once, give or take a busy machine
TOKEN = re.compile(rb"tk[0-9a-f]{16}")
STATUS_LINE = re.compile(rb"HTTP/1\.[01] ([1-5][0-9][0-9]) ([^\r\n]*)\r\n")
FIELD_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*([^\r\n]*)")

failures = []
print_lock = threading.Lock()
START = time.time()


def report(ok, what):
    with print_lock:
        print(("ok   " if ok else "FAIL ") + what + f"  [{time.time() - START:.1f}s]", flush=True)
        if not ok:
            failures.append(what)


def new_token():
    return b"tk" + secrets.token_hex(8).encode()


def wait_until(condition, seconds, step=0.05):
    """Polls `condition` until it holds or `seconds` pass; its last value."""
    deadline = time.time() + seconds
    while True:
        value = condition()
        if value or time.time() >= deadline:
            return value
        time.sleep(step)


# --- answers on the wire ---------------------------------------------------------------------

class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        return next((v for k, v in self.headers if k == name), None)


def parse_chunked(data, pos):
    """(body, position after the last chunk) or (None, None) while incomplete; raises on bad framing."""
    body = bytearray()
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            return None, None
        size_text = data[pos:line_end].split(b";")[0].strip()
        if not re.fullmatch(rb"[0-9a-fA-F]{1,8}", size_text):
            raise ValueError(f"bad chunk size line {bytes(data[pos:line_end])[:40]!r}")
        size = int(size_text, 16)
        pos = line_end + 2
        if size == 0:
            trailer_end = data.find(b"\r\n", pos)
            while trailer_end > pos:  # trailer fields, up to the blank line
                pos = trailer_end + 2
                trailer_end = data.find(b"\r\n", pos)
            if trailer_end < 0:
                return None, None
            return bytes(body), trailer_end + 2
        if len(data) < pos + size + 2:
            return None, None
        body += data[pos:pos + size]
        if data[pos + size:pos + size + 2] != b"\r\n":
            raise ValueError("a chunk not followed by CRLF")
        pos += size + 2


def parse_answers(data, eof, head_request=False):
    """(complete responses, problem or None). A response still arriving is left out; bytes that
    are not HTTP/1.x are a problem."""
    responses, pos = [], 0
    while pos < len(data):
        status_line = STATUS_LINE.match(data, pos)
        if not status_line:
            if not eof and b"\r\n" not in data[pos:pos + 64] and b"HTTP/1."[:len(data) - pos] == data[pos:pos + 7]:
                return responses, None  # a status line still arriving
            return responses, f"bytes that are no status line: {bytes(data[pos:pos + 60])!r}"
        head_end = data.find(b"\r\n\r\n", pos)
        if head_end < 0:
            return responses, (f"a head cut off: {bytes(data[pos:pos + 60])!r}" if eof else None)
        headers = []
        for line in bytes(data[status_line.end():head_end]).split(b"\r\n") if head_end > status_line.end() else []:
            field = FIELD_LINE.fullmatch(line)
            if not field:
                return responses, f"a malformed header line {line[:60]!r}"
            headers.append((field.group(1).decode("latin-1").lower(), field.group(2).decode("latin-1").strip()))
        status = int(status_line.group(1))
        response = Response(status, status_line.group(2), headers, b"")
        pos = head_end + 4
        length = response.header("content-length")
        if 100 <= status < 200 or status in (204, 304) or head_request:
            pass
        elif (response.header("transfer-encoding") or "").lower() == "chunked":
            try:
                body, after = parse_chunked(data, pos)
            except ValueError as e:
                return responses, str(e)
            if body is None:
                return responses, ("a chunked body cut off" if eof else None)
            response.body, pos = body, after
        elif length is not None:
            if not length.isdigit():
                return responses, f"a bad Content-Length {length!r}"
            if len(data) < pos + int(length):
                return responses, ("a body shorter than its Content-Length" if eof else None)
            response.body, pos = bytes(data[pos:pos + int(length)]), pos + int(length)
        else:
            if not eof:
                return responses, None
            response.body, pos = bytes(data[pos:]), len(data)
        responses.append(response)
    return responses, None


class Conn:
    """One client connection that does exactly what it is told, and keeps every byte back."""

    def __init__(self, port, connect_seconds=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=connect_seconds)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = bytearray()
        self.eof = False
        self.send_failed = False
        self.sent = 0
        self.started = time.time()
        self.ended_at = None  # when the server closed the connection

    def send(self, data):
        try:
            self.sock.sendall(data)
            self.sent += len(data)
        except OSError:
            self.send_failed = True

    def trickle(self, data, gap, stop=None):
        """One byte every `gap` seconds (pacing, not proof), until sent, the server closes, or stop()."""
        for i in range(len(data)):
            if self.eof or self.send_failed or (stop and stop()):
                return
            self.send(data[i:i + 1])
            self.pump_for(gap)

    def pump_for(self, seconds):
        """Receives whatever arrives in the next `seconds`."""
        self.pump(lambda: False, seconds)

    def pump(self, done, seconds):
        """Receives until done() holds, the server closes, or `seconds` pass; done()'s last value."""
        deadline = time.time() + seconds
        while not done():
            left = deadline - time.time()
            if self.eof or left <= 0:
                return done()
            self.sock.settimeout(min(left, 1.0))
            try:
                got = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                got = b""
            if not got:
                self.eof = True
                self.ended_at = time.time()
            self.data += got
        return True

    def answers(self, head_request=False):
        return parse_answers(self.data, self.eof, head_request)

    def read_answers(self, count, seconds=ANSWER_SECONDS, head_request=False):
        self.pump(lambda: len(self.answers(head_request)[0]) >= count or self.answers(head_request)[1], seconds)
        return self.answers(head_request)

    def shut_write(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def reset(self):
        """Leaves with a reset, not a close: unread bytes and all."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


# --- the server ------------------------------------------------------------------------------

def reg_binary(text):
    return "hex:" + ",".join(f"{b:02x}" for b in text.encode())


class Server(Module):
    """nshttpd.exe with fastcgi.dll and the three applications, from a registry key of its own."""

    def __init__(self, bin_dir, wine_run, group, threads):
        self.work = tempfile.mkdtemp(prefix=f"hostile-{group}-")
        self.docroot = os.path.join(self.work, "docroot")
        os.mkdir(self.docroot)
        for name in ("t.echo", "t.tcp", "t.slow"):
            open(os.path.join(self.docroot, name), "w").close()
        self.wine_run = wine_run
        self.root = f"SOFTWARE\\FcgiTests\\hostile-{group}-{os.getpid()}"
        tcp_port = free_port()
        echo = windows_path(os.path.join(bin_dir, "echo.exe")).replace("\\", "\\\\")
        slow = windows_path(os.path.join(bin_dir, "e2e_app.exe")).replace("\\", "\\\\")
        base = f"HKEY_LOCAL_MACHINE\\{self.root}\\SOFTWARE\\FASTCGI"
        reg = os.path.join(self.work, "config.reg")
        with open(reg, "w", newline="\r\n") as f:
            f.write(f"REGEDIT4\n\n[{base}]\n")
            f.write(f'"CustomVars"={reg_binary("HTTP_X_TOKEN" + chr(10))}\n')
            f.write(f'"MaxPostData"=dword:{MAX_POST_DATA:08x}\n')
            f.write('"ActivityTimeout"=dword:0000003c\n\n')
            f.write(f'[{base}\\.echo]\n"AppPath"="{echo}"\n"BindPath"="hostile-{group}-{os.getpid()}-echo"\n')
            f.write('"StartServers"=dword:00000002\n"MaxServers"=dword:00000008\n\n')
            f.write(f'[{base}\\.tcp]\n"AppPath"="{echo}"\n"BindPath"="localhost:{tcp_port}"\n\n')
            f.write(f'[{base}\\.slow]\n"AppPath"="{slow}"\n"BindPath"="hostile-{group}-{os.getpid()}-slow"\n')
            f.write('"StartServers"=dword:00000002\n"MaxServers"=dword:00000008\n')
        self._serve(bin_dir, self.work, self.docroot, reg,
                    ("--threads", str(threads), "--timeout", str(SERVER_TIMEOUT), "--status", "/fcgi-status"))

    def alive(self):
        return self.proc.poll() is None

    def status(self):
        """The status page's JSON, or None."""
        conn = Conn(self.port)
        try:
            conn.send(b"GET /fcgi-status?json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            answers, _ = conn.read_answers(1)
            if answers and answers[0].status == 200:
                return json.loads(answers[0].body)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()
        return None

    def totals(self, counter):
        page = self.status()
        return page["totals"][counter] if page else None

    def close(self):
        super().close()
        shutil.rmtree(self.work, ignore_errors=True)


def health(server, seconds=ANSWER_SECONDS):
    """Problems with a normal request and the status page, answered on fresh connections."""
    if not server.alive():
        return ["nshttpd is no longer running"]
    problems = []
    token = new_token()
    try:
        conn = Conn(server.port)
        conn.send(b"GET /t.echo?q=" + token + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answers, problem = conn.read_answers(1, seconds)
        conn.close()
        if problem or not answers or answers[0].status != 200 or b"QUERY_STRING=q=" + token not in answers[0].body:
            problems.append(f"a normal request afterwards is not answered ({problem or [a.status for a in answers]})")
        elif set(TOKEN.findall(answers[0].body)) != {token}:
            problems.append("a normal request afterwards carries another token")
    except OSError as e:
        problems.append(f"a normal request afterwards cannot connect ({e})")
    if server.status() is None:
        problems.append("the status page does not answer afterwards")
    return problems


# --- the table -------------------------------------------------------------------------------

Case = collections.namedtuple("Case", "name act expect")


class Context:
    """One case's run: its tokens, its connections, what it found."""

    def __init__(self, server):
        self.server = server
        self.tokens = [new_token() for _ in range(10)]
        self.conns = []
        self.notes = []  # problems found while acting

    def fill(self, template):
        out = template.replace(b"{T}", self.tokens[0])
        for i in range(1, 10):
            out = out.replace(b"{T%d}" % i, self.tokens[i])
        return out

    def connect(self):
        conn = Conn(self.server.port)
        self.conns.append(conn)
        return conn


def filled_length(template):
    """The length of `template` once its token placeholders are filled."""
    return len(re.sub(rb"\{T[1-9]?\}", b"t" * len(new_token()), template))


def request(method=b"GET", target=b"/t.echo?q={T}", headers=b"", body=None, version=b"HTTP/1.1"):
    length = b"" if body is None else b"Content-Length: %d\r\n" % filled_length(body)
    return (method + b" " + target + b" " + version + b"\r\nHost: localhost\r\n" + headers + length + b"\r\n" +
            (body or b""))


GET = request()
POST = request(b"POST", body=b"b={T}", headers=b"X-Token: {T}\r\nCookie: c={T}\r\n")
ECHOED_GET = [b"QUERY_STRING=q={T}"]
ECHOED_POST = [b"QUERY_STRING=q={T}", b"HTTP_X_TOKEN={T}", b"HTTP_COOKIE=c={T}", b"b={T}"]


# What a client does. Each returns act(ctx) -> the connection whose bytes are judged.

def sends(template, then=None, head_request=False):
    """Sends the bytes at once; `then` is "fin" (half-close), "silence" or None (wait for answers)."""
    def act(ctx):
        conn = ctx.connect()
        conn.send(ctx.fill(template))
        if then == "fin":
            conn.shut_write()
        conn.head_request = head_request
        return conn
    return act


def sends_in_pieces(template, cuts, gap=0.02):
    def act(ctx):
        conn = ctx.connect()
        data, last = ctx.fill(template), 0
        for cut in list(cuts) + [len(data)]:
            conn.send(data[last:cut])
            conn.pump_for(gap)
            last = cut
        return conn
    return act


def trickles(template, gap):
    def act(ctx):
        conn = ctx.connect()
        conn.trickle(ctx.fill(template), gap)
        return conn
    return act


def sends_after_continue(head_template, body_template):
    """Sends the head, waits for the interim 100 (bounded), then the body."""
    def act(ctx):
        conn = ctx.connect()
        conn.send(ctx.fill(head_template))
        conn.pump(lambda: b"\r\n\r\n" in conn.data, ANSWER_SECONDS)
        if not conn.data.startswith(b"HTTP/1.1 100 "):
            ctx.notes.append(f"no 100 Continue before the body (got {bytes(conn.data[:40])!r})")
        conn.send(ctx.fill(body_template))
        return conn
    return act


def leaves(template, how, after_bytes=0):
    """Sends, reads `after_bytes` of the answer, then leaves by "close" or "reset"."""
    def act(ctx):
        conn = ctx.connect()
        conn.send(ctx.fill(template))
        if after_bytes:
            conn.pump(lambda: len(conn.data) >= after_bytes, ANSWER_SECONDS)
        conn.reset() if how == "reset" else conn.close()
        return None
    return act


# What must hold. Each returns expect(ctx, conn) -> problems; the runner reads what it needs.

class Expect:
    """`statuses`: one entry per final answer (an int or a tuple of ints), in order. `closed`: the
    server must close after them (True), keep the connection (False), or either (None).
    `bodies`: per answer, markers that must be in its body. `none_ok`: the server may also
    close without any answer. `interim`: a 100 Continue must come first. `within`: seconds from
    the case's start by which the answers (and the close) must be there. `own`: each answer
    carries only the token of its position (pipelining). `absent`: markers no answer may hold."""

    def __init__(self, *statuses, closed=None, bodies=None, none_ok=False, interim=False, within=ANSWER_SECONDS,
                 own=False, head_request=False, absent=()):
        self.statuses = [s if isinstance(s, tuple) else (s,) for s in statuses]
        self.closed, self.bodies, self.none_ok = closed, bodies or [], none_ok
        self.interim, self.within, self.own, self.head_request = interim, within, own, head_request
        self.absent = absent

    def __call__(self, ctx, conn):
        problems = []
        want_close = self.closed or (self.none_ok and not self.statuses)
        done = lambda: (conn.answers(self.head_request)[1] or  # noqa: E731
                        (len(finals(conn)) >= len(self.statuses) and (conn.eof or not want_close)))
        conn.pump(done, max(1.0, conn.started + self.within - time.time()))
        answers, problem = conn.answers(self.head_request)
        if problem:
            return [problem]
        if self.interim and not (answers and answers[0].status == 100):
            problems.append("no 100 Continue first")
        final = [a for a in answers if not 100 <= a.status < 200]
        got = [a.status for a in final]
        if not (self.none_ok and not final and conn.eof):
            if len(final) != len(self.statuses) or any(s not in allowed for s, allowed in zip(got, self.statuses)):
                problems.append(f"answers {got}, wanted {[list(s) for s in self.statuses]}"
                                + (" or none" if self.none_ok else ""))
        for i, markers in enumerate(self.bodies):
            for marker in markers:
                if i < len(final) and ctx.fill(marker) not in final[i].body:
                    problems.append(f"answer {i + 1} lacks {ctx.fill(marker)[:60]!r}")
        for marker in self.absent:
            if any(ctx.fill(marker) in a.body for a in final):
                problems.append(f"an answer holds {ctx.fill(marker)!r}")
        if self.own:
            for i, answer in enumerate(final):
                if set(TOKEN.findall(answer.body)) - {ctx.tokens[i + 1]}:
                    problems.append(f"answer {i + 1} carries the token of another request")
        if self.closed is True and not conn.eof:
            problems.append("the connection stays open")
        if self.closed is False and conn.eof:
            problems.append("the connection was closed")
        if want_close and conn.ended_at and conn.ended_at - conn.started > self.within:
            problems.append(f"closed only after {conn.ended_at - conn.started:.1f}s (limit {self.within}s)")
        return problems


def finals(conn):
    return [a for a in conn.answers(getattr(conn, "head_request", False))[0] if not 100 <= a.status < 200]


def ok(*markers, closed=None):
    return Expect(200, closed=closed, bodies=[list(markers) or ECHOED_GET])


def then_sentinel(status):
    """`status`, then either the close or the answer to the request sent last (token 9): the
    bytes between them (requests of token 2) are never answered."""
    def expect(ctx, conn):
        sentinel = ctx.fill(b"q={T9}")
        conn.pump(lambda: conn.answers()[1] or conn.eof or any(sentinel in a.body for a in finals(conn)), ANSWER_SECONDS)
        answers, problem = conn.answers()
        if problem:
            return [problem]
        got = [a.status for a in finals(conn)]
        if got not in ([status], [status, 200]) or (len(got) == 2 and sentinel not in finals(conn)[1].body):
            return [f"answers {got}, wanted [{status}] then the close or the next request's answer"]
        if not conn.eof and len(got) == 1:
            return ["neither closed nor answered the next request"]
        return []
    return expect


def refused(*statuses):
    """One error answer with one of these statuses, then the server closes."""
    return Expect(statuses, closed=True)


def cut(*statuses, within=ANSWER_SECONDS):
    """No answer that says yes: nothing at all, or one of these errors; then the server closes."""
    return Expect(statuses, closed=True, none_ok=True, within=within) if statuses else \
        Expect(closed=True, none_ok=True, within=within)


def anything(ctx, conn):
    """Only the invariants: an answer (or the close) comes, well-formed, with no other token."""
    conn.pump(lambda: conn.answers()[1] or finals(conn) or conn.eof, ANSWER_SECONDS)
    problem = conn.answers()[1]
    return [problem] if problem else []


def only_invariants(ctx, conn):
    """For clients that leave: nothing of theirs is judged, the server's health after them is."""
    return []


def head_cuts():
    """Every prefix of a GET and of a POST, then a half-close: never a yes."""
    rows = []
    for label, template in (("GET", GET), ("POST", POST)):
        head_end = template.index(b"\r\n\r\n") + 4
        for n in range(1, head_end):
            rows.append(Case(f"head cut: {label} after {n} of {head_end} bytes, then FIN", sends(template[:n], "fin"),
                             cut(400)))
    body_start = POST.index(b"\r\n\r\n") + 4
    for n in range(body_start, len(POST)):
        rows.append(Case(f"body cut: POST after {n - body_start} of {len(POST) - body_start} body bytes, then FIN",
                         sends(POST[:n], "fin"), cut(400)))
    return rows


def head_cases():
    big = b"a" * (17 * 1024)
    many_headers = b"".join(b"X-H%d: v\r\n" % i for i in range(1200))
    many_cookies = b"".join(b"Cookie: k%d=v\r\n" % i for i in range(300))
    rows = [
        Case("a normal GET", sends(GET), ok(closed=False)),
        Case("a normal POST with every token", sends(POST), ok(*ECHOED_POST, closed=False)),
        Case("HEAD", sends(request(b"HEAD"), head_request=True), Expect(200, closed=False, head_request=True)),
        Case("byte by byte, 5 ms apart", trickles(POST, 0.005), ok(*ECHOED_POST)),
        Case("head in two pieces around the blank line", sends_in_pieces(POST, [POST.index(b"\r\n\r\n") + 2]),
             ok(*ECHOED_POST)),
        # line ends
        Case("LF-only line ends", sends(GET.replace(b"\r\n", b"\n")), ok()),
        Case("LF and CRLF mixed", sends(b"GET /t.echo?q={T} HTTP/1.1\nHost: localhost\r\n\n"), ok()),
        Case("blank lines before the request line", sends(b"\r\n\r\n\n" + GET), ok()),
        Case("bare CR inside a header value", sends(request(headers=b"X-A: a\rb\r\n")), refused(400)),
        Case("bare CR as every line end, then FIN", sends(GET.replace(b"\r\n", b"\r"), "fin"), cut(400)),
        Case("bare CR after the request line", sends(b"GET /t.echo?q={T} HTTP/1.1\rHost: localhost\r\n\r\n"),
             refused(400)),
        Case("obs-fold continuation line", sends(request(headers=b"X-A: a\r\n folded\r\n")), refused(400)),
        Case("tab-folded continuation line", sends(request(headers=b"X-A: a\r\n\tfolded\r\n")), refused(400)),
        Case("a continuation line first", sends(b"GET /t.echo?q={T} HTTP/1.1\r\n Host: localhost\r\n\r\n"),
             refused(400)),
        Case("20 KB of blank lines", sends(b"\r\n" * 10240 + GET), cut(400, 431)),
        # NUL and control bytes
        Case("NUL in the method", sends(b"G\0T /t.echo HTTP/1.1\r\nHost: x\r\n\r\n"), refused(400)),
        Case("NUL in the target", sends(b"GET /t.echo\0?q={T} HTTP/1.1\r\nHost: x\r\n\r\n"), refused(400)),
        Case("NUL in the version", sends(b"GET /t.echo HTTP/1.\0\r\nHost: x\r\n\r\n"), refused(400)),
        Case("NUL in a header name", sends(request(headers=b"X-\0A: v\r\n")), refused(400)),
        Case("NUL in a header value", sends(request(headers=b"X-Token: a\0{T}\r\n")), refused(400)),
        Case("percent-encoded NUL in the path", sends(request(target=b"/t%00.echo")), refused(400)),
        Case("tab in a header value", sends(request(headers=b"X-Token: a\t{T}\r\n")), ok(b"HTTP_X_TOKEN=a\t{T}")),
    ]
    for byte in (0x01, 0x07, 0x08, 0x0b, 0x0c, 0x1b, 0x1f, 0x7f):
        rows.append(Case(f"control byte 0x{byte:02x} in a header value",
                         sends(request(headers=b"X-Token: a" + bytes([byte]) + b"{T}\r\n")), refused(400)))
        rows.append(Case(f"control byte 0x{byte:02x} in the target",
                         sends(request(target=b"/t.echo?q=" + bytes([byte]) + b"{T}")), refused(400)))
    rows += [
        Case("control byte 0x01 in a header name", sends(request(headers=b"X-\x01: v\r\n")), refused(400)),
        # non-ASCII
        Case("Latin-1 in a header value", sends(request(headers=b"X-Token: caf\xe9{T}\r\n")),
             ok(b"HTTP_X_TOKEN=caf\xe9{T}")),
        Case("UTF-8 in a header value", sends(request(headers=b"X-Token: \xc3\xa9{T}\r\n")),
             ok(b"HTTP_X_TOKEN=\xc3\xa9{T}")),
        Case("UTF-8 in the target", sends(request(target=b"/t.echo?q=\xc3\xa9{T}")), refused(400)),
        Case("UTF-8 in the method", sends(b"G\xc3\x89T /t.echo HTTP/1.1\r\nHost: x\r\n\r\n"), refused(400)),
        Case("UTF-8 in a header name", sends(request(headers=b"X-\xc3\xa9: v\r\n")), refused(400)),
        Case("percent-encoded UTF-8 in the query", sends(request(target=b"/t.echo?q=%C3%A9{T}")),
             ok(b"QUERY_STRING=q=%C3%A9{T}")),
        # the request line
        Case("lower-case method", sends(request(b"get")), anything),
        Case("unknown method", sends(request(b"BREW")), anything),
        Case("1000-character method", sends(request(b"M" * 1000)), anything),
        Case("two spaces after the method", sends(b"GET  /t.echo HTTP/1.1\r\nHost: x\r\n\r\n"), refused(400)),
        Case("tab between the parts", sends(b"GET\t/t.echo\tHTTP/1.1\r\nHost: x\r\n\r\n"), refused(400)),
        Case("trailing space after the version", sends(b"GET /t.echo HTTP/1.1 \r\nHost: x\r\n\r\n"), refused(400)),
        Case("no version (HTTP/0.9)", sends(b"GET /t.echo?q={T}\r\n\r\n"), refused(400)),
        Case("HTTP/1.0", sends(request(version=b"HTTP/1.0")), ok(closed=True)),
        # The echo's answer has no length: to an HTTP/1.0 client it can only end with the connection.
        Case("HTTP/1.0 with keep-alive", sends(request(version=b"HTTP/1.0", headers=b"Connection: keep-alive\r\n")),
             ok()),
        Case("HTTP/1.2 is served as 1.x", sends(request(version=b"HTTP/1.2")), ok()),
        Case("HTTP/2.0", sends(request(version=b"HTTP/2.0")), refused(505)),
        Case("HTTP/1.10", sends(request(version=b"HTTP/1.10")), refused(400)),
        Case("http/1.1 in lower case", sends(request(version=b"http/1.1")), refused(400)),
        Case("HTTP/2 connection preface", sends(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), refused(400, 505)),
        Case("TLS client hello", sends(bytes.fromhex("160301020001") + b"\x00" * 64 + b"\r\n\r\n"), cut(400)),
        Case("CONNECT authority form", sends(b"CONNECT localhost:80 HTTP/1.1\r\nHost: x\r\n\r\n"), refused(400, 405, 501)),
        Case("OPTIONS *", sends(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"), anything),
        Case("absolute-form URI", sends(request(target=b"http://localhost/t.echo?q={T}")), ok()),
        Case("absolute-form URI of another host", sends(request(target=b"http://elsewhere.example:81/t.echo?q={T}")),
             ok()),
        Case("absolute-form without a path", sends(request(target=b"http://localhost")), anything),
        Case("absolute-form with only a query", sends(request(target=b"http://localhost?q={T}")), refused(400)),
        Case("a fragment in the target", sends(request(target=b"/t.echo?q={T}#frag")), ok()),
        Case("relative target", sends(request(target=b"t.echo")), refused(400)),
        # sizes
        Case("17 KB request line", sends(request(target=b"/t.echo?q=" + big)), refused(414, 431)),
        Case("17 KB header", sends(request(headers=b"X-Big: " + big + b"\r\n")), refused(431)),
        Case("17 KB header name", sends(request(headers=big + b": v\r\n")), refused(431)),
        Case("1200 headers in 12 KB", sends(request(headers=many_headers)), Expect((200, 431))),
        Case("2100 headers in 16.8 KB", sends(request(headers=b"".join(b"X-%d: v\r\n" % i for i in range(2100)))),
             refused(431)),
        Case("300 Cookie lines are joined", sends(request(headers=many_cookies + b"Cookie: c={T}\r\n")),
             ok(b"k299=v; c={T}")),
        Case("an endless head (40 KB without a blank line)",
             sends(b"GET /t.echo HTTP/1.1\r\n" + b"X-Pad: aaaaaaaaaaaaaaaaaaaa\r\n" * 1500), refused(431)),
        Case("15 KB query arrives whole", sends(request(target=b"/t.echo?q={T}" + b"z" * 15000)),
             ok(b"QUERY_STRING=q={T}" + b"z" * 15000)),
        # header syntax
        Case("no colon in a header line", sends(request(headers=b"NoColon\r\n")), refused(400)),
        Case("empty header name", sends(request(headers=b": v\r\n")), refused(400)),
        Case("space before the colon", sends(request(headers=b"X-Token : {T}\r\n")), refused(400)),
        Case("space inside a header name", sends(request(headers=b"X Token: {T}\r\n")), refused(400)),
        Case("empty header value", sends(request(headers=b"X-Empty:\r\n")), ok()),
        Case("header value of white space only", sends(request(headers=b"X-Token: \t \r\n")), ok()),
        Case("X-Token twice is joined", sends(request(headers=b"X-Token: {T}\r\nX-Token: again\r\n")),
             ok(b"HTTP_X_TOKEN={T}, again")),
        Case("HTTP_X_TOKEN as a header name goes nowhere", sends(request(headers=b"HTTP_X_TOKEN: {T}\r\n")),
             Expect(200, absent=[b"HTTP_X_TOKEN={T}"])),
        Case("X_Token (underscore) is not X-Token", sends(request(headers=b"X_Token: {T}\r\n")),
             Expect(200, absent=[b"HTTP_X_TOKEN={T}"])),
        # Host
        Case("HTTP/1.1 without Host", sends(b"GET /t.echo?q={T} HTTP/1.1\r\n\r\n"), refused(400)),
        Case("HTTP/1.0 without Host", sends(b"GET /t.echo?q={T} HTTP/1.0\r\n\r\n"), ok(closed=True)),
        Case("two Host headers", sends(request(headers=b"Host: other\r\n")), refused(400)),
        Case("two Host headers in other cases", sends(b"GET /t.echo HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n"),
             refused(400)),
        Case("empty Host", sends(b"GET /t.echo?q={T} HTTP/1.1\r\nHost:\r\n\r\n"), ok()),
    ]
    return rows


def path_cases():
    traversal = [b"/../t.echo", b"/a/../t.echo", b"/%2e%2e/t.echo", b"/%2E%2E/t.echo", b"/.%2e/t.echo",
                 b"/%2e./t.echo", b"/a/..%2ft.echo", b"/a%2f..%2f..%2ft.echo", b"/t.echo/../../x.echo",
                 b"/%5c..%5ct.echo", b"/a\\..\\t.echo", b"/..\\t.echo", b"/t.echo/..", b"/x/%2e%2e",
                 b"/%zz/t.echo", b"/t.echo%", b"/t.echo%2", b"/%00/t.echo", b"/t.echo%00.txt"]
    rows = [Case(f"traversal or bad escape in {p.decode()}", sends(request(target=p + b"?q={T}")), refused(400))
            for p in traversal]
    # Look-alikes that stay inside the document root: served or refused, never outside it.
    lookalikes = [b"/%252e%252e/t.echo", b"/..a/t.echo", b"/a../t.echo", b"/.../t.echo", b"/./t.echo",
                  b"//t.echo", b"/t.echo/extra/./info", b"/%c0%ae%c0%ae/t.echo", b"/t.echo;/..", b"/T.ECHO",
                  b"/t.echo.", b"/t.echo::$DATA", b"/t.echo%20", b"/aux.echo", b"/con/t.echo", b"/t.echo/%2e%2e"]
    for p in lookalikes:
        rows.append(Case(f"look-alike path {p.decode()}", sends(request(target=p + b"?q={T}")), inside_docroot))
    return rows


def inside_docroot(ctx, conn):
    conn.pump(lambda: conn.answers()[1] or finals(conn) or conn.eof, ANSWER_SECONDS)
    answers = finals(conn)
    if conn.answers()[1]:
        return [conn.answers()[1]]
    if not answers:
        return ["no answer"]
    if answers[0].status == 200:
        root = windows_path(ctx.server.docroot).replace("\\", "/").encode()
        translated = re.search(rb"PATH_TRANSLATED=([^\n]*)", answers[0].body)
        if translated and (not translated.group(1).startswith(root) or b".." in translated.group(1)[len(root):].split(b"/")):
            return [f"served {translated.group(1)!r}, outside the document root"]
    return []


def body_cases():
    smuggled = b"GET /t.echo?q={T2} HTTP/1.1\r\nHost: localhost\r\n\r\n"
    rows = []
    for label, value, status in [
            ("010", b"010", 400), ("0x10", b"0x10", 400), ("-1", b"-1", 400), ("+5", b"+5", 400),
            ("5 5", b"5 5", 400), ("5;", b"5;", 400), ("1e1", b"1e1", 400), ("empty", b"", 400),
            ("Arabic-Indic five", "\u0665".encode(), 400), ("00", b"00", 400),
            ("4294967296", b"4294967296", 413), ("20 nines", b"9" * 20, 413), ("5, 6", b"5, 6", 400)]:
        rows.append(Case(f"Content-Length: {label}",
                         sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + value +
                               b"\r\n\r\nb={T}" + smuggled), refused(status)))
    rows += [
        Case("Content-Length with a leading space", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                                          b"Content-Length:    20\r\n\r\nb={T}"), ok(b"b={T}")),
        Case("Content-Length with a trailing tab", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                                         b"Content-Length: 20\t\r\n\r\nb={T}"), ok(b"b={T}")),
        Case("Content-Length: 20, 20", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                             b"Content-Length: 20, 20\r\n\r\nb={T}"), ok(b"b={T}")),
        Case("two Content-Length lines, different", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                                          b"Content-Length: 20\r\nContent-Length: 5\r\n\r\nb={T}"),
             refused(400)),
        Case("Content-Length: 0 on a POST", sends(request(b"POST", body=b"")), ok(b"Request body (0 bytes)")),
        Case("a body on a GET", sends(request(b"GET", body=b"b={T}")), ok(b"b={T}")),
        Case("Content-Length 4294967295, no body, FIN", sends(b"POST /t.echo HTTP/1.1\r\nHost: x\r\n"
                                                              b"Content-Length: 4294967295\r\n\r\nabc", "fin"),
             cut(400, 413)),
        # A chunked body is decoded whole; what follows its last chunk is the next request, answered
        # with its own token only.
        Case("Transfer-Encoding: chunked", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                                 b"Transfer-Encoding: chunked\r\n\r\n5\r\nb=tk1\r\n0\r\n\r\n" + smuggled),
             Expect(200, 200, bodies=[[b"b=tk1"], [b"q={T2}"]])),
    ]
    # A length and a transfer coding at once, spelt every way: refused as malformed, and the bytes
    # after the head ("0" chunk, then a request of token 2) are never taken for a request.
    for label, version, fields, status in [
            ("Content-Length then Transfer-Encoding", b"1.1", b"Content-Length: 4\r\nTransfer-Encoding: chunked", 400),
            ("Transfer-Encoding then Content-Length", b"1.1", b"Transfer-Encoding: chunked\r\nContent-Length: 4", 400),
            ("a space before the colon", b"1.1", b"Content-Length: 4\r\nTransfer-Encoding : chunked", 400),
            ("folded into another header", b"1.1", b"Content-Length: 4\r\nX: y\r\n Transfer-Encoding: chunked", 400),
            ("xchunked with Content-Length", b"1.1", b"Content-Length: 4\r\nTransfer-Encoding: xchunked", (400, 501)),
            ("upper case with Content-Length", b"1.1", b"Content-Length: 4\r\nTRANSFER-ENCODING: CHUNKED", 400),
            ("identity, chunked", b"1.1", b"Transfer-Encoding: identity, chunked", (411, 501)),
            ("on HTTP/1.0 with Content-Length", b"1.0", b"Content-Length: 4\r\nTransfer-Encoding: chunked", 400)]:
        rows.append(Case(f"smuggling: Transfer-Encoding, {label}",
                         sends(b"POST /t.echo?q={T} HTTP/" + version + b"\r\nHost: x\r\n" + fields +
                               b"\r\n\r\n0\r\n\r\n" + smuggled),
                         refused(*(status if isinstance(status, tuple) else (status,)))))
    for label, chunks in [("a chunk size that is not hex", b"zz\r\nb=tk1\r\n0\r\n\r\n"),
                          ("a negative chunk size", b"-5\r\nb=tk1\r\n0\r\n\r\n"),
                          ("a chunk size of 2^64", b"10000000000000000\r\nb\r\n0\r\n\r\n"),
                          ("a chunk without its terminator, then FIN", b"5\r\nb=tk1\r\n"),
                          ("a chunk longer than its size", b"2\r\nb=tk1\r\n0\r\n\r\n")]:
        # A malformed chunked body is refused, and nothing after it is taken for a request.
        rows.append(Case(f"chunked body: {label}", sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\n"
                                                         b"Transfer-Encoding: chunked\r\n\r\n" + chunks + smuggled, "fin"),
                         refused(400)))
    rows.append(Case("chunked body: a chunk extension (ignored)",
                     sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"5;ext=1\r\nb=tk1\r\n0\r\n\r\n" + smuggled, "fin"),
                     Expect(200, 200, bodies=[[b"b=tk1"], [b"q={T2}"]])))
    rows += [
        # bodies shorter or longer than announced
        Case("body shorter than announced, then FIN", sends(request(b"POST", body=b"b={T}" + b"x" * 79)[:-40], "fin"),
             cut(400)),
        Case("body shorter than announced, then silence", sends(request(b"POST", body=b"b={T}" + b"x" * 79)[:-40]),
             cut(400, 408, within=SLOW_SECONDS + 2)),
        Case("64 KB body shorter than announced, then silence",
             sends(request(b"POST", body=b"b={T}" + b"x" * 65536)[:-4000]), cut(400, 408, within=SLOW_SECONDS + 6)),
        Case("body longer than announced: the rest is no request",
             sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nb={T}EXTRA-BYTES-HERE\r\n\r\n"),
             Expect(200, 400, closed=True, bodies=[[b"Request body (20 bytes)"]])),
        Case("body longer than announced: the rest is the next request",
             sends(request(b"POST", body=b"b={T}") + smuggled), Expect(200, 200, bodies=[[b"b={T}"], [b"q={T2}"]])),
        Case("body of 49151 bytes (in memory)", sends(request(b"POST", target=b"/t.echo?raw",
                                                              body=b"b={T}" + b"m" * (49151 - 20))),
             ok(b"b={T}" + b"m" * (49151 - 20))),
        Case("body of 200 KB (spooled)", sends(request(b"POST", target=b"/t.echo?raw", body=b"b={T}" + b"s" * 200000)),
             ok(b"b={T}" + b"s" * 200000)),
        Case("body over MaxPostData: 413, and its bytes are no request",
             sends(request(b"POST", body=smuggled * (MAX_POST_DATA // len(smuggled) + 10)) + request(target=b"/t.echo?q={T9}")),
             then_sentinel(413)),
        Case("announced over MaxPostData, no body sent",
             sends(b"POST /t.echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (2 * MAX_POST_DATA)),
             Expect(413, within=SLOW_SECONDS)),
        # Expect
        Case("Expect: 100-continue, body after the 100",
             sends_after_continue(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                  b"Content-Length: 20\r\n\r\n", b"b={T}"),
             Expect(200, interim=True, bodies=[[b"b={T}"]])),
        Case("Expect: 100-continue, body at once",
             sends(b"POST /t.echo?q={T} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\nb={T}"),
             Expect(200, bodies=[[b"b={T}"]])),
        Case("Expect: 100-continue without a body", sends(request(headers=b"Expect: 100-continue\r\n")), ok()),
        Case("Expect: 100-continue on HTTP/1.0", sends(request(b"POST", version=b"HTTP/1.0", body=b"b={T}",
                                                                headers=b"Expect: 100-continue\r\n")),
             Expect(200, bodies=[[b"b={T}"]])),
        Case("Expect: 100-continue over MaxPostData",
             sends(b"POST /t.echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                   % (2 * MAX_POST_DATA)), Expect(413, within=SLOW_SECONDS)),
        Case("Expect: something else", sends(request(headers=b"Expect: 200-ok\r\n")), refused(417)),
        Case("Expect: 100-continue, then no body",
             sends(b"POST /t.echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n"),
             cut(400, 408, within=SLOW_SECONDS + 2)),
    ]
    return rows


def pipelined(*templates):
    return b"".join(templates)


def status_page_cases():
    """The status function beside the module: odd queries and a body it never reads."""
    smuggled = b"GET /t.echo?q={T2} HTTP/1.1\r\nHost: localhost\r\n\r\n"
    return [
        Case("status page as JSON", sends(request(target=b"/fcgi-status?json")), Expect(200, bodies=[[b'"totals"']])),
        Case("status page with json and html", sends(request(target=b"/fcgi-status?x=1&html&json")), Expect(200)),
        Case("status page with a 15 KB query", sends(request(target=b"/fcgi-status?" + b"j" * 15000)), Expect(200)),
        Case("status page with path information", sends(request(target=b"/fcgi-status/more")), anything),
        Case("status page, HEAD", sends(request(b"HEAD", target=b"/fcgi-status"), head_request=True),
             Expect(200, head_request=True)),
        Case("status page POSTed a body that looks like a request",
             sends(request(b"POST", target=b"/fcgi-status", body=smuggled * 3) + request(target=b"/t.echo?q={T9}")),
             then_sentinel(200)),
        Case("a path no application serves", sends(request(target=b"/nothing.here?q={T}")), Expect(404)),
        Case("the document root itself", sends(request(target=b"/")), Expect(404)),
    ]


def connection_cases():
    t = [request(target=b"/t.echo?q={T%d}" % i) for i in range(1, 10)]
    p = [request(b"POST", target=b"/t.echo?q={T%d}" % i, body=b"b={T%d}" % i) for i in range(1, 10)]
    tcp = [request(target=b"/t.tcp?q={T%d}" % i) for i in range(1, 10)]
    slow = [request(b"POST", target=b"/t.slow?sleep=%d" % (50 * (9 - i)), body=b"b={T%d}" % i) for i in range(1, 10)]
    pipe_bodies = [[b"q={T%d}" % i] for i in range(1, 10)]
    rows = [
        Case("3 pipelined GETs", sends(pipelined(*t[:3])), Expect(200, 200, 200, bodies=pipe_bodies, own=True)),
        Case("9 pipelined GETs and POSTs", sends(pipelined(*[t[i] if i % 2 == 0 else p[i] for i in range(9)])),
             Expect(*[200] * 9, own=True)),
        Case("9 pipelined POSTs with bodies", sends(pipelined(*p)),
             Expect(*[200] * 9, bodies=[[b"b={T%d}" % i] for i in range(1, 10)], own=True)),
        Case("5 pipelined on the TCP pool", sends(pipelined(*tcp[:5])), Expect(*[200] * 5, bodies=pipe_bodies, own=True)),
        Case("5 pipelined to a slow application, the first the slowest", sends(pipelined(*slow[:5])),
             Expect(*[200] * 5, bodies=[[b"b={T%d}" % i] for i in range(1, 10)], own=True)),
        Case("pipelined: good, malformed, good", sends(pipelined(t[0], b"GARBAGE\r\n\r\n", t[2])),
             Expect(200, 400, closed=True, own=True)),
        Case("pipelined: good, Connection: close, good",
             sends(pipelined(t[0], request(target=b"/t.echo?q={T2}", headers=b"Connection: close\r\n"), t[2])),
             Expect(200, 200, closed=True, own=True)),
        Case("pipelined: good, bad Content-Length, good",
             sends(pipelined(t[0], b"POST /t.echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", t[2])),
             Expect(200, 400, closed=True, own=True)),
        Case("pipelined: good, traversal, good", sends(pipelined(t[0], request(target=b"/../t.echo"), t[2])),
             Expect(200, 400, closed=True, own=True)),
        Case("pipelined: good, then a cut head and FIN", sends(pipelined(t[0], t[1][:20]), "fin"),
             Expect(200, closed=True, own=True)),
        Case("pipelined in one byte pieces", trickles(pipelined(*t[:2]), 0.002), Expect(200, 200, own=True)),
        Case("half-close after the request", sends(GET, "fin"), ok()),
        Case("half-close after 3 pipelined requests", sends(pipelined(*t[:3]), "fin"), Expect(200, 200, 200, own=True)),
        Case("half-close after a POST", sends(POST, "fin"), ok(*ECHOED_POST)),
        Case("HTTP/1.0 then another request on the closed connection",
             sends(pipelined(request(version=b"HTTP/1.0", target=b"/t.echo?q={T1}"), t[1])),
             Expect(200, closed=True, own=True)),
        Case("Connection: close", sends(request(headers=b"Connection: close\r\n")), ok(closed=True)),
        Case("Connection: CLOSE, upgrade", sends(request(headers=b"Connection: Upgrade, CLOSE\r\n")), ok(closed=True)),
        Case("reset right after the request", leaves(GET, "reset"), only_invariants),
        Case("close right after the request", leaves(GET, "close"), only_invariants),
        Case("reset right after a 200 KB POST", leaves(request(b"POST", body=b"x" * 200000), "reset"),
             only_invariants),
        Case("reset after the first bytes of a 600 KB answer",
             leaves(request(b"POST", target=b"/t.echo?raw", body=b"r" * 600000), "reset", 1), only_invariants),
        Case("close without reading a 600 KB answer",
             leaves(request(b"POST", target=b"/t.echo?raw", body=b"r" * 600000), "close"), only_invariants),
        Case("reset after the first bytes of a 600 KB answer on the TCP pool",
             leaves(request(b"POST", target=b"/t.tcp?raw", body=b"r" * 600000), "reset", 1), only_invariants),
        Case("reset while a slow application works", leaves(request(b"POST", target=b"/t.slow?sleep=1500",
                                                                    body=b"b={T}"), "reset"), only_invariants),
        Case("nothing sent, then FIN", sends(b"", "fin"), cut()),
        Case("only blank lines, then FIN", sends(b"\r\n\r\n\r\n", "fin"), cut()),
        Case("first request line cut, then silence", sends(b"GET /t.echo?q={T} HT"),
             cut(400, 408, within=SLOW_SECONDS)),
        Case("head without its blank line, then silence", sends(GET[:-2]), cut(408, within=SLOW_SECONDS)),
        Case("a kept connection's second head cut, then silence", sends(pipelined(t[0], t[1][:30])),
             Expect(200, 408, closed=True, within=SLOW_SECONDS, own=True)),
    ]
    step = 7
    for cut_at in range(step, len(POST) - 1, step):
        rows.append(Case(f"POST in two pieces, cut after {cut_at} bytes", sends_in_pieces(POST, [cut_at], 0.05),
                         ok(*ECHOED_POST)))
    return rows


def table_rows():
    return head_cases() + path_cases() + body_cases() + status_page_cases() + connection_cases() + head_cuts()


def run_case(server, case):
    ctx = Context(server)
    problems = []
    try:
        conn = case.act(ctx)
        problems += ctx.notes
        if conn is not None:
            problems += case.expect(ctx, conn)
            foreign = set(TOKEN.findall(bytes(conn.data))) - set(ctx.tokens)
            if foreign:
                problems.append(f"an answer carries {len(foreign)} token(s) of other clients")
    except OSError as e:
        problems.append(f"socket error {e}")
    finally:
        for conn in ctx.conns:
            conn.close()
    problems += health(server)
    report(not problems, case.name + (": " + "; ".join(problems) if problems else ""))


def run_table(server, rows, workers=8):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for future in [pool.submit(run_case, server, case) for case in rows]:
            future.result()


# --- cross-talk ------------------------------------------------------------------------------

def crosstalk_client(server, index, rounds):
    """A client that asks `rounds` times, each with tokens of its own, on a kept connection when it
    can; every answer must carry its token in all four places and no other token."""
    rng = random.Random(index)
    conn = None
    problems = []
    for round_ in range(rounds):
        token = new_token()
        app = (b"t.echo", b"t.tcp")[(index + round_) % 2]
        pad = b"p" * rng.choice((0, 10, 1000, 60000))
        body = b"b=" + token + b"&" + pad
        head = (b"POST /" + app + b"?q=" + token + b" HTTP/1.1\r\nHost: localhost\r\nX-Token: " + token +
                b"\r\nCookie: c=" + token + b"\r\nContent-Length: %d\r\n\r\n" % len(body))
        try:
            if conn is None or conn.eof or rng.random() < 0.3:
                if conn:
                    conn.close()
                conn = Conn(server.port)
            conn.data.clear()
            conn.send(head + body)
            answers, problem = conn.read_answers(1)
        except OSError as e:
            answers, problem = [], str(e)
        if problem or not answers:
            problems.append(f"round {round_}: no answer ({problem})")
            conn = None
            continue
        answer = answers[0]
        found = set(TOKEN.findall(answer.body))
        markers = [b"QUERY_STRING=q=" + token, b"HTTP_X_TOKEN=" + token, b"HTTP_COOKIE=c=" + token, b"b=" + token]
        if answer.status != 200 or not all(m in answer.body for m in markers):
            problems.append(f"round {round_} on {app.decode()}: status {answer.status}, own token missing")
        if found - {token}:
            problems.append(f"round {round_} on {app.decode()}: ANOTHER CLIENT'S TOKEN in the answer")
    if conn:
        conn.close()
    return problems


def slow_client(server, index, rounds, leave):
    """Asks the slow application with a token in the body; a leaver goes away before the answer."""
    rng = random.Random(1000 + index)
    problems = []
    for round_ in range(rounds):
        token = new_token()
        body = b"b=" + token
        data = request(b"POST", target=b"/t.slow?sleep=%d" % rng.choice((0, 100, 400)), body=body)
        try:
            conn = Conn(server.port)
            conn.send(data)
            if leave:
                conn.pump_for(rng.choice((0, 0.05, 0.2)))
                conn.reset() if rng.random() < 0.5 else conn.close()
                continue
            answers, problem = conn.read_answers(1)
            conn.close()
        except OSError as e:
            answers, problem = [], str(e)
        if problem or not answers or answers[0].status != 200 or body not in answers[0].body:
            problems.append(f"slow round {round_}: own answer missing ({problem or [a.status for a in answers]})")
        elif set(TOKEN.findall(answers[0].body)) - {token}:
            problems.append(f"slow round {round_}: ANOTHER CLIENT'S TOKEN in the answer")
    return problems


def body_leaver(server, index, rounds):
    """Leaves in the middle of a body of its own token (a reset or a close), on both pools: what
    it sent must reach no one else (the talkers' checks see to that)."""
    rng = random.Random(2000 + index)
    problems = []
    for round_ in range(rounds):
        token = new_token()
        body = (b"b=" + token + b"&") * 4000
        app = (b"t.echo", b"t.tcp")[round_ % 2]
        head = (b"POST /" + app + b"?q=" + token + b" HTTP/1.1\r\nHost: localhost\r\nX-Token: " + token +
                b"\r\nContent-Length: %d\r\n\r\n" % len(body))
        try:
            conn = Conn(server.port)
            conn.send(head + body[:rng.randrange(len(body))])
            conn.reset() if rng.random() < 0.5 else conn.close()
        except OSError as e:
            problems.append(f"round {round_}: {e}")
    return problems


def pipelined_client(server, index, rounds):
    problems = []
    for round_ in range(rounds):
        tokens = [new_token() for _ in range(4)]
        data = b"".join(request(b"POST", target=b"/t.echo?q=" + t, body=b"b=" + t, headers=b"X-Token: " + t + b"\r\n")
                        for t in tokens)
        try:
            conn = Conn(server.port)
            conn.send(data)
            answers, problem = conn.read_answers(4)
            conn.close()
        except OSError as e:
            answers, problem = [], str(e)
        if problem or len(answers) != 4:
            problems.append(f"pipelined round {round_}: {len(answers)} answers ({problem})")
            continue
        for token, answer in zip(tokens, answers):
            if set(TOKEN.findall(answer.body)) != {token}:
                problems.append(f"pipelined round {round_}: an answer out of order or with another's token")
    return problems


def run_crosstalk(server):
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(40) as pool:
        jobs += [("talker %d" % i, pool.submit(crosstalk_client, server, i, 30)) for i in range(24)]
        jobs += [("slow reader %d" % i, pool.submit(slow_client, server, i, 16, False)) for i in range(6)]
        jobs += [("slow leaver %d" % i, pool.submit(slow_client, server, i + 6, 16, True)) for i in range(6)]
        jobs += [("body leaver %d" % i, pool.submit(body_leaver, server, i, 16)) for i in range(4)]
        jobs += [("pipeliner %d" % i, pool.submit(pipelined_client, server, i, 12)) for i in range(4)]
        for name, job in jobs:
            problems = job.result()
            report(not problems, f"cross-talk {name}" + (": " + "; ".join(problems[:3]) if problems else ""))
    problems = health(server)
    report(not problems, "cross-talk: the server serves on" + (": " + "; ".join(problems) if problems else ""))


# --- exhaustion ------------------------------------------------------------------------------

EXHAUSTION_WORKERS = 4


def normal_request_time(server):
    """Seconds a normal request takes now (None when it is not answered in ANSWER_SECONDS)."""
    began = time.time()
    problems = health(server)
    return None if problems else time.time() - began


def slow_heads(server, count, gap, template):
    """`count` connections trickling `template` a byte per `gap` s. Checks that a normal request is
    answered promptly meanwhile and that each is cut within the server's limits."""
    stop = threading.Event()
    conns = [Conn(server.port) for _ in range(count)]
    threads = [threading.Thread(target=c.trickle, args=(template, gap, stop.is_set)) for c in conns]
    for thread in threads:
        thread.start()
    wait_until(lambda: all(c.sent >= 3 or c.eof for c in conns), 10)
    taken = normal_request_time(server)
    problems = []
    if taken is None or taken > PROMPT_SECONDS:
        problems.append(f"a normal request took {taken and round(taken, 1)}s beside {count} slow clients "
                        f"(limit {PROMPT_SECONDS}s): they hold the workers")
    return problems + slow_clients_cut(conns, threads, (400, 408, 431), stop)


def slow_clients_cut(conns, threads, statuses, stop=None):
    """Problems unless every trickling client was cut by the server within SLOW_SECONDS of its
    first byte, with no answer or one of `statuses`."""
    problems = []
    for thread in threads:
        thread.join(SLOW_SECONDS + 10)
    if stop:
        stop.set()
    for conn in conns:
        conn.pump(lambda: conn.eof, max(0.5, conn.started + SLOW_SECONDS - time.time()))
        answers, problem = conn.answers()
        if problem:
            problems.append(problem)
        elif not conn.eof:
            problems.append(f"a slow client still connected after {SLOW_SECONDS}s")
        elif conn.ended_at - conn.started > SLOW_SECONDS:
            problems.append(f"a slow client cut only after {conn.ended_at - conn.started:.1f}s (limit {SLOW_SECONDS}s)")
        elif any(a.status not in statuses for a in answers):
            problems.append(f"a slow client got {[a.status for a in answers]}")
        conn.close()
    return problems


def exhaustion_slow_head(server):
    head = b"GET /t.echo HTTP/1.1\r\nHost: localhost\r\n" + b"X-Slow: " + b"s" * 4000 + b"\r\n\r\n"
    return slow_heads(server, EXHAUSTION_WORKERS * 2, 0.3, head)


def exhaustion_slow_request_line(server):
    return slow_heads(server, EXHAUSTION_WORKERS * 2, 0.3, b"GET /t.echo?" + b"q" * 4000 + b" HTTP/1.1\r\n\r\n")


def exhaustion_slow_body(server):
    """Bodies trickled far below the rate the server asks: each connection ends within its limit
    (the time-out plus a second per 16 KiB announced) without a yes, and the server serves on."""
    conns = [Conn(server.port) for _ in range(EXHAUSTION_WORKERS)]
    for conn in conns:
        conn.send(b"POST /t.echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n")
    threads = [threading.Thread(target=c.trickle, args=(b"x" * 1000, 0.3)) for c in conns]
    for thread in threads:
        thread.start()
    return slow_clients_cut(conns, threads, (400, 408)) + health(server)


def exhaustion_idle(server):
    """Hundreds of connections that send nothing hold no worker: a normal request is answered
    promptly among them; each is closed within the first-request wait."""
    conns = []
    problems = []
    try:
        for _ in range(400):
            conns.append(Conn(server.port))
        taken = normal_request_time(server)
        if taken is None or taken > PROMPT_SECONDS:
            problems.append(f"a normal request took {taken and round(taken, 1)}s among 400 idle connections")
        for conn in conns:
            conn.pump(lambda: conn.eof, max(0.2, conn.started + SLOW_SECONDS - time.time()))
        still = sum(1 for c in conns if not c.eof)
        if still:
            problems.append(f"{still} idle connections still open after {SLOW_SECONDS}s")
        if any(c.data and not c.data.startswith(b"HTTP/1.") for c in conns):
            problems.append("an idle connection got bytes that are no answer")
    except OSError as e:
        problems.append(f"cannot open 400 connections ({e})")
    finally:
        for conn in conns:
            conn.close()
    return problems


def exhaustion_connect_flood(server):
    """Connections opened and dropped as fast as the client can, some reset, some with a cut head."""
    problems = []
    for i in range(600):
        try:
            conn = Conn(server.port)
            if i % 3 == 1:
                conn.send(b"GET /t.echo HTTP/1.1\r\nHo")
            conn.reset() if i % 2 else conn.close()
        except OSError as e:
            problems.append(f"connect {i} failed ({e})")
            break
    return problems + health(server)


def exhaustion_keepalive_flood(server):
    """Kept connections, each with one answered request, left open: they hold no worker."""
    conns, problems = [], []
    for _ in range(EXHAUSTION_WORKERS * 8):
        conn = Conn(server.port)
        conn.send(GET.replace(b"{T}", new_token()))
        answers, problem = conn.read_answers(1)
        if problem or not answers or answers[0].status != 200:
            problems.append(f"a kept connection's request failed ({problem})")
        conns.append(conn)
    taken = normal_request_time(server)
    if taken is None or taken > PROMPT_SECONDS:
        problems.append(f"a normal request took {taken and round(taken, 1)}s beside {len(conns)} kept connections")
    for conn in conns:
        conn.close()
    return problems


APPLICATION_SECONDS = 12  # how long the slow application works on the request of a client that leaves
NOTICE_SECONDS = 6        # by when the module must have noticed that client


def leaves_while_slow(how):
    def check(server):
        """A client that leaves while its application works is noticed then, not when the answer
        comes: the request is counted as failed (client gone) well before the application ends."""
        before = server.totals("failed_client_gone") or 0
        counted = lambda: (server.totals("failed_client_gone") or 0) > before  # noqa: E731
        conn = Conn(server.port)
        conn.send(request(b"POST", target=b"/t.slow?sleep=%d" % (APPLICATION_SECONDS * 1000), body=b"b=" + new_token()))
        conn.pump_for(0.5)  # lets the request reach the application: pacing, not proof
        conn.reset() if how == "reset" else conn.close()
        left = time.time()
        if wait_until(counted, NOTICE_SECONDS, 0.25):
            return health(server)
        # Counted later (when the application answers) or never; either way not in the next case's window.
        late = wait_until(counted, APPLICATION_SECONDS + 10, 0.25)
        return [f"the client that left is noticed only after {time.time() - left:.1f}s, when the application "
                f"answers (limit {NOTICE_SECONDS}s)" if late else "the client that left is never counted as gone"] + \
            health(server)
    return check


def exhaustion_rows():
    return [
        ("slow head: 8 heads trickled beside 4 workers", exhaustion_slow_head),
        ("slow request line: 8 trickled beside 4 workers", exhaustion_slow_request_line),
        ("slow body: 4 bodies trickled far below the rate", exhaustion_slow_body),
        ("400 idle connections", exhaustion_idle),
        ("flood of 600 connects, resets and cut heads", exhaustion_connect_flood),
        ("32 kept connections left open", exhaustion_keepalive_flood),
        ("a client closes while the application is slow", leaves_while_slow("close")),
        ("a client resets while the application is slow", leaves_while_slow("reset")),
    ]


def run_exhaustion(server):
    for name, check in exhaustion_rows():
        began = time.time()
        try:
            problems = check(server)
        except OSError as e:
            problems = [f"socket error {e}"]
        if not server.alive():
            problems.append("nshttpd is no longer running")
        report(not problems, f"{name} ({time.time() - began:.1f}s)" + (": " + "; ".join(problems) if problems else ""))


# --- main ------------------------------------------------------------------------------------

GROUPS = {
    "table": (16, lambda server: run_table(server, table_rows())),
    "crosstalk": (16, run_crosstalk),
    "exhaustion": (EXHAUSTION_WORKERS, run_exhaustion),
}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in GROUPS:
        sys.exit(__doc__)
    bin_dir, wine_run, group = sys.argv[1:]
    threads, run = GROUPS[group]
    server = Server(bin_dir, wine_run, group, threads)
    try:
        problems = health(server, 60)  # the first request may wait for the pools' first processes
        report(not problems, "the server serves before the first case" + (": " + "; ".join(problems) if problems else ""))
        if not problems:
            run(server)
        report(server.alive(), "nshttpd still runs at the end")
    finally:
        errors = server.errors()
        server.close()
    if failures:
        print("nshttpd stderr (end):\n" + "\n".join(log_messages(errors)[-30:]))
        print(f"{len(failures)} of the checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
