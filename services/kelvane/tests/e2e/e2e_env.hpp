// What the end-to-end tests share: one real `kelvane run` process on its own directories, a
// loopback server that serves the fixture service archive (and whatever manifests a test adds),
// and an HTTP client for the API with helpers that build manifests and read answers.
//
//   E2eEnv env;                                          // kelvane is up, no manifest yet
//   auto res = env.post_json("/api/manifest", env.manifest_json("1", {env.service("a")}));
//   ASSERT_TRUE(env.wait_for_state("a", "Running"));
//
// The tests reach the process only over HTTP: every assertion is on a status and a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "reconciler/controller_test_env.hpp"
#include "support/free_port.hpp"
#include "support/http_test_client.hpp"
#include "support/kelvane_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::e2e::test {

using namespace kelvane::test;
using boost::beast::http::verb;

// How long a service may take to reach a state: one reconciliation interval (5 s by default),
// the archive download and the start, with room for a loaded machine.
inline constexpr std::chrono::seconds kStateBound{45};

// One service of a manifest: the fixture program with `args`, optionally on `port`. Its health
// check looks for the fixture's "ready" line unless the test gives another: the default probe
// (HTTP on the service's port) fails for a service without a port, and the reconciler would
// restart it in the middle of a test.
struct ServiceSpec {
    ServiceSpec(std::string service_name, std::vector<std::string> program_args = {})
        : name(std::move(service_name)), args(std::move(program_args)) {}

    std::string name;
    std::vector<std::string> args;
    std::optional<std::uint16_t> port;
    json::Object env;
    std::optional<json::Value> health_check;
};

// Asks `done` every 100 ms until it holds; false after `bound`. Nothing announces a change over
// HTTP, so the end-to-end tests poll, at a pace that keeps the load light.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds bound = kStateBound);

// Whether the process is gone (a service's pid read from the API: a process of kelvane's, not
// this test's, so it is only looked at, never signalled). Waits up to `bound` for it to go.
bool process_gone(std::uint32_t pid, std::chrono::seconds bound = std::chrono::seconds(10));

// Parses a JSON answer body; a body that is not JSON fails the test and gives null.
json::Value parse_json(std::string_view text);

// The body of an error answer: {"error":"<message>"} exactly.
std::string error_body(std::string_view message);

// The answer has this status and exactly this body.
void expect_answer(const HttpTestResponse& res, unsigned status, std::string_view body);

class E2eEnv {
public:
    // Starts kelvane; a start that fails fails the test, and every later request answers status 0.
    E2eEnv();
    // On a failed test, prints the end of kelvane's stderr (its log) to help the diagnosis.
    ~E2eEnv();

    KelvaneProcess& kelvane() { return *kelvane_; }
    LoopbackHttpServer& files() { return files_; }
    // The fixture archive's URL on the file server.
    std::string archive_url() const { return files_.url("/svc.tar.gz"); }

    // A request that must get an answer (a transport failure fails the test and gives status 0).
    HttpTestResponse call(verb method, std::string_view target, const Headers& headers = {},
                          std::string body = {});
    HttpTestResponse get(std::string_view target) { return call(verb::get, target); }
    HttpTestResponse post(std::string_view target) { return call(verb::post, target); }
    HttpTestResponse del(std::string_view target) { return call(verb::delete_, target); }
    HttpTestResponse post_json(std::string_view target, std::string body);

    std::string manifest_json(std::string_view version, const std::vector<ServiceSpec>& services,
                              std::optional<std::string> source = std::nullopt) const;

    // The service's JSON from GET /api/services/{name} (the name as it stands in the path,
    // percent-encoded where needed); null when the answer is not 200.
    json::Value service(std::string_view name);
    // The service's status.state ("Running", "Stopped", ...), or "" when it cannot be read.
    std::string state_of(std::string_view name);
    std::optional<std::uint32_t> pid_of(std::string_view name);
    // Polls until the service's state is `state`; false after `bound`.
    bool wait_for_state(std::string_view name, std::string_view state,
                        std::chrono::seconds bound = kStateBound);
    // The messages of GET /api/services/{name}/logs?lines=1000, stdout and stderr in order.
    std::vector<std::string> log_messages(std::string_view name);

    // GET /api/manifest/history, exact body: a refused request leaves it byte for byte as it was.
    std::string history();
    // The process still answers: GET /livez is 200 "ok\n".
    void expect_serving();

private:
    LoopbackHttpServer files_;
    TempDir root_;
    std::optional<KelvaneProcess> kelvane_;
    std::optional<HttpTestClient> client_;
};

}  // namespace kelvane::e2e::test
