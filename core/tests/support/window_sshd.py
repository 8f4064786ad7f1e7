#!/usr/bin/env python3
"""An SSH server that grants every channel one window and never grows it,
reading nothing of what the channels carry, and accepts any key, any
direct-tcpip channel and any shell: for tests of a client facing a server
that invites unbounded sending (a window of 4 GiB - 1, the largest the
protocol allows) or never takes what is sent (a small window).

Usage: window_sshd.py HOST_KEY_FILE WINDOW
Prints the port it listens on (127.0.0.1) and serves one connection; then
"carrying" once an open channel has brought its first bytes, so that a test
knows the channel is open on both ends."""
import socket
import sys
import threading

import paramiko


class Accepting(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        return paramiko.OPEN_SUCCEEDED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        return True

    def check_channel_shell_request(self, channel):
        return True


def main():
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    transport = paramiko.Transport(conn, default_window_size=int(sys.argv[2]))
    transport.add_server_key(host_key)
    transport.start_server(server=Accepting())
    # Channels stay open and unread until the test ends the process; what
    # arrives waits in the channel's buffer, where it is only looked at.
    channels = []
    carrying = False
    while transport.is_active():
        channel = transport.accept(0.05)
        if channel is not None:
            channels.append(channel)
        if not carrying and any(c.recv_ready() for c in channels):
            carrying = True
            print("carrying", flush=True)
    threading.Event().wait()


main()
