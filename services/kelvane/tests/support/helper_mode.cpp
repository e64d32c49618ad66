#include "support/helper_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace kelvane::test {
namespace {

// Filled by the constructors of namespace-scope objects, so it is built on first use rather than
// at an unknown point of static initialisation.
std::map<std::string, int (*)(), std::less<>>& registry() {
    static std::map<std::string, int (*)(), std::less<>> helpers;
    return helpers;
}

}  // namespace

HelperMode::HelperMode(std::string_view name, int (*run)()) {
    if (!registry().emplace(std::string(name), run).second) {
        std::fprintf(stderr, "two test helpers are named '%.*s'\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
}

std::optional<int> run_helper_mode() {
    const char* value = std::getenv(kHelperVariable);
    if (value == nullptr) return std::nullopt;
    const std::string name = value;
    ::unsetenv(kHelperVariable);  // still one thread: main has started nothing yet
    const auto helper = registry().find(name);
    if (helper == registry().end()) {
        std::fprintf(stderr, "%s=%s: this test program has no such helper\n", kHelperVariable,
                     name.c_str());
        return 2;
    }
    return helper->second();
}

}  // namespace kelvane::test
