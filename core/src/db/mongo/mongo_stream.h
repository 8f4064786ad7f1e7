// The connections a driver client opens to the server, with every reply's
// framing checked (db/mongo/mongo_wire.h) before the driver reads it. A reply
// refused there fails the read, and the reason waits in the client's note so
// that the failing call can say what the server sent.
#pragma once

#include <string>

struct _mongoc_client_t;

namespace korvane::db::mongo {

struct ReplyNote {
  std::string refusal;  // why the last refused reply was malformed
  // Whether keepalive dropped a connection on a network gone silent.
  bool went_silent = false;
};

// From now on `client` connects (TCP, then TLS when its URI asks for it, with
// the driver's certificate and host-name checks) through streams that check
// what the server sends. Their sockets carry our TCP keepalive
// (net/tcp_keepalive.h) in place of the driver's, which waits minutes. `note`
// outlives the client.
void use_checked_streams(_mongoc_client_t* client, ReplyNote* note);

}  // namespace korvane::db::mongo
