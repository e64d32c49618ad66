// api/reference_page: the API's browsable reference at GET /api/docs, and everything it loads.
//
//   http::Router router;
//   api::add_reference_routes(router, api::openapi_json());  // the page is built here, once
//
// The page holds the OpenAPI document as JSON in <script id="api-reference"
// type="application/json"> and a <rapi-doc> element; the viewer (the npm package rapidoc, pinned
// by package-lock.json) is compiled into the executable and served by the API itself, so the page
// works with no network and nothing runs with the API's origin that did not ship with it. Routes:
//   GET /api/docs             the page, "text/html; charset=utf-8"
//   GET /api/docs/viewer.js   the viewer, "text/javascript; charset=utf-8"
//   GET /api/docs/init.js     hands the embedded document to the viewer
//   GET /api/docs/LICENSE     the viewer's licence and those of the code bundled in it
// Every answer carries `reference_csp` and `X-Content-Type-Options: nosniff`. The viewer's
// online features are switched off by the element's attributes: no try-it requests, no server
// choice, no credentials, no loading of another document by URL or file.
//
// The handlers are immutable and may be called from any thread; they log nothing.
#pragma once

#include <string>
#include <string_view>

#include "http/router.hpp"

namespace kelvane::api {

// Scripts only from the API's origin and never inline (so the page needs init.js). Styles allow
// 'unsafe-inline' because the viewer's templates carry <style> elements and style attributes; a
// style cannot run script. Images allow data: for the viewer's inline SVG icons (and the empty
// favicon, which keeps the browser from asking the API for /favicon.ico). The viewer loads no
// font and fetches nothing, so those stay 'none'.
inline constexpr std::string_view reference_csp =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The reference page for `document` (compact JSON of the OpenAPI document). Inside the script
// element "</" is written "<\/" and "<!--" is written "\u003c!--", the same JSON, so no text of
// the document can end the element or keep the parser from ending it.
std::string reference_page(std::string_view document);

// Registers the routes above on `router`, with the page built now from `document`.
void add_reference_routes(http::Router& router, std::string_view document);

}  // namespace kelvane::api
