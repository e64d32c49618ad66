// The Cache-Control layer: gives every answer that carries no Cache-Control of its own a default.
//
//   wrap(site, {cache_control_layer("public, max-age=31536000, immutable", "no-cache")});
//
// Successful answers (2xx) get `success`, every other answer (redirects, 404, 405, 5xx) gets
// `other`, so an error or a moved page is never cached for long. A handler that knows better
// (an index page, a runtime configuration) sets its own header, which is kept.
#pragma once

#include <string>

#include "http/message.hpp"

namespace kelvane::http {

Layer cache_control_layer(std::string success, std::string other);

}  // namespace kelvane::http
