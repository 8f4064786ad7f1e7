#!/usr/bin/env python3
"""An SSH server that sends on the first channel opened (a forward's
direct-tcpip channel, or a session's exec) and reports the window the
client grants it: for tests of how much a client lets a server send ahead.

Usage: sending_sshd.py HOST_KEY_FILE LIMIT TARGET
Prints the port it listens on (127.0.0.1) and serves one connection. On the
first channel it sends LIMIT bytes (0: without end) as fast as the window
allows, printing "window N" whenever the window left to it changes, and
"stalled N" once it has sent N bytes and the window has stayed shut for a
second. It goes on reporting until the window has grown to TARGET bytes
("reached TARGET"), or for 10 s; a session's exec then ends with status 0."""
import socket
import sys
import threading
import time

import paramiko


class Accepting(paramiko.ServerInterface):
    def __init__(self):
        self.kind = None
        self.exec_requested = threading.Event()

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        self.kind = self.kind or kind
        return paramiko.OPEN_SUCCEEDED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        self.kind = self.kind or "direct-tcpip"
        return paramiko.OPEN_SUCCEEDED

    def check_channel_exec_request(self, channel, command):
        self.exec_requested.set()
        return True


class WindowReport:
    """Prints the window each time it is seen to change."""

    def __init__(self, channel):
        self.channel = channel
        self.last = None

    def look(self):
        window = self.channel.out_window_size
        if window != self.last:
            self.last = window
            print("window", window, flush=True)
        return window


def main():
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    limit = int(sys.argv[2])
    target = int(sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    server = Accepting()
    transport.start_server(server=server)
    channel = transport.accept(60)
    if channel is None:
        return
    if server.kind == "session":
        server.exec_requested.wait(10)
    report = WindowReport(channel)
    block = b"x" * 32768
    sent = 0
    channel.settimeout(0.05)
    shut_since = None
    while transport.is_active() and (limit == 0 or sent < limit):
        report.look()
        try:
            n = channel.send(block[: (limit - sent) if limit else len(block)])
        except socket.timeout:
            n = 0
        if n > 0:
            sent += n
            shut_since = None
            continue
        shut_since = shut_since or time.monotonic()
        if time.monotonic() - shut_since >= 1:
            print("stalled", sent, flush=True)
            shut_since = float("inf")
    deadline = time.monotonic() + 10
    while transport.is_active() and time.monotonic() < deadline and report.look() < target:
        time.sleep(0.01)
    if target and report.look() >= target:
        print("reached", target, flush=True)
    if server.exec_requested.is_set():
        channel.send_exit_status(0)
        channel.close()
    threading.Event().wait()


if __name__ == "__main__":
    main()
