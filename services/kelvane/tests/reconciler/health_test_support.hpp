// Helpers of the health checker tests: instances, settings, a listening TCP port, event lookup.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "manifest/health_check.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler::health_test {

inline constexpr std::string_view kTarget = "kelvane::reconciler::health";

inline ServiceInstance instance(std::string name, std::optional<std::uint16_t> port = {},
                                std::optional<std::filesystem::path> stdout_path = {}) {
    ServiceInstance i;
    i.service.name = std::move(name);
    i.status.state = ServiceState::Running;
    i.status.port = port;
    i.status.stdout_path = std::move(stdout_path);
    return i;
}

inline manifest::HealthCheckConfig settings(manifest::HealthCheckMethod method,
                                            std::string timeout = "3s",
                                            std::string interval = "10s") {
    manifest::HealthCheckConfig c;
    c.method = std::move(method);
    c.timeout = std::move(timeout);
    c.interval = std::move(interval);
    return c;
}

// A socket listening on 127.0.0.1 that never accepts (the kernel completes connections while
// its backlog has room).
class TcpListener {
public:
    explicit TcpListener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_.get(), backlog) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    base::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A loopback port whose connects never complete: a listener with a backlog of 0 whose one queue
// place a connection of its own already takes, so the kernel drops every further SYN.
class FullBacklogListener {
public:
    FullBacklogListener()
        : listener_(0), filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener_.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!filler_ || ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "cannot fill the listener's backlog";
        }
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    TcpListener listener_;
    base::UniqueFd filler_;
};

// The sockets this process holds open, as /proc/self/fd names them ("socket:[inode]").
inline std::multiset<std::string> open_sockets() {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.native().starts_with("socket:")) out.insert(target.native());
    }
    return out;
}

// A loopback port that nothing listens on (bound once, then closed).
inline std::uint16_t closed_port() {
    TcpListener l;
    return l.port();
}

// The fields of the one event with this message (fails the test when there is not exactly one).
inline std::map<std::string, std::string> event_fields(const base::log::CaptureSink& sink,
                                                       base::log::Level level,
                                                       std::string_view message) {
    std::vector<base::log::Event> found;
    for (const auto& e : sink.events()) {
        if (e.target == kTarget && e.message == message) found.push_back(e);
    }
    EXPECT_EQ(found.size(), 1u) << "event \"" << message << "\"";
    std::map<std::string, std::string> out;
    if (found.size() != 1) return out;
    EXPECT_EQ(found[0].level, level) << message;
    for (const auto& f : found[0].fields) out[f.name] = f.value;
    return out;
}

// The field names of that event, in order.
inline std::vector<std::string> field_names(const base::log::CaptureSink& sink,
                                            std::string_view message) {
    for (const auto& e : sink.events()) {
        if (e.target != kTarget || e.message != message) continue;
        std::vector<std::string> names;
        for (const auto& f : e.fields) names.push_back(f.name);
        return names;
    }
    return {};
}

inline std::size_t count_events(const base::log::CaptureSink& sink, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : sink.events()) n += e.target == kTarget && e.message == message;
    return n;
}

}  // namespace kelvane::reconciler::health_test
