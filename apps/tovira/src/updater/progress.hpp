// The update download's progress: fed once per received chunk, it prints the progress lines and
// emits the window's "update-download-progress" events.
//
//   updater::DownloadProgress progress(console, app.events());
//   progress.on_chunk(30, 1000);            // per chunk: its length, the announced total if any
//
// Without a total every chunk prints "Downloaded: {bytes} bytes". With one, the percentage
// (bytes / total * 100 in floating point, limited to 0..255, cut to a whole number) is reported
// when it has grown by at least 5 since the last report, or is 100: the line
// "Download progress: {p}% ({bytes}/{total})" and the event {"downloaded","percentage","total"}.
// A total of 0 counts as no total (no percentage can be made of it).
//
// Thread-safe: chunks may come from any thread (curl's transfer thread); the counters are
// updated under a lock, and the line and the event leave in the order of the updates.
#pragma once

#include "shell/app.hpp"
#include "shell/console.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace tovira::updater {

class DownloadProgress {
public:
    DownloadProgress(shell::Console& console, shell::EventEmitter& events)
        : console_(console), events_(events) {}

    void on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

private:
    shell::Console& console_;
    shell::EventEmitter& events_;
    std::mutex mutex_;
    std::uint64_t downloaded_ = 0;
    std::uint8_t last_percentage_ = 0;
};

}  // namespace tovira::updater
