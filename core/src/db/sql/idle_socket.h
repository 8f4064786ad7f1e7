// A look at the socket of an idle pooled connection before it is lent out
// again: whether the server has gone (a restart, its idle timeout), found
// from what already arrived, without a round trip and without taking
// anything from the socket. A server that closes a connection sends its end
// of stream (often after a last error message) right away, so a goodbye is
// already there when the connection is wanted again.
#pragma once

namespace korvane::db {

enum class IdleSocket {
  quiet,          // nothing arrived: the connection stands as it was left
  bytes_waiting,  // the server sent something and the connection stands
  gone,           // end of stream or an error: the connection is dead
};

// Never waits. Bytes that arrived before an end of stream count as gone:
// they can only be the server's last words.
IdleSocket look_at_idle_socket(int fd);

}  // namespace korvane::db
