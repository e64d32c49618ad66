// kelvane: the orchestrator and its REST API as a system service.
//
//   kelvane run [--api-enabled] [--api-port N] [--manifest FILE|URL] [--log-level LEVEL]
//
// Runs until SIGINT or SIGTERM, then stops every service it runs and exits 0; a failure to start
// exits 1, a usage error 2. See daemon/run for the order of start-up and shutdown.
#include <iostream>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/malloc_arenas.hpp"
#include "daemon/command_line.hpp"
#include "daemon/run.hpp"

int main(int argc, char** argv) {
    kelvane::base::limit_malloc_arenas();
    namespace daemon = kelvane::daemon;
    auto command = daemon::parse_command_line(argc, argv, std::cout, std::cerr);
    if (const auto* exit = std::get_if<daemon::ExitNow>(&command)) return exit->status;
    const auto& options = std::get<daemon::RunOptions>(command);
    kelvane::base::log::set_min_level(options.log_level);
    kelvane::async::Runtime runtime;
    return daemon::run(runtime, options);
}
