/*
 * Tests a port by really binding it, and finds its holder through the system's socket tables. The
 * two answers are independent and can differ: a socket without a known owner yields no pid, yet
 * may still block a bind. The release wait rests on the second one: until_free repeats look, which
 * logs what port_owner found, while with_timeout bounds the loop from outside. To the wait,
 * released therefore means that no owner was found, not that a bind succeeded.
 */
#include "reconciler/port_ownership.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <string_view>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "reconciler/duration_text.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {

namespace {

// The stop's log events keep the controller's target: they are one operation to the reader.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// One look, logged: the owner, none once the port is released, or the failed lookup's error.
Result<std::optional<pid_t>> look(std::uint16_t port) {
    auto owner = port_owner(port);
    if (!owner) {
        KV_LOG_WARN(kTarget, "Error checking port {} ownership: {}", port, owner.error().message());
    } else if (!*owner) {
        KV_LOG_DEBUG(kTarget, "Port {} successfully released", port);
    }
    return owner;
}

async::awaitable<void> until_free(std::uint16_t port, std::chrono::nanoseconds poll) {
    for (;;) {
        // A failed lookup does not count as a release; the loop keeps polling, so a passing read
        // error costs one pause and not the whole wait.
        if (auto owner = look(port); owner && !*owner) co_return;
        co_await async::sleep(poll);
    }
}

}  // namespace

bool port_is_free(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int one = 1;
    // Without this option, connections left in TIME_WAIT by a server that just stopped would make
    // the bind fail.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The socket closes on return, so the port is not reserved: the answer holds for this moment,
    // and a later bind can still fail.
    return ::listen(fd.get(), 1024) == 0;
}

Result<std::optional<pid_t>> port_owner(std::uint16_t port) {
    const std::uint16_t ports[] = {port};
    auto owners = utils::port_owners(ports);
    if (!owners) {
        return Unexpected(
            KelvaneError::process("Failed to get sockets: " + owners.error().message()));
    }
    const auto& list = (*owners)[port];
    if (list.empty()) return std::optional<pid_t>{};
    return std::optional<pid_t>(list.front());
}

async::awaitable<Result<void>> wait_for_port_release(std::uint16_t port,
                                                     std::chrono::nanoseconds timeout,
                                                     std::chrono::nanoseconds poll) {
    if (co_await async::with_timeout(until_free(port, poll), timeout)) co_return Result<void>{};
    // The bound has run out: the last look decides, and a free port is still a release.
    auto owner = look(port);
    if (owner && !*owner) co_return Result<void>{};
    // The free case has returned above, so a successful look holds a pid here and the double
    // dereference is valid.
    if (owner) {
        co_return Unexpected(KelvaneError::timeout(
            fmt::format("Port {} not released after {} (still owned by PID {})", port,
                        compact_duration(timeout), **owner)));
    }
    co_return Unexpected(KelvaneError::timeout(fmt::format(
        "Port {} release verification timed out after {}", port, compact_duration(timeout))));
}

}  // namespace kelvane::reconciler
