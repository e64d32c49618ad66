#include "orchestrator/status.hpp"

#include "base/decode/document.hpp"

namespace kelvane::orchestrator {

std::string to_json(const HostInfo& h, json::Style style) { return decode::to_json(h, style); }

std::string to_json(const OrchestratorStatus& s, json::Style style) {
    return decode::to_json(s, style);
}

}  // namespace kelvane::orchestrator
