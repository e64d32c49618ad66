// The Content-Security-Policy of every page we serve: our own origin for everything, plus the
// connect sources the configuration names for fetch and XHR.
//
//   content_security_policy({"http://127.0.0.1:7333"})
//     == "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
//        "img-src 'self' data: blob: https:; font-src 'self' data:; "
//        "connect-src 'self' http://127.0.0.1:7333; object-src 'none'; base-uri 'self'; "
//        "form-action 'self'; frame-src 'self'"
//
// Scripts come only from our own files: no 'unsafe-eval' and no inline scripts. Images may also
// come from https hosts: the sync set-up shows the organisations' pictures from the back end.
// Inline styles are allowed because React components and Radix primitives set style attributes.
//
// A connect source is one source expression, an origin such as "http://127.0.0.1:7333". An entry
// that could widen the policy beyond one source is left out, with a warning in the log: an empty
// one, "*", and one holding a ';' or ',' (which would start another directive or policy) or any
// byte outside visible ASCII (a space would add another source; control characters could break
// the header that carries the policy).
//
// Thread-safe; a pure function but for that warning.
#pragma once

#include <span>
#include <string>

namespace tovira::shell {

std::string content_security_policy(std::span<const std::string> connect_sources);

}  // namespace tovira::shell
