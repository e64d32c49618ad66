/*
 * Ends the process through _exit, which flushes no stdio buffers itself, so both ways out go
 * through flush_output first.
 */
#include "shell/process_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tovira::shell {

void flush_output() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

void exit_process(int status) {
    flush_output();
    ::_exit(status);
}

void fail_app(const char* message) {
    std::cerr << message << '\n';
    exit_process(kAppFailureStatus);
}

}  // namespace tovira::shell
