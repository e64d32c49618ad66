// The Content-Security-Policy of every page we serve: our own origin for everything, plus the
// connect sources the configuration names for fetch and XHR.
#pragma once

#include <span>
#include <string>

namespace tovira::shell {

std::string content_security_policy(std::span<const std::string> connect_sources);

}  // namespace tovira::shell
