#include "manifest/restart_config.hpp"

#include "base/duration.hpp"

namespace kelvane::manifest {

std::string_view to_text(RestartMode mode) {
    return enum_names(decode::Tag<RestartMode>{})[static_cast<std::size_t>(mode)];
}

std::string_view debug_name(RestartMode mode) {
    switch (mode) {
        case RestartMode::Never:
            return "Never";
        case RestartMode::Limited:
            return "Limited";
        case RestartMode::Always:
            return "Always";
    }
    return "Limited";
}

std::string default_restart_delay() { return "15s"; }
std::string default_restart_max_delay() { return "5m"; }

Result<void> RestartConfig::validate() const {
    KV_TRY_VOID(context(base::parse_duration(delay),
                        "Invalid restart delay configuration '" + delay + "'"));
    KV_TRY_VOID(context(base::parse_duration(max_delay),
                        "Invalid restart max_delay configuration '" + max_delay + "'"));
    return {};
}

}  // namespace kelvane::manifest
