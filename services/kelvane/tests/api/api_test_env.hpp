// What the endpoint tests share: an orchestrator on its own directories (OrchestratorEnv) behind
// the API's router, and one call through it with no socket in between.
//
//   ApiEnv env;                       // built, not started
//   auto res = env.call(Verb::get, "/api/manifest");
//   EXPECT_EQ(res.status, 404);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "orchestrator/orchestrator_test_env.hpp"
#include "support/handler_call.hpp"

namespace kelvane::api::test {

using namespace kelvane::orchestrator::test;

inline const kelvane::test::Headers& json_type() {
    static const kelvane::test::Headers h{{"Content-Type", "application/json"}};
    return h;
}

struct ApiEnv : OrchestratorEnv {
    http::Handler app;

    explicit ApiEnv(std::string ip_interval = "0s") : OrchestratorEnv(std::move(ip_interval)) {
        build();
        app = create_router(std::make_shared<const ApiState>(ApiState{orch}));
    }

    kelvane::test::HttpTestResponse call(http::Verb method, std::string_view target,
                                         const kelvane::test::Headers& headers = {},
                                         std::string body = {}) {
        auto res = kelvane::test::call_handler(base.runtime, app, method, target, headers,
                                               std::move(body));
        EXPECT_TRUE(res) << res.error();
        return res ? *res : kelvane::test::HttpTestResponse{};
    }

    // A JSON POST.
    kelvane::test::HttpTestResponse post_json(std::string_view target, std::string body) {
        return call(http::Verb::post, target, json_type(), std::move(body));
    }
};

}  // namespace kelvane::api::test
