// Manifests of many similar binary services for the benchmarks: service i is "svc-i" on port
// 10000 + i, with the environment given as a JSON object text.
#pragma once

#include <cstdlib>
#include <string>

#include "manifest/manifest.hpp"

namespace kelvane::bench {

inline manifest::Manifest binary_services_manifest(int services, const std::string& version,
                                                   const std::string& env_json) {
    std::string text = R"({"version": ")" + version + R"(", "services": {)";
    for (int i = 0; i < services; ++i) {
        if (i > 0) text += ", ";
        text += R"("svc-)" + std::to_string(i) +
                R"(": {"label": "Service", "source": "https://example.invalid/svc.tar.gz",
                "type": "binary", "binary": "bin/run", "port": )" +
                std::to_string(10000 + i) + R"(, "env": )" + env_json +
                R"(, "args": ["--port", "1"]})";
    }
    text += "}}";
    auto m = manifest::Manifest::from_string(text);
    if (!m) std::abort();
    return *m;
}

}  // namespace kelvane::bench
