/*
 * Runs a job on a new thread with a chosen stack size and blocks until it ends, so the job's state
 * can live on the caller's stack. Failure to start comes back as a result; an exception from the
 * job is rethrown in the caller.
 */
#include "shell/startup_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

namespace tovira::shell {

namespace {

struct Job {
    std::function<void()> run;
    std::exception_ptr error;
};

void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    try {
        job->run();
    } catch (...) {
        // An exception leaving the thread function would end the process; it is stored here and
        // read only after the join.
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

Result<void> run_on_own_thread(std::function<void()> job, std::size_t stack_size) {
    Job state{std::move(job), nullptr};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &state);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::strerror(rc));
    pthread_join(thread, nullptr);
    if (state.error) std::rethrow_exception(state.error);
    return {};
}

}  // namespace tovira::shell
