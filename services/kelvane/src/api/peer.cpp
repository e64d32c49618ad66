/*
 * Looks up the uid that owns the far end of a TCP connection and turns it into a yes or no for the
 * accepting server. accept_only_our_user() passes both endpoints to peer_uid(), which sends the
 * kernel one netlink request and reads replies until one settles the answer, then checks the uid
 * with is_trusted_peer(). A failed lookup counts as a refusal.
 */
#include "api/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::api {

namespace {

constexpr std::string_view kTarget = "kelvane::api::peer";

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// An IPv4 peer seen through an IPv6 socket is looked up as the IPv4 socket it is.
address plain(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

// Writes the bytes in network order. An IPv4 address fills just out[0]; the other three words keep
// the zeros the caller's query started with.
void put_address(const address& a, __be32 (&out)[4]) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

}  // namespace

Result<uid_t> peer_uid(const tcp::endpoint& local, const tcp::endpoint& remote) {
    const address ours = plain(local.address());
    const address theirs = plain(remote.address());
    // The request has a single family field, so a mixed pair cannot be expressed.
    if (ours.is_v4() != theirs.is_v4()) {
        return std::unexpected(KelvaneError::io_errno(EAFNOSUPPORT));
    }
    base::UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock) return std::unexpected(KelvaneError::io_errno(errno));

    // Header and request are sent as one block, and nlmsg_len covers both. The braces zero the
    // fields not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this asks for the one socket matching the id below, not for a listing.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = theirs.is_v4() ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // The peer's socket: its source is the peer's end, its destination ours.
    query.request.id.idiag_sport = htons(remote.port());
    query.request.id.idiag_dport = htons(local.port());
    put_address(theirs, query.request.id.idiag_src);
    put_address(ours, query.request.id.idiag_dst);
    // The socket's cookie is unknown here; this value in both halves tells the kernel not to
    // compare it.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return std::unexpected(KelvaneError::io_errno(errno));
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(KelvaneError::io_errno(errno));
        // NLMSG_NEXT subtracts each message's aligned length from this count, and NLMSG_OK stops
        // when too little remains.
        auto left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // The kernel reports errors negated: -ENOENT comes back to the caller as ENOENT. Zero
            // is a bare acknowledgement that names no socket, so it also becomes ENOENT.
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return std::unexpected(KelvaneError::io_errno(err->error ? -err->error : ENOENT));
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                return std::unexpected(KelvaneError::io_errno(ENOENT));
            }
            // The length check ensures that the whole inet_diag_msg arrived before its uid is
            // read.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            }
        }
        if (n == 0) return std::unexpected(KelvaneError::io_errno(ENOENT));
    }
}

bool is_trusted_peer(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool accept_only_our_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
    auto uid = peer_uid(local, remote);
    if (!uid) {
        KV_LOG_WARN(kTarget, "Refused a connection whose owner could not be found: {}",
                    uid.error().message());
        return false;
    }
    if (!is_trusted_peer(*uid)) {
        KV_LOG_WARN(kTarget, "Refused a connection from another user (uid {})", *uid);
        return false;
    }
    return true;
}

}  // namespace kelvane::api
