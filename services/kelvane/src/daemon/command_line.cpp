/*
 * Declares the `run` subcommand with CLI11, whose options write straight into local variables, and
 * turns the parse into either filled options or an exit status. manifest_source() is a separate
 * step that sorts the manifest value into URL or file by its prefix alone, without touching the
 * disk.
 */
#include "daemon/command_line.hpp"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "orchestrator/pipeline.hpp"

namespace kelvane::daemon {

namespace {

constexpr int kUsageError = 2;

}  // namespace

Command parse_command_line(int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err) {
    CLI::App app{"Kelvane: a local service orchestrator.", "kelvane"};
    app.set_version_flag("--version",
                         std::string("kelvane ") + std::string(orchestrator::kOrchestratorVersion));
    app.require_subcommand(1);

    RunOptions options;
    // Held as int until parsing is done; the Range check has limited it to 0..65535 by then, so
    // the later narrowing loses nothing.
    int port = options.api_port;
    std::string level = "info";
    auto* run = app.add_subcommand("run", "Run the orchestrator until SIGINT or SIGTERM.");
    run->add_flag("--api-enabled", options.api_enabled, "Serve the REST API on 127.0.0.1.");
    run->add_option("--api-port", port, "Port of the REST API (0: any free port).")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    run->add_option("--manifest", options.manifest,
                    "Manifest to load after start-up: a file path, or an http(s) URL.");
    run->add_option("--log-level", level, "Finest diagnostics written to standard error.")
        ->check(CLI::IsMember({"error", "warn", "info", "debug"}))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the text and returns 0 for help and version; CLI11's various error codes
        // all become 2.
        int status = app.exit(e, out, err);
        return ExitNow{status == 0 ? 0 : kUsageError};
    }
    options.api_port = static_cast<std::uint16_t>(port);
    options.log_level = base::log::parse_level(level).value_or(base::log::Level::Info);
    return options;
}

ManifestSource manifest_source(std::string_view value, const std::filesystem::path& cwd) {
    if (value.starts_with("http://") || value.starts_with("https://")) {
        return ManifestUrl{std::string(value)};
    }
    std::filesystem::path path(value);
    // With cwd "/srv/a", "../m.yaml" becomes "/srv/m.yaml"; symbolic links are not resolved.
    if (path.is_relative()) path = cwd / path;
    return ManifestFile{path.lexically_normal()};
}

}  // namespace kelvane::daemon
