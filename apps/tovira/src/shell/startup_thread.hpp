// Runs a job on a thread of its own with a large stack and waits for it: the application
// context is built there, away from the main thread's stack limit.
#pragma once

#include "shell/result.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tovira::shell {

inline constexpr std::size_t kStartupStackSize = std::size_t{8} << 20;  // 8 MiB

// The error is the system's text for why the thread could not be created; the job has not run.
Result<void> run_on_own_thread(std::function<void()> job,
                               std::size_t stack_size = kStartupStackSize);

}  // namespace tovira::shell
