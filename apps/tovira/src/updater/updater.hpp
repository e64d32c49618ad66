// Our updater: the release check, the package download and its installation, built from the
// application's UpdaterConfig. update_check.hpp drives it and talks to the user.
//
//   auto updater = updater::Updater::build(config);        // error: no updater (stay silent)
//   auto found = co_await updater->check();                 // nullopt: nothing newer
//   if (found && *found) co_await updater->download_and_install(**found, on_chunk, on_done);
//
// build: needs `active`, a readable public key (minisign, Base64 of the file), at least one
// endpoint that check_url allows, a semantic current version, and the install tree (the
// configured one, else the tree of the running executable).
// check: GETs each endpoint in turn ("{{target}}"/"{{arch}}" filled in, 30 s bound, at most
// 1 MiB, redirects checked like the URL itself) until one gives a readable release description;
// the last failure when none does. An offered version not newer than ours (semver precedence) is
// no update: we never downgrade.
// download_and_install: refuses at once a release without a signature, one whose trusted comment
// is not signed by our key, one whose signed version (release.hpp) is not the announced one or
// is not newer than ours, a package URL check_url does not allow, and a tree without our marker:
// nothing is downloaded or written then. Otherwise it downloads the package into a private
// directory beside the tree ("<tree>.download-XXXXXX", removed afterwards), calling `on_chunk`
// (length, announced total) for every piece curl delivers and `on_downloaded` once the whole
// body is in; then verifies the minisign signature over exactly the downloaded bytes (and the
// same trusted comment) and only then installs (package.hpp). Any failure leaves the installed tree
// as it was.
//
// Error texts (besides those of the modules used):
//   "Failed to fetch '{url}': {curl's text}"   "HTTP {status} from '{url}'"
//   "Response from '{url}' is larger than {n} bytes"
//   "Invalid release description from '{url}': {reader's text}"
//   "The release carries no signature"   "Failed to store the download: {e}"
//   "The release announces version {announced}, but its package is signed as version {signed}"
//   "The package is signed as version {signed}, which is not newer than the running version
//    {current}"
// An Updater is an immutable value; the callbacks run on the blocking pool's thread that runs
// curl. Abandoning a call stops its transfer; a directory left by a killed process is not
// reused (each call makes a fresh one).
#pragma once

#include "base/async/awaitable.hpp"
#include "shell/config.hpp"
#include "shell/result.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovira::updater {

struct Update {
    std::string current_version;  // as configured
    std::string new_version;      // as offered, without a leading "v"
    Release release;
};

using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
public:
    static constexpr std::chrono::seconds kCheckTimeout{30};
    static constexpr std::chrono::hours kDownloadTimeout{1};
    // A package above this is refused while it downloads (the installed tree is far smaller).
    static constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
    static constexpr std::size_t kMaxReleaseSize = 1 << 20;

    static shell::Result<Updater> build(const shell::UpdaterConfig& config);

    kelvane::async::awaitable<shell::Result<std::optional<Update>>> check() const;

    kelvane::async::awaitable<shell::Result<void>> download_and_install(
        Update update, ChunkCallback on_chunk, std::function<void()> on_downloaded) const;

private:
    Updater() = default;
    kelvane::async::awaitable<shell::Result<Release>> fetch_release(std::string url) const;

    std::vector<std::string> endpoints_;  // filled in
    PublicKey key_;
    bool allow_http_ = false;
    std::string current_text_;
    Version current_;
    std::filesystem::path tree_;
};

}  // namespace tovira::updater
