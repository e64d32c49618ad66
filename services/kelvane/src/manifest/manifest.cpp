#include "manifest/manifest.hpp"

#include "base/log.hpp"

namespace kelvane::manifest {

namespace {
constexpr std::string_view kTarget = "kelvane::manifest::manifest";
}

Result<void> Manifest::validate() const {
    if (version.empty()) return std::unexpected(KelvaneError::manifest("Manifest version cannot be empty"));
    for (const auto& [key, service] : services) KV_TRY_VOID(service.validate());
    return {};
}

}  // namespace kelvane::manifest
