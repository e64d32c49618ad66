#include "shell/content_policy.hpp"

namespace tovira::shell {

std::string content_security_policy(std::span<const std::string> connect_sources) {
    std::string policy = "default-src 'self'; connect-src 'self'";
    for (const auto& s : connect_sources) policy += " " + s;
    return policy;
}

}  // namespace tovira::shell
