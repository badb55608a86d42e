#!/usr/bin/env python3
"""A DNS server for the tests, on UDP 127.0.0.1:53 of the namespace it is started in: it answers
every query with "no such name" (NXDOMAIN), except for names under slow.sk.test, which it never
answers (a resolver that hangs). Prints "dns 53" once it listens."""
import socket
import struct
import sys

SILENT = b"\x04slow\x02sk\x04test\x00"


def question_end(msg):
    """Offset just past the first question (name, type, class), or None."""
    i = 12
    while i < len(msg):
        n = msg[i]
        if n == 0:
            return i + 5 if i + 5 <= len(msg) else None
        if n & 0xC0:
            return None
        i += 1 + n
    return None


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 53))
    print("dns 53", flush=True)
    while True:
        msg, peer = s.recvfrom(4096)
        end = question_end(msg) if len(msg) >= 12 else None
        if end is None:
            continue
        name = msg[12:end - 4]
        if name.lower().endswith(SILENT):
            continue
        qid, flags = struct.unpack(">HH", msg[:4])
        # response, same opcode and RD, RA set, rcode 3; one question, no records
        rflags = 0x8000 | (flags & 0x7900) | 0x0080 | 3
        s.sendto(struct.pack(">HHHHHH", qid, rflags, 1, 0, 0, 0) + msg[12:end], peer)


if __name__ == "__main__":
    sys.exit(main())
