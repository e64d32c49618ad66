/*
 * Reads the parts of a request's target, builds plain responses, composes layers and drains
 * bodies. Request::from fills the routing path once, while the other accessors recompute views
 * into the stored message on each call, so those views hold only while that message stays
 * unchanged and in place.
 */
#include "http/message.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kelvane::http {

namespace {

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Request Request::from(WireRequest message) {
    Request req{std::move(message), {}, {}, nullptr};
    // An owned copy, because routing rewrites the path while the message's target stays as
    // received.
    req.path = std::string(path_of(req.target()));
    return req;
}

std::string_view Request::target() const {
    auto t = message.target();
    return {t.data(), t.size()};
}

std::string_view Request::original_path() const { return path_of(target()); }

std::string_view Request::query() const {
    auto t = target();
    // Only the first "?" separates: "/a?x?y" has the query "x?y".
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    // The first capture of a name wins; a nested router appends its own after the outer ones.
    for (const auto& [key, value] : params) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto it = message.find(boost::beast::string_view(name.data(), name.size()));
    if (it == message.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

Response Response::text(Status status, std::string body, std::string_view content_type) {
    Response res{status, {}, std::move(body)};
    res.headers.set(Field::content_type, content_type);
    return res;
}

Response Response::empty(Status status) { return Response{status, {}, std::string()}; }

std::optional<std::uint64_t> Response::known_size() const {
    if (const auto* s = std::get_if<std::string>(&body)) return s->size();
    return std::get<StreamBody>(body).size;
}

Handler wrap(Handler inner, std::vector<Layer> layers) {
    // For layers {a, b} the result is b(a(inner)).
    for (auto& layer : layers) inner = layer(std::move(inner));
    return inner;
}

asio::awaitable<Result<std::string>> collect_body(Body body) {
    if (auto* s = std::get_if<std::string>(&body)) co_return std::move(*s);
    auto& stream = std::get<StreamBody>(body);
    std::string out;
    if (!stream.source) co_return out;
    for (;;) {
        auto chunk = co_await stream.source->next();
        if (!chunk) co_return std::unexpected(std::move(chunk).error());
        // Only a missing chunk ends the stream; an empty string is appended and reading goes on.
        if (!*chunk) break;
        out += **chunk;
    }
    co_return out;
}

}  // namespace kelvane::http
