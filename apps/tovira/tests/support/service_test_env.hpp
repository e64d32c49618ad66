// What the system-service tests run in: a fake `systemctl` first on PATH (fixtures/systemctl),
// HOME and the XDG directories in a temporary directory (the application that records the events
// it is sent is support/fake_app.hpp).
//
//   FakeSystemctl systemctl;                 // environment set until it is destroyed
//   systemctl.fail("stop", "Unit x not loaded.");
//   ... run the code under test ...
//   EXPECT_EQ(systemctl.calls(), (Lines{"--user stop com.rbq.kelvane.service"}));
//
// The environment is the process's own, so a test sets it before it starts a runtime and keeps
// the FakeSystemctl alive until the runtime is gone (CTest runs each test in its own process).
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovira::test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Sets (or, with nullopt, removes) one environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

inline Lines read_lines(const fs::path& path) {
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FakeSystemctl {
public:
    // with_systemctl = false: PATH holds only an empty directory, so no manager is found.
    explicit FakeSystemctl(bool with_systemctl = true)
        : root_(make_dirs(dir_.path())),
          home_("HOME", (root_ / "home").string()),
          config_("XDG_CONFIG_HOME", (root_ / "config").string()),
          data_("XDG_DATA_HOME", (root_ / "data").string()),
          state_env_("FAKE_SYSTEMCTL_STATE", state().string()),
          path_("PATH", with_systemctl ? std::string(TOVIRA_TEST_FIXTURES) + ":" + system_path()
                                       : (root_ / "empty-bin").string()) {}

    fs::path state() const { return root_ / "state"; }
    fs::path root() const { return root_; }
    fs::path unit_path() const {
        return root_ / "config" / "systemd" / "user" / "com.rbq.kelvane.service";
    }

    // Every call so far, one line each: "--user start com.rbq.kelvane.service".
    Lines calls() const { return read_lines(state() / "calls"); }
    void fail(const std::string& verb, const std::string& err) {
        write_text(state() / ("fail-" + verb), err);
    }
    void fail_once(const std::string& verb, const std::string& err) {
        write_text(state() / ("fail-once-" + verb), err);
    }
    void fail_silently(const std::string& verb) {
        write_text(state() / ("silent-fail-" + verb), "");
    }
    bool active() const { return fs::exists(state() / "active"); }
    bool enabled() const { return fs::exists(state() / "enabled"); }

    // A registered unit, as an earlier install left it.
    void register_unit(bool active) {
        fs::create_directories(unit_path().parent_path());
        write_text(unit_path(), "[Unit]\n");
        write_text(state() / "enabled", "");
        if (active) write_text(state() / "active", "");
    }

private:
    static fs::path make_dirs(const fs::path& root) {
        for (const char* d : {"home", "config", "data", "state", "empty-bin"}) {
            fs::create_directories(root / d);
        }
        return root;
    }
    static std::string system_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }

    kelvane::test::TempDir dir_;
    fs::path root_;
    ScopedEnv home_, config_, data_, state_env_, path_;
};

}  // namespace tovira::test
