// What the controller tests share: a runtime, data and cache directories, a marker store, a
// controller with short stop intervals, service archives served over loopback, and waits on files.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "manifest/service.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/store.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/archive_fixtures.hpp"

namespace kelvane::reconciler::test {

// The reconciler's test helpers extend the shared support namespace: from inside
// kelvane::reconciler, `test::TempDir` and `test::LogCapture` name the shared helpers too.
using namespace kelvane::test;

namespace fs = std::filesystem;

// KELVANE_FIXTURE_DIR has to be a string macro set by the build; a target that lacks it fails to
// compile here.
inline std::string fixture_path(const char* name) {
    return std::string(KELVANE_FIXTURE_DIR) + "/" + name;
}

inline std::string slurp(const fs::path& p) { return kelvane::test::read_text(p); }

// A tar.gz whose `bin/svc` is the service fixture program (mode 0644: the start adds x bits).
inline std::string service_archive() {
    using archive_test::TarItem;
    // The type flags are those of tar: '5' is a directory and '0' a regular file. The entry for
    // `bin/` stands before the file inside it, so an unpacker meets the directory first.
    std::vector<TarItem> items;
    items.push_back(TarItem{"bin/", '5', "", "", 0755});
    items.push_back(TarItem{"bin/svc", '0', slurp(fixture_path("service_program")), "", 0644});
    items.push_back(TarItem{"index.html", '0', "<h1>site</h1>", "", 0644});
    return archive_test::gzip(archive_test::make_tar(items));
}

using kelvane::test::eventually;

// A binary service running `bin/svc` of service_archive(), served at `source`, with `args`.
inline manifest::Service fixture_binary_service(std::string source, const std::string& name,
                                                std::vector<std::string> args,
                                                std::optional<std::uint16_t> port = std::nullopt) {
    // What is not set here keeps the defaults of manifest::Service. `port` is what the manifest
    // declares; the program listens only if `args` tells it to, so a test wanting both has to pass
    // the same number twice.
    manifest::Service s;
    s.name = name;
    s.label = name;
    s.source = std::move(source);
    manifest::ServiceConfig::Binary b;
    b.binary = "bin/svc";
    b.args = std::move(args);
    b.port = port;
    s.config.kind = b;
    return s;
}

// Matches a whole line with its newline, so a line still being written does not count. The first
// line has no newline before it and needs the starts_with test: "ready" is found in "ready\n" but
// not in "not ready\n".
inline bool file_has_line(const fs::path& p, const std::string& line) {
    const std::string text = slurp(p);
    return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// Signal 0 delivers nothing and just checks the target. An exited child that has not been reaped
// still counts as alive, and a process we may not signal counts as dead.
inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Member order matters: the paths are built from `dir`, and `runtime` comes first so that it is
// destroyed last, after the store and controller that work on it.
struct ControllerEnv {
    async::Runtime runtime{2};
    kelvane::test::TempDir dir;
    kelvane::test::LoopbackHttpServer http;
    fs::path data_dir = dir.path() / "data";
    fs::path cache_dir = dir.path() / "cache";
    std::shared_ptr<InstanceStore> store;
    std::shared_ptr<ServiceController> controller;

    // Static, so that a process without a ControllerEnv can build its controller with the same
    // settings. The polls of 10 and 20 ms keep stops quick; the 2000 ms limits leave room on a
    // busy machine.
    static ControllerSettings fast_settings() {
        ControllerSettings s;
        s.relay_program = std::string(KELVANE_BIN_DIR) + "/kelvane-logrelay";
        s.stop_poll_interval = std::chrono::milliseconds(20);
        s.port_poll_interval = std::chrono::milliseconds(10);
        s.port_release_timeout = std::chrono::milliseconds(2000);
        s.static_join_timeout = std::chrono::milliseconds(2000);
        return s;
    }

    // A constructor cannot use the ASSERT macros, so a store that fails to open is recorded as a
    // failure and `store` stays null.
    explicit ControllerEnv(ControllerSettings settings = fast_settings()) {
        http.route("/svc.tar.gz", kelvane::test::Reply::ok(service_archive()));
        auto made = runtime.block_on(InstanceStore::create(data_dir));
        EXPECT_TRUE(made.has_value());
        if (made) store = *made;
        controller = ServiceController::create(runtime.executor(), store, data_dir, cache_dir,
                                               std::move(settings));
    }
    // The shutdown has to finish while the runtime, the server and the directories still exist;
    // the members go after this body.
    ~ControllerEnv() {
        runtime.block_on(controller->shutdown());
        controller.reset();
    }

    // A binary service running the fixture with `args`.
    manifest::Service binary_service(const std::string& name, std::vector<std::string> args,
                                     std::optional<std::uint16_t> port = std::nullopt) {
        return fixture_binary_service(http.url("/svc.tar.gz"), name, std::move(args), port);
    }

    // Uses the same archive as the binary services, whose root also holds an index.html.
    manifest::Service static_service(const std::string& name, std::uint16_t port) {
        manifest::Service s;
        s.name = name;
        s.label = name;
        s.source = http.url("/svc.tar.gz");
        manifest::ServiceConfig::Static st;
        st.port = port;
        s.config.kind = st;
        return s;
    }

    fs::path log_path(const std::string& name, const char* file) const {
        return data_dir / "services" / name / file;
    }
};

using kelvane::test::free_port;

}  // namespace kelvane::reconciler::test
