#include "support/server_end.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/eventually.hpp"

namespace kelvane::test {

namespace {

// The inode of the socket open at `fd`, or nothing when `fd` is closed or not a socket.
std::optional<ino_t> socket_inode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return st.st_ino;
}

bool peer_is(int fd, std::uint16_t port) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           ntohs(peer.sin_port) == port;
}

// The descriptor and inode of the socket whose peer is 127.0.0.1:port, when one is open now.
std::optional<std::pair<int, ino_t>> socket_with_peer(std::uint16_t port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (!peer_is(fd, port)) continue;
        if (auto inode = socket_inode(fd)) return std::pair{fd, *inode};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ServerEnd> ServerEnd::find(std::uint16_t client_port,
                                         std::chrono::milliseconds limit) {
    std::optional<std::pair<int, ino_t>> found;
    if (!eventually([&] { return (found = socket_with_peer(client_port)).has_value(); }, limit)) {
        return std::nullopt;
    }
    return ServerEnd(found->first, found->second);
}

bool ServerEnd::open() const { return socket_inode(fd_) == inode_; }

std::size_t ServerEnd::unread() const {
    int bytes = 0;
    if (!open() || ::ioctl(fd_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
}

}  // namespace kelvane::test
