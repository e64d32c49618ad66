// What the orchestrator tests share: the controller test environment (runtime, directories,
// archive server, service builders) and an orchestrator on its own directories whose LAN address
// the test sets.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orchestrator/core.hpp"
#include "reconciler/controller_test_env.hpp"
#include "reconciler/reconciler_test_env.hpp"

namespace kelvane::orchestrator::test {

using namespace kelvane::reconciler::test;

// The LAN address the orchestrator sees; none means the look-up fails.
class FakeLan {
public:
    void set(std::optional<std::string> ip) {
        std::lock_guard lock(state_->mutex);
        state_->ip = std::move(ip);
    }
    std::function<std::optional<std::string>()> fn() const {
        auto state = state_;
        return [state] {
            std::lock_guard lock(state->mutex);
            return state->ip;
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<std::string> ip = "192.0.2.10";
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct OrchestratorEnv {
    ControllerEnv base;
    FakeLan lan;
    OrchestratorConfig config;
    std::shared_ptr<Orchestrator> orch;

    // Refresh off; the LAN check every `ip_interval`; one reconciliation cycle at each start.
    explicit OrchestratorEnv(std::string ip_interval = "0s") {
        config.data_dir = base.dir.path() / "odata";
        config.cache_dir = base.dir.path() / "ocache";
        config.reconcile_interval = "1h";
        config.manifest_refresh_interval = "0s";
        config.ip_check_interval = std::move(ip_interval);
        config.forced_shutdown_timeout = "2s";
    }
    ~OrchestratorEnv() {
        if (!orch) return;
        ignore_error(base.runtime.block_on(orch->stop()), "the test may have stopped it already");
        base.runtime.block_on(orch->reconciler()->controller()->shutdown());
    }

    Orchestrator& build() {
        OrchestratorOptions options;
        options.reconciler.controller = ControllerEnv::fast_settings();
        options.lan_ip = lan.fn();
        std::string home = base.dir.path().string();
        options.home_dir = [home] { return std::optional<std::string>(home); };
        auto made = base.runtime.block_on(
            Orchestrator::with_config(base.runtime.executor(), config, std::move(options)));
        EXPECT_TRUE(made.has_value()) << made.error().message();
        if (made) orch = *made;
        return *orch;
    }

    template <class T>
    T run(async::awaitable<T> op) {
        return base.runtime.block_on(std::move(op));
    }

    manifest::Manifest manifest_of(std::vector<manifest::Service> services,
                                   std::string version = "1") {
        manifest::Manifest m;
        m.version = std::move(version);
        for (auto& s : services) m.services[s.name] = std::move(s);
        return m;
    }
};

}  // namespace kelvane::orchestrator::test
