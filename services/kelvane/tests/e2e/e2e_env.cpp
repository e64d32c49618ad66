/*
 * Drives one kelvane child process over HTTP for the end-to-end tests. The constructor routes the
 * archive, launches the process and creates the client last, because the client needs the port the
 * process reports. Requests go through call(), which turns a failed start or a transport error
 * into a response with status 0, and the readers built on it hand that on as an empty result.
 * wait_for_state() repeats such reads through poll_until(), so a service that can't be read yet
 * counts as not there yet.
 */
#include "e2e/e2e_env.hpp"

#include <signal.h>

#include <iostream>
#include <thread>

#include "base/decode/json_input.hpp"
#include "base/json/writer.hpp"

namespace kelvane::e2e::test {

namespace {

// A stop waits for every service (up to tens of seconds); the server cuts a request at 30 s.
constexpr std::chrono::seconds kRequestBound{40};

}  // namespace

// The predicate runs before the deadline is looked at, so it is asked at least once even with a
// zero bound, and once more after the last sleep. The bound isn't a hard limit: the clock is read
// between calls, so a slow request inside the predicate can run past it.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A child that has exited but hasn't been reaped still owns its pid, so kill() succeeds and the
// wait goes on until its parent collects it.
bool process_gone(std::uint32_t pid, std::chrono::seconds bound) {
    // Signal 0 only asks whether the pid exists; kelvane reaps its own children.
    return poll_until([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, bound);
}

json::Value parse_json(std::string_view text) {
    decode::JsonInput in(text);
    auto v = in.read_value();
    EXPECT_TRUE(v.has_value()) << "not JSON: " << text;
    // The check above is non-fatal, so execution gets here on bad input too and must not
    // dereference an empty result.
    return v ? *v : json::Value{};
}

// expect_answer() compares this byte for byte, so the spacing and escaping of the server's answer
// must match what this writer gives.
std::string error_body(std::string_view message) {
    return json::to_string(json::Object{{"error", std::string(message)}});
}

void expect_answer(const HttpTestResponse& res, unsigned status, std::string_view body) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.body, body);
}

E2eEnv::E2eEnv() {
    files_.route("/svc.tar.gz", Reply::ok(reconciler::test::service_archive()));
    kelvane_.emplace(root_.path());
    // A fatal ASSERT can't be used in a constructor, so the failure is only recorded here and
    // later requests have to ask started() again.
    EXPECT_TRUE(kelvane_->started()) << kelvane_->stderr_text();
    client_.emplace(kelvane_->port(), "127.0.0.1", kRequestBound);
}

E2eEnv::~E2eEnv() {
    // HasFailure() covers the whole current test, so a failed check in the test body prints the
    // log too. The members still exist while this body runs, so the process object can be read.
    if (!::testing::Test::HasFailure()) return;
    constexpr std::size_t kTail = 16 * 1024;
    const std::string log = kelvane_->stderr_text();
    // At most the last 16384 bytes are printed: a log of 20000 bytes is cut at offset 3616, which
    // may fall inside a line, and a shorter one is printed whole.
    std::cerr << "--- kelvane stderr (end) ---\n"
              << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "---\n";
}

HttpTestResponse E2eEnv::call(verb method, std::string_view target, const Headers& headers,
                              std::string body) {
    // The constructor has already reported the failed start, so this adds no second failure for
    // each request.
    if (!kelvane_->started()) return {};
    auto res = client_->request(method, target, headers, std::move(body));
    // The streamed message is evaluated only when the check fails, so error() isn't asked of a
    // response that arrived.
    EXPECT_TRUE(res.has_value()) << method << " " << target << ": " << res.error();
    return res ? *res : HttpTestResponse{};
}

HttpTestResponse E2eEnv::post_json(std::string_view target, std::string body) {
    return call(verb::post, target, {{"Content-Type", "application/json"}}, std::move(body));
}

std::string E2eEnv::manifest_json(std::string_view version,
                                  const std::vector<ServiceSpec>& services,
                                  std::optional<std::string> source) const {
    json::Object list;
    for (const auto& s : services) {
        json::Array args;
        for (const auto& a : s.args) args.emplace_back(a);
        json::Object svc{{"label", s.name},         {"source", archive_url()}, {"type", "binary"},
                         {"binary", "bin/svc"},     {"args", std::move(args)}, {"env", s.env},
                         {"shutdown_timeout", "2s"}};
        if (s.port) svc.push_back({"port", static_cast<unsigned>(*s.port)});
        svc.push_back({"health_check", s.health_check ? *s.health_check
                                                      : json::Object{{"method", "logpattern"},
                                                                     {"pattern", "^ready$"}}});
        list.push_back({s.name, std::move(svc)});
    }
    json::Object m{{"version", std::string(version)}, {"services", std::move(list)}};
    // Left out altogether when absent, which is how a test gets a manifest that can't be
    // refreshed.
    if (source) m.push_back({"source", *source});
    return json::to_string(m);
}

json::Value E2eEnv::service(std::string_view name) {
    auto res = get("/api/services/" + std::string(name));
    // Not a test failure, unlike in log_messages(): pollers ask for services that may not exist
    // yet or have just been removed.
    if (res.status != 200) return {};
    return parse_json(res.body);
}

std::string E2eEnv::state_of(std::string_view name) {
    const json::Value svc = service(name);
    const json::Value* status = svc.find("status");
    const json::Value* state = status ? status->find("state") : nullptr;
    return state && state->is_string() ? state->as_string() : "";
}

std::optional<std::uint32_t> E2eEnv::pid_of(std::string_view name) {
    const json::Value svc = service(name);
    const json::Value* status = svc.find("status");
    const json::Value* pid = status ? status->find("pid") : nullptr;
    // A missing pid or one that isn't an unsigned number gives nullopt, so callers check the
    // result before they use it.
    if (!pid || !pid->is_uint()) return std::nullopt;
    return static_cast<std::uint32_t>(pid->as_uint());
}

bool E2eEnv::wait_for_state(std::string_view name, std::string_view state,
                            std::chrono::seconds bound) {
    // Without this, every poll would read an empty state at once and the wait would use up its
    // whole bound.
    if (!kelvane_->started()) return false;
    std::string seen;
    // The assignment keeps the last state read, so the failure message can tell a service stuck in
    // another state from one that couldn't be read, which shows as ''.
    if (poll_until([&] { return (seen = state_of(name)) == state; }, bound)) return true;
    ADD_FAILURE() << "service " << name << " still '" << seen << "', not '" << state << "'";
    return false;
}

std::vector<std::string> E2eEnv::log_messages(std::string_view name) {
    auto res = get("/api/services/" + std::string(name) + "/logs?lines=1000");
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    if (res.status != 200) return out;
    const json::Value page = parse_json(res.body);
    const json::Value* data = page.find("data");
    if (!data || !data->is_array()) return out;
    for (const auto& entry : data->as_array()) {
        const json::Value* message = entry.find("message");
        if (message && message->is_string()) out.push_back(message->as_string());
    }
    return out;
}

std::string E2eEnv::history() {
    auto res = get("/api/manifest/history");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
}

void E2eEnv::expect_serving() {
    auto res = get("/livez");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok\n");
}

}  // namespace kelvane::e2e::test
