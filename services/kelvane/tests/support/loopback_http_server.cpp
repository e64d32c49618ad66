#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::test {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view generic_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            // Used for any other code when the reply brings no reason of its own.
            return "Status";
    }
}

// Tested before each read of up to 4096 bytes, so the buffer can reach 65536 + 4096 = 69632 bytes
// before the request is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;
// Caps the body that is waited for: with a declared length of 2 MiB, only the first 1 MiB is read
// and recorded.
constexpr std::size_t kMaxBody = 1024 * 1024;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The names compare without regard to case, and the first match in arrival order wins.
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(0) {}

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 128) != 0) {
        throw std::runtime_error(fmt::format("bind/listen: {}", std::strerror(errno)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the system picks the port at bind, so it has to be read back before url can use
    // it.
    port_ = ntohs(addr.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    wake_read_ = base::UniqueFd(fds[0]);
    wake_write_ = base::UniqueFd(fds[1]);
    // Started last: the thread uses the listener and the pipe, and a throw above must not leave a
    // running thread behind.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
    // The path is appended as it is, so it has to bring its own leading slash.
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void LoopbackHttpServer::route(std::string path, Reply reply) {
    // The handler keeps the reply and returns a fresh copy for each request.
    route(std::move(path),
          Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void LoopbackHttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler for the same path; a request already being answered goes on with
    // its own copy.
    routes_[std::move(path)] = std::move(handler);
}

Reply LoopbackHttpServer::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "redirecting";
    return r;
}

void LoopbackHttpServer::redirect_chain(const std::string& prefix, int hops, std::string location) {
    // With prefix "/r" and 3 hops, /r/1 leads to /r/2, /r/2 to /r/3 and /r/3 to `location`. With 0
    // hops nothing is registered.
    for (int i = 1; i <= hops; ++i) {
        route(fmt::format("{}/{}", prefix, i),
              redirect(i == hops ? location : fmt::format("{}/{}", prefix, i + 1)));
    }
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
            // Leaves out the query, so "/a?x=1" counts for "/a". Without a '?' find returns npos
            // and substr keeps the whole target.
            return std::string_view(r.target).substr(0, r.target.find('?')) == path;
        }));
}

bool LoopbackHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool LoopbackHttpServer::wait_for_disconnects(std::size_t n,
                                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return disconnects_.load() >= n; });
}

void LoopbackHttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit stop, has nothing left to do.
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    const char byte = 'x';
    // No thread reads this byte, so the pipe stays readable and wakes each poller, including those
    // that start to poll later.
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
    // The acceptor is joined first because it is what adds to workers_; afterwards the list can be
    // walked without the lock. Holding the mutex here would deadlock with workers that need it to
    // finish.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

void LoopbackHttpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // A stop may have begun between the poll and the lock, in which case the new connection is
        // closed without a worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // The worker owns the descriptor, which is closed when serve returns by whichever path.
        workers_.emplace_back([this, fd] { serve(base::UniqueFd(fd)); });
    }
}

// Waits until the server stops or `d` passes; true when the server stops.
bool LoopbackHttpServer::wait_stopped_for(std::chrono::milliseconds d) {
    // Polling the wake pipe makes this a sleep that a stop can cut short.
    pollfd p{wake_read_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

void LoopbackHttpServer::serve(base::UniqueFd conn) {
    const int fd = conn.get();
    // Reads what is available, waking on stop; false at EOF, error or stop.
    auto read_more = [&](std::string& buf) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        // A stop takes precedence even when data has arrived.
        if (fds[1].revents != 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    auto note_disconnect = [&] {
        {
            // The count changes under the mutex although it is atomic: otherwise a waiter could
            // test the old value, miss the notification and then go to sleep.
            std::lock_guard lock(mutex_);
            disconnects_.fetch_add(1);
        }
        changed_.notify_all();
    };
    // Sends everything, waking on stop; false when the client went away or the server stops.
    auto send_all = [&](std::string_view data) {
        while (!data.empty()) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program.
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                // Only a failed send counts as the client leaving; the return for a stop above
                // does not.
                note_disconnect();
                return false;
            }
            // send may take only part of the data, so the rest goes out in the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    // Holds the connection until the client closes it or the server stops; `unfinished`: the
    // client leaving now counts as a disconnect.
    auto hold = [&](bool unfinished) {
        std::string sink;
        while (read_more(sink)) sink.clear();
        // read_more returns false for a stop as well as for a lost client. This poll without
        // waiting tells them apart, so that stopping the server adds no disconnects.
        pollfd stop{wake_read_.get(), POLLIN, 0};
        if (unfinished && ::poll(&stop, 1, 0) == 0) note_disconnect();
    };

    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        // A client that leaves before its head is complete is neither recorded nor counted as a
        // disconnect.
        if (buf.size() > kMaxHead || !read_more(buf)) return;
    }
    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    const auto first_eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, first_eol);
    const auto sp1 = request_line.find(' ');
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target has 10 - 3 - 1 = 6
    // characters. Without any space, sp1 + 1 wraps round to 0 and the second search fails too.
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = first_eol == std::string_view::npos ? "" : head.substr(first_eol + 2);
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        }
        // The head was cut before its closing blank line, so the last header has no line end and
        // finishes the loop.
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 2);
    }
    std::size_t body_len = 0;
    if (auto cl = req.header("Content-Length"))
        body_len = std::min<std::size_t>(std::stoul(*cl), kMaxBody);
    // Removes the head and its 4-byte terminator; what is left is the part of the body that
    // arrived along with it.
    buf.erase(0, head_end + 4);
    while (buf.size() < body_len) {
        if (!read_more(buf)) return;
    }
    req.body = buf.substr(0, body_len);

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        const auto path = std::string_view(req.target).substr(0, req.target.find('?'));
        // The handler is copied so that it can run without the lock, which leaves it free to call
        // route or requests itself.
        if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
        // Recorded before the handler runs, so wait_for_requests can return while the reply is
        // still being prepared or held back.
        requests_.push_back(req);
    }
    changed_.notify_all();
    Reply reply = handler ? handler(req) : Reply::with_status(404, "not found");

    // Leaves before anything is sent, so the client sees an open connection without even a status
    // line.
    if (reply.behaviour == Behaviour::NeverAnswer) return hold(true);

    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                    reply.reason.empty() ? generic_reason(reply.status) : reply.reason);
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    // Without this header, the end of the connection is the client's only sign that the body is
    // complete.
    if (reply.content_length) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    out += "Connection: close\r\n\r\n";

    switch (reply.behaviour) {
        case Behaviour::Respond:
            // Closing just the sending side marks the end of the body, while hold keeps reading
            // until the client closes. The client leaving is then normal and not counted.
            if (send_all(out) && send_all(reply.body)) ::shutdown(fd, SHUT_WR);
            return hold(false);
        case Behaviour::StallAfterHead:
            if (send_all(out) &&
                send_all(std::string_view(reply.body).substr(0, reply.stall_after))) {
                hold(true);
            }
            return;
        case Behaviour::Drip:
            if (!send_all(out)) return;
            for (const char c : reply.body) {
                // Each byte is a send of its own, so a client that has left is noticed when one of
                // them fails.
                if (!send_all(std::string_view(&c, 1))) return;
                if (wait_stopped_for(reply.drip_interval)) return;
            }
            ::shutdown(fd, SHUT_WR);
            return hold(false);
        case Behaviour::Endless:
            if (!send_all(out)) return;
            // Repeats the body until send_all fails, which counts a disconnect if the client left
            // but not if the server stopped.
            while (send_all(reply.body)) {
            }
            return;
        // Already handled before the head was built; listed so that the switch names this
        // behaviour too.
        case Behaviour::NeverAnswer:
            return;
    }
}

}  // namespace kelvane::test
