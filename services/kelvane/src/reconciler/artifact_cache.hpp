// The artifact cache: a service's source archive downloaded and unpacked once per source hash.
//
//   auto cache = ArtifactCache::create(executor, cache_dir);
//   KV_CO_TRY(std::filesystem::path tree, co_await cache->download_and_extract(service));
//   co_await cache->shutdown();                 // at program exit: fills cancelled and awaited
//
// Layout: <cache>/services/<name>/<source hash>/ holds the archive (named by archive_file_name)
// and `extracted/`, the unpacked tree, which is the result. A fill is never half-reused: the
// archive is downloaded into a temporary file of the hash directory and renamed, the tree is
// unpacked into a temporary directory and renamed to `extracted`; a failed step removes its
// temporary, and left-overs of a fill that this program did not finish are removed before the
// next fill. A complete `extracted` is reused whatever it holds; so is a complete archive.
//
// One fill per hash directory at a time: a second caller waits for the first and then finds its
// result. A fill runs as a task of the cache, so it outlives a caller that stops waiting for it
// (a reconciliation cycle that ran out of time); the unpacking job on the blocking pool holds the
// hash directory's lock until it ends.
//
// Refused before any file work: a service name that cannot be a path component (empty, ".",
// "..", holding '/' or NUL), as KelvaneError::Service. Download and unpacking errors are passed
// on unchanged. Log events (target "kelvane::reconciler::controller"): INFO "Downloading service
// '{name}' from: {source}", "Downloaded archive for service '{name}' to: {archive}", "Extracting
// archive for service '{name}'"; DEBUG "Service '{name}' already extracted at: {tree} (source
// hash: {hash})", "Archive already cached at: {archive}", "Extracted archive to: {tree}".
//
// Thread-safety: share through the shared_ptr; every member may be called from any task.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"

namespace kelvane::reconciler {

class ArtifactCache : public std::enable_shared_from_this<ArtifactCache> {
    struct Private {
        explicit Private() = default;
    };

public:
    // `cache_dir` should be absolute. Does no file work.
    static std::shared_ptr<ArtifactCache> create(async::Executor executor,
                                                 std::filesystem::path cache_dir);
    ArtifactCache(Private, async::Executor executor, std::filesystem::path cache_dir);
    ~ArtifactCache();

    // The unpacked tree of the service's source, downloading and unpacking it when needed.
    async::awaitable<Result<std::filesystem::path>> download_and_extract(manifest::Service service);

    // Cancels the running fills and waits for them to end.
    async::awaitable<void> shutdown();

private:
    using FillSender = async::OneShotSender<Result<std::filesystem::path>>;
    static async::awaitable<void> fill_task(std::shared_ptr<ArtifactCache> self,
                                            manifest::Service service,
                                            std::filesystem::path hash_dir, FillSender done);
    async::awaitable<Result<std::filesystem::path>> fill(manifest::Service service,
                                                         std::filesystem::path hash_dir);
    std::shared_ptr<async::Mutex> entry_mutex(const std::filesystem::path& hash_dir);

    std::filesystem::path cache_dir_;
    async::TaskGroup fills_;
    std::mutex mutexes_lock_;  // guards the map below; held for lookups only
    std::map<std::filesystem::path, std::shared_ptr<async::Mutex>> entry_mutexes_;
};

// The archive file name for a source URL: the last segment of its path, query and fragment
// removed; "archive.tar.gz" for "", "." and "..".
std::string archive_file_name(std::string_view source);

}  // namespace kelvane::reconciler
