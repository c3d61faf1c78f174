#!/usr/bin/env python3
"""Clients that start a request and then go quiet, held open against the helper.

    stalled_clients.py [--port 47990] [--hold 60] [--expect-stop] [KIND ...]

KIND is one or more of:

  h2       HTTP/2 prior knowledge: preface, an empty SETTINGS, then the HEADERS
           of a POST /start without END_STREAM, and no body ever
  h1-body  HTTP/1.1 POST /start announcing a 100-byte body, of which 3 bytes come
  h1-head  HTTP/1.1 GET /logs whose head never ends (no blank line)
  h1-idle  HTTP/1.1 GET /logs answered in full, the connection then kept open
  all      every kind above (the default)

Once every client is connected and has sent its part, one line says so:
"stalled clients ready". The clients then send nothing more, but keep reading
(and dropping) what the helper sends, so that its writes never block. When the
helper closes one, a line tells what came on it after that point:

  closed h1-body after 3.0 s: HTTP/1.1 408 Request Timeout; connection: close
  closed h2 after 3.0 s: SETTINGS RST_STREAM(1,CANCEL) GOAWAY(1,NO_ERROR)
  closed h1-idle after 0.0 s: nothing

The program ends when the helper has closed them all, when --hold seconds have
passed ("held N open until the limit"), or when it is killed, so that a test that
fails half-way never leaves it behind for long. With --expect-stop it then
exits 1, with an "unexpected: ..." line for each, unless every connection ended
as a stop of the helper must end it (see STOP_ENDINGS); a limit reached counts
as such a failure. Standard library only.
"""

import argparse
import re
import selectors
import socket
import sys
import time

KINDS = ("h2", "h1-body", "h1-head", "h1-idle")

H2_FRAME_TYPES = {
    0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS",
    5: "PUSH_PROMISE", 6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION",
}
H2_ERRORS = {
    0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
    4: "SETTINGS_TIMEOUT", 5: "STREAM_CLOSED", 6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM",
    8: "CANCEL", 9: "COMPRESSION_ERROR", 10: "CONNECT_ERROR", 11: "ENHANCE_YOUR_CALM",
    12: "INADEQUATE_SECURITY", 13: "HTTP_1_1_REQUIRED",
}


def hpack_integer(value, prefix_bits):
    """An HPACK integer with an N-bit prefix, the other bits of its first byte
    clear (no Huffman, when it is the length of a string)."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """Literal header field without indexing, new name, no Huffman: the plainest
    form, so that the stall, not the header block, is what the helper meets."""
    name, value = name.encode(), value.encode()
    return (b"\x00" + hpack_integer(len(name), 7) + name
            + hpack_integer(len(value), 7) + value)


def h2_frame(frame_type, flags, stream_id, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([frame_type, flags])
            + stream_id.to_bytes(4, "big") + payload)


def h2_opening():
    headers = b"".join(hpack_literal(n, v) for n, v in (
        (":method", "POST"),
        (":scheme", "http"),
        (":authority", "127.0.0.1:47990"),
        (":path", "/start"),
        ("content-type", "application/json"),
    ))
    end_headers = 0x4
    return (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
            + h2_frame(4, 0, 0)                       # SETTINGS, empty
            + h2_frame(1, end_headers, 1, headers))  # HEADERS, no END_STREAM


OPENINGS = {
    "h2": h2_opening(),
    "h1-body": (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\n\r\n" + b'{"a'),
    "h1-head": b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n",
    "h1-idle": b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
}


def describe_h2(data):
    """The frames the helper sent, by type; resets and GOAWAY with their codes."""
    names = []
    offset = 0
    while offset + 9 <= len(data):
        length = int.from_bytes(data[offset:offset + 3], "big")
        frame_type, flags = data[offset + 3], data[offset + 4]
        stream = int.from_bytes(data[offset + 5:offset + 9], "big") & 0x7FFFFFFF
        payload = data[offset + 9:offset + 9 + length]
        offset += 9 + length
        name = H2_FRAME_TYPES.get(frame_type, "type%d" % frame_type)
        if frame_type in (4, 6) and flags & 0x1:
            name += "+ACK"
        elif frame_type == 3 and len(payload) >= 4:
            code = int.from_bytes(payload[:4], "big")
            name += "(%d,%s)" % (stream, H2_ERRORS.get(code, code))
        elif frame_type == 7 and len(payload) >= 8:
            last = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            code = int.from_bytes(payload[4:8], "big")
            name += "(%d,%s)" % (last, H2_ERRORS.get(code, code))
        names.append(name)
    if offset != len(data):
        names.append("<%d bytes of a partial frame>" % (len(data) - offset))
    return " ".join(names) or "nothing"


def describe_h1(data):
    """The status line and the Connection header of what the helper sent."""
    if not data:
        return "nothing"
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = [head[0]]
    parts += [line.lower() for line in head[1:] if line.lower().startswith("connection:")]
    return "; ".join(parts)


def h1_reply_length(data):
    """The length of one complete reply at the start of data, or None while incomplete."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in data[:end].decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    total = end + 4 + length
    return total if len(data) >= total else None


class Client:
    def __init__(self, kind, port):
        self.kind = kind
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(OPENINGS[kind])
        if kind == "h1-idle":
            # Idle only once its request has been answered in full.
            reply = b""
            while (length := h1_reply_length(reply)) is None:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("h1-idle: closed before its reply: %r" % reply)
                reply += chunk
            if not reply.startswith(b"HTTP/1.1 200 "):
                raise ConnectionError("h1-idle: %s" % describe_h1(reply))
            self.received = reply[length:]
        else:
            self.received = b""
        self.sock.setblocking(False)

    def describe(self):
        return (describe_h2 if self.kind == "h2" else describe_h1)(self.received)


# How a stop must end each kind: the helper closes what waits for nothing at
# once, and gives what is half-way a grace, then says why it gives up. A
# pattern led by ! must not match (no reply to a request that never came whole).
STOP_ENDINGS = (
    ("h1-idle", r"^nothing$"),
    ("h1-body", r"^HTTP/1\.1 408 .*; connection: close$"),
    ("h1-head", r"^HTTP/1\.1 408 .*; connection: close$"),
    ("h2", r"RST_STREAM\(1,CANCEL\)"),
    ("h2", r"GOAWAY\("),
    ("h2", r"!HEADERS|DATA"),
)


def unexpected_stop_endings(endings):
    """endings: (kind, description) in the order the helper closed them."""
    found = dict(endings)
    problems = []
    for kind, pattern in STOP_ENDINGS:
        if kind not in found:
            continue
        wanted = not pattern.startswith("!")
        if bool(re.search(pattern.lstrip("!"), found[kind])) != wanted:
            problems.append("%s ended with '%s', expected %s/%s/"
                            % (kind, found[kind], "" if wanted else "no ", pattern.lstrip("!")))
    if "h1-idle" in found and endings[0][0] != "h1-idle":
        problems.append("h1-idle, at rest, was not the first closed")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=47990)
    parser.add_argument("--hold", type=float, default=60.0,
                        help="seconds after which the clients are let go in any case")
    parser.add_argument("--expect-stop", action="store_true",
                        help="the helper is about to be stopped: exit 1 unless every "
                             "connection ends as a stop must end it")
    parser.add_argument("kinds", nargs="*", metavar="KIND",
                        help="one of %s, or all (the default)" % ", ".join(KINDS))
    args = parser.parse_args()
    for kind in args.kinds:
        if kind not in KINDS + ("all",):
            parser.error("unknown kind %r" % kind)
    kinds = KINDS if not args.kinds or "all" in args.kinds else tuple(dict.fromkeys(args.kinds))

    try:
        clients = [Client(kind, args.port) for kind in kinds]
    except OSError as error:
        print("stalled clients failed: %s" % error, flush=True)
        return 1
    print("stalled clients ready", flush=True)
    ready = time.monotonic()
    deadline = ready + args.hold

    selector = selectors.DefaultSelector()
    for client in clients:
        selector.register(client.sock, selectors.EVENT_READ, client)
    endings = []
    while len(endings) < len(clients):
        left = deadline - time.monotonic()
        if left <= 0:
            print("held %d open until the limit" % (len(clients) - len(endings)), flush=True)
            return 1 if args.expect_stop else 0
        for key, _ in selector.select(left):
            client = key.data
            try:
                chunk = client.sock.recv(65536)
                reset = ""
            except ConnectionResetError:
                # What was sent before the reset may be lost: it ends no differently.
                chunk, reset = b"", " (reset)"
            if chunk:
                client.received += chunk
                continue
            selector.unregister(client.sock)
            client.sock.close()
            endings.append((client.kind, client.describe() + reset))
            print("closed %s after %.1f s: %s"
                  % (client.kind, time.monotonic() - ready, endings[-1][1]), flush=True)
    if not args.expect_stop:
        return 0
    problems = unexpected_stop_endings(endings)
    for problem in problems:
        print("unexpected: " + problem, flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
