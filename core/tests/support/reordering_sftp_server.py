#!/usr/bin/env python3
"""An SFTP version 3 server for sshd's Subsystem line that states small
limits (limits@openssh.com), answers reads out of order and every other
read short, so a client's pipelined transfers must put each piece in its
place and ask again for what a short read left out. It serves the files
of the account it runs as.

Usage: reordering_sftp_server.py LOG_FILE
Appends one line per READ ("read LENGTH") and WRITE ("write LENGTH")."""
import os
import select
import struct
import sys

MAX_PACKET = 45000
MAX_READ = 50000
MAX_WRITE = 40000
HELD_READS = 8  # read replies gathered, then sent newest first

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 2, 3, 4, 5, 6
FXP_LSTAT, FXP_FSETSTAT, FXP_REMOVE, FXP_REALPATH, FXP_STAT, FXP_RENAME = 7, 10, 13, 16, 17, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXP_EXTENDED, FXP_EXTENDED_REPLY = 200, 201
OK, EOF, NO_SUCH_FILE, FAILURE, UNSUPPORTED = 0, 1, 2, 4, 8

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer
log = open(sys.argv[1], "a", buffering=1)
files = {}
held = []
reads = 0


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def string(self):
        return self.take(self.u32())


def string(b):
    return struct.pack(">I", len(b)) + b


def send(kind, body):
    stdout.write(struct.pack(">IB", len(body) + 1, kind) + body)


def status(rid, code):
    send(FXP_STATUS, struct.pack(">II", rid, code) + string(b"") + string(b""))


def attrs_of(path, follow):
    st = os.stat(path) if follow else os.lstat(path)
    return struct.pack(">IQI", 0x1 | 0x4, st.st_size, st.st_mode)


def flush_held():
    while held:
        kind, body = held.pop()
        send(kind, body)
    stdout.flush()


def read_exactly(n):
    data = b""
    while len(data) < n:
        piece = stdin.read1(n - len(data)) if hasattr(stdin, "read1") else stdin.read(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def serve(kind, r):
    global reads
    if kind == FXP_INIT:
        send(FXP_VERSION, struct.pack(">I", 3) + string(b"limits@openssh.com") + string(b"1"))
        return
    rid = r.u32()
    try:
        if kind == FXP_EXTENDED and r.string() == b"limits@openssh.com":
            send(FXP_EXTENDED_REPLY, struct.pack(">IQQQQ", rid, MAX_PACKET, MAX_READ, MAX_WRITE, 64))
        elif kind == FXP_OPEN:
            path, pflags = r.string(), r.u32()
            flags = os.O_RDONLY
            if pflags & 0x2:
                flags = os.O_RDWR if pflags & 0x1 else os.O_WRONLY
            for bit, flag in ((0x8, os.O_CREAT), (0x10, os.O_TRUNC), (0x20, os.O_EXCL)):
                if pflags & bit:
                    flags |= flag
            fd = os.open(path, flags, 0o644)
            handle = str(fd).encode()
            files[handle] = fd
            send(FXP_HANDLE, struct.pack(">I", rid) + string(handle))
        elif kind == FXP_READ:
            fd, offset, length = files[r.string()], r.u64(), r.u32()
            log.write(f"read {length}\n")
            reads += 1
            data = os.pread(fd, length if reads % 2 else length // 2 + 1, offset)
            if data:
                held.append((FXP_DATA, struct.pack(">I", rid) + string(data)))
            else:
                held.append((FXP_STATUS, struct.pack(">II", rid, EOF) + string(b"") + string(b"")))
            if len(held) >= HELD_READS:
                flush_held()
        elif kind == FXP_WRITE:
            fd, offset, data = files[r.string()], r.u64(), r.string()
            log.write(f"write {len(data)}\n")
            os.pwrite(fd, data, offset)
            status(rid, OK)
        elif kind == FXP_CLOSE:
            os.close(files.pop(r.string()))
            status(rid, OK)
        elif kind in (FXP_LSTAT, FXP_STAT):
            send(FXP_ATTRS, struct.pack(">I", rid) + attrs_of(r.string(), kind == FXP_STAT))
        elif kind == FXP_FSETSTAT:
            status(rid, OK)
        elif kind == FXP_REMOVE:
            os.unlink(r.string())
            status(rid, OK)
        elif kind == FXP_RENAME:
            old, new = r.string(), r.string()
            if os.path.exists(new):
                status(rid, FAILURE)
            else:
                os.rename(old, new)
                status(rid, OK)
        elif kind == FXP_REALPATH:
            path = os.path.realpath(r.string())
            send(FXP_NAME, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
        else:
            status(rid, UNSUPPORTED)
    except FileNotFoundError:
        status(rid, NO_SUCH_FILE)
    except OSError:
        status(rid, FAILURE)


def main():
    while True:
        # Held replies go once the client has nothing more to ask for now.
        if held and not select.select([stdin], [], [], 0.01)[0]:
            flush_held()
        head = read_exactly(5)
        if head is None:
            return
        length, kind = struct.unpack(">IB", head)
        serve(kind, Reader(read_exactly(length - 1)))
        if not held:
            stdout.flush()


main()
