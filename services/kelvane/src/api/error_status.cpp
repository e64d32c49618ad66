/*
 * Sorts error messages into groups by plain substring search, so the wording alone decides, and
 * one message can fall into several groups.
 */
#include "api/error_status.hpp"

#include <algorithm>
#include <initializer_list>

namespace kelvane::api::error_status {
namespace {

// The search is case-sensitive: "Already running" does not match "already".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts,
                               [&](std::string_view p) { return text.find(p) != text.npos; });
}

}  // namespace

bool is_conflict(std::string_view message) {
    return contains_any(message, {"already", "state", "transition"});
}

bool is_unknown(std::string_view message) {
    return contains_any(message, {"No manifest", "not found"});
}

bool is_missing(std::string_view message) {
    return is_unknown(message) || contains_any(message, {"not configured"});
}

bool is_not_running(std::string_view message) { return contains_any(message, {"not running"}); }

// An empty refusal is found at position 0 and so matches every message.
bool is_refusal(std::string_view message, std::string_view refusal) {
    return message.find(refusal) != message.npos;
}

}  // namespace kelvane::api::error_status
