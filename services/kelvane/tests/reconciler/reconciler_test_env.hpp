// What the reconciler tests share: the controller test environment (runtime, directories,
// archive server, service builders), a reconciler built on its directories with short stop
// intervals, and a wall clock the test moves forward.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/controller_test_env.hpp"
#include "reconciler/reconciler.hpp"

namespace kelvane::reconciler::test {

// now_utc() plus an offset the test advances.
struct VirtualClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
        std::make_shared<std::atomic<std::int64_t>>(0);

    std::function<UtcTime()> fn() const {
        auto offset = offset_ns;
        return [offset] { return base::now_utc() + std::chrono::nanoseconds(offset->load()); };
    }
    void advance(std::chrono::nanoseconds d) { *offset_ns += d.count(); }
    UtcTime now() const { return fn()(); }
};

struct ReconcilerEnv {
    ControllerEnv base;
    VirtualClock clock;
    std::shared_ptr<Reconciler> rec;

    explicit ReconcilerEnv(std::string interval = "1h",
                           std::chrono::nanoseconds service_timeout = std::chrono::seconds(30),
                           std::chrono::nanoseconds loop_join_timeout = std::chrono::seconds(10))
        : interval_(std::move(interval)),
          service_timeout_(service_timeout),
          loop_join_timeout_(loop_join_timeout) {
        rec = another_run();
    }
    ~ReconcilerEnv() {
        if (!rec) return;
        auto stopped = base.runtime.block_on(rec->stop());
        EXPECT_TRUE(stopped.has_value());
        base.runtime.block_on(rec->controller()->shutdown());
    }

    void set_services(std::vector<manifest::Service> services, std::string version = "1") {
        manifest::Manifest m;
        m.version = std::move(version);
        for (auto& s : services) m.services[s.name] = std::move(s);
        base.runtime.block_on(rec->set_manifest(std::move(m)));
    }

    std::vector<ReconcileResult> cycle() {
        auto r = base.runtime.block_on(rec->reconcile());
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r ? *r : std::vector<ReconcileResult>{};
    }

    std::optional<InstanceMarker> marker(const std::string& name) {
        auto m = base.runtime.block_on(rec->store()->load(name));
        return m ? *m : std::nullopt;
    }

    pid_t pid_of(const std::string& name) {
        auto m = marker(name);
        return m && m->process ? static_cast<pid_t>(m->process->pid) : 0;
    }

    // A new reconciler on the same directories and clock, as the next run of the program would
    // build it: nothing of an earlier one's memory, only the files.
    std::shared_ptr<Reconciler> another_run() {
        ReconcilerConfig config{interval_, base.dir.path() / "rdata", base.dir.path() / "rcache", 3,
                                "2s"};
        ReconcilerOptions options;
        options.clock = clock.fn();
        options.service_timeout = service_timeout_;
        options.loop_join_timeout = loop_join_timeout_;
        options.controller = ControllerEnv::fast_settings();
        auto made = base.runtime.block_on(
            Reconciler::with_config(base.runtime.executor(), config, std::move(options)));
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return made ? *made : nullptr;
    }

private:
    std::string interval_;
    std::chrono::nanoseconds service_timeout_;
    std::chrono::nanoseconds loop_join_timeout_;
};

// A listening socket on 0.0.0.0:port held by the test, so that a start finds the port taken.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit HeldPort(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

// An archive download held back until the test opens the gate. Declare it before the
// environment: the server's connection threads must end before the gate goes.
class DownloadGate {
public:
    ~DownloadGate() { open(); }  // a failing test must not leave the server stuck
    kelvane::test::Handler handler(std::string body) {
        return [this, body = std::move(body)](const kelvane::test::RecordedRequest&) {
            std::unique_lock lock(mutex_);
            ++requests_;
            cv_.wait(lock, [this] { return open_; });
            return kelvane::test::Reply::ok(body);
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int requests_ = 0;
};

inline ReconcileResult result(std::string name, ReconcileAction action, ServiceState before,
                              ServiceState after, std::optional<std::string> error = {}) {
    return ReconcileResult{std::move(name), error, !error.has_value(), action, before, after};
}

}  // namespace kelvane::reconciler::test

namespace kelvane::reconciler {
// "web Start Stopped->Running ok", so failed comparisons read as results.
inline void PrintTo(const ReconcileResult& r, std::ostream* out) {
    *out << r.service_name << ' ' << to_text(r.action) << ' ' << to_text(r.previous_state) << "->"
         << to_text(r.new_state) << ' ' << (r.success ? "ok" : "failed")
         << (r.error ? " (" + *r.error + ")" : std::string());
}
}  // namespace kelvane::reconciler
