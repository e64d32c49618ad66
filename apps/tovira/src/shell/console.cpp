/*
 * Prints lines to the process's two standard streams through one shared object.
 */
#include "shell/console.hpp"

#include <iostream>
#include <mutex>

namespace tovira::shell {

namespace {

class StdConsole final : public Console {
public:
    void out(std::string_view line) override { write(std::cout, line); }
    void err(std::string_view line) override { write(std::cerr, line); }

private:
    void write(std::ostream& stream, std::string_view line) {
        // One mutex serves both streams, so an out and an err line cannot interleave either.
        std::lock_guard lock(mutex_);
        stream << line << '\n';
        stream.flush();
    }
    std::mutex mutex_;
};

}  // namespace

Console& std_console() {
    static StdConsole console;
    return console;
}

}  // namespace tovira::shell
