// A shell::App for tests of the shell's logic: records events, dialogs and sleeps, answers
// dialogs from a script, sleeps not at all, and runs tasks on a real runtime.
#pragma once

#include "base/async/runtime.hpp"
#include "shell/app.hpp"
#include "shell/console.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tovira::test {

class FakeApp final : public shell::App {
public:
    explicit FakeApp(kelvane::async::Runtime& runtime)
        : runtime_(runtime), tasks_(runtime.executor()) {}

    struct Events final : shell::EventEmitter {
        // Joins name and payload with one space, so a test can compare whole lines. The lock
        // allows tasks on runtime threads to emit at the same time.
        void emit(std::string_view event, std::string_view payload) override {
            std::lock_guard lock(mutex);
            seen.push_back(std::string(event) + " " + std::string(payload));
        }
        // Returns a copy taken under the lock, so the caller can compare it while further events
        // arrive.
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return seen;
        }
        std::mutex mutex;
        std::vector<std::string> seen;
    };

    struct Dialogs final : shell::DialogService {
        // Answers are used up from the front, one per dialog; once none are left, each further
        // dialog counts as closed. The body never suspends, so the lock is not held across a
        // suspension.
        kelvane::async::awaitable<shell::DialogAnswer> show(shell::MessageDialog d) override {
            std::lock_guard lock(mutex);
            shown.push_back(d);
            shell::DialogAnswer a = answers.empty() ? shell::DialogAnswer::Closed : answers.front();
            if (!answers.empty()) answers.pop_front();
            co_return a;
        }
        std::mutex mutex;
        std::vector<shell::MessageDialog> shown;
        std::deque<shell::DialogAnswer> answers;
    };

    struct Opener final : shell::Opener {
        shell::Result<void> open_url(std::string_view) override { return {}; }
    };

    struct Clock final : shell::Clock {
        // Notes the requested time and finishes at once, so code that waits through this clock can
        // be checked without real delay.
        kelvane::async::awaitable<void> sleep(std::chrono::milliseconds d) override {
            std::lock_guard lock(mutex);
            sleeps.push_back(d);
            co_return;
        }
        std::mutex mutex;
        std::vector<std::chrono::milliseconds> sleeps;
    };

    shell::EventEmitter& events() override { return events_; }
    shell::DialogService& dialogs() override { return dialogs_; }
    shell::Opener& opener() override { return opener_; }
    shell::Clock& clock() override { return clock_; }
    // There is no window under any name, so code under test takes its path for a missing one.
    shell::Window* window(std::string_view) override { return nullptr; }
    kelvane::async::Executor executor() override { return runtime_.executor(); }
    kelvane::async::TaskGroup& tasks() override { return tasks_; }
    // Counts the request and returns; the test process goes on.
    void restart() override { ++restarts; }

    Events events_;
    Dialogs dialogs_;
    Opener opener_;
    Clock clock_;
    int restarts = 0;

private:
    // Held by reference, so the runtime must outlive this object and its task group.
    kelvane::async::Runtime& runtime_;
    kelvane::async::TaskGroup tasks_;
};

// Keeps both streams in one list with a prefix each, so a test sees the order in which output and
// error lines were written.
class RecordingConsole final : public shell::Console {
public:
    void out(std::string_view line) override { add("out: ", line); }
    void err(std::string_view line) override { add("err: ", line); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::string_view stream, std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(stream) + std::string(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tovira::test
