// The desktop shell's printed lines: progress on standard output, failures on standard error,
// one whole line at a time (flushed at once, so the order holds across threads and a process
// that ends with _exit loses nothing). Tests hand the shell's logic a recording Console.
#pragma once

#include <string_view>

namespace tovira::shell {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view line) = 0;
    virtual void err(std::string_view line) = 0;
};

// The process's standard output and standard error.
Console& std_console();

}  // namespace tovira::shell
