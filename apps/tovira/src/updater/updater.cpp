/*
 * Checks release endpoints and fetches, verifies and installs a signed package. Both network steps
 * go through fetch with a CheckedSink, which judges the response head and passes the body to a
 * lambda that either collects it in memory or writes it to a file. Work on the disk is handed to
 * the blocking pool, in jobs that carry their own copies of what they need. The order in
 * download_and_install matters: signed comment, signed version, URL, download, then the signature
 * over the bytes, then the installation.
 */
#include "updater/updater.hpp"

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/unique_fd.hpp"
#include "http/client.hpp"
#include "shell/restart.hpp"
#include "updater/endpoint.hpp"
#include "updater/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>

namespace tovira::updater {

namespace fs = std::filesystem;
using kelvane::async::awaitable;

namespace {

std::string in_quotes(std::string_view url) { return "'" + std::string(url) + "'"; }

// The whole header value has to be one decimal number that fits 64 bits; anything else, such as
// "12 " with a trailing space, counts as no announced length.
std::optional<std::uint64_t> content_length(const kelvane::http::ResponseHead& head) {
    auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return n;
}

// One response: its final URL checked like the first, a 2xx status required, each piece of the
// body handed to `consume`, which answers a failure text to stop.
class CheckedSink final : public kelvane::http::BodySink {
public:
    using Consume = std::function<std::optional<std::string>(std::span<const char>,
                                                             std::optional<std::uint64_t>)>;
    CheckedSink(std::string url, bool allow_http, Consume consume)
        : url_(std::move(url)), allow_http_(allow_http), consume_(std::move(consume)) {}

    bool on_head(const kelvane::http::ResponseHead& head) override {
        // Judged on the URL that finally answered, so a redirect cannot lead to an address
        // check_url would refuse.
        if (auto allowed = check_url(head.effective_url, allow_http_); !allowed) {
            failure = allowed.error();
            return false;
        }
        // Stops before the body, so the text of an error page is never taken for a release
        // description or a package.
        if (!head.success()) {
            failure =
                "HTTP " + kelvane::http::status_text(head.status) + " from " + in_quotes(url_);
            return false;
        }
        total_ = content_length(head);
        return true;
    }
    // An empty answer from consume_ leaves failure empty and lets the transfer go on; a text is
    // kept and ends it.
    bool on_body(std::span<const char> piece) override {
        failure = consume_(piece, total_);
        return !failure;
    }

    // Why this sink refused the response; fetch reads it once the transfer has ended.
    std::optional<std::string> failure;

private:
    std::string url_;
    bool allow_http_;
    Consume consume_;
    // Set in on_head, before the first piece; stays empty when the length is missing or
    // unreadable.
    std::optional<std::uint64_t> total_;
};

awaitable<shell::Result<void>> fetch(std::string url, std::chrono::nanoseconds timeout,
                                     std::shared_ptr<CheckedSink> sink) {
    kelvane::http::ClientOptions options;
    // The time limit belongs to the client, so each call creates its own: 30 seconds for a check,
    // one hour for a package.
    options.timeout = timeout;
    auto client = kelvane::http::Client::create(options);
    if (!client) {
        co_return shell::Failure("Failed to fetch " + in_quotes(url) + ": " +
                                 client.error().description);
    }
    auto head = co_await client->fetch(url, sink);
    // Asked before the client's own result: when the sink ends the transfer, its reason says more
    // than the client's text about a stopped transfer.
    if (sink->failure) co_return shell::Failure(*sink->failure);
    if (!head) {
        co_return shell::Failure("Failed to fetch " + in_quotes(url) + ": " +
                                 head.error().description);
    }
    co_return shell::Result<void>{};
}

// One write may take only part of the piece: if 4 of 10 bytes are written, the loop goes on with
// the remaining 6. An interrupted call is repeated with the same bytes.
shell::Result<void> write_all(int fd, std::span<const char> piece) {
    while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return shell::Failure(kelvane::base::errno_text(errno));
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

struct DownloadDir {
    fs::path dir;
    fs::path file;
    // Shared because the download lambda that captures it is stored in a std::function, which
    // accepts only copyable callables.
    std::shared_ptr<kelvane::base::UniqueFd> fd;
};

shell::Result<DownloadDir> make_download_dir(const fs::path& tree) {
    // Comes first, so a tree that is refused gets no directory beside it.
    if (auto owned = check_owned_tree(tree); !owned) return shell::Failure(owned.error());
    std::string pattern = tree.native() + ".download-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on pattern holds the real path, which only
    // the owner can enter.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return shell::Failure("Failed to store the download: " + kelvane::base::errno_text(errno));
    }
    DownloadDir d{pattern, fs::path(pattern) / "package.tar.gz", nullptr};
    // O_EXCL makes the call fail if the name already exists, so the download always starts in a
    // new, empty file.
    auto fd = kelvane::base::open_fd(d.file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        // The caller has no DirGuard yet, so the directory is removed here. The error code
        // overload keeps a failed removal from throwing and hiding the first error.
        std::error_code ec;
        fs::remove_all(d.dir, ec);
        return shell::Failure("Failed to store the download: " +
                              kelvane::base::errno_text(fd.error()));
    }
    d.fd = std::make_shared<kelvane::base::UniqueFd>(std::move(*fd));
    return d;
}

// Removes the download directory if the call is abandoned before it could do so off the
// runtime's threads.
struct DirGuard {
    fs::path dir;
    ~DirGuard() {
        // An empty path means remove_dir has already taken over the removal.
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

awaitable<void> remove_dir(DirGuard& guard) {
    // Empties the guard before the job starts, so its destructor does not remove the directory a
    // second time on a runtime thread.
    auto remove = [dir = std::exchange(guard.dir, {})] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    co_await kelvane::async::blocking(remove);
}

// Reads the whole package into memory, at most kMaxPackageBytes of it, and reaches install_package
// only when verify accepts those bytes. It blocks on the disk and is meant for the blocking pool.
shell::Result<void> verify_and_install(const fs::path& file, const PublicKey& key,
                                       const Signature& signature, const fs::path& tree) {
    auto bytes = kelvane::base::read_file(file, "Failed to read the download");
    if (!bytes) return shell::Failure(bytes.error().message());
    auto message = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (auto verified = verify(key, signature, message); !verified) return verified;
    return install_package(file, tree);
}

// The announced version must be the one the package is signed as, and newer than ours: a
// genuinely signed old package announced as a new one would otherwise roll us back.
shell::Result<void> check_signed_version(const Signature& signature, std::string_view announced,
                                         const Version& current, std::string_view current_text) {
    // Relies on the caller having verified the trusted comment; before that the comment is only a
    // claim.
    auto signed_as = signed_version(signature.trusted_comment);
    if (!signed_as) return shell::Failure(signed_as.error());
    auto offered = parse_version(announced);
    if (!offered) return shell::Failure(offered.error());
    // Comparing versions ignores build metadata, so it is compared apart: announced 1.3.0+a and
    // signed 1.3.0+b tie in precedence but are still refused.
    if (*offered != signed_as->version || offered->build != signed_as->version.build) {
        return shell::Failure("The release announces version " + std::string(announced) +
                              ", but its package is signed as version " + signed_as->text);
    }
    // An equal version is refused too: running 1.2.0, a package signed as 1.2.0 or 1.2.0+b does
    // not install.
    if (signed_as->version <= current) {
        return shell::Failure("The package is signed as version " + signed_as->text +
                              ", which is not newer than the running version " +
                              std::string(current_text));
    }
    return {};
}

}  // namespace

shell::Result<Updater> Updater::build(const shell::UpdaterConfig& config) {
    if (!config.active) return shell::Failure("The updater is not active");
    if (config.pubkey.empty()) return shell::Failure("No public key is configured");
    auto key = decode_configured_key(config.pubkey);
    if (!key) return shell::Failure(key.error());
    auto current = parse_version(config.current_version);
    if (!current) return shell::Failure(current.error());

    Updater u;
    u.key_ = *key;
    u.allow_http_ = config.allow_http;
    u.current_text_ = config.current_version;
    u.current_ = *current;
    for (const auto& endpoint : config.endpoints) {
        std::string url = fill_endpoint(endpoint);
        // One refused endpoint fails the whole build, even when the others are allowed.
        if (auto allowed = check_url(url, config.allow_http); !allowed) {
            return shell::Failure(allowed.error());
        }
        u.endpoints_.push_back(std::move(url));
    }
    if (u.endpoints_.empty()) return shell::Failure("No release endpoint is configured");
    if (!config.install_tree.empty()) {
        u.tree_ = config.install_tree;
    } else {
        auto executable = shell::current_executable();
        if (!executable) return shell::Failure(executable.error());
        u.tree_ = installed_tree(*executable);
    }
    return u;
}

awaitable<shell::Result<Release>> Updater::fetch_release(std::string url) const {
    // Shared by this coroutine and the sink's lambda, which fills it during the transfer; it is
    // parsed only after the fetch has succeeded.
    auto body = std::make_shared<std::string>();
    auto consume = [body, url](std::span<const char> piece,
                               std::optional<std::uint64_t>) -> std::optional<std::string> {
        // Tested before appending, so the body never grows past the limit; exactly 1,048,576 bytes
        // still pass.
        if (body->size() + piece.size() > kMaxReleaseSize) {
            return "Response from " + in_quotes(url) + " is larger than " +
                   std::to_string(kMaxReleaseSize) + " bytes";
        }
        body->append(piece.data(), piece.size());
        return std::nullopt;
    };
    auto sink = std::make_shared<CheckedSink>(url, allow_http_, std::move(consume));
    if (auto fetched = co_await fetch(url, kCheckTimeout, sink); !fetched) {
        co_return shell::Failure(fetched.error());
    }
    auto release = parse_release(*body);
    if (!release) {
        co_return shell::Failure("Invalid release description from " + in_quotes(url) + ": " +
                                 release.error());
    }
    co_return std::move(*release);
}

awaitable<shell::Result<std::optional<Update>>> Updater::check() const {
    std::string last_error;
    for (const auto& url : endpoints_) {
        auto release = co_await fetch_release(url);
        if (!release) {
            last_error = release.error();
            // An endpoint that fails, or offers an unreadable version, hands over to the next one;
            // only the latest error is kept.
            continue;
        }
        auto offered = parse_version(release->version);
        if (!offered) {
            last_error =
                "Invalid release description from " + in_quotes(url) + ": " + offered.error();
            continue;
        }
        // The first readable answer settles the check. An endpoint that offers nothing newer ends
        // it with an empty optional, and later endpoints are not asked.
        if (*offered <= current_) co_return std::optional<Update>{};
        // Copied before the release is moved out below. Only this copy loses its "v";
        // release.version keeps the text as announced.
        std::string shown = release->version;
        if (shown.starts_with('v')) shown.erase(0, 1);
        co_return Update{current_text_, std::move(shown), std::move(*release)};
    }
    // build refuses an empty endpoint list, so the loop has run and set last_error by now.
    co_return shell::Failure(last_error);
}

awaitable<shell::Result<void>> Updater::download_and_install(
    Update update, ChunkCallback on_chunk, std::function<void()> on_downloaded) const {
    // Refers into the by-value parameter, which lives in the coroutine frame across every await
    // below.
    const Release& release = update.release;
    if (!release.signature || release.signature->empty()) {
        co_return shell::Failure("The release carries no signature");
    }
    auto signature = parse_signature(*release.signature);
    if (!signature) co_return shell::Failure(signature.error());
    // Has to precede check_signed_version, which takes the signed version from this comment.
    if (auto genuine = verify_trusted_comment(key_, *signature); !genuine) co_return genuine;
    if (auto version = check_signed_version(*signature, release.version, current_, current_text_);
        !version) {
        co_return version;
    }
    if (auto allowed = check_url(release.url, allow_http_); !allowed) co_return allowed;

    auto prepare = [tree = tree_] { return make_download_dir(tree); };
    auto download = co_await kelvane::async::blocking(prepare);
    if (!download) co_return shell::Failure(download.error());
    // From here on, leaving the coroutine early still removes the directory.
    DirGuard guard{download->dir};

    // Mutable because received adds up across pieces; the count lives in the lambda that the sink
    // owns.
    auto consume = [fd = download->fd, on_chunk, received = std::uint64_t{0}](
                       std::span<const char> piece,
                       std::optional<std::uint64_t> total) mutable -> std::optional<std::string> {
        // Checked as the bytes come, before any signature can be: a host that streams without
        // end must not fill the disk.
        received += piece.size();
        // An announced total of 600 MiB is refused at the first piece, before it is written;
        // without an announced length the running count alone enforces the limit.
        if (received > kMaxPackageBytes || (total && *total > kMaxPackageBytes)) {
            return "The update package is larger than " + std::to_string(kMaxPackageBytes >> 20) +
                   " MiB";
        }
        if (auto written = write_all(fd->get(), piece); !written) {
            return "Failed to store the download: " + written.error();
        }
        // Reported after the write, so progress counts only bytes that were stored.
        on_chunk(piece.size(), total);
        return std::nullopt;
    };
    auto sink = std::make_shared<CheckedSink>(release.url, allow_http_, std::move(consume));
    if (auto fetched = co_await fetch(release.url, kDownloadTimeout, sink); !fetched) {
        // Awaited here so the files are removed on the blocking pool; the guard's destructor would
        // do it on the current thread.
        co_await remove_dir(guard);
        co_return fetched;
    }
    // The body is complete but not yet verified, so this call does not mean the package was
    // accepted.
    on_downloaded();

    auto finish = [file = download->file, key = key_, sig = *signature, tree = tree_] {
        return verify_and_install(file, key, sig, tree);
    };
    auto installed = co_await kelvane::async::blocking(finish);
    // Runs whether the installation worked or not; its result is kept and returned afterwards.
    co_await remove_dir(guard);
    co_return installed;
}

}  // namespace tovira::updater
