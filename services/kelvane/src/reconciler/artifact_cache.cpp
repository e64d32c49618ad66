#include "reconciler/artifact_cache.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "utils/archive.hpp"
#include "utils/downloader.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";
constexpr std::string_view kDefaultArchiveName = "archive.tar.gz";
constexpr std::string_view kExtractTempPrefix = ".extracted-";

std::string shown(const fs::path& p) { return base::display_path(p); }

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Left-overs of fills that this program did not finish (a crash, a kill): temporary trees and
// partial downloads. Called with the hash directory's lock held.
void remove_stale_temporaries(const fs::path& hash_dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(hash_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool temp_tree = name.starts_with(kExtractTempPrefix);
        const bool partial = name.starts_with(".") && name.find(".part-") != std::string::npos;
        if (temp_tree || partial) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// An error about a path below the temporary tree, told about the final tree instead.
KelvaneError retarget(KelvaneError e, const fs::path& temp, const fs::path& extracted) {
    if (e.kind() != KelvaneError::Kind::FileSystem) return e;
    auto rel = e.path().lexically_relative(temp);
    if (rel.empty() || *rel.begin() == "..") return e;
    fs::path target = rel == "." ? extracted : extracted / rel;
    return KelvaneError::file_system(target, e.text());
}

// Unpacks into a temporary directory of the hash directory and renames it to `extracted`.
// Runs on the blocking pool; everything it makes is removed when it fails.
Result<void> unpack_into_place(const fs::path& archive, const fs::path& hash_dir,
                               const fs::path& extracted) {
    std::string templ = (hash_dir / (std::string(kExtractTempPrefix) + "XXXXXX")).string();
    // Refuse an unknown format before anything is created.
    if (auto format = utils::ArchiveExtractor::detect_format(archive); !format) {
        return Unexpected(std::move(format).error());
    }
    if (::mkdtemp(templ.data()) == nullptr) {
        const int err = errno;
        return Unexpected(KelvaneError::file_system(
            extracted, "Failed to create extraction directory: " + base::errno_text(err)));
    }
    const fs::path temp = templ;
    auto cleanup = [&temp] {
        std::error_code ec;
        fs::remove_all(temp, ec);
    };
    if (auto ok = utils::ArchiveExtractor::extract(archive, temp); !ok) {
        cleanup();
        return Unexpected(retarget(std::move(ok).error(), temp, extracted));
    }
    ::chmod(temp.c_str(), 0755);
    std::error_code ec;
    fs::rename(temp, extracted, ec);
    if (ec) {
        cleanup();
        // Another fill (one whose caller was abandoned) may have finished first: its tree wins.
        if (entry_exists(extracted)) return {};
        return Unexpected(KelvaneError::file_system(
            extracted, "Failed to move the extracted archive into place: " + ec.message()));
    }
    return {};
}

}  // namespace

std::string archive_file_name(std::string_view source) {
    std::string_view rest = source;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        auto path_start = rest.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos)
        rest.remove_prefix(slash + 1);
    if (rest.empty() || rest == "." || rest == "..") return std::string(kDefaultArchiveName);
    return std::string(rest);
}

std::shared_ptr<ArtifactCache> ArtifactCache::create(async::Executor executor, fs::path cache_dir) {
    return std::make_shared<ArtifactCache>(Private{}, std::move(executor), std::move(cache_dir));
}

ArtifactCache::ArtifactCache(Private, async::Executor executor, fs::path cache_dir)
    : cache_dir_(std::move(cache_dir)), fills_(std::move(executor)) {}

ArtifactCache::~ArtifactCache() { fills_.cancel(); }

async::awaitable<void> ArtifactCache::shutdown() {
    fills_.cancel();
    co_await fills_.wait();
}

std::shared_ptr<async::Mutex> ArtifactCache::entry_mutex(const fs::path& hash_dir) {
    std::lock_guard lock(mutexes_lock_);
    auto& m = entry_mutexes_[hash_dir];
    if (!m) m = std::make_shared<async::Mutex>();
    return m;
}

async::awaitable<Result<fs::path>> ArtifactCache::download_and_extract(manifest::Service service) {
    if (auto refused = base::check_service_name(service.name)) {
        co_return Unexpected(KelvaneError::service(service.name, *refused));
    }
    const std::string hash = service.calculate_source_hash();
    const fs::path hash_dir = cache_dir_ / "services" / service.name / hash;
    const fs::path extracted = hash_dir / "extracted";
    if (entry_exists(extracted)) {
        KV_LOG_DEBUG(kTarget, "Service '{}' already extracted at: {} (source hash: {})",
                     service.name, shown(extracted), hash);
        co_return extracted;
    }
    // The fill runs as a task of its own: a caller that is abandoned (a reconciliation cycle that
    // ran out of time) leaves it running, and the next caller finds its result.
    const std::string name = service.name;
    auto [tx, rx] = async::make_oneshot<Result<fs::path>>();
    fills_.spawn(fill_task(shared_from_this(), std::move(service), hash_dir, std::move(tx)),
                 "cache fill");
    auto filled = co_await rx.recv();
    if (!filled) {
        co_return Unexpected(KelvaneError::service(name, "The cache fill was cancelled"));
    }
    co_return std::move(*filled);
}

async::awaitable<void> ArtifactCache::fill_task(std::shared_ptr<ArtifactCache> self,
                                                manifest::Service service, fs::path hash_dir,
                                                FillSender done) {
    auto result = co_await self->fill(std::move(service), std::move(hash_dir));
    (void)done.send(std::move(result));
}

async::awaitable<Result<fs::path>> ArtifactCache::fill(manifest::Service service,
                                                       fs::path hash_dir) {
    const std::string hash = hash_dir.filename().string();
    const fs::path extracted = hash_dir / "extracted";
    auto mutex = entry_mutex(hash_dir);
    auto guard = co_await mutex->lock();
    if (entry_exists(extracted)) {  // filled by the caller we waited for
        KV_LOG_DEBUG(kTarget, "Service '{}' already extracted at: {} (source hash: {})",
                     service.name, shown(extracted), hash);
        co_return extracted;
    }
    KV_CO_TRY_VOID(base::make_dirs(hash_dir, 0755, "Failed to create cache directory"));
    remove_stale_temporaries(hash_dir);

    KV_LOG_INFO(kTarget, "Downloading service '{}' from: {}", service.name, service.source);
    const fs::path archive = hash_dir / archive_file_name(service.source);
    if (entry_exists(archive)) {
        KV_LOG_DEBUG(kTarget, "Archive already cached at: {}", shown(archive));
    } else {
        KV_CO_TRY(auto downloader, utils::Downloader::create());
        KV_CO_TRY_VOID(co_await downloader.download_to_file(service.source, archive));
        KV_LOG_INFO(kTarget, "Downloaded archive for service '{}' to: {}", service.name,
                    shown(archive));
    }

    KV_LOG_INFO(kTarget, "Extracting archive for service '{}'", service.name);
    // The guard travels with the job: an abandoned caller leaves the job running, and the next
    // fill of this directory waits for it instead of unpacking beside it.
    auto job = [archive, hash_dir, extracted, held = std::move(guard)]() mutable {
        auto r = unpack_into_place(archive, hash_dir, extracted);
        held.unlock();
        return r;
    };
    KV_CO_TRY_VOID(co_await async::blocking(std::move(job)));
    KV_LOG_DEBUG(kTarget, "Extracted archive to: {}", shown(extracted));
    co_return extracted;
}

}  // namespace kelvane::reconciler
