#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<driver>/: a few well-formed inputs per driver, so the
fuzzers start from real traffic and real registry texts. Run again after changing an input format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(kind, content=b"", request_id=1, padding=None):
    if padding is None:
        padding = -len(content) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def end_request(request_id=1):
    return record(3, struct.pack(">IB3x", 0, 0), request_id)


def pair(name, value):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    return length(len(name)) + length(len(value)) + name + value


def chunks(data, size):
    return [data[at:at + size] for at in range(0, len(data), size)]


def cuts(*sizes):
    return bytes([len(sizes)]) + bytes(sizes)


def write(driver, seeds):
    folder = os.path.join(HERE, "corpus", driver)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


STDOUT, STDERR = 6, 7
write("response_reader_fuzz", {
    "plain": cuts() + record(STDOUT, b"Content-type: text/html\r\n\r\n<p>hello</p>") + end_request(),
    "status_cut": cuts(1, 3, 7) + record(STDOUT, b"Status: 404 Not Found\r\nContent-type: te")
                  + record(STDOUT, b"xt/plain\r\n\r\nmissing") + record(STDERR, b"warning\n") + end_request(),
    "nph": cuts(5) + record(STDOUT, b"HTTP/1.0 200 OK\nX-A: 1\n\nbody") + end_request(),
    "location": cuts(0, 2) + record(STDOUT, b"Location: /elsewhere\r\n\r\n") + record(STDOUT) + end_request(),
    "no_block": cuts() + record(STDOUT, b"just text, no header block") + end_request(),
    "padded": cuts(9) + record(STDOUT, b"A: b\n\n" + b"x" * 300, padding=255) + end_request() + b"after",
    "foreign_type": cuts() + record(STDOUT, b"A: b\n\n") + record(9, b"??"),
    "cut_short": cuts(4) + record(STDOUT, b"A: b\r\n\r\nbody")[:13],
    # A block of the largest size, in the library's records; one a byte past it; records of the
    # largest size.
    "block_at_limit": cuts(0, 200) + b"".join(record(STDOUT, chunk) for chunk in chunks(
                      b"X-Long: " + b"a" * 65524 + b"\r\n\r\n" + b"b" * 6000, 8184)) + end_request(),
    "block_over_limit": cuts() + record(STDOUT, b"X-Long: " + b"a" * 65000) + record(STDOUT, b"a" * 600 + b"\n\n")
                        + end_request(),
    # Output that is no header block: a line of another form, a bad status, nothing at all.
    "bad_line": cuts(3) + record(STDOUT, b"Content-type: text/plain\r\nnot a header\r\n\r\nbody") + end_request(),
    "bad_status": cuts() + record(STDOUT, b"Status: 99\r\n\r\n") + end_request(),
    "bad_status_line": cuts(1) + record(STDOUT, b"HTTP/1.0 abc\nX: 1\n\n") + end_request(),
    "empty": cuts() + record(STDOUT) + end_request(),
    "end_only": cuts() + end_request(),
    "unterminated": cuts(2) + record(STDOUT, b"Content-type: text/plain\r\nX-A: 1\r\n") + end_request(),
    # The answer to the capacity question comes before the response.
    "management": cuts(4) + record(10, pair(b"FCGI_MAX_CONNS", b"1"), 0) + record(STDOUT, b"A: 1\n\nok")
                  + end_request(),
    "largest_records": cuts(255, 0) + record(STDOUT, b"A: b\n\n" + b"c" * 65529, padding=255)
                       + record(STDERR, b"e" * 65535, padding=0) + end_request(),
    # The block ends at its first separator, whichever kind it is; names count only whole.
    "first_separator": cuts(3) + record(STDOUT, b"Content-type: text/plain\n\nLocation: /x\r\n\r\nbody")
                       + end_request(),
    "names_whole": cuts() + record(STDOUT, b"X-Upstream-Status: 503\r\nContent-Location: /a\r\n"
                                           b"Set-Cookie: v=HTTP/1.1 500\r\n\r\n") + end_request(),
    # Error output: lines joined across records, a cut line, control characters, many lines.
    "error_lines": cuts(2, 5) + record(STDERR, b"Traceback (most") + record(STDOUT, b"A: 1\n\n")
                   + record(STDERR, b" recent)\r\n\x1b[0m\x00x\n" + b"l" * 1100 + b"\n") + end_request(),
    "error_flood": cuts() + record(STDERR, b"w\n" * 300) + record(STDOUT, b"A: 1\n\nok") + end_request(),
    # Records that are not the request's: another request id, another version; bytes after the end.
    "foreign_id": cuts(3) + record(STDOUT, b"A: 1\n\nmine") + record(STDOUT, b"theirs", request_id=2) + end_request(),
    "management_id": cuts() + record(10, pair(b"FCGI_MAX_CONNS", b"1"), request_id=0) + record(STDOUT, b"A: 1\n\n")
                     + end_request(),
    "version2": cuts(1) + record(STDOUT, b"A: 1\n\nx") + b"\x02" + record(STDOUT, b"v2")[1:] + end_request(),
    "after_end": cuts() + record(STDOUT, b"A: 1\n\nbody") + end_request() + record(STDOUT, b"late"),
})

# The count byte's 0x10 bit: a filter switches to its data at once, else after its standard input.
write("fcgx_protocol_fuzz", {
    "filter_late": cuts(0) + record(1, struct.pack(">HB5x", 3, 0)) + record(4) + record(8, b"early")
                   + record(8) + record(5, b"in") + record(5) + record(8),
    "responder": cuts(3, 0) + record(1, struct.pack(">HB5x", 1, 1)) +
                 record(4, pair(b"SCRIPT_NAME", b"/x") + pair(b"Q" * 200, b"v")) + record(4) +
                 record(5, b"body bytes") + record(5),
    "get_values": cuts() + record(9, pair(b"FCGI_MAX_CONNS", b"") + pair(b"FCGI_MPXS_CONNS", b""), 0),
    "filter": bytes([0x11, 1]) + record(1, struct.pack(">HB5x", 3, 0)) + record(4) + record(8, b"data") +
              record(5) + record(8),
    "abort": cuts() + record(1, struct.pack(">HB5x", 1, 1)) + record(4) + record(2) +
             record(1, struct.pack(">HB5x", 1, 0), 2),
    "large": cuts(0, 100) + record(1, struct.pack(">HB5x", 1, 0)) + record(4, pair(b"N" * 300, b"v" * 70000)[:65535])
             + record(4, pair(b"N" * 300, b"v" * 70000)[65535:]) + record(4) + record(5, b"s" * 65535, padding=255)
             + record(5),
    "busy": cuts() + record(1, struct.pack(">HB5x", 1, 1)) + record(1, struct.pack(">HB5x", 1, 1), 2),
})

# Read cuts, the framing rule (bit 0: the response reader's, else the application library's), then
# the stream.
write("record_assembler_fuzz", {
    "request": cuts(3, 0) + b"\x00" + record(1, struct.pack(">HB5x", 1, 1)) + record(4, pair(b"A", b"b"))
               + record(4) + record(5, b"x" * 300, padding=255) + record(5),
    "response": cuts(9) + b"\x01" + record(STDOUT, b"A: b\n\nbody") + record(STDOUT) + record(STDERR, b"e")
                + end_request() + b"after",
    "foreign": cuts(1) + b"\x00" + record(5, b"ok") + b"GET / HTTP/1.1\r\n",
    "cut_short": cuts() + b"\x01" + record(STDOUT, b"A" * 1000)[:900],
    "largest": cuts(255, 0) + b"\x01" + record(STDOUT, b"c" * 65535, padding=255) + end_request(),
})

write("content_length_fuzz", {n: t for n, t in [("decimal", b"1234"), ("hex", b"  0x1F"), ("octal", b"017"),
                                                 ("negative", b"-1"), ("large", b"99999999999")]})
write("header_lines_fuzz", {
    "block": b"Status: 302 Found\r\nLocation: /a\r\nX-Empty:\r\nno colon line\n\r\n",
    "nph": b"HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n\r\n",
    "number": b"  -42abc",
    "names_whole": b"X-Upstream-Status: 503\r\nlocation:/b\r\nSTATUS : 1\r\nX: HTTP/1.1 500\r\n\r\n",
})
write("http_request_fuzz", {
    "get": b"\x05GET /cgi/app.fcg/extra/path?x=1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
    "post": b"\x01POST /a%20b HTTP/1.0\r\nContent-Length: 12, 12\r\nExpect: 100-continue\r\n"
            b"Cookie: a=1\r\nCookie: b=2\r\n\r\n",
    "absolute": b"\xffHEAD http://host/x/y HTTP/1.1\n\n",
    "traversal": b"\x00GET /a/%2e%2e/b HTTP/1.1\r\n\r\n",
    "bare_cr": b"\x01GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
    "chunked": b"\x07POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5;ext=1\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
})
def text(t):
    return bytes([len(t)]) + t


write("http_response_fuzz", {
    "headers": struct.pack("<Qh", 0x1F40, 200) + text(b"OK") + b"\x01\x01\x00\x01"
               + text(b"Content-Length") + text(b" 12 ") + text(b"X-A") + text(b"b") + text(b"Connection") + text(b"close"),
    "chunked": struct.pack("<Qh", 5, 404) + text(b"") + b"\x00\x01\x00\x01" + text(b"content-length") + text(b"x")
               + text(b"Bad Name") + text(b"v") + text(b"X-Split") + text(b"a\r\nb"),
})
write("registry_values_fuzz", {
    "environment": b"\x03\x40PATH=C:\\bin\n\rTEMP=C:\\tmp\rignored",
    "custom_vars": b"\x03\xffREMOTE_USER\r\nHTTP_X_FORWARDED\nAUTH_TYPE\n",
    "dword": b"\x04\x00\x01\x00\x00\x00",
    "sz": b"\x01\x10C:\\apps\\app.exe\x00junk",
})
# The starting block's length and bytes, then the Environment value.
start_block = b"Path=C:\\bin\x00=C:=C:\\\x00FOO=1\x00noequals\x00"
write("environment_edit_fuzz", {
    "edit": struct.pack("<H", len(start_block)) + start_block + b"PATH=D:\\\rfoo=2\rNEW=x\r=bad\rnoequals\r",
})
write("bind_path_fuzz", {n: t for n, t in [("pipe", b"app1"), ("any", b":8000"), ("local", b"localhost:9000"),
                                             ("remote", b"web1:65536"), ("signed", b"x: -12")]})
write("address_list_fuzz", {
    "match": bytes([10, 0, 0, 12]) + b"10.0.0.1, 10.0.0.12;127.0.0.1",
    "none": bytes([192, 168, 1, 1]) + b"192.168.1.10:192.168.1.100",
})
# Read sizes, the reads and push-backs (low two bits: GetChar, GetStr, GetLine, UnGetChar; the rest
# a length), then the request's input.
operations = bytes([0x00, 0x03, 0x07, 0x28, 0x02, 0x02, 0x42, 0x1D, 0x00, 0xFD, 0x41])
write("fcgx_reader_fuzz", {
    "lines": bytes([3, 5, 1, 0]) + text(operations) + b"first line\nsecond line\r\nno end",
})
# Buffer size, whether and where the connection breaks, then variables (a length byte and the text,
# a flag byte and, when set, a count of bytes to add).
write("request_params_fuzz", {
    "variables": struct.pack("<H", 1024) + b"\x00" + text(b"HTTP_HOST=example") + b"\x00" + text(b"QUERY_STRING=")
                 + b"\x01\x00\x02" + text(b"NO_EQUALS") + b"\x00" + text(b"A=b=c") + b"\x00",
    "broken": struct.pack("<H", 16) + b"\x01" + struct.pack("<H", 40) + text(b"X=1") + b"\x01\x10\x00",
})
# The digest, the table (count; name, flag, bind path), then the request path.
write("routing_fuzz", {
    "extension": bytes(range(16)) + b"\x02" + text(b".php") + b"\x00" + text(b"") + text(b"app.fcg") + b"\x00"
                 + text(b"app1") + b"/docs/app.php/extra/path",
    "instance": bytes(range(16, 32)) + b"\x01" + text(b"") + b"\x01" + b"D:\\docs\\dir.d\\script.x",
})


def pe_image(dlls, plus=False, virtual_size=None, drop_terminator=False):
    """One image with one section (RVA 0x1000, file offset 0x200) holding the import descriptors, then the
    names; without the terminating descriptor the names go first and the section is larger in memory."""
    names, at = b"", []
    for dll in dlls:
        at.append(len(names))
        names += dll + b"\0"
    count = len(dlls) + (0 if drop_terminator else 1)
    names_start = 0 if drop_terminator else count * 20
    descriptors = b"".join(struct.pack("<IIIII", 0, 0, 0, 0x1000 + names_start + a, 0) for a in at)
    descriptors += b"" if drop_terminator else b"\0" * 20
    section = names + descriptors if drop_terminator else descriptors + names
    import_rva = 0x1000 + (len(names) if drop_terminator else 0)
    optional_size = 240 if plus else 224
    header = bytearray(0x200)
    header[0:2] = b"MZ"
    header[0x3C:0x40] = struct.pack("<I", 0x40)
    header[0x40:0x44] = b"PE\0\0"
    header[0x44:0x58] = struct.pack("<HHIIIHH", 0x8664 if plus else 0x14C, 1, 0, 0, 0, optional_size, 0x102)
    optional = 0x58
    header[optional:optional + 2] = struct.pack("<H", 0x20B if plus else 0x10B)
    header[optional + 60:optional + 64] = struct.pack("<I", 0x200)
    count_field = optional + (108 if plus else 92)
    header[count_field:count_field + 4] = struct.pack("<I", 16)
    header[count_field + 12:count_field + 20] = struct.pack("<II", import_rva, len(section))
    entry = optional + optional_size
    header[entry:entry + 40] = struct.pack("<8sIIIIIIHHI", b".idata", virtual_size or len(section), 0x1000,
                                           len(section), 0x200, 0, 0, 0, 0, 0xC0000040)
    return bytes(header) + section


write("pe_imports_fuzz", {
    "program": pe_image([b"fastcgi.dll", b"KERNEL32.dll", b"msvcrt.dll"]),
    "program64": pe_image([b"php8ts.dll", b"api-ms-win-crt-runtime-l1-1-0.dll"], plus=True),
    "zero_filled": pe_image([b"ab.dll", b"cd.dll"], virtual_size=0x1000, drop_terminator=True),
    "script": b"#!/bin/sh\nexec php-cgi\n",
})
