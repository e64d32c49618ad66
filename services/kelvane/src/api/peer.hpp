// api/peer: who owns the other end of a local TCP connection, asked of the kernel.
//
//   auto uid = api::peer_uid(local, remote);   // the accepted socket's two endpoints
//   if (!uid || !api::is_trusted_peer(*uid)) refuse();
//
// The API starts programs on its user's behalf, so a connection from another local user must
// not reach it. The owner is found with one socket-diagnostics query (NETLINK_SOCK_DIAG,
// inet_diag_req_v2) for the socket whose local end is our peer's address and port and whose
// remote end is ours: the client's own socket. A peer that is not on this machine has no such
// socket and yields an error. IPv4 and IPv6.
//
// accept_only_our_user is the http::ServerOptions::accept_filter that allows our own
// effective uid and root; a refusal is logged at WARN (target kelvane::api::peer) with the
// peer's uid, or with the reason its owner could not be found.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include "error/error.hpp"

namespace kelvane::api {

Result<uid_t> peer_uid(const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote);

// Our own effective uid, or root.
bool is_trusted_peer(uid_t uid);

bool accept_only_our_user(const boost::asio::ip::tcp::endpoint& local,
                          const boost::asio::ip::tcp::endpoint& remote);

}  // namespace kelvane::api
