// Tests that need a second orchestrating process: the test program runs itself again in one of
// its helper modes (support/helper_mode.hpp), which plays that process, and the parent reaps what
// it leaves behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/helper_mode.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler::test {

struct SelfRun {
    pid_t pid = -1;
    std::string line;  // the first line the child wrote on its fd 3; empty when none came
};

// Runs this program in the helper mode `helper` with `vars` added to the environment and fd 3 a
// pipe to us, and waits (up to 10 s) for the first line on it.
inline SelfRun run_self(const std::string& helper, std::vector<std::string> vars) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    // Everything the child needs is prepared before the fork: between fork and exec this
    // multi-threaded process may only make async-signal-safe calls.
    std::vector<std::string> args = {"/proc/self/exe"};
    vars.push_back(std::string(kelvane::test::kHelperVariable) + "=" + helper);
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& v : vars) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    SelfRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        if (::dup2(report[1], 3) == 3) ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(report[1]);
    char c;
    pollfd pfd{report[0], POLLIN, 0};
    while (run.pid > 0 && ::poll(&pfd, 1, 10'000) == 1 && ::read(report[0], &c, 1) == 1 &&
           c != '\n') {
        run.line.push_back(c);
    }
    ::close(report[0]);
    return run;
}

// Reaps the log relays that came to this process as the subreaper of a killed starter (they
// exit once their service's pipes close).
inline void reap_relays() {
    auto table = utils::process_table();
    if (!table) return;
    for (pid_t p : utils::child_pids(*table, ::getpid())) {
        auto entry = utils::read_process(p);
        if (entry && *entry && (*entry)->comm.starts_with("kelvane-logrel")) {
            ::waitpid(p, nullptr, 0);
        }
    }
}

}  // namespace kelvane::reconciler::test
