#!/usr/bin/env python3
"""A FastCGI responder of the tests' own, started by tests/e2e/native_peers.py:
early_close_peer.py HOST PORT

It answers by the query string as every peer of that harness does (see its docstring). Unlike
the libraries there, which read what is left of the input before they close, it answers "early"
as soon as the parameters are complete and closes the connection at once, the input unread: the
web server's write of a large body then fails."""
import socket
import struct
import sys
import threading

STDOUT, STDERR, END_REQUEST, PARAMS, STDIN = 6, 7, 3, 4, 5


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(conn):
    _, kind, request_id, length, padding, _ = struct.unpack(">BBHHBB", read_exactly(conn, 8))
    content = read_exactly(conn, length)
    read_exactly(conn, padding)
    return kind, request_id, content


def pairs(data):
    out, at = {}, 0
    while at < len(data):
        lengths = []
        for _ in range(2):
            if data[at] < 128:
                lengths.append(data[at])
                at += 1
            else:
                lengths.append(struct.unpack(">I", data[at:at + 4])[0] & 0x7FFFFFFF)
                at += 4
        name, value = data[at:at + lengths[0]], data[at + lengths[0]:at + lengths[0] + lengths[1]]
        at += lengths[0] + lengths[1]
        out[name.decode("latin-1")] = value.decode("latin-1")
    return out


def record(kind, request_id, content=b""):
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0, 0) + content


def stream(kind, request_id, data):
    chunks = [data[at:at + 65535] for at in range(0, len(data), 65535)]
    return b"".join(record(kind, request_id, chunk) for chunk in chunks) + record(kind, request_id)


def answer(query, env, body):
    if query == "raw":
        return b"Content-type: application/octet-stream\r\n\r\n" + body, b""
    if query == "headers":
        return (b"Status: 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Native: raw\r\n"
                b"Content-type: text/plain\r\n\r\ncreated\n"), b""
    if query == "location":
        return b"Location: /elsewhere\r\n\r\n", b""
    if query == "stderr":
        return b"Content-type: text/plain\r\n\r\nlogged\n", b"peer error line one\npeer error line two\n"
    lines = "".join(f"{name}={value}\n" for name, value in sorted(env.items()))
    return (b"Content-type: text/plain\r\n\r\n" + lines.encode("latin-1") +
            f"body-length={len(body)}\n".encode()), b""


def serve(conn):
    try:
        serve_one(conn)
    except (EOFError, OSError):
        pass


def serve_one(conn):
    with conn:
        params, body, request_id = b"", b"", 1
        while True:
            kind, request_id, content = read_record(conn)
            if kind == PARAMS and content:
                params += content
            elif kind == PARAMS:
                env = pairs(params)
                if env.get("QUERY_STRING") == "early":
                    conn.sendall(stream(STDOUT, request_id, b"Status: 403 Forbidden\r\nContent-type: text/plain"
                                        b"\r\n\r\nforbidden\n") + record(END_REQUEST, request_id, bytes(8)))
                    return
            elif kind == STDIN and content:
                body += content
            elif kind == STDIN:
                break
        out, err = answer(env.get("QUERY_STRING", ""), env, body)
        conn.sendall((stream(STDERR, request_id, err) if err else b"") + stream(STDOUT, request_id, out) +
                     record(END_REQUEST, request_id, bytes(8)))


def main():
    listener = socket.create_server((sys.argv[1], int(sys.argv[2])))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
