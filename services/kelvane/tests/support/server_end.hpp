// ServerEnd: the server's socket of a loopback connection, when the server runs in this test
// process. It lets a test wait on what the server has done with a connection instead of
// sleeping: that it has read every byte sent so far, or that it has closed the connection.
//
//   auto end = test::ServerEnd::find(*client.local_port());   // while connected
//   ASSERT_TRUE(end);
//   client.send_raw("GET /a HT");
//   ASSERT_TRUE(test::eventually([&] { return end->unread() == 0; }));   // the server read it
//   client.close();
//   ASSERT_TRUE(test::eventually([&] { return !end->open(); }));         // the server let go
//
// `find` looks in the TCP table for the socket whose peer is 127.0.0.1:client_port and that one
// of this process's descriptors holds, waiting (bounded) for the server to accept it. From then
// on the socket is known by its inode, so `open` stays true while the server holds the
// descriptor, even after the peer reset the connection. Only /proc is read: the descriptor
// itself is never used, since the server may close it at any moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvane::test {

class ServerEnd {
public:
    // The socket in this process connected to 127.0.0.1:client_port, once the server has
    // accepted it; nothing when it has not within `limit`.
    static std::optional<ServerEnd> find(
        std::uint16_t client_port, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Whether the server still holds the socket.
    bool open() const;
    // Bytes that have arrived and the server has not read yet; 0 once it is closed.
    std::size_t unread() const;

private:
    explicit ServerEnd(ino_t inode) : inode_(inode) {}
    ino_t inode_;
};

}  // namespace kelvane::test
