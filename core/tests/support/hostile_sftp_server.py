#!/usr/bin/env python3
"""An SFTP version 3 server for sshd's Subsystem line that breaks the
protocol in one way, chosen by its argument:

  other-ids        every reply carries another request id than the request's
  endless-listing  a directory's READDIR never reports its end: each batch
                   names 1000 more files
  silent           answers the version handshake, then reads every request
                   and answers none

Usage: hostile_sftp_server.py MODE"""
import struct
import sys

FXP_INIT, FXP_VERSION, FXP_OPENDIR, FXP_READDIR, FXP_REALPATH = 1, 2, 11, 12, 16
FXP_STATUS, FXP_HANDLE, FXP_NAME = 101, 102, 104
OK, UNSUPPORTED = 0, 8
BATCH = 1000

mode = sys.argv[1]
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer
listed = 0


def string(b):
    return struct.pack(">I", len(b)) + b


def send(kind, rid, body):
    if mode == "other-ids":
        rid += 1000
    packet = struct.pack(">BI", kind, rid) + body
    stdout.write(struct.pack(">I", len(packet)) + packet)
    stdout.flush()


def names(entries):
    body = struct.pack(">I", len(entries))
    for name in entries:
        # No attributes: flags 0.
        body += string(name) + string(name) + struct.pack(">I", 0)
    return body


def read_exactly(n):
    data = b""
    while len(data) < n:
        piece = stdin.read(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def main():
    global listed
    while True:
        head = read_exactly(5)
        if head is None:
            return
        length, kind = struct.unpack(">IB", head)
        body = read_exactly(length - 1)
        if kind == FXP_INIT:
            packet = struct.pack(">BI", FXP_VERSION, 3)
            stdout.write(struct.pack(">I", len(packet)) + packet)
            stdout.flush()
            continue
        if mode == "silent":
            continue
        rid = struct.unpack(">I", body[:4])[0]
        if kind == FXP_OPENDIR:
            send(FXP_HANDLE, rid, string(b"dir"))
        elif kind == FXP_READDIR:
            batch = [b"f%09d" % (listed + i) for i in range(BATCH)]
            listed += BATCH
            send(FXP_NAME, rid, names(batch))
        elif kind == FXP_REALPATH:
            send(FXP_NAME, rid, names([b"/"]))
        else:
            send(FXP_STATUS, rid, struct.pack(">I", OK if kind == 4 else UNSUPPORTED) + string(b"") + string(b""))


main()
