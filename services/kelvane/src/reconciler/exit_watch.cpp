/*
 * Opens a pidfd, checks that the pid still belongs to the recorded process, then awaits
 * readability of the descriptor, which the kernel raises when the process terminates.
 */
#include "reconciler/exit_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/unique_fd.hpp"
#include "reconciler/process_ownership.hpp"

namespace kelvane::reconciler {

async::awaitable<Result<void>> wait_for_end(async::Executor executor, ProcessInfo process,
                                            std::chrono::nanoseconds tolerance) {
    // A pidfd is always close-on-exec.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
    if (!pidfd) {
        if (errno == ESRCH) co_return Result<void>{};
        co_return Unexpected(KelvaneError::io_errno(errno));
    }
    // Checked after the open: the pidfd now names whatever the pid named at that point.
    auto seen = find_recorded(process, tolerance);
    // A zombie has already exited and only awaits reaping, so it counts as ended.
    if (seen && (seen->state != RecordedProcess::Same || (seen->entry && seen->entry->zombie())))
        co_return Result<void>{};
    boost::asio::posix::stream_descriptor watch(executor);
    boost::system::error_code ec;
    // The UniqueFd stays the owner until the assignment has succeeded, so the error return below
    // still closes the descriptor.
    watch.assign(pidfd.get(), ec);
    if (ec) co_return Unexpected(KelvaneError::io_errno(ec.value()));
    (void)pidfd.release();  // the stream descriptor owns it now
    auto [wait_ec] = co_await watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cancellation leaves as an exception, so a caller cannot take it for the end of the process.
    if (wait_ec == boost::asio::error::operation_aborted)
        throw boost::system::system_error(wait_ec);
    if (wait_ec) co_return Unexpected(KelvaneError::io_errno(wait_ec.value()));
    co_return Result<void>{};
}

}  // namespace kelvane::reconciler
