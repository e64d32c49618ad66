/*
 * Adds up chunk lengths and reports them to the console and, when the total is known, to the
 * window. One lock covers counting, printing and emitting, so neither receiver may call on_chunk
 * again from the same thread.
 */
#include "updater/progress.hpp"

#include <algorithm>
#include <string>

namespace tovira::updater {

namespace {

std::uint8_t percentage_of(std::uint64_t bytes, std::uint64_t total) {
    double p = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
    // The limit comes before the cast because converting an out-of-range double is undefined; 300
    // bytes of 100 give 255.
    return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

}  // namespace

void DownloadProgress::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    std::lock_guard lock(mutex_);
    downloaded_ += length;
    std::string bytes = std::to_string(downloaded_);
    if (!total || *total == 0) {
        console_.out("Downloaded: " + bytes + " bytes");
        return;
    }
    std::uint8_t p = percentage_of(downloaded_, *total);
    // The sum is computed as int and cannot wrap. After a report at 5, 9 stays silent and 10 is
    // reported; at 100 each further chunk reports again.
    if (p < last_percentage_ + 5 && p != 100) return;
    last_percentage_ = p;
    std::string percentage = std::to_string(p);
    std::string size = std::to_string(*total);
    console_.out("Download progress: " + percentage + "% (" + bytes + "/" + size + ")");
    events_.emit("update-download-progress", "{\"downloaded\":" + bytes + ",\"percentage\":" +
                                                 percentage + ",\"total\":" + size + "}");
}

}  // namespace tovira::updater
