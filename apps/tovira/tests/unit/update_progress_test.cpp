/*
 * Feeds chunk sizes to the download progress reporter and checks the console lines and application
 * events that come out. With a known total it reports percentages on both, skipping steps that are
 * too small. Without a usable total it prints a running byte count for each chunk and sends no
 * event.
 */
#include "updater/progress.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

using Lines = std::vector<std::string>;

// Each chunk of 30 adds 3%, too little to report alone, so every second one shows: 6%, 12%, up to
// 96%. The 33rd reaches 990 bytes, 99%, and stays silent; the last 10 bytes give the 100% line.
// That makes 16 lines plus one.
TEST(DownloadProgress, ReportsEverySixPercentAndTheEndFor30ByteChunksOf1000) {
    kelvane::async::Runtime runtime{1};
    test::FakeApp app(runtime);
    test::RecordingConsole console;
    updater::DownloadProgress progress(console, app.events());
    for (int i = 0; i < 33; ++i) progress.on_chunk(30, 1000);
    progress.on_chunk(10, 1000);

    Lines lines, events;
    for (unsigned p = 6; p <= 96; p += 6) {
        // One percent of 1000 is 10 bytes, so 6% stands for 60.
        std::string bytes = std::to_string(p * 10);
        lines.push_back("out: Download progress: " + std::to_string(p) + "% (" + bytes + "/1000)");
        events.push_back("update-download-progress {\"downloaded\":" + bytes +
                         ",\"percentage\":" + std::to_string(p) + ",\"total\":1000}");
    }
    lines.push_back("out: Download progress: 100% (1000/1000)");
    events.push_back(
        "update-download-progress {\"downloaded\":1000,\"percentage\":100,\"total\":1000}");
    EXPECT_EQ(lines.size(), 17u);
    EXPECT_EQ(console.lines(), lines);
    EXPECT_EQ(app.events_.all(), events);
}

TEST(DownloadProgress, CountsBytesOnlyWithoutATotal) {
    kelvane::async::Runtime runtime{1};
    test::FakeApp app(runtime);
    test::RecordingConsole console;
    updater::DownloadProgress progress(console, app.events());
    progress.on_chunk(16384, std::nullopt);
    progress.on_chunk(100, std::nullopt);
    // The chunk still counts towards the sum: 16484 + 7 = 16491.
    progress.on_chunk(7, 0);  // a zero total gives no percentage either
    EXPECT_EQ(console.lines(),
              (Lines{"out: Downloaded: 16384 bytes", "out: Downloaded: 16484 bytes",
                     "out: Downloaded: 16491 bytes"}));
    EXPECT_TRUE(app.events_.all().empty());
}

// 1010 of 10 bytes would be 10100%. The percentage stops at 255, the largest value of an unsigned
// byte, while the byte count stays exact.
TEST(DownloadProgress, LimitsAnOverrunTo255Percent) {
    kelvane::async::Runtime runtime{1};
    test::FakeApp app(runtime);
    test::RecordingConsole console;
    updater::DownloadProgress progress(console, app.events());
    progress.on_chunk(10, 10);
    progress.on_chunk(1000, 10);
    EXPECT_EQ(console.lines(), (Lines{"out: Download progress: 100% (10/10)",
                                      "out: Download progress: 255% (1010/10)"}));
}

}  // namespace
}  // namespace tovira
