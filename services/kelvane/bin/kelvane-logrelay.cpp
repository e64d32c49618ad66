// kelvane-logrelay: owns a binary service's output.
//
//   kelvane-logrelay STDOUT_LOG STDERR_LOG
//
// Standard input is the read end of the service's standard-output pipe and standard output the
// read end of its standard-error pipe; standard error receives the relay's own warnings. It writes
// the two size-rotated log files and exits when both pipes have reached end of file. Started by
// the service controller in a process group of its own, so that it outlives the orchestrator.
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "reconciler/log_relay.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvane-logrelay STDOUT_LOG STDERR_LOG\n");
        return 2;
    }
    // Nothing may end the relay early while the service still writes: a vanished terminal or
    // reader of our own warnings must not take the service's logs with it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    using kelvane::reconciler::RotatingLogWriter;
    kelvane::reconciler::run_log_relay(kelvane::base::UniqueFd(0), kelvane::base::UniqueFd(1),
                                       RotatingLogWriter::create(argv[1]),
                                       RotatingLogWriter::create(argv[2]));
    return 0;
}
