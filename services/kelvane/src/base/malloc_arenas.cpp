/*
 * Caps glibc at two arenas through mallopt, unless GLIBC_TUNABLES contains the name of the
 * arena_max tunable, whatever its value.
 */
#include "base/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace kelvane::base {

void limit_malloc_arenas() {
    constexpr int kArenas = 2;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr &&
        std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos)
        return;
    ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace kelvane::base
