// Fuzz target: the REST API's request readers. The input is a content type, a line break, a
// query string, a line break and a body; the query text doubles as a path parameter. Whatever
// the bytes, every reader must end with a value or a complete refusal (no crash, no hang), and a
// refusal is always a 4xx answer with a whole-text body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "api/extractors.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"

using namespace kelvane;

namespace {

std::string_view take_line(std::string_view& s) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    return line;
}

template <typename T>
void check(const api::Extracted<T>& got) {
    if (got) return;
    const auto status = static_cast<unsigned>(got.error().status);
    if (status < 400 || status > 499 || !std::holds_alternative<std::string>(got.error().body)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto content_type = take_line(rest);
    const auto query = take_line(rest);
    http::WireRequest msg{http::Verb::post, "/x?" + std::string(query), 11};
    msg.set(http::Field::content_type, content_type);
    msg.body() = std::string(rest);
    auto req = http::Request::from(std::move(msg));
    req.params = {{"name", std::string(query)}};

    check(api::path_param(req, "name"));
    check(api::pagination_query(req));
    check(api::logs_query(req));
    check(api::json_bad_request<manifest::Manifest>(req));
    check(api::json_bad_request<api::SetManifestFromUrlRequest>(req));
    check(api::json_body<manifest::ServiceOverrides>(req));
    return 0;
}
