// daemon/command_line: what `kelvane` was asked to do, read from its arguments with CLI11.
//
//   kelvane run [--api-enabled] [--api-port N] [--manifest FILE|URL] [--log-level LEVEL]
//   kelvane --help | kelvane run --help | kelvane --version
//
//   auto command = daemon::parse_command_line(argc, argv, std::cout, std::cerr);
//   if (auto* exit = std::get_if<daemon::ExitNow>(&command)) return exit->status;
//   const auto& run = std::get<daemon::RunOptions>(command);
//
// Help and version are printed on `out` with status 0. A usage error (unknown option or
// subcommand, no subcommand, a port outside 0..65535, an unknown level) prints CLI11's message
// and a pointer to --help on `err`, status 2. Nothing else is touched.
//
// The manifest value is kept as given; manifest_source() says what it names, relative to the
// current directory of the caller's choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"

namespace kelvane::daemon {

// The API's port in every mode; the desktop shell expects the service here.
inline constexpr std::uint16_t kDefaultApiPort = 7333;

struct RunOptions {
    bool api_enabled = false;
    // 0 asks the system for a free port.
    std::uint16_t api_port = kDefaultApiPort;
    std::optional<std::string> manifest;
    base::log::Level log_level = base::log::Level::Info;
};

// The program has already said what it had to (help, version or a usage error).
struct ExitNow {
    int status;
};

using Command = std::variant<RunOptions, ExitNow>;

Command parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

struct ManifestUrl {
    std::string url;
};
struct ManifestFile {
    std::filesystem::path path;  // absolute and lexically normal
};
using ManifestSource = std::variant<ManifestUrl, ManifestFile>;

// A value starting with "http://" or "https://" is a URL, taken as it is; anything else is a
// file path, made absolute against `cwd` (itself absolute) and lexically normalised.
ManifestSource manifest_source(std::string_view value, const std::filesystem::path& cwd);

}  // namespace kelvane::daemon
