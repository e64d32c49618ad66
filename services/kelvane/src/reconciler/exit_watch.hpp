// Exit watch: waits for the end of a recorded process, whoever its parent is, through a pidfd
// (pidfd_open), so that a started or adopted service's exit is seen when it happens.
//
//   KV_CO_TRY_VOID(co_await wait_for_end(executor, marker.process, tolerance));  // it has ended
//
// The pidfd is opened first and the pid's start time checked after: a pid that names another
// process by then (or no process) counts as ended at once, so a recycled pid is never watched;
// when /proc cannot be read, the pidfd is watched all the same.
// The wait reaps nothing; the process's parent does that. Errors: Io with the errno of
// pidfd_open (other than ESRCH, which is an end) or of the wait.
//
// Cancellation: the wait is an Asio wait on the pidfd and ends at a cancellation with
// system_error(operation_aborted). Descriptors are close-on-exec. Safe from any task.
#pragma once

#include <chrono>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

async::awaitable<Result<void>> wait_for_end(async::Executor executor, ProcessInfo process,
                                            std::chrono::nanoseconds tolerance);

}  // namespace kelvane::reconciler
