#include "support/server_end.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "support/eventually.hpp"

// Everything here reads /proc and never touches the server's descriptor itself: the server may
// close it at any moment, and a test thread using a descriptor another thread closes is a race
// (ThreadSanitizer reports it as one).
namespace kelvane::test {

namespace {

// A port as /proc/net/tcp writes it: four upper-case hexadecimal digits.
std::string fmt_port(std::uint16_t port) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, port >>= 4) text[i] = kDigits[port & 0xF];
    return text;
}

struct TcpRow {
    ino_t inode = 0;
    std::size_t unread = 0;
};

// Whether one of this process's descriptors is the socket with this inode.
bool holds_socket(ino_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
    }
    return false;
}

// The first row of /proc/self/net/tcp that `match(remote address, inode)` accepts. Rows of
// closed connections (TIME_WAIT, inode 0) are skipped: an earlier connection may have had the
// same client port.
template <typename Match>
std::optional<TcpRow> tcp_row(Match match) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
        std::istringstream in(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long long ino = 0;
        if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> ino) ||
            ino == 0 || !match(remote, static_cast<ino_t>(ino))) {
            continue;
        }
        const auto colon = queues.find(':');
        return TcpRow{static_cast<ino_t>(ino), std::stoul(queues.substr(colon + 1), nullptr, 16)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ServerEnd> ServerEnd::find(std::uint16_t client_port,
                                         std::chrono::milliseconds limit) {
    std::optional<TcpRow> found;
    const std::string peer = "0100007F:" + fmt_port(client_port);
    auto accepted = [&] {
        found = tcp_row([&](const std::string& remote, ino_t inode) {
            return remote == peer && holds_socket(inode);
        });
        return found.has_value();
    };
    if (!eventually(accepted, limit)) return std::nullopt;
    return ServerEnd(found->inode);
}

bool ServerEnd::open() const { return holds_socket(inode_); }

std::size_t ServerEnd::unread() const {
    if (!open()) return 0;
    auto row = tcp_row([this](const std::string&, ino_t inode) { return inode == inode_; });
    return row ? row->unread : 0;
}

}  // namespace kelvane::test
