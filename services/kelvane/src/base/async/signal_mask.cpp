/*
 * Adds SIGPIPE to the calling thread's blocked signals; signals already blocked there stay
 * blocked.
 */
#include "base/async/signal_mask.hpp"

#include <pthread.h>
#include <csignal>

namespace kelvane::async::detail {

void block_sigpipe_in_this_thread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace kelvane::async::detail
