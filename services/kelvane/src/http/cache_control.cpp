/*
 * Wraps a handler so that its finished response gets one of two shared default header values,
 * picked by status, unless the header is already there.
 */
#include "http/cache_control.hpp"

#include <memory>

namespace kelvane::http {

namespace {

struct Values {
    std::string success;
    std::string other;
};

// The pointers and the request are taken by value, so the coroutine frame keeps them alive across
// the co_await even if the layer's closures are gone.
asio::awaitable<Response> with_cache_control(std::shared_ptr<const Handler> inner,
                                             std::shared_ptr<const Values> values, Request req) {
    Response res = co_await (*inner)(std::move(req));
    if (!res.has_header(Field::cache_control)) {
        auto status = static_cast<unsigned>(res.status);
        bool ok = status >= 200 && status < 300;
        res.headers.set(Field::cache_control, ok ? values->success : values->other);
    }
    co_return res;
}

}  // namespace

Layer cache_control_layer(std::string success, std::string other) {
    auto values = std::make_shared<const Values>(Values{std::move(success), std::move(other)});
    return [values](Handler inner) -> Handler {
        auto shared = std::make_shared<const Handler>(std::move(inner));
        return [shared, values](Request req) {
            return with_cache_control(shared, values, std::move(req));
        };
    };
}

}  // namespace kelvane::http
