/*
 * Runs the whole update path against a loopback HTTP server: fetch latest.json, compare versions,
 * ask the user, download, verify, replace the installed tree and restart. The fixture builds an
 * old tree and a new one, packs the new one and signs it with a key made for the test. Each test
 * publishes an offer, queues the dialog answers and runs the check. Refusals are judged by the
 * error text, by whether the package was requested at all, and by a tree that must match its
 * earlier snapshot.
 */
#include "updater/update_check.hpp"

#include "base/json/writer.hpp"
#include "support/fake_app.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tovira {
namespace {

namespace fs = std::filesystem;

using kelvane::test::LoopbackHttpServer;
using kelvane::test::Reply;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// What the endpoint pattern in SetUp expands to once target and architecture are filled in, so
// these tests expect to run on Linux x86_64.
constexpr const char* kLatest = "/desktop/linux_x86_64/latest.json";
// Has a single "v" whether the release announces "0.2.0" or "v0.2.0".
constexpr const char* kAsk = "Update v0.2.0 is available. Would you like to install it now?";

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_tree(tree, "0.1.0");
        // The snapshot is taken before any update runs; expect_tree_unchanged compares against it.
        before = test::files_of(tree);
        test::make_tree(dir.path() / "new", "0.2.0");
        test::pack(dir.path() / "new", package_file);
        package = test::read_text(package_file);
        config.endpoints = {server.url("/desktop/{{target}}_{{arch}}/latest.json")};
        config.pubkey = key.configured();
        // The loopback server speaks plain HTTP, which the updater refuses unless this is set.
        config.allow_http = true;
        config.current_version = "0.1.0";
        config.install_tree = tree;
    }

    // latest.json offering `version`, whose package is `body` at /pkg.tar.gz.
    void offer(const std::string& version, std::optional<std::string> signature,
               std::optional<std::string> body = std::nullopt, bool content_length = true) {
        std::string json = "{\"version\":\"" + version + "\",\"notes\":\"n\",\"pub_date\":" +
                           "\"2026-12-01T00:00:00Z\",\"url\":\"" + server.url("/pkg.tar.gz") + "\"";
        // The signature is text of several lines, so it needs proper JSON escaping. Leaving the
        // field out is different from an empty one and stands for an unsigned release.
        if (signature) {
            json += ",\"signature\":";
            kelvane::json::append_quoted(json, *signature);
        }
        server.route(kLatest, Reply::ok(json + "}"));
        Reply pkg = Reply::ok(body.value_or(package));
        // Without a length the client cannot know the total size in advance, which changes how
        // progress is reported.
        pkg.content_length = content_length;
        server.route("/pkg.tar.gz", std::move(pkg));
    }

    void check(bool manual = false) {
        runtime.block_on(updater::check_for_updates(app, manual, console, config));
    }

    std::vector<std::string> dialog_titles() {
        std::vector<std::string> titles;
        for (const auto& d : app.dialogs_.shown) titles.push_back(d.title);
        return titles;
    }

    // The lines without the progress lines, which depend on how curl cuts the body.
    Lines lines_but_progress() {
        // The prefix matches both "out: Download progress:" and "out: Downloaded:", but not "out:
        // Update download completed", which is kept.
        Lines kept;
        for (auto& line : console.lines()) {
            if (!line.starts_with("out: Download")) kept.push_back(line);
        }
        return kept;
    }

    void expect_tree_unchanged() {
        EXPECT_EQ(test::files_of(tree), before);
        // Looks at the directory around the tree as well, so a staging or backup copy left beside
        // it would be noticed.
        EXPECT_EQ(test::names_in(tree.parent_path()), (std::vector<std::string>{"tovira"}));
        EXPECT_EQ(app.restarts, 0);
    }

    // Comes first because the key, the tree and the package path below are initialised from it.
    kelvane::test::TempDir dir;
    test::SigningKey key{dir.path() / "key"};
    fs::path tree = dir.path() / "opt" / "tovira";
    fs::path package_file = dir.path() / "tovira-0.2.0.tar.gz";
    std::string package;
    Files before;
    LoopbackHttpServer server;
    kelvane::async::Runtime runtime{2};
    test::FakeApp app{runtime};
    test::RecordingConsole console;
    shell::UpdaterConfig config;
};

TEST_F(UpdateCheckTest, AVersionNotNewerIsNoUpdate) {
    // A leading "v" and build metadata after "+" do not make a version newer, and a pre-release
    // such as 0.1.0-rc.1 ranks below 0.1.0. The signature is a good one, so the version alone
    // decides.
    for (const char* offered : {"0.1.0", "v0.1.0", "0.1.0+rebuild", "0.0.9", "0.1.0-rc.1"}) {
        SCOPED_TRACE(offered);
        test::RecordingConsole fresh;
        offer(offered, key.sign_release(package_file, "0.2.0"));
        runtime.block_on(updater::check_for_updates(app, false, fresh, config));
        EXPECT_EQ(fresh.lines(), Lines{"out: No updates available"});
    }
    EXPECT_TRUE(app.dialogs_.shown.empty());
    EXPECT_EQ(server.request_count("/pkg.tar.gz"), 0u);
    expect_tree_unchanged();
}

TEST_F(UpdateCheckTest, AFailedCheckIsOnlyPrinted) {
    const std::string latest = server.url(kLatest);
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // nothing: the endpoint's port is closed
        std::string error;           // the start of the error
    };
    // The first error stops before the port, which is only chosen inside the loop; the comparison
    // is by prefix for that reason.
    const std::vector<Case> cases = {
        {"refused", std::nullopt, "Failed to fetch 'http://127.0.0.1:"},
        {"not found", Reply::with_status(404, "gone"), "HTTP 404 Not Found from '" + latest + "'"},
        {"not json", Reply::ok("<html>"),
         "Invalid release description from '" + latest + "': expected value at line 1 column 1"},
        {"bad version", Reply::ok(R"({"version":"2","url":"http://127.0.0.1/p"})"),
         "Invalid release description from '" + latest +
             "': Invalid version '2': expected MAJOR.MINOR.PATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingConsole fresh;
        shell::UpdaterConfig cfg = config;
        if (c.reply) {
            server.route(kLatest, *c.reply);
        } else {
            // Nothing listens on a port just found to be free, so the connection is refused.
            cfg.endpoints = {"http://127.0.0.1:" + std::to_string(kelvane::test::free_port()) +
                             "/latest.json"};
        }
        runtime.block_on(updater::check_for_updates(app, false, fresh, cfg));
        auto lines = fresh.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("err: Failed to check for updates: " + c.error))
            << lines[0];
    }
    EXPECT_TRUE(app.dialogs_.shown.empty());
}

TEST_F(UpdateCheckTest, AManualCheckAnswersInADialog) {
    // The offer has no signature and is still answered with "latest version": versions are
    // compared before a signature is asked for.
    offer("0.1.0", std::nullopt);
    check(/*manual=*/true);
    server.route(kLatest, Reply::with_status(500, ""));
    check(/*manual=*/true);
    ASSERT_EQ(app.dialogs_.shown.size(), 2u);
    EXPECT_EQ(app.dialogs_.shown[0].message, "You are running the latest version (v0.1.0).");
    EXPECT_EQ(app.dialogs_.shown[1].kind, shell::DialogKind::Error);
    EXPECT_EQ(app.dialogs_.shown[1].message,
              "Failed to check for updates: HTTP 500 Internal Server Error from '" +
                  server.url(kLatest) + "'");
}

TEST_F(UpdateCheckTest, WithoutAUsableUpdaterTheCheckIsSilent) {
    // A newer, properly signed release is on offer, so the silence below cannot come from having
    // nothing to report.
    offer("0.2.0", key.sign_release(package_file, "0.2.0"));
    struct Case {
        const char* name;
        std::function<void(shell::UpdaterConfig&)> change;
    };
    const std::vector<Case> cases = {
        {"no key", [](auto& c) { c.pubkey.clear(); }},
        {"unreadable key", [](auto& c) { c.pubkey = "bm90IGEga2V5"; }},
        {"inactive", [](auto& c) { c.active = false; }},
        {"no endpoint", [](auto& c) { c.endpoints.clear(); }},
        {"http in a release build", [](auto& c) { c.allow_http = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::UpdaterConfig cfg = config;
        c.change(cfg);
        // The check is a manual one, which otherwise answers in a dialog; with an unusable
        // configuration even that stays silent.
        runtime.block_on(updater::check_for_updates(app, true, console, cfg));
    }
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(app.dialogs_.shown.empty());
    // Not even latest.json is requested, so the configuration is judged before any network access.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateCheckTest, DecliningDownloadsNothing) {
    offer("v0.2.0", key.sign_release(package_file, "0.2.0"));
    // Closing the dialog counts as declining.
    for (auto answer : {shell::DialogAnswer::No, shell::DialogAnswer::Closed}) {
        app.dialogs_.answers = {answer};
        check();
    }
    EXPECT_EQ(console.lines(),
              (Lines{"out: Update available: 0.1.0 -> 0.2.0", "out: User declined update",
                     "out: Update available: 0.1.0 -> 0.2.0", "out: User declined update"}));
    ASSERT_EQ(app.dialogs_.shown.size(), 2u);
    const auto& ask = app.dialogs_.shown[0];
    EXPECT_EQ(ask.kind, shell::DialogKind::Info);
    EXPECT_EQ(ask.buttons, shell::DialogButtons::YesNo);
    EXPECT_EQ(ask.title, "Update Available");
    EXPECT_EQ(ask.message, kAsk);
    EXPECT_EQ(server.request_count("/pkg.tar.gz"), 0u);
    expect_tree_unchanged();
}

TEST_F(UpdateCheckTest, AnAcceptedUpdateIsInstalledAndRestarts) {
    offer("0.2.0", key.sign_release(package_file, "0.2.0"));
    app.dialogs_.answers = {shell::DialogAnswer::Yes, shell::DialogAnswer::Ok};
    check();

    // The lines fix the order of the steps: the tree is replaced only after the download has
    // completed, and the restart comes last.
    EXPECT_EQ(lines_but_progress(),
              (Lines{"out: Update available: 0.1.0 -> 0.2.0",
                     "out: User confirmed update, downloading and installing...",
                     "out: Update download completed, installing...",
                     "out: Update installed successfully, preparing to restart...",
                     "out: Restarting application..."}));
    const std::string size = std::to_string(package.size());
    auto lines = console.lines();
    // Three lines follow the download (completed, installed, restarting), so the fourth from the
    // end is the last progress line. It must have reached the full size.
    EXPECT_EQ(lines[lines.size() - 4], "out: Download progress: 100% (" + size + "/" + size + ")");
    auto events = app.events_.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "update-download-progress {\"downloaded\":" + size +
                                 ",\"percentage\":100,\"total\":" + size + "}");

    EXPECT_EQ(dialog_titles(), (std::vector<std::string>{"Update Available", "Update Complete"}));
    EXPECT_EQ(app.dialogs_.shown[1].message,
              "Update downloaded and installed successfully. The application will restart to "
              "apply the update.");
    // Compares complete file maps, so a file left over from the old version would fail this as
    // well as a missing new one.
    EXPECT_EQ(test::files_of(tree), test::files_of(dir.path() / "new"));
    EXPECT_EQ(test::names_in(tree.parent_path()), (std::vector<std::string>{"tovira"}));
    EXPECT_EQ(app.restarts, 1);
}

TEST_F(UpdateCheckTest, APackageThatFailsVerificationIsNotInstalled) {
    const std::string good = key.sign_release(package_file, "0.2.0");
    std::string flipped = package;
    // Changes a single bit and keeps the length, so only the signature over the contents can
    // notice it.
    flipped[flipped.size() / 2] ^= 0x20;
    test::SigningKey other(dir.path() / "other");
    std::string edited = good;
    // Skips the first line, since "untrusted comment: " there contains the same text. Adding 17,
    // the length of "trusted comment: ", puts the "x" at the start of the comment's value.
    edited.insert(edited.find("trusted comment: ", edited.find('\n')) + 17, "x");
    test::make_tree(dir.path() / "unowned", "0.1.0", /*marker=*/false);

    struct Case {
        const char* name;
        std::optional<std::string> signature;
        std::optional<std::string> body;
        std::string error;  // the start of the error
        // Whether the package is fetched before the refusal. Faults that the signature text alone
        // reveals have to be caught without a download; only altered contents or a missing package
        // need the request.
        bool downloads;
        // The version in latest.json. Rows that set it make it differ from the version inside the
        // signature, even if only in the build metadata: 0.2.0+a against 0.2.0+b is refused.
        std::string announced = "0.2.0";
    };
    const std::vector<Case> cases = {
        {"flipped byte", good, flipped,
         "Signature verification failed: the package does not match its signature", true},
        {"another key", other.sign_release(package_file, "0.2.0"), std::nullopt,
         "The package was signed with key ", false},
        {"edited trusted comment", edited, std::nullopt,
         "Signature verification failed: the trusted comment does not match its signature", false},
        {"no signature", std::nullopt, std::nullopt, "The release carries no signature", false},
        {"unreadable signature", "garbage", std::nullopt, "Invalid signature: expected four lines",
         false},
        {"package gone", good, std::string(), "HTTP 404 Not Found from '", true},
        // A genuinely signed old package announced as a new one: the signed version decides.
        {"old package announced as new", key.sign_release(package_file, "0.1.0"), std::nullopt,
         "The release announces version 9.9.9, but its package is signed as version 0.1.0", false,
         "9.9.9"},
        {"announced above its signed version", good, std::nullopt,
         "The release announces version 0.2.1, but its package is signed as version 0.2.0", false,
         "0.2.1"},
        {"another build", key.sign_release(package_file, "0.2.0+b"), std::nullopt,
         "The release announces version 0.2.0+a, but its package is signed as version 0.2.0+b",
         false, "0.2.0+a"},
        {"signed without a version", key.sign(package_file), std::nullopt,
         "The package's signature names no version: its trusted comment has no \"version:\" "
         "field",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingConsole fresh;
        // Starts each row with no dialogs, because the checks below address them by position.
        app.dialogs_.shown.clear();
        app.dialogs_.answers = {shell::DialogAnswer::Yes, shell::DialogAnswer::Ok};
        offer(c.announced, c.signature, c.body);
        // A body that is present but empty marks the row whose package is gone; no body at all
        // means the regular package.
        if (c.body && c.body->empty()) server.route("/pkg.tar.gz", Reply::with_status(404, ""));
        // The server counts over all rows, so each row is judged by the difference.
        std::size_t downloads = server.request_count("/pkg.tar.gz");
        runtime.block_on(updater::check_for_updates(app, false, fresh, config));

        auto lines = fresh.lines();
        ASSERT_FALSE(lines.empty());
        const std::string prefix = "err: Failed to download and install update: ";
        ASSERT_TRUE(lines.back().starts_with(prefix + c.error)) << lines.back();
        // The console and the dialog put different words in front, but the error after them has to
        // be the same text.
        std::string error = lines.back().substr(prefix.size());
        EXPECT_EQ(dialog_titles(), (std::vector<std::string>{"Update Available", "Update Error"}));
        EXPECT_EQ(app.dialogs_.shown[1].kind, shell::DialogKind::Error);
        EXPECT_EQ(app.dialogs_.shown[1].message, "Failed to install update: " + error);
        EXPECT_EQ(server.request_count("/pkg.tar.gz") - downloads, c.downloads ? 1u : 0u);
        expect_tree_unchanged();
    }
}

// The check already offers only newer versions; the installation refuses an older signed version
// on its own too, whoever hands it the release.
TEST_F(UpdateCheckTest, TheInstallationRefusesASignedVersionNotNewerThanOurs) {
    // Uses the updater directly and so bypasses the check that would already have dropped these
    // versions. Announced and signed version agree here, which leaves only the comparison with the
    // running version to refuse them; an equal version is refused too.
    auto updater = updater::Updater::build(config);
    ASSERT_TRUE(updater) << updater.error();
    for (const char* version : {"0.1.0", "0.0.9"}) {
        SCOPED_TRACE(version);
        offer(version, key.sign_release(package_file, version));
        auto release = updater::parse_release(R"({"version":")" + std::string(version) +
                                              R"(","url":")" + server.url("/pkg.tar.gz") + R"("})");
        ASSERT_TRUE(release);
        // Set on the parsed release directly, which spares escaping a text of several lines in the
        // JSON above.
        release->signature = key.sign_release(package_file, version);
        updater::Update update{"0.1.0", version, std::move(*release)};
        auto installed = runtime.block_on(updater->download_and_install(
            std::move(update), [](auto, auto) {}, [] {}));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "The package is signed as version " + std::string(version) +
                                         ", which is not newer than the running version 0.1.0");
    }
    // The signed version is known from the signature, so the refusal comes before any download.
    EXPECT_EQ(server.request_count("/pkg.tar.gz"), 0u);
    expect_tree_unchanged();
}

TEST_F(UpdateCheckTest, ATreeWithoutOurMarkerIsNeverReplaced) {
    fs::remove(tree / ".tovira-tree");
    // Taken again after the marker was removed; the snapshot from SetUp still contains it and
    // would never match.
    before = test::files_of(tree);
    offer("0.2.0", key.sign_release(package_file, "0.2.0"));
    app.dialogs_.answers = {shell::DialogAnswer::Yes, shell::DialogAnswer::Ok};
    check();
    EXPECT_EQ(console.lines().back(),
              "err: Failed to download and install update: Refusing to update " + tree.string() +
                  ": it has no .tovira-tree marker, so this application did not install it");
    // The marker is looked for before the package is fetched.
    EXPECT_EQ(server.request_count("/pkg.tar.gz"), 0u);
    expect_tree_unchanged();
}

TEST_F(UpdateCheckTest, ADownloadWithoutALengthCountsBytesPerChunk) {
    // Incompressible content, so the body comes in several pieces.
    std::string noise(256 * 1024, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    test::write_text(dir.path() / "new" / "lib" / "tovira" / "blob", noise);
    // The new tree has changed, so it is packed again and the bytes are read again before signing.
    // The offer serves `package`, while the signature is made from the file, and the two must
    // agree.
    test::pack(dir.path() / "new", package_file);
    package = test::read_text(package_file);
    offer("0.2.0", key.sign_release(package_file, "0.2.0"), std::nullopt, /*content_length=*/false);
    app.dialogs_.answers = {shell::DialogAnswer::Yes, shell::DialogAnswer::Ok};
    check();

    std::vector<std::uint64_t> counts;
    for (const auto& line : console.lines()) {
        if (!line.starts_with("out: Download")) continue;
        ASSERT_TRUE(line.starts_with("out: Downloaded: ") && line.ends_with(" bytes")) << line;
        // The prefix "out: Downloaded: " is 17 characters long, so the number starts there; stoull
        // stops at the space before "bytes".
        counts.push_back(std::stoull(line.substr(17)));
    }
    ASSERT_GT(counts.size(), 1u);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // Sorted and without equal neighbours means strictly rising, so each line reports a running
    // total and no total is printed twice. The last one has to be the size of the package.
    EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end());
    EXPECT_EQ(counts.back(), package.size());
    // Progress events carry a percentage and a total, and neither is known without a length, so no
    // event is sent.
    EXPECT_TRUE(app.events_.all().empty());
    EXPECT_EQ(test::files_of(tree), test::files_of(dir.path() / "new"));
    EXPECT_EQ(app.restarts, 1);
}

}  // namespace
}  // namespace tovira
