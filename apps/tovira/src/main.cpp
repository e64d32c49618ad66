/*
 * Calls limit_malloc_arenas first, then leaves everything else to run().
 */
#include "app/lib.hpp"
#include "base/malloc_arenas.hpp"

int main() {
    kelvane::base::limit_malloc_arenas();
    tovira::run();
    return 0;
}
