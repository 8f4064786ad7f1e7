#!/usr/bin/env python3
"""An SSH server that grants every channel the largest window the protocol
allows (4 GiB - 1) and accepts any key and any direct-tcpip channel, for
tests of a client facing a server that invites unbounded sending.

Usage: wide_window_sshd.py HOST_KEY_FILE
Prints the port it listens on (127.0.0.1) and serves one connection."""
import socket
import sys
import threading

import paramiko

WINDOW = 2**32 - 1


class Accepting(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        return paramiko.OPEN_SUCCEEDED


def main():
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    transport = paramiko.Transport(conn, default_window_size=WINDOW)
    transport.add_server_key(host_key)
    transport.start_server(server=Accepting())
    # Channels stay open and unread until the test ends the process.
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue
    threading.Event().wait()


main()
