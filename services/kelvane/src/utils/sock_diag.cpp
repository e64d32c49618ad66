/*
 * Asks the kernel over a netlink socket which sockets have one of the given local ports, and turns
 * each answer into a SocketEntry. diag_sockets_on_ports() removes duplicate ports, has
 * port_filter() build one bytecode program for them, then runs dump() for each family and protocol
 * of the scope, one after another on the same descriptor. The dumps share that descriptor, the
 * filter and the output list, and a sequence number raised for each request ties answers to their
 * question. The first dump that fails ends the call, and the entries gathered before it are
 * dropped.
 */
#include "utils/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::utils {
namespace {

// Requests that can hold no descriptor: time-wait and request sockets have no inode.
constexpr std::uint32_t kHeldTcpStates = ~((1u << static_cast<unsigned>(TcpState::TimeWait)) |
                                           (1u << static_cast<unsigned>(TcpState::NewSynRecv)));

// In a request's state mask, bit n stands for the socket state numbered n.
constexpr std::uint32_t kListenState = 1u << static_cast<unsigned>(TcpState::Listen);

DiagError failure(int err, std::string_view what, bool refused = false) {
    return DiagError{err, refused, std::string(what) + ": " + base::errno_text(err)};
}

// The kernel will not answer this kind of request here: asking again will not help.
bool is_refusal(int err) {
    // These errors set `refused`, which tells the caller not to ask again, so only lasting causes
    // belong here. A passing one such as ENOBUFS is reported as an ordinary failure.
    return err == EPERM || err == EACCES || err == EAFNOSUPPORT || err == EPROTONOSUPPORT ||
           err == ENOENT || err == EINVAL || err == EOPNOTSUPP;
}

void append_op(std::vector<std::uint8_t>& out, std::uint8_t code, std::uint8_t yes,
               std::uint16_t no) {
    // An op is four bytes: `code`, `yes` and a 16-bit `no`. The last two are jump distances in
    // bytes, counted from the start of this op.
    inet_diag_bc_op op{code, yes, no};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&op);
    out.insert(out.end(), bytes, bytes + sizeof op);
}

// "local port is one of `ports`". A jump on a match is at most 255 bytes (`yes` is one byte),
// so each port gets a block of its own: S_EQ port (match: on to the JMP; else: to the next
// block) and an unconditional JMP to the end (accept). The last miss jumps 4 bytes past the
// end, which the kernel reads as a rejection.
std::vector<std::uint8_t> port_filter(std::span<const std::uint16_t> ports) {
    constexpr std::size_t kOp = sizeof(inet_diag_bc_op);
    constexpr std::size_t kBlock = 3 * kOp;  // S_EQ, its port, JMP
    // At kMaxDiagPorts this is 4096 * 12 = 49152 bytes, so every jump still fits the 16-bit `no`.
    const std::size_t total = ports.size() * kBlock;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const bool last = i + 1 == ports.size();
        // Two ports give 24 bytes. The S_EQ at 0 goes to its JMP at 8 on a match and to the next
        // block at 12 on a miss; the S_EQ at 12 misses by 16 to byte 28, which is 4 past the end.
        append_op(out, INET_DIAG_BC_S_EQ, 2 * kOp, last ? kBlock + kOp : kBlock);
        // Not executed: this is the operand of the S_EQ before it, which reads the port from `no`
        // in host byte order.
        append_op(out, 0, 0, ports[i]);
        // Taken before the JMP is appended, since the distance counts from its start: for two
        // ports, 24 - 8 = 16 and then 24 - 20 = 4. A JMP follows `no`; its `yes` only has to be a
        // valid distance.
        const std::size_t left = total - out.size();  // from the JMP to the end
        append_op(out, INET_DIAG_BC_JMP, kOp, static_cast<std::uint16_t>(left));
    }
    return out;
}

SocketEntry entry_of(const inet_diag_msg& m, SocketProtocol protocol) {
    SocketEntry s;
    s.protocol = protocol;
    s.ipv6 = m.idiag_family == AF_INET6;
    const std::size_t size = s.ipv6 ? 16 : 4;
    // Addresses stay in network byte order, and an IPv4 one fills just the first 4 bytes. The
    // ports below are converted to host order.
    std::memcpy(s.local_address.data(), m.id.idiag_src, size);
    std::memcpy(s.remote_address.data(), m.id.idiag_dst, size);
    s.local_port = ntohs(m.id.idiag_sport);
    s.remote_port = ntohs(m.id.idiag_dport);
    s.state = m.idiag_state;
    s.inode = m.idiag_inode;
    return s;
}

// One dump: sends the request and appends every answered socket to `out`.
std::expected<void, DiagError> dump(int fd, std::uint8_t family, SocketProtocol protocol,
                                    std::uint32_t states, const std::vector<std::uint8_t>& filter,
                                    std::uint32_t seq, std::vector<SocketEntry>& out) {
    inet_diag_req_v2 req{};
    req.sdiag_family = family;
    req.sdiag_protocol = protocol == SocketProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    req.idiag_states = states;
    nlattr attr{};
    attr.nla_type = INET_DIAG_REQ_BYTECODE;
    // nla_len leaves out the padding after the attribute, while nlmsg_len counts it. For one port
    // the attribute is 4 + 12 = 16 bytes and the message 16 + 56 + 16 = 88.
    attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
    nlmsghdr head{};
    head.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof req) + NLA_ALIGN(attr.nla_len));
    head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    head.nlmsg_seq = seq;

    std::vector<std::uint8_t> message(head.nlmsg_len, 0);
    std::memcpy(message.data(), &head, sizeof head);
    std::memcpy(message.data() + NLMSG_LENGTH(0), &req, sizeof req);
    std::uint8_t* at = message.data() + NLMSG_LENGTH(sizeof req);
    std::memcpy(at, &attr, sizeof attr);
    std::memcpy(at + NLA_HDRLEN, filter.data(), filter.size());

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(fd, message.data(), message.size(), 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected(failure(errno, "Failed to ask for sockets"));

    alignas(nlmsghdr) std::uint8_t buffer[32 * 1024];
    // An answer may span several datagrams with several messages each, so the end of a datagram is
    // not the end of the dump; NLMSG_DONE is.
    for (;;) {
        ssize_t n = 0;
        do {
            n = ::recv(fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(failure(errno, "Failed to read sockets"));
        if (n == 0) return std::unexpected(failure(EPROTO, "Failed to read sockets"));
        auto left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel sends the errno negated. A message too short to hold one counts as
                // EPROTO.
                const int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) ? -e->error : EPROTO;
                return std::unexpected(
                    failure(err, "The kernel refused the socket query", is_refusal(err)));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            out.push_back(entry_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), protocol));
        }
    }
}

}  // namespace

std::expected<std::vector<SocketEntry>, DiagError> diag_sockets_on_ports(
    std::span<const std::uint16_t> ports, DiagScope scope) {
    // The limit below applies to distinct ports, so duplicates go first; they would also waste
    // filter blocks.
    std::vector<std::uint16_t> unique(ports.begin(), ports.end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::vector<SocketEntry> out;
    if (unique.empty()) return out;
    if (unique.size() > kMaxDiagPorts) return std::unexpected(failure(EINVAL, "Too many ports"));

    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        // Saved at once, because building the error text may change errno.
        const int err = errno;
        return std::unexpected(failure(err, "Failed to open a netlink socket", is_refusal(err)));
    }
    const auto filter = port_filter(unique);
    std::uint32_t seq = 0;
    // The order of the /proc/net tables: tcp, udp, tcp6, udp6.
    for (const int family : {AF_INET, AF_INET6}) {
        for (const SocketProtocol protocol : {SocketProtocol::Tcp, SocketProtocol::Udp}) {
            const bool tcp = protocol == SocketProtocol::Tcp;
            if (scope == DiagScope::TcpListeners && !tcp) continue;
            const std::uint32_t states = !tcp                       ? ~0u
                                         : scope == DiagScope::Held ? kHeldTcpStates
                                                                    : kListenState;
            auto done = dump(fd.get(), static_cast<std::uint8_t>(family), protocol, states, filter,
                             ++seq, out);
            if (!done) return std::unexpected(std::move(done.error()));
        }
    }
    return out;
}

}  // namespace kelvane::utils
