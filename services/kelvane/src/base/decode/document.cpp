#include "base/decode/document.hpp"

#include <fmt/format.h>

namespace kelvane::decode {

namespace {
std::string with_location(const Error& e) {
    if (e.location.line == 0) return e.message;
    return fmt::format("{} at line {} column {}", e.message, e.location.line, e.location.column);
}
}  // namespace

ReadError json_failure(const Error& e) {
    return ReadError{e.category, with_location(e), e.path_text(), e.location, e.message};
}

ReadError yaml_failure(const Error& e) {
    std::string path = e.path_text();
    std::string text = with_location(e);
    if (!path.empty()) text = path + ": " + text;
    return ReadError{e.category, std::move(text), std::move(path), e.location, e.message};
}

}  // namespace kelvane::decode
